#pragma once
// The tool's entry point: the gateway and send-image forms, the options, the number of
// positional arguments each mode takes, and the exit codes.

#include "tool/Modes.h"

// Everything the entry point calls, so that tests can run it against fakes.
// LoadDictionary may be nullptr (no dictionary is loaded).
struct ModeTable {
  int (*LoadDictionary)(const char* argv0);
  int (*EchoClient)(const char* host, const char* port, const char* text3, const char* text4);
  int (*EchoServer)();
  int (*EchoServerLoop)();
  int (*FindClient)(const char* host, const char* port, int argc, char** argv);
  int (*MoveClient)(const char* host, const char* port, int argc, char** argv);
  int (*StorageServer)();
  int (*StorageServerLoop)();
  int (*StorageEchoServer)();
  int (*StorageEchoLoop)();
  int (*ViewFile)(const char* name);
  int (*GatewayListen)(const char* listenPort, const char* host, const char* port, int traceLevel, int letter);
  void (*SendImage)(const char* path, const char* host, const char* port);
  int (*PrintUsage)();
};

// The real modes and LoadToolDictionary.
ModeTable DefaultModes();

// Parses the command line (argv[0] is the program name), runs one mode and returns the
// process exit code. The repeat forms of the servers return only when they cannot listen.
int DicomMain(int argc, char** argv, const ModeTable& modes);

// Takes one transport option (-z -w -u -b, by its second character) into the settings,
// as the option loop does: 1 when taken, 0 when its value was refused (after a line on
// standard error), -1 when it is no transport option. For the special forms' leading
// options.
int TakeTransportOption(const char* argument);

// Exit codes fixed by the command line (the client modes return their own result).
enum DicomExitCode {
  ExitViewed = 0,
  ExitHelp = 0,
  ExitOptionError = 1,     // unknown or bad option, over-long or unusable value
  ExitAfterSendImage = 1,  // whatever the send's outcome
  ExitGatewayEnded = 1,    // the gateway could no longer listen or accept
  ExitNoHost = 2,          // a client without host
  ExitGarbledEcho = 3,     // more than four positional arguments for the echo client
  ExitServerDone = 10000,  // the servers, and their garbled command lines
};

// The tool's own texts.
extern const char UsageText[];
extern const char FindUsageText[];
extern const char MoveUsageText[];
extern const char GarbledText[];
extern const char UnknownOptionFormat[];  // %c: the option letter
extern const char ServerOptionFormat[];   // %c: the character after -s
extern const char TooLongFormat[];        // %s: what was refused, %d: its capacity
extern const char NotPositiveFormat[];    // %s: the option refused
extern const char HelpText[];             // -h, before the transport options' part
