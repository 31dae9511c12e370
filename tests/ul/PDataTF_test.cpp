#include "ul/PDataTF.h"

#include <gtest/gtest.h>

#include <string>

#include "ul/WireBuffer.h"

namespace {

// n message bytes counting up from `first`.
Bytes Message(size_t n, unsigned char first = 0) {
  Bytes m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(first + i);
  return m;
}

void Encode(PDataTF& pdata, const Bytes& message, uint8_t id, uint8_t header) {
  if (!message.empty())
    pdata.MsgBuffer.WriteBytes(message.data(), static_cast<uint32_t>(message.size()));
  pdata.PresentationContextID = id;
  pdata.MsgHeader = header;
}

// Everything the message buffer holds on its input side.
Bytes Received(PDataTF& pdata) {
  Bytes got(static_cast<size_t>(pdata.MsgBuffer.InputCount));
  if (!got.empty()) pdata.MsgBuffer.ReadBytes(got.data(), static_cast<uint32_t>(got.size()));
  return got;
}

// One fragment: item length, context ID, control header, data.
Bytes Fragment(uint8_t id, uint8_t header, const Bytes& data) {
  return Join({U32(static_cast<uint32_t>(data.size()) + 2), {id, header}, data});
}

// A P-DATA-TF PDU around the given fragments.
Bytes PDU(const Bytes& fragments) {
  return Join({{0x04, 0x00}, U32(static_cast<uint32_t>(fragments.size())), fragments});
}

struct PDUShape {
  uint32_t pduLength;
  uint32_t itemLength;
  uint8_t header;
};

// Splits written bytes into PDUs, checking each header; returns the message bytes.
Bytes Unframe(const Bytes& out, std::vector<PDUShape>& shapes, uint8_t id) {
  Bytes message;
  size_t at = 0;
  while (at < out.size()) {
    EXPECT_EQ(out[at], 0x04);
    EXPECT_EQ(out[at + 1], 0x00);
    uint32_t pduLength = uint32_t{out[at + 2]} << 24 | uint32_t{out[at + 3]} << 16 |
                         uint32_t{out[at + 4]} << 8 | out[at + 5];
    uint32_t itemLength = uint32_t{out[at + 6]} << 24 | uint32_t{out[at + 7]} << 16 |
                          uint32_t{out[at + 8]} << 8 | out[at + 9];
    EXPECT_EQ(out[at + 10], id);
    shapes.push_back({pduLength, itemLength, out[at + 11]});
    message.insert(message.end(), out.begin() + at + 12, out.begin() + at + 6 + pduLength);
    at += 6 + pduLength;
  }
  EXPECT_EQ(at, out.size());
  return message;
}

}  // namespace

TEST(PDataTF, CommandOf88BytesIsOnePDUOf100) {
  const Bytes command = Message(88);
  // clang-format off
  const Bytes expected = Join({
    {0x04, 0x00},             //  0: type 4, reserved
    {0x00, 0x00, 0x00, 0x5E}, //  2: PDU length 94
    {0x00, 0x00, 0x00, 0x5A}, //  6: fragment item length 90
    {0x01},                   // 10: presentation context ID
    {0x03},                   // 11: control header: command, last fragment
    command,                  // 12: the 88 message bytes
  });
  // clang-format on
  PDataTF pdata;
  pdata.Length = 17;
  Encode(pdata, command, 1, kMsgHeaderCommand);
  WireBuffer wire;
  EXPECT_EQ(pdata.Write(wire), 1);
  EXPECT_EQ(wire.Out, expected);
  EXPECT_EQ(wire.Out.size(), 100u);
  EXPECT_EQ(pdata.Length, 17);  // the receive count survives a send
  EXPECT_EQ(pdata.MsgBuffer.OutputCount, 0u);

  // And back: one read completes the command.
  PDataTF in;
  WireBuffer back(expected);
  ASSERT_EQ(back.ReadType(), 0x04);
  ASSERT_EQ(in.Read(back), 1);
  EXPECT_EQ(in.MsgStatus, 1);
  EXPECT_EQ(in.PresentationContextID, 1);
  EXPECT_EQ(in.PDV.MsgHeader, 3);
  EXPECT_EQ(in.Length, 0);
  EXPECT_EQ(Received(in), command);
}

