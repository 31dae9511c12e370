// Association establishment and release, driven over the loopback interface against a
// scripted peer: the requesting side (what the peer receives, how each answer is taken),
// the accepting side (the answer or reject the peer receives), the accept loop, and the
// release that a destroyed engine asks for.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ByteOrder.h"
#include "core/UniqueID.h"
#include "tests/ul/ScriptedPeerTestSupport.h"
#include "ul/PDU_Service.h"

namespace {

// clang-format off
// The echo client's request for verification in implicit VR little endian: 215 bytes.
const Bytes kVerificationRequest = Join({
  {0x01, 0x00},                               //   0: A-ASSOCIATE-RQ, reserved
  U32(209),                                   //   2: PDU length
  U16(1), U16(0),                             //   6: protocol version, reserved
  Text("ANY-SCP         "),                   //  10: called AE title
  Text("ECHOSCU         "),                   //  26: calling AE title
  Fill(32, 0x00),                             //  42: reserved
  {0x10, 0x00}, U16(21),                      //  74: application context
  Text("1.2.840.10008.3.1.1.1"),
  {0x20, 0x00}, U16(46),                      //  99: presentation context
  {0x01, 0x00, 0x00, 0x00},                   // 103:   ID 1, reserved
  {0x30, 0x00}, U16(17),                      // 107:   abstract syntax
  Text("1.2.840.10008.1.1"),
  {0x40, 0x00}, U16(17),                      // 128:   transfer syntax
  Text("1.2.840.10008.1.2"),
  {0x50, 0x00}, U16(62),                      // 149: user information
  {0x51, 0x00}, U16(4), U32(16384),           // 153:   maximum length
  {0x52, 0x00}, U16(34),                      // 161:   implementation class UID
  Text("1.2.3.4.5.6.7.8.9.2468.7.531.202.7"),
  {0x55, 0x00}, U16(12),                      // 199:   implementation version name
  Text("2.9.03/WIN32"),                       // 203..214
});

// Our answer to three contexts of which the second offers only explicit VR little
// endian: results 0, 4, 0. The refused context carries the transfer syntax that the
// first acceptance left in the answered context.
const Bytes kThreeContextAnswer = Join({
  {0x02, 0x00},                               //   0: A-ASSOCIATE-AC, reserved
  U32(246),                                   //   2: PDU length
  U16(1), U16(0),                             //   6: protocol version, reserved
  Text("ENGINE          "),                   //  10: called AE title (the request's)
  Text("PEER            "),                   //  26: calling AE title (the request's)
  Fill(32, 0x00),                             //  42: reserved
  {0x10, 0x00}, U16(21),                      //  74: application context (the request's)
  Text("1.2.840.10008.3.1.1.1"),
  {0x21, 0x00}, U16(25),                      //  99: answered context
  {0x01, 0x00, 0x00, 0x00},                   //        ID 1, reserved, result 0, reserved
  {0x40, 0x00}, U16(17), Text("1.2.840.10008.1.2"),
  {0x21, 0x00}, U16(25),                      // 128: answered context
  {0x03, 0x00, 0x04, 0x00},                   //        ID 3, result 4
  {0x40, 0x00}, U16(17), Text("1.2.840.10008.1.2"),
  {0x21, 0x00}, U16(25),                      // 157: answered context
  {0x05, 0x00, 0x00, 0x00},                   //        ID 5, result 0
  {0x40, 0x00}, U16(17), Text("1.2.840.10008.1.2"),
  {0x50, 0x00}, U16(62),                      // 186: our user information
  {0x51, 0x00}, U16(4), U32(16384),
  {0x52, 0x00}, U16(34), Text("1.2.3.4.5.6.7.8.9.2468.7.531.202.7"),
  {0x55, 0x00}, U16(12), Text("2.9.03/WIN32"),  // ..251
});

// Our answer when nothing is acceptable: the one context refused with result 4 and an
// empty transfer syntax, the user information still the requester's.
const Bytes kNothingAcceptedAnswer = Join({
  {0x02, 0x00},                               //   0: A-ASSOCIATE-AC, reserved
  U32(136),                                   //   2: PDU length
  U16(1), U16(0),                             //   6: protocol version, reserved
  Text("ENGINE          "),                   //  10: called AE title
  Text("PEER            "),                   //  26: calling AE title
  Fill(32, 0x00),                             //  42: reserved
  {0x10, 0x00}, U16(21),                      //  74: application context
  Text("1.2.840.10008.3.1.1.1"),
  {0x21, 0x00}, U16(8),                       //  99: answered context
  {0x01, 0x00, 0x04, 0x00},                   //        ID 1, result 4
  {0x40, 0x00}, U16(0),                       //        empty transfer syntax
  {0x50, 0x00}, U16(27),                      // 111: the requester's user information
  {0x51, 0x00}, U16(4), U32(16384),
  {0x52, 0x00}, U16(7), Text("1.2.3.4"),
  {0x55, 0x00}, U16(4), Text("PEER"),         // ..141
});

// A-ASSOCIATE-RJ: rejected permanently (1) by the service user (1), for a reason.
inline Bytes RejectPDU(uint8_t reason) {
  return {0x03, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x01, reason};
}
// clang-format on

void PrepareEcho(PDU_Service& engine) {
  engine.ClearAbstractSyntaxes();
  engine.SetCallingAE("ECHOSCU");
  engine.SetCalledAE("ANY-SCP");
  engine.SetApplicationContext(kAppContext);
  engine.AddAbstractSyntax(kVerification);
}

// Script tail of a peer that answers the engine's release request.
void AnswerRelease(ScriptedPeer& peer) { peer.ReceivePDU().Send(kReleaseRP).WaitClosed(); }

TEST(EngineRequest, ProposesVerificationAndKeepsTheAcceptedContext) {
  ScriptedPeer peer;
  uint16_t port = peer.Listen();
  peer.Accept().ReceivePDU().Send(AssociateAC("ANY-SCP", "ECHOSCU", {{1, 0, kImplicitLE}}, 8000));
  AnswerRelease(peer);
  peer.Start();

  TestEngine engine;
  PrepareEcho(engine);
  SetUniqueCounter(1);
  ASSERT_EQ(1, engine.RequestAssociation("127.0.0.1", PortText(port).c_str()));
  EXPECT_TRUE(engine.IsConnected());
  ASSERT_EQ(1u, engine.AcceptedContexts.Count());
  EXPECT_EQ(1, engine.AcceptedContexts[0].PresentationContextID);
  EXPECT_EQ(1, engine.FindAcceptedContext(UID(kVerification), UID(kImplicitLE)));
  EXPECT_EQ(8000u, engine.PeerMaxLength);
  char title[17];
  engine.GetAnswerCalledAE(title);
  EXPECT_STREQ("ANY-SCP         ", title);

  EXPECT_EQ(1, engine.CloseAssociation());
  EXPECT_FALSE(engine.IsConnected());
  ASSERT_TRUE(peer.Finish()) << peer.Failure;
  ASSERT_EQ(2u, peer.Pdus.size());
  EXPECT_EQ(kVerificationRequest, peer.Pdus[0]);
  EXPECT_EQ(kReleaseRQ, peer.Pdus[1]);
  EXPECT_TRUE(peer.Tail.empty());
}

TEST(EngineRequest, ContextsGetOddIDsAndTheDefaultTransferSyntax) {
  ScriptedPeer peer;
  uint16_t port = peer.Listen();
  peer.Accept().ReceivePDU().Send(AssociateAC("ANY-SCP", "ECHOSCU", {{5, 0, kImplicitLE}}));
  AnswerRelease(peer);
  peer.Start();

  TestEngine engine;
  PrepareEcho(engine);
  engine.AddAbstractSyntax(kCTImage);
  engine.AddAbstractSyntax(kVerification);  // already there: not proposed twice
  SetUniqueCounter(4);
  ASSERT_EQ(1, engine.RequestAssociation("127.0.0.1", PortText(port).c_str()));
  Array<PresentationContext>& proposed = engine.AAssociateRQ::PresContexts;
  ASSERT_EQ(2u, proposed.Count());
  EXPECT_EQ(5, proposed[0].PresentationContextID);
  EXPECT_EQ(7, proposed[1].PresentationContextID);
  ASSERT_EQ(1u, proposed[1].TrnSyntax.Count());
  EXPECT_STREQ(kImplicitLE, proposed[1].TrnSyntax[0].Value.Chars());
  // Only the verification context was accepted.
  EXPECT_EQ(5, engine.FindProposedContext(UID(kVerification)));
  EXPECT_EQ(7, engine.FindProposedContext(UID(kCTImage)));
  EXPECT_EQ(0, engine.FindAcceptedContext(UID(kCTImage), UID(kImplicitLE)));
  engine.CloseAssociation();
  ASSERT_TRUE(peer.Finish()) << peer.Failure;
}

// Other threads draw from the counter while a request is built. Here 127 draws come
// before each context's own, so that a plain draw would give every context one ID.
class CrowdedEngine : public TestEngine {
 public:
  int AddTransferSyntaxes(PresentationContext& context) override {
    for (int k = 0; k < 127; ++k) NextOddUniqueID8();
    return PDU_Service::AddTransferSyntaxes(context);
  }
};

TEST(EngineRequest, ContextIDsStayDistinctWhileOtherThreadsDraw) {
  ScriptedPeer peer;
  uint16_t port = peer.Listen();
  peer.Accept().ReceivePDU().Send(RejectPDU(7)).WaitClosed();
  peer.Start();

  CrowdedEngine engine;
  PrepareEcho(engine);
  engine.AddAbstractSyntax(kCTImage);
  engine.AddAbstractSyntax(kMRImage);
  SetUniqueCounter(1);
  EXPECT_EQ(0, engine.RequestAssociation("127.0.0.1", PortText(port).c_str()));
  ASSERT_TRUE(peer.Finish()) << peer.Failure;
  Array<PresentationContext>& proposed = engine.AAssociateRQ::PresContexts;
  ASSERT_EQ(3u, proposed.Count());
  std::vector<int> ids;
  for (uint32_t i = 0; i < proposed.Count(); ++i) ids.push_back(proposed[i].PresentationContextID);
  EXPECT_EQ(1, ids[0] % 2);
  EXPECT_EQ(1, ids[1] % 2);
  EXPECT_EQ(1, ids[2] % 2);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);
  EXPECT_NE(ids[1], ids[2]);
}

