// The engine as a whole: whole associations with real peers on the loopback interface
// (two engines talking to each other, DCMTK's echoscu against an accepting engine, and an
// engine sending an echo and an image to DCMTK's storescp), then its context lists
// without a connection.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/DICOMObject.h"
#include "encoding/Buffer.h"
#include "tests/ul/ScriptedPeerTestSupport.h"
#include "ul/PDU_Service.h"

// Handed to posix_spawnp so that the DCMTK programs inherit the test's environment.
extern char** environ;

namespace {

// Goes into both the store command (0000,1000) and the image (0008,0018), which have to name the
// same instance.
const char kInstance[] = "1.2.826.0.1.3680043.2.1143.4711.1";

// A port nobody listens on right now.
uint16_t FreePort() {
  uint16_t port = 0;
  int fd = LoopbackListener(&port);
  // The listener lives just long enough to obtain a port number. It must be closed again so that
  // the engine or storescp can bind that number itself.
  close(fd);
  return port;
}

// Waits until something listens on the port of 127.0.0.1, on its own or on every
// address (the kernel's socket table says so).
bool WaitListening(uint16_t port) {
  char loopback[32], any[32];
  std::snprintf(loopback, sizeof loopback, "0100007F:%04X", port);
  std::snprintf(any, sizeof any, "00000000:%04X", port);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerWaitMs);
  while (std::chrono::steady_clock::now() < end) {
    // Opened anew in each round to get a fresh snapshot. A trial connection would not do instead:
    // an engine waiting in accept would take it for its peer.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, address, remote, state;
      fields >> slot >> address >> remote >> state;
      // State 0A is a listening socket. Without this check an established connection with the same
      // local port would match as well.
      if ((address == loopback || address == any) && state == "0A") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// An engine's thread that may wait in accept without a time-out: when the test ends
// early, one connection lets it go on (and fail) so that it can be joined.
class ServerThread {
 public:
  template <class F>
  ServerThread(uint16_t port, F body) : Port(port), Thread(body) {}
  // A failed ASSERT leaves the test early, and destroying a std::thread that is still joinable
  // would terminate the whole test program.
  ~ServerThread() { Join(); }
  void Join() {
    // Makes a second call do nothing, so a test can join early to read the results and the
    // destructor can still call Join.
    if (!Thread.joinable()) return;
    // Harmless when the body is past its accept: nobody takes the connection then.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is ignored on purpose: if the listener is already closed the connection is
    // refused, and the join goes ahead either way.
    static_cast<void>(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    close(fd);
    Thread.join();
  }

 private:
  uint16_t Port;
  std::thread Thread;
};

// A program of DCMTK's, its output in a file; stopped when the test is done with it.
class Program {
 public:
  // argv[0] is looked up in PATH. A failed start is not reported here; the test asks Started().
  Program(const std::vector<std::string>& argv, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Has to come after the open above: standard error then joins standard output in the file. The
    // other way round it would go to the test's own output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow from argv, which outlives the spawn call; the cast is needed because
    // posix_spawnp takes char* without const.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&Pid, args[0], &actions, nullptr, args.data(), environ) != 0) Pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // waitpid has no time-out, so a thread of its own waits for the program and Wait() waits on
    // the condition variable instead. It starts last, when Pid is set and the other members exist.
    if (Pid > 0) Waiter = std::thread([this] { Reap(); });
  }
  ~Program() {
    // The kill makes Reap's waitpid return; without it the join would last as long as the program,
    // and storescp runs until it is stopped.
    Stop();
    if (Waiter.joinable()) Waiter.join();
  }
  // The exit code once the program ended by itself within kPeerWaitMs; -1 otherwise
  // (then it is killed).
  int Wait() {
    std::unique_lock<std::mutex> hold(Lock);
    if (!Ended.wait_for(hold, std::chrono::milliseconds(kPeerWaitMs), [this] { return Done; })) {
      // Stop takes the same mutex, which is not recursive; calling it with the lock held would
      // deadlock.
      hold.unlock();
      Stop();
      return -1;
    }
    // A program ended by a signal has no exit code and counts as -1 too.
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }
  void Stop() {
    std::lock_guard<std::mutex> hold(Lock);
    // Once Reap has recorded the end no signal is sent, since the kernel may have given the number
    // to another process.
    if (Pid > 0 && !Done) kill(Pid, SIGKILL);
  }
  bool Started() const { return Pid > 0; }

 private:
  void Reap() {
    int status = 0;
    // Waits without the lock, because Stop needs it to send the kill that ends this wait. A
    // handled signal can interrupt waitpid, hence the retry on EINTR.
    while (waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> hold(Lock);
    Status = status;
    Done = true;
    Ended.notify_all();
  }
  // Stays -1 if the start failed. The Pid > 0 checks matter: kill with -1 would signal every
  // process the user may signal.
  pid_t Pid = -1;
  std::thread Waiter;
  std::mutex Lock;
  std::condition_variable Ended;
  // Written together with Status under Lock; Status means nothing until this is true.
  bool Done = false;
  int Status = 0;
};

// A folder of the test's own, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array. If it fails,
    // Path stays empty, which the tests check and the destructor skips.
    char name[] = "/tmp/engine-interop-XXXXXX";
    if (mkdtemp(name)) Path = name;
  }
  ~TempDir() {
    if (!Path.empty()) std::filesystem::remove_all(Path);
  }
  std::string Path;
};

// A C-ECHO request: command field 0x0030 in (0000,0100), and 0x0101 in (0000,0800), which states
// that no data set follows.
void FillEchoRequest(DICOMObject& command, uint16_t messageID) {
  command.SetText(0x0000, 0x0002, kVerification, kUI, 0);
  command.SetUInt16(0x0000, 0x0100, 0x0030, kUS);
  command.SetUInt16(0x0000, 0x0110, messageID, kUS);
  command.SetUInt16(0x0000, 0x0800, 0x0101, kUS);
}

// The matching response: the command field is the request's with the top bit set (0x0030 becomes
// 0x8030), the request's message ID returns in (0000,0120), and status 0 in (0000,0900) means
// success.
void FillEchoResponse(DICOMObject& command, uint16_t messageID) {
  command.SetText(0x0000, 0x0002, kVerification, kUI, 0);
  command.SetUInt16(0x0000, 0x0100, 0x8030, kUS);
  command.SetUInt16(0x0000, 0x0120, messageID, kUS);
  command.SetUInt16(0x0000, 0x0800, 0x0101, kUS);
  command.SetUInt16(0x0000, 0x0900, 0x0000, kUS);
}

TEST(EngineInterop, TwoEnginesExchangeACommandAndADataSet) {
  uint16_t port = 0;
  int listener = LoopbackListener(&port);
  ASSERT_GE(listener, 0);
  struct Seen {
    int accepted = 0, command = 0, data = 0, sent = 0, afterRelease = -1;
    bool stillConnected = false;
    uint16_t field = 0, messageID = 0, rows = 0;
  } seen;
  ServerThread acceptor(port, [&] {
    TestEngine engine;
    seen.accepted = engine.AcceptOnListener(listener);
    DICOMCommandObject command;
    seen.command = engine.ReceiveMessage(&command);
    seen.field = command.GetUInt16(0x0000, 0x0100);
    seen.messageID = command.GetUInt16(0x0000, 0x0110);
    DICOMDataObject data;
    seen.data = engine.ReceiveMessage(&data);
    seen.rows = data.GetUInt16(0x0028, 0x0010);
    DICOMCommandObject response;
    FillEchoResponse(response, seen.messageID);
    seen.sent = engine.SendCommand(&response, UID(kVerification));
    DICOMCommandObject none;
    seen.afterRelease = engine.ReceiveMessage(&none);
    seen.stillConnected = engine.IsConnected();
  });

  TestEngine engine;
  engine.SetCallingAE("REQUESTOR");
  engine.SetCalledAE("ACCEPTOR");
  engine.SetApplicationContext(kAppContext);
  engine.AddAbstractSyntax(kVerification);
  ASSERT_EQ(1, engine.RequestAssociation("127.0.0.1", PortText(port).c_str()));
  DICOMCommandObject request;
  FillEchoRequest(request, 7);
  EXPECT_EQ(1, engine.SendCommand(&request, UID(kVerification)));
  DICOMDataObject data;
  data.SetUInt16(0x0028, 0x0010, 512, kUS);
  EXPECT_EQ(1, engine.SendDataSet(&data, UID(kVerification)));
  DICOMCommandObject response;
  EXPECT_EQ(1, engine.ReceiveMessage(&response));
  EXPECT_EQ(0x8030, response.GetUInt16(0x0000, 0x0100));
  EXPECT_EQ(7, response.GetUInt16(0x0000, 0x0120));
  EXPECT_EQ(1, engine.CloseAssociation());
  acceptor.Join();

  EXPECT_EQ(listener, seen.accepted);
  EXPECT_EQ(1, seen.command);
  EXPECT_EQ(0x0030, seen.field);
  EXPECT_EQ(7, seen.messageID);
  EXPECT_EQ(1, seen.data);
  EXPECT_EQ(512, seen.rows);
  EXPECT_EQ(1, seen.sent);
  EXPECT_EQ(0, seen.afterRelease);
  // The release answered, the requestor's close was awaited.
  EXPECT_FALSE(seen.stillConnected);
  close(listener);
}

TEST(EngineInterop, EchoscuIsAnsweredByAnAcceptingEngine) {
  uint16_t port = FreePort();
  struct Seen {
    int accepted = 0, received = 0, sent = 0;
    uint16_t field = 0, messageID = 0;
  } seen;
  ServerThread server(port, [&] {
    TestEngine engine;
    seen.accepted = engine.AcceptAssociation(PortText(port).c_str());
    // Without an association there is nothing to receive; the fields keep their zeros and the
    // checks at the end fail.
    if (!seen.accepted) return;
    DICOMCommandObject request;
    seen.received = engine.ReceiveMessage(&request);
    seen.field = request.GetUInt16(0x0000, 0x0100);
    seen.messageID = request.GetUInt16(0x0000, 0x0110);
    DICOMCommandObject response;
    FillEchoResponse(response, seen.messageID);
    seen.sent = engine.SendCommand(&response, UID(kVerification));
    DICOMCommandObject release;
    engine.ReceiveMessage(&release);  // echoscu's release request, answered
  });
  // echoscu would be refused if it connected before the engine's thread is listening.
  ASSERT_TRUE(WaitListening(port));
  TempDir dir;
  ASSERT_FALSE(dir.Path.empty());
  std::string log = dir.Path + "/echoscu.log";
  Program echoscu({"echoscu", "-v", "127.0.0.1", PortText(port)}, log);
  ASSERT_TRUE(echoscu.Started());
  // Waits for echoscu before joining: the server's connection is the one echoscu made, not the one
  // Join opens. The log is read after the program has ended, when it is complete.
  int code = echoscu.Wait();
  server.Join();
  std::ifstream output(log);
  std::string text((std::istreambuf_iterator<char>(output)), std::istreambuf_iterator<char>());
  EXPECT_EQ(0, code) << text;
  EXPECT_EQ(1, seen.accepted);
  EXPECT_EQ(1, seen.received);
  EXPECT_EQ(0x0030, seen.field);
  EXPECT_EQ(1, seen.sent);
  EXPECT_NE(std::string::npos, text.find("Received Echo Response (Success)")) << text;
}

TEST(EngineInterop, StorescpAnswersAnEchoAndStoresAnImage) {
  uint16_t port = FreePort();
  TempDir folder;
  ASSERT_FALSE(folder.Path.empty());
  const std::string& dir = folder.Path;
  // Declared after the folder, so it is destroyed first: storescp is stopped before the folder it
  // writes to is removed.
  Program storescp({"storescp", "-d", "-od", dir, PortText(port)}, dir + "/storescp.log");
  ASSERT_TRUE(storescp.Started());
  ASSERT_TRUE(WaitListening(port));

  {
    // The inner block destroys the engine while storescp still runs, so a release that the engine
    // asks for finds a peer to answer it.
    TestEngine engine;
    engine.SetCallingAE("ENGINE");
    engine.SetCalledAE("STORESCP");
    engine.SetApplicationContext(kAppContext);
    engine.AddAbstractSyntax(kVerification);
    engine.AddAbstractSyntax(kSecondaryCapture);
    ASSERT_EQ(1, engine.RequestAssociation("127.0.0.1", PortText(port).c_str()));
    EXPECT_EQ(2u, engine.AcceptedContexts.Count());

    DICOMCommandObject echo;
    FillEchoRequest(echo, 1);
    ASSERT_EQ(1, engine.SendCommand(&echo, UID(kVerification)));
    DICOMCommandObject echoResponse;
    ASSERT_EQ(1, engine.ReceiveMessage(&echoResponse));
    EXPECT_EQ(0x8030, echoResponse.GetUInt16(0x0000, 0x0100));
    EXPECT_EQ(0, echoResponse.GetUInt16(0x0000, 0x0900));

    // A C-STORE request (0x0001). Unlike the echo it carries 0x0000 in (0000,0800), anything but
    // 0x0101 meaning that a data set follows, so SendDataSet has to come next.
    DICOMCommandObject store;
    store.SetText(0x0000, 0x0002, kSecondaryCapture, kUI, 0);
    store.SetUInt16(0x0000, 0x0100, 0x0001, kUS);
    store.SetUInt16(0x0000, 0x0110, 3, kUS);
    store.SetUInt16(0x0000, 0x0700, 0, kUS);
    store.SetUInt16(0x0000, 0x0800, 0x0000, kUS);
    store.SetText(0x0000, 0x1000, kInstance, kUI, 0);
    DICOMDataObject image;
    image.SetText(0x0008, 0x0016, kSecondaryCapture, kUI, 0);
    image.SetText(0x0008, 0x0018, kInstance, kUI, 0);
    image.SetText(0x0008, 0x0064, "WSD", 0, 1);
    // Eleven characters, an odd count, so that reading the file back also shows the padding.
    image.SetText(0x0010, 0x0010, "Engine^Test", 0, 1);
    image.SetText(0x0020, 0x000D, "1.2.826.0.1.3680043.2.1143.4711", kUI, 0);
    ASSERT_EQ(1, engine.SendCommand(&store, UID(kSecondaryCapture)));
    ASSERT_EQ(1, engine.SendDataSet(&image, UID(kSecondaryCapture)));
    DICOMCommandObject storeResponse;
    ASSERT_EQ(1, engine.ReceiveMessage(&storeResponse));
    EXPECT_EQ(0x8001, storeResponse.GetUInt16(0x0000, 0x0100));
    EXPECT_EQ(0, storeResponse.GetUInt16(0x0000, 0x0900));
    EXPECT_EQ(3, storeResponse.GetUInt16(0x0000, 0x0120));
    EXPECT_EQ(1, engine.CloseAssociation());

    // What storescp wrote is the image we sent.
    std::string stored;
    if (DIR* d = opendir(dir.c_str())) {
      // storescp starts the file's name with letters for the kind of image, SC for secondary
      // capture. The log in the same folder starts with a small "st" and is passed over.
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind("SC", 0) == 0) stored = dir + "/" + e->d_name;
      closedir(d);
    }
    ASSERT_FALSE(stored.empty()) << "storescp wrote no file";
    // The loaded object, like the text GetText returns below, belongs to the caller, which is why
    // both are deleted here.
    DICOMDataObject* back = engine.LoadFromFile(stored.c_str());
    ASSERT_NE(nullptr, back);
    char* name = back->GetText(0x0010, 0x0010, 64);
    ASSERT_NE(nullptr, name);
    EXPECT_STREQ("Engine^Test ", name);  // padded to even length with a space
    delete[] name;
    delete back;
  }
  storescp.Stop();
}

// ---------------------------------------------------------------------------------------
// The engine's context lists without a connection: cloning a proposed context, decoding
// a message for a presentation context (ParseRawVRIntoDCM), and encoding on whichever
// accepted context the transfer-syntax table prefers (EncodeAnyContext).

PresentationContextAccept Accepted(uint8_t id, const char* transferSyntax) {
  // Builds an entry as a successful negotiation would leave it, so the tests can fill
  // AcceptedContexts without a peer.
  PresentationContextAccept context;
  context.PresentationContextID = id;
  context.Result = kContextAccepted;
  context.TrnSyntax.Set(transferSyntax);
  return context;
}

// (0028,0010) = 512 as a data set in explicit VR little endian.
const Bytes kRowsExplicit = Join({LE16(0x0028), LE16(0x0010), Text("US"), LE16(2), LE16(512)});

// A MemoryBuffer over a copy of the bytes.
struct Source {
  explicit Source(const Bytes& bytes)
      : Copy(bytes), Buffer(Copy.data(), static_cast<uint32_t>(Copy.size()), 0, kLittleEndian) {}
  // Must stay declared before Buffer: members are initialised in declaration order, and Buffer is
  // given the address of these bytes.
  Bytes Copy;
  MemoryBuffer Buffer;
};

TEST(EngineContexts, CloneProposedContextCopiesIDAndTransferSyntaxes) {
  TestEngine engine;
  PresentationContext ct;
  ct.PresentationContextID = 9;
  ct.SetAbstractSyntax(UID(kCTImage));
  ct.AddTransferSyntax(UID(kExplicitLE));
  ct.AddTransferSyntax(UID(kImplicitLE));
  engine.AAssociateRQ::AddPresentationContext(ct);

  EXPECT_EQ(1, engine.CloneProposedContext(UID(kCTImage), UID(kMRImage)));
  Array<PresentationContext>& proposed = engine.AAssociateRQ::PresContexts;
  ASSERT_EQ(2u, proposed.Count());
  EXPECT_STREQ(kMRImage, proposed[1].AbsSyntax.Value.Chars());
  // The clone keeps the original's ID, so two proposed contexts now share 9; it also keeps the
  // order of the transfer syntaxes.
  EXPECT_EQ(9, proposed[1].PresentationContextID);
  ASSERT_EQ(2u, proposed[1].TrnSyntax.Count());
  EXPECT_STREQ(kImplicitLE, proposed[1].TrnSyntax[1].Value.Chars());
  // Already proposed: nothing added. Nothing to clone from: 0.
  EXPECT_EQ(1, engine.CloneProposedContext(UID(kCTImage), UID(kMRImage)));
  EXPECT_EQ(0, engine.CloneProposedContext(UID(kVerification), UID(kSecondaryCapture)));
  EXPECT_EQ(2u, proposed.Count());
}

TEST(EngineContexts, ParseRawVRIntoDCMDecodesWithTheContextsTransferSyntax) {
  const char kJPEGLossless[] = "1.2.840.10008.1.2.4.70";
  TestEngine engine;
  engine.AcceptedContexts.Add(Accepted(1, kJPEGLossless));
  engine.AcceptedContexts.Add(Accepted(3, "1.2.840.10008.1.2.1.99"));  // deflated: not in the table

  // A compressed syntax is read as explicit VR little endian, and recorded.
  {
    Source source(kRowsExplicit);
    DICOMDataObject target;
    ASSERT_EQ(1, engine.ParseRawVRIntoDCM(1, source.Buffer, &target));
    EXPECT_EQ(512, target.GetUInt16(0x0028, 0x0010));
    VR* syntax = target.GetVR(0x0002, 0x0010);
    ASSERT_NE(nullptr, syntax);
    // Twenty-two characters are already even, so no pad is added here.
    EXPECT_EQ(22u, syntax->Length);  // the character count
    EXPECT_EQ(0, std::memcmp(syntax->Data, kJPEGLossless, 22));
  }
  // A (0002,0010) already held is overwritten in place; an odd count gets a zero pad.
  {
    engine.AcceptedContexts.Add(Accepted(5, kImplicitLE));
    Source source(ImplicitElement(0x0028, 0x0010, LE16(512)));
    DICOMDataObject target;
    // Longer than its replacement, 22 characters against 17, so the stored length has to shrink as
    // well: 17 plus one zero byte gives the 18 checked below.
    target.SetText(0x0002, 0x0010, "1.2.840.10008.1.2.4.50", kUI, 0);
    ASSERT_EQ(1, engine.ParseRawVRIntoDCM(5, source.Buffer, &target));
    VR* syntax = target.GetVR(0x0002, 0x0010);
    ASSERT_NE(nullptr, syntax);
    EXPECT_EQ(18u, syntax->Length);
    // Compared as raw bytes because a string comparison would stop before the zero pad; the \0 in
    // the literal stands for it.
    EXPECT_EQ(0, std::memcmp(syntax->Data, "1.2.840.10008.1.2\0", 18));
  }
  // No context with that ID: reported. A transfer syntax not in the table: silent.
  {
    ReportLog reports;
    Source source(kRowsExplicit);
    DICOMDataObject target;
    EXPECT_EQ(0, engine.ParseRawVRIntoDCM(7, source.Buffer, &target));
    EXPECT_EQ(0, engine.ParseRawVRIntoDCM(3, source.Buffer, &target));
    // Comparing the complete list shows both halves at once: ID 7 gives this one line, and ID 3
    // adds none.
    EXPECT_EQ(std::vector<std::string>{"2 no UID associated with PCID 7 during load of DCM file in "
                                       "ParseRawVRIntoDCM\n"},
              reports.Lines());
    EXPECT_EQ(nullptr, target.GetVR(0x0002, 0x0010));
  }
}

TEST(EngineContexts, EncodeAnyContextPrefersTheEarliestTableRow) {
  TestEngine engine;
  // Accepted first and with the lower ID, yet the call below must return 3: the table's order
  // decides, not the order of acceptance.
  engine.AcceptedContexts.Add(Accepted(1, kExplicitBE));
  engine.AcceptedContexts.Add(Accepted(3, kImplicitLE));
  DICOMDataObject data;
  data.SetUInt16(0x0028, 0x0010, 512, kUS);
  EXPECT_EQ(3, engine.EncodeAnyContext(&data, engine.MsgBuffer));
  // Implicit VR little endian: header and value, no VR letters.
  Bytes written(engine.MsgBuffer.OutputCount());
  Buffer::OutputWalk walk(engine.MsgBuffer);
  iovec area;
  int count = 0;
  // Asks for the whole output in a single area. This has to hold before the copy, which would
  // otherwise read past the area's end.
  ASSERT_EQ(walk.Next(static_cast<uint32_t>(written.size()), &area, count, 1), written.size());
  std::memcpy(written.data(), area.iov_base, written.size());
  EXPECT_EQ(ImplicitElement(0x0028, 0x0010, LE16(512)), written);
  engine.MsgBuffer.DiscardAll();

  TestEngine none;
  DICOMDataObject other;
  other.SetUInt16(0x0028, 0x0010, 512, kUS);
  // With no accepted context the result is 0, which cannot be mistaken for a context because their
  // IDs are odd.
  EXPECT_EQ(0, none.EncodeAnyContext(&other, none.MsgBuffer));
}

}  // namespace
