/*
 * Hands the command line to DicomMain with DefaultModes; its result becomes the exit status.
 */
#include "tool/CommandLine.h"

int main(int argc, char** argv) { return DicomMain(argc, argv, DefaultModes()); }
