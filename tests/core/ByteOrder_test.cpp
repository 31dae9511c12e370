#include "core/ByteOrder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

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

// The loads and stores at an odd address, one row per width and order: storing the
// number gives the bytes, loading the bytes gives the number back.
TEST(ByteOrderTest, LoadsAndStoresLayTheBytesOut) {
  using B = std::vector<unsigned char>;
  struct Case {
    const char* Name;
    uint32_t Number;
    B Bytes;
    void (*Store)(unsigned char*, uint32_t);
    uint32_t (*Load)(const unsigned char*);
  };
  // clang-format off
  const Case cases[] = {
    {"LE16", 0xA1B2, {0xB2, 0xA1},
     [](unsigned char* p, uint32_t v) { StoreLE16(p, static_cast<uint16_t>(v)); },
     [](const unsigned char* p) -> uint32_t { return LoadLE16(p); }},
    {"BE16", 0xA1B2, {0xA1, 0xB2},
     [](unsigned char* p, uint32_t v) { StoreBE16(p, static_cast<uint16_t>(v)); },
     [](const unsigned char* p) -> uint32_t { return LoadBE16(p); }},
    {"LE32", 0xA1B2C3D4u, {0xD4, 0xC3, 0xB2, 0xA1}, StoreLE32, LoadLE32},
    {"BE32", 0xA1B2C3D4u, {0xA1, 0xB2, 0xC3, 0xD4}, StoreBE32, LoadBE32},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    B area(c.Bytes.size() + 2, 0xEE);
    c.Store(area.data() + 1, c.Number);
    EXPECT_EQ(B(area.begin() + 1, area.end() - 1), c.Bytes);
    EXPECT_EQ(area.front(), 0xEE);
    EXPECT_EQ(area.back(), 0xEE);
    EXPECT_EQ(c.Load(area.data() + 1), c.Number);
  }
}

// Values shorter than a number (a 3-byte US, a 1-byte UL) read and write only the bytes
// they have.
TEST(ByteOrderTest, CountedLoadsAndStoresTakeOnlyTheirBytes) {
  const unsigned char bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(LoadLE(bytes, 0), 0u);
  EXPECT_EQ(LoadLE(bytes, 1), 0x01u);
  EXPECT_EQ(LoadLE(bytes, 3), 0x030201u);
  EXPECT_EQ(LoadLE(bytes, 8), 0x8807060504030201u);

  unsigned char out[9] = {};
  std::memset(out, 0xEE, sizeof out);
  StoreLE(out, 0x8807060504030201u, 8);
  EXPECT_EQ(std::memcmp(out, bytes, 8), 0);
  EXPECT_EQ(out[8], 0xEE);
  std::memset(out, 0xEE, sizeof out);
  StoreLE(out, 0x0A0B0C0Du, 2);
  EXPECT_EQ(out[0], 0x0D);
  EXPECT_EQ(out[1], 0x0C);
  EXPECT_EQ(out[2], 0xEE);
}

}  // namespace
