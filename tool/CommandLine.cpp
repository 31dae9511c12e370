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

#include "tool/Settings.h"
#include "tool/Transport.h"

const char UsageText[] =
    "usage: dicom [-v filename ] | [-l:local_acr_nema] [-r:remote_acr_nema] [-s<e|s|c>|e|f|m] [-1]<host &| port>\n";
const char FindUsageText[] =
    "Extended options (C-FIND):\n"
    "TEST -f host port QUERYLEVEL PATID STUDYDATE SERIESNUMBER\n";
const char MoveUsageText[] =
    "Extended options (C-MOVE):\n"
    "TEST -m -l:LOCALAE(dest) host port QUERYLEVEL PATID STUDYDATE SERIESNUMBER\n";
const char GarbledText[] = "garbled command line\n";
const char UnknownOptionFormat[] = "unknown option: %c\n";
const char ServerOptionFormat[] = "error server option: %c\n";
const char TooLongFormat[] = "%s: value longer than %d characters\n";
const char NotPositiveFormat[] = "%s: value is not a positive integer\n";
const char HelpText[] =
    "dicom: a DICOM test tool\n"
    "\n"
    "Modes:\n"
    "  dicom -v FILE...                       print DICOM files element by element\n"
    "  dicom [OPTIONS] HOST [PORT [TEXT3 [TEXT4]]]\n"
    "                                         C-ECHO (port 104 by default)   dicom -l:ME -r:PACS pacs 104\n"
    "  dicom -f HOST PORT [LEVEL [PATID [STUDYDATE [SERIES]]]]\n"
    "                                         C-FIND, Study Root             dicom -f pacs 104 STUDY 12345\n"
    "  dicom -m -l:DEST HOST PORT [...]       C-MOVE to DEST                 dicom -m -l:ME pacs 104 STUDY 12345\n"
    "  dicom -se|-ss|-sc [-1] [PORT]          verification, storage, storage and verification server\n"
    "                                         (port 10004 by default; -1: one association)  dicom -sc 104\n"
    "  dicom -t FILE HOST PORT                C-STORE one file               dicom -t image.dcm pacs 104\n"
    "  dicom -fe|-fp|-ff|-fF|-fb LISTENPORT HOST PORT [TRACE [RETURNTRACE]]\n"
    "                                         forwarding gateway             dicom -fe 4000 pacs 104 1\n"
    "\n"
    "Options:\n"
    "  -e                   the echo client (the mode without a mode option) dicom -e pacs 104\n"
    "  -l:TITLE  -r:TITLE   calling and called AE titles                     dicom -l:ME -r:PACS pacs 104\n"
    "  -d:TEXT  -p:TEXT     kept, read by no mode                            dicom -d:/data -sc 104\n"
    "  -1                   a server serves one association                  dicom -se -1 104\n"
    "  -c:N                 associations a repeat-form server serves at once (default 32)   dicom -c:4 -ss 104\n"
    "  -h                   this help                                        dicom -h\n"
    "\n";

int PrintUsage() {
  fputs(UsageText, stderr);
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
  m.StorageServer = StorageServer;
  m.StorageServerLoop = StorageServerLoop;
  m.StorageEchoServer = StorageEchoServer;
  m.StorageEchoLoop = StorageEchoLoop;
  m.ViewFile = ViewFile;
  m.GatewayListen = GatewayListen;
  m.SendImage = SendImage;
  m.PrintUsage = PrintUsage;
  return m;
}

namespace {

enum Mode {
  ModeEchoServer = 1,
  ModeEchoClient = 2,
  ModeFindClient = 3,
  ModeStorageServer = 4,
  ModeMoveClient = 5,
  ModeStorageEchoServer = 6,
  ModeViewFile = 7,
};

enum Repeat { RepeatUnset, RepeatOneShot, RepeatOn };

// A client given a host but no port talks to the standard DICOM port.
const char DefaultPort[] = "104";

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
    fprintf(stderr, TooLongFormat, what, static_cast<int>(capacity - 1));
    return false;
  }
  memcpy(setting, text, strlen(text) + 1);
  return true;
}

bool IsGatewayForm(const char* a) {
  return a[0] && (a[1] == 'f' || a[1] == 'F') && a[2] && strchr("eEpPfFbB", a[2]);
}

bool IsSendImageForm(const char* a) { return a[0] && (a[1] == 't' || a[1] == 'T'); }

bool IsRedirectLetter(char letter) { return letter == 'b' || letter == 'B'; }

