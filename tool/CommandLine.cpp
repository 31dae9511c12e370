#include "tool/CommandLine.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool/ExitStatus.h"
#include "tool/FaultInjection.h"
#include "tool/Gateway.h"
#include "tool/HelpText.h"
#include "tool/Log.h"
#include "tool/Settings.h"
#include "tool/Transport.h"

const char kUsageText[] =
    "usage: dicom [-v filename ] | [-l:local_acr_nema] [-r:remote_acr_nema] [-s<e|s|c>|e|f|m] [-1]<host &| port>\n";
const char kFindUsageText[] =
    "Extended options (C-FIND):\n"
    "TEST -f host port QUERYLEVEL PATID STUDYDATE SERIESNUMBER\n";
const char kMoveUsageText[] =
    "Extended options (C-MOVE):\n"
    "TEST -m -l:LOCALAE(dest) host port QUERYLEVEL PATID STUDYDATE SERIESNUMBER\n";
const char kGetUsageText[] =
    "Extended options (C-GET):\n"
    "TEST -g [-d:FOLDER] host port QUERYLEVEL PATID STUDYDATE SERIESNUMBER\n";
const char kGarbledText[] = "garbled command line\n";
const char kUnknownOptionFormat[] = "unknown option: %c\n";
const char kServerOptionFormat[] = "error server option: %c\n";
const char kTooLongFormat[] = "%s: value longer than %d characters\n";
const char kNotPositiveFormat[] = "%s: value is not a positive integer\n";
const char kUnknownFormatFormat[] = "%s: unknown output format (classic, text or json): %s\n";

int PrintUsage() {
  fputs(kUsageText, stderr);
  return 1;
}

ModeTable DefaultModes() {
  ModeTable m;
  m.LoadDictionary = LoadToolDictionary;
  m.EchoClient = EchoClient;
  m.EchoServer = EchoServer;
  m.EchoServerLoop = EchoServerLoop;
  m.FindClient = FindClient;
  m.MoveClient = MoveClient;
  m.GetClient = GetClient;
  m.StorageServer = StorageServer;
  m.StorageServerLoop = StorageServerLoop;
  m.StorageEchoServer = StorageEchoServer;
  m.StorageEchoLoop = StorageEchoLoop;
  m.ArchiveServer = ArchiveServer;
  m.ArchiveServerLoop = ArchiveServerLoop;
  m.ViewFile = ViewFile;
  m.GatewayListen = GatewayListen;
  m.SendImage = SendImage;
  m.PrintUsage = PrintUsage;
  return m;
}

namespace {

enum Mode {
  kModeEchoServer = 1,
  kModeEchoClient = 2,
  kModeFindClient = 3,
  kModeStorageServer = 4,
  kModeMoveClient = 5,
  kModeStorageEchoServer = 6,
  kModeViewFile = 7,
  kModeGetClient = 8,
  kModeHelp = 9,
  kModeArchiveServer = 10,
};

enum Repeat { kRepeatUnset, kRepeatOneShot, kRepeatOn };

// A client given a host but no port talks to the standard DICOM port.
const char kDefaultPort[] = "104";

int Lower(char c) { return tolower(static_cast<unsigned char>(c)); }

// The leading sign and digits as a signed 32-bit number (0 when there are none); values
// beyond the range stop at its ends.
int DecimalValue(const char* text) {
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > INT32_MAX + int64_t(1)) value = INT32_MAX + int64_t(1);
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int>(value);
}

// A text fits a buffer of `capacity` bytes with its terminator.
bool Fits(const char* text, size_t capacity) { return strlen(text) < capacity; }

// Copies `text` into a setting when it fits; otherwise names `what` on standard error and
// leaves the setting as it was.
bool SetText(char* setting, size_t capacity, const char* text, const char* what) {
  if (!Fits(text, capacity)) {
    fprintf(stderr, kTooLongFormat, what, static_cast<int>(capacity - 1));
    return false;
  }
  memcpy(setting, text, strlen(text) + 1);
  return true;
}

bool IsGatewayForm(const char* a) { return a[0] && (a[1] == 'f' || a[1] == 'F') && a[2] && strchr("eEpPfFbB", a[2]); }

bool IsSendImageForm(const char* a) { return a[0] && (a[1] == 't' || a[1] == 'T'); }

bool IsRedirectLetter(char letter) { return letter == 'b' || letter == 'B'; }

