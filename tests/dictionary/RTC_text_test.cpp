#include <cstdio>
#include <string>

#include "tests/dictionary/DictionaryTestSupport.h"

namespace {

const uint16_t kNoVR = 0;

// Every entry of sample.txt; the other lines of the fixture add nothing.
const TagLookup kSample[] = {
    {0x7FE00010, {VRCodeOf('O', 'W'), "PixelData"}},
    {0x00080016, {VRCodeOf('U', 'I'), "SOPClassUID"}},
    {0x001910AA, {VRCodeOf('L', 'O'), "LowerCaseHex"}},        // lower-case hex digits
    {0x00280010, {VRCodeOf('U', 'S'), "SpaceBeforeElement"}},  // "(0028, 0010)"
    {0x00180061, {VRCodeOf('D', 'S'), ""}},                    // Keyword=""
    {0x00200011, {VRCodeOf('I', 'S'), ""}},                    // keyword without its closing quote
    {0x00100010, {VRCodeOf('P', 'N'), "Patient's Name"}},      // only a double quote ends it
    {0x00100020, {VRCodeOf('L', 'O'), "Say \"hi\" \\ back"}},  // decimal 16, 32; escapes
    {0x00180015, {VRCodeOf('C', 'S'), "BodyPartExamined"}},    // 0X prefix, no spaces
    {0x00100030, {VRCodeOf('D', 'A'), ""}},                    // list line without keyword
    {0x00100040, {VRCodeOf('C', 'S'), ""}},                    // keyword runs off the line
};

TEST(RTCText, LoadsTagAndListLines) {
  RTC dictionary(1, Fixture("sample.txt").c_str());
  ASSERT_TRUE(dictionary.Loaded());
  EXPECT_EQ(dictionary.EntryCount(), std::size(kSample));
  for (const TagLookup& e : kSample) EXPECT_EQ(Lookup(dictionary, e.Tag), e.Expected) << std::hex << e.Tag;
  // Lines that add nothing: VR letters cut by the line end, a tab or other character
  // first, the last line without a line end (the line without VR=" shares its tag with
  // the decimal list line; the count shows it added nothing).
  for (uint32_t tag : {0x00100021u, 0x00100050u, 0x00101010u, 0x0020000Du})
    EXPECT_EQ(Lookup(dictionary, tag), Lookup(kNoVR, "")) << std::hex << tag;
}

TEST(RTCText, WithoutKeywordsKeepsTheVRs) {
  RTC dictionary(0, Fixture("sample.txt").c_str());
  EXPECT_EQ(dictionary.EntryCount(), std::size(kSample));
  for (const TagLookup& e : kSample) EXPECT_EQ(Lookup(dictionary, e.Tag), Lookup(e.Expected.VRCode, ""));
}

TEST(RTCText, FailedLoadsKeepThePreviousTable) {
  RTC dictionary(1, Fixture("sample.txt").c_str());
  const std::string lastLineOnly = WriteFile("last-line-only.txt", "(0010,0010) VR=\"PN\" Keyword=\"PatientName\"");
  for (const std::string& path :
       {Fixture("comments.txt"), Fixture("missing.txt"), WriteFile("empty.txt", ""), lastLineOnly}) {
    EXPECT_EQ(dictionary.LoadDictionary(path.c_str()), 0) << path;
    EXPECT_EQ(dictionary.EntryCount(), std::size(kSample)) << path;
    EXPECT_EQ(Lookup(dictionary, 0x7FE00010), Lookup(VRCodeOf('O', 'W'), "PixelData"));
  }
  RTC empty(1, Fixture("comments.txt").c_str());
  EXPECT_FALSE(empty.Loaded());
  EXPECT_EQ(Lookup(empty, 0x00100010), Lookup(kNoVR, ""));
}

TEST(RTCText, ASuccessfulLoadReplacesTheTable) {
  RTC dictionary(1, Fixture("sample.txt").c_str());
  ASSERT_EQ(dictionary.LoadDictionary(WriteFile("one.txt", "(0010,0010) VR=\"PN\" Keyword=\"PatientName\"\n").c_str()),
            1);
  EXPECT_EQ(dictionary.EntryCount(), 1u);
  EXPECT_EQ(Lookup(dictionary, 0x7FE00010), Lookup(kNoVR, ""));
  EXPECT_EQ(dictionary.UnloadDictionary(), 1);
  EXPECT_FALSE(dictionary.Loaded());
  EXPECT_EQ(Lookup(dictionary, 0x00100010), Lookup(kNoVR, ""));
}

// Lines are read in pieces of 1019 characters, each piece classified on its own: the
// rest of an over-long comment that begins with "(" is a tag line.
TEST(RTCText, LongLinesAreReadInPieces) {
  const std::string tagLine = "(0010,0010) VR=\"PN\" Keyword=\"PatientName\"";
  const std::string text = "#" + std::string(1018, 'x') + tagLine + "\n" +  // second piece: a tag line
                           "#" + std::string(1017, 'x') + tagLine + "\n" +  // second piece: "0010,..."
                           "(0008,0016) VR=\"UI\" Keyword=\"" + std::string(1100, 'K') + "\"\n";  // quote in piece 2
  RTC dictionary(1, WriteFile("long.txt", text).c_str());
  EXPECT_EQ(dictionary.EntryCount(), 2u);
  EXPECT_EQ(Lookup(dictionary, 0x00100010), Lookup(VRCodeOf('P', 'N'), "PatientName"));
  EXPECT_EQ(Lookup(dictionary, 0x00080016), Lookup(VRCodeOf('U', 'I'), ""));
}

// The file is read in large blocks: lines of every length straddle the block boundaries,
// and a last piece of a full 1019 characters ends its read without meeting the end of the
// file, so it is processed; one character less and it is not.
TEST(RTCText, LinesAcrossReadBlocksAndTheLastPiece) {
  std::string text;
  uint16_t count = 0;
  while (text.size() < 300000) {
    char line[96];
    std::snprintf(line, sizeof line, "(0011,%04X) VR=\"LO\" Keyword=\"K%u\"%*s\n", count, count, count % 37, "");
    text += line;
    ++count;
  }
  std::string last = "(0013,0001) VR=\"LO\" Keyword=\"Last\"";
  for (size_t size : {size_t{1019}, size_t{1018}}) {
    last.resize(size, ' ');
    RTC dictionary(1, WriteFile("blocks.txt", text + last).c_str());
    const bool lastKept = size == 1019;
    EXPECT_EQ(dictionary.EntryCount(), count + (lastKept ? 1u : 0u)) << size;
    for (uint16_t i = 0; i < count; ++i)
      ASSERT_EQ(Lookup(dictionary, 0x00110000u | i), Lookup(VRCodeOf('L', 'O'), "K" + std::to_string(i))) << i;
    EXPECT_EQ(Lookup(dictionary, 0x00130001), lastKept ? Lookup(VRCodeOf('L', 'O'), "Last") : Lookup(kNoVR, ""));
  }
}

TEST(RTCText, EqualTagsAreBothKept) {
  RTC dictionary(1, WriteFile("twice.txt",
                              "(0010,0010) VR=\"PN\" Keyword=\"A\"\n"
                              "(0008,0016) VR=\"UI\" Keyword=\"B\"\n"
                              "(0010,0010) VR=\"LO\" Keyword=\"C\"\n")
                        .c_str());
  EXPECT_EQ(dictionary.EntryCount(), 3u);
  Lookup found(dictionary, 0x00100010);
  EXPECT_TRUE(found == Lookup(VRCodeOf('P', 'N'), "A") || found == Lookup(VRCodeOf('L', 'O'), "C")) << found;
  _RTCElement byKeyword;
  byKeyword.Keyword = const_cast<char*>("C");
  ASSERT_EQ(dictionary.FindByKeyword(byKeyword), 1);
  EXPECT_EQ(byKeyword.VRCode, VRCodeOf('L', 'O'));
}

}  // namespace
