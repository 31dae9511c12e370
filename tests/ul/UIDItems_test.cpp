#include "ul/UIDItems.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/ul/ItemStreamTestSupport.h"

namespace {

const char kImplicitLE[] = "1.2.840.10008.1.2";

struct UIDItemCase {
  const char* name;
  Bytes item;     // what the item may occupy, from its type byte
  uint32_t room;  // what the enclosing PDU or item still holds
  After after;
  int result;
  std::string value;  // the text kept
};

TEST(UIDItem, ReadStopsAtTheItemEndAndNeverPassesItsRoom) {
  // clang-format off
  const UIDItemCase cases[] = {
    {"transfer syntax", Join({
       {0x40, 0x00},                // 0: type, reserved
       {0x00, 0x11},                // 2: length 17
       Text(kImplicitLE),           // 4: UID
     }), kUnboundedItem, kNextItemFollows, 1, kImplicitLE},
    {"transfer syntax filling its room", Join({
       {0x40, 0x00},                // 0: type, reserved
       {0x00, 0x11},                // 2: length 17
       Text(kImplicitLE),           // 4: UID
     }), 21, kNextItemFollows, 1, kImplicitLE},
    {"empty value", {
       0x40, 0x00,                  // 0: type, reserved
       0x00, 0x00,                  // 2: length 0
     }, 4, kNextItemFollows, 1, ""},
    {"65 characters: 64 kept, the last one read", Join({
       {0x40, 0x00},                // 0: type, reserved
       {0x00, 0x41},                // 2: length 65
       Fill(65, '7'),               // 4: UID
     }), kUnboundedItem, kNextItemFollows, 1, std::string(64, '7')},
    {"length past the room", Join({
       {0x40, 0x00},                // 0: type, reserved
       {0x00, 0x11},                // 2: length 17, but 8 bytes of room left
       Text("1.2.840."),            // 4: what the room holds of the UID
     }), 12, kNextItemFollows, 0, ""},
    {"room shorter than a header", {
       0x40, 0x00,                  // 0: type, reserved
       0x00,                        // 2: first length byte, the room's last
     }, 3, kNextItemFollows, 0, ""},
    {"stream ends in the header", {
       0x40, 0x00,                  // 0: type, reserved
     }, kUnboundedItem, kStreamEnds, 0, ""},
    {"stream ends in the value", Join({
       {0x40, 0x00},                // 0: type, reserved
       {0x00, 0x11},                // 2: length 17
       Text("1.2.8"),               // 4: 5 of the 17 characters
     }), kUnboundedItem, kStreamEnds, 0, ""},
    {"stream ends in the characters past 64", Join({
       {0x40, 0x00},                // 0: type, reserved
       {0x00, 0x46},                // 2: length 70
       Fill(66, '7'),               // 4: 66 of the 70 characters
     }), kUnboundedItem, kStreamEnds, 0, ""},
  };
  // clang-format on
  for (const UIDItemCase& c : cases) {
    SCOPED_TRACE(c.name);
    TransferSyntax ts;
    ItemRead got = ReadItem(c.item, c.after, [&](WireBuffer& wire) { return ts.Read(wire, c.room); });
    EXPECT_EQ(got.result, c.result);
    ExpectStoppedAtItemEnd(got, got.result == 1, c.item);
    if (got.result == 1) {
      EXPECT_EQ(ts.Length, c.item.size() - 4);
      EXPECT_TRUE(ts.Value == c.value.c_str());
    }
  }
}

}  // namespace
