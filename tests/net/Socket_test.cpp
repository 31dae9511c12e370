// Streams over the loopback interface, then host and port texts. Listeners are bound by
// the test to 127.0.0.1 on a port the system picks and handed to the server Socket
// (AdoptListener), so no test races another for a port; the one test of Listen itself
// binds to 127.0.0.1 too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ReportError.h"
#include "net/Socket.h"

namespace {

// Reports of the socket, formatted, with their levels.
std::mutex g_reportsLock;
std::vector<std::pair<int, std::string>> g_reports;

void CaptureReport(int level, const char* format, int number) {
  char text[256];
  std::snprintf(text, sizeof text, format, number);
  std::lock_guard<std::mutex> hold(g_reportsLock);
  g_reports.emplace_back(level, text);
}

// A socket of `type` bound to 127.0.0.1 on a port the system picks; its port goes to
// *port. With `listening`, it listens too.
int BindLoopback(int type, bool listening, std::string* port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  if (listening && listen(fd, 5) != 0) return -1;
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = std::to_string(ntohs(address.sin_port));
  return fd;
}

// A port nobody listens on right now.
std::string FreePort(int type) {
  std::string port;
  int fd = BindLoopback(type, false, &port);
  close(fd);
  return port;
}

int NoDelay(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length);
  return value;
}

// Receives exactly `count` bytes or fails.
std::string ReceiveAll(Socket& s, size_t count) {
  std::string text(count, '\0');
  size_t got = 0;
  while (got < count) {
    int n = s.Receive(&text[got], static_cast<uint32_t>(count - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

class SocketLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> hold(g_reportsLock);
      g_reports.clear();
    }
    SetErrorHook(CaptureReport);
    int fd = BindLoopback(SOCK_STREAM, true, &port_);
    ASSERT_GT(fd, 0);
    ASSERT_EQ(server_.AdoptListener(fd), 1);
    server_.SetTimeout(10);
    client_.SetTimeout(10);
  }
  void TearDown() override { SetErrorHook(nullptr); }

  // Connects client_ and accepts it on server_.
  void ConnectPair() {
    ASSERT_EQ(client_.Connect("127.0.0.1", port_.c_str()), 1);
    ASSERT_EQ(server_.Accept(), 1);
  }

  std::string port_;
  Socket server_;
  Socket client_;
};

TEST_F(SocketLoopback, ConnectAcceptSendReceive) {
  ConnectPair();
  EXPECT_EQ(client_.Connected, 1);
  EXPECT_EQ(server_.Connected, 1);
  EXPECT_EQ(server_.Listened, 1);
  EXPECT_EQ(client_.LastResult, 0);
  EXPECT_EQ(NoDelay(client_.Socketfd), 1);
  EXPECT_EQ(NoDelay(server_.Socketfd), 1);
  EXPECT_EQ(server_.PeerAddress.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  {
    std::lock_guard<std::mutex> hold(g_reportsLock);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].first, 3);
    EXPECT_EQ(g_reports[0].second, "Connected by address: 0100007f");
  }

  std::thread answer([this] {
    std::string asked = ReceiveAll(server_, 5);
    if (asked == "hello") server_.Send("world!", 6);
  });
  EXPECT_EQ(client_.Send("hello", 5), 1);
  EXPECT_EQ(ReceiveAll(client_, 6), "world!");
  answer.join();
}

TEST_F(SocketLoopback, ReceiveTimeOutKeepsTheConnection) {
  ConnectPair();
  char c = 0;
  EXPECT_EQ(server_.Poll(), 0);
  server_.SetTimeout(1);
  EXPECT_EQ(server_.Receive(&c, 1), -1);
  EXPECT_EQ(server_.Connected, 1);

  ASSERT_EQ(client_.Send("ab", 2), 1);
  EXPECT_EQ(server_.Receive(&c, 1), 1);
  EXPECT_EQ(c, 'a');
  EXPECT_EQ(server_.Poll(), 1);  // the 'b' is still waiting
  EXPECT_EQ(server_.Receive(&c, 1), 1);
  EXPECT_EQ(c, 'b');
}

