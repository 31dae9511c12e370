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
  int (*GetClient)(const char* host, const char* port, int argc, char** argv);
  int (*StorageServer)();
  int (*StorageServerLoop)();
  int (*StorageEchoServer)();
  int (*StorageEchoLoop)();
  int (*ArchiveServer)();
  int (*ArchiveServerLoop)();
  int (*ViewFile)(const char* name);
  int (*GatewayListen)(const char* listenPort, const char* host, const char* port, int traceLevel, int letter);
  void (*SendImage)(const char* path, const char* host, const char* port);
  int (*PrintUsage)();
};

// The real modes and LoadToolDictionary.
ModeTable DefaultModes();

// Parses the command line (argv[0] is the program name), runs one mode and returns the
// process exit code. The repeat forms of the servers return only when they cannot listen.
// With -x among the leading options the code is the conventional one of ExitStatus.h.
int DicomMain(int argc, char** argv, const ModeTable& modes);

// Exit codes fixed by the command line (the client modes return their own result).
enum DicomExitCode {
  kExitViewed = 0,
  kExitOptionError = 1,     // unknown or bad option, over-long or unusable value
  kExitAfterSendImage = 1,  // whatever the send's outcome
  kExitGatewayEnded = 1,    // the gateway could no longer listen or accept
  kExitNoHost = 2,          // a client without host
  kExitGarbledEcho = 3,     // more than four positional arguments for the echo client
  kExitServerDone = 10000,  // the servers, and their garbled command lines
};

// The tool's own texts.
extern const char kUsageText[];
extern const char kFindUsageText[];
extern const char kMoveUsageText[];
extern const char kGetUsageText[];
extern const char kGarbledText[];
extern const char kUnknownOptionFormat[];  // %c: the option letter
extern const char kServerOptionFormat[];   // %c: the character after -s
extern const char kTooLongFormat[];        // %s: what was refused, %d: its capacity
extern const char kNotPositiveFormat[];    // %s: the option refused
