// What the engine makes of its transport: each wait that runs out is told once and named
// (connect, association, DIMSE); the PDU lengths it announces, sends and accepts; and an
// association over TLS, with a failed handshake told on each side. Against scripted
// peers and a second engine over the loopback interface.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ByteOrder.h"
#include "core/DICOMObject.h"
#include "net/Tls.h"
#include "tests/net/TlsTestSupport.h"
#include "tests/ul/ScriptedPeerTestSupport.h"
#include "ul/PDU_Service.h"

namespace {

// An engine that keeps what it was told.
class Recorder : public TestEngine {
 public:
  void WaitRanOut(Wait wait, int seconds) override {
    const char* names[] = {"connect", "association", "DIMSE"};
    Told.push_back(std::string(names[static_cast<int>(wait)]) + " " + std::to_string(seconds));
  }
  void HandshakeFailed(const char* reason) override {
    std::string text = reason;
    Told.push_back("handshake " + text.substr(0, text.find(':')));
  }
  std::vector<std::string> Told;
};

void Propose(PDU_Service& engine) {
  engine.SetApplicationContext(kAppContext);
  engine.AddAbstractSyntax(kVerification);
}

TEST(EngineWaits, ARequestorTellsEachWaitThatRanOutOnce) {
  {
    SCOPED_TRACE("no answer to the request");
    ScriptedPeer peer;
    uint16_t port = peer.Listen();
    peer.Accept().ReceivePDU().WaitClosed();
    peer.Start();
    Recorder engine;
    engine.AssociationTimeOut = 1;
    Propose(engine);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, engine.RequestAssociation("127.0.0.1", PortText(port).c_str()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(engine.Told, std::vector<std::string>{"association 1"});
    ASSERT_TRUE(peer.Finish()) << peer.Failure;
  }
  {
    SCOPED_TRACE("accepted, then silent, and no answer to the release");
    ScriptedPeer peer;
    uint16_t port = peer.Listen();
    peer.Accept().ReceivePDU().Send(AssociateAC("ENGINE", "PEER", {{1, 0, kImplicitLE}})).ReceivePDU().WaitClosed();
    peer.Start();
    Recorder engine;
    engine.AssociationTimeOut = 1;
    engine.link.SetTimeout(1);
    Propose(engine);
    ASSERT_EQ(1, engine.RequestAssociation("127.0.0.1", PortText(port).c_str()));
    DICOMCommandObject nothing;
    EXPECT_EQ(0, engine.ReceiveMessage(&nothing));
    engine.CloseAssociation();
    EXPECT_EQ(engine.Told, (std::vector<std::string>{"DIMSE 1", "association 1"}));
    ASSERT_TRUE(peer.Finish()) << peer.Failure;
  }
  {
    SCOPED_TRACE("a listener whose queue is full");
    int full = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, listen(full, 0));
    socklen_t length = sizeof address;
    getsockname(full, reinterpret_cast<sockaddr*>(&address), &length);
    uint16_t port = ntohs(address.sin_port);
    // The queue takes one or two connections; the next is held at its connect.
    std::vector<std::unique_ptr<Socket>> queued;
    for (int k = 0; k < 4; ++k) {
      queued.emplace_back(new Socket);
      queued.back()->ConnectTimeOut = 1;
      if (!queued.back()->Connect("127.0.0.1", PortText(port).c_str())) break;
    }
    ASSERT_EQ(queued.back()->LastFailure, Socket::kFailureTimedOut);
    Recorder engine;
    engine.link.ConnectTimeOut = 1;
    Propose(engine);
    EXPECT_EQ(0, engine.RequestAssociation("127.0.0.1", PortText(port).c_str()));
    EXPECT_EQ(engine.Told, std::vector<std::string>{"connect 1"});
    close(full);
  }
}

TEST(EngineWaits, AnAcceptorTellsARequestThatDidNotComeInTime) {
  uint16_t port = 0;
  int listener = LoopbackListener(&port);
  ScriptedPeer peer;
  peer.Connect(port).WaitClosed();
  peer.Start();
  Recorder engine;
  engine.AssociationTimeOut = 1;
  EXPECT_EQ(0, engine.ReadRequestOnSocket(AcceptOne(listener)));
  EXPECT_EQ(engine.Told, std::vector<std::string>{"association 1"});
  ASSERT_TRUE(peer.Finish()) << peer.Failure;
  close(listener);
}

// The maximum length sub-item's value in a received A-ASSOCIATE PDU.
uint32_t AnnouncedLength(const Bytes& pdu) {
  for (size_t at = 6 + 68; at + 4 <= pdu.size(); at += 4 + static_cast<size_t>(pdu[at + 2] << 8 | pdu[at + 3])) {
    if (pdu[at] != 0x50) continue;
    for (size_t sub = at + 4; sub + 8 <= pdu.size(); sub += 4 + static_cast<size_t>(pdu[sub + 2] << 8 | pdu[sub + 3]))
      if (pdu[sub] == 0x51) return LoadBE32(&pdu[sub + 4]);
  }
  return 0;
}

uint32_t LengthOf(const Bytes& pdu) { return LoadBE32(&pdu[2]); }

TEST(EnginePDULengths, TheEngineAnnouncesAndSendsItsOwnMaximum) {
  struct Case {
    uint32_t announced;  // 0: the engine's default
    uint32_t sent;       // MaxSentLength, 0: the default fragments
    uint32_t peerMaximum;
    std::vector<uint32_t> pduLengths;  // of a 20000-byte data set
  };
  // clang-format off
  const Case cases[] = {
    {0,     0,     16384, {4102, 4102, 4102, 4102, 3622}},
    {8192,  8192,  16384, {8192, 8192, 3634}},
    {32768, 32768, 16384, {16384, 3628}},    // never above the peer's maximum
    {32768, 32768, 0,     {20006}},          // a peer without a maximum
  };
  // clang-format on
  Bytes data(20000, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    ScriptedPeer peer;
    uint16_t port = peer.Listen();
    peer.Accept().ReceivePDU().Send(AssociateAC("ENGINE", "PEER", {{1, 0, kImplicitLE}}, c.peerMaximum));
    for (size_t k = 0; k < c.pduLengths.size(); ++k) peer.ReceivePDU();
    peer.ReceivePDU().Send(kReleaseRP).WaitClosed();
    peer.Start();
    TestEngine engine;
    if (c.announced) engine.AnnouncedMaxLength = c.announced;
    engine.MaxSentLength = c.sent;
    Propose(engine);
    ASSERT_EQ(1, engine.RequestAssociation("127.0.0.1", PortText(port).c_str()));
    EXPECT_EQ(1, engine.SendDataSetPiece(data.data(), static_cast<uint32_t>(data.size()), 1, true));
    engine.CloseAssociation();
    ASSERT_TRUE(peer.Finish()) << peer.Failure;
    ASSERT_EQ(peer.Pdus.size(), c.pduLengths.size() + 2);
    EXPECT_EQ(AnnouncedLength(peer.Pdus[0]), c.announced ? c.announced : PDU_Service::kEngineMaxLength);
    for (size_t k = 0; k < c.pduLengths.size(); ++k) EXPECT_EQ(LengthOf(peer.Pdus[k + 1]), c.pduLengths[k]) << k;
  }
}

// A PDU longer than the engine accepts is refused with an A-ABORT as soon as its header
// is there: the peer sends only the header of a gigabyte PDU, and the abort comes back
// rather than a wait for bytes that never come; the engine closes once the peer has.
TEST(EnginePDULengths, ALongerPDUIsAbortedUnread) {
  ScriptedPeer peer;
  uint16_t port = peer.Listen();
  peer.Accept().ReceivePDU().Send(AssociateAC("ENGINE", "PEER", {{1, 0, kImplicitLE}}));
  peer.Send(Join({{0x04, 0x00}, U32(1u << 30), U32(1000), {0x01, 0x03}})).ReceivePDU().Close();
  peer.Start();
  TestEngine engine;
  engine.MaxReceivedLength = 8192;
  Propose(engine);
  ASSERT_EQ(1, engine.RequestAssociation("127.0.0.1", PortText(port).c_str()));
  DICOMCommandObject command;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, engine.ReceiveMessage(&command));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(engine.IsConnected());
  ASSERT_TRUE(peer.Finish()) << peer.Failure;
  ASSERT_EQ(peer.Pdus.size(), 2u);
  EXPECT_EQ(peer.Pdus[1], kInvalidPDUAbort);
}