// Every answer that is not an acceptance of at least one context: the request fails.
// A reject or an answer cut short is closed on; an acceptance of nothing is released; a
// PDU that is no answer is aborted by the service provider; silence until the
// association time-out is aborted by the service user.
TEST(EngineRequest, FailsOnEveryOtherAnswer) {
  struct Case {
    const char* name;
    Bytes answer;
    Bytes reply;      // what the engine sends on it
    bool peerCloses;  // else the peer waits for the engine's close (after its reply)
  };
  const Bytes pdata = Join({{0x04, 0x00}, U32(8), U32(4), {0x01, 0x03, 0x00, 0x00}});
  // clang-format off
  const std::vector<Case> cases = {
      {"reject 1/1/7",         RejectPDU(7),                                                 {},                    false},
      {"no context accepted",  AssociateAC("ANY-SCP", "ECHOSCU", {{1, 3, kImplicitLE}}),     kReleaseRQ,            false},
      {"release answer",       kReleaseRP,                                                   kUnexpectedPDUAbort,   true},
      {"release request",      kReleaseRQ,                                                   kUnexpectedPDUAbort,   true},
      {"data",                 pdata,                                                        kUnexpectedPDUAbort,   true},
      {"a request",            AssociateRQ("ANY-SCP", "ECHOSCU", {{1, kVerification, {kImplicitLE}}}), kUnexpectedPDUAbort, true},
      {"PDU type 0x42",        Join({{0x42, 0x00}, U32(0)}),                                 kUnrecognizedPDUAbort, true},
      {"abort",                kUserAbort,                                                   {},                    false},
      {"answer cut short",     Join({{0x02, 0x00}, U32(209), Fill(30, 0x00)}),               {},                    true},
      {"no answer",            {},                                                           kUserAbort,            true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    uint16_t port = peer.Listen();
    peer.Accept().ReceivePDU().Send(c.answer);
    if (!c.reply.empty()) peer.ReceivePDU();
    if (c.reply == kReleaseRQ) peer.Send(kReleaseRP);
    peer.End(c.peerCloses);
    peer.Start();

    TestEngine engine;
    PrepareEcho(engine);
    engine.AssociationTimeOut = 1;
    SetUniqueCounter(1);
    EXPECT_EQ(0, engine.RequestAssociation("127.0.0.1", PortText(port).c_str()));
    EXPECT_FALSE(engine.IsConnected());
    EXPECT_EQ(0u, engine.AcceptedContexts.Count());
    ASSERT_TRUE(peer.Finish()) << peer.Failure;
    if (!c.reply.empty()) {
      ASSERT_EQ(2u, peer.Pdus.size());
      EXPECT_EQ(c.reply, peer.Pdus[1]);
    }
    EXPECT_TRUE(peer.Tail.empty());
  }
}

TEST(EngineRequest, KeepsTheRejectFields) {
  ScriptedPeer peer;
  uint16_t port = peer.Listen();
  peer.Accept().ReceivePDU().Send(RejectPDU(7)).WaitClosed();
  peer.Start();
  TestEngine engine;
  PrepareEcho(engine);
  EXPECT_EQ(0, engine.RequestAssociation("127.0.0.1", PortText(port).c_str()));
  EXPECT_EQ(1, engine.AAssociateRJ::Result);
  EXPECT_EQ(1, engine.AAssociateRJ::Source);
  EXPECT_EQ(7, engine.AAssociateRJ::Reason);
  EXPECT_FALSE(engine.IsConnected());
  // The request stays as it was proposed, for the caller's dump.
  EXPECT_EQ(1u, engine.AAssociateRQ::PresContexts.Count());
  ASSERT_TRUE(peer.Finish()) << peer.Failure;
}

// A proposal the engine cannot make fails before any connection: no abstract syntax,
// or more than there are presentation-context IDs (the odd numbers 1 to 255).
TEST(EngineRequest, NoOrTooManyAbstractSyntaxesMeanNoConnection) {
  for (uint32_t count : {0u, kMaxPresentationContexts + 1, 300u}) {
    SCOPED_TRACE(count);
    uint16_t port = 0;
    int listener = LoopbackListener(&port);
    ASSERT_GE(listener, 0);
    TestEngine engine;
    engine.SetApplicationContext(kAppContext);
    for (uint32_t i = 0; i < count; ++i) engine.AddAbstractSyntax(("1.2.3." + std::to_string(i)).c_str());
    EXPECT_EQ(0, engine.RequestAssociation("127.0.0.1", PortText(port).c_str()));
    EXPECT_FALSE(engine.IsConnected());
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 0)) << "a connection was opened";
    close(listener);
  }
}

