// The release the engine asks for, row by row of the state table: a scripted peer on
// 127.0.0.1 answers the engine's A-RELEASE-RQ (Sta7) with each event, on the requestor's
// side and the acceptor's, and the test checks what the engine sends and that it closes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/DICOMObject.h"
#include "core/UniqueID.h"
#include "tests/ul/ScriptedPeerTestSupport.h"
#include "ul/PDU_Service.h"

namespace {

// One step of the peer after the engine's A-RELEASE-RQ: bytes it sends (none: it only
// reads), then the PDU it expects back (none: it reads nothing).
struct Step {
  Bytes Sent;
  Bytes Reply;
};

struct Row {
  const char* Name;
  bool Requestor;           // the engine asked for the association, else it accepted it
  std::vector<Step> Steps;  // after the engine's A-RELEASE-RQ
  bool PeerCloses;          // at the end; else the peer waits for the engine's close
};

const Bytes kEcho = PDataPDU({{1, 0x03, Fill(8, 0x00)}});
const Bytes kUnknownPDU = Join({{0x42, 0x00}, U32(4), Fill(4, 0x00)});
const Bytes kLongReleaseRP = Join({{0x06, 0x00}, U32(10), Fill(10, 0x00)});
const Bytes kRequest = AssociateRQ("ENGINE", "PEER", {{1, kVerification, {kImplicitLE}}});

// clang-format off
const std::vector<Row> kRows = {
  // Sta7, requestor.
  {"answered (AR-3)",                    true,  {{kReleaseRP, {}}},                                     false},
  {"collision, answered (AR-8, AR-9, AR-3)", true, {{kReleaseRQ, kReleaseRP}, {kReleaseRP, {}}},       false},
  {"data crossing the request (AR-6)",   true,  {{kEcho, {}}, {kReleaseRP, {}}},                        false},
  {"a request (AA-8)",                   true,  {{kRequest, kUnexpectedPDUAbort}},                      true},
  {"an unknown PDU (AA-8)",              true,  {{kUnknownPDU, kUnrecognizedPDUAbort}},                 true},
  {"an answer of length 10 (AA-8)",      true,  {{kLongReleaseRP, kInvalidPDUAbort}},                   true},
  {"the peer's abort (AA-3)",            true,  {{kUserAbort, {}}},                                     false},
  {"no answer in time (AA-1)",           true,  {{{}, kUserAbort}},                                     true},
  // Sta11: the collision answered, the answer to ours awaited.
  {"collision, then data (AA-8)",        true,  {{kReleaseRQ, kReleaseRP}, {kEcho, kUnexpectedPDUAbort}}, true},
  {"collision, then an abort (AA-3)",    true,  {{kReleaseRQ, kReleaseRP}, {kUserAbort, {}}},           false},
  // Sta7, acceptor: a collision is answered only once ours is (Sta10, Sta12).
  {"acceptor: answered (AR-3)",          false, {{kReleaseRP, {}}},                                     false},
  {"acceptor: collision (AR-8, AR-10, AR-4)", false, {{kReleaseRQ, {}}, {kReleaseRP, kReleaseRP}},      true},
  {"acceptor: collision, then data (AA-8)", false, {{kReleaseRQ, {}}, {kEcho, kUnexpectedPDUAbort}},    true},
};
// clang-format on

TEST(EngineRelease, EachEventWhileTheAnswerIsAwaited) {
  uint16_t listenPort = 0;
  int listener = LoopbackListener(&listenPort);
  ASSERT_GE(listener, 0);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.Name);
    ScriptedPeer peer;
    TestEngine engine;
    engine.AssociationTimeOut = 1;
    engine.AddAbstractSyntax(kVerification);
    // After the release request: the row's PDUs, each with its answer, then the end.
    auto playSteps = [&] {
      for (const Step& step : row.Steps) {
        if (!step.Sent.empty()) peer.Send(step.Sent);
        if (!step.Reply.empty()) peer.ReceivePDU();
      }
      peer.End(row.PeerCloses);
      peer.Start();
    };
    if (row.Requestor) {
      uint16_t port = peer.Listen();
      peer.Accept().ReceivePDU().Send(AssociateAC("ENGINE", "PEER", {{1, 0, kImplicitLE}}));
      peer.ReceivePDU();  // the release request
      playSteps();
      SetUniqueCounter(1);
      ASSERT_EQ(1, engine.RequestAssociation("127.0.0.1", PortText(port).c_str()));
    } else {
      peer.Connect(listenPort).Send(kRequest).ReceivePDU();
      peer.ReceivePDU();  // the release request
      playSteps();
      ASSERT_EQ(1, engine.AcceptOnSocket(AcceptOne(listener)));
    }
    EXPECT_EQ(1, engine.CloseAssociation());
    EXPECT_FALSE(engine.IsConnected());
    EXPECT_EQ(UlState::kSta1, engine.AssociationState());
    ASSERT_TRUE(peer.Finish()) << peer.Failure;
    std::vector<Bytes> replies;
    for (const Step& step : row.Steps)
      if (!step.Reply.empty()) replies.push_back(step.Reply);
    ASSERT_EQ(2 + replies.size(), peer.Pdus.size());
    EXPECT_EQ(kReleaseRQ, peer.Pdus[1]);
    for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], peer.Pdus[2 + i]) << i;
    // Nothing more after the last reply.
    EXPECT_TRUE(peer.Tail.empty());
  }
  close(listener);
}

// After an abort the engine sends nothing more and waits for the peer's close, but no
// longer than the association time-out.
TEST(EngineRelease, AfterItsAbortTheEngineClosesWhenThePeerDoesNot) {
  ScriptedPeer peer;
  uint16_t port = peer.Listen();
  peer.Accept().ReceivePDU().Send(AssociateAC("ENGINE", "PEER", {{1, 0, kImplicitLE}}));
  peer.Send(kUnknownPDU).ReceivePDU().Send(kEcho).Send(kRequest).WaitClosed();
  peer.Start();
  TestEngine engine;
  engine.AssociationTimeOut = 1;
  engine.AddAbstractSyntax(kVerification);
  ASSERT_EQ(1, engine.RequestAssociation("127.0.0.1", PortText(port).c_str()));
  DICOMCommandObject command;
  EXPECT_EQ(0, engine.ReceiveMessage(&command));
  EXPECT_FALSE(engine.IsConnected());
  ASSERT_TRUE(peer.Finish()) << peer.Failure;
  ASSERT_EQ(2u, peer.Pdus.size());
  EXPECT_EQ(kUnrecognizedPDUAbort, peer.Pdus[1]);
  EXPECT_TRUE(peer.Tail.empty());
}

}  // namespace
