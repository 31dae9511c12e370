// The tool with leading transport options before any command line, the special forms
// included: `dicom-transport -z:remote.ca=ca.pem -fe 4000 host 2762`. Each leading -z, -w,
// -u or -b goes into the settings as the option loop would take it; the rest is the
// tool's own command line. The scripts use it where the tool itself does not yet read
// options in front of the gateway and send-image forms.
#include <cstdio>

#include "tool/CommandLine.h"

int main(int argc, char** argv) {
  int first = 1;
  for (; first < argc; ++first) {
    int taken = TakeTransportOption(argv[first]);
    if (taken < 0) break;
    if (taken == 0) return kExitOptionError;
  }
  argv[first - 1] = argv[0];
  return DicomMain(argc - first + 1, argv + first - 1, DefaultModes());
}
