/*
 * Pins down the binary dictionary format byte by byte and checks that writer and reader agree on
 * it. A hand-written image of two entries serves as the reference: the converter must produce it,
 * the loaders must accept it, and the damage table alters copies of it that must be refused. The
 * full data dictionary then makes the trip from text to binary and back. Success is 0 from the
 * converter but 1 from the loaders.
 */
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/dictionary/DictionaryTestSupport.h"

namespace {

// Listed in descending tag order on purpose: the image has (0008,0016) first, so the converter has
// to sort. The second entry has no keyword, which covers the empty text in the keyword block.
const char kTwoEntries[] =
    "(0010,0010) VR=\"PN\" Keyword=\"PatientName\"\n"
    "(0008,0016) VR=\"UI\"\n";

// clang-format off
const unsigned char kTwoEntriesHeader[] = {
  '#', '!', 'B', 'i', 'n', 'R', 'T', 'C', // magic
  0x0D, 0x0A,                             // CR LF
  0x00, 0x00,                             // reserved
  0x02, 0x00, 0x00, 0x00,                 // n = 2
  0x04, 0x04, 0x00, 0x00,                 // key offset 1028
  0x08, 0x00, 0x00, 0x00,                 // key size 4n
  0x0C, 0x04, 0x00, 0x00,                 // record offset 1028 + 4n
  0x18, 0x00, 0x00, 0x00,                 // record size 12n
  0x24, 0x04, 0x00, 0x00,                 // keyword offset 1028 + 16n
  0x0D, 0x00, 0x00, 0x00,                 // keyword size 1 + 12
};                                        // then 988 zero bytes
// Keys, records and keywords are parallel: the text at position i belongs to record i. An entry
// without keyword must therefore still contribute its lone NUL, or later texts would move to the
// wrong entry.
const unsigned char kTwoEntriesBody[] = {
  0x16, 0x00, 0x08, 0x00,                 // key 00080016
  0x10, 0x00, 0x10, 0x00,                 // key 00100010
  0x08, 0x00, 0x16, 0x00, 'I', 'U',       // (0008,0016) UI, low byte first
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00,     //   reserved
  0x10, 0x00, 0x10, 0x00, 'N', 'P',       // (0010,0010) PN
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00,     //   reserved
  0x00,                                   // no keyword
  'P', 'a', 't', 'i', 'e', 'n', 't', 'N', 'a', 'm', 'e', 0x00,
};
// clang-format on

std::string TwoEntriesImage() {
  std::string image(reinterpret_cast<const char*>(kTwoEntriesHeader), sizeof kTwoEntriesHeader);
  // The header fields take 40 bytes; the resize adds the 988 zero bytes up to the first key. With
  // the 45 bytes of the body the image is 1073 bytes long.
  image.resize(1028, '\0');
  image.append(reinterpret_cast<const char*>(kTwoEntriesBody), sizeof kTwoEntriesBody);
  return image;
}

void ExpectTwoEntries(const RTC& dictionary, const std::string& patientName = "PatientName") {
  EXPECT_EQ(dictionary.EntryCount(), 2u);
  EXPECT_EQ(Lookup(dictionary, 0x00080016), Lookup(VRCodeOf('U', 'I'), ""));
  EXPECT_EQ(Lookup(dictionary, 0x00100010), Lookup(VRCodeOf('P', 'N'), patientName));
}

TEST(RTCBinary, WritesTheLayout) {
  const std::string text = WriteFile("two.txt", kTwoEntries);
  const std::string binary = Scratch("two.bin");
  ASSERT_EQ(RTC::ConvertToBinaryDictionary(text.c_str(), binary.c_str(), 1), 0);
  EXPECT_EQ(ReadFile(binary), TwoEntriesImage());

  // Without keywords: no block, its offset and size 0.
  ASSERT_EQ(RTC::ConvertToBinaryDictionary(text.c_str(), binary.c_str(), 0), 0);
  // What remains is the header, 8 bytes of keys and 24 bytes of records. The eight bytes cleared
  // at 32 are the keyword offset and the keyword size.
  std::string expected = TwoEntriesImage().substr(0, 1028 + 32);
  expected.replace(32, 8, 8, '\0');
  EXPECT_EQ(ReadFile(binary), expected);
}

TEST(RTCBinary, ReadsTheLayout) {
  const std::string image = TwoEntriesImage();
  RTC fromImage;
  ASSERT_EQ(fromImage.LoadBinaryDictionaryImage(image.data(), image.size()), 1);
  ExpectTwoEntries(fromImage);

  const std::string path = WriteFile("two-image.bin", image);
  // The same file goes through three readers: the binary loader, the general loader that is not
  // told the format, and a dictionary built with 0, which drops the keywords but keeps tags and
  // VRs.
  RTC fromFile, byFirstLine, withoutKeywords(0);
  ASSERT_EQ(fromFile.LoadBinaryDictionary(path.c_str()), 1);
  ExpectTwoEntries(fromFile);
  ASSERT_EQ(byFirstLine.LoadDictionary(path.c_str()), 1);
  ExpectTwoEntries(byFirstLine);
  ASSERT_EQ(withoutKeywords.LoadDictionary(path.c_str()), 1);
  ExpectTwoEntries(withoutKeywords, "");

  // The last text cut off by the end of its block ends there.
  std::string cut = image;
  // Byte 36 is the low byte of the keyword size, 13 before. Of the 5 bytes left, one is the NUL of
  // the empty text and four are "Pati", with no terminator inside the block. Loading into the same
  // object also shows that the old entries are replaced, as the count stays 2.
  cut[36] = 5;
  ASSERT_EQ(fromImage.LoadBinaryDictionaryImage(cut.data(), cut.size()), 1);
  ExpectTwoEntries(fromImage, "Pati");
}

// A file written by another tool may list its entries in any order: they are sorted on
// loading, each keeping its record and keyword.
TEST(RTCBinary, SortsEntriesOutOfOrder) {
  // clang-format off
  const unsigned char reversed[] = {
    0x10, 0x00, 0x10, 0x00,                 // key 00100010
    0x16, 0x00, 0x08, 0x00,                 // key 00080016
    0x10, 0x00, 0x10, 0x00, 'N', 'P',       // (0010,0010) PN
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x16, 0x00, 'I', 'U',       // (0008,0016) UI
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    'P', 'a', 't', 'i', 'e', 'n', 't', 'N', 'a', 'm', 'e', 0x00,
    0x00,                                   // no keyword
  };
  // clang-format on
  std::string image = TwoEntriesImage().substr(0, 1028);
  // The keywords are reversed along with the keys, so sorting keys and records alone would give
  // "PatientName" to (0008,0016).
  image.append(reinterpret_cast<const char*>(reversed), sizeof reversed);
  RTC fromImage;
  ASSERT_EQ(fromImage.LoadBinaryDictionaryImage(image.data(), image.size()), 1);
  ExpectTwoEntries(fromImage);
  const std::string path = WriteFile("reversed.bin", image);
  RTC fromFile;
  ASSERT_EQ(fromFile.LoadDictionary(path.c_str()), 1);
  ExpectTwoEntries(fromFile);
}

// The whole public dictionary survives the trip, with the sizes the layout gives.
TEST(RTCBinary, RoundTripOfTheDataDictionary) {
  const std::string text = DICOMTK_SOURCE_DIR "/data/dd.txt";
  RTC original(1, text.c_str());
  const uint32_t n = original.EntryCount();
  ASSERT_GT(n, 4000u);
  std::vector<uint32_t> tags;
  size_t keywordBytes = 0;
  {
    std::FILE* f = std::fopen(text.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[1024];
    unsigned g, e;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "(%4x,%4x)", &g, &e) == 2) tags.push_back(g << 16 | e);
    std::fclose(f);
  }
  // The tags are read from the text independently of the parser under test; equal counts show that
  // no line starting with a tag was lost or split.
  ASSERT_EQ(tags.size(), n);
  // A keyword takes its length plus a NUL in the block, so an empty one still counts for one byte.
  for (uint32_t tag : tags) keywordBytes += Lookup(original, tag).Keyword.size() + 1;

