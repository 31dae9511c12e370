#pragma once
// A scripted association peer for the engine tests: a thread on 127.0.0.1 that accepts a
// connection (or connects to one), then plays a list of steps: send chosen bytes, read
// one whole PDU, wait until the engine closes, close. Everything it reads is recorded.
// Every wait is bounded by kPeerWait; a step that runs out of time ends the script with
// a failure text instead of hanging the test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ByteOrder.h"
#include "core/ReportError.h"
#include "core/VR.h"
#include "tests/ul/WireBufferTestSupport.h"
#include "ul/PDU_Service.h"

const int kPeerWaitMs = 10000;

// The UIDs the tests propose and answer.
const char kAppContext[] = "1.2.840.10008.3.1.1.1";
const char kVerification[] = "1.2.840.10008.1.1";
const char kCTImage[] = "1.2.840.10008.5.1.4.1.1.2";
const char kMRImage[] = "1.2.840.10008.5.1.4.1.1.4";
const char kSecondaryCapture[] = "1.2.840.10008.5.1.4.1.1.7";
const char kImplicitLE[] = "1.2.840.10008.1.2";
const char kExplicitLE[] = "1.2.840.10008.1.2.1";
const char kExplicitBE[] = "1.2.840.10008.1.2.2";

const uint16_t kUS = VRCodeOf('U', 'S');
const uint16_t kUI = VRCodeOf('U', 'I');

// A TCP socket bound to 127.0.0.1 on a port the system picks, listening; the port goes
// to *port. -1 on failure.
inline int LoopbackListener(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 5) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// Waits up to kPeerWaitMs for `events` on fd.
inline bool WaitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = poll(&p, 1, kPeerWaitMs);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Accepts one connection on a listening socket, waiting at most kPeerWaitMs.
inline int AcceptOne(int listener) {
  if (!WaitFd(listener, POLLIN)) return -1;
  return accept(listener, nullptr, nullptr);
}

inline std::string PortText(uint16_t port) { return std::to_string(port); }