std::shared_ptr<TlsContext> Context(const TlsSettings& settings, TlsRole role) {
  std::string error;
  std::shared_ptr<TlsContext> context = TlsContext::Create(settings, role, error);
  EXPECT_NE(context, nullptr) << error;
  return context;
}

// Two engines, one requesting and one accepting a handed-over connection, over TLS: an
// echo command goes across and the association is released; with a server certificate
// the requestor does not trust, both sides tell why and no association comes about.
TEST(EngineTls, AnAssociationOverTlsAndAFailedHandshakeOnEachSide) {
  SKIP_WITHOUT_CERTIFICATES();
  struct Case {
    const char* certificate;
    bool associates;
    std::vector<std::string> requestorTold, acceptorTold;
  };
  const Case cases[] = {
      {"server", true, {}, {}},
      {"untrusted", false, {"handshake untrusted"}, {"handshake untrusted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate);
    uint16_t port = 0;
    int listener = LoopbackListener(&port);
    Recorder acceptor;
    acceptor.AssociationTimeOut = 10;
    acceptor.link.UseTls(Context(TestCertificates::Server(c.certificate), TlsRole::kServer));
    int accepted = -1;
    DICOMCommandObject received;
    std::thread accepting([&] {
      accepted = acceptor.AcceptOnSocket(AcceptOne(listener));
      if (accepted) acceptor.ReceiveMessage(&received);
      DICOMCommandObject release;
      acceptor.ReceiveMessage(&release);  // answers the release request
    });
    Recorder requestor;
    requestor.link.UseTls(Context(TestCertificates::Client(), TlsRole::kClient));
    Propose(requestor);
    int associated = requestor.RequestAssociation("localhost", PortText(port).c_str());
    EXPECT_EQ(associated, c.associates ? 1 : 0);
    if (associated) {
      DICOMCommandObject echo;
      echo.SetText(0x0000, 0x0002, kVerification, kUI, 0);
      echo.SetUInt16(0x0000, 0x0100, 0x0030, kUS);
      echo.SetUInt16(0x0000, 0x0110, 7, kUS);
      echo.SetUInt16(0x0000, 0x0800, 0x0101, kUS);
      EXPECT_EQ(1, requestor.SendCommand(&echo, UID(kVerification)));
      requestor.CloseAssociation();
    }
    accepting.join();
    close(listener);
    EXPECT_EQ(accepted, c.associates ? 1 : 0);
    if (c.associates) {
      EXPECT_EQ(received.GetUInt16(0x0000, 0x0110), 7);
    }
    EXPECT_EQ(requestor.Told, c.requestorTold);
    EXPECT_EQ(acceptor.Told, c.acceptorTold);
  }
}

}  // namespace