  for (int keep : {1, 0}) {
    const std::string binary = Scratch("dd.bin");
    ASSERT_EQ(RTC::ConvertToBinaryDictionary(text.c_str(), binary.c_str(), keep), 0);
    // 16 bytes per entry are the 4-byte key and the 12-byte record. For the two-entry image this
    // gives 1028 + 32 + 13 = 1073.
    EXPECT_EQ(ReadFile(binary).size(), 1028 + 16 * size_t(n) + (keep ? keywordBytes : 0));
    RTC loaded(1, binary.c_str());
    ASSERT_EQ(loaded.EntryCount(), n);
    for (uint32_t tag : tags) {
      Lookup want(original, tag);
      if (!keep) want.Keyword.clear();
      ASSERT_EQ(Lookup(loaded, tag), want) << std::hex << tag;
    }
  }
}

TEST(RTCBinary, ConvertReportsWhatFailed) {
  // Result 1 stands for a text that yields no dictionary, 2 for an output file that cannot be
  // written.
  EXPECT_EQ(RTC::ConvertToBinaryDictionary(Fixture("comments.txt").c_str(), Scratch("x.bin").c_str(), 1), 1);
  EXPECT_EQ(RTC::ConvertToBinaryDictionary(Fixture("missing.txt").c_str(), Scratch("x.bin").c_str(), 1), 1);
  EXPECT_EQ(RTC::ConvertToBinaryDictionary(Fixture("sample.txt").c_str(), Scratch("no/such/dir.bin").c_str(), 1), 2);
}