// The most the engine proposes: 128 contexts, each with an ID of its own.
TEST(EngineRequest, ProposesAsManyContextsAsThereAreIDs) {
  ScriptedPeer peer;
  uint16_t port = peer.Listen();
  peer.Accept().ReceivePDU().Send(AssociateAC("ANY-SCP", "ECHOSCU", {{1, 0, kImplicitLE}}));
  AnswerRelease(peer);
  peer.Start();

  TestEngine engine;
  engine.SetApplicationContext(kAppContext);
  for (uint32_t i = 0; i < kMaxPresentationContexts; ++i)
    engine.AddAbstractSyntax(("1.2.3." + std::to_string(i)).c_str());
  SetUniqueCounter(200);  // the IDs wrap past 255
  ASSERT_EQ(1, engine.RequestAssociation("127.0.0.1", PortText(port).c_str()));
  engine.CloseAssociation();
  ASSERT_TRUE(peer.Finish()) << peer.Failure;
  ASSERT_FALSE(peer.Pdus.empty());
  // The context items of the request as the peer received it.
  const Bytes& request = peer.Pdus[0];
  std::set<int> ids;
  int contexts = 0;
  for (size_t at = 74; at + 4 <= request.size(); at += 4u + LoadBE16(&request[at + 2])) {
    if (request[at] != 0x20) continue;
    ++contexts;
    ids.insert(request[at + 4]);
    EXPECT_EQ(1, request[at + 4] & 1) << "an even ID";
  }
  EXPECT_EQ(128, contexts);
  EXPECT_EQ(128u, ids.size()) << "IDs used twice";
}

