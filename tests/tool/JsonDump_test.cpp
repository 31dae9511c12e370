// The DICOM JSON model: each VR's "Value" (or "InlineBinary") from a table of elements,
// text escapes and character sets, the bulk-data rule, nested sequences and encapsulated
// pixel data.

#include "tool/JsonDump.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/tool/DataSetFixtures.h"
#include "tool/Settings.h"

namespace {

using namespace fixtures;

// The tests' elements often carry no VR of their own, so the dump has to look it up by tag. The
// fixture exists only to have the dictionary loaded.
class JsonDumpTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of this fixture. The dictionary is a global that the tests
  // here only read, so they can run in any order.
  static void SetUpTestSuite() { ASSERT_TRUE(GlobalDictionary.LoadDictionary(DICOMTK_SOURCE_DIR "/data/dd.txt")); }
};

std::string Json(DICOMObject& object) {
  std::string out;
  AppendJsonDump(object, out);
  return out;
}

// An empty streamVR means the element arrives without a VR, and the expected "vr" must then come
// from the dictionary. The json text leaves out the object's outer braces, which the test adds.
struct ElementCase {
  const char* name;
  uint16_t group, element;
  Bytes value;
  const char* streamVR;
  std::string json;  // the element's member
};

TEST_F(JsonDumpTest, EachVRHasItsJsonForm) {
  // Values of odd length are held with a pad byte. It shows only in binary: "abc" becomes 61 62 63
  // 00, hence YWJjAA==. Numbers are rewritten where JSON's grammar demands it, so +007 gives 7 and
  // .5 gives 0.5, while 1.50 keeps its zero. A tag is two 16-bit words with the group first:
  // 0x000D0020 in little endian is 20 00 0D 00, read as 0020000D.
  const ElementCase cases[] = {
      {"text", 0x0008, 0x0060, B("OT"), "", R"("00080060":{"vr":"CS","Value":["OT"]})"},
      {"several texts, spaces stripped", 0x0008, 0x0008, B(" ORIGINAL\\PRIMARY "), "CS",
       R"("00080008":{"vr":"CS","Value":["ORIGINAL","PRIMARY"]})"},
      {"an empty value among others is null", 0x0008, 0x0008, B("A\\\\B "), "CS",
       R"("00080008":{"vr":"CS","Value":["A",null,"B"]})"},
      {"empty: no Value", 0x0010, 0x0020, {}, "", R"("00100020":{"vr":"LO"})"},
      {"person name groups", 0x0010, 0x0010, B("Yamada^Tarou=\xe5\xb1\xb1\xe7\x94\xb0=yamada "), "",
       "\"00100010\":{\"vr\":\"PN\",\"Value\":[{\"Alphabetic\":\"Yamada^Tarou\",\"Ideographic\":"
       "\"\xe5\xb1\xb1\xe7\x94\xb0\",\"Phonetic\":\"yamada\"}]}"},
      {"several names", 0x0008, 0x1070, B("A^B\\C^D "), "PN",
       R"("00081070":{"vr":"PN","Value":[{"Alphabetic":"A^B"},{"Alphabetic":"C^D"}]})"},
      {"IS and DS as JSON numbers", 0x0028, 0x0034, B("+007\\-3"), "", R"("00280034":{"vr":"IS","Value":[7,-3]})"},
      {"DS forms", 0x0028, 0x0030, B(".5\\1.50\\2.\\1E3 "), "", R"("00280030":{"vr":"DS","Value":[0.5,1.50,2,1e3]})"},
      {"a DS that is no number stays text", 0x0018, 0x0050, B("1,5 "), "", R"("00180050":{"vr":"DS","Value":["1,5"]})"},
      {"quotes and controls escaped", 0x0010, 0x0020, B("q\"\x01"), "",
       R"("00100020":{"vr":"LO","Value":["q\"\u0001"]})"},
      {"latin-1 becomes UTF-8", 0x0010, 0x0020, B("Jos\xe9"), "",
       "\"00100020\":{\"vr\":\"LO\",\"Value\":[\"Jos\xc3\xa9\"]}"},
      {"single text keeps its backslash", 0x0040, 0xA160, B("a\\b"), "", R"("0040A160":{"vr":"UT","Value":["a\\b"]})"},
      {"numbers", 0x0028, 0x0010, LE({512}, 2), "", R"("00280010":{"vr":"US","Value":[512]})"},
      {"signed, several", 0x0028, 0x0106, LE({0xFFFE, 3}, 2), "SS", R"("00280106":{"vr":"SS","Value":[-2,3]})"},
      {"doubles, shortest", 0x0018, 0x9087, Floats<double>({0.1}), "", R"("00189087":{"vr":"FD","Value":[0.1]})"},
      {"not a number", 0x0018, 0x605A, Floats<float>({NAN, 2.5f}), "", R"("0018605A":{"vr":"FL","Value":["NaN",2.5]})"},
      {"64-bit", 0x0072, 0x0082, LE({0xFFFFFFFFFFFFFFFFull}, 8), "", R"("00720082":{"vr":"SV","Value":[-1]})"},
      {"tags as hex", 0x0020, 0x5000, LE({0x00100010, 0x000D0020}, 4), "",
       R"("00205000":{"vr":"AT","Value":["00100010","0020000D"]})"},
      {"binary as base64", 0x0002, 0x0001, Bytes{0x00, 0x01, 0xFF, 0x00}, "OB",
       R"("00020001":{"vr":"OB","InlineBinary":"AAH/AA=="})"},
      {"base64's last characters", 0x0002, 0x0001, Bytes{0xFB, 0xFF}, "OB",
       R"("00020001":{"vr":"OB","InlineBinary":"+/8="})"},
      {"float words are binary", 0x0064, 0x0009, Bytes{1, 2, 3, 4, 5, 6}, "",
       R"("00640009":{"vr":"OF","InlineBinary":"AQIDBAUG"})"},
      {"private without a VR", 0x0009, 0x1001, B("abc"), "", R"("00091001":{"vr":"UN","InlineBinary":"YWJjAA=="})"},
      {"big binary: its length", 0x7FE0, 0x0010, Bytes(kJsonInlineLimit + 2, 0), "OW",
       R"("7FE00010":{"vr":"OW","BulkDataLength":65538})"},
  };
  for (const ElementCase& c : cases) {
    DICOMDataObject object;
    object.Push(Element(c.group, c.element, c.value, c.streamVR));
    // The whole output is compared, so an unexpected extra member, such as a group length, fails
    // the case as well.
    EXPECT_EQ(Json(object), "{" + c.json + "}") << c.name;
  }
}

