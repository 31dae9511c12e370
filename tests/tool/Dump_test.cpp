// The dumps: value renderings by VR, element lines, the object dump that leaves its object
// as it was, the tree dump with nested sequences, and the file view.

#include "tool/Dump.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tool/ToolTestSupport.h"
#include "tool/Modes.h"
#include "tool/Settings.h"

namespace {

using Bytes = std::vector<unsigned char>;

class DumpTest : public ::testing::Test {
 protected:
  // The expected lines below take element names and VRs from this dictionary, so it has to load
  // before any dump runs. It loads once per suite, and again for ViewFileTest, which inherits this
  // static method.
  static void SetUpTestSuite() { ASSERT_TRUE(GlobalDictionary.LoadDictionary(DICOMTK_SOURCE_DIR "/data/dd.txt")); }
};

// Checks the return value inside the capture and hands back only the printed text. An empty
// vector's data() may be null, so the null and zero-length values are tested by calling DumpValue
// directly.
std::string Value(const Bytes& b, uint16_t vr) {
  return Stdout([&] { EXPECT_EQ(DumpValue(static_cast<uint32_t>(b.size()), b.data(), vr), 1); });
}

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Low byte first, so 0x7FE0 becomes E0 7F.
Bytes Words(std::initializer_list<uint16_t> words) {
  Bytes b;
  for (uint16_t w : words) {
    b.push_back(static_cast<unsigned char>(w));
    b.push_back(static_cast<unsigned char>(w >> 8));
  }
  return b;
}

// Four bytes each, low byte first: 0xFFFFFFFE becomes FE FF FF FF, which the unknown rendering
// shows as [-2|fffffffe].
Bytes Longs(std::initializer_list<uint32_t> longs) {
  Bytes b;
  for (uint32_t v : longs)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  return b;
}

// Needs at least two characters, so rows without a VR pass a plain 0 instead of an empty string.
constexpr uint16_t vr(const char* s) { return VRCodeOf(s[0], s[1]); }

TEST_F(DumpTest, ValuesRenderByVR) {
  // With code 0 the length decides first: two bytes give (unsigned|hex), four give [signed|hex].
  // Other lengths print as quoted text or, when a byte does not pass for text, as hex with the
  // character. 'A', '~', 'B' is three bytes with a '~' in it, so it comes out as 41(A)7e(~)42(B).
  const struct {
    const char* name;
    Bytes value;
    uint16_t vr;
    // Compared exactly, including the space that follows every number or tag in a list.
    std::string printed;
  } cases[] = {
      {"text", B("DOE^JOHN"), vr("PN"), "\"DOE^JOHN\""},
      {"text stops at a zero byte", B(std::string("1.2.3\0", 6)), vr("UI"), "\"1.2.3\""},
      {"text shows 64 characters", B(std::string(70, 'x')), vr("LO"), "\"" + std::string(64, 'x') + "\""},
      {"every text VR", B("A"), vr("AE"), "\"A\""},
      {"AS", B("A"), vr("AS"), "\"A\""},
      {"DT", B("A"), vr("DT"), "\"A\""},
      {"LT", B("A"), vr("LT"), "\"A\""},
      {"ST", B("A"), vr("ST"), "\"A\""},
      {"TM", B("A"), vr("TM"), "\"A\""},
      {"UT is not a text VR here", B("A"), vr("UT"), ""},
      {"AT, whole tags only", Words({0x0010, 0x0020, 0x7FE0, 0x0010, 0x0008}), vr("AT"), "(0010, 0020) (7fe0, 0010) "},
      {"AT, three at most", Words({1, 2, 3, 4, 5, 6, 7, 8}), vr("AT"), "(0001, 0002) (0003, 0004) (0005, 0006) "},
      {"OB, eleven bytes at most", Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAB, 0xCD, 0xEF}, vr("OB"),
       "00 01 02 03 04 05 06 07 08 09 ab "},
      {"OW, whole words", Bytes{0x34, 0x12, 0x78}, vr("OW"), "1234 "},
      {"OW, eleven words at most", Words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), vr("OW"),
       "0001 0002 0003 0004 0005 0006 0007 0008 0009 000a 000b "},
      {"US, unsigned, eleven at most", Words({0xFFFF, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), vr("US"),
       "65535 2 3 4 5 6 7 8 9 10 11 "},
      {"SS, signed", Words({0xFFFF, 0x8000, 7}), vr("SS"), "-1 -32768 7 "},
      {"UL, printed signed, three at most", Longs({0xFFFFFFFF, 2, 3, 4}), vr("UL"), "-1 2 3 "},
      {"SL, eleven at most", Longs({0x80000000u, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), vr("SL"),
       "-2147483648 1 2 3 4 5 6 7 8 9 10 "},
      {"SL, whole values only", Bytes{1, 0, 0, 0, 2, 0}, vr("SL"), "1 "},
      {"SQ", Bytes{1, 2}, vr("SQ"), "Sequence Item\n"},
      {"FD shows nothing", Bytes(8, 0x40), vr("FD"), ""},
      {"UN shows nothing", Bytes(4, 0x40), vr("UN"), ""},
      {"unknown, two bytes", Bytes{0x01, 0x00}, 0, "(1|1)"},
      {"unknown, two bytes unsigned", Bytes{0xFF, 0xFF}, 0, "(65535|ffff)"},
      {"unknown, four bytes signed and hex", Longs({0xFFFFFFFE}), 0, "[-2|fffffffe]"},
      {"unknown, text", B("ABCDEF"), 0, "\"ABCDEF\""},
      {"unknown, the first byte is not looked at", Bytes{0x01, 'A', 'B'}, 0,
       "\"\x01"
       "AB\""},
      {"unknown, one byte passes for text", Bytes{0x07}, 0, "\"\x07\""},
      {"unknown, zero bytes pass for text", Bytes{'A', 0, 'B'}, 0, "\"A\""},
      {"unknown, '~' (126) is not text", Bytes{'A', '~', 'B'}, 0, "41(A)7e(~)42(B)"},
      {"unknown, bytes as signed characters", Bytes{0x41, 0x80, 0x01}, 0, std::string("41(A)ffffff80(\x80)01(\x01)")},
      {"unknown, sixteen bytes at most", Bytes(20, 0x01), 0,
       [] {
         std::string s;
         // Twenty bytes go in and sixteen come out, five characters each.
         for (int i = 0; i < 16; ++i) s += "01(\x01)";
         return s;
       }()},
      {"unknown, only the first sixteen bytes decide",
       [] {
         Bytes b(20, 'A');
         // Index 18 lies past the sixteen bytes examined, so the value still counts as text and
         // the 0x01 goes out raw between the quotes. The expected literal is split after \x01
         // because the following 'A' would otherwise be read as another hex digit.
         b[18] = 0x01;
         return b;
       }(),
       0,
       "\"AAAAAAAAAAAAAAAAAA\x01"
       "A\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.value, c.vr), c.printed) << c.name;

  // No value bytes: "(null)" whatever the VR; an empty unknown value prints nothing.
  for (uint16_t code : {vr("PN"), vr("US"), vr("SQ"), uint16_t(0)})
    EXPECT_EQ(Stdout([&] { DumpValue(4, nullptr, code); }), "(null)") << code;
  // Gives a non-null address to go with length 0, which keeps the empty value apart from the null
  // one above.
  unsigned char none = 0;
  EXPECT_EQ(Stdout([&] { DumpValue(0, &none, 0); }), "");
}

// The caller owns the result. An odd value ends up with an even length: the three bytes of "1.2"
// show as length 04 in the tree dump. Without value bytes there is no data to copy into, hence the
// test before memcpy.
VR* Element(uint16_t group, uint16_t element, const Bytes& value, uint16_t code = 0) {
  VR* v = new VR(group, element, static_cast<uint32_t>(value.size()), !value.empty());
  if (!value.empty()) std::memcpy(v->Data, value.data(), value.size());
  v->VRCode = code;
  return v;
}

// Deletes the element after printing, so each one serves a single call.
std::string Line(VR* v) {
  std::string s = Stdout([&] { EXPECT_EQ(DumpVR(v), 1); });
  delete v;
  return s;
}

TEST_F(DumpTest, ElementLines) {
  EXPECT_EQ(Line(Element(0x0010, 0x0010, B("DOE^JOHN"))), "(0010, 0010, 08, PN, PatientName) \"DOE^JOHN\"\n");
  // Rendered by the dictionary's VR, not by the element's own.
  EXPECT_EQ(Line(Element(0x0028, 0x0010, Words({512}), vr("OB"))), "(0028, 0010, 02, US, Rows) 512 \n");
  // The dictionary does not know this tag, so the element's own US is ignored as well and the two
  // bytes take the unknown form.
  EXPECT_EQ(Line(Element(0x0009, 0x1001, Bytes{0x01, 0x00}, vr("US"))), "(0009, 1001, 02, Type Unknown) (1|1)\n");
  EXPECT_EQ(Line(Element(0x0010, 0x0020, {})), "(0010, 0020, 00, LO, PatientID) (null)\n");
  EXPECT_EQ(Line(Element(0x0008, 0x1140, {}, vr("SQ"))), "(0008, 1140, 00, SQ, ReferencedImageSequence) (null)\n");
  // Two newlines: one belongs to the sequence rendering, the other ends the element line.
  EXPECT_EQ(Line(Element(0x0008, 0x1140, Bytes(4, 0))),
            "(0008, 1140, 04, SQ, ReferencedImageSequence) Sequence Item\n\n");
  // The two digits for the length are a minimum, so 200 prints in full, while the value stops
  // after eleven words.
  EXPECT_EQ(Line(Element(0x7FE0, 0x0010, Bytes(200, 0))),
            "(7fe0, 0010, 200, OW, PixelData) 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 \n");
  // The length goes out as a signed 32-bit number.
  VR* undefined = new VR(0x0011, 0x0001, 0, false);
  // Set after construction with length 0, so no value of that size is ever requested. As a signed
  // number it is -1.
  undefined->Length = 0xFFFFFFFF;
  EXPECT_EQ(Line(undefined), "(0011, 0001, -1, Type Unknown) (null)\n");
}

// Tags and lengths of everything an object yields; consumes it.
std::vector<std::string> Contents(DICOMObject* o) {
  std::vector<std::string> out;
  while (VR* v = o->Pop()) {
    char line[64];
    // The value is copied by its length because it need not end in a zero; the temporary string
    // lives until snprintf returns. Printing stops at the first zero byte, and items are only
    // counted, not compared.
    std::snprintf(line, sizeof line, "%04x,%04x %u %s items=%u", v->Group, v->Element, v->Length,
                  v->Data ? std::string(static_cast<char*>(v->Data), v->Length).c_str() : "-",
                  v->SequenceItems ? v->SequenceItems->Count() : 0);
    out.push_back(line);
    delete v;
  }
  return out;
}

DICOMDataObject* Item(VR* v) {
  auto* item = new DICOMDataObject;
  item->Push(v);
  return item;
}

// (0008,0060), a sequence of two items (the second with a nested sequence), (0010,0010).
DICOMDataObject* Tree() {
  auto* o = new DICOMDataObject;
  // Pushed ahead of group 0008 on purpose: the dumps are expected in tag order, not in push order.
  o->Push(Element(0x0010, 0x0010, B("DOE^JOHN")));
  o->Push(Element(0x0008, 0x0060, B("OT")));
  o->Push(Element(0x0008, 0x1140, {}, vr("SQ")));
  // No tag is passed, so the item has to follow directly after the push of the sequence element it
  // belongs to.
  o->PushSequenceItem(Item(Element(0x0008, 0x1150, B("1.2"))));
  auto* second = Item(Element(0x0008, 0x1150, B("1.3")));
  // The nested sequence is completed inside the second item before that item is attached to the
  // outer one.
  second->Push(Element(0x0040, 0xA730, {}, vr("SQ")));
  second->PushSequenceItem(Item(Element(0x0008, 0x1155, B("1.4"))));
  o->PushSequenceItem(second);
  return o;
}

// The values of the made-up group lengths are the object's running counts (tested with
// the object); here they are masked.
std::string MaskGroupLengths(std::string s) {
  const std::string mark = ", 0000, 04, Type Unknown) [";
  // Only text after the mark changes, so `at` stays valid while the string shrinks, and searching
  // from at + 1 finds the next one. "[16|10]" becomes "[n]".
  for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at + 1)) {
    size_t open = at + mark.size();
    size_t close = s.find(']', open);
    s.replace(open, close - open, "n");
  }
  return s;
}

TEST_F(DumpTest, ObjectDumpPrintsGroupLengthsAndLeavesTheObjectAsItWas) {
  // Reading the contents empties an object, so the state to compare with comes from a second,
  // identical tree.
  DICOMDataObject* reference = Tree();
  std::vector<std::string> before = Contents(reference);
  delete reference;

  DICOMDataObject* o = Tree();
  std::string printed = Stdout([&] { EXPECT_EQ(DumpObject(o), 1); });
  // The made-up group lengths are printed too (unknown to the dictionary); items are not.
  EXPECT_EQ(MaskGroupLengths(printed),
            "(0008, 0000, 04, Type Unknown) [n]\n"
            "(0008, 0060, 02, CS, Modality) \"OT\"\n"
            "(0008, 1140, 00, SQ, ReferencedImageSequence) (null)\n"
            "(0010, 0000, 04, Type Unknown) [n]\n"
            "(0010, 0010, 08, PN, PatientName) \"DOE^JOHN\"\n");
  // One group length is checked unmasked: eight bytes of tag and length plus the eight of
  // "DOE^JOHN" make 16, hex 10.
  EXPECT_NE(printed.find("(0010, 0000, 04, Type Unknown) [16|10]\n"), std::string::npos);
  // This empties the object, so it has to come after the dump.
  EXPECT_EQ(Contents(o), before);
  delete o;
}

TEST_F(DumpTest, TreeDumpNestsSequencesAndConsumesTheObject) {
  DICOMDataObject* o = Tree();
  // Depth 0 prints without a tab and each level of items adds one. The start and end marks enclose
  // each item, not the whole sequence, and are never indented.
  std::string printed = Stdout([&] { EXPECT_EQ(DumpTree(o, 0), 1); });
  EXPECT_EQ(MaskGroupLengths(printed),
            "(0008, 0000, 04, Type Unknown) [n]\n"
            "(0008, 0060, 02, CS, Modality) \"OT\"\n"
            "(0008, 1140, 00, SQ, ReferencedImageSequence) (null)\n"
            "> Start of Sequence\n"
            "\t(0008, 0000, 04, Type Unknown) [n]\n"
            "\t(0008, 1150, 04, UI, ReferencedSOPClassUID) \"1.2\"\n"
            "> End of Sequence\n"
            "> Start of Sequence\n"
            "\t(0008, 0000, 04, Type Unknown) [n]\n"
            "\t(0008, 1150, 04, UI, ReferencedSOPClassUID) \"1.3\"\n"
            "\t(0040, 0000, 04, Type Unknown) [n]\n"
            "\t(0040, a730, 00, SQ, ContentSequence) (null)\n"
            "> Start of Sequence\n"
            "\t\t(0008, 0000, 04, Type Unknown) [n]\n"
            "\t\t(0008, 1155, 04, UI, ReferencedSOPInstanceUID) \"1.4\"\n"
            "> End of Sequence\n"
            "> End of Sequence\n"
            "(0010, 0000, 04, Type Unknown) [n]\n"
            "(0010, 0010, 08, PN, PatientName) \"DOE^JOHN\"\n");
  // Only the elements are consumed; the object itself remains for the test to delete.
  EXPECT_EQ(o->Pop(), nullptr);
  delete o;
}

// The file view, run in a folder of its own.
class ViewFileTest : public DumpTest {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/dicomtk-view-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  void TearDown() override { (void)std::system(("rm -rf '" + folder + "'").c_str()); }
  // Returns the full path, which the expected messages repeat. No bytes still creates a file, of
  // length zero.
  std::string Write(const std::string& name, const Bytes& bytes) {
    std::string path = folder + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
  }
  std::string folder;
};

TEST_F(ViewFileTest, PrintsTheObjectOrTheLoadError) {
  // clang-format off
  const Bytes kFile = {
    0x10, 0x00, 0x10, 0x00, // (0010,0010)
    0x08, 0x00, 0x00, 0x00, // length 8
    'D', 'O', 'E', '^', 'J', 'O', 'H', 'N',
  };
  // clang-format on
  std::string good = Write("good.dcm", kFile);
  // Starts at 0 so that the 1 expected below can only come from ViewFile.
  int result = 0;
  std::string printed = Stdout([&] { result = ViewFile(good.c_str()); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(printed, "[-------DICOM Object: " + good +
                         "--------]\n"
                         "(0010, 0000, 04, Type Unknown) [16|10]\n"
                         "(0010, 0010, 08, PN, PatientName) \"DOE^JOHN\"\n");

  // Three ways to fail: a file without bytes, a folder in place of a file, and a path that does
  // not exist.
  for (const std::string& bad : {Write("empty.dcm", {}), folder, folder + "/missing.dcm"}) {
    // Started anew in each round, since fetching the captured text ends the capture. The message
    // belongs on stderr alone, and stdout must not even carry the heading.
    testing::internal::CaptureStderr();
    printed = Stdout([&] { result = ViewFile(bad.c_str()); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error loading filename: " + bad + "\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, "");
  }
}

}  // namespace
