#include "ul/PresentationContext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ul/ItemStreamTestSupport.h"

namespace {

const char kVerification[] = "1.2.840.10008.1.1";
const char kImplicitLE[] = "1.2.840.10008.1.2";
const char kExplicitLE[] = "1.2.840.10008.1.2.1";

struct ProposedCase {
  const char* name;
  Bytes item;     // what the item may occupy, from its type byte
  uint32_t room;  // what the enclosing PDU still holds
  After after;
  int result;
  std::vector<std::string> transferSyntaxes;
};

struct AnsweredCase {
  const char* name;
  Bytes item;     // what the item may occupy, from its type byte
  uint32_t room;  // what the enclosing PDU still holds
  After after;
  int result;
  uint8_t contextResult;
  const char* transferSyntax;
};

TEST(PresentationContext, ReadStopsAtTheItemEndAndNeverPassesItsRoom) {
  // clang-format off
  const ProposedCase cases[] = {
    {"one transfer syntax", Join({
       {0x20, 0x00},                // 0: type, reserved
       {0x00, 0x2E},                // 2: length 46
       {0x01, 0x00, 0x00, 0x00},    // 4: context ID 1, reserved
       {0x30, 0x00, 0x00, 0x11},    // 8: abstract syntax, length 17
       Text(kVerification),         // 12
       {0x40, 0x00, 0x00, 0x11},    // 29: transfer syntax, length 17
       Text(kImplicitLE),           // 33..49
     }), kUnboundedItem, kNextItemFollows, 1, {kImplicitLE}},
    {"two transfer syntaxes filling the room", Join({
       {0x20, 0x00},                // 0: type, reserved
       {0x00, 0x45},                // 2: length 69
       {0x01, 0x00, 0x00, 0x00},    // 4: context ID 1, reserved
       {0x30, 0x00, 0x00, 0x11},    // 8: abstract syntax, length 17
       Text(kVerification),         // 12
       {0x40, 0x00, 0x00, 0x13},    // 29: transfer syntax, length 19
       Text(kExplicitLE),           // 33
       {0x40, 0x00, 0x00, 0x11},    // 52: transfer syntax, length 17
       Text(kImplicitLE),           // 56..72
     }), 73, kNextItemFollows, 1, {kExplicitLE, kImplicitLE}},
    {"abstract syntax only", Join({
       {0x20, 0x00},                // 0: type, reserved
       {0x00, 0x19},                // 2: length 25
       {0x01, 0x00, 0x00, 0x00},    // 4: context ID 1, reserved
       {0x30, 0x00, 0x00, 0x11},    // 8: abstract syntax, length 17
       Text(kVerification),         // 12..28
     }), kUnboundedItem, kNextItemFollows, 1, {}},
    {"length past the room", Join({
       {0x20, 0x00},                // 0: type, reserved
       {0x00, 0x2E},                // 2: length 46, but 25 bytes of room left
       {0x01, 0x00, 0x00, 0x00},    // 4: context ID 1, reserved
       {0x30, 0x00, 0x00, 0x11},    // 8: abstract syntax, length 17
       Text(kVerification),         // 12..28: the room's end
     }), 29, kNextItemFollows, 0, {}},
    {"fixed part only", {
       0x20, 0x00,                  // 0: type, reserved
       0x00, 0x04,                  // 2: length 4
       0x01, 0x00, 0x00, 0x00,      // 4: context ID 1, reserved
     }, kUnboundedItem, kNextItemFollows, 0, {}},
    {"abstract syntax past the context", Join({
       {0x20, 0x00},                // 0: type, reserved
       {0x00, 0x0C},                // 2: length 12
       {0x01, 0x00, 0x00, 0x00},    // 4: context ID 1, reserved
       {0x30, 0x00, 0x00, 0x11},    // 8: abstract syntax, length 17
       Text("1.2."),                // 12..15: the context's end
     }), kUnboundedItem, kNextItemFollows, 0, {}},
    {"transfer syntax past the context", Join({
       {0x20, 0x00},                // 0: type, reserved
       {0x00, 0x25},                // 2: length 37
       {0x01, 0x00, 0x00, 0x00},    // 4: context ID 1, reserved
       {0x30, 0x00, 0x00, 0x11},    // 8: abstract syntax, length 17
       Text(kVerification),         // 12
       {0x40, 0x00, 0x00, 0x11},    // 29: transfer syntax, length 17
       Text("1.2.840."),            // 33..40: the context's end
     }), kUnboundedItem, kNextItemFollows, 0, {}},
    {"stream ends in the fixed part", {
       0x20, 0x00,                  // 0: type, reserved
       0x00, 0x2E,                  // 2: length 46
       0x01, 0x00,                  // 4: context ID 1, reserved
     }, kUnboundedItem, kStreamEnds, 0, {}},
  };
  // clang-format on
  for (const ProposedCase& c : cases) {
    SCOPED_TRACE(c.name);
    PresentationContext pc;
    ItemRead got = ReadItem(c.item, c.after, [&](WireBuffer& wire) { return pc.Read(wire, c.room); });
    EXPECT_EQ(got.result, c.result);
    ExpectStoppedAtItemEnd(got, got.result == 1, c.item);
    if (got.result == 1) {
      EXPECT_EQ(pc.PresentationContextID, 1);
      EXPECT_TRUE(pc.AbsSyntax.Value == kVerification);
      ASSERT_EQ(pc.TrnSyntax.Count(), c.transferSyntaxes.size());
      for (uint32_t i = 0; i < pc.TrnSyntax.Count(); ++i)
        EXPECT_TRUE(pc.TrnSyntax[i].Value == c.transferSyntaxes[i].c_str());
    }
  }
}

TEST(PresentationContextAccept, ReadStopsAtTheItemEndAndNeverPassesItsRoom) {
  // The item's own length is not used: the item ends with its one transfer syntax.
  // clang-format off
  const AnsweredCase cases[] = {
    {"accepted", Join({
       {0x21, 0x00},                // 0: type, reserved
       {0x00, 0x19},                // 2: length 25
       {0x01, 0x00},                // 4: context ID 1, reserved
       {0x00, 0x00},                // 6: result 0 (acceptance), reserved
       {0x40, 0x00, 0x00, 0x11},    // 8: transfer syntax, length 17
       Text(kImplicitLE),           // 12..28
     }), kUnboundedItem, kNextItemFollows, 1, kContextAccepted, kImplicitLE},
    {"accepted, filling the room", Join({
       {0x21, 0x00},                // 0: type, reserved
       {0x00, 0x19},                // 2: length 25
       {0x01, 0x00},                // 4: context ID 1, reserved
       {0x00, 0x00},                // 6: result 0 (acceptance), reserved
       {0x40, 0x00, 0x00, 0x11},    // 8: transfer syntax, length 17
       Text(kImplicitLE),           // 12..28
     }), 29, kNextItemFollows, 1, kContextAccepted, kImplicitLE},
    {"length says 99", Join({
       {0x21, 0x00},                // 0: type, reserved
       {0x00, 0x63},                // 2: length 99
       {0x01, 0x00},                // 4: context ID 1, reserved
       {0x00, 0x00},                // 6: result 0 (acceptance), reserved
       {0x40, 0x00, 0x00, 0x11},    // 8: transfer syntax, length 17
       Text(kImplicitLE),           // 12..28
     }), kUnboundedItem, kNextItemFollows, 1, kContextAccepted, kImplicitLE},
    {"length says 4", Join({
       {0x21, 0x00},                // 0: type, reserved
       {0x00, 0x04},                // 2: length 4
       {0x01, 0x00},                // 4: context ID 1, reserved
       {0x00, 0x00},                // 6: result 0 (acceptance), reserved
       {0x40, 0x00, 0x00, 0x11},    // 8: transfer syntax, length 17
       Text(kImplicitLE),           // 12..28
     }), kUnboundedItem, kNextItemFollows, 1, kContextAccepted, kImplicitLE},
    {"refused, empty transfer syntax", {
       0x21, 0x00,                  // 0: type, reserved
       0x00, 0x08,                  // 2: length 8
       0x01, 0x00,                  // 4: context ID 1, reserved
       0x03, 0x00,                  // 6: result 3 (abstract syntax not supported)
       0x40, 0x00, 0x00, 0x00,      // 8..11: transfer syntax, empty
     }, kUnboundedItem, kNextItemFollows, 1, kAbstractSyntaxNotSupported, ""},
    {"room shorter than the fixed part", {
       0x21, 0x00,                  // 0: type, reserved
       0x00, 0x19,                  // 2: length 25
       0x01, 0x00,                  // 4: context ID 1, reserved
       0x00,                        // 6: result 0, the room's last byte
     }, 7, kNextItemFollows, 0, 0, ""},
    {"transfer syntax past the room", Join({
       {0x21, 0x00},                // 0: type, reserved
       {0x00, 0x19},                // 2: length 25
       {0x01, 0x00},                // 4: context ID 1, reserved
       {0x00, 0x00},                // 6: result 0 (acceptance), reserved
       {0x40, 0x00, 0x00, 0x11},    // 8: transfer syntax, length 17
       Text("1.2.840."),            // 12..19: the room's end
     }), 20, kNextItemFollows, 0, 0, ""},
    {"stream ends in the transfer syntax", Join({
       {0x21, 0x00},                // 0: type, reserved
       {0x00, 0x19},                // 2: length 25
       {0x01, 0x00},                // 4: context ID 1, reserved
       {0x00, 0x00},                // 6: result 0 (acceptance), reserved
       {0x40, 0x00, 0x00, 0x11},    // 8: transfer syntax, length 17
       Text("1.2.840."),            // 12..19
     }), kUnboundedItem, kStreamEnds, 0, 0, ""},
  };
  // clang-format on
  for (const AnsweredCase& c : cases) {
    SCOPED_TRACE(c.name);
    PresentationContextAccept pc;
    ItemRead got = ReadItem(c.item, c.after, [&](WireBuffer& wire) { return pc.Read(wire, c.room); });
    EXPECT_EQ(got.result, c.result);
    ExpectStoppedAtItemEnd(got, got.result == 1, c.item);
    if (got.result == 1) {
      EXPECT_EQ(pc.PresentationContextID, 1);
      EXPECT_EQ(pc.Result, c.contextResult);
      EXPECT_EQ(pc.Length, c.item.size() - 4);
      EXPECT_TRUE(pc.TrnSyntax.Value == c.transferSyntax);
    }
  }
}

}  // namespace
