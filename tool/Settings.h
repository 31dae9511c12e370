#pragma once
// The tool's process-wide settings and dictionary. The entry point writes them before any
// thread starts; afterwards they are only read.

#include <string>
#include <vector>

#include "dictionary/RTC.h"

// Calling and called titles of the clients (-l, -r).
extern char LocalAE[20];
extern char RemoteAE[20];
// Non-zero once -l or -r set them: the send-image form then uses them instead of its
// fixed titles.
extern int LocalAEGiven;
extern int RemoteAEGiven;
// Port (decimal or service name) the servers and the gateway listen on.
extern char ListenPort[20];
// Texts of -d and -p: accepted and kept; no mode reads the -p text.
extern char DirectoryText[128];
extern char PText[64];
// Non-zero once -d was given: the storage servers then keep every object they receive in
// the folder of the directory text (the current folder when it is empty).
extern int DirectoryGiven;
// The archive's move destinations file (-q), empty when none was given.
extern char DestinationFile[256];
// Non-zero: the storage servers hand each received object to a release thread (-ss).
extern int ThreadPerObject;
// Trace level of the gateway's return gateway (the gateway form's sixth argument).
extern int ReturnTraceLevel;
// How many associations a repeat-form server serves at once (-c:N); the rest wait for
// one of them to end.
constexpr int kDefaultServerConcurrency = 32;
extern int ServerConcurrency;

// Non-zero: the process ends with the conventional exit statuses (-x, ExitStatus.h), and
// a connection that cannot be made is named as such.
extern int ConventionalExits;
// How data sets are printed (-o:FORMAT): the base dump, the readable one, DICOM JSON.
enum class OutputFormat { kClassic, kText, kJson };
extern OutputFormat DataSetFormat;
// The -o name of each format, and the format of a name (false for an unknown name).
const char* OutputFormatName(OutputFormat format);
bool OutputFormatNamed(const char* name, OutputFormat& format);
// The query keys of -k, "KEY=VALUE" as given, in command-line order.
extern std::vector<std::string> QueryKeys;
// The folder -d names, or the current folder when -d was not given (what -g stores
// into).
std::string StorageFolder();

// Starts empty with keywords kept; LoadToolDictionary fills it.
extern RTC GlobalDictionary;

// Loads "dd.txt" from the current directory into GlobalDictionary; when that fails, the
// dd.txt beside the executable, then the one an install puts in its data folder. 1 when
// one of them loaded. `argv0` locates the executable when /proc/self/exe cannot.
int LoadToolDictionary(const char* argv0);
