// The readable dump: each VR's rendering from a table of elements, the columns of a line,
// nested sequences with numbered items, pixel data summaries, and an object left as it
// was.

#include "tool/TextDump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tool/DataSetFixtures.h"
#include "tool/Settings.h"

namespace {

using namespace fixtures;

// Keywords come from the dictionary, and so do the VRs of elements pushed without one. Without it
// loaded, the expected columns could not be met.
class TextDumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(GlobalDictionary.LoadDictionary(DICOMTK_SOURCE_DIR "/data/dd.txt")); }
};

// The dump is appended to what the string already holds, so each call starts with an empty one.
std::string Dump(DICOMObject& object) {
  std::string out;
  AppendTextDump(object, out);
  return out;
}

// The columns of one line: tag, VR, keyword, multiplicity, length, value.
struct Columns {
  // All are kept as text, so a comparison sees the characters as printed, not a number parsed from
  // them.
  std::string tag, vr, keyword, vm, length, value;
};

// Works on the line of a single element, without its newline. Runs of spaces are skipped, so the
// column widths go unchecked here; the sequence test compares them by whole lines.
Columns Split(const std::string& line) {
  Columns c;
  std::istringstream in(line);
  in >> c.tag >> c.vr >> c.keyword >> c.vm >> c.length;
  // The value may contain spaces itself, as "(no value)" does, so it is the rest of the line and
  // not one more word.
  std::getline(in, c.value);
  c.value.erase(0, c.value.find_first_not_of(' '));
  return c;
}

// streamVR is what the element is pushed with, empty for none; vr is what the dump must print.
// They differ where the dictionary, or UN for an unknown private element, fills the gap.
struct ValueCase {
  const char* name;
  uint16_t group, element;
  Bytes value;
  const char* streamVR;
  const char* vr;
  const char* keyword;
  const char* vm;
  std::string shown;
};

