#include "ul/PDataTF.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "encoding/TransferSyntaxTable.h"
#include "tests/ul/WireBufferTestSupport.h"

namespace {

// n message bytes counting up from `first`.
Bytes Message(size_t n, unsigned char first = 0) {
  Bytes m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(first + i);
  return m;
}

void Encode(PDataTF& pdata, const Bytes& message, uint8_t id, uint8_t header) {
  if (!message.empty()) pdata.MsgBuffer.WriteBytes(message.data(), static_cast<uint32_t>(message.size()));
  pdata.PresentationContextID = id;
  pdata.MsgHeader = header;
}

// Everything the message buffer holds on its input side.
Bytes Received(PDataTF& pdata) {
  Bytes got(static_cast<size_t>(pdata.MsgBuffer.InputCount()));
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
    uint32_t pduLength =
        uint32_t{out[at + 2]} << 24 | uint32_t{out[at + 3]} << 16 | uint32_t{out[at + 4]} << 8 | out[at + 5];
    uint32_t itemLength =
        uint32_t{out[at + 6]} << 24 | uint32_t{out[at + 7]} << 16 | uint32_t{out[at + 8]} << 8 | out[at + 9];
    EXPECT_EQ(out[at + 10], id);
    shapes.push_back({pduLength, itemLength, out[at + 11]});
    message.insert(message.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 12),
                   out.begin() + static_cast<std::ptrdiff_t>(at + 6 + pduLength));
    at += 6 + pduLength;
  }
  EXPECT_EQ(at, out.size());
  return message;
}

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
  EXPECT_EQ(pdata.MsgBuffer.OutputCount(), 0u);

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
    SCOPED_TRACE(std::to_string(c.messageBytes) + " bytes, peer maximum " + std::to_string(c.peerMaxLength));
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
  EXPECT_EQ(pdata.MsgBuffer.OutputCount(), 0u);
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

// A send that fails fails the message: Write says so, sends no more of it and drops the
// rest, whether the first, a middle or the last batch failed.
TEST(PDataTF, AFailedSendFailsTheMessage) {
  const Bytes message = Message(1000000, 3);
  WireBuffer whole;
  {
    PDataTF pdata;
    Encode(pdata, message, 9, 0);
    ASSERT_EQ(pdata.Write(whole), 1);
  }
  for (int taken : {0, 1, whole.Sends - 1}) {
    SCOPED_TRACE(taken);
    PDataTF pdata;
    pdata.Length = 77;
    Encode(pdata, message, 9, 0);
    WireBuffer wire;
    wire.SendsTaken = taken;
    EXPECT_EQ(pdata.Write(wire), 0);
    EXPECT_EQ(wire.Refused, 1);
    EXPECT_EQ(wire.Sends, taken);
    EXPECT_EQ(Bytes(whole.Out.begin(), whole.Out.begin() + static_cast<std::ptrdiff_t>(wire.Out.size())), wire.Out);
    EXPECT_EQ(pdata.MsgBuffer.OutputCount(), 0u);
    EXPECT_EQ(pdata.Length, 77);
  }
}

TEST(PDataTF, MessageSpanningTwoPDUs) {
  const Bytes wire = Join({PDU(Fragment(3, 0x00, Message(5))), PDU(Fragment(3, 0x02, Message(3, 5)))});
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
  const Bytes wire = Join({PDU(Join({Fragment(1, 0x03, command), Fragment(1, 0x02, data)})), {0x05}});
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
    PDataReadResult result;
  };
  const Case cases[] = {
      {"item length 1", PDU(Join({U32(1), {0x01}})), kPDataUnusable},
      {"item length 0", PDU(Join({U32(0), Fill(4, 0)})), kPDataUnusable},
      // The fragment and its 4-byte length need 14 bytes; the PDU holds 13.
      {"fragment past its PDU", Join({{0x04, 0x00}, U32(13), U32(10), {0x01, 0x02}, Message(8), Fill(1, 0)}),
       kPDataUnusable},
      {"fragment into the next PDU", Join({{0x04, 0x00}, U32(6), U32(10), {0x01, 0x02}, Message(8)}), kPDataUnusable},
      {"fragment data cut short", Join({{0x04, 0x00}, U32(14), U32(10), {0x01, 0x02}, Message(5)}), kPDataCutShort},
      {"fragment header cut short", Join({{0x04, 0x00}, U32(14), U32(10), {0x01}}), kPDataCutShort},
      {"item length cut short", Join({{0x04, 0x00}, U32(14), {0x00, 0x00}}), kPDataCutShort},
      {"PDU length cut short", {0x04, 0x00, 0x00}, kPDataCutShort},
      {"PDU length above 2^31 - 1", Join({{0x04, 0x00}, U32(0x80000000u), Fragment(1, 2, Message(4))}), kPDataUnusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PDataTF in;
    WireBuffer stream(Join({PDU(Fragment(1, 0x00, Message(16))), c.pdu}));
    ASSERT_EQ(stream.ReadType(), 0x04);
    ASSERT_EQ(in.Read(stream), 1);
    ASSERT_EQ(in.MsgBuffer.InputCount(), 16u);
    ASSERT_EQ(stream.ReadType(), 0x04);
    EXPECT_EQ(in.Read(stream), c.result);
    EXPECT_EQ(in.MsgBuffer.InputCount(), 0u);
    EXPECT_EQ(in.MsgStatus, 0);
    EXPECT_EQ(in.Length, 0);
  }
}

