// The finder's reading of element headers: what follows each one, in both syntaxes.
#include "ul/LargeValueFinder.h"

#include <gtest/gtest.h>

#include "encoding/TransferSyntaxTable.h"
#include "tests/ul/WireBufferTestSupport.h"

namespace {

// Uses only the low 16 bits of v, which lets LE32 pass its whole value for the lower half:
// LE32(100000), that is 0x186A0, gives A0 86 01 00.
Bytes LE16(uint32_t v) { return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)}; }
Bytes LE32(uint32_t v) { return Join({LE16(v), LE16(v >> 16)}); }

using Next = LargeValueFinder::Next;

TEST(LargeValueFinder, EachHeaderTellsWhatFollows) {
  const uint32_t big = 100000;
  // The row with this length expects it back unchanged but as kPlain: past the limit a value is
  // still followed, it is just no longer singled out as kValue.
  const uint32_t tooBig = LargeValueFinder::kMaxValue + 2;
  struct Case {
    const char* name;
    int code;
    Bytes header;
    Next next;
    // For kPlain and kValue this is the value's length rounded up to even (13 gives 14, 100001
    // gives 100002); for kHeader, the header bytes still needed. 0xFFFFFFFF goes with the rows
    // where following is false.
    uint32_t want;
    bool following;
  };
  // clang-format off
  const Case cases[] = {
    {"implicit, small",            kImplicitLittleEndian, Join({LE16(0x0010), LE16(0x0010), LE32(12)}),    Next::kPlain, 12,     true},
    {"implicit, odd length",       kImplicitLittleEndian, Join({LE16(0x0010), LE16(0x0010), LE32(13)}),    Next::kPlain, 14,     true},
    {"implicit, large",            kImplicitLittleEndian, Join({LE16(0x7FE0), LE16(0x0010), LE32(big)}),   Next::kValue, big,    true},
    {"implicit, large and odd",    kImplicitLittleEndian, Join({LE16(0x7FE0), LE16(0x0010), LE32(big + 1)}), Next::kValue, big + 2, true},
    {"implicit, beyond the limit", kImplicitLittleEndian, Join({LE16(0x7FE0), LE16(0x0010), LE32(tooBig)}), Next::kPlain, tooBig, true},
    {"implicit, empty value",      kImplicitLittleEndian, Join({LE16(0x0010), LE16(0x0010), LE32(0)}),     Next::kHeader, 8,     true},
    {"undefined length",           kImplicitLittleEndian, Join({LE16(0x0008), LE16(0x1115), LE32(0xFFFFFFFF)}), Next::kPlain, 0xFFFFFFFF, false},
    {"an item at the top",         kImplicitLittleEndian, Join({LE16(0xFFFE), LE16(0xE000), LE32(4)}),     Next::kPlain, 0xFFFFFFFF, false},
    {"explicit, short form",       kExplicitLittleEndian, Join({LE16(0x0028), LE16(0x0010), Text("US"), LE16(2)}), Next::kPlain, 2, true},
    {"explicit, long form",        kExplicitLittleEndian, Join({LE16(0x7FE0), LE16(0x0010), Text("OW"), {0, 0}, LE32(big)}), Next::kValue, big, true},
    {"explicit, command group",    kExplicitLittleEndian, Join({LE16(0x0000), LE16(0x0000), LE32(big)}),   Next::kValue, big,    true},
    {"big endian is not followed", kExplicitBigEndian,    {},                                             Next::kPlain, 0xFFFFFFFF, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LargeValueFinder finder;
    finder.Start(c.code);
    // The header arrives a byte at a time: the finder asks for what it still needs.
    for (unsigned char b : c.header) {
      // Checked before each byte, so a finder that decides before the header's last byte fails
      // here. The explicit long form takes 12 bytes where the short form takes 8. The big endian
      // row has no header and goes straight to the checks below.
      ASSERT_EQ(finder.What(), Next::kHeader);
      ASSERT_GE(finder.Want(), 1u);
      finder.Saw(&b, 1);
    }
    EXPECT_EQ(finder.What(), c.next);
    EXPECT_EQ(finder.Want(), c.want);
    EXPECT_EQ(finder.Following(), c.following);
  }
}

// After a value the next header is looked for again.
TEST(LargeValueFinder, AValueIsFollowedByTheNextHeader) {
  LargeValueFinder finder;
  finder.Start(kImplicitLittleEndian);
  const Bytes header = Join({LE16(0x7FE0), LE16(0x0010), LE32(100000)});
  finder.Saw(header.data(), 8);
  ASSERT_EQ(finder.What(), Next::kValue);
  // Value bytes are only counted, not shown to the finder. After 99999 of 100000 one byte is left;
  // passing that one brings back the search for a full 8-byte header.
  finder.Passed(99999);
  EXPECT_EQ(finder.Want(), 1u);
  finder.Passed(1);
  EXPECT_EQ(finder.What(), Next::kHeader);
  EXPECT_EQ(finder.Want(), 8u);
}

}  // namespace