int RunGateway(int argc, char** argv, const ModeTable& modes) {
  const char* host = argv[3];
  // Only a listen port and a host: no remote port, so each relay's outgoing
  // association fails with its reject line.
  const char* port = argc > 4 ? argv[4] : "";
  if (!Fits(host, kGatewayTextCapacity)) {
    fprintf(stderr, kTooLongFormat, "host", static_cast<int>(kGatewayTextCapacity - 1));
    return kExitOptionError;
  }
  if (!Fits(port, kGatewayTextCapacity)) {
    fprintf(stderr, kTooLongFormat, "remote port", static_cast<int>(kGatewayTextCapacity - 1));
    return kExitOptionError;
  }
  if (!SetText(ListenPort, sizeof ListenPort, argv[2], "listen port")) return kExitOptionError;
  int traceLevel = argc > 5 ? DecimalValue(argv[5]) : 0;
  if (argc > 6) ReturnTraceLevel = DecimalValue(argv[6]);
  if (!PrepareTransport(true, true, IsRedirectLetter(argv[1][2]))) return kExitOptionError;
  modes.GatewayListen(ListenPort, host, port, traceLevel, argv[1][2]);
  // It returns only when it can no longer listen or accept; going on into the option
  // loop would run a find client against the gateway's arguments.
  return kExitGatewayEnded;
}

// The text settings taken from the fourth character of their option on; `given`, when
// there is one, records that the command line set it.
struct TextOption {
  char letter;
  char* text;
  size_t capacity;
  int* given;
};

const TextOption kTextOptions[] = {
    {'l', LocalAE, sizeof LocalAE, &LocalAEGiven},           {'r', RemoteAE, sizeof RemoteAE, &RemoteAEGiven},
    {'d', DirectoryText, sizeof DirectoryText, nullptr},     {'p', PText, sizeof PText, nullptr},
    {'q', DestinationFile, sizeof DestinationFile, nullptr},
};

const TextOption* FindTextOption(int letter) {
  for (const TextOption& o : kTextOptions)
    if (o.letter == letter) return &o;
  return nullptr;
}

// The options whose value a taker of its own reads (Transport.h), from the fourth
// character on; a taker says what it refused.
struct ValueOption {
  char letter;
  bool (*take)(const char* value, const char* name);
};

const ValueOption kValueOptions[] = {
    {'z', TakeTlsOption},
    {'w', TakeTimeOutOption},
    {'u', TakePDULengthOption},
    {'b', TakeListenAddressOption},
};

const ValueOption* FindValueOption(int letter) {
  for (const ValueOption& o : kValueOptions)
    if (o.letter == letter) return &o;
  return nullptr;
}

bool TakeWithValueOption(const ValueOption& o, const char* a) {
  return o.take(strlen(a) < 3 ? "" : a + 3, std::string(a, 2).c_str());
}

// The value of a count option, from its fourth character on: decimal digits only, above
// 0 and within an int. False (and `count` unchanged) for anything else.
bool ReadCount(const char* option, int& count) {
  const char* text = strlen(option) < 3 ? "" : option + 3;
  if (!isdigit(static_cast<unsigned char>(*text))) return false;
  errno = 0;
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || value < 1 || value > INT_MAX) return false;
  count = static_cast<int>(value);
  return true;
}

int Garbled(const ModeTable& modes, int code) {
  fputs(kGarbledText, stderr);
  modes.PrintUsage();
  return code;
}

// The one positional argument of a server mode is its listen port.
bool SetServerPort(const char* text, const ModeTable& modes) {
  if (SetText(ListenPort, sizeof ListenPort, text, "port")) return true;
  modes.PrintUsage();
  return false;
}

int RunQueryClient(int (*client)(const char*, const char*, int, char**), const char* usage, char** positional, int n,
                   const ModeTable& modes) {
  if (n == 0) {
    modes.PrintUsage();
    fputs(usage, stdout);
    return kExitNoHost;
  }
  const char* port = n > 1 ? positional[1] : kDefaultPort;
  if (n <= 2) return client(positional[0], port, 0, nullptr);
  // Elements 2 and 3 are host and port, 4 onwards the key values; an option stands in
  // front of the host, so positional - 2 is still inside argv.
  return client(positional[0], port, n + 2, positional - 2);
}

// Options start with "-" or "/". A path such as /data/image.dcm starts with "/" too: an
// argument with a second "/" is a path, never an option (no option's text holds one).
bool IsOption(const char* a) {
  if (a[0] == '-') return true;
  return a[0] == '/' && std::strchr(a + 1, '/') == nullptr;
}

