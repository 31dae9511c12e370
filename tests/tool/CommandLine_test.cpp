// The command line against a table of fake modes that record how they were called.

#include "tool/CommandLine.h"
#include "tool/FaultInjection.h"
#include "tool/HelpText.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tool/Gateway.h"
#include "tool/Settings.h"
#include "tool/Transport.h"

namespace {

// What the fakes saw, in call order, joined by "; ".
std::string Calls;
// Results the fake echo server returns, one per call (0 once empty).
std::deque<int> EchoServerResults;
// Calls of the one-association storage server in the current run; RunDicom sets it back to 0.
int StorageServerRuns = 0;
// A storage server called again and again would never return; its fake throws this
// after a few runs.
struct StopRepeat {};
// The fake throws on its fifth call, so a command line that wrongly looped over the
// one-association form would fail its test instead of hanging it.
constexpr int kStorageRunsBeforeStop = 5;
// Stands in for the exit code when StopRepeat ended the run. No row expects it, so such a run
// shows up as a mismatch.
constexpr int kNeverReturned = -12345;

// The separator goes in front of each call but the first, so two viewed files read
// "ViewFile(a.dcm); ViewFile(b.dcm)".
void Record(const std::string& call) {
  if (!Calls.empty()) Calls += "; ";
  Calls += call;
}

// Reads the global settings at the moment of the call, so the recorded text proves that the
// options and the port were stored before the mode started.
std::string Server(const char* name) {
  return std::string(name) + "(port=" + ListenPort + ",thread=" + std::to_string(ThreadPerObject) + ")";
}

// A repeat-form server also shows how many associations it may serve at once.
std::string Loop(const char* name) {
  return std::string(name) + "(port=" + ListenPort + ",thread=" + std::to_string(ThreadPerObject) +
         ",c=" + std::to_string(ServerConcurrency) + ")";
}

// Shows the arguments from index 2 on, where the command line puts the host however many options
// came before it. For "-m -l:DEST h p PATIENT ID" the mode gets argc 6 and the text is
// "6:h,p,PATIENT,ID".
std::string QueryCall(const char* name, const char* host, const char* port, int argc, char** argv) {
  std::string s = std::string(name) + "(" + host + "," + port + "," + std::to_string(argc) + ":";
  // With no query arguments after host and port the modes get argc 0 and a null argv, which must
  // not be indexed.
  if (!argv) return s + "null)";
  for (int k = 2; k < argc; ++k) s += std::string(k > 2 ? "," : "") + argv[k];
  return s + ")";
}

// Records ThreadPerObject too, so a test can tell whether it was cleared before the dictionary was
// loaded.
int FakeDictionary(const char* argv0) {
  Record(std::string("dict(") + (argv0 ? argv0 : "null") + ",thread=" + std::to_string(ThreadPerObject) + ")");
  return 0;
}
// The client fakes return 41, 43, 45 and 47, so an exit code also tells whose result was passed
// on.
int FakeEchoClient(const char* h, const char* p, const char* t3, const char* t4) {
  Record(std::string("EchoClient(") + h + "," + p + "," + t3 + "," + t4 + ")");
  return 41;
}
// Hands out the prepared results from the front, one a call. RunDicom does not clear the queue, so
// a test that depends on it fills or empties it first.
int FakeEchoServer() {
  Record(Server("EchoServer"));
  if (EchoServerResults.empty()) return 0;
  int r = EchoServerResults.front();
  EchoServerResults.pop_front();
  return r;
}
// Returns 0, while the rows expect exit code 10000 from the repeat form: the loop's result is not
// the exit code.
int FakeEchoServerLoop() {
  Record(Loop("EchoServerLoop"));
  return 0;
}
// The arguments are recorded just as received, so the shift of argv is checked along with the host
// and port.
int FakeFind(const char* h, const char* p, int argc, char** argv) {
  Record(QueryCall("FindClient", h, p, argc, argv));
  return 43;
}
int FakeMove(const char* h, const char* p, int argc, char** argv) {
  Record(QueryCall("MoveClient", h, p, argc, argv));
  return 45;
}
int FakeGet(const char* h, const char* p, int argc, char** argv) {
  Record(QueryCall("GetClient", h, p, argc, argv));
  return 47;
}
// Counts before it compares, so the call that reaches the limit is recorded and then throws.
int FakeStorageServer() {
  Record(Server("StorageServer"));
  if (++StorageServerRuns == kStorageRunsBeforeStop) throw StopRepeat{};
  return 1;
}
int FakeStorageServerLoop() {
  Record(Loop("StorageServerLoop"));
  return 0;
}
int FakeStorageEchoServer() {
  Record(Server("StorageEchoServer"));
  return 1;
}
// Returns 1 where the other loops return 0, yet its rows expect 10000 as well.
int FakeStorageEchoLoop() {
  Record(Loop("StorageEchoLoop"));
  return 1;
}
// The archive forms add DestinationFile in brackets, to show that a -q option reached the setting
// before the server ran.
int FakeArchiveServer() {
  Record(Server("ArchiveServer") + "[q=" + DestinationFile + "]");
  return 0;
}
int FakeArchiveServerLoop() {
  Record(Loop("ArchiveServerLoop") + "[q=" + DestinationFile + "]");
  return 0;
}
int FakeViewFile(const char* name) {
  Record(std::string("ViewFile(") + name + ")");
  return 0;
}
// The port is compared by address, not by text: the gateway must be handed the global ListenPort
// itself, and a copy with equal text adds "not ListenPort" to the record. The letter is cast to
// char so that it prints as e, not as a number.
int FakeGateway(const char* lp, const char* h, const char* p, int trace, int letter) {
  Record(std::string("GatewayListen(") + lp + "," + h + "," + p + "," + std::to_string(trace) + "," +
         static_cast<char>(letter) + ",return=" + std::to_string(ReturnTraceLevel) +
         (lp == ListenPort ? "" : ",not ListenPort") + ")");
  return 0;
}
// Returns nothing, so the exit code 1 of the send-image rows is the command line's own. A missing
// port arrives as null and is shown as such.
void FakeSendImage(const char* path, const char* h, const char* p) {
  Record(std::string("SendImage(") + path + "," + h + "," + (p ? p : "null") + ")");
}
// Returns 1, so where a row expects 2, 3 or 10000 beside "usage" the command line chose that code
// itself.
int FakeUsage() {
  Record("usage");
  return 1;
}

ModeTable Fakes() {
  ModeTable m;
  // Null, so ordinary runs load no dictionary; the test of the start sequence puts FakeDictionary
  // here.
  m.LoadDictionary = nullptr;
  m.EchoClient = FakeEchoClient;
  m.EchoServer = FakeEchoServer;
  m.EchoServerLoop = FakeEchoServerLoop;
  m.FindClient = FakeFind;
  m.MoveClient = FakeMove;
  m.GetClient = FakeGet;
  m.StorageServer = FakeStorageServer;
  m.StorageServerLoop = FakeStorageServerLoop;
  m.StorageEchoServer = FakeStorageEchoServer;
  m.StorageEchoLoop = FakeStorageEchoLoop;
  m.ArchiveServer = FakeArchiveServer;
  m.ArchiveServerLoop = FakeArchiveServerLoop;
  m.ViewFile = FakeViewFile;
  m.GatewayListen = FakeGateway;
  m.SendImage = FakeSendImage;
  m.PrintUsage = FakeUsage;
  return m;
}

// The settings are globals that a run changes and a later run would otherwise inherit, for
// instance the -l of the row before. A new setting whose default a test relies on needs its line
// here, unless the command line resets it itself.
void ResetSettings() {
  strcpy(LocalAE, "none");
  strcpy(RemoteAE, "none");
  strcpy(ListenPort, "10004");
  strcpy(DirectoryText, ".\\");
  PText[0] = 0;
  DestinationFile[0] = 0;
  ThreadPerObject = 0;
  ReturnTraceLevel = 0;
  ServerConcurrency = kDefaultServerConcurrency;
  LocalAEGiven = 0;
  RemoteAEGiven = 0;
  ConventionalExits = 0;
  QueryKeys.clear();
  TransparentGateway = 0;
  DataSetFormat = OutputFormat::kClassic;
  // A fresh value drops the time-outs, PDU length, address and both TLS sides of the run before at
  // once.
  Transport = TransportSettings();
}

TEST(Settings, Defaults) {
  // Defined first in this file, so that it sees the values before any run changed them.
  EXPECT_STREQ(LocalAE, "none");
  EXPECT_STREQ(RemoteAE, "none");
  EXPECT_STREQ(ListenPort, "10004");
  EXPECT_STREQ(DirectoryText, ".\\");
  EXPECT_STREQ(PText, "");
  // The sizes include the ending zero, so the longest values are 19, 127 and 63 characters, the
  // limits that the tests of over-long values use.
  EXPECT_EQ(sizeof LocalAE, 20u);
  EXPECT_EQ(sizeof RemoteAE, 20u);
  EXPECT_EQ(sizeof ListenPort, 20u);
  EXPECT_EQ(sizeof DirectoryText, 128u);
  EXPECT_EQ(sizeof PText, 64u);
}

// What one run left behind. The settings are not in it: tests read those from the globals, which
// keep the last run's values until the next run.
struct Outcome {
  int code;
  std::string calls, out, err;
};

// Runs "dicom ARGS..." against `modes`; the settings start from their defaults.
Outcome RunDicom(const std::vector<std::string>& args, const ModeTable& modes = Fakes()) {
  // Resetting comes before the run, never after it, so that the caller can still look at the
  // settings the run made.
  ResetSettings();
  Calls.clear();
  StorageServerRuns = 0;
  std::vector<std::string> texts = {"dicom"};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(texts.size() + 1);
  // The pointers lead into the strings of `texts`, which must neither grow nor go away before
  // DicomMain returns. The characters are writable, as those of a real argv are.
  for (std::string& t : texts) argv.push_back(&t[0]);
  // The null ends the array as in a real main but is not counted: argc is the size of `texts`.
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int code;
  try {
    // Only StopRepeat is caught; it leaves DicomMain early, and the captures below are still
    // closed.
    code = DicomMain(static_cast<int>(texts.size()), argv.data(), modes);
  } catch (StopRepeat&) {
    code = kNeverReturned;
  }
  // Both captures are ended on either path, since googletest allows one capture of a stream at a
  // time and the next run starts new ones.
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  return {code, Calls, out, err};
}

// Gives the command line as one text for failure messages; it plays no part in the run.
std::string Join(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// One command line and all it should cause. The texts default to empty, so a row that names none
// also demands that nothing was printed.
struct Row {
  std::vector<std::string> args;
  std::string calls;
  int code;
  std::string err = "";
  std::string out = "";
};

// Runs each row from default settings, so the order of rows does not matter to those that
// ResetSettings covers.
void RunTable(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    Outcome o = RunDicom(row.args);
    // Names the command line in the failures of this row, as all rows share the same four checks.
    SCOPED_TRACE("dicom " + Join(row.args));
    EXPECT_EQ(o.calls, row.calls);
    EXPECT_EQ(o.code, row.code);
    EXPECT_EQ(o.err, row.err);
    EXPECT_EQ(o.out, row.out);
  }
}

const std::string kGarbled = "garbled command line\n";
// Spelled out here and not taken from the tool's constant, so a changed help text fails the tests
// until this one is changed too.
const std::string kFindUsage =
    "Extended options (C-FIND):\nTEST -f host port QUERYLEVEL PATID STUDYDATE SERIESNUMBER\n";
const std::string kMoveUsage =
    "Extended options (C-MOVE):\nTEST -m -l:LOCALAE(dest) host port QUERYLEVEL PATID STUDYDATE SERIESNUMBER\n";

TEST(CommandLine, Clients) {
  // A client takes host and port, and a lone host gets port 104. No host at all gives code 2 and
  // too many arguments give 3. For "-f h p STUDY" the query mode sees argc 5: two places before
  // the host, then h, p and STUDY.
  RunTable({
      {{}, "usage", 2},
      {{"host"}, "EchoClient(host,104,,)", 41},
      {{"h", "p"}, "EchoClient(h,p,,)", 41},
      {{"h", "p", "a"}, "EchoClient(h,p,a,)", 41},
      {{"h", "p", "a", "b"}, "EchoClient(h,p,a,b)", 41},
      {{"h", "p", "a", "b", "c"}, "usage", 3, kGarbled},
      {{"-e"}, "usage", 2},
      {{"-E", "h"}, "EchoClient(h,104,,)", 41},
      {{"/e", "h"}, "EchoClient(h,104,,)", 41},
      {{"-echo", "h"}, "EchoClient(h,104,,)", 41},
      // Options end at the first positional argument.
      {{"h", "-e"}, "EchoClient(h,-e,,)", 41},
      {{"-f"}, "usage", 2, "", kFindUsage},
      {{"-m"}, "usage", 2, "", kMoveUsage},
      {{"-f", "h"}, "FindClient(h,104,0:null)", 43},
      {{"-F", "h", "p"}, "FindClient(h,p,0:null)", 43},
      {{"-f", "h", "p", "STUDY"}, "FindClient(h,p,5:h,p,STUDY)", 43},
      {{"-f", "h", "p", "STUDY", "ID", "20240101", "7", "more"}, "FindClient(h,p,9:h,p,STUDY,ID,20240101,7,more)", 43},
      {{"-m", "-l:DEST", "h", "p", "PATIENT", "ID"}, "MoveClient(h,p,6:h,p,PATIENT,ID)", 45},
      {{"/M", "h"}, "MoveClient(h,104,0:null)", 45},
      // The last mode option wins.
      {{"-f", "-m", "h"}, "MoveClient(h,104,0:null)", 45},
      {{"-m", "-e", "h"}, "EchoClient(h,104,,)", 41},
      {{"-se", "-v", "-f", "h"}, "FindClient(h,104,0:null)", 43},
  });
}

TEST(CommandLine, OptionErrors) {
  // A lone "-" has the ending zero as its option letter, and the message prints that zero. The
  // expected text therefore needs its length: 16 characters, the zero and the line end make 18.
  // For -s it is 21 and 2, so 23.
  RunTable({
      {{"-j"}, "usage", 1, "unknown option: j\n"},
      {{"-J", "h"}, "usage", 1, "unknown option: J\n"},
      {{"-2"}, "usage", 1, "unknown option: 2\n"},
      {{"-"}, "usage", 1, std::string("unknown option: \0\n", 18)},
      {{"-sx"}, "usage", 1, "error server option: x\n"},
      {{"-SX"}, "usage", 1, "error server option: X\n"},
      {{"-s"}, "usage", 1, std::string("error server option: \0\n", 23)},
      // The first error ends parsing.
      {{"-j", "-y", "h"}, "usage", 1, "unknown option: j\n"},
      {{"-e", "-sz", "-x"}, "usage", 1, "error server option: z\n"},
      // argc 3 is too short for the send-image form; -t is then an option.
      {{"-t", "file"}, "usage", 1, "unknown option: t\n"},
      {{"-o:yaml", "-v", "a.dcm"}, "usage", 1, "-o: unknown output format (classic, text or json): yaml\n"},
      {{"-o", "-v", "a.dcm"}, "usage", 1, "-o: unknown output format (classic, text or json): \n"},
  });
}

// Checks the stored format and its name together, on a view command because that runs without a
// connection.
TEST(CommandLine, OutputFormats) {
  struct Case {
    const char* option;
    OutputFormat format;
    const char* name;
  };
  const Case cases[] = {
      {"-o:classic", OutputFormat::kClassic, "classic"},
      {"-o:text", OutputFormat::kText, "text"},
      {"-O:JSON", OutputFormat::kJson, "json"},
  };
  for (const Case& c : cases) {
    Outcome o = RunDicom({c.option, "-v", "a.dcm"});
    EXPECT_EQ(o.calls, "ViewFile(a.dcm)") << c.option;
    EXPECT_EQ(DataSetFormat, c.format) << c.option;
    // The name is the lower-case one even when the option was typed as -O:JSON.
    EXPECT_STREQ(OutputFormatName(DataSetFormat), c.name) << c.option;
  }
}

TEST(CommandLine, Servers) {
  // The servers end with 10000 in these rows, one-shot or not. Two surplus arguments after -se
  // count as garbled, but after -ss, -sc or -sq they start no server and print nothing. A view
  // without files runs no mode and gives 0.
  RunTable({
      {{"-se", "4000"}, "EchoServerLoop(port=4000,thread=0,c=32)", 10000},
      {{"-se", "a", "b"}, "usage", 10000, kGarbled},
      {{"-se", "a", "b", "c", "d", "e"}, "usage", 10000, kGarbled},
      {{"-ss", "-1"}, "StorageServer(port=10004,thread=1)", 10000},
      {{"-1", "-SS", "5000"}, "StorageServer(port=5000,thread=1)", 10000},
      {{"-ss", "1", "2"}, "", 10000},
      {{"-sc", "1", "2"}, "", 10000},
      {{"-sc", "1", "2", "3"}, "", 10000},
      {{"-sc"}, "StorageEchoLoop(port=10004,thread=0,c=32)", 10000},
      {{"-sC", "6000"}, "StorageEchoLoop(port=6000,thread=0,c=32)", 10000},
      {{"-sc", "-1", "6000"}, "StorageEchoServer(port=6000,thread=0)", 10000},
      {{"-1", "/sc"}, "StorageEchoServer(port=10004,thread=0)", 10000},
      // A later server option keeps the storage server's ThreadPerObject.
      {{"-ss", "-sc", "-1"}, "StorageEchoServer(port=10004,thread=1)", 10000},
      {{"-sq"}, "ArchiveServerLoop(port=10004,thread=0,c=32)[q=]", 10000},
      {{"-q:dest.txt", "-SQ", "-1", "7000"}, "ArchiveServer(port=7000,thread=0)[q=dest.txt]", 10000},
      {{"-sq", "1", "2"}, "", 10000},
      {{"-v"}, "", 0},
      {{"-v", "a.dcm", "b.dcm"}, "ViewFile(a.dcm); ViewFile(b.dcm)", 0},
      {{"-V", "-v", "a.dcm"}, "ViewFile(a.dcm)", 0},
  });
}

TEST(CommandLine, EchoServerRepeatFormIsItsLoop) {
  // The loop serves every association itself; the one-association form is not called.
  EchoServerResults = {1, 1, 0};
  Outcome o = RunDicom({"-se"});
  EXPECT_EQ(o.calls, "EchoServerLoop(port=10004,thread=0,c=32)");
  EXPECT_EQ(o.code, 10000);

  // One-shot, wherever -1 stands: the server's own result is the exit code.
  for (const auto& args : {std::vector<std::string>{"-se", "-1"}, std::vector<std::string>{"-1", "-se"}}) {
    // Filled again for each order of the options, as the one-shot run before has taken one result.
    EchoServerResults = {1, 1, 0};
    o = RunDicom(args);
    EXPECT_EQ(o.calls, "EchoServer(port=10004,thread=0)") << Join(args);
    // The first queued result, 1, comes back unchanged, and the 1 and 0 after it are not used: the
    // server ran once.
    EXPECT_EQ(o.code, 1) << Join(args);
  }
  // With an empty queue the fake returns 0, which must pass through as the exit code too.
  EchoServerResults = {};
  EXPECT_EQ(RunDicom({"-se", "-1"}).code, 0);
}

TEST(CommandLine, StorageServerRepeatFormIsItsLoop) {
  Outcome o = RunDicom({"-ss"});
  EXPECT_EQ(o.calls, "StorageServerLoop(port=10004,thread=1,c=32)");
  EXPECT_EQ(o.code, 10000);
  // The one-association form must not run beside the loop; its counter shows that apart from the
  // recorded text.
  EXPECT_EQ(StorageServerRuns, 0);
  // The -1 of an earlier option keeps a later server option one-shot, and vice versa;
  // the one-association form runs exactly once.
  EXPECT_EQ(RunDicom({"-1", "-ss"}).code, 10000);
  // RunDicom set the counter to 0 before this run, so 1 means exactly one association was served.
  EXPECT_EQ(StorageServerRuns, 1);
}

TEST(CommandLine, ConcurrencyOption) {
  // The third character is skipped whatever it is, so -cX7 gives 7. Leading zeros are allowed, the
  // last -c wins, and 2147483647 is the largest int.
  RunTable({
      {{"-c:1", "-se"}, "EchoServerLoop(port=10004,thread=0,c=1)", 10000},
      {{"-ss", "-C:200", "5000"}, "StorageServerLoop(port=5000,thread=1,c=200)", 10000},
      {{"-cX7", "-sc"}, "StorageEchoLoop(port=10004,thread=0,c=7)", 10000},
      {{"-c:2", "-c:05", "-sc"}, "StorageEchoLoop(port=10004,thread=0,c=5)", 10000},
      {{"-c:2147483647", "-se"}, "EchoServerLoop(port=10004,thread=0,c=2147483647)", 10000},
      // Accepted by the one-shot forms and the clients, which serve one association anyway.
      {{"-c:3", "-se", "-1"}, "EchoServer(port=10004,thread=0)", 0},
      {{"-c:3", "h"}, "EchoClient(h,104,,)", 41},
  });
  // The message repeats the option as it was typed, which is why the -C row below has its own
  // text.
  const std::string bad = "-c: value is not a positive integer\n";
  // The whole value must be digits. A sign or a leading blank, which strtol would take, is
  // refused, as are trailing letters, 0, and 2147483648, one more than an int can hold.
  RunTable({
      {{"-c:0", "-se"}, "usage", 1, bad},
      {{"-c:", "-se"}, "usage", 1, bad},
      {{"-c", "-se"}, "usage", 1, bad},
      {{"-c:-4", "-se"}, "usage", 1, bad},
      {{"-c:+4", "-se"}, "usage", 1, bad},
      {{"-c: 4", "-se"}, "usage", 1, bad},
      {{"-c:4x", "-se"}, "usage", 1, bad},
      {{"-c:abc", "-ss"}, "usage", 1, bad},
      {{"-c:2147483648", "-sc"}, "usage", 1, bad},
      {{"-c:99999999999999999999", "-sc"}, "usage", 1, bad},
      {{"-C:0", "h"}, "usage", 1, "-C: value is not a positive integer\n"},
  });
  // A refused value leaves the setting as it was.
  RunDicom({"-c:0"});
  // The run started from this default, so finding it again shows that the refused 0 was not
  // stored.
  EXPECT_EQ(ServerConcurrency, kDefaultServerConcurrency);
}

TEST(CommandLine, FaultOption) {
  // A valid fault setting changes neither which mode runs nor the exit code, and the option letter
  // may be upper case.
  RunTable({
      {{"-n:status=0xB000,every=2", "-ss"}, "StorageServerLoop(port=10004,thread=1,c=32)", 10000},
      {{"-N:abort=data", "-sc", "5000"}, "StorageEchoLoop(port=5000,thread=0,c=32)", 10000},
  });
  // The message names the part that was not understood, not the whole value: only colour=red,
  // although a good status stands before it. An empty or missing value is refused in the same way.
  RunTable({
      {{"-n:status=0xB000,colour=red", "-ss"}, "usage", 1, "-n: setting not understood: colour=red\n"},
      {{"-n:", "-se"}, "usage", 1, "-n: setting not understood: \n"},
      {{"-n", "-se"}, "usage", 1, "-n: setting not understood: \n"},
  });
  // The fakes do not report faults, so the parsed values are read from the global after the run.
  RunDicom({"-n:delay=30,after=4", "-se"});
  EXPECT_TRUE(InjectedFaults.Given);
  EXPECT_EQ(InjectedFaults.DelayMs, 30u);
  EXPECT_EQ(InjectedFaults.After, 4u);
}

TEST(CommandLine, SendImageForm) {
  // Needs a file and a host after the option; the port may be missing and anything after it is
  // ignored.
  RunTable({
      {{"-t", "f.dcm", "h"}, "SendImage(f.dcm,h,null)", 1},
      {{"-t", "f.dcm", "h", "104"}, "SendImage(f.dcm,h,104)", 1},
      {{"-T", "f.dcm", "h", "104", "extra"}, "SendImage(f.dcm,h,104)", 1},
      // Only the second character counts.
      {{"xtq", "f.dcm", "h", "104"}, "SendImage(f.dcm,h,104)", 1},
  });
}

TEST(CommandLine, GatewayForm) {
  // Pairs at the limit and one past it: 19 and 20 characters for the listen port, 63 and 64 for
  // the host and the remote port.
  const std::string host63(63, 'h'), host64(64, 'h'), port19(19, '9'), port20(20, '9');
  // Trace levels are read leniently: x1 gives 0, 12abc gives 12, and values beyond an int stop at
  // its limits. The letter keeps its case. A value that is too long ends the run with a message
  // but without the usage text, so no call is recorded.
  RunTable({
      {{"-fe", "4000", "h", "104"}, "GatewayListen(4000,h,104,0,e,return=0)", 1},
      {{"-fe", "4000", "h", "104", "3"}, "GatewayListen(4000,h,104,3,e,return=0)", 1},
      {{"-fB", "4000", "h", "104", "3", "2"}, "GatewayListen(4000,h,104,3,B,return=2)", 1},
      {{"xfP", "4000", "h", "104", "-7", "+4", "ignored"}, "GatewayListen(4000,h,104,-7,P,return=4)", 1},
      {{"-fF", "4000", "h", "104", "x1", "12abc"}, "GatewayListen(4000,h,104,0,F,return=12)", 1},
      {{"-fb", "4000", "h", "104", "99999999999"}, "GatewayListen(4000,h,104,2147483647,b,return=0)", 1},
      {{"-fp", "4000", "h", "104", "-99999999999"}, "GatewayListen(4000,h,104,-2147483648,p,return=0)", 1},
      // Only a listen port and a host: no remote port.
      {{"-fe", "4000", "h"}, "GatewayListen(4000,h,,0,e,return=0)", 1},
      {{"-fe", port19, host63, host63}, "GatewayListen(" + port19 + "," + host63 + "," + host63 + ",0,e,return=0)", 1},
      {{"-fe", port20, "h", "104"}, "", 1, "listen port: value longer than 19 characters\n"},
      {{"-fe", "4000", host64, "104"}, "", 1, "host: value longer than 63 characters\n"},
      {{"-fe", "4000", "h", host64}, "", 1, "remote port: value longer than 63 characters\n"},
      // Not the gateway form: too few arguments, or no gateway letter third.
      {{"-fe", "4000"}, "FindClient(4000,104,0:null)", 43},
      {{"-f", "h", "p"}, "FindClient(h,p,0:null)", 43},
      {{"-fx", "h", "p"}, "FindClient(h,p,0:null)", 43},
      {{"-ef", "h", "p"}, "EchoClient(h,p,,)", 41},
  });
}

TEST(CommandLine, TextSettings) {
  // `setting` points at the global buffer itself, so it shows the value as it stands after the
  // run.
  struct SettingRow {
    std::vector<std::string> args;
    const char* setting;
    std::string value;
  };
  // The longest values that fit: each fills its buffer but for the ending zero.
  const std::string s19(19, 'a'), s63(63, 'p'), s127(127, 'd');
  // The text starts after the third character, so "-l:" and a bare "-l" both store an empty value.
  // A repeated option replaces the earlier one.
  const std::vector<SettingRow> rows = {
      {{"-l:ME", "h"}, LocalAE, "ME"},
      {{"-L:ME", "h"}, LocalAE, "ME"},
      {{"-lXME", "h"}, LocalAE, "ME"},  // the third character is skipped whatever it is
      {{"-l:", "h"}, LocalAE, ""},
      {{"-l", "h"}, LocalAE, ""},
      {{"-l:" + s19, "h"}, LocalAE, s19},
      {{"-l:A", "-l:B", "h"}, LocalAE, "B"},
      {{"-r:ARCHIVE", "h"}, RemoteAE, "ARCHIVE"},
      {{"/R=X", "h"}, RemoteAE, "X"},
      {{"-r", "h"}, RemoteAE, ""},
      {{"-d:/tmp/", "h"}, DirectoryText, "/tmp/"},
      {{"-d:" + s127, "h"}, DirectoryText, s127},
      {{"-p:abc", "h"}, PText, "abc"},
      {{"-P:" + s63, "h"}, PText, s63},
      {{"-d", "h"}, DirectoryText, ""},
  };
  for (const SettingRow& row : rows) {
    Outcome o = RunDicom(row.args);
    SCOPED_TRACE("dicom " + Join(row.args));
    // Comparing with a std::string compares the text, not the address.
    EXPECT_EQ(row.setting, row.value);
    EXPECT_EQ(o.calls, "EchoClient(h,104,,)");
    EXPECT_EQ(o.code, 41);
  }
}

// Only a given -d names a storage folder, whatever its text (the default text too); each
// run starts without one.
TEST(CommandLine, OnlyAGivenDirectoryNamesAStorageFolder) {
  // `given` is the expected DirectoryGiven, a flag apart from the text: a -d without text counts
  // as given, one that was refused for its length does not.
  struct FolderRow {
    std::vector<std::string> args;
    int given;
  };
  // clang-format off
  const std::vector<FolderRow> rows = {
    {{"-ss", "-1"}, 0},
    {{"-d:store", "-ss", "-1"}, 1},
    {{"-sc", "-1", "-D:.\\"}, 1},
    {{"-d", "-sc", "-1"}, 1},
    {{"-ss", "-1"}, 0},
    {{"-d:" + std::string(128, 'd'), "-ss", "-1"}, 0},
  };
  // clang-format on
  for (const FolderRow& row : rows) {
    SCOPED_TRACE("dicom " + Join(row.args));
    // ResetSettings does not touch DirectoryGiven, so the second plain -ss row, which follows rows
    // that set it, checks that the command line clears it itself.
    RunDicom(row.args);
    EXPECT_EQ(DirectoryGiven, row.given);
  }
}

TEST(CommandLine, OverLongValuesAreRefused) {
  // `kept` is the default that must survive, as a value that is too long is refused whole and not
  // cut to fit.
  struct LongRow {
    std::vector<std::string> args;
    const char* setting;
    std::string kept;
    std::string err;
  };
  // The message starts with the option as typed, -l or /L, or with "port" for a server's port, and
  // gives the longest length allowed.
  const std::vector<LongRow> rows = {
      {{"-l:" + std::string(20, 'a'), "h"}, LocalAE, "none", "-l: value longer than 19 characters\n"},
      {{"/L:" + std::string(20, 'a'), "h"}, LocalAE, "none", "/L: value longer than 19 characters\n"},
      {{"-r:" + std::string(20, 'a'), "h"}, RemoteAE, "none", "-r: value longer than 19 characters\n"},
      {{"-d:" + std::string(128, 'd'), "h"}, DirectoryText, ".\\", "-d: value longer than 127 characters\n"},
      {{"-p:" + std::string(64, 'p'), "h"}, PText, "", "-p: value longer than 63 characters\n"},
      {{"-se", "-1", std::string(20, '9')}, ListenPort, "10004", "port: value longer than 19 characters\n"},
      {{"-ss", "-1", std::string(20, '9')}, ListenPort, "10004", "port: value longer than 19 characters\n"},
      {{"-sc", std::string(20, '9')}, ListenPort, "10004", "port: value longer than 19 characters\n"},
  };
  for (const LongRow& row : rows) {
    Outcome o = RunDicom(row.args);
    SCOPED_TRACE("dicom " + Join(row.args));
    EXPECT_EQ(row.setting, row.kept);
    // Only the usage is called: the mode named on the same line must not start with the old value.
    EXPECT_EQ(o.calls, "usage");
    EXPECT_EQ(o.err, row.err);
    EXPECT_EQ(o.code, 1);
  }
  // A port that fits is taken as it is.
  EXPECT_EQ(RunDicom({"-se", "-1", std::string(19, '9')}).calls,
            "EchoServer(port=" + std::string(19, '9') + ",thread=0)");
}

// Calls DicomMain directly, because RunDicom would clear ThreadPerObject before the command line
// had the chance to.
TEST(CommandLine, StartClearsThreadPerObjectThenLoadsTheDictionary) {
  ModeTable m = Fakes();
  m.LoadDictionary = FakeDictionary;
  Calls.clear();
  // Set to 1 so that thread=0 in the dictionary's record can only come from DicomMain, and from
  // before the load.
  ThreadPerObject = 1;
  std::string name = "dicom", host = "h";
  char* argv[] = {&name[0], &host[0], nullptr};
  testing::internal::CaptureStderr();
  EXPECT_EQ(DicomMain(2, argv, m), 41);
  testing::internal::GetCapturedStderr();
  // The dictionary comes first and gets the program's name, argv[0]; after it the client runs with
  // the default port.
  EXPECT_EQ(Calls, "dict(dicom,thread=0); EchoClient(h,104,,)");
}

TEST(CommandLine, UsageTexts) {
  // Calls the real PrintUsage, which the fake replaces in the other tests; it writes to stderr and
  // returns 1.
  testing::internal::CaptureStderr();
  EXPECT_EQ(PrintUsage(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "usage: dicom [-v filename ] | [-l:local_acr_nema] [-r:remote_acr_nema] [-s<e|s|c>|e|f|m] [-1]<host &| "
            "port>\n");
  EXPECT_EQ(kFindUsageText, kFindUsage);
  EXPECT_EQ(kMoveUsageText, kMoveUsage);
}

// The transport options: what each value sets, what each refuses, and that they leave
// the modes' calls as they were.
TEST(CommandLine, TransportOptionsAreSettings) {
  // A PDU length of 0 and an empty address mean that the option was not given.
  struct SettingRow {
    std::vector<std::string> args;
    int connect, association, dimse;
    uint32_t pdu;
    std::string address;
  };
  // Differs from 0, which is a time-out one can give: -w:0 sets all three to 0.
  const int none = kTimeOutNotGiven;
  // One value sets all three time-outs. Two set the first two and leave the DIMSE one as not
  // given. A later -w replaces them all: 9,9,9 and then 4 gives 4,4,4. In /B:::1 the third
  // character is skipped and ::1 remains.
  const std::vector<SettingRow> rows = {
      {{"h"}, none, none, none, 0, ""},
      {{"-w:5", "h"}, 5, 5, 5, 0, ""},
      {{"-W:1,2", "h"}, 1, 2, none, 0, ""},
      {{"-w:1,2,3", "h"}, 1, 2, 3, 0, ""},
      {{"-w:0", "h"}, 0, 0, 0, 0, ""},
      {{"-w:9,9,9", "-w:4", "h"}, 4, 4, 4, 0, ""},
      {{"-u:65536", "h"}, none, none, none, 65536, ""},
      {{"-u:1024", "h"}, none, none, none, 1024, ""},
      {{"-u:16777216", "h"}, none, none, none, 16777216, ""},
      {{"-b:127.0.0.1", "-se"}, none, none, none, 0, "127.0.0.1"},
      {{"/B:::1", "-se"}, none, none, none, 0, "::1"},
  };
  for (const SettingRow& row : rows) {
    Outcome o = RunDicom(row.args);
    SCOPED_TRACE("dicom " + Join(row.args));
    EXPECT_EQ(Transport.ConnectSeconds, row.connect);
    EXPECT_EQ(Transport.AssociationSeconds, row.association);
    EXPECT_EQ(Transport.DimseSeconds, row.dimse);
    EXPECT_EQ(Transport.MaxPDULength, row.pdu);
    EXPECT_EQ(Transport.ListenAddress, row.address);
    // Rows ending in h run the echo client, the others the echo server's loop; neither call may
    // change because of a transport option.
    EXPECT_EQ(o.calls, row.args.back() == "h" ? "EchoClient(h,104,,)" : "EchoServerLoop(port=10004,thread=0,c=32)");
    EXPECT_EQ(o.err, "");
  }
  const std::string timeOuts = ": value is not one to three time-outs in seconds\n";
  const std::string pdu = ": value is not a PDU length from 1024 to 16777216\n";
  // The PDU rows lie just outside the limits accepted above, 1024 and 16777216. A time-out list
  // refuses an empty item, a fourth item, a negative number and 2147483648.
  RunTable({
      {{"-w", "h"}, "usage", 1, "-w" + timeOuts},
      {{"-w:", "h"}, "usage", 1, "-w" + timeOuts},
      {{"-w:x", "h"}, "usage", 1, "-w" + timeOuts},
      {{"-w:-1", "h"}, "usage", 1, "-w" + timeOuts},
      {{"-w:1,", "h"}, "usage", 1, "-w" + timeOuts},
      {{"-w:1,2,3,4", "h"}, "usage", 1, "-w" + timeOuts},
      {{"-W:2147483648", "h"}, "usage", 1, "-W" + timeOuts},
      {{"-u:1023", "h"}, "usage", 1, "-u" + pdu},
      {{"-u:16777217", "h"}, "usage", 1, "-u" + pdu},
      {{"-u:16k", "-se"}, "usage", 1, "-u" + pdu},
      {{"-b", "-se"}, "usage", 1, "-b: value is no address of at most 127 characters\n"},
      {{"-b:" + std::string(128, 'a'), "-se"}, "usage", 1, "-b: value is no address of at most 127 characters\n"},
  });
}

TEST(CommandLine, TlsSettingsGoToTheSidesTheyName) {
  struct TlsRow {
    std::vector<std::string> args;
    bool listen, remote;
    std::string listenCertificate, remoteAuthorities;
    bool requirePeer, verifyServer;
  };
  // A bare -v runs no mode and needs no TLS context, so settings can name files that do not exist.
  // An item without a side goes to both sides and turns both on; a prefix limits it to one. So
  // remote.noverify,profile=bcp195 turns on both, the listen side through the profile alone.
  const std::vector<TlsRow> rows = {
      {{"-v"}, false, false, "", "", false, true},
      {{"-z", "-v"}, true, true, "", "", false, true},
      {{"-z:", "-v"}, true, true, "", "", false, true},
      {{"-z:cert=s.pem,key=s.key", "-v"}, true, true, "s.pem", "", false, true},
      {{"-z:listen.cert=s.pem,remote.ca=ca.pem", "-v"}, true, true, "s.pem", "ca.pem", false, true},
      {{"-z:remote.ca=ca.pem", "-v"}, false, true, "", "ca.pem", false, true},
      {{"-z:listen", "-v"}, true, false, "", "", false, true},
      {{"-z:remote", "-z:listen.verify=peer", "-v"}, true, true, "", "", true, true},
      {{"-z:noverify", "-v"}, true, true, "", "", false, false},
      {{"-z:remote.noverify,profile=bcp195", "-v"}, true, true, "", "", false, false},
      {{"-Z:ca=ca.pem,verify=peer", "-v"}, true, true, "", "ca.pem", true, true},
  };
  for (const TlsRow& row : rows) {
    Outcome o = RunDicom(row.args);
    SCOPED_TRACE("dicom " + Join(row.args));
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(Transport.Listen.Enabled, row.listen);
    EXPECT_EQ(Transport.Remote.Enabled, row.remote);
    EXPECT_EQ(Transport.Listen.Settings.Certificate, row.listenCertificate);
    EXPECT_EQ(Transport.Remote.Settings.Authorities, row.remoteAuthorities);
    // Each check is read on the side it concerns: asking peers for a certificate when listening,
    // verifying the server when connecting.
    EXPECT_EQ(Transport.Listen.Settings.RequirePeerCertificate, row.requirePeer);
    EXPECT_EQ(Transport.Remote.Settings.VerifyServer, row.verifyServer);
  }
  // An unknown item is shown whole, with its prefix, but a missing value is reported under the
  // bare name: remote.ca= gives "ca needs a value".
  RunTable({
      {{"-z:tls1", "h"}, "usage", 1, "-z: unknown TLS setting: tls1\n"},
      {{"-z:noverify=1", "h"}, "usage", 1, "-z: unknown TLS setting: noverify=1\n"},
      {{"-z:verify=none", "h"}, "usage", 1, "-z: unknown TLS setting: verify=none\n"},
      {{"-z:middle.ca=x", "h"}, "usage", 1, "-z: unknown TLS setting: middle.ca=x\n"},
      {{"-z:cert", "h"}, "usage", 1, "-z: cert needs a value (cert=...)\n"},
      {{"-z:remote.ca=", "h"}, "usage", 1, "-z: ca needs a value (ca=...)\n"},
      {{"-z:profile=tls1.0", "h"}, "usage", 1, "-z: unknown TLS profile: tls1.0 (known: bcp195)\n"},
  });
  // A refused -z leaves the settings as they were.
  RunDicom({"-z:remote.ca=ca.pem,bogus", "h"});
  // The first item was valid, yet the bad second one keeps the whole option from taking effect.
  EXPECT_FALSE(Transport.Remote.Enabled);
}

// The sides a mode uses get their TLS context before it runs; one that cannot be made
// ends the command line, naming the side.
TEST(CommandLine, TlsContextsAreMadeForTheSidesAModeUses) {
  // The failure comes before the mode and without the usage text, so no call is recorded. The file
  // named in the message shows which setting of which side was at fault.
  RunTable({
      {{"-z", "-se"}, "", 1, "TLS: listen side: a TLS server needs its certificate and key (cert=FILE,key=FILE)\n"},
      {{"-z:listen.cert=/no/such.pem,listen.key=/no/such.key", "-sc", "-1"},
       "",
       1,
       "TLS: listen side: cannot use certificate /no/such.pem: No such file or directory\n"},
      {{"-z:remote.ca=/no/such-ca.pem", "-f", "h"},
       "",
       1,
       "TLS: remote side: cannot use trusted certificates /no/such-ca.pem: No such file or directory\n"},
      // A client uses the remote side alone; the view no side.
      {{"-z:remote.noverify,listen", "h"}, "EchoClient(h,104,,)", 41},
      {{"-z:cert=/no/such.pem", "-v", "a.dcm"}, "ViewFile(a.dcm)", 0},
  });
  // noverify turns on both sides and needs no file, so the move client gets a remote context while
  // the listen side, though enabled, gets none.
  Outcome o = RunDicom({"-z:noverify", "-m", "h"});
  EXPECT_NE(Transport.Remote.Context, nullptr);
  EXPECT_EQ(Transport.Listen.Context, nullptr);
}

TEST(CommandLine, HelpListsEveryOptionWithAnExample) {
  // Help goes to stdout, runs no mode and counts as success, unlike the usage text.
  Outcome o = RunDicom({"-h"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.calls, "");
  EXPECT_EQ(o.out, std::string(kHelpText));
  // Split at the blanks into single options. Each is only looked for as a piece of the help text,
  // so an option missing from this list goes unnoticed.
  std::istringstream options(
      "-v -se -ss -sc -f -m -t -fe -fb -l: -r: -1 -c: -z -w: -u: -b: "
      "cert= key= ca= verify=peer noverify profile=bcp195");
  for (std::string option; options >> option;) EXPECT_NE(o.out.find(option), std::string::npos) << option;
  for (const char* example : {"dicom -z:", "dicom -w:", "dicom -u:", "dicom -b:", "dicom -c:"})
    EXPECT_NE(o.out.find(example), std::string::npos) << example;
}

// Runs `body` with a fresh empty folder as the current directory.
template <class Body>
void InEmptyFolder(Body body) {
  // mkdtemp writes the folder's name over the X characters, so this must be a writable array.
  char folder[] = "/tmp/dicomtk-cli-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(folder), 0);
  // A failed ASSERT inside the lambda returns from the lambda only, so the change back to the old
  // folder still happens.
  body();
  ASSERT_EQ(chdir(previous), 0);
  std::string dd = std::string(folder) + "/dd.txt";
  // rmdir removes only an empty folder, so the dictionary goes first. When the body wrote none,
  // this fails without effect.
  remove(dd.c_str());
  rmdir(folder);
}

TEST(Settings, DictionaryFromTheCurrentFolderFirst) {
  InEmptyFolder([] {
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before it is loaded.
    std::ofstream("dd.txt") << "(0011,0010) VR=\"LO\" VM=\"1\" Keyword=\"OnlyInThisFolder\"\n";
    ASSERT_EQ(LoadToolDictionary("dicom"), 1);
    char keyword[64];
    // The VR comes back as its two letters in one number: L is 0x4C and O is 0x4F.
    EXPECT_EQ(GlobalDictionary.LookupTag(0x0011, 0x0010, keyword, sizeof keyword), 0x4C4F);
    EXPECT_STREQ(keyword, "OnlyInThisFolder");
    // Pixel data is not in this one-line file, so 0 shows that no other dictionary was loaded as
    // well.
    EXPECT_EQ(GlobalDictionary.LookupTag(0x7FE0, 0x0010), 0);
  });
  // Other tests expect the empty dictionary of a fresh start.
  GlobalDictionary.UnloadDictionary();
}

TEST(Settings, DictionaryBesideTheExecutableOtherwise) {
  // The test programs are built into the tool's folder, where the build puts dd.txt.
  std::string beside = std::string(DICOMTK_BIN_DIR) + "/dd.txt";
  // Without that file there is nothing to find, so the test is skipped and does not fail.
  if (!std::ifstream(beside)) GTEST_SKIP() << "no " << beside;
  InEmptyFolder([] {
    // The current folder is empty and no program name is given, so the file must be found from
    // where the running executable lies.
    ASSERT_EQ(LoadToolDictionary(nullptr), 1);
    char keyword[64];
    // 0x4F57 is O and W, the VR of pixel data, a tag that the small dictionary of the test above
    // lacks.
    EXPECT_EQ(GlobalDictionary.LookupTag(0x7FE0, 0x0010, keyword, sizeof keyword), 0x4F57);
    EXPECT_STREQ(keyword, "PixelData");
  });
  // The dictionary is global, so it is emptied again for the tests that follow.
  GlobalDictionary.UnloadDictionary();
}

}  // namespace

namespace {

TEST(CommandLine, LeadingOptionsBeforeSpecialForms) {
  // One character over the host's limit, to show that the gateway's checks still apply after
  // leading options.
  const std::string host64(64, 'h');
  // Setting options and -1 may stand before the -t and gateway forms, but a mode option ends that.
  // After -f, the text -fe is just another -f, so 4000 becomes the host and h the port.
  RunTable({
      {{"-l:ME", "-r:PACS", "-t", "f.dcm", "h", "104"}, "SendImage(f.dcm,h,104)", 1},
      {{"-l:ME", "-t", "f.dcm", "h"}, "SendImage(f.dcm,h,null)", 1},
      {{"-c:4", "-fe", "4000", "h", "104", "3"}, "GatewayListen(4000,h,104,3,e,return=0)", 1},
      {{"-l:ME", "-fe", "4000", host64, "104"}, "", 1, "host: value longer than 63 characters\n"},
      // Too few arguments after the leading options: -t is an option again.
      {{"-l:ME", "-t", "f.dcm"}, "usage", 1, "unknown option: t\n"},
      // A mode option before them: the base grammar's meaning stays.
      {{"-e", "-t", "f.dcm", "h", "104"}, "usage", 1, "unknown option: t\n"},
      {{"-f", "-fe", "4000", "h", "104"}, "FindClient(4000,h,5:4000,h,104)", 43},
      {{"-1", "-t", "f.dcm", "h", "104"}, "SendImage(f.dcm,h,104)", 1},
  });
  RunDicom({"-y", "-fe", "4000", "h", "104"});
  EXPECT_EQ(TransparentGateway, 1);
  // The same line without -y, to show that the flag belongs to one run only.
  RunDicom({"-fe", "4000", "h", "104"});
  EXPECT_EQ(TransparentGateway, 0);
  // Only the titles the line names replace the send-image form's fixed ones.
  RunDicom({"-r:PACS", "-t", "f.dcm", "h", "104"});
  // Only -r was given, so only its flag is set; the flags tell a given title from the default
  // "none".
  EXPECT_EQ(LocalAEGiven, 0);
  EXPECT_EQ(RemoteAEGiven, 1);
  EXPECT_STREQ(RemoteAE, "PACS");
}

// With -x the many codes shrink to a few: 2 for a command line error, where the plain code may be
// 1, 2 or 3, and 3 for a client or server that did not succeed. In the row where -x follows the
// bad option it has not been read yet, so the plain 1 remains.
TEST(CommandLine, ConventionalExitStatuses) {
  const std::string host64(64, 'h');
  // The fakes note nothing: their results decide (41, 43, 45 are no success of a client).
  RunTable({
      {{"-x", "h"}, "EchoClient(h,104,,)", 3},
      {{"-X", "-f", "h"}, "FindClient(h,104,0:null)", 3},
      {{"-x"}, "usage", 2},
      {{"-x", "-f"}, "usage", 2, "", kFindUsage},
      {{"-x", "h", "p", "a", "b", "c"}, "usage", 2, kGarbled},
      {{"-x", "-j"}, "usage", 2, "unknown option: j\n"},
      // Not read after the error that ends parsing.
      {{"-j", "-x"}, "usage", 1, "unknown option: j\n"},
      {{"-x", "-v", "a.dcm"}, "ViewFile(a.dcm)", 4},
      {{"-x", "-se", "-1"}, "EchoServer(port=10004,thread=0)", 3},
      {{"-x", "-sc", "-1"}, "StorageEchoServer(port=10004,thread=0)", 3},
      {{"-x", "-se"}, "EchoServerLoop(port=10004,thread=0,c=32)", 3},
      {{"-x", "-t", "f.dcm", "h", "104"}, "SendImage(f.dcm,h,104)", 0},
      {{"-x", "-fe", "4000", "h", "104"}, "GatewayListen(4000,h,104,0,e,return=0)", 3},
      {{"-x", "-fe", "4000", host64, "104"}, "", 2, "host: value longer than 63 characters\n"},
  });
  // The echo server's 1 means success and becomes 0. In the table above its queue was empty, so it
  // returned 0, and that became 3.
  EchoServerResults = {1};
  EXPECT_EQ(RunDicom({"-x", "-se", "-1"}).code, 0);
}

TEST(CommandLine, QueryKeysAndGetMode) {
  // The get mode's usage also names -d, which the find and move texts do not.
  const std::string getUsage =
      "Extended options (C-GET):\nTEST -g [-d:FOLDER] host port QUERYLEVEL PATID STUDYDATE SERIESNUMBER\n";
  // -g follows the rules of the other query modes: default port 104, a null argv without query
  // arguments, and argc 5 for h, p and SERIES. A -k is not counted among the arguments passed on.
  RunTable({
      {{"-g"}, "usage", 2, "", getUsage},
      {{"-g", "h"}, "GetClient(h,104,0:null)", 47},
      {{"-G", "-d:out", "h", "p", "SERIES"}, "GetClient(h,p,5:h,p,SERIES)", 47},
      {{"-k:PatientID=7", "-m", "h"}, "MoveClient(h,104,0:null)", 45},
  });
  // Keys are collected, not replaced as -l is: they stay in the order given, and a bare -k adds an
  // empty one. Here too the text begins after the third character and is stored unchecked.
  RunDicom({"-k:PatientID=7", "-K:0020,000D=", "-k", "-f", "h"});
  EXPECT_EQ(QueryKeys, (std::vector<std::string>{"PatientID=7", "0020,000D=", ""}));
}

}  // namespace
