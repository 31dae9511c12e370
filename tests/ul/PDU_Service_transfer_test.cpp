// Message transfer on an established association, against a scripted peer over the
// loopback interface: the P-DATA-TF bytes the engine sends for commands and data sets,
// the choice of context and encoding, and how ReceiveMessage takes each PDU the peer may
// send, well-formed or not.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/DICOMObject.h"
#include "core/UniqueID.h"
#include "core/VR.h"
#include "tests/ul/ScriptedPeerTestSupport.h"
#include "ul/PDU_Service.h"

namespace {

// clang-format off
// A C-ECHO request's command set in implicit VR little endian: 68 bytes.
const Bytes kEchoCommand = Join({
  ImplicitElement(0x0000, 0x0000, LE32(56)),                 // group length
  ImplicitElement(0x0000, 0x0002, Join({Text(kVerification), {0x00}})),  // affected SOP class
  ImplicitElement(0x0000, 0x0100, LE16(0x0030)),             // command field C-ECHO-RQ
  ImplicitElement(0x0000, 0x0110, LE16(1)),                  // message ID
  ImplicitElement(0x0000, 0x0800, LE16(0x0101)),             // no data set
});

// The same command as one P-DATA-TF: one fragment, command and last (3).
const Bytes kEchoCommandPDU = Join({
  {0x04, 0x00},                 // 0: P-DATA-TF, reserved
  U32(74),                      // 2: PDU length
  U32(70),                      // 6: fragment length
  {0x01, 0x03},                 // 10: context ID 1, command + last
  kEchoCommand,                 // 12..79
});

// A command announcing a data set, and a data set of one element.
const Bytes kStoreCommand = Join({
  ImplicitElement(0x0000, 0x0000, LE32(10)),
  ImplicitElement(0x0000, 0x0100, LE16(0x0001)),
});
const Bytes kRowsDataSet = ImplicitElement(0x0028, 0x0010, LE16(512));
// clang-format on

void FillEcho(DICOMObject& command) {
  command.SetText(0x0000, 0x0002, kVerification, kUI, 0);
  command.SetUInt16(0x0000, 0x0100, 0x0030, kUS);
  command.SetUInt16(0x0000, 0x0110, 1, kUS);
  command.SetUInt16(0x0000, 0x0800, 0x0101, kUS);
}

// The engine requests an association proposing `abstractSyntaxes` (context IDs 1, 3, ...)
// and the peer accepts as `answered` says; the test then adds its steps to Peer.
class EngineTransfer : public ::testing::Test {
 protected:
  void SetUp() override { Port = Peer.Listen(); }

  void Answer(const std::vector<Answered>& answered, uint32_t maxLength = 16384) {
    Peer.Accept().ReceivePDU().Send(AssociateAC("ENGINE", "PEER", answered, maxLength));
  }
  // The peer answers the engine's release request and waits for the close.
  void ThenRelease() { Peer.ReceivePDU().Send(kReleaseRP).WaitClosed(); }

  void Establish(PDU_Service& engine, const std::vector<const char*>& abstractSyntaxes) {
    Peer.Start();
    engine.SetApplicationContext(kAppContext);
    for (const char* uid : abstractSyntaxes) engine.AddAbstractSyntax(uid);
    SetUniqueCounter(1);
    ASSERT_EQ(1, engine.RequestAssociation("127.0.0.1", PortText(Port).c_str()));
  }