// The limit itself still counts as inline. The table above has the other side, two bytes more,
// where only the length is given.
TEST_F(JsonDumpTest, BinaryUpToTheLimitIsInline) {
  DICOMDataObject object;
  object.Push(Element(0x7FE0, 0x0010, Bytes(kJsonInlineLimit, 0), "OB"));
  std::string json = Json(object);
  // Every 3 bytes give 4 characters, the last one padded.
  EXPECT_EQ(json.find("\"InlineBinary\":\"AAAA"), 23u) << json.substr(0, 60);
  // 23 characters come before the InlineBinary key, 16 are the key with its colon and opening
  // quote, and 3 close the string and both objects. The limit is 65536 bytes, so the base64 takes
  // 65538 / 3 * 4 = 87384 characters.
  EXPECT_EQ(json.size(), 23 + 16 + (kJsonInlineLimit + 2) / 3 * 4 + 3);
}

TEST_F(JsonDumpTest, SequencesAreArraysOfObjectsInTagOrder) {
  DICOMDataObject object;
  // Pushed first but expected after 0008,1140: the output follows the tags, not the order of the
  // pushes.
  object.Push(Element(0x0010, 0x0010, B("DOE^JOHN")));
  // The sequence starts empty, and the PushSequenceItem calls below fill it. They have to come
  // before the next sequence is pushed to the same object.
  PushSequence(object, 0x0008, 0x1140, {});
  // The two elements are given in descending order, so sorting is checked inside an item too.
  object.PushSequenceItem(Item({Element(0x0008, 0x1155, B("1.3")), Element(0x0008, 0x1150, B("1.2"))}));
  object.PushSequenceItem(Item({}));
  DICOMDataObject* third = Item({});
  PushSequence(*third, 0x0040, 0xA730, {Item({Element(0x0040, 0xA010, B("CONTAINS"))})});
  object.PushSequenceItem(third);
  // A sequence without items still has a "Value", an empty array, unlike an empty text, which has
  // none.
  PushSequence(object, 0x0040, 0x0275, {});
  const std::string expected = R"({"00081140":{"vr":"SQ","Value":[{"00081150":{"vr":"UI","Value":["1.2"]},)"
                               R"("00081155":{"vr":"UI","Value":["1.3"]}},{},)"
                               R"({"0040A730":{"vr":"SQ","Value":[{"0040A010":{"vr":"CS","Value":["CONTAINS"]}}]}}]},)"
                               R"("00100010":{"vr":"PN","Value":[{"Alphabetic":"DOE^JOHN"}]},)"
                               R"("00400275":{"vr":"SQ","Value":[]}})";
  EXPECT_EQ(Json(object), expected);
  // The object is left as it was.
  EXPECT_EQ(Json(object), expected);
}

TEST_F(JsonDumpTest, EncapsulatedPixelDataIsItsItemsInBase64) {
  DICOMDataObject object;
  // The first fragment is the empty offset table. Each item keeps its 8-byte header in the output,
  // so 8 + 8 + 2 = 18 bytes make exactly 24 base64 characters without padding. No delimiter
  // follows the last item.
  PushFragments(object, {{}, Bytes{0xFF, 0xD8}});
  // FE FF 00 E0 00 00 00 00, then FE FF 00 E0 02 00 00 00 FF D8.
  EXPECT_EQ(Json(object), R"({"7FE00010":{"vr":"OB","InlineBinary":"/v8A4AAAAAD+/wDgAgAAAP/Y"}})");
}

}  // namespace
