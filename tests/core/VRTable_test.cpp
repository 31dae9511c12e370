#include "core/VRTable.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Every VR of the standard, written down from its VR and explicit-header tables: the
// long explicit form (two reserved bytes and a 32-bit length), the pad byte of an odd
// value (UI and the binary VRs pad with NUL, the other text VRs with a space), text or
// binary, the size of every binary value where it is fixed, and the size of the numbers
// a byte-order change reverses (AT: two 16-bit numbers; OW/OL/OF/OD/OV: words of 2/4/8).
struct StandardVR {
  const char* Name;
  bool LongForm;
  char Pad;
  bool Text;
  unsigned FixedSize;
  unsigned NumberSize;
};

// clang-format off
const StandardVR kStandard[] = {
  // VR  long   pad   text   fixed number
  {"AE", false, ' ',  true,  0,    0},
  {"AS", false, ' ',  true,  0,    0},
  {"AT", false, '\0', false, 4,    2},
  {"CS", false, ' ',  true,  0,    0},
  {"DA", false, ' ',  true,  0,    0},
  {"DS", false, ' ',  true,  0,    0},
  {"DT", false, ' ',  true,  0,    0},
  {"FD", false, '\0', false, 8,    8},
  {"FL", false, '\0', false, 4,    4},
  {"IS", false, ' ',  true,  0,    0},
  {"LO", false, ' ',  true,  0,    0},
  {"LT", false, ' ',  true,  0,    0},
  {"OB", true,  '\0', false, 0,    0},
  {"OD", true,  '\0', false, 0,    8},
  {"OF", true,  '\0', false, 0,    4},
  {"OL", true,  '\0', false, 0,    4},
  {"OV", true,  '\0', false, 0,    8},
  {"OW", true,  '\0', false, 0,    2},
  {"PN", false, ' ',  true,  0,    0},
  {"SH", false, ' ',  true,  0,    0},
  {"SL", false, '\0', false, 4,    4},
  {"SQ", true,  '\0', false, 0,    0},
  {"SS", false, '\0', false, 2,    2},
  {"ST", false, ' ',  true,  0,    0},
  {"SV", true,  '\0', false, 8,    8},
  {"TM", false, ' ',  true,  0,    0},
  {"UC", true,  ' ',  true,  0,    0},
  {"UI", false, '\0', true,  0,    0},
  {"UL", false, '\0', false, 4,    4},
  {"UN", true,  '\0', false, 0,    0},
  {"UR", true,  ' ',  true,  0,    0},
  {"US", false, '\0', false, 2,    2},
  {"UT", true,  ' ',  true,  0,    0},
  {"UV", true,  '\0', false, 8,    8},
};
// clang-format on

uint16_t CodeOf(const char* name) { return VRCodeOf(name[0], name[1]); }

TEST(VRTableTest, EveryVRHasItsStandardProperties) {
  for (const StandardVR& vr : kStandard) {
    SCOPED_TRACE(vr.Name);
    const VRProperties& row = VRPropertiesOf(CodeOf(vr.Name));
    EXPECT_EQ(row.Code, CodeOf(vr.Name));
    EXPECT_EQ(row.LongForm, vr.LongForm);
    EXPECT_EQ(row.Pad, vr.Pad);
    EXPECT_EQ(row.Text, vr.Text);
    EXPECT_EQ(row.FixedSize, vr.FixedSize);
    EXPECT_EQ(row.NumberSize, vr.NumberSize);
  }
}

// Every other code (two other capitals, lower case, bytes next to the capitals, 0) gets
// the row of no VR: short form, binary, no sizes. The table knows no VR beyond the
// standard's.
TEST(VRTableTest, CodesThatNameNoVRGetTheEmptyRow) {
  std::set<uint16_t> known;
  for (const StandardVR& vr : kStandard) known.insert(CodeOf(vr.Name));
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    if (known.count(static_cast<uint16_t>(code))) continue;
    const VRProperties& row = VRPropertiesOf(static_cast<uint16_t>(code));
    ASSERT_EQ(row.Code, 0) << std::hex << code;
    ASSERT_FALSE(row.LongForm || row.Text || row.FixedSize || row.NumberSize) << std::hex << code;
  }
}

}  // namespace