  ScriptedPeer Peer;
  uint16_t Port = 0;
};

TEST_F(EngineTransfer, AnEchoCommandIsOnePDataTFInImplicitLittleEndian) {
  Answer({{1, 0, kImplicitLE}});
  Peer.ReceivePDU();
  ThenRelease();
  TestEngine engine;
  Establish(engine, {kVerification});
  DICOMCommandObject command;
  FillEcho(command);
  EXPECT_EQ(1, engine.SendCommand(&command, UID(kVerification)));
  EXPECT_EQ(nullptr, command.Pop());  // the writer emptied it
  engine.CloseAssociation();
  ASSERT_TRUE(Peer.Finish()) << Peer.Failure;
  ASSERT_EQ(3u, Peer.Pdus.size());
  EXPECT_EQ(kEchoCommandPDU, Peer.Pdus[1]);
}

// Proposes explicit VR big endian as well as implicit VR little endian.
class BigEndianProposer : public TestEngine {
 public:
  int AddTransferSyntaxes(PresentationContext& context) override {
    context.AddTransferSyntax(UID(kExplicitBE));
    return context.AddTransferSyntax(UID(kImplicitLE));
  }
};

TEST_F(EngineTransfer, ADataSetFollowsItsContextsByteOrderWhileItsCommandStaysImplicit) {
  Answer({{1, 0, kExplicitBE}});
  Peer.ReceivePDU().ReceivePDU();
  ThenRelease();
  BigEndianProposer engine;
  Establish(engine, {kCTImage});
  DICOMCommandObject command;
  command.SetUInt16(0x0000, 0x0100, 0x0001, kUS);
  DICOMDataObject data;
  VR* rows = new VR(0x0028, 0x0010, 2, true);
  rows->VRCode = kUS;
  static_cast<unsigned char*>(rows->Data)[0] = 0x00;  // 512, held little endian
  static_cast<unsigned char*>(rows->Data)[1] = 0x02;
  data.Push(rows);
  EXPECT_EQ(1, engine.SendCommand(&command, UID(kCTImage)));
  EXPECT_EQ(1, engine.SendDataSet(&data, UID(kCTImage)));
  engine.CloseAssociation();
  ASSERT_TRUE(Peer.Finish()) << Peer.Failure;
  ASSERT_EQ(4u, Peer.Pdus.size());
  // clang-format off
  EXPECT_EQ(Join({
    {0x04, 0x00}, U32(28), U32(24),  // P-DATA-TF, PDU and fragment lengths
    {0x01, 0x03},                    // context 1, command + last
    kStoreCommand,                   // implicit VR little endian
  }), Peer.Pdus[1]);
  EXPECT_EQ(Join({
    {0x04, 0x00}, U32(16), U32(12),  // P-DATA-TF, PDU and fragment lengths
    {0x01, 0x02},                    // context 1, data set + last
    {0x00, 0x28, 0x00, 0x10},        // (0028,0010) big endian
    Text("US"), {0x00, 0x02},        // VR, 16-bit length
    {0x02, 0x00},                    // 512, big endian
  }), Peer.Pdus[2]);
  // clang-format on
}

class ExplicitProposer : public TestEngine {
 public:
  int AddTransferSyntaxes(PresentationContext& context) override { return context.AddTransferSyntax(UID(kExplicitLE)); }
};

// A value large enough to travel whole, its bytes counting up.
Bytes LargeValue(size_t n) {
  Bytes value(n);
  for (size_t i = 0; i < n; ++i) value[i] = static_cast<unsigned char>(i * 7 + i / 251);
  return value;
}

// A data set ending in a large pixel value, as a sender cuts it: fragments of 16372
// bytes, two to a PDU, so that headers and the value are split across fragments, PDUs
// and reads. Received in implicit and explicit VR, the value is the one sent.
TEST(EngineLargeValues, ALargeValueIsReceivedWhole) {
  const Bytes pixels = LargeValue(300000);
  for (const char* syntax : {kImplicitLE, kExplicitLE}) {
    SCOPED_TRACE(syntax);
    const bool isExplicit = std::string(syntax) == kExplicitLE;
    // clang-format off
    const Bytes set = isExplicit ? Join({
      {0x28, 0x00, 0x10, 0x00}, Text("US"), LE16(2),        // (0028,0010) US, 2 bytes
      LE16(512),
      {0xE0, 0x7F, 0x10, 0x00}, Text("OW"), {0, 0}, LE32(300000),  // (7FE0,0010) OW, long form
      pixels,
    }) : Join({
      ImplicitElement(0x0028, 0x0010, LE16(512)),
      ImplicitElement(0x7FE0, 0x0010, pixels),
    });
    // clang-format on
    std::vector<Bytes> pdus;
    for (size_t at = 0; at < set.size();) {
      std::vector<Fragment> fragments;
      for (int k = 0; k < 2 && at < set.size(); ++k) {
        size_t n = std::min<size_t>(16372, set.size() - at);
        Bytes data(set.data() + at, set.data() + at + n);
        at += n;
        fragments.push_back({1, static_cast<uint8_t>(at == set.size() ? 0x02 : 0x00), data});
      }
      pdus.push_back(PDataPDU(fragments));
    }
    ScriptedPeer peer;
    uint16_t port = peer.Listen();
    peer.Accept().ReceivePDU().Send(AssociateAC("ENGINE", "PEER", {{1, 0, syntax}}, 16384));
    peer.Send(PDataPDU({{1, 0x03, kStoreCommand}}));
    for (const Bytes& pdu : pdus) peer.Send(pdu);
    peer.ReceivePDU().Send(kReleaseRP).WaitClosed();
    peer.Start();
    std::unique_ptr<TestEngine> engine(isExplicit ? new ExplicitProposer : new TestEngine);
    engine->SetApplicationContext(kAppContext);
    engine->AddAbstractSyntax(kSecondaryCapture);
    ASSERT_EQ(1, engine->RequestAssociation("127.0.0.1", PortText(port).c_str()));
    DICOMCommandObject command;
    ASSERT_EQ(1, engine->ReceiveMessage(&command));
    DICOMDataObject data;
    ASSERT_EQ(1, engine->ReceiveMessage(&data));
    EXPECT_EQ(512, data.GetUInt16(0x0028, 0x0010));
    VR* value = data.GetVR(0x7FE0, 0x0010);
    ASSERT_NE(nullptr, value);
    ASSERT_EQ(300000u, value->Length);
    const unsigned char* held = static_cast<unsigned char*>(value->Data);
    EXPECT_EQ(pixels, Bytes(held, held + 300000));
    engine->CloseAssociation();
    ASSERT_TRUE(peer.Finish()) << peer.Failure;
  }
}

// A large value the data set owns goes to the wire from its own memory, gathered with
// the PDU headers: the PDUs carry 4096 message bytes each and the message is the
// implicit encoding of the data set.
TEST_F(EngineTransfer, ALargeValueIsSentFromItsOwnMemory) {
  const Bytes pixels = LargeValue(200001);
  // clang-format off
  const Bytes expected = Join({
    ImplicitElement(0x0028, 0x0010, LE16(512)),
    LE16(0x7FE0), LE16(0x0010), LE32(200002),  // (7FE0,0010), the odd length padded
    pixels, {0x00},
  });
  // clang-format on
  const size_t pdus = (expected.size() + 4095) / 4096;
  Answer({{1, 0, kImplicitLE}});
  for (size_t i = 0; i < pdus; ++i) Peer.ReceivePDU();
  ThenRelease();
  TestEngine engine;
  Establish(engine, {kCTImage});
  DICOMDataObject data;
  data.SetUInt16(0x0028, 0x0010, 512, kUS);
  unsigned char* value = new unsigned char[pixels.size()];
  std::copy(pixels.begin(), pixels.end(), value);
  data.Push(new VR(0x7FE0, 0x0010, static_cast<uint32_t>(pixels.size()), static_cast<void*>(value)));
  EXPECT_EQ(1, engine.SendDataSet(&data, UID(kCTImage)));
  engine.CloseAssociation();
  ASSERT_TRUE(Peer.Finish()) << Peer.Failure;
  ASSERT_EQ(pdus + 2, Peer.Pdus.size());  // the request, the data set, the release
  Bytes message;
  for (size_t i = 1; i <= pdus; ++i) {
    const Bytes& pdu = Peer.Pdus[i];
    const size_t n = i < pdus ? 4096 : expected.size() - 4096 * (pdus - 1);
    ASSERT_EQ(pdu.size(), 12 + n) << i;
    // clang-format off
    EXPECT_EQ(Bytes(pdu.begin(), pdu.begin() + 12), Join({
      {0x04, 0x00},                                           // P-DATA-TF, reserved
      U32(static_cast<uint32_t>(n + 6)),                      // PDU length
      U32(static_cast<uint32_t>(n + 2)),                      // fragment length
      {0x01, static_cast<unsigned char>(i < pdus ? 0 : 2)},   // context 1, data set (+ last)
    })) << i;
    // clang-format on
    message.insert(message.end(), pdu.begin() + 12, pdu.end());
  }
  EXPECT_EQ(expected, message);
}

TEST_F(EngineTransfer, FragmentsShrinkToThePeersMaximumLength) {
  Answer({{1, 0, kImplicitLE}}, 1000);
  Peer.ReceivePDU().ReceivePDU().ReceivePDU();
  ThenRelease();
  TestEngine engine;
  Establish(engine, {kCTImage});
  DICOMDataObject data;
  data.SetText(0x0010, 0x0010, std::string(1992, 'A').c_str(), 0, 0);  // 2000 bytes encoded
  EXPECT_EQ(1, engine.SendDataSet(&data, UID(kCTImage)));
  engine.CloseAssociation();
  ASSERT_TRUE(Peer.Finish()) << Peer.Failure;
  ASSERT_EQ(5u, Peer.Pdus.size());
  EXPECT_EQ(1000u, Peer.Pdus[1].size() - 6);
  EXPECT_EQ(1000u, Peer.Pdus[2].size() - 6);
  EXPECT_EQ(18u, Peer.Pdus[3].size() - 6);  // 12 bytes left
  EXPECT_EQ(0x02, Peer.Pdus[3][11]);
}

TEST_F(EngineTransfer, ANeverProposedAbstractSyntaxFailsBeforeEncoding) {
  Answer({{1, 0, kImplicitLE}});
  ThenRelease();
  TestEngine engine;
  Establish(engine, {kVerification});
  DICOMCommandObject command;
  FillEcho(command);
  EXPECT_EQ(0, engine.SendCommand(&command, UID(kCTImage)));
  EXPECT_NE(nullptr, command.GetVR(0x0000, 0x0100));  // untouched
  engine.CloseAssociation();
  EXPECT_EQ(0, engine.SendCommand(&command, UID(kVerification)));  // not connected
  ASSERT_TRUE(Peer.Finish()) << Peer.Failure;
  ASSERT_EQ(2u, Peer.Pdus.size());
  EXPECT_EQ(kReleaseRQ, Peer.Pdus[1]);  // nothing in between
}

TEST_F(EngineTransfer, ACommandAndItsDataSetInOnePDUAreTwoReceives) {
  Answer({{1, 0, kImplicitLE}});
  Peer.Send(PDataPDU({{1, 0x03, kStoreCommand}, {1, 0x02, kRowsDataSet}}));
  // A command split over two PDUs.
  Bytes first(kEchoCommand.begin(), kEchoCommand.begin() + 30);
  Bytes rest(kEchoCommand.begin() + 30, kEchoCommand.end());
  Peer.Send(PDataPDU({{1, 0x01, first}})).Send(PDataPDU({{1, 0x03, rest}}));
  ThenRelease();
  TestEngine engine;
  Establish(engine, {kCTImage});

  DICOMCommandObject command;
  ASSERT_EQ(1, engine.ReceiveMessage(&command));
  EXPECT_EQ(0x0001, command.GetUInt16(0x0000, 0x0100));
  VR* syntax = command.GetVR(0x0002, 0x0010);
  ASSERT_NE(nullptr, syntax);
  EXPECT_EQ(17u, syntax->Length);
  EXPECT_EQ(std::string(kImplicitLE), std::string(static_cast<char*>(syntax->Data), 17));
  EXPECT_NE(0, engine.PDataTF::Length);  // the data set's fragment is still to come

  DICOMDataObject data;
  ASSERT_EQ(1, engine.ReceiveMessage(&data));
  EXPECT_EQ(512, data.GetUInt16(0x0028, 0x0010));
  EXPECT_EQ(0, engine.PDataTF::Length);

  DICOMCommandObject echo;
  ASSERT_EQ(1, engine.ReceiveMessage(&echo));
  EXPECT_EQ(0x0030, echo.GetUInt16(0x0000, 0x0100));
  EXPECT_EQ(0x0101, echo.GetUInt16(0x0000, 0x0800));
  engine.CloseAssociation();
  ASSERT_TRUE(Peer.Finish()) << Peer.Failure;
}

// CPU time this thread has used so far, in seconds.
double ThreadCpuSeconds() {
  rusage used{};
  getrusage(RUSAGE_THREAD, &used);
  return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
         static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

// With a socket time-out of 0 the engine waits for a silent peer without limit, and
// without keeping a processor busy meanwhile: the message that comes after the silence
// is received. (Only a busy loop uses anything like the silence in CPU time.)
TEST_F(EngineTransfer, ATimeOutOfZeroWaitsForASilentPeerWithoutSpinning) {
  Answer({{1, 0, kImplicitLE}});
  Peer.Gate().Send(kEchoCommandPDU);
  ThenRelease();
  TestEngine engine;
  Establish(engine, {kVerification});
  engine.link.SetTimeout(0);

  int received = -1;
  double cpu = 0;
  std::thread receiver([&] {
    DICOMCommandObject command;
    received = engine.ReceiveMessage(&command);
    cpu = ThreadCpuSeconds();
  });
  const double silence = 1.0;
  std::this_thread::sleep_for(std::chrono::duration<double>(silence));
  Peer.OpenGate();
  receiver.join();
  EXPECT_EQ(1, received);
  EXPECT_LT(cpu, silence / 4) << "the wait kept a processor busy";
  engine.CloseAssociation();
  ASSERT_TRUE(Peer.Finish()) << Peer.Failure;
}

TEST_F(EngineTransfer, WhatTheDecoderLeavesOfAMessageIsDropped) {
  Answer({{1, 0, kImplicitLE}});
  // A sequence delimiter ends the top level early; the bytes after it are no element of
  // the next message.
  Bytes delimited = Join({kStoreCommand, {0xFE, 0xFF, 0xDD, 0xE0}, LE32(0), ImplicitElement(0x0000, 0x0700, LE16(9))});
  Peer.Send(PDataPDU({{1, 0x03, delimited}})).Send(PDataPDU({{1, 0x03, kEchoCommand}}));
  ThenRelease();
  TestEngine engine;
  Establish(engine, {kVerification});
  DICOMCommandObject first;
  ASSERT_EQ(1, engine.ReceiveMessage(&first));
  EXPECT_EQ(nullptr, first.GetVR(0x0000, 0x0700));
  DICOMCommandObject second;
  ASSERT_EQ(1, engine.ReceiveMessage(&second));
  EXPECT_EQ(nullptr, second.GetVR(0x0000, 0x0700));
  EXPECT_EQ(0x0030, second.GetUInt16(0x0000, 0x0100));
  engine.CloseAssociation();
  ASSERT_TRUE(Peer.Finish()) << Peer.Failure;
}

// The peer's release request is answered, and then nothing more is sent: the engine
// waits for the peer's close (or, from a peer that stays, the association time-out).
TEST_F(EngineTransfer, ThePeersReleaseRequestIsAnsweredAndNothingFollows) {
  for (bool peerCloses : {true, false}) {
    SCOPED_TRACE(peerCloses ? "the peer closes" : "the peer stays");
    ScriptedPeer peer;
    uint16_t port = peer.Listen();
    peer.Accept().ReceivePDU().Send(AssociateAC("ENGINE", "PEER", {{1, 0, kImplicitLE}}));
    peer.Send(PDataPDU({{1, 0x01, kEchoCommand}}))  // a message begun, never finished
        .Send(kReleaseRQ)
        .ReceivePDU()
        .End(peerCloses);
    peer.Start();
    TestEngine engine;
    engine.AddAbstractSyntax(kVerification);
    engine.AssociationTimeOut = 1;
    ASSERT_EQ(1, engine.RequestAssociation("127.0.0.1", PortText(port).c_str()));
    DICOMCommandObject command;
    EXPECT_EQ(0, engine.ReceiveMessage(&command));
    EXPECT_FALSE(engine.IsConnected());
    EXPECT_EQ(0u, engine.MsgBuffer.InputCount());
    DICOMCommandObject response;
    EXPECT_EQ(0, engine.SendCommand(&response, UID(kVerification)));
    engine.CloseAssociation();
    ASSERT_TRUE(peer.Finish()) << peer.Failure;
    ASSERT_EQ(2u, peer.Pdus.size());
    EXPECT_EQ(kReleaseRP, peer.Pdus[1]);
    EXPECT_TRUE(peer.Tail.empty());
  }
}

// Everything else the peer may send while a message is expected ends the association:
// with the service provider's A-ABORT when the PDU arrived but has no place here or
// cannot be used (the reason saying which), with a plain close when the peer ended it or
// its bytes never all came.
TEST_F(EngineTransfer, OtherPDUsEndTheAssociation) {
  struct Case {
    const char* name;
    Bytes sent;
    bool peerCloses;  // after sending; else the peer waits for the engine's close
    Bytes answer;     // what the engine sends before its close
  };
  Bytes request = AssociateRQ("ENGINE", "PEER", {{1, kVerification, {kImplicitLE}}});
  Bytes pdata = PDataPDU({{1, 0x03, kEchoCommand}});
  // clang-format off
  const std::vector<Case> cases = {
    {"A-ASSOCIATE-RQ",          request,                                              false, kUnexpectedPDUAbort},
    {"A-ASSOCIATE-AC",          AssociateAC("ENGINE", "PEER", {{1, 0, kImplicitLE}}), false, kUnexpectedPDUAbort},
    {"A-ASSOCIATE-RJ",          {0x03, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x01, 0x01}, false, kUnexpectedPDUAbort},
    {"PDU type 0",              Fill(10, 0x00),                                       false, kUnrecognizedPDUAbort},
    {"PDU type 9",              {0x09, 0x00, 0x00, 0x00, 0x00, 0x00},                 false, kUnrecognizedPDUAbort},
    {"A-RELEASE-RP",            kReleaseRP,                                           false, kUnexpectedPDUAbort},
    {"A-ABORT",                 AbortPDU(0, 0),                                       false, {}},
    {"A-RELEASE-RQ of length 10", Join({{0x05, 0x00}, U32(10), Fill(10, 0x00)}),      false, kInvalidPDUAbort},
    {"A-ABORT of length 10",    Join({{0x07, 0x00}, U32(10), Fill(10, 0x00)}),        false, kInvalidPDUAbort},
    {"P-DATA-TF without a fragment", {0x04, 0x00, 0x00, 0x00, 0x00, 0x00},            false, kInvalidPDUAbort},
    {"fragment of length 1",    Join({{0x04, 0x00}, U32(5), U32(1), {0x01}}),         false, kInvalidPDUAbort},
    {"fragment past its PDU",   Join({{0x04, 0x00}, U32(10), U32(8), {0x01, 0x03}, Fill(6, 0x00)}), false, kInvalidPDUAbort},
    {"unaccepted context 9",    PDataPDU({{9, 0x03, kEchoCommand}}),                  false, kInvalidPDUAbort},
    {"PDU header cut short",    {0x04, 0x00, 0x00},                                   true,  {}},
    {"fragment cut short",      Bytes(pdata.begin(), pdata.begin() + 40),             true,  {}},
    {"A-RELEASE-RQ cut short",  {0x05, 0x00, 0x00, 0x00},                             true,  {}},
    {"A-ASSOCIATE-RQ cut short", Bytes(request.begin(), request.begin() + 80),        true,  {}},
    // The first fragment of a message, then silence until the engine's time-out.
    {"message never finished",  PDataPDU({{1, 0x01, kEchoCommand}}),                  false, {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    uint16_t port = peer.Listen();
    peer.Accept()
        .ReceivePDU()
        .Send(AssociateAC("ENGINE", "PEER", {{1, 0, kImplicitLE}}))
        .Send(c.sent)
        .End(c.peerCloses);
    peer.Start();
    TestEngine engine;
    engine.AddAbstractSyntax(kVerification);
    SetUniqueCounter(1);
    ASSERT_EQ(1, engine.RequestAssociation("127.0.0.1", PortText(port).c_str()));
    engine.link.TimeOut = 1;
    DICOMCommandObject command;
    EXPECT_EQ(0, engine.ReceiveMessage(&command));
    EXPECT_FALSE(engine.IsConnected());
    EXPECT_EQ(0, engine.PDataTF::Length);
    EXPECT_EQ(0u, engine.MsgBuffer.InputCount());
    EXPECT_EQ(0u, engine.InputCount());
    ASSERT_TRUE(peer.Finish()) << peer.Failure;
    EXPECT_EQ(c.answer, peer.Tail);
  }
}

// Accepts implicit VR little endian and explicit VR big endian.
class BigEndianAcceptor : public TestEngine {
 public:
  int AcceptTransferSyntax(TransferSyntax& item) override {
    return item.Value == kExplicitBE || PDU_Service::AcceptTransferSyntax(item);
  }
};

TEST(EngineEncode, TheTransferSyntaxTableOrderBreaksTies) {
  uint16_t port = 0;
  int listener = LoopbackListener(&port);
  ASSERT_GE(listener, 0);
  ScriptedPeer peer;
  peer.Connect(port)
      .Send(AssociateRQ("ENGINE", "PEER", {{1, kCTImage, {kExplicitBE}}, {3, kCTImage, {kImplicitLE}}}))
      .ReceivePDU()
      .ReceivePDU()
      .ReceivePDU()
      .Send(kReleaseRP)
      .WaitClosed();
  peer.Start();
  BigEndianAcceptor engine;
  ASSERT_EQ(1, engine.AcceptOnSocket(AcceptOne(listener)));
  UID syntax;
  ASSERT_EQ(1, engine.FindTransferSyntaxOfContext(1, syntax));
  EXPECT_STREQ(kExplicitBE, syntax.Chars());
  EXPECT_EQ(3, engine.FindContextByTransferSyntax(UID(kImplicitLE)));
  DICOMDataObject data;
  data.SetUInt16(0x0028, 0x0010, 512, kUS);
  EXPECT_EQ(1, engine.SendDataSet(&data, UID(kCTImage)));
  engine.CloseAssociation();
  ASSERT_TRUE(peer.Finish()) << peer.Failure;
  ASSERT_EQ(3u, peer.Pdus.size());
  EXPECT_EQ(Join({{0x04, 0x00}, U32(16), U32(12), {0x03, 0x02}, kRowsDataSet}), peer.Pdus[1]);
  close(listener);
}

}  // namespace