int RunGateway(int argc, char** argv, const ModeTable& modes) {
  const char* host = argv[3];
  // Only a listen port and a host: no remote port, so each relay's outgoing
  // association fails with its reject line.
  const char* port = argc > 4 ? argv[4] : "";
  if (!Fits(host, GatewayTextCapacity)) {
    fprintf(stderr, TooLongFormat, "host", static_cast<int>(GatewayTextCapacity - 1));
    return ExitOptionError;
  }
  if (!Fits(port, GatewayTextCapacity)) {
    fprintf(stderr, TooLongFormat, "remote port", static_cast<int>(GatewayTextCapacity - 1));
    return ExitOptionError;
  }
  if (!SetText(ListenPort, sizeof ListenPort, argv[2], "listen port")) return ExitOptionError;
  int traceLevel = argc > 5 ? DecimalValue(argv[5]) : 0;
  if (argc > 6) ReturnTraceLevel = DecimalValue(argv[6]);
  if (!PrepareTransport(true, true, IsRedirectLetter(argv[1][2]))) return ExitOptionError;
  modes.GatewayListen(ListenPort, host, port, traceLevel, argv[1][2]);
  // It returns only when it can no longer listen or accept; going on into the option
  // loop would run a find client against the gateway's arguments.
  return ExitGatewayEnded;
}

// The text settings taken from the fourth character of their option on.
struct TextOption {
  char letter;
  char* text;
  size_t capacity;
};

const TextOption TextOptions[] = {
    {'l', LocalAE, sizeof LocalAE},
    {'r', RemoteAE, sizeof RemoteAE},
    {'d', DirectoryText, sizeof DirectoryText},
    {'p', PText, sizeof PText},
};

const TextOption* FindTextOption(int letter) {
  for (const TextOption& o : TextOptions)
    if (o.letter == letter) return &o;
  return nullptr;
}

// The options whose value a taker of its own reads (Transport.h), from the fourth
// character on; a taker says what it refused.
struct ValueOption {
  char letter;
  bool (*take)(const char* value, const char* name);
};

const ValueOption ValueOptions[] = {
    {'z', TakeTlsOption},
    {'w', TakeTimeOutOption},
    {'u', TakePDULengthOption},
    {'b', TakeListenAddressOption},
};

const ValueOption* FindValueOption(int letter) {
  for (const ValueOption& o : ValueOptions)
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

int OptionError(const ModeTable& modes) {
  modes.PrintUsage();
  return ExitOptionError;
}

int Garbled(const ModeTable& modes, int code) {
  fputs(GarbledText, stderr);
  modes.PrintUsage();
  return code;
}

// The one positional argument of a server mode is its listen port.
bool SetServerPort(const char* text, const ModeTable& modes) {
  if (SetText(ListenPort, sizeof ListenPort, text, "port")) return true;
  modes.PrintUsage();
  return false;
}

int RunQueryClient(int (*client)(const char*, const char*, int, char**), const char* usage, char** positional,
                   int n, const ModeTable& modes) {
  if (n == 0) {
    modes.PrintUsage();
    fputs(usage, stdout);
    return ExitNoHost;
  }
  const char* port = n > 1 ? positional[1] : DefaultPort;
  if (n <= 2) return client(positional[0], port, 0, nullptr);
  // Elements 2 and 3 are host and port, 4 onwards the key values; an option stands in
  // front of the host, so positional - 2 is still inside argv.
  return client(positional[0], port, n + 2, positional - 2);
}

}  // namespace

int TakeTransportOption(const char* argument) {
  if (!argument[0] || !argument[1]) return -1;
  const ValueOption* o = FindValueOption(Lower(argument[1]));
  if (!o) return -1;
  return TakeWithValueOption(*o, argument) ? 1 : 0;
}

// Options start with "-" or, as on the tool's first platform, "/". On Linux a path such as
// /data/image.dcm starts with "/" too: an argument with a second "/" is a path, never an
// option (no option's text holds one).
static bool IsOption(const char* a) {
  if (a[0] == '-') return true;
  return a[0] == '/' && std::strchr(a + 1, '/') == nullptr;
}