// The accepting side on a connection handed over (AcceptOnSocket): the peer connects to
// a listener of the test, which accepts and hands the connection to the engine.
class EngineAccept : public ::testing::Test {
 protected:
  void SetUp() override {
    Listener = LoopbackListener(&Port);
    ASSERT_GE(Listener, 0);
  }
  void TearDown() override { close(Listener); }
  // Starts the peer, accepts its connection and lets the engine negotiate on it.
  int Negotiate(PDU_Service& engine) {
    Peer.Start();
    int handle = AcceptOne(Listener);
    if (handle < 0) return -1;
    return engine.AcceptOnSocket(handle);
  }

  ScriptedPeer Peer;
  int Listener = -1;
  uint16_t Port = 0;
};

TEST_F(EngineAccept, AnswersThreeContextsWithResultsZeroFourZero) {
  Peer.Connect(Port)
      .Send(AssociateRQ(
          "ENGINE", "PEER",
          {{1, kVerification, {kImplicitLE}}, {3, kCTImage, {kExplicitLE}}, {5, kMRImage, {kExplicitLE, kImplicitLE}}},
          12000))
      .ReceivePDU();
  AnswerRelease(Peer);
  TestEngine engine;
  EXPECT_EQ(1, Negotiate(engine));
  ASSERT_EQ(2u, engine.AcceptedContexts.Count());
  EXPECT_EQ(1, engine.AcceptedContexts[0].PresentationContextID);
  EXPECT_EQ(5, engine.AcceptedContexts[1].PresentationContextID);
  EXPECT_STREQ(kImplicitLE, engine.AcceptedContexts[1].TrnSyntax.Value.Chars());
  EXPECT_EQ(12000u, engine.PeerMaxLength);
  // The accepted transfer syntax is marked in the request.
  EXPECT_EQ(1, engine.AAssociateRQ::PresContexts[2].TrnSyntax[1].Accepted);
  engine.CloseAssociation();
  ASSERT_TRUE(Peer.Finish()) << Peer.Failure;
  ASSERT_EQ(2u, Peer.Pdus.size());
  EXPECT_EQ(kThreeContextAnswer, Peer.Pdus[0]);
}

