#include "ul/UserInformation.h"

#include <gtest/gtest.h>

#include "tests/ul/ItemStreamTestSupport.h"

namespace {

const char kVerification[] = "1.2.840.10008.1.1";
const char kImplClass[] = "1.2.3.4.5.6.7.8.9.2468.7.531.202.7";
const char kImplVersion[] = "2.9.03/WIN32";

// A sub-item read on its own: every one taken holds the same values.
struct SubItemCase {
  const char* name;
  Bytes item;     // what the sub-item may occupy, from its type byte
  uint32_t room;  // what the user information item still holds
  After after;
  int result;
};

struct UserInfoCase {
  const char* name;
  Bytes item;     // what the item may occupy, from its type byte
  uint32_t room;  // what the enclosing PDU still holds
  After after;
  int result;
  uint32_t maxLength;
  const char* implClass;
  const char* implVersion;
  const char* roleUID;
};

TEST(MaximumLength, ReadStopsAtTheItemEndAndNeverPassesItsRoom) {
  // The sub-item's own length is not used: it is always 8 bytes.
  // clang-format off
  const SubItemCase cases[] = {
    {"16384", {
       0x51, 0x00,                  // 0: type, reserved
       0x00, 0x04,                  // 2: length 4
       0x00, 0x00, 0x40, 0x00,      // 4..7: 16384
     }, kUnboundedItem, kNextItemFollows, 1},
    {"16384 filling the room", {
       0x51, 0x00,                  // 0: type, reserved
       0x00, 0x04,                  // 2: length 4
       0x00, 0x00, 0x40, 0x00,      // 4..7: 16384
     }, 8, kNextItemFollows, 1},
    {"length says 2", {
       0x51, 0x00,                  // 0: type, reserved
       0x00, 0x02,                  // 2: length 2
       0x00, 0x00, 0x40, 0x00,      // 4..7: 16384
     }, kUnboundedItem, kNextItemFollows, 1},
    {"room of 7", {
       0x51, 0x00,                  // 0: type, reserved
       0x00, 0x04,                  // 2: length 4
       0x00, 0x00, 0x40,            // 4..6: the room's end
     }, 7, kNextItemFollows, 0},
    {"stream ends in the value", {
       0x51, 0x00,                  // 0: type, reserved
       0x00, 0x04,                  // 2: length 4
       0x00, 0x00,                  // 4..5
     }, kUnboundedItem, kStreamEnds, 0},
  };
  // clang-format on
  for (const SubItemCase& c : cases) {
    SCOPED_TRACE(c.name);
    MaximumLength max;
    ItemRead got = ReadItem(c.item, c.after, [&](WireBuffer& wire) { return max.Read(wire, c.room); });
    EXPECT_EQ(got.result, c.result);
    ExpectStoppedAtItemEnd(got, got.result == 1, c.item);
    if (got.result == 1) {
      EXPECT_EQ(max.MaximumLengthReceived, 16384u);
    }
  }
}

TEST(RoleSelection, ReadStopsAtTheItemEndAndNeverPassesItsRoom) {
  // The sub-item's own length is not used: the UID length says where it ends.
  // clang-format off
  const SubItemCase cases[] = {
    {"verification, SCU role", Join({
       {0x54, 0x00},                // 0: type, reserved
       {0x00, 0x15},                // 2: length 21
       {0x00, 0x11},                // 4: UID length 17
       Text(kVerification),         // 6: SOP class UID
       {0x01},                      // 23: SCU role
       {0x00},                      // 24: SCP role
     }), kUnboundedItem, kNextItemFollows, 1},
    {"verification, SCU role, filling the room", Join({
       {0x54, 0x00},                // 0: type, reserved
       {0x00, 0x15},                // 2: length 21
       {0x00, 0x11},                // 4: UID length 17
       Text(kVerification),         // 6: SOP class UID
       {0x01},                      // 23: SCU role
       {0x00},                      // 24: SCP role
     }), 25, kNextItemFollows, 1},
    {"length says 2", Join({
       {0x54, 0x00},                // 0: type, reserved
       {0x00, 0x02},                // 2: length 2
       {0x00, 0x11},                // 4: UID length 17
       Text(kVerification),         // 6: SOP class UID
       {0x01},                      // 23: SCU role
       {0x00},                      // 24: SCP role
     }), kUnboundedItem, kNextItemFollows, 1},
    {"room shorter than the UID length", {
       0x54, 0x00,                  // 0: type, reserved
       0x00, 0x15,                  // 2: length 21
       0x00,                        // 4: first UID length byte, the room's last
     }, 5, kNextItemFollows, 0},
    {"UID past the room", Join({
       {0x54, 0x00},                // 0: type, reserved
       {0x00, 0x15},                // 2: length 21
       {0x00, 0x11},                // 4: UID length 17
       Text("1.2.84"),              // 6..11: the room's end
     }), 12, kNextItemFollows, 0},
    {"stream ends before the roles", Join({
       {0x54, 0x00},                // 0: type, reserved
       {0x00, 0x15},                // 2: length 21
       {0x00, 0x11},                // 4: UID length 17
       Text(kVerification),         // 6..22: SOP class UID
     }), kUnboundedItem, kStreamEnds, 0},
  };
  // clang-format on
  for (const SubItemCase& c : cases) {
    SCOPED_TRACE(c.name);
    RoleSelection role;
    ItemRead got = ReadItem(c.item, c.after, [&](WireBuffer& wire) { return role.Read(wire, c.room); });
    EXPECT_EQ(got.result, c.result);
    ExpectStoppedAtItemEnd(got, got.result == 1, c.item);
    if (got.result == 1) {
      EXPECT_EQ(role.Length, 21);
      EXPECT_TRUE(role.SOPClassUID == kVerification);
      EXPECT_EQ(role.SCURole, 1);
      EXPECT_EQ(role.SCPRole, 0);
    }
  }
}

TEST(UserInformation, ReadStopsAtTheItemEndAndNeverPassesItsRoom) {
  // clang-format off
  const UserInfoCase cases[] = {
    {"maximum length, class and version", Join({
       {0x50, 0x00},                // 0: type, reserved
       {0x00, 0x3E},                // 2: length 62
       {0x51, 0x00, 0x00, 0x04},    // 4: maximum length, length 4
       {0x00, 0x00, 0x40, 0x00},    // 8: 16384
       {0x52, 0x00, 0x00, 0x22},    // 12: implementation class UID, length 34
       Text(kImplClass),            // 16
       {0x55, 0x00, 0x00, 0x0C},    // 50: implementation version name, length 12
       Text(kImplVersion),          // 54..65
     }), kUnboundedItem, kNextItemFollows, kUserInformationRead, 16384, kImplClass, kImplVersion, ""},
    {"maximum length, class and version filling the room", Join({
       {0x50, 0x00},                // 0: type, reserved
       {0x00, 0x3E},                // 2: length 62
       {0x51, 0x00, 0x00, 0x04},    // 4: maximum length, length 4
       {0x00, 0x00, 0x40, 0x00},    // 8: 16384
       {0x52, 0x00, 0x00, 0x22},    // 12: implementation class UID, length 34
       Text(kImplClass),            // 16
       {0x55, 0x00, 0x00, 0x0C},    // 50: implementation version name, length 12
       Text(kImplVersion),          // 54..65
     }), 66, kNextItemFollows, kUserInformationRead, 16384, kImplClass, kImplVersion, ""},
    {"role selection before the version", Join({
       {0x50, 0x00},                // 0: type, reserved
       {0x00, 0x57},                // 2: length 87
       {0x51, 0x00, 0x00, 0x04},    // 4: maximum length, length 4
       {0x00, 0x00, 0x40, 0x00},    // 8: 16384
       {0x52, 0x00, 0x00, 0x22},    // 12: implementation class UID, length 34
       Text(kImplClass),            // 16
       {0x54, 0x00, 0x00, 0x15},    // 50: role selection, length 21
       {0x00, 0x11},                // 54: UID length 17
       Text(kVerification),         // 56: SOP class UID
       {0x01, 0x00},                // 73: SCU role, SCP role
       {0x55, 0x00, 0x00, 0x0C},    // 75: implementation version name, length 12
       Text(kImplVersion),          // 79..90
     }), kUnboundedItem, kNextItemFollows, kUserInformationRead, 16384, kImplClass, kImplVersion,
     kVerification},
    {"unknown sub-item first: the rest dropped", {
       0x50, 0x00,                  // 0: type, reserved
       0x00, 0x10,                  // 2: length 16
       0x53, 0x00, 0x00, 0x04,      // 4: sub-item 0x53, length 4
       0x00, 0x01, 0x00, 0x01,      // 8
       0x51, 0x00, 0x00, 0x04,      // 12: maximum length, length 4
       0x00, 0x00, 0x40, 0x00,      // 16..19: 16384
     }, kUnboundedItem, kNextItemFollows, kUserInformationUnknownSubItem, 0, "", "", ""},
    {"unknown sub-item last", Join({
       {0x50, 0x00},                // 0: type, reserved
       {0x00, 0x10},                // 2: length 16
       {0x51, 0x00, 0x00, 0x04},    // 4: maximum length, length 4
       {0x00, 0x00, 0x40, 0x00},    // 8: 16384
       {0x58, 0x00, 0x00, 0x04},    // 12: sub-item 0x58, length 4
       Text("ABCD"),                // 16..19
     }), kUnboundedItem, kNextItemFollows, kUserInformationUnknownSubItem, 16384, "", "", ""},
    {"length past the room", {
       0x50, 0x00,                  // 0: type, reserved
       0x00, 0x08,                  // 2: length 8, but 6 bytes of room left
       0x51, 0x00, 0x00, 0x04,      // 4: maximum length, length 4
       0x00, 0x00,                  // 8..9: the room's end
     }, 10, kNextItemFollows, kUserInformationMalformed, 0, "", "", ""},
    {"maximum length past the item", {
       0x50, 0x00,                  // 0: type, reserved
       0x00, 0x06,                  // 2: length 6
       0x51, 0x00, 0x00, 0x04,      // 4: maximum length, length 4
       0x00, 0x00,                  // 8..9: the item's end
     }, kUnboundedItem, kNextItemFollows, kUserInformationMalformed, 0, "", "", ""},
    {"class UID past the item", Join({
       {0x50, 0x00},                // 0: type, reserved
       {0x00, 0x16},                // 2: length 22
       {0x51, 0x00, 0x00, 0x04},    // 4: maximum length, length 4
       {0x00, 0x00, 0x40, 0x00},    // 8: 16384
       {0x52, 0x00, 0x00, 0x22},    // 12: implementation class UID, length 34
       Text("1.2.3.4.5."),          // 16..25: the item's end
     }), kUnboundedItem, kNextItemFollows, kUserInformationMalformed, 0, "", "", ""},
    {"version name past the item", Join({
       {0x50, 0x00},                // 0: type, reserved
       {0x00, 0x12},                // 2: length 18
       {0x51, 0x00, 0x00, 0x04},    // 4: maximum length, length 4
       {0x00, 0x00, 0x40, 0x00},    // 8: 16384
       {0x55, 0x00, 0x00, 0x0C},    // 12: implementation version name, length 12
       Text("2.9.03"),              // 16..21: the item's end
     }), kUnboundedItem, kNextItemFollows, kUserInformationMalformed, 0, "", "", ""},
    {"role selection past the item", Join({
       {0x50, 0x00},                // 0: type, reserved
       {0x00, 0x10},                // 2: length 16
       {0x51, 0x00, 0x00, 0x04},    // 4: maximum length, length 4
       {0x00, 0x00, 0x40, 0x00},    // 8: 16384
       {0x54, 0x00, 0x00, 0x15},    // 12: role selection, length 21
       {0x00, 0x11},                // 16: UID length 17
       Text("1."),                  // 18..19: the item's end
     }), kUnboundedItem, kNextItemFollows, kUserInformationMalformed, 0, "", "", ""},
    {"stream ends in an unknown sub-item", {
       0x50, 0x00,                  // 0: type, reserved
       0x00, 0x14,                  // 2: length 20
       0x53, 0x00, 0x00, 0x10,      // 4: sub-item 0x53, length 16
       0x00, 0x01,                  // 8..9
     }, kUnboundedItem, kStreamEnds, kUserInformationMalformed, 0, "", "", ""},
    {"stream ends where a sub-item starts", {
       0x50, 0x00,                  // 0: type, reserved
       0x00, 0x01,                  // 2: length 1
     }, kUnboundedItem, kStreamEnds, kUserInformationMalformed, 0, "", "", ""},
  };
  // clang-format on
  for (const UserInfoCase& c : cases) {
    SCOPED_TRACE(c.name);
    UserInformation ui;
    ItemRead got = ReadItem(c.item, c.after, [&](WireBuffer& wire) { return ui.Read(wire, c.room); });
    EXPECT_EQ(got.result, c.result);
    // An unknown sub-item ends the item, which is still read to its end.
    ExpectStoppedAtItemEnd(got, got.result != kUserInformationMalformed, c.item);
    if (got.result != kUserInformationMalformed) {
      EXPECT_EQ(ui.MaxLength.MaximumLengthReceived, c.maxLength);
      EXPECT_TRUE(ui.ImpClass.Value == c.implClass);
      EXPECT_TRUE(ui.ImpVersion.Value == c.implVersion);
      EXPECT_TRUE(ui.SCPSCURole.SOPClassUID == c.roleUID);
    }
  }
}

}  // namespace