TEST(PDataTF, MessagePast4GiBFails) {
  PDataTF in;
  // Stands for a message of almost 4 GiB already gathered.
  in.MsgBuffer.SetInputCountForTest(kMaxMessageBytes - 3);
  WireBuffer stream(PDU(Fragment(1, 0x02, Message(4))));
  stream.ReadType();
  EXPECT_EQ(in.Read(stream), kPDataUnusable);
  EXPECT_EQ(in.MsgBuffer.InputCount(), 0u);

  PDataTF fits;
  fits.MsgBuffer.SetInputCountForTest(kMaxMessageBytes - 4);
  WireBuffer exact(PDU(Fragment(1, 0x02, Message(4))));
  exact.ReadType();
  EXPECT_EQ(fits.Read(exact), 1);
  fits.MsgBuffer.DiscardAll();
}

// ---- Large values of received data sets -------------------------------------------------

Bytes LE16(uint32_t v) { return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)}; }
Bytes LE32(uint32_t v) { return Join({LE16(v), LE16(v >> 16)}); }
// Element headers and values in little endian.
Bytes Implicit(uint16_t group, uint16_t element, const Bytes& value, uint32_t length) {
  return Join({LE16(group), LE16(element), LE32(length), value});
}
Bytes Implicit(uint16_t group, uint16_t element, const Bytes& value) {
  return Implicit(group, element, value, static_cast<uint32_t>(value.size()));
}
Bytes ExplicitShort(uint16_t group, uint16_t element, const char* vr, const Bytes& value) {
  return Join({LE16(group), LE16(element), Text(vr), LE16(static_cast<uint32_t>(value.size())), value});
}
Bytes ExplicitLong(uint16_t group, uint16_t element, const char* vr, const Bytes& value, uint32_t length) {
  return Join({LE16(group), LE16(element), Text(vr), {0, 0}, LE32(length), value});
}

// A P-DATA-TF whose accepted transfer syntax is given by the test.
class SyntaxPDataTF : public PDataTF {
 public:
  explicit SyntaxPDataTF(int code) : Code(code) {}
  int MessageSyntaxCode(uint8_t) override { return Code; }
  int Code;
};

// The message cut into fragments of the given sizes (the last size repeats), `perPDU`
// fragments to a PDU, the last fragment marked; `header` is the command bit.
Bytes Fragmented(const Bytes& message, const std::vector<size_t>& sizes, size_t perPDU, uint8_t header = 0) {
  Bytes wire;
  Bytes fragments;
  size_t inPDU = 0;
  for (size_t at = 0, i = 0; at < message.size(); ++i) {
    size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], message.size() - at);
    Bytes data(message.begin() + static_cast<std::ptrdiff_t>(at),
               message.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    fragments = Join({fragments, Fragment(1, static_cast<uint8_t>(header | (at == message.size() ? 2 : 0)), data)});
    if (++inPDU == perPDU || at == message.size()) {
      wire = Join({wire, PDU(fragments)});
      fragments.clear();
      inPDU = 0;
    }
  }
  return wire;
}

