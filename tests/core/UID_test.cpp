/*
 * Tests the fixed-size UID text, which holds up to 64 characters and a separate Length. The tests
 * check that refused input changes nothing, and that the bytes past the text stay zero after
 * assigning, copying and resizing.
 */
#include "core/UID.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every byte of Text from Length through index 64 is zero.
void ExpectZeroTail(const UID& u) {
  // Index 64 is included because a text of 64 characters needs its terminator there.
  for (uint32_t i = u.Length; i <= 64; ++i) ASSERT_EQ(u.Text[i], 0) << i;
}

TEST(UIDTest, AssignTakesAtMostSixtyFourCharacters) {
  const std::string sixtyFour(64, '1');
  struct Case {
    const char* Text;
    uint32_t Result;
    std::string After;  // starting from "1.2.840"
  };
  const Case cases[] = {
      {"", 0, ""},
      {"1.2.840.10008.1.1", 17, "1.2.840.10008.1.1"},
      {sixtyFour.c_str(), 64, sixtyFour},
      {nullptr, 0, "1.2.840"},
  };
  for (const Case& c : cases) {
    UID u("1.2.840");
    EXPECT_EQ(u.Assign(c.Text), c.Result);
    EXPECT_EQ(u.Chars(), c.After);
    EXPECT_EQ(u.CharCount(), c.After.size());
    ExpectZeroTail(u);
  }
  const std::string tooLong(65, '2');
  UID u("1.2.840");
  EXPECT_EQ(u.Assign(tooLong.c_str()), 0u);  // refused, not cut
  EXPECT_EQ(u, "1.2.840");
  EXPECT_EQ(u.CharCount(), 7u);
  // Source and destination overlap here, so the characters must survive being moved within the
  // same buffer.
  EXPECT_EQ(u.Assign(u.Chars() + 2), 5u);  // its own text
  EXPECT_EQ(u, "2.840");
}

TEST(UIDTest, ResizeCutsTheText) {
  UID u("1.2.840");
  u.Resize(3);
  EXPECT_EQ(u.CharCount(), 3u);
  EXPECT_STREQ(u.Chars(), "1.2");
  ExpectZeroTail(u);
  u.Resize(16);  // longer: zero bytes after the text, as AE titles are sent
  EXPECT_EQ(u.CharCount(), 16u);
  EXPECT_EQ(u, "1.2");
  u.Resize(100);
  EXPECT_EQ(u.CharCount(), 64u) << "a length past the text would read past it";
}

TEST(UIDTest, CopiesZeroWhatLiesPastTheLength) {
  UID source("1.2.840.10008");
  // Leaves ".840.10008" behind the new end; a copy of the whole buffer would carry it along.
  source.Length = 3;  // as a caller that cut Length without Resize
  UID copy(source);
  EXPECT_STREQ(copy.Chars(), "1.2");
  ExpectZeroTail(copy);
  UID assigned("9.9.9.9.9.9.9.9.9.9");
  assigned = source;
  EXPECT_STREQ(assigned.Chars(), "1.2");
  ExpectZeroTail(assigned);
}

TEST(UIDTest, EqualityComparesTheTextsOnly) {
  UID a("1.2.840"), b("1.2.840"), c("1.2.84");
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a != c);
  // Length is now 20 against 7, yet the texts still match.
  b.Resize(20);
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a == "1.2.840");
  EXPECT_TRUE(a != "1.2.840 ");
  // Null equals no UID and must not be read.
  EXPECT_FALSE(a == static_cast<const char*>(nullptr));
  EXPECT_TRUE(UID() == "");
}

}  // namespace