class ScriptedPeer {
 public:
  ScriptedPeer() = default;
  ~ScriptedPeer() {
    if (Thread.joinable()) Thread.join();
    CloseData();
    if (Listener >= 0) close(Listener);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Binds the peer's listener now, so that the engine can connect to the port returned.
  uint16_t Listen() {
    uint16_t port = 0;
    Listener = LoopbackListener(&port);
    return port;
  }

  // Steps, played in order by Start's thread.
  ScriptedPeer& Accept() {
    return Step([this] {
      CloseData();
      Data = AcceptOne(Listener);
      return Data >= 0 ? Ok() : Fail("no connection to accept");
    });
  }
  // Connects to a listening engine. The engine may not be listening yet: a refused
  // connect is tried again until the peer's wait runs out.
  ScriptedPeer& Connect(uint16_t port) {
    return Step([this, port] {
      CloseData();
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerWaitMs);
      while (std::chrono::steady_clock::now() < end) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          Data = fd;
          return Ok();
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return Fail("connect refused");
    });
  }
  ScriptedPeer& Send(const Bytes& bytes) {
    return Step([this, bytes] {
      size_t sent = 0;
      while (sent < bytes.size()) {
        ssize_t n = send(Data, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return Fail("send failed");
        sent += static_cast<size_t>(n);
      }
      return Ok();
    });
  }
  // Reads one whole PDU (6-byte header and its length) and records it in Pdus.
  ScriptedPeer& ReceivePDU() {
    return Step([this] {
      Bytes pdu(6);
      if (!ReadExactly(pdu.data(), 6)) return Fail("PDU header missing");
      uint32_t length = LoadBE32(&pdu[2]);
      if (length > (1u << 24)) return Fail("PDU too long for the peer");
      pdu.resize(6 + length);
      if (!ReadExactly(pdu.data() + 6, length)) return Fail("PDU cut short");
      std::lock_guard<std::mutex> hold(Lock);
      Pdus.push_back(pdu);
      Changed.notify_all();
      return true;
    });
  }
  // Reads until the engine closes the connection; what arrives goes to Tail.
  ScriptedPeer& WaitClosed() {
    return Step([this] {
      unsigned char piece[4096];
      for (;;) {
        if (!WaitFd(Data, POLLIN)) return Fail("the engine did not close");
        ssize_t n = recv(Data, piece, sizeof piece, 0);
        if (n <= 0) break;  // closed (or reset)
        Tail.insert(Tail.end(), piece, piece + n);
      }
      return Ok();
    });
  }
  // Closes the peer's end of the connection.
  ScriptedPeer& Close() {
    return Step([this] {
      CloseData();
      return Ok();
    });
  }
  // Ends the script: the peer closes first, or it waits for the engine's close.
  ScriptedPeer& End(bool peerCloses) { return peerCloses ? Close() : WaitClosed(); }
  // Blocks the script until the test calls OpenGate.
  ScriptedPeer& Gate() {
    return Step([this] {
      std::unique_lock<std::mutex> hold(Lock);
      bool opened = Changed.wait_for(hold, std::chrono::milliseconds(kPeerWaitMs), [this] { return GateOpen; });
      hold.unlock();
      return opened ? true : Fail("gate never opened");
    });
  }

  void Start() {
    Thread = std::thread([this] { Run(); });
  }
  // Waits for the script's end; true when every step succeeded.
  bool Finish() {
    if (Thread.joinable()) Thread.join();
    return Failure.empty();
  }
  void OpenGate() {
    std::lock_guard<std::mutex> hold(Lock);
    GateOpen = true;
    Changed.notify_all();
  }
  // Waits until the peer has read `count` PDUs; false when they do not come in time.
  bool WaitForPdus(size_t count) {
    std::unique_lock<std::mutex> hold(Lock);
    return Changed.wait_for(hold, std::chrono::milliseconds(kPeerWaitMs), [&] { return Pdus.size() >= count; });
  }

  // Results, to be read after Finish.
  std::vector<Bytes> Pdus;
  Bytes Tail;
  std::string Failure;

 private:
  ScriptedPeer& Step(std::function<bool()> step) {
    Steps.push_back(std::move(step));
    return *this;
  }
  void Run() {
    for (auto& step : Steps)
      if (!step()) break;
  }
  bool Ok() { return true; }
  bool Fail(const std::string& why) {
    Failure = why;
    return false;
  }
  bool ReadExactly(unsigned char* to, size_t count) {
    size_t got = 0;
    while (got < count) {
      if (!WaitFd(Data, POLLIN)) return false;
      ssize_t n = recv(Data, to + got, count - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  void CloseData() {
    if (Data >= 0) close(Data);
    Data = -1;
  }

  int Listener = -1;
  int Data = -1;
  std::vector<std::function<bool()>> Steps;
  std::thread Thread;
  std::mutex Lock;
  std::condition_variable Changed;
  bool GateOpen = false;
};

// ---- What a peer sends: PDUs built from their fields ----

// A title padded with spaces to its 16 bytes.
inline Bytes Title(const std::string& title) {
  Bytes b = Text(title.substr(0, 16));
  b.resize(16, ' ');
  return b;
}

struct Proposed {
  uint8_t ID;
  std::string AbstractSyntax;
  std::vector<std::string> TransferSyntaxes;
};

struct Answered {
  uint8_t ID;
  uint8_t Result;
  std::string TransferSyntax;
};

// The peer's own user information: maximum length and implementation texts.
inline Bytes PeerUserInformation(uint32_t maxLength) {
  Bytes sub = Join({{0x51, 0x00}, U16(4), U32(maxLength), UIDItemBytes(0x52, "1.2.3.4"), UIDItemBytes(0x55, "PEER")});
  return Join({{0x50, 0x00}, U16(static_cast<uint32_t>(sub.size())), sub});
}

inline Bytes AssociatePDU(uint8_t type, const std::string& called, const std::string& calling, const Bytes& contexts,
                          uint32_t maxLength) {
  Bytes body = Join({U16(1), U16(0), Title(called), Title(calling), Fill(32, 0x00),
                     UIDItemBytes(0x10, "1.2.840.10008.3.1.1.1"), contexts, PeerUserInformation(maxLength)});
  return Join({{type, 0x00}, U32(static_cast<uint32_t>(body.size())), body});
}

inline Bytes AssociateRQ(const std::string& called, const std::string& calling, const std::vector<Proposed>& proposed,
                         uint32_t maxLength = 16384) {
  Bytes items;
  for (const Proposed& p : proposed) {
    Bytes sub = UIDItemBytes(0x30, p.AbstractSyntax);
    for (const std::string& ts : p.TransferSyntaxes) sub = Join({sub, UIDItemBytes(0x40, ts)});
    items = Join({items, {0x20, 0x00}, U16(static_cast<uint32_t>(4 + sub.size())), {p.ID, 0, 0, 0}, sub});
  }
  return AssociatePDU(0x01, called, calling, items, maxLength);
}

inline Bytes AssociateAC(const std::string& called, const std::string& calling, const std::vector<Answered>& answered,
                         uint32_t maxLength = 16384) {
  Bytes items;
  for (const Answered& a : answered) {
    Bytes sub = UIDItemBytes(0x40, a.TransferSyntax);
    items = Join({items, {0x21, 0x00}, U16(static_cast<uint32_t>(4 + sub.size())), {a.ID, 0, a.Result, 0}, sub});
  }
  return AssociatePDU(0x02, called, calling, items, maxLength);
}

struct Fragment {
  uint8_t ID;
  uint8_t Header;  // bit 1 command, bit 2 last fragment
  Bytes Data;
};

inline Bytes PDataPDU(const std::vector<Fragment>& fragments) {
  Bytes items;
  for (const Fragment& f : fragments)
    items = Join({items, U32(static_cast<uint32_t>(f.Data.size() + 2)), {f.ID, f.Header}, f.Data});
  return Join({{0x04, 0x00}, U32(static_cast<uint32_t>(items.size())), items});
}

// clang-format off
const Bytes kReleaseRQ = {0x05, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
const Bytes kReleaseRP = {0x06, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
// clang-format on

// A-ABORT from `source` (0 service user, 2 service provider) for `reason`.
inline Bytes AbortPDU(uint8_t source, uint8_t reason) {
  return {0x07, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, source, reason};
}
const Bytes kUserAbort = AbortPDU(0, 0);
// The service provider's aborts: an unrecognized PDU (1), an unexpected one (2), an
// invalid parameter value (6).
const Bytes kUnrecognizedPDUAbort = AbortPDU(2, 1);
const Bytes kUnexpectedPDUAbort = AbortPDU(2, 2);
const Bytes kInvalidPDUAbort = AbortPDU(2, 6);

// ---- Data-set bytes in implicit VR little endian ----

inline Bytes LE16(uint32_t v) { return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)}; }
inline Bytes LE32(uint32_t v) {
  return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 24)};
}
inline Bytes ImplicitElement(uint16_t group, uint16_t element, const Bytes& value) {
  return Join({LE16(group), LE16(element), LE32(static_cast<uint32_t>(value.size())), value});
}

// ---- The engine's side ----

// An engine whose waits are bounded for tests and whose listener binds to 127.0.0.1.
class TestEngine : public PDU_Service {
 public:
  TestEngine() {
    link.TimeOut = 10;
    link.ListenAddress = htonl(INADDR_LOOPBACK);
  }
};

// Captures every report, formatted and prefixed with its level ("4 Called party not
// accepted"), while it lives. Reports come from the engine's and the peer's threads.
class ReportLog {
 public:
  ReportLog() {
    {
      std::lock_guard<std::mutex> hold(Lock());
      Log().clear();
    }
    SetErrorHook(&ReportLog::Capture);
  }
  ~ReportLog() { SetErrorHook(nullptr); }
  static std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(Lock());
    return Log();
  }
  static bool Has(const std::string& line) {
    for (const std::string& l : Lines())
      if (l == line) return true;
    return false;
  }

 private:
  static void Capture(int level, const char* format, int number) {
    char text[512];
    std::snprintf(text, sizeof text, format, number);
    std::lock_guard<std::mutex> hold(Lock());
    Log().push_back(std::to_string(level) + " " + text);
  }
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::string>& Log() {
    static std::vector<std::string> log;
    return log;
  }
};
