// Host and port texts: which are converted directly, which are looked up, and what a
// text that resolves to nothing gives. No case here asks a name server: every name is
// in /etc/hosts or /etc/services, or never looked up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "net/Socket.h"

namespace {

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
  const std::string longest = "1." + std::string(Socket::MaxHostText - 2, '1');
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