// An answer that accepts nothing still establishes the association: the peer's release
// is awaited and answered, and only then does the negotiation fail.
TEST_F(EngineAccept, ExplicitLittleEndianAloneIsRefusedAndThePeersReleaseAnswered) {
  ReportLog reports;
  Peer.Connect(Port)
      .Send(AssociateRQ("ENGINE", "PEER", {{1, kVerification, {kExplicitLE}}}))
      .ReceivePDU()
      .Send(kReleaseRQ)
      .ReceivePDU()
      .Close();
  TestEngine engine;
  EXPECT_EQ(0, Negotiate(engine));
  EXPECT_FALSE(engine.IsConnected());
  EXPECT_EQ(0u, engine.AcceptedContexts.Count());
  ASSERT_TRUE(Peer.Finish()) << Peer.Failure;
  ASSERT_EQ(2u, Peer.Pdus.size());
  EXPECT_EQ(kNothingAcceptedAnswer, Peer.Pdus[0]);
  EXPECT_EQ(kReleaseRP, Peer.Pdus[1]);
  EXPECT_TRUE(Peer.Tail.empty());
  EXPECT_TRUE(reports.Has("4 No valid presentation contexts/transfer syntax found in 1 candidates"));
  EXPECT_TRUE(reports.Has("4 In 1 presentation contexts"));
  EXPECT_TRUE(reports.Has("4 #Possible transfer syntaxes: 0"));
  EXPECT_TRUE(reports.Has("3 InterogateAAssociateRQ failed"));
}

// A policy that would take any transfer syntax it is asked about.
class AcceptAnything : public TestEngine {
 public:
  int AcceptTransferSyntax(TransferSyntax& item) override {
    Asked.push_back(item.Value.Chars());
    return 1;
  }
  std::vector<std::string> Asked;
};

TEST_F(EngineAccept, TransferSyntaxesOfSixteenCharactersOrFewerAreNeverAsked) {
  Peer.Connect(Port)
      .Send(AssociateRQ("ENGINE", "PEER",
                        {{1, kVerification, {"1.2.840.10008.12", kExplicitLE}},  // 16, then 19
                         {3, kCTImage, {"1.2"}}}))
      .ReceivePDU();
  AnswerRelease(Peer);
  AcceptAnything engine;
  EXPECT_EQ(1, Negotiate(engine));
  EXPECT_EQ(std::vector<std::string>{kExplicitLE}, engine.Asked);
  ASSERT_EQ(1u, engine.AcceptedContexts.Count());
  EXPECT_STREQ(kExplicitLE, engine.AcceptedContexts[0].TrnSyntax.Value.Chars());
  EXPECT_EQ(4, engine.AAssociateAC::PresContexts[1].Result);
  engine.CloseAssociation();
  ASSERT_TRUE(Peer.Finish()) << Peer.Failure;
}

// Refuses the calling title "INTRUDER", the called title "NOBODY", or an application
// context other than DICOM's.
class Picky : public TestEngine {
 public:
  int AcceptCallingAE(const char* title) override { return std::string(title, 8) != "INTRUDER"; }
  int AcceptCalledAE(const char* title) override { return std::string(title, 6) != "NOBODY"; }
  int AcceptApplicationContext(ApplicationContext& item) override { return item.Value == kAppContext; }
};

