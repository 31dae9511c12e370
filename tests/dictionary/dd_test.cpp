// data/dd.txt, the dictionary the tool ships with.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/dictionary/DictionaryTestSupport.h"

namespace {

const char kDataDictionary[] = DICOMTK_SOURCE_DIR "/data/dd.txt";

TEST(DataDictionary, HoldsThePublicTags) {
  RTC dictionary(1, kDataDictionary);
  const TagLookup kCases[] = {
      {0x7FE00010, {VRCodeOf('O', 'W'), "PixelData"}},
      {0x00100010, {VRCodeOf('P', 'N'), "PatientName"}},
      {0x00080016, {VRCodeOf('U', 'I'), "SOPClassUID"}},
      {0x00000100, {VRCodeOf('U', 'S'), "CommandField"}},       // command group
      {0x00020010, {VRCodeOf('U', 'I'), "TransferSyntaxUID"}},  // file meta group
      {0x60023000, {VRCodeOf('O', 'W'), "OverlayData"}},        // 60xx expanded
      {0x601E0010, {VRCodeOf('U', 'S'), "OverlayRows"}},
      {0x50FE0005, {VRCodeOf('U', 'S'), "CurveDimensions"}},          // 50xx up to FE
      {0x7F020010, {VRCodeOf('O', 'B'), "VariablePixelData"}},        // 7Fxx; first of "OB or OW"
      {0x00280106, {VRCodeOf('U', 'S'), "SmallestImagePixelValue"}},  // "US or SS"
      {0x00203100, {VRCodeOf('C', 'S'), "SourceImageIDs"}},           // (0020,31xx) expanded
      {0x00083001, {VRCodeOf('S', 'Q'), "AlternateRepresentationSequence"}},
      {0x00100011, {0, ""}},  // not a public tag
      {0x60010010, {0, ""}},  // odd group: private
      {0xFFFEE000, {0, ""}},  // items have no VR
  };
  for (const TagLookup& c : kCases) EXPECT_EQ(Lookup(dictionary, c.Tag), c.Expected) << std::hex << c.Tag;
}

// One tag line per entry, upper-case hex, ascending tags, each line read by the loader.
TEST(DataDictionary, IsOneSortedTagLinePerEntry) {
  std::FILE* f = std::fopen(kDataDictionary, "r");
  ASSERT_NE(f, nullptr);
  char line[1024];
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_EQ(std::strncmp(line, "# Generated from pydicom", 24), 0) << line;
  EXPECT_NE(std::strstr(line, "/usr/bin/python3 scripts/gen-dd.py > data/dd.txt"), nullptr) << line;
  std::vector<uint32_t> tags;
  while (std::fgets(line, sizeof line, f)) {
    if (line[0] == '#') continue;
    unsigned g, e;
    char vr[3] = "", end = 0;
    ASSERT_EQ(std::sscanf(line, "(%4X,%4X) VR=\"%2[A-Z]\" VM=\"%*[-0-9n]\"%c", &g, &e, vr, &end), 4) << line;
    ASSERT_TRUE(end == ' ' || end == '\n') << line;
    ASSERT_EQ(std::strspn(line + 1, "0123456789ABCDEF"), 4u) << line;
    ASSERT_EQ(std::strspn(line + 6, "0123456789ABCDEF"), 4u) << line;
    uint32_t tag = g << 16 | e;
    ASSERT_TRUE(tags.empty() || tags.back() < tag) << line;
    tags.push_back(tag);
  }
  std::fclose(f);
  RTC dictionary(1, kDataDictionary);
  EXPECT_EQ(dictionary.EntryCount(), tags.size());
}

}  // namespace
