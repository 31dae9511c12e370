/*
 * Exercises the element type VR directly: how it is built, who frees its value, how numbers are
 * read from the raw bytes, and how SetIf changes it. Ownership runs through most of the tests:
 * OwnsData tells whether the element frees its bytes, so each case checks Data, Length and
 * OwnsData together. SetIf takes a second element of the same tag whose text is either a plain
 * value to copy or a directive in double brackets, which DirectiveOf turns into a number. The
 * table-driven tests build their elements with ElementOf and delete them in the same loop pass.
 */
#include "core/VR.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/DICOMObject.h"
#include "tests/core/CoreTestSupport.h"

namespace {

TEST(VRTest, AllocatingConstructorRoundsUpAndZeroesOnlyThePad) {
  VR odd(0x0010, 0x0010, 5, true);
  EXPECT_EQ(odd.Length, 6u);
  ASSERT_NE(odd.Data, nullptr);
  // Length 5 is rounded up to 6, so index 5 is the added pad byte; the five bytes before it are
  // left for the caller to fill.
  EXPECT_EQ(static_cast<unsigned char*>(odd.Data)[5], 0);
  EXPECT_EQ(odd.OwnsData, 1);
  EXPECT_EQ(odd.VRCode, 0);
  EXPECT_EQ(odd.SequenceItems, nullptr);

  VR empty(0x0010, 0x0010, 0, true);
  EXPECT_EQ(empty.Length, 0u);
  EXPECT_EQ(empty.Data, nullptr);
  EXPECT_EQ(empty.OwnsData, 1);

  // Without allocation the length is still rounded, 7 to 8, but there is no value behind it.
  VR header(0x0010, 0x0010, 7, false);
  EXPECT_EQ(header.Length, 8u);
  EXPECT_EQ(header.Data, nullptr);
}

TEST(VRTest, AdoptingKeepsTheLengthAndBorrowingLeavesTheBytes) {
  // An adopted buffer has exactly five bytes, so rounding the length up to 6 here would let
  // readers run past its end.
  VR* adopted = new VR(0x0008, 0x0018, 5, new unsigned char[5]);
  EXPECT_EQ(adopted->Length, 5u);
  EXPECT_EQ(adopted->OwnsData, 1);
  delete adopted;  // frees the bytes (a leak checker sees it otherwise)

  char kept[4] = {'A', 'B', 'C', 'D'};
  VR* borrowed = new VR(0x0008, 0x0018, 4, kept, false);
  EXPECT_EQ(borrowed->Data, kept);
  delete borrowed;  // must not free a stack buffer
  borrowed = new VR(0x0008, 0x0018, 4, kept, false);
  EXPECT_EQ(borrowed->Reset(), 1);
  EXPECT_EQ(borrowed->Length, 0u);
  EXPECT_EQ(borrowed->Data, nullptr);
  EXPECT_EQ(borrowed->OwnsData, 0);
  delete borrowed;
}

// An owned value goes to the caller, leaving an element without one; a borrowed value
// is never handed over.
TEST(VRTest, ReleaseValueHandsOverOnlyAnOwnedValue) {
  unsigned char* bytes = new unsigned char[6]{1, 2, 3, 4, 5, 6};
  VR owned(0x7FE0, 0x0010, 6, bytes);
  unsigned char* released = owned.ReleaseValue();
  EXPECT_EQ(released, bytes);
  EXPECT_EQ(owned.Data, nullptr);
  EXPECT_EQ(owned.Length, 0u);
  EXPECT_EQ(owned.OwnsData, 0);
  // The first release cleared the pointer and the ownership, so a second call has nothing to give
  // and the bytes cannot be freed twice.
  EXPECT_EQ(owned.ReleaseValue(), nullptr);
  delete[] released;

  char kept[4] = {'A', 'B', 'C', 'D'};
  VR borrowed(0x7FE0, 0x0010, 4, kept, false);
  EXPECT_EQ(borrowed.ReleaseValue(), nullptr);
  EXPECT_EQ(borrowed.Data, kept);
  EXPECT_EQ(borrowed.Length, 4u);
}

TEST(VRTest, ReAllocDropsTheValueAndTheItems) {
  int destroyed = 0;
  VR* v = ElementOf(0x0040, 0x0275, "old value");
  v->SequenceItems = new Array<DICOMObject*>;
  v->SequenceItems->Add(new CountedItem(&destroyed));
  v->SequenceItems->Add(new CountedItem(&destroyed));
  // The old value and both items must go before the new size applies; 7 then becomes 8 as in the
  // constructor.
  EXPECT_EQ(v->ReAlloc(7), 1);
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(v->SequenceItems, nullptr);
  EXPECT_EQ(v->Length, 8u);
  EXPECT_NE(v->Data, nullptr);
  EXPECT_EQ(v->OwnsData, 1);
  EXPECT_EQ(v->ReAlloc(0), 1);
  EXPECT_EQ(v->Length, 0u);
  delete v;
}

TEST(VRTest, AllocationFailuresAreReportedAndLeaveNoLength) {
  ReportRecorder recorder;
  // 0xFFFFFFFF is odd, and rounding it up in 32 bits would wrap to 0. The request has to end as a
  // reported failure, not pass as an ordinary empty element.
  VR made(0x7FE0, 0x0010, 0xFFFFFFFFu, true);
  EXPECT_EQ(made.Length, 0u);
  EXPECT_EQ(made.Data, nullptr);
  VR grown(0x7FE0, 0x0010, 4, true);
  EXPECT_EQ(grown.ReAlloc(0xFFFFFFFFu), 0);
  EXPECT_EQ(grown.Length, 0u);
  EXPECT_EQ(grown.Data, nullptr);
  // One report per failure, in order: the constructor's, then ReAlloc's. The successful 4-byte
  // allocation between them reports nothing.
  ASSERT_EQ(recorder.Reports().size(), 2u);
  EXPECT_EQ(recorder.Reports()[0].Level, 1);
  EXPECT_EQ(recorder.Reports()[0].Format, "VR: out of memory allocating %d bytes\n");
  EXPECT_EQ(recorder.Reports()[1].Level, 1);
  EXPECT_EQ(recorder.Reports()[1].Format, "VR:ReAlloc out of memory allocating %d bytes\n");
  // An undefined length without a value is kept as the marker it is.
  EXPECT_EQ(VR(0x0040, 0x0275, 0xFFFFFFFFu, false).Length, 0xFFFFFFFFu);
}

// Bytes missing from a short value count as zero, and bytes beyond the getter's width are ignored:
// 01 02 03 04 05 06 gives 0x0201 for 16 bits and 0x060504030201 for 64.
TEST(VRTest, GettersReadLittleEndianFromWhatIsThere) {
  struct Case {
    std::string Value;
    uint16_t U16;
    uint32_t U32;
    uint64_t U64;
  };
  const Case cases[] = {
      {"", 0, 0, 0},
      {"\x7F", 0x7F, 0x7F, 0x7F},
      {std::string("\x34\x12", 2), 0x1234, 0x1234, 0x1234},
      {"\x01\x02\x03\x04\x05\x06", 0x0201, 0x04030201, 0x060504030201},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A", 0x0201, 0x04030201, 0x0807060504030201},
  };
  for (const Case& c : cases) {
    VR* v = ElementOf(0x0028, 0x0010, c.Value);
    EXPECT_EQ(v->GetUInt16(), c.U16) << c.Value.size();
    EXPECT_EQ(v->GetUInt32(), c.U32) << c.Value.size();
    EXPECT_EQ(v->GetUInt64(), c.U64) << c.Value.size();
    delete v;
  }
}

// Leading spaces and a sign are accepted, and the first other character, NUL included, ends the
// number. Of 123456789012 only ten digits are read, giving 1234567890.
TEST(VRTest, GetNumberReadsTheFirstTenCharacters) {
  const std::pair<std::string, int> cases[] = {
      {"  42ABC", 42},
      {"123456789012", 1234567890},
      {"-17", -17},
      {"+8 ", 8},
      {"ABC", 0},
      {"", 0},
      {std::string("12\0"
                   "34",
                   5),
       12},
      {"9999999999", 2147483647},  // saturated, never wrapped
  };
  for (const auto& c : cases) {
    VR* v = ElementOf(0x0020, 0x0013, c.first);
    EXPECT_EQ(v->GetNumber(), c.second) << c.first;
    delete v;
  }
}

// 0 means a plain value, 255 a text that opens like a directive but matches none. FIX_TMS with its
// brackets has 11 characters, so it counts only at 12, padded with a space or a NUL;
// RGB_TO_MONO_PLUS has an even 20 and takes no pad.
TEST(VRTest, DirectiveOfNeedsTheExactPaddedLength) {
  const std::pair<std::string, int> cases[] = {
      {"[[X", 0},
      {"ABCDEFGHIJKL", 0},
      {"[[FIX_TMS]] ", 1},
      {std::string("[[FIX_TMS]]\0", 12), 1},
      {"[[FIX_TMS]]", 255},  // right characters, wrong length
      {"[[FIX_TMS]]  ", 255},
      {"[[RGB_TO_MONO]] ", 2},
      {"[[RGB_TO_MONO_PLUS]]", 3},
      {"[[RGB_TO_MONO_PLUS]]  ", 255},
      {"[[SOMETHING]]", 255},
  };
  for (const auto& c : cases) {
    VR* v = ElementOf(0x0010, 0x0010, c.first);
    EXPECT_EQ(VR::DirectiveOf(v), c.second) << c.first;
    delete v;
  }
  EXPECT_EQ(VR::DirectiveOf(nullptr), 0);
}

// Applies SetIf with a directive (or plain) value to an element holding `value`.
std::string AfterSetIf(const std::string& value, const std::string& directive, int* result = nullptr) {
  VR* target = ElementOf(0x0010, 0x0010, value);
  // Both elements carry the same tag because SetIf refuses a source with another one.
  VR* other = ElementOf(0x0010, 0x0010, directive);
  int r = target->SetIf(other);
  if (result) *result = r;
  std::string out = TextOf(target);
  delete other;
  delete target;
  return out;
}

// In "DOE^JOHN^ " the caret at index 3 becomes a comma and the one at index 8, right before the
// last character, ends the name, so ten bytes shrink to eight. A NUL ends the text too: what
// remains of the last case is "DOE,J", padded to six.
TEST(VRTest, FixTmsRewritesPersonNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"DOE^JOHN^ ", "DOE,JOHN"},
      {"SMITH^J ", "SMITH,J "},
      {"AB^C", "AB"},   // a caret before the last character ends the name
      {"ABC", "ABC "},  // an odd value grows by its pad
      {"A^^B", "A,"},
      {"^", ""},
      {"", ""},
      {std::string("DOE^J\0XY", 8), "DOE,J "},
  };
  for (const auto& c : cases) {
    int result = 0;
    EXPECT_EQ(AfterSetIf(c.first, "[[FIX_TMS]] ", &result), c.second) << c.first;
    EXPECT_EQ(result, 1);
  }
}

