// IPv6 beside IPv4 on the loopback interface: address texts, listeners of both families
// (one dual-stack socket, or two where the system cannot make one), a listener bound to
// one address, and a connect that runs out of time. The IPv6 cases skip, saying so,
// where the host has no ::1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/ReportError.h"
#include "net/Socket.h"

namespace {

std::mutex g_lock;
std::vector<std::string> g_reports;

void Capture(int, const char* format, int number) {
  char text[128];
  std::snprintf(text, sizeof text, format, number);
  std::lock_guard<std::mutex> hold(g_lock);
  g_reports.push_back(text);
}

bool HasIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

#define SKIP_WITHOUT_IPV6() \
  if (!HasIPv6Loopback()) GTEST_SKIP() << "this host has no IPv6 loopback address (::1)"

// A port free on both families' loopback addresses right now.
std::string FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static_cast<void>(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return std::to_string(ntohs(address.sin_port));
}

std::string Text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  else
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  return text;
}

TEST(SocketFamilies, IPv6AddressTextsAreTakenAsTheyAre) {
  struct Case {
    const char* text;
    int family;
    const char* address;
  };
  // clang-format off
  const Case cases[] = {
    {"::1",              AF_INET6, "::1"},
    {"[::1]",            AF_INET6, "::1"},
    {"::ffff:127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
    {"fe80::1",          AF_INET6, "fe80::1"},
    {"[::1",             AF_INET,  "255.255.255.255"},  // no address: the no-address value
    {"127.0.0.1",        AF_INET,  "127.0.0.1"},
  };
  // clang-format on
  Socket s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Socket::HostEntry* entry = s.ResolveHost(c.text);
    ASSERT_EQ(entry->AddressCount, 1);
    EXPECT_EQ(entry->AddressType, c.family);
    EXPECT_EQ(entry->AddressLength, c.family == AF_INET6 ? 16 : 4);
    EXPECT_EQ(Text(entry->Addresses[0]), c.address);
  }
}

// Connects to `host` on the listener's port and accepts; the accepted peer's address
// text and what the accept reported.
struct Accepted {
  bool connected = false;
  std::string peer;
  std::string report;
};

Accepted ConnectAndAccept(Socket& listener, const std::string& port, const char* host) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_reports.clear();
  }
  Accepted result;
  Socket client;
  if (!client.Connect(host, port.c_str())) return result;
  if (!listener.Accept()) return result;
  result.connected = true;
  result.peer = Text(listener.Peer);
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_reports.empty()) result.report = g_reports.back();
  return result;
}

TEST(SocketFamilies, AWildcardListenerTakesBothFamilies) {
  SKIP_WITHOUT_IPV6();
  SetErrorHook(Capture);
  for (int separate = 0; separate < 2; ++separate) {
    SCOPED_TRACE(separate ? "two sockets" : "one dual-stack socket");
    const std::string port = FreePort();
    Socket listener;
    listener.SeparateFamilies = separate;
    ASSERT_EQ(listener.Listen(port.c_str()), 1);
    EXPECT_EQ(listener.ListenSocketfd2 != 0, separate == 1);

    Accepted four = ConnectAndAccept(listener, port, "127.0.0.1");
    ASSERT_TRUE(four.connected);
    // An IPv4 peer is reported as ever, also through a dual-stack socket.
    EXPECT_EQ(four.peer, "127.0.0.1");
    EXPECT_EQ(listener.PeerAddress.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(four.report, "Connected by address: 0100007f");

    for (const char* host : {"::1", "[::1]"}) {
      Accepted six = ConnectAndAccept(listener, port, host);
      ASSERT_TRUE(six.connected) << host;
      EXPECT_EQ(six.peer, "::1");
      EXPECT_EQ(six.report, "Connected by address: 01000000");  // its last four bytes
    }
    // Handed out and taken back, as the engine's accept loop does, the listener keeps
    // both families.
    ASSERT_EQ(listener.AdoptListener(listener.ReleaseListener()), 1);
    EXPECT_TRUE(ConnectAndAccept(listener, port, "127.0.0.1").connected);
    EXPECT_TRUE(ConnectAndAccept(listener, port, "::1").connected);
    listener.Close();
    EXPECT_EQ(listener.ListenSocketfd2, 0);
  }
  SetErrorHook(nullptr);
}

TEST(SocketFamilies, AListenerBoundToOneAddressTakesOnlyThatOne) {
  SKIP_WITHOUT_IPV6();
  struct Case {
    const char* bound;
    const char* reaches;
    const char* refused;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "::1"}, {"::1", "::1", "127.0.0.1"}, {"[::1]", "[::1]", "127.0.0.1"}};
  SetErrorHook(Capture);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    const std::string port = FreePort();
    Socket listener;
    std::snprintf(listener.ListenHost, sizeof listener.ListenHost, "%s", c.bound);
    ASSERT_EQ(listener.Listen(port.c_str()), 1);
    EXPECT_EQ(listener.ListenSocketfd2, 0);
    EXPECT_TRUE(ConnectAndAccept(listener, port, c.reaches).connected);
    Socket other;
    EXPECT_EQ(other.Connect(c.refused, port.c_str()), 0);
    EXPECT_EQ(other.LastFailure, Socket::kFailureOther);
  }
  // An address that is none of this host's cannot be listened on.
  Socket nowhere;
  std::snprintf(nowhere.ListenHost, sizeof nowhere.ListenHost, "%s", "no-such-host.invalid");
  EXPECT_EQ(nowhere.Listen(FreePort().c_str()), 0);
  SetErrorHook(nullptr);
}

// A listener whose queue is full lets no further connection in: the connect waits for
// it until ConnectTimeOut.
TEST(SocketFamilies, AConnectRunsOutOfTime) {
  int full = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(full, 0), 0);
  socklen_t length = sizeof address;
  getsockname(full, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));
  std::vector<Socket*> queued;
  Socket waiting;
  waiting.ConnectTimeOut = 1;
  int connected = 1;
  auto start = std::chrono::steady_clock::now();
  // The queue takes one or two; the next connect is held.
  for (int k = 0; k < 4 && connected; ++k) {
    start = std::chrono::steady_clock::now();
    connected = waiting.Connect("127.0.0.1", port.c_str());
    if (connected) queued.push_back(new Socket), queued.back()->AdoptConnection(waiting.ReleaseConnection());
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(waiting.LastFailure, Socket::kFailureTimedOut);
  EXPECT_EQ(waiting.Socketfd, 0);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
  for (Socket* s : queued) delete s;
  close(full);
}

}  // namespace
