// The socket's TLS form over the loopback interface: which handshakes succeed, why the
// others fail on each end, and that the bytes of a secured stream behave as a plain
// one's do. The certificates come from TlsTestSupport.h; each test connects a client
// Socket to a server Socket that takes the connection over from a listener bound to
// 127.0.0.1 (AdoptConnection), as the tool's servers do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/Socket.h"
#include "net/Tls.h"
#include "tests/net/TlsTestSupport.h"

namespace {

// A listening socket on 127.0.0.1 and a port the system picks.
struct Listener {
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static_cast<void>(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    listen(fd, 8);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = std::to_string(ntohs(address.sin_port));
  }
  ~Listener() { close(fd); }
  // The next connection, or -1 when none came within 10 s.
  int Take() {
    pollfd waiting{fd, POLLIN, 0};
    return poll(&waiting, 1, 10000) == 1 ? accept(fd, nullptr, nullptr) : -1;
  }
  int fd;
  std::string port;
};

std::shared_ptr<TlsContext> Context(const TlsSettings& settings, TlsRole role) {
  std::string error;
  std::shared_ptr<TlsContext> context = TlsContext::Create(settings, role, error);
  EXPECT_NE(context, nullptr) << error;
  return context;
}

// The category of a failure text ("expired: certificate has expired" -> "expired").
std::string Category(const std::string& reason) { return reason.substr(0, reason.find(':')); }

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

// What each end of a handshake came to: "" for a connection that carries bytes, else
// the category of its failure.
struct Outcome {
  std::string server;
  std::string client;
};

// Connects a client of `client` settings to `host` and a server of `server` settings,
// then has the server say "ok" when it has the connection. A client whose handshake
// went through learns of a refusal from its first read (TLS 1.3 refuses a client's
// certificate only after the handshake).
Outcome Handshake(const TlsSettings& server, const TlsSettings& client, const char* host = "localhost") {
  Outcome outcome;
  Listener listener;
  Socket serving, calling;
  serving.SetTimeout(10);
  calling.SetTimeout(10);
  serving.UseTls(Context(server, TlsRole::kServer));
  calling.UseTls(Context(client, TlsRole::kClient));
  std::thread accepting([&] {
    if (!serving.AdoptConnection(listener.Take())) {
      outcome.server = Category(serving.TlsFailure());
      return;
    }
    serving.Send("ok", 2);
    char c;
    serving.Receive(&c, 1);  // until the client is done
  });
  if (calling.Connect(host, listener.port.c_str())) {
    if (ReceiveAll(calling, 2) != "ok") outcome.client = Category(calling.TlsFailure());
    calling.Close();
  } else {
    outcome.client = Category(calling.TlsFailure());
  }
  accepting.join();
  return outcome;
}

TEST(SocketTls, HandshakesAcceptTrustedPeersAndSayWhyTheyRefuseOthers) {
  SKIP_WITHOUT_CERTIFICATES();
  TlsSettings folderClient = TestCertificates::Client();
  folderClient.Authorities = TestCertificates::File("authorities");
  TlsSettings anyServer = TestCertificates::Client();
  anyServer.VerifyServer = false;
  TlsSettings requiring = TestCertificates::Server("server");
  requiring.Authorities = TestCertificates::File("ca.pem");
  requiring.RequirePeerCertificate = true;
  auto clientWith = [](const char* name) {
    TlsSettings s = TestCertificates::Client();
    s.Certificate = TestCertificates::File(std::string(name) + ".pem");
    s.Key = TestCertificates::File(std::string(name) + ".key");
    return s;
  };
  struct Case {
    const char* what;
    TlsSettings server;
    TlsSettings client;
    const char* host;
    Outcome expected;
  };
  // clang-format off
  const Case cases[] = {
    {"a trusted server by name",        TestCertificates::Server("server"),    TestCertificates::Client(), "localhost",  {"", ""}},
    {"a trusted server by IPv4 address",TestCertificates::Server("server"),    TestCertificates::Client(), "127.0.0.1",  {"", ""}},
    {"CAs from a hashed folder",        TestCertificates::Server("server"),    folderClient,               "localhost",  {"", ""}},
    {"an expired server certificate",   TestCertificates::Server("expired"),   TestCertificates::Client(), "localhost",  {"expired", "expired"}},
    {"a certificate for another name",  TestCertificates::Server("wrong"),     TestCertificates::Client(), "localhost",  {"refused by peer", "name mismatch"}},
    {"an address not in the certificate", TestCertificates::Server("wrong"), TestCertificates::Client(), "127.0.0.1",  {"refused by peer", "name mismatch"}},
    {"a self-signed server certificate", TestCertificates::Server("untrusted"), TestCertificates::Client(), "localhost", {"untrusted", "untrusted"}},
    {"the system's CAs, which know not the test CA", TestCertificates::Server("server"), TlsSettings(), "localhost", {"untrusted", "untrusted"}},
    {"noverify takes any certificate",  TestCertificates::Server("wrong"),     anyServer,                  "localhost",  {"", ""}},
    {"a client without a certificate where one is required", requiring, TestCertificates::Client(), "localhost", {"no certificate", "no certificate"}},
    {"a trusted client certificate",    requiring,                             clientWith("client"),       "localhost",  {"", ""}},
    {"an expired client certificate",   requiring,                             clientWith("expired"),      "localhost",  {"expired", "expired"}},
    {"a self-signed client certificate", requiring,                            clientWith("untrusted"),    "localhost",  {"untrusted", "untrusted"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome got = Handshake(c.server, c.client, c.host);
    EXPECT_EQ(got.server, c.expected.server);
    EXPECT_EQ(got.client, c.expected.client);
  }
}

// Ends that never reach TLS 1.2: a TLS 1.0 peer on either side, a plain peer, a peer
// that closes at once.
TEST(SocketTls, PeersWithoutAUsableTlsAreRefusedAsProtocolFailures) {
  SKIP_WITHOUT_CERTIFICATES();
  {
    Listener listener;
    Socket serving;
    serving.UseTls(Context(TestCertificates::Server("server"), TlsRole::kServer));
    std::thread old([&] {
      Socket raw;
      if (raw.Connect("127.0.0.1", listener.port.c_str())) OldTlsHandshake(raw.Socketfd, false);
    });
    EXPECT_EQ(serving.AdoptConnection(listener.Take()), 0);
    old.join();
    EXPECT_EQ(Category(serving.TlsFailure()), "protocol") << serving.TlsFailure();
  }
  {
    Listener listener;
    Socket calling;
    calling.UseTls(Context(TestCertificates::Client(), TlsRole::kClient));
    std::thread old([&] {
      int fd = listener.Take();
      OldTlsHandshake(fd, true);
      close(fd);
    });
    EXPECT_EQ(calling.Connect("localhost", listener.port.c_str()), 0);
    old.join();
    EXPECT_EQ(Category(calling.TlsFailure()), "protocol") << calling.TlsFailure();
    EXPECT_EQ(calling.LastFailure, Socket::kFailureTls);
  }
  {
    // The start of an A-ASSOCIATE-RQ, as a plain DICOM peer sends it.
    Listener listener;
    Socket serving;
    serving.UseTls(Context(TestCertificates::Server("server"), TlsRole::kServer));
    std::thread plain([&] {
      Socket raw;
      if (raw.Connect("127.0.0.1", listener.port.c_str())) raw.Send("\x01\x00\x00\x00\x00\xcd\x00\x01", 8);
      char c;
      raw.Receive(&c, 1);
    });
    EXPECT_EQ(serving.AdoptConnection(listener.Take()), 0);
    plain.join();
    EXPECT_EQ(Category(serving.TlsFailure()), "protocol") << serving.TlsFailure();
    EXPECT_EQ(serving.Connected, 0);
  }
  {
    Listener listener;
    Socket calling;
    calling.UseTls(Context(TestCertificates::Client(), TlsRole::kClient));
    std::thread closing([&] { close(listener.Take()); });
    EXPECT_EQ(calling.Connect("localhost", listener.port.c_str()), 0);
    closing.join();
    EXPECT_EQ(Category(calling.TlsFailure()), "closed") << calling.TlsFailure();
  }
}

TEST(SocketTls, AHandshakeThatDoesNotComeRunsOutOfTime) {
  SKIP_WITHOUT_CERTIFICATES();
  Listener listener;
  Socket silent;
  ASSERT_EQ(silent.Connect("127.0.0.1", listener.port.c_str()), 1);
  Socket serving;
  serving.UseTls(Context(TestCertificates::Server("server"), TlsRole::kServer));
  serving.HandshakeTimeOut = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(serving.AdoptConnection(listener.Take()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(Category(serving.TlsFailure()), "time-out") << serving.TlsFailure();
  EXPECT_EQ(serving.Socketfd, 0);
}

TEST(SocketTls, ASideThatCannotBeMadeSaysWhy) {
  SKIP_WITHOUT_CERTIFICATES();
  struct Case {
    const char* what;
    TlsSettings settings;
    TlsRole role;
    const char* says;  // part of the error
  };
  TlsSettings missing = TestCertificates::Server("server");
  missing.Certificate = TestCertificates::File("no-such.pem");
  TlsSettings mismatched = TestCertificates::Server("server");
  mismatched.Key = TestCertificates::File("client.key");
  TlsSettings noCAs = TestCertificates::Client();
  noCAs.Authorities = TestCertificates::File("no-such-ca.pem");
  const Case cases[] = {
      {"a server without a certificate", TlsSettings(), TlsRole::kServer, "needs its certificate and key"},
      {"a missing certificate file", missing, TlsRole::kServer, "no-such.pem"},
      {"a key of another certificate", mismatched, TlsRole::kServer, "client.key"},
      {"a missing CA file", noCAs, TlsRole::kClient, "no-such-ca.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_EQ(TlsContext::Create(c.settings, c.role, error), nullptr);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// A secured pair, connected.
class SecuredPair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestCertificates::Folder().empty()) GTEST_SKIP() << "no test certificates";
    server_.SetTimeout(10);
    client_.SetTimeout(10);
    server_.UseTls(Context(TestCertificates::Server("server"), TlsRole::kServer));
    client_.UseTls(Context(TestCertificates::Client(), TlsRole::kClient));
    std::thread accepting([this] { adopted_ = server_.AdoptConnection(listener_.Take()); });
    ASSERT_EQ(client_.Connect("localhost", listener_.port.c_str()), 1);
    accepting.join();
    ASSERT_EQ(adopted_, 1);
    ASSERT_TRUE(client_.UsesTls());
  }

  Listener listener_;
  Socket server_;
  Socket client_;
  int adopted_ = 0;
};

TEST_F(SecuredPair, PiecesGoOutInOrderAndComeInAreaByArea) {
  std::vector<char> sent(6u << 20);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 % 251);
  // Small and large pieces, as PDU headers and fragments come.
  std::vector<iovec> pieces;
  for (size_t at = 0, n = 1; at < sent.size(); at += n, n = n * 3 % 70001 + 1)
    pieces.push_back(iovec{&sent[at], std::min(n, sent.size() - at)});
  std::string got;
  std::thread reader([&] { got = ReceiveAll(server_, sent.size()); });
  EXPECT_EQ(client_.SendPieces(pieces.data(), static_cast<int>(pieces.size())), 1);
  reader.join();
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));

  ASSERT_EQ(server_.Send("abcdefgh", 8), 1);
  char first[3] = {}, second[10] = {};
  iovec areas[2] = {{first, sizeof first}, {second, sizeof second}};
  // One record: what it holds fills the first area, then the second.
  ASSERT_EQ(client_.ReceivePieces(areas, 2), 8);
  EXPECT_EQ(std::string(first, 3), "abc");
  EXPECT_EQ(std::string(second, 5), "defgh");
}

// Bytes the TLS layer has already read from the socket are waiting, though the socket
// itself has nothing more to read.
TEST_F(SecuredPair, PollSeesBytesTheSessionHolds) {
  EXPECT_EQ(server_.Poll(), 0);
  ASSERT_EQ(client_.Send("abc", 3), 1);
  char c = 0;
  ASSERT_EQ(server_.Receive(&c, 1), 1);
  EXPECT_EQ(c, 'a');
  EXPECT_EQ(server_.Poll(), 1);
  EXPECT_EQ(ReceiveAll(server_, 2), "bc");
  EXPECT_EQ(server_.Poll(), 0);
}

TEST_F(SecuredPair, AReceiveTimeOutKeepsTheConnection) {
  server_.SetTimeout(1);
  char c = 0;
  EXPECT_EQ(server_.Receive(&c, 1), -1);
  EXPECT_EQ(server_.LastFailure, Socket::kFailureTimedOut);
  EXPECT_EQ(server_.Connected, 1);
  ASSERT_EQ(client_.Send("z", 1), 1);
  EXPECT_EQ(ReceiveAll(server_, 1), "z");
}

TEST_F(SecuredPair, ThePeersCloseClosesTheReceiver) {
  client_.Close();
  char c = 0;
  EXPECT_EQ(server_.Receive(&c, 1), -1);
  EXPECT_EQ(server_.Socketfd, 0);
  EXPECT_EQ(server_.Connected, 0);
  EXPECT_TRUE(server_.TlsFailure().empty()) << server_.TlsFailure();
}

// The process keeps going (no SIGPIPE, which the test program does not ignore).
TEST_F(SecuredPair, ASendToAClosedPeerFails) {
  server_.Close();
  std::vector<char> block(size_t{64} * 1024, 'x');
  int result = 1;
  for (int i = 0; i < 10000 && result == 1; ++i)
    result = client_.Send(block.data(), static_cast<uint32_t>(block.size()));
  EXPECT_EQ(result, 0);
}

}  // namespace