TEST_F(EngineAccept, RejectsVersionTitlesAndApplicationContextWithTheirReasons) {
  struct Case {
    Bytes request;
    Bytes reject;
    const char* report;
  };
  Bytes foreignContext = AssociateRQ("ENGINE", "PEER", {{1, kVerification, {kImplicitLE}}});
  foreignContext[78 + 20] = '2';  // application context "1.2.840.10008.3.1.1.2"
  Bytes secondVersion = AssociateRQ("ENGINE", "PEER", {{1, kVerification, {kImplicitLE}}});
  secondVersion[7] = 0x02;  // protocol version 2: bit 0 clear
  // Rejected permanently by the service provider's ACSE: protocol version not supported.
  const Bytes versionReject = {0x03, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x02, 0x02};
  const std::vector<Case> cases = {
      {AssociateRQ("ENGINE", "INTRUDER", {{1, kVerification, {kImplicitLE}}}), RejectPDU(3),
       "4 Calling party not accepted"},
      {AssociateRQ("NOBODY", "PEER", {{1, kVerification, {kImplicitLE}}}), RejectPDU(7), "4 Called party not accepted"},
      {foreignContext, RejectPDU(2), "4 AppContext Not-Supported"},
      {secondVersion, versionReject, "4 Protocol version not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    ReportLog reports;
    ScriptedPeer peer;
    peer.Connect(Port).Send(c.request).ReceivePDU().Close();
    peer.Start();
    Picky engine;
    EXPECT_EQ(0, engine.AcceptOnSocket(AcceptOne(Listener)));
    EXPECT_FALSE(engine.IsConnected());
    ASSERT_TRUE(peer.Finish()) << peer.Failure;
    ASSERT_EQ(1u, peer.Pdus.size());
    EXPECT_EQ(c.reject, peer.Pdus[0]);
    EXPECT_TRUE(reports.Has(c.report));
  }
}

// After its reject the engine waits for the peer's close, but no longer than the
// association time-out; a request arriving meanwhile is aborted, other PDUs ignored.
TEST_F(EngineAccept, AfterARejectThePeersCloseIsAwaitedForTheTimeOut) {
  ScriptedPeer peer;
  peer.Connect(Port)
      .Send(AssociateRQ("ENGINE", "INTRUDER", {{1, kVerification, {kImplicitLE}}}))
      .ReceivePDU()
      .Send(kReleaseRQ)
      .Send(AssociateRQ("ENGINE", "PEER", {{1, kVerification, {kImplicitLE}}}))
      .WaitClosed();
  peer.Start();
  Picky engine;
  engine.AssociationTimeOut = 1;
  EXPECT_EQ(0, engine.AcceptOnSocket(AcceptOne(Listener)));
  EXPECT_FALSE(engine.IsConnected());
  ASSERT_TRUE(peer.Finish()) << peer.Failure;
  EXPECT_EQ(kUnexpectedPDUAbort, peer.Tail);
}

// Requests that cannot be read: the engine gives up without waiting for bytes that were
// announced but never sent. What came whole but cannot be a request is aborted by the
// service user; a request cut short by the peer's close is closed on.
TEST_F(EngineAccept, UnreadableRequestsEndTheConnection) {
  struct Case {
    const char* name;
    Bytes sent;
    Bytes reply;  // then the peer closes; none: the peer closes at once
  };
  Bytes request = AssociateRQ("ENGINE", "PEER", {{1, kVerification, {kImplicitLE}}});
  Bytes unknownItem = request;
  unknownItem[74] = 0x30;  // an abstract syntax item where the application context goes
  const std::vector<Case> cases = {
      {"longer than 1 MiB", Join({{0x01, 0x00}, U32(1024 * 1024 + 1), Fill(68, 0)}), kUserAbort},
      {"cut short", Bytes(request.begin(), request.begin() + 100), {}},
      {"unknown item", unknownItem, kUserAbort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    peer.Connect(Port).Send(c.sent);
    if (!c.reply.empty()) peer.ReceivePDU();
    peer.Close();
    peer.Start();
    TestEngine engine;
    EXPECT_EQ(0, engine.AcceptOnSocket(AcceptOne(Listener)));
    EXPECT_FALSE(engine.IsConnected());
    ASSERT_TRUE(peer.Finish()) << peer.Failure;
    if (!c.reply.empty()) {
      ASSERT_EQ(1u, peer.Pdus.size());
      EXPECT_EQ(c.reply, peer.Pdus[0]);
    }
  }
}

// Before any request, every other PDU is the service user's abort (an A-ABORT only
// closes); the connection is closed once the peer has.
TEST_F(EngineAccept, PDUsOtherThanARequestAreAbortedBeforeOne) {
  struct Case {
    const char* name;
    Bytes sent;
    Bytes reply;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"A-ASSOCIATE-AC",  AssociateAC("ENGINE", "PEER", {{1, 0, kImplicitLE}}), kUserAbort},
      {"A-ASSOCIATE-RJ",  RejectPDU(1),                                          kUserAbort},
      {"P-DATA-TF",       Join({{0x04, 0x00}, U32(6), U32(2), {0x01, 0x03}}),    kUserAbort},
      {"A-RELEASE-RQ",    kReleaseRQ,                                            kUserAbort},
      {"A-RELEASE-RP",    kReleaseRP,                                            kUserAbort},
      {"PDU type 0x42",   Join({{0x42, 0x00}, U32(0)}),                          kUserAbort},
      {"A-ABORT",         kUserAbort,                                            {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    peer.Connect(Port).Send(c.sent);
    if (!c.reply.empty()) peer.ReceivePDU();
    peer.Close();
    peer.Start();
    TestEngine engine;
    EXPECT_EQ(0, engine.AcceptOnSocket(AcceptOne(Listener)));
    EXPECT_FALSE(engine.IsConnected());
    ASSERT_TRUE(peer.Finish()) << peer.Failure;
    ASSERT_EQ(c.reply.empty() ? 0u : 1u, peer.Pdus.size());
    if (!c.reply.empty()) {
      EXPECT_EQ(c.reply, peer.Pdus[0]);
    }
  }
}

// The association time-out bounds the whole arrival of the request, not each read: a
// peer that sends a byte now and then (every read well within the link's time-out) is
// dropped when it runs out, with most of its request unsent; the same request sent at
// once is read and answered.
TEST_F(EngineAccept, AssociationTimeOutBoundsTheWholeRequest) {
  std::atomic<size_t> sent{0};
  std::atomic<bool> closed{false};
  std::thread dripping([&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerWaitMs);
      while (sent < kVerificationRequest.size() && std::chrono::steady_clock::now() < end) {
        if (send(fd, &kVerificationRequest[sent], 1, MSG_NOSIGNAL) != 1) break;
        ++sent;
        // A byte every 200 ms; the engine's close shows as readable (end of stream).
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
          closed = true;
          break;
        }
      }
    }
    close(fd);
  });
  TestEngine engine;
  engine.AssociationTimeOut = 1;
  EXPECT_EQ(0, engine.ReadRequestOnSocket(AcceptOne(Listener)));
  EXPECT_FALSE(engine.IsConnected());
  dripping.join();
  EXPECT_TRUE(closed);
  EXPECT_LT(sent.load(), kVerificationRequest.size() / 2);

  Peer.Connect(Port).Send(kVerificationRequest).ReceivePDU();
  AnswerRelease(Peer);
  Peer.Start();
  TestEngine prompt;
  prompt.AssociationTimeOut = 1;
  ASSERT_EQ(1, prompt.ReadRequestOnSocket(AcceptOne(Listener)));
  EXPECT_EQ(1, prompt.AnswerRequest());
  prompt.CloseAssociation();
  ASSERT_TRUE(Peer.Finish()) << Peer.Failure;
  ASSERT_EQ(2u, Peer.Pdus.size());
  EXPECT_EQ(0x02, Peer.Pdus[0][0]);
}