TEST_F(TextDumpTest, EachVRIsRenderedByItsKind) {
  // Longer than the 256 characters a text value may show, so the cut and the total count both
  // appear.
  std::vector<unsigned char> longText(300, 'x');
  // Multiplicity counts values, not bytes: two FD numbers give 2, but OB, OW, OF and UN give 1
  // however long they are, and so do LT and UT with a backslash inside. Of 20 OW words the first
  // 16 are shown, then the count. The control bytes are written in octal because an octal escape
  // ends after three digits, while \x01B would take the B as a further hex digit.
  const ValueCase cases[] = {
      {"person name", 0x0010, 0x0010, B("DOE^JOHN=Doe^J"), "", "PN", "PatientName", "1", "[DOE^JOHN=Doe^J]"},
      {"several texts", 0x0008, 0x0008, B("ORIGINAL\\PRIMARY\\AXIAL "), "CS", "CS", "ImageType", "3",
       "[ORIGINAL\\PRIMARY\\AXIAL]"},
      {"date as written", 0x0008, 0x0020, B("20240131"), "", "DA", "StudyDate", "1", "[20240131]"},
      {"uid without its pad", 0x0008, 0x0016, B("1.2.3"), "", "UI", "SOPClassUID", "1", "[1.2.3]"},
      {"empty text", 0x0010, 0x0020, {}, "", "LO", "PatientID", "0", "(no value)"},
      {"control byte escaped", 0x0010, 0x0020, B("A\001B\033"), "", "LO", "PatientID", "1", "[A\\x01B\\x1b]"},
      {"utf-8 passes, latin-1 escaped", 0x0010, 0x0010, B("M\xc3\xbcller^M\xfc"), "", "PN", "PatientName", "1",
       "[M\xc3\xbcller^M\\xfc]"},
      {"long text up to the width", 0x0040, 0xA160, longText, "", "UT", "TextValue", "1",
       "[" + std::string(256, 'x') + "]\\...(300 characters)"},
      {"single text keeps backslashes", 0x0008, 0x4000, B("a\\b"), "", "LT", "IdentifyingComments", "1", "[a\\b]"},
      {"numbers", 0x0028, 0x0010, LE({512}, 2), "", "US", "Rows", "1", "512"},
      {"numbers as text", 0x0028, 0x0034, B("4\\3 "), "", "IS", "PixelAspectRatio", "2", "[4\\3]"},
      {"signed", 0x0028, 0x0106, LE({0xFFFE}, 2), "SS", "SS", "SmallestImagePixelValue", "1", "-2"},
      {"stream VR wins", 0x0028, 0x0010, LE({0xFFFF}, 2), "SS", "SS", "Rows", "1", "-1"},
      {"unsigned long", 0x0008, 0x0309, LE({4294967295u, 0}, 4), "", "UL", "PrivateDataElementValueMultiplicity", "2",
       "4294967295\\0"},
      {"floats", 0x0018, 0x9087, Floats<double>({0.1, -2.5}), "FD", "FD", "DiffusionBValue", "2", "0.1\\-2.5"},
      {"float", 0x0018, 0x605A, Floats<float>({1.5f}), "FL", "FL", "TableOfParameterValues", "1", "1.5"},
      {"64-bit", 0x0072, 0x0082, LE({0xFFFFFFFFFFFFFFFFull}, 8), "SV", "SV", "SelectorSVValue", "1", "-1"},
      {"tags", 0x0020, 0x5000, LE({0x00100010, 0x000D0020}, 4), "AT", "AT", "OriginalImageIdentification", "2",
       "(0010,0010)\\(0020,000d)"},
      {"bytes in hex", 0x0002, 0x0001, Bytes{0x00, 0x01, 0xFF, 0x80}, "OB", "OB", "FileMetaInformationVersion", "1",
       "00\\01\\ff\\80"},
      {"words, the first ones and the count", 0x0028, 0x1201,
       LE({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0xABCD}, 2), "OW", "OW",
       "RedPaletteColorLookupTableData", "1",
       "0001\\0002\\0003\\0004\\0005\\0006\\0007\\0008\\0009\\000a\\000b\\000c\\000d\\000e\\000f\\0010\\...(20 words)"},
      {"float words", 0x0064, 0x0009, Floats<float>({0.25f, 3.0f}), "OF", "OF", "VectorGridData", "1", "0.25\\3"},
      {"private, no VR: bytes", 0x0009, 0x1001, Bytes{0x01, 0x02, 0x7F, 0x00}, "", "UN", "Private", "1",
       "01\\02\\7f\\00"},
      {"private creator", 0x0009, 0x0010, B("ACME"), "LO", "LO", "PrivateCreator", "1", "[ACME]"},
  };
  for (const ValueCase& c : cases) {
    DICOMDataObject object;
    object.Push(Element(c.group, c.element, c.value, c.streamVR));
    std::string out = Dump(object);
    // Split expects exactly one line, so a case that breaks this ends the test here. It also shows
    // that no group length line is printed.
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.name << ": " << out;
    Columns col = Split(out.substr(0, out.size() - 1));
    char tag[16];
    snprintf(tag, sizeof tag, "(%04x,%04x)", c.group, c.element);
    EXPECT_EQ(col.tag, tag) << c.name;
    EXPECT_EQ(col.vr, c.vr) << c.name;
    EXPECT_EQ(col.keyword, c.keyword) << c.name;
    // The length printed is the padded one, rounded up to even: the 5 bytes of "1.2.3" give (5 +
    // 1) & ~1 = 6, and 8 stays 8.
    EXPECT_EQ(col.length, std::to_string((c.value.size() + 1) & ~size_t(1))) << c.name;
    EXPECT_EQ(col.vm, c.vm) << c.name;
    EXPECT_EQ(col.value, c.shown) << c.name;
  }
}