// A time-out of 0 is no limit: the receive waits for the byte that comes after a
// silence, as the send waits for room.
TEST_F(SocketLoopback, ATimeOutOfZeroWaitsWithoutLimit) {
  ConnectPair();
  server_.SetTimeout(0);
  char c = 0;
  int got = -2;
  std::thread reader([&] { got = server_.Receive(&c, 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the silence
  EXPECT_EQ(client_.Send("z", 1), 1);
  client_.Close();  // lets the reader go whatever happened
  reader.join();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(c, 'z');
  EXPECT_EQ(server_.Connected, 1);
}

TEST_F(SocketLoopback, PeerCloseClosesTheReceiver) {
  ConnectPair();
  client_.Close();
  char c = 0;
  EXPECT_EQ(server_.Receive(&c, 1), -1);
  EXPECT_EQ(server_.Socketfd, 0);
  EXPECT_EQ(server_.ListenSocketfd, 0);
  EXPECT_EQ(server_.Connected, 0);
  EXPECT_EQ(server_.Listened, 0);
  // Idle now: nothing to send on or receive from.
  EXPECT_EQ(server_.Send("x", 1), 0);
  EXPECT_EQ(server_.Receive(&c, 1), -1);
  EXPECT_EQ(server_.Poll(), 0);
}

TEST_F(SocketLoopback, AcceptAgainOnTheSameListener) {
  Socket second;
  ASSERT_EQ(client_.Connect("127.0.0.1", port_.c_str()), 1);
  ASSERT_EQ(second.Connect("127.0.0.1", port_.c_str()), 1);

  ASSERT_EQ(server_.Accept(), 1);
  Socket first;  // takes the first connection over, as the servers do
  ASSERT_EQ(first.AdoptConnection(server_.ReleaseConnection()), 1);
  EXPECT_EQ(server_.Socketfd, 0);
  EXPECT_EQ(server_.Connected, 0);
  ASSERT_EQ(server_.Accept(), 1);

  ASSERT_EQ(client_.Send("1", 1), 1);
  ASSERT_EQ(second.Send("2", 1), 1);
  EXPECT_EQ(ReceiveAll(first, 1), "1");
  EXPECT_EQ(ReceiveAll(server_, 1), "2");
}

TEST_F(SocketLoopback, AcceptClosesAConnectionStillHeld) {
  ConnectPair();
  Socket second;
  ASSERT_EQ(second.Connect("127.0.0.1", port_.c_str()), 1);
  ASSERT_EQ(server_.Accept(), 1);
  char c = 0;
  EXPECT_EQ(client_.Receive(&c, 1), -1);  // its server side was closed, not lost open
  EXPECT_EQ(client_.Connected, 0);
}

TEST_F(SocketLoopback, AFailedAcceptClosesTheListener) {
  Socket idle;
  EXPECT_EQ(idle.Accept(), 0);

  int unlistened = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(server_.AdoptListener(unlistened), 1);  // the fixture's listener is closed
  EXPECT_EQ(server_.Accept(), 0);
  EXPECT_EQ(server_.ListenSocketfd, 0);
  EXPECT_EQ(server_.Listened, 0);
  EXPECT_EQ(server_.Socketfd, 0);
  EXPECT_EQ(server_.Connected, 0);
}

TEST_F(SocketLoopback, SendToAClosedPeerFailsWithoutSigpipe) {
  ConnectPair();
  server_.Close();
  std::vector<char> block(4096, 'x');
  int result = 1;
  for (int i = 0; i < 10000 && result == 1; ++i)
    result = client_.Send(block.data(), static_cast<uint32_t>(block.size()));
  EXPECT_EQ(result, 0);
}

TEST_F(SocketLoopback, ABigSendArrivesWhole) {
  ConnectPair();
  std::vector<char> sent(8u << 20);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 % 251);
  std::string got;
  std::thread reader([&] { got = ReceiveAll(server_, sent.size()); });
  EXPECT_EQ(client_.Send(sent.data(), static_cast<uint32_t>(sent.size())), 1);
  reader.join();
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
}

// Many pieces, together far more than the socket takes at once, arrive whole and in
// order; a receive into two areas fills the first before the second.
TEST_F(SocketLoopback, PiecesGoOutInOrderAndComeInAreaByArea) {
  ConnectPair();
  std::vector<char> sent(6u << 20);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 % 251);
  std::vector<iovec> pieces;
  for (size_t at = 0, n = 1; at < sent.size(); at += n, n = n * 3 % 70001 + 1)
    pieces.push_back(iovec{&sent[at], std::min(n, sent.size() - at)});
  ASSERT_LE(pieces.size(), 1024u);
  std::string got;
  std::thread reader([&] { got = ReceiveAll(server_, sent.size()); });
  EXPECT_EQ(client_.SendPieces(pieces.data(), static_cast<int>(pieces.size())), 1);
  reader.join();
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));

  ASSERT_EQ(server_.Send("abcdefgh", 8), 1);
  char first[3] = {}, second[10] = {};
  iovec areas[2] = {{first, sizeof first}, {second, sizeof second}};
  // One small send is one segment on the loopback interface, taken by one receive.
  ASSERT_EQ(client_.ReceivePieces(areas, 2), 8);
  EXPECT_EQ(std::string(first, 3), "abc");
  EXPECT_EQ(std::string(second, 5), "defgh");
}