// Header fields overwritten (offset, 32-bit value) and the length the file is cut to.
struct Damage {
  const char* What;
  std::vector<std::pair<size_t, uint32_t>> Writes;
  size_t Size;
};
// Marks a row that is not shortened; 0 could not serve, as it is a valid length to cut to.
const size_t kWhole = size_t(-1);
// Offsets 12 to 36 hold the count, then offset and size of the keys, the records and the keywords.
// In the first huge count 4n and 12n still fit 32 bits and match, so only the file length can
// refuse it. A key offset of 0xFFFFFFFC plus 8 wraps to 4 in 32 bits and would seem to lie inside
// the file. A keyword size of 14 ends at 1074, one byte too far.
const Damage kDamages[] = {
    {"bad magic", {{0, 0x21234E58}}, kWhole},
    {"cut in the header", {}, 1027},
    {"cut in the keys", {}, 1030},
    {"cut in the records", {}, 1050},
    {"cut in the keyword block", {}, 1072},
    {"huge count, sizes to match", {{12, 0x10000000}, {20, 0x40000000}, {28, 0xC0000000}}, kWhole},
    {"huge count only", {{12, 0x40000000}}, kWhole},
    {"key size not 4n", {{20, 12}}, kWhole},
    {"record size not 12n", {{28, 36}}, kWhole},
    {"keys past the end", {{16, 1070}}, kWhole},
    {"key offset wraps", {{16, 0xFFFFFFFC}}, kWhole},
    {"records past the end", {{24, 0x0FFFFFFF}}, kWhole},
    {"keyword block past the end", {{36, 14}}, kWhole},
    {"keyword offset wraps", {{32, 0xFFFFFFFF}}, kWhole},
};

TEST(RTCBinary, RejectsFilesThatDoNotFit) {
  for (const Damage& d : kDamages) {
    std::string image = TwoEntriesImage();
    for (auto [offset, value] : d.Writes)
      for (size_t i = 0; i < 4; ++i) image[offset + i] = char(value >> (8 * i));
    if (d.Size != kWhole) image.resize(d.Size);
    const std::string path = WriteFile("damaged.bin", image);

    // Starts with entries already loaded, because a refused load must leave them untouched: the
    // count and the PixelData lookup are compared after three failed attempts on the same object.
    RTC dictionary(1, Fixture("sample.txt").c_str());
    const uint32_t before = dictionary.EntryCount();
    EXPECT_EQ(dictionary.LoadBinaryDictionaryImage(image.data(), image.size()), 0) << d.What;
    EXPECT_EQ(dictionary.LoadBinaryDictionary(path.c_str()), 0) << d.What;
    EXPECT_EQ(dictionary.LoadDictionary(path.c_str()), 0) << d.What;
    EXPECT_EQ(dictionary.EntryCount(), before) << d.What;
    EXPECT_EQ(Lookup(dictionary, 0x7FE00010), Lookup(VRCodeOf('O', 'W'), "PixelData")) << d.What;
  }
}

}  // namespace