TEST_F(EngineAccept, AcceptLoopAnswersARefusedRequestAndAcceptsTheNextConnection) {
  Peer.Connect(Port)
      .Send(AssociateRQ("ENGINE", "INTRUDER", {{1, kVerification, {kImplicitLE}}, {3, kCTImage, {kImplicitLE}}}))
      .ReceivePDU()
      .Close()
      .Connect(Port)
      .Send(AssociateRQ("ENGINE", "FRIEND", {{7, kVerification, {kImplicitLE}}}))
      .ReceivePDU();
  AnswerRelease(Peer);
  Peer.Start();
  ReportLog reports;
  Picky engine;
  int handle = engine.AcceptOnListener(Listener);
  EXPECT_EQ(Listener, handle);
  EXPECT_EQ(0, engine.link.ListenSocketfd);  // the listener is the caller's again
  EXPECT_TRUE(engine.IsConnected());
  // Nothing of the refused request is left over.
  EXPECT_EQ(1u, engine.AAssociateRQ::PresContexts.Count());
  EXPECT_EQ(1u, engine.AAssociateAC::PresContexts.Count());
  ASSERT_EQ(1u, engine.AcceptedContexts.Count());
  EXPECT_EQ(7, engine.AcceptedContexts[0].PresentationContextID);
  engine.CloseAssociation();
  ASSERT_TRUE(Peer.Finish()) << Peer.Failure;
  ASSERT_EQ(3u, Peer.Pdus.size());
  EXPECT_EQ(RejectPDU(3), Peer.Pdus[0]);
  EXPECT_EQ(0x02, Peer.Pdus[1][0]);
  EXPECT_EQ(kReleaseRQ, Peer.Pdus[2]);
  EXPECT_TRUE(reports.Has("4 Calling party not accepted"));
}

// A role selection sub-item: class, SCU role, SCP role.
Bytes RoleItem(const std::string& sopClass, uint8_t scu, uint8_t scp) {
  return Join({{0x54, 0x00},
               U16(static_cast<uint32_t>(4 + sopClass.size())),
               U16(static_cast<uint32_t>(sopClass.size())),
               Text(sopClass),
               {scu, scp}});
}

// A PDU whose last item is its user information, with `items` appended to that item.
Bytes WithUserItems(Bytes pdu, const Bytes& items) {
  size_t at = 74;
  while (pdu[at] != 0x50) at += 4u + LoadBE16(&pdu[at + 2]);
  Bytes grown = Join({pdu, items});
  StoreBE16(&grown[at + 2], static_cast<uint16_t>(LoadBE16(&pdu[at + 2]) + items.size()));
  StoreBE32(&grown[2], static_cast<uint32_t>(grown.size() - 6));
  return grown;
}