int DicomMain(int argc, char** argv, const ModeTable& modes) {
  // A peer or reader that goes away must not end the process: a write to a closed socket
  // or pipe fails with its error instead, and the modes go on.
  signal(SIGPIPE, SIG_IGN);
  ThreadPerObject = 0;
  if (modes.LoadDictionary) modes.LoadDictionary(argc > 0 ? argv[0] : nullptr);
  if (argc < 1) argc = 1;

  if (argc >= 4 && IsGatewayForm(argv[1])) return RunGateway(argc, argv, modes);
  if (argc >= 4 && IsSendImageForm(argv[1])) {
    if (PrepareTransport(true, false, false)) modes.SendImage(argv[2], argv[3], argc > 4 ? argv[4] : nullptr);
    return ExitAfterSendImage;
  }

  int mode = ModeEchoClient;
  Repeat repeat = RepeatUnset;
  int first = 1;
  for (; first < argc; ++first) {
    const char* a = argv[first];
    if (!IsOption(a)) break;
    int letter = Lower(a[1]);
    if (const TextOption* o = FindTextOption(letter)) {
      // The third character is skipped whatever it is ("-l:TITLE").
      const char* value = strlen(a) < 3 ? "" : a + 3;
      std::string name(a, 2);
      if (!SetText(o->text, o->capacity, value, name.c_str())) return OptionError(modes);
      continue;
    }
    if (const ValueOption* o = FindValueOption(letter)) {
      if (!TakeWithValueOption(*o, a)) return OptionError(modes);
      continue;
    }
    switch (letter) {
      case '1': repeat = RepeatOneShot; break;
      case 'c':
        if (!ReadCount(a, ServerConcurrency)) {
          fprintf(stderr, NotPositiveFormat, std::string(a, 2).c_str());
          return OptionError(modes);
        }
        break;
      case 'e': mode = ModeEchoClient; break;
      case 'h':
        fputs(HelpText, stdout);
        fputs(TransportHelpText, stdout);
        return ExitHelp;
      case 'f': mode = ModeFindClient; break;
      case 'm': mode = ModeMoveClient; break;
      case 'v': mode = ModeViewFile; break;
      case 's':
        switch (Lower(a[2])) {
          case 'e': mode = ModeEchoServer; break;
          case 's':
            mode = ModeStorageServer;
            ThreadPerObject = 1;
            break;
          case 'c': mode = ModeStorageEchoServer; break;
          default:
            fprintf(stderr, ServerOptionFormat, a[2]);
            return OptionError(modes);
        }
        if (repeat == RepeatUnset) repeat = RepeatOn;
        break;
      default:
        fprintf(stderr, UnknownOptionFormat, a[1]);
        return OptionError(modes);
    }
  }
  if (repeat == RepeatUnset) repeat = RepeatOneShot;
  bool accepts = mode == ModeEchoServer || mode == ModeStorageServer || mode == ModeStorageEchoServer;
  bool opens = mode == ModeEchoClient || mode == ModeFindClient || mode == ModeMoveClient;
  if (!PrepareTransport(opens, accepts, false)) return ExitOptionError;

  char** positional = argv + first;
  int n = argc - first;
  switch (mode) {
    case ModeEchoServer:
      if (n > 1) return Garbled(modes, ExitServerDone);
      if (n == 1 && !SetServerPort(positional[0], modes)) return ExitOptionError;
      if (repeat == RepeatOneShot) return modes.EchoServer();
      modes.EchoServerLoop();
      return ExitServerDone;

    case ModeEchoClient:
      if (n == 0) {
        modes.PrintUsage();
        return ExitNoHost;
      }
      if (n > 4) return Garbled(modes, ExitGarbledEcho);
      return modes.EchoClient(positional[0], n > 1 ? positional[1] : DefaultPort, n > 2 ? positional[2] : "",
                              n > 3 ? positional[3] : "");

    case ModeFindClient:
      return RunQueryClient(modes.FindClient, FindUsageText, positional, n, modes);

    case ModeMoveClient:
      return RunQueryClient(modes.MoveClient, MoveUsageText, positional, n, modes);

    case ModeStorageServer:
      if (n > 1) return ExitServerDone;
      if (n == 1 && !SetServerPort(positional[0], modes)) return ExitOptionError;
      if (repeat == RepeatOneShot)
        modes.StorageServer();
      else
        modes.StorageServerLoop();
      return ExitServerDone;

    case ModeStorageEchoServer:
      if (n > 1) return ExitServerDone;
      if (n == 1 && !SetServerPort(positional[0], modes)) return ExitOptionError;
      if (repeat == RepeatOneShot)
        modes.StorageEchoServer();
      else
        modes.StorageEchoLoop();
      return ExitServerDone;

    case ModeViewFile:
    default:
      for (int k = 0; k < n; ++k) modes.ViewFile(positional[k]);
      return ExitViewed;
  }
}
