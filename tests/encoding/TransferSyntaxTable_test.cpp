/*
 * Pins the mapping between transfer syntax UIDs and the numeric codes 100, 101 and 102. The tests
 * first check the table itself, then the lookups in both directions, the byte order of a code, and
 * the lookup from a raw element value. Many UIDs share code 101, so going from UID to code and
 * back need not return the same UID. The tests share no state and can run in any order.
 */
#include "encoding/TransferSyntaxTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(TransferSyntaxTable, RowsInPreferenceOrderEndedByNone) {
  const TransferSyntaxRow* rows = TransferSyntaxRows();
  int n = 0;
  while (rows[n].UID) ++n;
  // Fatal on purpose: the checks below index up to rows[25], the last row before the null UID.
  ASSERT_EQ(n, 26);
  EXPECT_STREQ(rows[0].UID, "1.2.840.10008.1.2");
  EXPECT_EQ(rows[0].Code, 100);
  EXPECT_STREQ(rows[2].UID, "1.2.840.10008.1.2.2");
  EXPECT_EQ(rows[2].Code, 102);
  EXPECT_STREQ(rows[3].UID, "1.2.840.10008.1.2.5");
  EXPECT_STREQ(rows[21].UID, "1.2.840.10008.1.2.4.70");
  EXPECT_STREQ(rows[25].UID, "1.2.840.10008.1.2.4.91");
  for (int i = 3; i < n; ++i) EXPECT_EQ(rows[i].Code, 101) << rows[i].UID;
}

TEST(TransferSyntaxTable, UIDOfCodeIsTheFirstRowInAZeroedBlock) {
  const struct {
    int Code;
    const char* UID;
  } cases[] = {
      {100, "1.2.840.10008.1.2"},
      {101, "1.2.840.10008.1.2.1"},  // not one of the compressed rows
      {102, "1.2.840.10008.1.2.2"},
      {103, nullptr},
      {0, nullptr},
  };
  for (const auto& c : cases) {
    char* uid = TransferSyntaxUID(c.Code);
    if (!c.UID) {
      EXPECT_EQ(uid, nullptr) << c.Code;
      continue;
    }
    ASSERT_NE(uid, nullptr) << c.Code;
    EXPECT_STREQ(uid, c.UID);
    // The 17-character UID of code 100, for example, must be followed by zeros at indices 17 to
    // 64.
    for (size_t i = std::strlen(c.UID); i < 65; ++i) EXPECT_EQ(uid[i], 0) << i;
    // The caller owns the returned block and must free it with the array form.
    delete[] uid;
  }
}

TEST(TransferSyntaxTable, CodeOfUIDIsExact) {
  const struct {
    const char* UID;
    int Code;
  } cases[] = {
      {"1.2.840.10008.1.2", 100},
      {"1.2.840.10008.1.2.1", 101},
      {"1.2.840.10008.1.2.2", 102},
      {"1.2.840.10008.1.2.4.50", 101},
      {"1.2.840.10008.1.2.4.91", 101},
      {"1.2.840.10008.1.2.1.99", 0},  // deflated explicit little endian is not in the table
      {"1.2.840.10008.1.2 ", 0},      // a trailing space is not removed here
      {"1.2.840.10008.1", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TransferSyntaxCode(c.UID), c.Code) << (c.UID ? c.UID : "(none)");
}

// Every code tried other than 100 and 101 gives 2, even 0, the result for an unknown UID, so the
// byte order cannot reveal an unknown code.
TEST(TransferSyntaxTable, ByteOrderOfCode) {
  EXPECT_EQ(ByteOrderOf(100), 1);
  EXPECT_EQ(ByteOrderOf(101), 1);
  EXPECT_EQ(ByteOrderOf(102), 2);
  EXPECT_EQ(ByteOrderOf(0), 2);
  EXPECT_EQ(ByteOrderOf(103), 2);
}

TEST(TransferSyntaxTable, CodeOfHeldValueDropsOnePadAndCountsLengthModulo64) {
  const struct {
    std::string Value;
    uint32_t Length;
    int Code;
  } cases[] = {
      {"1.2.840.10008.1.2.1 ", 20, 101},                  // space pad removed
      {std::string("1.2.840.10008.1.2\0", 18), 18, 100},  // the text ends at the zero pad
      {"1.2.840.10008.1.2.1  ", 22, 0},                   // only one space is removed
      {"1.2.840.10008.1.2.2", 19, 102},                   // odd length as held
      {"1.2.840.10008.1.2.1", 4, 0},                      // only Length bytes count
      {std::string(64, '1'), 64, 0},                      // 64 % 64 is nothing
      {"", 0, 0},
  };
  // The value with Length 22 has 21 characters; its last counted byte is the string's own
  // terminating zero.
  for (const auto& c : cases) EXPECT_EQ(TransferSyntaxCodeOfValue(c.Value.data(), c.Length), c.Code) << c.Value;
  // Kept out of the table because a std::string cannot stand for a null pointer.
  EXPECT_EQ(TransferSyntaxCodeOfValue(nullptr, 18), 0);
}

}  // namespace