TEST_F(SocketLoopback, ConnectToAPortNobodyListensOnFails) {
  EXPECT_EQ(client_.Connect("127.0.0.1", FreePort(SOCK_STREAM).c_str()), 0);
  EXPECT_EQ(client_.LastResult, -1);
  EXPECT_EQ(client_.Socketfd, 0);
  EXPECT_EQ(client_.Connected, 0);
  EXPECT_EQ(client_.Connect("127.0.0.1", "0"), 0);  // no such port
}

TEST_F(SocketLoopback, ASocketNumberedZeroIsMovedOffTheNoneHandle) {
  int input = dup(0);
  ASSERT_GE(input, 0);
  close(0);
  int connected = client_.Connect("127.0.0.1", port_.c_str());
  dup2(input, 0);
  close(input);
  ASSERT_EQ(connected, 1);
  EXPECT_GT(client_.Socketfd, 0);
  ASSERT_EQ(server_.Accept(), 1);
  ASSERT_EQ(client_.Send("z", 1), 1);
  EXPECT_EQ(ReceiveAll(server_, 1), "z");
}

TEST(SocketListen, ListensAgainWhileTheLastConnectionWaitsOut) {
  SetErrorHook(CaptureReport);
  const std::string port = FreePort(SOCK_STREAM);
  Socket server;
  server.ListenAddress = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(server.Listen(port.c_str()), 1);
  EXPECT_EQ(server.Listened, 1);
  EXPECT_EQ(server.Connected, 0);
  EXPECT_GT(server.ListenSocketfd, 0);

  Socket client;
  client.SetTimeout(10);
  ASSERT_EQ(client.Connect("127.0.0.1", port.c_str()), 1);
  ASSERT_EQ(server.Accept(), 1);
  // The server closes first, so its side of the connection stays in TIME_WAIT.
  server.Close();
  char c = 0;
  EXPECT_EQ(client.Receive(&c, 1), -1);

  EXPECT_EQ(server.Listen(port.c_str()), 1);
  ASSERT_EQ(client.Connect("127.0.0.1", port.c_str()), 1);
  EXPECT_EQ(server.Accept(), 1);

  // A port already taken by another listener: the bind fails with its error code.
  Socket other;
  other.ListenAddress = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(other.Listen(port.c_str()), 0);
  EXPECT_EQ(other.LastResult, EADDRINUSE);
  EXPECT_EQ(other.ListenSocketfd, 0);
  EXPECT_EQ(other.Listen("0"), 0);
  SetErrorHook(nullptr);
}