// Reads PDUs until the message is complete.
void ReceiveAll(PDataTF& in, WireBuffer& stream) {
  do {
    ASSERT_EQ(stream.ReadType(), 0x04);
    ASSERT_EQ(in.Read(stream), 1);
  } while (!in.MsgStatus);
}

// Reads the message from the message buffer: the bytes before each of `values` (offset
// and length) as any reader would, each value by taking its chunk whole when it has one
// of its own. Returns the bytes; `whole` tells which values came whole.
Bytes ReadBack(PDataTF& in, const std::vector<std::pair<size_t, uint32_t>>& values, std::vector<bool>& whole) {
  Bytes got;
  for (const auto& value : values) {
    Bytes before(value.first - got.size());
    if (!before.empty()) {
      EXPECT_EQ(in.MsgBuffer.ReadBytes(before.data(), static_cast<uint32_t>(before.size())), 1);
    }
    got = Join({got, before});
    Bytes bytes(value.second);
    unsigned char* taken = in.MsgBuffer.TakeInputChunk(value.second);
    whole.push_back(taken != nullptr);
    if (taken)
      std::copy(taken, taken + value.second, bytes.begin());
    else
      EXPECT_EQ(in.MsgBuffer.ReadBytes(bytes.data(), value.second), 1);
    delete[] taken;
    got = Join({got, bytes});
  }
  return Join({got, Received(in)});
}

