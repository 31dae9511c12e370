/*
 * Checks that the big-endian integer units keep their number most significant byte first, by
 * copying the raw bytes of each unit out and comparing them with literal byte lists. One test also
 * covers reading the numbers back, assigning between widths, Clear and the two swap functions.
 */
#include "core/ByteOrderUnits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Goes through memcpy so that no conversion operator takes part: what comes back is the layout in
// memory, not the number.
template <class Unit>
std::vector<unsigned char> Stored(const Unit& u) {
  std::vector<unsigned char> b(sizeof u);
  std::memcpy(b.data(), &u, sizeof u);
  return b;
}

TEST(ByteOrderUnitsTest, StoredBytesAreBigEndian) {
  static_assert(sizeof(UINT16BE) == 2 && sizeof(UINT32BE) == 4, "units are their stored width");
  using B = std::vector<unsigned char>;
  UINT16BE u16 = 0x1234;
  INT16BE s16 = static_cast<int16_t>(-2);
  UINT32BE u32 = 0x12345678u;
  INT32BE s32 = -2;
  EXPECT_EQ(Stored(u16), (B{0x12, 0x34}));
  EXPECT_EQ(Stored(s16), (B{0xFF, 0xFE}));
  EXPECT_EQ(Stored(u32), (B{0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(Stored(s32), (B{0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(static_cast<uint16_t>(u16), 0x1234);
  EXPECT_EQ(static_cast<int16_t>(s16), -2);
  EXPECT_EQ(static_cast<int32_t>(s32), -2);

  // 16-bit numbers into 32-bit units: widened first, sign-extended when signed.
  u32 = static_cast<uint16_t>(0xFFFE);
  EXPECT_EQ(Stored(u32), (B{0x00, 0x00, 0xFF, 0xFE}));
  s32 = static_cast<int16_t>(-3);
  EXPECT_EQ(Stored(s32), (B{0xFF, 0xFF, 0xFF, 0xFD}));
  // The bytes FF FE must end up as FF FF FF FE, so the sign has to survive the widening.
  s32 = s16;  // a 16-bit unit converts through its number
  EXPECT_EQ(static_cast<int32_t>(s32), -2);
  u32 = u16;
  EXPECT_EQ(static_cast<uint32_t>(u32), 0x1234u);

  UINT32BE copy = u32;  // bytes copied unchanged
  EXPECT_EQ(Stored(copy), Stored(u32));
  copy.Clear();
  EXPECT_EQ(static_cast<uint32_t>(copy), 0u);
  EXPECT_EQ(SwapUInt16(0x1234), 0x3412);
  EXPECT_EQ(SwapUInt32(0x12345678u), 0x78563412u);
}

}  // namespace