// A port number past 65535 names no port: no mode may end up on the port its low 16
// bits give. Here those bits give a port that is listened on (or free to listen on).
TEST_F(SocketLoopback, APortNumberPast65535IsRefusedEverywhere) {
  const std::string wrapped = std::to_string(std::stoi(port_) + 65536);
  EXPECT_EQ(client_.Connect("127.0.0.1", wrapped.c_str()), 0);
  EXPECT_EQ(client_.Connected, 0);

  const std::string free = FreePort(SOCK_STREAM);
  const std::string freeWrapped = std::to_string(std::stoi(free) + 65536);
  Socket listener;
  listener.ListenAddress = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(listener.Listen(freeWrapped.c_str()), 0);
  EXPECT_EQ(listener.Listened, 0);
  EXPECT_EQ(listener.ListenSocketfd, 0);

  Socket bound;
  bound.ListenAddress = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bound.BindDatagram(freeWrapped.c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(bound.ConnectDatagram("127.0.0.1", freeWrapped.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not resolve port\n");
}

TEST(SocketDatagram, BoundAndConnectedPairCarryADatagram) {
  const std::string port = FreePort(SOCK_DGRAM);
  Socket bound;
  bound.ListenAddress = htonl(INADDR_LOOPBACK);
  bound.SetTimeout(10);
  ASSERT_EQ(bound.BindDatagram(port.c_str()), 1);
  EXPECT_EQ(bound.Datagram, 1);
  EXPECT_EQ(bound.Connected, 1);

  Socket sender;
  ASSERT_EQ(sender.ConnectDatagram("127.0.0.1", port.c_str()), 1);
  ASSERT_EQ(sender.Send("ping", 4), 1);
  char text[16] = {};
  EXPECT_EQ(bound.Receive(text, sizeof text), 4);
  EXPECT_STREQ(text, "ping");

  testing::internal::CaptureStderr();
  EXPECT_EQ(sender.ConnectDatagram("127.0.0.1", "0"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not resolve port\n");
  EXPECT_EQ(sender.Connected, 0);
  EXPECT_EQ(sender.Datagram, 0);
}

TEST(SocketUseCount, CountsLiveSocketsAcrossThreads) {
  EXPECT_EQ(Socket::UseCount(), 0);
  {
    Socket a, b;
    EXPECT_EQ(Socket::UseCount(), 2);
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([] {
        for (int i = 0; i < 1000; ++i) Socket s;
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(Socket::UseCount(), 2);
  }
  EXPECT_EQ(Socket::UseCount(), 0);
  Socket again;
  EXPECT_EQ(Socket::UseCount(), 1);
}

// ---------------------------------------------------------------------------------------
// Host and port texts: which are converted directly, which are looked up, and what a
// text that resolves to nothing gives. No case here asks a name server: every name is
// in /etc/hosts or /etc/services, or never looked up.

struct PortCase {
  const char* text;
  int port;  // host order; -1 when there is no such port
};

TEST(SocketResolvePort, NumbersUpTo65535AreThePortAndZeroIsLookedUpAsAName) {
  // clang-format off
  const PortCase cases[] = {
    {"104",      104},
    {"104abc",   104},    // only the number at the start counts
    {" 11112",   11112},
    {"+104",     104},    // read as atoi would
    {"65535",    65535},
    {"0",        -1},     // looked up as a service name, and none is called that
    {"",         -1},
    {"no-such-service-name", -1},
    // No port at all, rather than one cut to 16 bits: 70000 would be 4464.
    {"65536",    -1},
    {"65640",    -1},
    {"70000",    -1},
    {"70000abc", -1},
    {"-1",       -1},
    {"-70000",   -1},
    {"99999999999999999999999", -1},
  };
  // clang-format on
  Socket s;
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.text);
    Socket::ServiceEntry* entry = s.ResolvePort(c.text);
    if (c.port < 0) {
      EXPECT_EQ(entry, nullptr);
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(ntohs(entry->Port), c.port);
    }
  }
  EXPECT_EQ(s.ResolvePort(nullptr), nullptr);
}

TEST(SocketResolvePort, ServiceNamesComeFromTheServicesTable) {
  if (access("/etc/services", R_OK) != 0) GTEST_SKIP() << "no /etc/services";
  Socket s;
  Socket::ServiceEntry* entry = s.ResolvePort("acr-nema");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(ntohs(entry->Port), 104);
  entry = s.ResolvePort("echo");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(ntohs(entry->Port), 7);
}

struct HostCase {
  std::string text;
  const char* address;  // dotted; nullptr when there is no address at all
  // A name may resolve to IPv6 addresses too; `address` is then its first IPv4 one.
  bool alsoIPv6 = false;
};

TEST(SocketResolveHost, DottedNamedAndUnresolvableTexts) {
  const std::string longest = "1." + std::string(Socket::kMaxHostText - 2, '1');
  // clang-format off
  const HostCase cases[] = {
    {"127.0.0.1",   "127.0.0.1"},
    {"127.1",       "127.0.0.1"},        // dotted conversion takes the short forms
    {"localhost",   "127.0.0.1", true},  // a name: looked up
    {"0.0.0.0",     "0.0.0.0"},          // reads as the number 0, so looked up by name
    {"999.1.1.1",   "255.255.255.255"},  // not an address: the no-address value
    {longest,       "255.255.255.255"},  // 127 characters still fit the work buffer
    {longest + "1", nullptr},            // 128 do not
    {std::string(200, 'a'), nullptr},
  };
  // clang-format on
  Socket s;
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.text);
    Socket::HostEntry* entry = s.ResolveHost(c.text.c_str());
    ASSERT_NE(entry, nullptr);
    if (!c.address) {
      EXPECT_EQ(entry->AddressCount, 0);
      continue;
    }
    if (c.alsoIPv6) {
      EXPECT_GE(entry->AddressCount, 1);
    } else {
      EXPECT_EQ(entry->AddressCount, 1);
      EXPECT_EQ(entry->AddressType, AF_INET);
      EXPECT_EQ(entry->AddressLength, 4);
    }
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &entry->Address, dotted, sizeof dotted);
    EXPECT_STREQ(dotted, c.address);
  }
}

TEST(SocketResolveHost, AHostTextTooLongForTheWorkBufferFailsTheConnect) {
  Socket s;
  const std::string host(200, 'a');
  EXPECT_EQ(s.Connect(host.c_str(), "104"), 0);
  EXPECT_EQ(s.Socketfd, 0);
  EXPECT_EQ(s.Connected, 0);
  EXPECT_EQ(s.ConnectDatagram(host.c_str(), "104"), 0);
  EXPECT_EQ(s.Socketfd, 0);
}

}  // namespace