// Each large value of a data set arrives in an input chunk of exactly its (even) length,
// which a reader takes over whole: with its header split across fragments and PDUs, in
// fragments of any size, in implicit and explicit VR little endian.
TEST(PDataTFLargeValues, ArriveInChunksOfTheirOwn) {
  const Bytes big = Message(100001);  // odd: the reader takes the pad byte after it too
  const Bytes other = Message(70000, 7);
  const Bytes implicitSet = Join({
      Implicit(0x0008, 0x0016, Text("1.2.3.44")),
      Implicit(0x0028, 0x0010, LE16(512)),
      Implicit(0x7FE0, 0x0010, Join({big, {0x00}}), 100001),
      Implicit(0x7FE1, 0x0010, other),
      Implicit(0x7FE3, 0x0001, LE16(1)),
  });
  const Bytes explicitSet = Join({
      Implicit(0x0000, 0x0000, LE32(0)),  // the command group: implicit in every stream
      ExplicitShort(0x0008, 0x0016, "UI", Text("1.2.3.44")),
      ExplicitLong(0x0009, 0x0010, "UN", Message(600), 600),  // long form, small
      ExplicitLong(0x7FE0, 0x0010, "OW", Join({big, {0x00}}), 100001),
      ExplicitLong(0x7FE1, 0x0010, "OB", other, 70000),
      ExplicitShort(0x7FE3, 0x0001, "US", LE16(1)),
  });
  struct Case {
    const char* name;
    int code;
    const Bytes* set;
    std::vector<size_t> sizes;
    size_t perPDU;
  };
  const Case cases[] = {
      {"implicit, 4096 per fragment", kImplicitLittleEndian, &implicitSet, {4096}, 1},
      {"implicit, headers cut every 3 bytes", kImplicitLittleEndian, &implicitSet, {3, 3, 3, 5, 7, 16372}, 4},
      {"implicit, one fragment", kImplicitLittleEndian, &implicitSet, {1000000}, 1},
      {"explicit, 16372 per fragment", kExplicitLittleEndian, &explicitSet, {16372}, 2},
      {"explicit, headers cut every 5 bytes", kExplicitLittleEndian, &explicitSet, {5, 5, 5, 5, 5, 5, 5, 1, 4093}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes& set = *c.set;
    const size_t header = c.code == kImplicitLittleEndian ? 8 : 12;
    // Where the two large values begin: before the other value and the last element.
    const size_t first = set.size() - 10 - (header + 70000) - 100002;
    const std::vector<std::pair<size_t, uint32_t>> values = {{first, 100002}, {first + 100002 + header, 70000}};
    SyntaxPDataTF in(c.code);
    WireBuffer stream(Fragmented(set, c.sizes, c.perPDU));
    ReceiveAll(in, stream);
    std::vector<bool> whole;
    EXPECT_EQ(ReadBack(in, values, whole), set);
    EXPECT_EQ(whole, (std::vector<bool>{true, true}));
  }
}

// What the finder does not follow is received as any other bytes: after an undefined
// length, an item at the top, in big endian or an unknown syntax, and in a command.
TEST(PDataTFLargeValues, WhatIsNotFollowedArrivesAsItCame) {
  const Bytes big = Message(80000);
  const Bytes sequence = Join({Implicit(0x0008, 0x1115, {}, 0xFFFFFFFFu), LE16(0xFFFE), LE16(0xE0DD), LE32(0)});
  const Bytes item = Join({LE16(0xFFFE), LE16(0xE000), LE32(4), LE32(0)});
  const Bytes pixels = Implicit(0x7FE0, 0x0010, big);
  struct Case {
    const char* name;
    int code;
    Bytes set;
    uint8_t header;
  };
  const Case cases[] = {
      {"after a sequence of undefined length", kImplicitLittleEndian, Join({sequence, pixels}), 0},
      {"after an item at the top", kImplicitLittleEndian, Join({item, pixels}), 0},
      {"explicit big endian", kExplicitBigEndian, pixels, 0},
      {"unknown transfer syntax", 0, pixels, 0},
      {"a command set", kImplicitLittleEndian, pixels, kMsgHeaderCommand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyntaxPDataTF in(c.code);
    WireBuffer stream(Fragmented(c.set, {4096}, 1, c.header));
    ReceiveAll(in, stream);
    std::vector<bool> whole;
    EXPECT_EQ(ReadBack(in, {{c.set.size() - big.size(), 80000}}, whole), c.set);
    EXPECT_EQ(whole, std::vector<bool>{false});
  }
}

// A message dropped part-way leaves nothing behind for the next one, whose large value
// is placed again from its own first byte.
TEST(PDataTFLargeValues, ADroppedMessageLeavesNothingForTheNext) {
  const Bytes set = Join({Implicit(0x0008, 0x0016, Text("1.22")), Implicit(0x7FE0, 0x0010, Message(90000))});
  SyntaxPDataTF in(kImplicitLittleEndian);
  Bytes cut = Fragmented(set, {4096}, 1);
  cut.resize(size_t{5} * 4108);  // five whole PDUs, inside the large value
  WireBuffer stream(Join({cut, {0x04, 0x00}, U32(20)}));
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(stream.ReadType(), 0x04);
    ASSERT_EQ(in.Read(stream), 1);
  }
  ASSERT_EQ(stream.ReadType(), 0x04);
  EXPECT_EQ(in.Read(stream), kPDataCutShort);  // the sixth PDU never arrives whole
  EXPECT_EQ(in.MsgBuffer.InputCount(), 0u);

  WireBuffer again(Fragmented(set, {4096}, 1));
  ReceiveAll(in, again);
  std::vector<bool> whole;
  EXPECT_EQ(ReadBack(in, {{set.size() - 90000, 90000}}, whole), set);
  EXPECT_EQ(whole, std::vector<bool>{true});
}

// With a reserve, a large value is received into the block a finished one of its size
// gave back, and the element gets exactly the new message's bytes; a value of another
// size gets memory of its own.
TEST(PDataTFLargeValues, ValuesAreReceivedIntoTheBlocksOfTheirReserve) {
  ValueReserve reserve(1 << 20);
  SyntaxPDataTF in(kImplicitLittleEndian);
  in.ValueMemory = &reserve;
  std::vector<unsigned char*> given;  // all still in the reserve or in use: none is freed
  struct Case {
    uint32_t size;
    unsigned char first;
    bool reused;
  };
  const Case cases[] = {{90000, 1, false}, {90000, 9, true}, {70000, 5, false}, {90000, 3, true}, {70000, 7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes set =
        Join({Implicit(0x0008, 0x0016, Text("1.22")), Implicit(0x7FE0, 0x0010, Message(c.size, c.first))});
    WireBuffer stream(Fragmented(set, {4096}, 1));
    ReceiveAll(in, stream);
    Bytes before(set.size() - c.size);
    ASSERT_EQ(in.MsgBuffer.ReadBytes(before.data(), static_cast<uint32_t>(before.size())), 1);
    unsigned char* value = in.MsgBuffer.TakeInputChunk(c.size);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::find(given.begin(), given.end(), value) != given.end(), c.reused);
    EXPECT_EQ(Bytes(value, value + c.size), Message(c.size, c.first));
    reserve.Give(value, c.size);
    given.push_back(value);
  }
}

}  // namespace