// The role selection sub-items of an A-ASSOCIATE-AC's user information.
std::vector<Bytes> AnsweredRoles(const Bytes& answer) {
  size_t at = 74;
  while (at + 4 <= answer.size() && answer[at] != 0x50) at += 4u + LoadBE16(&answer[at + 2]);
  std::vector<Bytes> roles;
  for (size_t sub = at + 4; sub + 4 <= answer.size(); sub += 4u + LoadBE16(&answer[sub + 2]))
    if (answer[sub] == 0x54)
      roles.emplace_back(answer.begin() + static_cast<long>(sub),
                         answer.begin() + static_cast<long>(sub + 4 + LoadBE16(&answer[sub + 2])));
  return roles;
}

// An acceptor that grants every SCU role and the SCP role for CT only.
class RoleEngine : public TestEngine {
 public:
  bool AnswerRoleSelection(const RoleSelection& proposed, RoleSelection& answer) override {
    answer.SOPClassUID = proposed.SOPClassUID;
    answer.SCURole = proposed.SCURole;
    answer.SCPRole = proposed.SCPRole != 0 && proposed.SOPClassUID == kCTImage ? 1 : 0;
    return true;
  }
};

TEST_F(EngineAccept, RoleSelectionsAreAnsweredOnlyWhenTheAcceptorGrantsRoles) {
  const Bytes plain =
      AssociateRQ("ENGINE", "PEER",
                  {{1, kVerification, {kImplicitLE}}, {3, kCTImage, {kImplicitLE}}, {5, kMRImage, {kExplicitLE}}});
  // CT twice, MR (whose context is refused), and a class with no context at all.
  const Bytes roles = Join({RoleItem(kCTImage, 0, 1), RoleItem(kMRImage, 0, 1), RoleItem(kSecondaryCapture, 1, 1),
                            RoleItem(kCTImage, 1, 1), RoleItem(kVerification, 1, 1)});
  struct Case {
    bool Proposed, Granting;
    std::vector<Bytes> Expected;
  };
  const Case cases[] = {
      {false, true, {}},
      {true, false, {}},
      {true, true, {RoleItem(kCTImage, 0, 1), RoleItem(kVerification, 1, 0)}},
  };
  Bytes answerWithoutRoles;
  for (const Case& c : cases) {
    ScriptedPeer peer;
    peer.Connect(Port).Send(c.Proposed ? WithUserItems(plain, roles) : plain).ReceivePDU();
    AnswerRelease(peer);
    RoleEngine granting;
    TestEngine plainEngine;
    PDU_Service& engine = c.Granting ? static_cast<PDU_Service&>(granting) : plainEngine;
    peer.Start();
    ASSERT_EQ(1, engine.AcceptOnSocket(AcceptOne(Listener)));
    EXPECT_EQ(c.Proposed ? 5u : 0u, engine.AAssociateRQ::UserInfo.ReceivedRoles.size());
    engine.CloseAssociation();
    ASSERT_TRUE(peer.Finish()) << peer.Failure;
    ASSERT_EQ(2u, peer.Pdus.size());
    EXPECT_EQ(AnsweredRoles(peer.Pdus[0]), c.Expected) << c.Proposed << c.Granting;
    // Without a role answered, the answer is byte for byte what it always was.
    if (answerWithoutRoles.empty()) answerWithoutRoles = peer.Pdus[0];
    if (c.Expected.empty()) {
      EXPECT_EQ(peer.Pdus[0], answerWithoutRoles);
    }
  }
}

TEST(EngineListen, AnOccupiedPortFailsWithMinusOne) {
  uint16_t port = 0;
  int occupant = LoopbackListener(&port);
  ASSERT_GE(occupant, 0);
  ReportLog reports;
  TestEngine engine;
  EXPECT_EQ(-1, engine.ListenForAssociations(PortText(port).c_str()));
  EXPECT_TRUE(reports.Has("3 link.listen failed"));
  close(occupant);
}

TEST(EngineRelease, ADestroyedEngineAsksForReleaseAndWaitsForTheAnswer) {
  ScriptedPeer peer;
  uint16_t port = peer.Listen();
  peer.Accept().ReceivePDU().Send(AssociateAC("ANY-SCP", "ECHOSCU", {{1, 0, kImplicitLE}}));
  peer.ReceivePDU().Gate().Send(kReleaseRP).WaitClosed();
  peer.Start();

  auto* engine = new TestEngine;
  PrepareEcho(*engine);
  SetUniqueCounter(1);
  ASSERT_EQ(1, engine->RequestAssociation("127.0.0.1", PortText(port).c_str()));
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    delete engine;
    destroyed = true;
  });
  ASSERT_TRUE(peer.WaitForPdus(2));
  // The peer holds its answer back: the destructor must still be waiting for it.
  EXPECT_FALSE(destroyed);
  peer.OpenGate();
  destroyer.join();
  ASSERT_TRUE(peer.Finish()) << peer.Failure;
  EXPECT_EQ(kReleaseRQ, peer.Pdus[1]);
  EXPECT_TRUE(peer.Tail.empty());
}

}  // namespace