// What the options chose: the mode, and whether a server serves once or repeatedly.
struct Choice {
  Mode mode = kModeEchoClient;
  Repeat repeat = kRepeatUnset;
  // An option that chooses a mode was given.
  bool modeGiven = false;
  // Where a special form starts after leading options; 0 when none does.
  int specialAt = 0;
};

// -s followed by the server's letter (`letter`, either case).
bool ApplyServerOption(char letter, Choice& choice) {
  switch (Lower(letter)) {
    case 'e':
      choice.mode = kModeEchoServer;
      break;
    case 's':
      choice.mode = kModeStorageServer;
      ThreadPerObject = 1;
      break;
    case 'c':
      choice.mode = kModeStorageEchoServer;
      break;
    case 'q':
      choice.mode = kModeArchiveServer;
      break;
    default:
      fprintf(stderr, kServerOptionFormat, letter);
      return false;
  }
  if (choice.repeat == kRepeatUnset) choice.repeat = kRepeatOn;
  return true;
}

// One option into the settings or `choice`; false, after saying why, when it is refused.
bool ApplyOption(const char* a, Choice& choice) {
  int letter = Lower(a[1]);
  if (letter && strchr("efmvsgh", letter)) choice.modeGiven = true;
  if (const TextOption* o = FindTextOption(letter)) {
    // The third character is skipped whatever it is ("-l:TITLE").
    const char* value = strlen(a) < 3 ? "" : a + 3;
    std::string name(a, 2);
    if (!SetText(o->text, o->capacity, value, name.c_str())) return false;
    if (o->given) *o->given = 1;
    if (o->text == DirectoryText) DirectoryGiven = 1;
    return true;
  }
  if (const ValueOption* o = FindValueOption(letter)) return TakeWithValueOption(*o, a);
  switch (letter) {
    case '1':
      choice.repeat = kRepeatOneShot;
      return true;
    case 'c':
      if (ReadCount(a, ServerConcurrency)) return true;
      fprintf(stderr, kNotPositiveFormat, std::string(a, 2).c_str());
      return false;
    case 'e':
      choice.mode = kModeEchoClient;
      return true;
    case 'f':
      choice.mode = kModeFindClient;
      return true;
    case 'g':
      choice.mode = kModeGetClient;
      return true;
    case 'h':
      choice.mode = kModeHelp;
      return true;
    case 'i':
      if (ParseLogLevel(strlen(a) < 3 ? "" : a + 3, ToolLogLevel)) return true;
      fprintf(stderr, "%s: log level is info or debug\n", std::string(a, 2).c_str());
      return false;
    case 'k':
      QueryKeys.push_back(strlen(a) < 3 ? "" : a + 3);
      return true;
    case 'm':
      choice.mode = kModeMoveClient;
      return true;
    case 'n': {
      std::string error;
      if (ParseFaultSettings(strlen(a) < 3 ? "" : a + 3, InjectedFaults, error)) return true;
      fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    case 'o':
      if (OutputFormatNamed(strlen(a) < 3 ? "" : a + 3, DataSetFormat)) return true;
      fprintf(stderr, kUnknownFormatFormat, std::string(a, 2).c_str(), strlen(a) < 3 ? "" : a + 3);
      return false;
    case 'x':
      ConventionalExits = 1;
      return true;
    case 'y':
      TransparentGateway = 1;
      return true;
    case 'v':
      choice.mode = kModeViewFile;
      return true;
    case 's':
      return ApplyServerOption(a[2], choice);
    default:
      fprintf(stderr, kUnknownOptionFormat, a[1]);
      return false;
  }
}

// The gateway and send-image forms, with argv[1] the form's option; -1 when argv is
// neither.
int RunSpecialForm(int argc, char** argv, const ModeTable& modes) {
  if (argc >= 4 && IsGatewayForm(argv[1])) return RunGateway(argc, argv, modes);
  if (argc >= 4 && IsSendImageForm(argv[1])) {
    if (PrepareTransport(true, false, false)) modes.SendImage(argv[2], argv[3], argc > 4 ? argv[4] : nullptr);
    return kExitAfterSendImage;
  }
  return -1;
}

// Does a special form start at argv[k], with its three arguments?
bool SpecialFormAt(int argc, char** argv, int k) {
  return argc - k >= 3 && (IsGatewayForm(argv[k]) || IsSendImageForm(argv[k]));
}

// The options in front of the positional arguments, from argv[1] on; `first` ends at the
// first positional argument. After leading options that choose no mode, a special form
// takes the rest of the line (choice.specialAt), so that the options apply to it. The
// first refused option ends the reading with false, after the usage.
bool ReadOptions(int argc, char** argv, const ModeTable& modes, Choice& choice, int& first) {
  for (first = 1; first < argc && IsOption(argv[first]); ++first) {
    if (first > 1 && !choice.modeGiven && SpecialFormAt(argc, argv, first)) {
      choice.specialAt = first;
      return true;
    }
    if (!ApplyOption(argv[first], choice)) {
      modes.PrintUsage();
      return false;
    }
  }
  if (choice.repeat == kRepeatUnset) choice.repeat = kRepeatOneShot;
  return true;
}

// The storage servers: more than one positional argument ends them unserved.
int RunStorageServer(int (*once)(), int (*loop)(), Repeat repeat, char** positional, int n, const ModeTable& modes) {
  if (n > 1) return kExitServerDone;
  if (n == 1 && !SetServerPort(positional[0], modes)) return kExitOptionError;
  if (repeat == kRepeatOneShot)
    once();
  else
    loop();
  return kExitServerDone;
}

// Runs the chosen mode on the `n` positional arguments.
int RunMode(const Choice& choice, char** positional, int n, const ModeTable& modes) {
  switch (choice.mode) {
    case kModeEchoServer:
      if (n > 1) return Garbled(modes, kExitServerDone);
      if (n == 1 && !SetServerPort(positional[0], modes)) return kExitOptionError;
      if (choice.repeat == kRepeatOneShot) return modes.EchoServer();
      modes.EchoServerLoop();
      return kExitServerDone;

    case kModeEchoClient:
      if (n == 0) {
        modes.PrintUsage();
        return kExitNoHost;
      }
      if (n > 4) return Garbled(modes, kExitGarbledEcho);
      return modes.EchoClient(positional[0], n > 1 ? positional[1] : kDefaultPort, n > 2 ? positional[2] : "",
                              n > 3 ? positional[3] : "");

    case kModeFindClient:
      return RunQueryClient(modes.FindClient, kFindUsageText, positional, n, modes);

    case kModeMoveClient:
      return RunQueryClient(modes.MoveClient, kMoveUsageText, positional, n, modes);

    case kModeGetClient:
      return RunQueryClient(modes.GetClient, kGetUsageText, positional, n, modes);

    case kModeHelp:
      fputs(kHelpText, stdout);
      NoteOutcome(Outcome::kSuccess);
      return 0;

    case kModeStorageServer:
      return RunStorageServer(modes.StorageServer, modes.StorageServerLoop, choice.repeat, positional, n, modes);

    case kModeStorageEchoServer:
      return RunStorageServer(modes.StorageEchoServer, modes.StorageEchoLoop, choice.repeat, positional, n, modes);

    case kModeArchiveServer:
      return RunStorageServer(modes.ArchiveServer, modes.ArchiveServerLoop, choice.repeat, positional, n, modes);

    case kModeViewFile:
    default:
      for (int k = 0; k < n; ++k) modes.ViewFile(positional[k]);
      return kExitViewed;
  }
}

int RunCommandLine(int argc, char** argv, const ModeTable& modes) {
  // A peer or reader that goes away must not end the process: a write to a closed socket
  // or pipe fails with its error instead, and the modes go on.
  signal(SIGPIPE, SIG_IGN);
  ThreadPerObject = 0;
  DirectoryGiven = 0;
  InjectedFaults = FaultSettings();
  ToolLogLevel = LogLevel::kOff;
  if (modes.LoadDictionary) modes.LoadDictionary(argc > 0 ? argv[0] : nullptr);
  if (argc < 1) argc = 1;

  int special = RunSpecialForm(argc, argv, modes);
  if (special >= 0) return special;

  Choice choice;
  int first = 1;
  if (!ReadOptions(argc, argv, modes, choice, first)) return kExitOptionError;
  if (choice.specialAt) return RunSpecialForm(argc - choice.specialAt + 1, argv + choice.specialAt - 1, modes);
  Mode mode = choice.mode;
  bool accepts = mode == kModeEchoServer || mode == kModeStorageServer || mode == kModeStorageEchoServer ||
                 mode == kModeArchiveServer;
  bool opens = mode == kModeEchoClient || mode == kModeFindClient || mode == kModeMoveClient || mode == kModeGetClient;
  if (!PrepareTransport(opens, accepts, false)) return kExitOptionError;
  return RunMode(choice, argv + first, argc - first, modes);
}

// ---- -x: the conventional exit statuses -----------------------------------------------

// The modes as given; the noting modes below call them. Each notes what its result says
// when it noted nothing itself, so that -x has an outcome for every run.
ModeTable Noted;

// What a mode's result says when the mode noted nothing itself.
void NoteUnlessNoted(bool success) {
  if (!OutcomeNoted()) NoteOutcome(success ? Outcome::kSuccess : Outcome::kConnectionFailed);
}

int NotingEchoClient(const char* host, const char* port, const char* text3, const char* text4) {
  int result = Noted.EchoClient(host, port, text3, text4);
  NoteUnlessNoted(result == 1);
  return result;
}
int NotingEchoServer() {
  int result = Noted.EchoServer();
  NoteUnlessNoted(result == 1);
  return result;
}
// The repeat forms return only when they cannot listen.
int NotingEchoServerLoop() {
  int result = Noted.EchoServerLoop();
  NoteUnlessNoted(false);
  return result;
}
int NotingFindClient(const char* host, const char* port, int argc, char** argv) {
  int result = Noted.FindClient(host, port, argc, argv);
  NoteUnlessNoted(result == 1);
  return result;
}
int NotingMoveClient(const char* host, const char* port, int argc, char** argv) {
  int result = Noted.MoveClient(host, port, argc, argv);
  NoteUnlessNoted(result == 1);
  return result;
}
int NotingGetClient(const char* host, const char* port, int argc, char** argv) {
  int result = Noted.GetClient(host, port, argc, argv);
  NoteUnlessNoted(result == 1);
  return result;
}
int NotingStorageServer() {
  int result = Noted.StorageServer();
  NoteUnlessNoted(result == 0);
  return result;
}
int NotingStorageServerLoop() {
  int result = Noted.StorageServerLoop();
  NoteUnlessNoted(false);
  return result;
}
int NotingStorageEchoServer() {
  int result = Noted.StorageEchoServer();
  NoteUnlessNoted(result == 0);
  return result;
}
int NotingStorageEchoLoop() {
  int result = Noted.StorageEchoLoop();
  NoteUnlessNoted(false);
  return result;
}
// Every file counts: one that cannot be read makes the run's outcome.
int NotingArchiveServer() {
  int result = Noted.ArchiveServer();
  NoteUnlessNoted(result == 0);
  return result;
}
int NotingArchiveServerLoop() {
  int result = Noted.ArchiveServerLoop();
  NoteUnlessNoted(false);
  return result;
}
int NotingViewFile(const char* name) {
  int result = Noted.ViewFile(name);
  NoteOutcome(result == 1 ? Outcome::kSuccess : Outcome::kLocalFile);
  return result;
}
int NotingGatewayListen(const char* listenPort, const char* host, const char* port, int traceLevel, int letter) {
  int result = Noted.GatewayListen(listenPort, host, port, traceLevel, letter);
  NoteUnlessNoted(false);
  return result;
}
void NotingSendImage(const char* path, const char* host, const char* port) {
  Noted.SendImage(path, host, port);
  NoteUnlessNoted(true);
}
// The usage is printed for a command line that cannot run.
int NotingPrintUsage() {
  NoteOutcome(Outcome::kBadCommandLine);
  return Noted.PrintUsage();
}

ModeTable NotingModes(const ModeTable& modes) {
  Noted = modes;
  ModeTable m = modes;
  m.EchoClient = NotingEchoClient;
  m.EchoServer = NotingEchoServer;
  m.EchoServerLoop = NotingEchoServerLoop;
  m.FindClient = NotingFindClient;
  m.MoveClient = NotingMoveClient;
  m.GetClient = NotingGetClient;
  m.StorageServer = NotingStorageServer;
  m.StorageServerLoop = NotingStorageServerLoop;
  m.StorageEchoServer = NotingStorageEchoServer;
  m.StorageEchoLoop = NotingStorageEchoLoop;
  m.ArchiveServer = NotingArchiveServer;
  m.ArchiveServerLoop = NotingArchiveServerLoop;
  m.ViewFile = NotingViewFile;
  m.GatewayListen = NotingGatewayListen;
  m.SendImage = NotingSendImage;
  m.PrintUsage = NotingPrintUsage;
  return m;
}

}  // namespace

int DicomMain(int argc, char** argv, const ModeTable& modes) {
  // The modes run noting their outcome; only -x makes it the exit code.
  ClearOutcome();
  int code = RunCommandLine(argc, argv, NotingModes(modes));
  if (!ConventionalExits) return code;
  // Nothing noted: the line stopped before any mode, at an option it could not take.
  return static_cast<int>(OutcomeNoted() ? NotedOutcome() : Outcome::kBadCommandLine);
}
