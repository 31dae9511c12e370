#include "ul/FixedPDUs.h"

#include <gtest/gtest.h>

#include "tests/ul/WireBufferTestSupport.h"

namespace {

// clang-format off
const Bytes kReject = {
  0x03, 0x00,             // type 3, reserved
  0x00, 0x00, 0x00, 0x04, // PDU length
  0x00,                   // reserved
  0x01,                   // result 1: rejected permanently
  0x01,                   // source 1: service user
  0x07,                   // reason 7: called AE title not recognised
};
const Bytes kDefaultReject = {
  0x03, 0x00,             // type 3, reserved
  0x00, 0x00, 0x00, 0x04, // PDU length
  0x00,                   // reserved
  0x01,                   // result 1
  0x03,                   // source 3
  0x01,                   // reason 1
};
const Bytes kReleaseRq = {
  0x05, 0x00,             // type 5, reserved
  0x00, 0x00, 0x00, 0x04, // PDU length
  0x00, 0x00, 0x00, 0x00, // reserved
};
const Bytes kReleaseRp = {
  0x06, 0x00,             // type 6, reserved
  0x00, 0x00, 0x00, 0x04, // PDU length
  0x00, 0x00, 0x00, 0x00, // reserved
};
const Bytes kAbort = {
  0x07, 0x00,             // type 7, reserved
  0x00, 0x00, 0x00, 0x04, // PDU length
  0x00, 0x00,             // reserved, reserved
  0x03,                   // source 3
  0x01,                   // reason 1
};
// clang-format on

// Writes the PDU and checks the bytes and the single send, and that a failed send fails
// the write; then reads the bytes back into a fresh object (type byte first) and
// returns it.
template <class PDU>
PDU RoundTrip(PDU& pdu, const Bytes& expected) {
  WireBuffer out;
  EXPECT_EQ(pdu.Write(out), 1);
  EXPECT_EQ(out.Out, expected);
  EXPECT_EQ(out.Sends, 1);
  WireBuffer refusing;
  refusing.SendsTaken = 0;
  EXPECT_EQ(pdu.Write(refusing), 0);
  EXPECT_EQ(refusing.Refused, 1);
  PDU in;
  WireBuffer wire(expected);
  EXPECT_EQ(wire.ReadType(), PDU::kPDUType);
  EXPECT_EQ(in.Read(wire), 1);
  EXPECT_EQ(wire.Unread(), 0u);
  EXPECT_EQ(in.Length, 4u);
  return in;
}

// A reader given fewer than its 9 bytes fails and keeps the fields it had.
template <class PDU>
void TruncatedReadsFail(const Bytes& bytes) {
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    PDU in;
    in.Reserved1 = 0x55;
    WireBuffer wire(Bytes(bytes.data(), bytes.data() + cut));
    wire.ReadType();
    EXPECT_EQ(in.Read(wire), 0);
    EXPECT_EQ(in.Reserved1, 0x55);
  }
}

TEST(FixedPDUs, AssociateReject) {
  AAssociateRJ defaults;
  RoundTrip(defaults, kDefaultReject);
  AAssociateRJ rj;
  rj.Result = 1;
  rj.Source = 1;
  rj.Reason = 7;
  AAssociateRJ in = RoundTrip(rj, kReject);
  EXPECT_EQ(in.Result, 1);
  EXPECT_EQ(in.Source, 1);
  EXPECT_EQ(in.Reason, 7);
  TruncatedReadsFail<AAssociateRJ>(kReject);
}

TEST(FixedPDUs, ReleaseRequestAndAnswer) {
  AReleaseRQ rq;
  RoundTrip(rq, kReleaseRq);
  AReleaseRP rp;
  RoundTrip(rp, kReleaseRp);
  TruncatedReadsFail<AReleaseRQ>(kReleaseRq);
  TruncatedReadsFail<AReleaseRP>(kReleaseRp);
}

TEST(FixedPDUs, Abort) {
  AAbortRQ abort;
  AAbortRQ in = RoundTrip(abort, kAbort);
  EXPECT_EQ(in.Source, 3);
  EXPECT_EQ(in.Reason, 1);
  TruncatedReadsFail<AAbortRQ>(kAbort);
}

TEST(FixedPDUs, LengthIsWrittenAs4AndReadWithoutCheck) {
  AReleaseRQ rq;
  rq.Length = 99;
  WireBuffer out;
  rq.Write(out);
  EXPECT_EQ(out.Out, kReleaseRq);
  Bytes odd = kReleaseRq;
  odd[5] = 0x09;
  AReleaseRQ in;
  WireBuffer wire(odd);
  wire.ReadType();
  EXPECT_EQ(in.Read(wire), 1);
  EXPECT_EQ(in.Length, 9u);
}

}  // namespace