TEST_F(TextDumpTest, AnOddLengthLeavesBytesOverANumber) {
  // Lengths are held even: six bytes of UL are one number and two bytes over.
  DICOMDataObject object;
  // The stream's UL replaces the dictionary's US for Rows. The first four bytes, 01 00 02 00, are
  // 0x00020001 = 131073, and 03 00 is too short for another number.
  object.Push(Element(0x0028, 0x0010, Bytes{1, 0, 2, 0, 3, 0}, "UL"));
  std::string out = Dump(object);
  EXPECT_NE(out.find("  6  131073 (+2 bytes)\n"), std::string::npos) << out;
  // An empty number is no value, with multiplicity 0.
  DICOMDataObject empty;
  empty.Push(Element(0x0028, 0x0010, {}));
  EXPECT_NE(Dump(empty).find(" US Rows "), std::string::npos);
  // The first 0 is the multiplicity, the second the length.
  EXPECT_NE(Dump(empty).find("  0        0  (no value)\n"), std::string::npos) << Dump(empty);
}

// Elements are pushed out of tag order, and the dump must sort them.
TEST_F(TextDumpTest, SequencesNestWithNumberedItemsAndNoGroupLengths) {
  DICOMDataObject object;
  object.Push(Element(0x0010, 0x0010, B("DOE^JOHN")));
  object.Push(Element(0x0008, 0x0060, B("OT")));
  PushSequence(object, 0x0008, 0x1140, {});
  object.PushSequenceItem(Item({Element(0x0008, 0x1150, B("1.2"))}));
  object.PushSequenceItem(Item({}));
  DICOMDataObject* third = Item({Element(0x0008, 0x1150, B("1.3"))});
  // The inner sequence goes into the third item before that item is added to the outer sequence,
  // giving two levels of nesting.
  PushSequence(*third, 0x0040, 0xA730, {Item({Element(0x0040, 0xA010, B("CONTAINS"))})});
  object.PushSequenceItem(third);
  PushSequence(object, 0x0040, 0x0275, {});

  // Each level indents by four: the item line by two, its elements by two more, with all columns
  // shifted along. A sequence has multiplicity 1 even with no items, and "-" in place of a length.
  const std::string expected =
      "(0008,0060) CS Modality                               1        2  [OT]\n"
      "(0008,1140) SQ ReferencedImageSequence                1        -  3 items\n"
      "  Item 1\n"
      "    (0008,1150) UI ReferencedSOPClassUID                  1        4  [1.2]\n"
      "  Item 2\n"
      "  Item 3\n"
      "    (0008,1150) UI ReferencedSOPClassUID                  1        4  [1.3]\n"
      "    (0040,a730) SQ ContentSequence                        1        -  1 item\n"
      "      Item 1\n"
      "        (0040,a010) CS RelationshipType                       1        8  [CONTAINS]\n"
      "(0010,0010) PN PatientName                            1        8  [DOE^JOHN]\n"
      "(0040,0275) SQ RequestAttributesSequence              1        -  0 items\n";
  EXPECT_EQ(Dump(object), expected);
  // The object is left as it was: a second dump is the same.
  EXPECT_EQ(Dump(object), expected);
}

TEST_F(TextDumpTest, PixelDataIsSummarised) {
  DICOMDataObject native;
  // The number of frames, as text with its pad space. The summary reads it from here; the second
  // object below has no such element and counts as 1 frame.
  native.Push(Element(0x0028, 0x0008, B("2 ")));
  native.Push(Element(0x7FE0, 0x0010, Bytes(8, 0x41), "OW"));
  EXPECT_NE(Dump(native).find("1        8  pixel data: 8 bytes, 2 frames\n"), std::string::npos) << Dump(native);

  DICOMDataObject fragments;
  // The first entry is the offset table, reported by its own size and left out of the fragments: 2
  // remain, with 6 + 10 = 16 bytes.
  PushFragments(fragments, {LE({0}, 4), Bytes(6, 0xFF), Bytes(10, 0x01)});
  EXPECT_EQ(Dump(fragments),
            "(7fe0,0010) OB PixelData                              1        -  "
            "pixel data: encapsulated, offset table 4 bytes, 2 fragments, 16 bytes, 1 frame\n");
  // Dumped again, the fragments are still there.
  EXPECT_NE(Dump(fragments).find("2 fragments, 16 bytes"), std::string::npos);
}

}  // namespace