// The shortened name goes into a new buffer that the element owns from then on, while the caller's
// array keeps its text.
TEST(VRTest, FixTmsNeverWritesIntoABorrowedValue) {
  char name[] = "DOE^JOHN^ ";
  VR target(0x0010, 0x0010, 10, name, false);
  VR* directive = ElementOf(0x0010, 0x0010, "[[FIX_TMS]] ");
  EXPECT_EQ(target.SetIf(directive), 1);
  EXPECT_EQ(TextOf(&target), "DOE,JOHN");
  EXPECT_STREQ(name, "DOE^JOHN^ ");
  EXPECT_EQ(target.OwnsData, 1);
  delete directive;
}

// Plain conversion averages each three bytes and drops the fraction: 10, 20, 30 gives 20, and 255,
// 255, 254 gives 254. The PLUS form keeps a pixel of equal parts, 7, 7, 7 as 7, but turns 1, 2, 3
// into 0xFF instead of 2. Three grey bytes get a zero pad to reach an even length.
TEST(VRTest, RgbToMonoMakesGreyBytes) {
  struct Case {
    std::string Rgb;
    const char* Directive;
    std::string Grey;
  };
  const Case cases[] = {
      {"\x0A\x14\x1E\xFF\xFF\xFE", "[[RGB_TO_MONO]] ", "\x14\xFE"},
      {"\x03\x03\x03\x06\x06\x06\x09\x09\x0C", "[[RGB_TO_MONO]] ", std::string("\x03\x06\x0A\x00", 4)},
      {"\x03\x03\x03\x06\x06\x06\x01", "[[RGB_TO_MONO]] ", "\x03\x06"},  // a partial pixel is ignored
      {"\x07\x07\x07\x01\x02\x03", "[[RGB_TO_MONO_PLUS]]", "\x07\xFF"},
      {"\x01\x02", "[[RGB_TO_MONO]] ", "\x01\x02"},  // too short: unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(AfterSetIf(c.Rgb, c.Directive), c.Grey) << c.Directive;
}

TEST(VRTest, SetIfCopiesPlainValuesOfTheSameTagOnly) {
  int result = -1;
  EXPECT_EQ(AfterSetIf("OLD ", "NEW VALUE ", &result), "NEW VALUE ");
  EXPECT_EQ(result, 1);
  // An empty plain value is copied like any other, which clears the target.
  EXPECT_EQ(AfterSetIf("OLD ", "", &result), "");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(AfterSetIf("OLD ", "[[FIX_TMS]]", &result), "OLD ");  // unknown directive
  EXPECT_EQ(result, 0);

  VR* target = ElementOf(0x0010, 0x0010, "OLD ");
  VR* otherTag = ElementOf(0x0010, 0x0020, "NEW ");
  EXPECT_EQ(target->SetIf(otherTag), 0);
  EXPECT_EQ(target->SetIf(nullptr), 0);
  // Source and target are one element here, so freeing the old value before copying would destroy
  // the source.
  EXPECT_EQ(target->SetIf(target), 1);  // its own value: nothing to do
  EXPECT_EQ(TextOf(target), "OLD ");

  // A plain copy drops the sequence items and owns the copy.
  int destroyed = 0;
  char borrowed[] = "AB";
  VR sequence(0x0010, 0x0010, 2, borrowed, false);
  sequence.SequenceItems = new Array<DICOMObject*>;
  sequence.SequenceItems->Add(new CountedItem(&destroyed));
  EXPECT_EQ(sequence.SetIf(target), 1);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(sequence.SequenceItems, nullptr);
  EXPECT_EQ(sequence.OwnsData, 1);
  // Both elements own their bytes and free them separately, so a shared pointer would be freed
  // twice.
  EXPECT_NE(sequence.Data, target->Data);
  EXPECT_EQ(TextOf(&sequence), "OLD ");
  delete otherTag;
  delete target;
}

// An odd text needs a pad byte and therefore a copy. An even one is only pointed to, so the
// caller's text must outlive the element.
TEST(VRTest, MakeTextVRCopiesOddTextsAndBorrowsEvenOnes) {
  VR* odd = MakeTextVR(0x0010, 0x0020, "ABC");
  EXPECT_EQ(TextOf(odd), "ABC ");
  EXPECT_EQ(odd->OwnsData, 1);
  const char* even = "AB";
  VR* borrowed = MakeTextVR(0x0010, 0x0020, even);
  EXPECT_EQ(borrowed->Length, 2u);
  EXPECT_EQ(borrowed->Data, even);
  EXPECT_EQ(borrowed->OwnsData, 0);
  VR* empty = MakeTextVR(0x0010, 0x0020, "");
  EXPECT_EQ(empty->Length, 0u);
  delete odd;
  delete borrowed;
  delete empty;
}

// The group decides first: 0008,FFFF sorts before 0010,0000 despite its larger element number. The
// last two differ only in length, 0 and 4, and so count as equal.
TEST(VRTest, TagsOrderByGroupThenElement) {
  VR a(0x0008, 0xFFFF, 0, false), b(0x0010, 0x0000, 0, false), c(0x0010, 0x0000, 4, false);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b > a);
  EXPECT_FALSE(b < c);
  EXPECT_TRUE(b == c);  // values are not compared
}

}  // namespace