TEST(PDataTF, FragmentSizes) {
  struct Case {
    uint32_t messageBytes;
    uint32_t peerMaxLength;
    std::vector<PDUShape> shapes;
  };
  const Case cases[] = {
      {10000, 0, {{4102, 4098, 0}, {4102, 4098, 0}, {1814, 1810, 2}}},
      {10000, 16384, {{4102, 4098, 0}, {4102, 4098, 0}, {1814, 1810, 2}}},
      {8192, 4102, {{4102, 4098, 0}, {4102, 4098, 2}}},
      // A peer that takes less than a full fragment gets fragments that fit it.
      {2500, 1000, {{1000, 996, 0}, {1000, 996, 0}, {518, 514, 2}}},
      {2, 7, {{7, 3, 0}, {7, 3, 2}}},
      {1, 0, {{7, 3, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.messageBytes) + " bytes, peer maximum " +
                 std::to_string(c.peerMaxLength));
    const Bytes message = Message(c.messageBytes, 7);
    PDataTF pdata;
    pdata.PeerMaxLength = c.peerMaxLength;
    Encode(pdata, message, 5, 0);
    WireBuffer wire;
    EXPECT_EQ(pdata.Write(wire), 1);
    std::vector<PDUShape> shapes;
    EXPECT_EQ(Unframe(wire.Out, shapes, 5), message);
    ASSERT_EQ(shapes.size(), c.shapes.size());
    for (size_t i = 0; i < shapes.size(); ++i) {
      EXPECT_EQ(shapes[i].pduLength, c.shapes[i].pduLength) << i;
      EXPECT_EQ(shapes[i].itemLength, c.shapes[i].itemLength) << i;
      EXPECT_EQ(shapes[i].header, c.shapes[i].header) << i;
    }
  }
}

TEST(PDataTF, PeerMaximumWithoutRoomForDataSendsNothing) {
  PDataTF pdata;
  pdata.PeerMaxLength = 6;
  Encode(pdata, Message(10), 1, 1);
  WireBuffer wire;
  EXPECT_EQ(pdata.Write(wire), 0);
  EXPECT_TRUE(wire.Out.empty());
  EXPECT_EQ(pdata.MsgBuffer.OutputCount, 0u);
}

TEST(PDataTF, EmptyMessageSendsNothing) {
  PDataTF pdata;
  Encode(pdata, {}, 1, 1);
  WireBuffer wire;
  EXPECT_EQ(pdata.Write(wire), 1);
  EXPECT_TRUE(wire.Out.empty());
  EXPECT_EQ(wire.Sends, 0);
}

TEST(PDataTF, LargeMessageIsGatheredIntoFewSendsAndReadsBack) {
  const Bytes message = Message(1000000, 3);
  PDataTF pdata;
  Encode(pdata, message, 9, 0);
  WireBuffer wire;
  ASSERT_EQ(pdata.Write(wire), 1);
  std::vector<PDUShape> shapes;
  EXPECT_EQ(Unframe(wire.Out, shapes, 9), message);
  EXPECT_EQ(shapes.size(), 245u);
  // Far fewer sends than PDUs: the PDUs leave in batches.
  EXPECT_LT(wire.Sends, 100);

  // Receiving gathers the 245 PDUs into one message again.
  PDataTF in;
  WireBuffer back(wire.Out);
  int reads = 0;
  do {
    ASSERT_EQ(back.ReadType(), 0x04);
    ASSERT_EQ(in.Read(back), 1);
    ++reads;
  } while (!in.MsgStatus);
  EXPECT_EQ(reads, 245);
  EXPECT_EQ(back.Unread(), 0u);
  EXPECT_EQ(in.PresentationContextID, 9);
  EXPECT_EQ(Received(in), message);
}

TEST(PDataTF, MessageSpanningTwoPDUs) {
  const Bytes wire =
      Join({PDU(Fragment(3, 0x00, Message(5))), PDU(Fragment(3, 0x02, Message(3, 5)))});
  PDataTF in;
  WireBuffer stream(wire);
  ASSERT_EQ(stream.ReadType(), 0x04);
  ASSERT_EQ(in.Read(stream), 1);
  EXPECT_EQ(in.MsgStatus, 0);  // the engine reads the next PDU
  EXPECT_EQ(in.Length, 0);
  ASSERT_EQ(stream.ReadType(), 0x04);
  ASSERT_EQ(in.Read(stream), 1);
  EXPECT_EQ(in.MsgStatus, 1);
  EXPECT_EQ(in.PresentationContextID, 3);
  EXPECT_EQ(Received(in), Message(8));
}

TEST(PDataTF, CommandAndDataSetInOnePDU) {
  const Bytes command = Message(20);
  const Bytes data = Message(30, 100);
  const Bytes wire =
      Join({PDU(Join({Fragment(1, 0x03, command), Fragment(1, 0x02, data)})), {0x05}});
  PDataTF in;
  WireBuffer stream(wire);
  ASSERT_EQ(stream.ReadType(), 0x04);
  ASSERT_EQ(in.Read(stream), 1);
  EXPECT_EQ(in.MsgStatus, 1);
  EXPECT_EQ(in.PDV.MsgHeader, 0x03);
  EXPECT_EQ(in.Length, 36);  // the data-set fragment is still unconsumed
  EXPECT_EQ(Received(in), command);
  // The next read continues inside the PDU, without a new header.
  ASSERT_EQ(in.Read(stream), 1);
  EXPECT_EQ(in.MsgStatus, 1);
  EXPECT_EQ(in.PDV.MsgHeader, 0x02);
  EXPECT_EQ(in.Length, 0);
  EXPECT_EQ(Received(in), data);
  EXPECT_EQ(stream.ReadType(), 0x05);
}

TEST(PDataTF, MalformedOrTruncatedFragmentsFailAndDropTheMessage) {
  struct Case {
    const char* name;
    Bytes pdu;  // after a first PDU holding part of the message
  };
  const Case cases[] = {
      {"item length 1", PDU(Join({U32(1), {0x01}}))},
      {"item length 0", PDU(Join({U32(0), Fill(4, 0)}))},
      // The fragment and its 4-byte length need 14 bytes; the PDU holds 13.
      {"fragment past its PDU",
       Join({{0x04, 0x00}, U32(13), U32(10), {0x01, 0x02}, Message(8), Fill(1, 0)})},
      {"fragment into the next PDU",
       Join({{0x04, 0x00}, U32(6), U32(10), {0x01, 0x02}, Message(8)})},
      {"fragment data cut short", Join({{0x04, 0x00}, U32(14), U32(10), {0x01, 0x02}, Message(5)})},
      {"fragment header cut short", Join({{0x04, 0x00}, U32(14), U32(10), {0x01}})},
      {"item length cut short", Join({{0x04, 0x00}, U32(14), {0x00, 0x00}})},
      {"PDU length cut short", {0x04, 0x00, 0x00}},
      {"PDU length above 2^31 - 1",
       Join({{0x04, 0x00}, U32(0x80000000u), Fragment(1, 2, Message(4))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PDataTF in;
    WireBuffer stream(Join({PDU(Fragment(1, 0x00, Message(16))), c.pdu}));
    ASSERT_EQ(stream.ReadType(), 0x04);
    ASSERT_EQ(in.Read(stream), 1);
    ASSERT_EQ(in.MsgBuffer.InputCount, 16u);
    ASSERT_EQ(stream.ReadType(), 0x04);
    EXPECT_EQ(in.Read(stream), 0);
    EXPECT_EQ(in.MsgBuffer.InputCount, 0u);
    EXPECT_EQ(in.MsgStatus, 0);
    EXPECT_EQ(in.Length, 0);
  }
}

TEST(PDataTF, MessagePast4GiBFails) {
  PDataTF in;
  // Stands for a message of almost 4 GiB already gathered.
  in.MsgBuffer.InputCount = kMaxMessageBytes - 3;
  WireBuffer stream(PDU(Fragment(1, 0x02, Message(4))));
  stream.ReadType();
  EXPECT_EQ(in.Read(stream), 0);
  EXPECT_EQ(in.MsgBuffer.InputCount, 0u);

  PDataTF fits;
  fits.MsgBuffer.InputCount = kMaxMessageBytes - 4;
  WireBuffer exact(PDU(Fragment(1, 0x02, Message(4))));
  exact.ReadType();
  EXPECT_EQ(fits.Read(exact), 1);
  fits.MsgBuffer.DiscardAll();
}
