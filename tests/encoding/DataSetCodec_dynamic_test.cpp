// The self-adapting file decoder and the writer that follows (0002,0010).
#include <gtest/gtest.h>

#include <string>

#include "core/ByteOrder.h"
#include "encoding/TransferSyntaxTable.h"
#include "tests/encoding/EncodingTestSupport.h"

namespace {

constexpr uint16_t kUI = VRCodeOf('U', 'I');
constexpr uint16_t kUS = VRCodeOf('U', 'S');
constexpr uint16_t kOB = VRCodeOf('O', 'B');

// Explicit little-endian file meta information naming a transfer syntax (held as its
// characters plus a zero pad when odd).
Bytes Meta(const std::string& uid) {
  // No group length is put in front, so the decoder has to find the end of group 0002 from the
  // tags. The 17 characters of 1.2.840.10008.1.2 become 18 bytes with the pad, and that even count
  // is what the length field carries.
  Bytes value(uid.begin(), uid.end());
  if (value.size() & 1) value.push_back(0);
  // clang-format off
  Bytes meta = {
    TAG(0x0002, 0x0001), VRL('O', 'B'), RESERVED, LE32(2), 0x00, 0x01,
    TAG(0x0002, 0x0010), VRL('U', 'I'), LE16(static_cast<uint16_t>(value.size())),
  };
  // clang-format on
  return Join({meta, value});
}

// Each call builds its own codec, so no transfer syntax carries over between cases. The code picks
// the syntax to start with: 100 is implicit little endian, 101 explicit little endian. The return
// value goes out through result, and the description is made even when parsing failed.
std::string ParseDynamic(const Bytes& stream, int code, int* result, bool withDictionary = true) {
  Codec codec(withDictionary);
  Source in(stream);
  DICOMDataObject object;
  *result = codec.Dynamic_Parse(*in.Buffer, &object, code);
  return Describe(&object);
}

// What Describe prints for the first element of Meta: tag, VR, length, then the bytes in hex. The
// tests put the line for (0002,0010) after it themselves, since its length and bytes depend on the
// UID.
const char kMetaDescribed[] = "(0002,0001) OB 2 00 01\n";

TEST(DataSetDynamicParse, SwitchesToImplicitAtTheFirstDataElement) {
  // clang-format off
  const Bytes data = {
    TAG(0x0008, 0x0016), LE32(4), '1', '.', '2', 0,
    TAG(0x0010, 0x0010), LE32(2), 'A', 'B',
  };
  // clang-format on
  int result = 0;
  // Code 101 fits the explicit meta group, but the UID in it names implicit VR. The decoder
  // therefore has to change header form at (0008,0016), where the four bytes after the tag are a
  // length and no longer a VR with a 16-bit length.
  std::string described = ParseDynamic(Join({Meta("1.2.840.10008.1.2"), data}), 101, &result);
  EXPECT_EQ(result, 1);
  // The data elements carry no VR in the stream, so UI and PN here come from the dictionary. The
  // pad bytes stay part of the values: "1.2" is held with length 4.
  EXPECT_EQ(described, std::string(kMetaDescribed) +
                           "(0002,0010) UI 18 31 2e 32 2e 38 34 30 2e 31 30 30 30 38 2e 31 2e 32 00\n"
                           "(0008,0016) UI 4 31 2e 32 00\n"
                           "(0010,0010) PN 2 41 42\n");
}

// Items and delimiters in big endian.
#define ITEM_BE(len) TAG_BE(0xFFFE, 0xE000), BE32(len)
#define ITEM_END_BE TAG_BE(0xFFFE, 0xE00D), BE32(0)
#define SEQ_END_BE TAG_BE(0xFFFE, 0xE0DD), BE32(0)

// The file decoder and the network's big-endian reader hold the numbers of every level
// little endian: inside sequences of undefined and of known length as at the top.
TEST(DataSetDynamicParse, BigEndianDataIsHeldLittleEndianAtEveryLevel) {
  // clang-format off
  const Bytes data = {
    TAG_BE(0x0008, 0x1140), VRL('S', 'Q'), RESERVED, BE32(UNDEFINED),
      ITEM_BE(UNDEFINED),
        TAG_BE(0x0020, 0x9165), VRL('A', 'T'), BE16(4), 0x00, 0x62, 0x00, 0x0B,
        TAG_BE(0x0028, 0x0010), VRL('U', 'S'), BE16(2), 0x00, 0x20,
      ITEM_END_BE,
    SEQ_END_BE,
    TAG_BE(0x0018, 0x1164), VRL('F', 'D'), BE16(8), 1, 2, 3, 4, 5, 6, 7, 8,
    TAG_BE(0x0028, 0x0010), VRL('U', 'S'), BE16(2), 0x00, 0x10,
    TAG_BE(0x0028, 0x0101), VRL('U', 'L'), BE16(4), 0x00, 0x00, 0x01, 0x02,
    TAG_BE(0x0062, 0x0002), VRL('S', 'Q'), RESERVED, BE32(52),
      ITEM_BE(44),
        TAG_BE(0x0062, 0x0003), VRL('S', 'Q'), RESERVED, BE32(22),
          ITEM_BE(14),
            TAG_BE(0x0062, 0x000D), VRL('U', 'S'), BE16(6), 0x00, 0x01, 0x00, 0x02, 0x00, 0x03,
        TAG_BE(0x0062, 0x0004), VRL('U', 'S'), BE16(2), 0x00, 0x01,
  };
  // clang-format on
  const std::string expected = std::string(kMetaDescribed) +
                               "(0002,0010) UI 20 31 2e 32 2e 38 34 30 2e 31 30 30 30 38 2e 31 2e 32 2e 32 00\n"
                               "(0008,1140) SQ 0\n"
                               "  item\n"
                               "    (0020,9165) AT 4 62 00 0b 00\n"
                               "    (0028,0010) US 2 20 00\n"
                               "(0018,1164) FD 8 08 07 06 05 04 03 02 01\n"
                               "(0028,0010) US 2 10 00\n"
                               "(0028,0101) UL 4 02 01 00 00\n"
                               "(0062,0002) SQ 0\n"
                               "  item\n"
                               "    (0062,0003) SQ 0\n"
                               "      item\n"
                               "        (0062,000d) US 6 01 00 02 00 03 00\n"
                               "    (0062,0004) US 2 01 00\n";
  // The known lengths nest exactly. The inner US element takes 8 + 6 = 14 bytes, its item 8 + 14 =
  // 22, the inner sequence 12 + 22 = 34, and with the 10 bytes of (0062,0004) the outer item holds
  // 44, its sequence 52. Change one value and every length around it must follow.
  const Bytes stream = Join({Meta("1.2.840.10008.1.2.2"), data});
  // Both readers get the same stream, little-endian meta group included, and must build the same
  // object. Swapping follows the unit of the VR: AT turns as two 16-bit halves, 00 62 00 0b to 62
  // 00 0b 00, while FD is reversed over all 8 bytes.
  for (bool fileDecoder : {true, false}) {
    SCOPED_TRACE(fileDecoder ? "file decoder" : "explicit big-endian reader");
    Reports reports;
    Codec codec;
    Source in(stream);
    DICOMDataObject object;
    int result = fileDecoder ? codec.Dynamic_Parse(*in.Buffer, &object, 101)
                             : codec.ExplicitBigEndian_Parse(*in.Buffer, &object);
    EXPECT_EQ(result, 1) << reports.Joined();
    EXPECT_EQ(Describe(&object), expected);
  }
}

TEST(DataSetDynamicParse, SniffDecidesImplicitOrExplicitOnce) {
  // clang-format off
  const Bytes implicitData = {
    TAG(0x0008, 0x0016), LE32(4), '1', '.', '2', 0,
    TAG(0x0008, 0x0060), LE32(2), 'O', 'T',
  };
  const Bytes explicitData = {
    TAG(0x0008, 0x0016), VRL('U', 'I'), LE16(4), '1', '.', '2', 0,
    TAG(0x0008, 0x0060), VRL('C', 'S'), LE16(2), 'O', 'T',
  };
  // clang-format on
  const std::string expected =
      "(0008,0016) UI 4 31 2e 32 00\n"
      "(0008,0060) CS 2 4f 54\n";
  // Two of the four rows pass a code that contradicts the bytes. The expected text is the same for
  // all rows because the dictionary gives the implicit stream the VRs that the explicit one spells
  // out. Stream is a reference, so the byte arrays must outlive the table.
  const struct {
    const char* Name;
    const Bytes& Stream;
    int Code;
  } cases[] = {
      {"implicit read as explicit", implicitData, 101},
      {"implicit read as implicit", implicitData, 100},
      {"explicit read as implicit", explicitData, 100},
      {"explicit read as explicit", explicitData, 101},
  };
  for (const auto& c : cases) {
    int result = 0;
    EXPECT_EQ(ParseDynamic(c.Stream, c.Code, &result), expected) << c.Name;
    EXPECT_EQ(result, 1) << c.Name;
  }
}

// The first UID ends in a space and is 20 characters long, so Meta adds no zero and the space
// reaches the lookup. The second has 22 characters and no pad; it names a compressed syntax, whose
// data set is still read as explicit little endian.
TEST(DataSetDynamicParse, PaddedTransferSyntaxIsFound) {
  // clang-format off
  const Bytes explicitData = {TAG(0x0008, 0x0060), VRL('C', 'S'), LE16(2), 'O', 'T'};
  // clang-format on
  const char* uids[] = {"1.2.840.10008.1.2.1 ", "1.2.840.10008.1.2.4.70"};
  for (const char* uid : uids) {
    int result = 0;
    std::string described = ParseDynamic(Join({Meta(uid), explicitData}), 101, &result);
    EXPECT_EQ(result, 1) << uid;
    // Only the data element is searched for, because the meta lines differ with each UID.
    EXPECT_NE(described.find("(0008,0060) CS 2 4f 54\n"), std::string::npos) << described;
  }
}

TEST(DataSetDynamicParse, UnknownTransferSyntaxStopsAtTheFirstDataElement) {
  // clang-format off
  const Bytes more = {
    TAG(0x0002, 0x0012), VRL('U', 'I'), LE16(4), '1', '.', '2', 0,
    TAG(0x0008, 0x0060), VRL('C', 'S'), LE16(2), 'O', 'T',
  };
  // clang-format on
  Reports reports;
  Codec codec;
  // The UID has an even 22 characters, so it is stored without a pad. Another meta element follows
  // it, which shows that the lookup result matters only once the group changes from 0002 to 0008.
  Source in(Join({Meta("1.2.840.10008.1.2.1.99"), more}));
  DICOMDataObject object;
  EXPECT_EQ(codec.Dynamic_Parse(*in.Buffer, &object, 101), 0);
  // The report names (0002,0012), the last element read before the data, and not (0002,0010),
  // which holds the UID. The meta elements read so far stay in the object; nothing of group 0008
  // gets in.
  EXPECT_EQ(reports.Joined(), "Unknown transfer syntax in 00020012\n");
  EXPECT_NE(object.GetVR(0x0002, 0x0012), nullptr);
  EXPECT_EQ(object.GetVR(0x0008, 0x0060), nullptr);
}

TEST(DataSetDynamicParse, EmptySourceAndMissingTarget) {
  Codec codec;
  Source empty(Bytes{});
  DICOMDataObject object;
  // An empty stream counts as success. Code 102 still has an effect: the buffer is left in
  // big-endian order although there was no element to read.
  EXPECT_EQ(codec.Dynamic_Parse(*empty.Buffer, &object, 102), 1);
  EXPECT_EQ(empty.Buffer->InputOrder(), kBigEndian);
  // The source holds one complete element of length zero, so the 0 returned comes from the null
  // target and not from a lack of input.
  Source some(Bytes{TAG(0x0008, 0x0060), LE32(0)});
  EXPECT_EQ(codec.Dynamic_Parse(*some.Buffer, nullptr, 100), 0);
}

// A meta group with the given transfer syntax, as objects hold it.
void PushMeta(DICOMObject& object, const std::string& uid, bool privateInformation = false) {
  // The group length (0002,0000) is left out on purpose of the held elements: the encoder writes
  // it itself, and the tests check its value.
  object.Push(Element(0x0002, 0x0001, {0x00, 0x01}, kOB));
  Bytes value(uid.begin(), uid.end());
  if (value.size() & 1) value.push_back(0);
  object.Push(Element(0x0002, 0x0010, value, kUI));
  // This element adds 16 bytes in explicit VR, 12 for the long OB header and 4 for the value, so
  // the meta group then has two long headers.
  if (privateInformation) object.Push(Element(0x0002, 0x0102, {1, 2, 3, 4}, kOB));
}

// The caller must make sure that four bytes exist from at onwards; the index is not checked.
uint32_t Le32At(const Bytes& b, size_t at) { return LoadLE32(&b[at]); }

TEST(DataSetDynamicEncode, BigEndianAfterTheMetaGroupWithValuesConverted) {
  Codec codec;
  Sink out;
  DICOMDataObject object;
  PushMeta(object, "1.2.840.10008.1.2.2");
  object.Push(Element(0x0008, 0x0000, {LE32(99)}));  // dropped: made again at read-out
  // The item is handed over by pointer and not deleted here. Its values are held little endian
  // like those at the top level, and the second has no VR, so the swap depends on the US found in
  // the dictionary.
  DICOMDataObject* item = new DICOMDataObject;
  item->Push(Element(0x0020, 0x9165, {0x62, 0x00, 0x0B, 0x00}, VRCodeOf('A', 'T')));
  item->Push(Element(0x0028, 0x0010, {0x20, 0x00}));  // US from the dictionary
  PushSequence(object, 0x0008, 0x1140, {item});
  object.Push(Element(0x0028, 0x0010, {0x10, 0x00}, kUS));
  // Code 101 governs the meta group only, which stays explicit little endian; the UID sets the
  // form of the rest. The group length is 14 bytes for the OB element plus 8 + 20 for the UID, 42
  // in all.
  ASSERT_EQ(codec.Dynamic_Encode(&object, out, 101), 1);
  // clang-format off
  const Bytes expected = {
    TAG(0x0002, 0x0000), VRL('U', 'L'), LE16(4), LE32(42),      // bytes of the group below
    TAG(0x0002, 0x0001), VRL('O', 'B'), RESERVED, LE32(2), 0x00, 0x01,
    TAG(0x0002, 0x0010), VRL('U', 'I'), LE16(20),
      '1', '.', '2', '.', '8', '4', '0', '.', '1', '0', '0', '0', '8', '.', '1', '.', '2', '.', '2', 0,
    TAG_BE(0x0008, 0x1140), VRL('S', 'Q'), RESERVED, BE32(UNDEFINED),
      ITEM_BE(UNDEFINED),
        TAG_BE(0x0020, 0x9165), VRL('A', 'T'), BE16(4), 0x00, 0x62, 0x00, 0x0B,
        TAG_BE(0x0028, 0x0010), VRL('U', 'S'), BE16(2), 0x00, 0x20,
      ITEM_END_BE,
    SEQ_END_BE,
    TAG_BE(0x0028, 0x0010), VRL('U', 'S'), BE16(2), 0x00, 0x10, // held 10 00, written big endian
  };
  // clang-format on
  EXPECT_EQ(OutputOf(out), expected);
  // Encoding takes the elements out of the object, so it can be written only once.
  EXPECT_EQ(object.Pop(), nullptr);
}

TEST(DataSetDynamicEncode, ImplicitGroupLengthsCountTheBytesWritten) {
  Codec codec;
  Sink out;
  DICOMDataObject object;
  PushMeta(object, "1.2.840.10008.1.2");
  object.Push(Text(0x0008, 0x0016, "1.2", kUI));
  DICOMDataObject* item = new DICOMDataObject;
  item->Push(Text(0x0008, 0x1150, "1", kUI));
  PushSequence(object, 0x0008, 0x1140, {item});
  object.Push(Text(0x0010, 0x0010, "AB"));
  // Group 0008 comes to 54 bytes: 12 for (0008,0016), 8 for the sequence header, 8 for the item
  // header, 10 for the element inside, and 8 for each of the two delimiters. Group 0010 is 8 + 2 =
  // 10.
  ASSERT_EQ(codec.Dynamic_Encode(&object, out, 101), 1);
  // clang-format off
  const Bytes expected = {
    TAG(0x0002, 0x0000), VRL('U', 'L'), LE16(4), LE32(40),      // running count 36 + 4
    TAG(0x0002, 0x0001), VRL('O', 'B'), RESERVED, LE32(2), 0x00, 0x01,
    TAG(0x0002, 0x0010), VRL('U', 'I'), LE16(18),
      '1', '.', '2', '.', '8', '4', '0', '.', '1', '0', '0', '0', '8', '.', '1', '.', '2', 0,
    TAG(0x0008, 0x0000), LE32(4), LE32(54),                     // the running count says 74
    TAG(0x0008, 0x0016), LE32(4), '1', '.', '2', 0,
    TAG(0x0008, 0x1140), LE32(UNDEFINED),
      ITEM(UNDEFINED),
        TAG(0x0008, 0x1150), LE32(2), '1', 0,                   // no group length in items
      ITEM_END,
    SEQ_END,
    TAG(0x0010, 0x0000), LE32(4), LE32(10),
    TAG(0x0010, 0x0010), LE32(2), 'A', 'B',
  };
  // clang-format on
  EXPECT_EQ(OutputOf(out), expected);
}

TEST(DataSetDynamicEncode, MetaGroupLengthCountsEveryLongHeader) {
  Codec codec;
  Sink out;
  DICOMDataObject object;
  PushMeta(object, "1.2.840.10008.1.2.1", true);
  object.Push(Text(0x0008, 0x0060, "OT"));
  ASSERT_EQ(codec.Dynamic_Encode(&object, out, 101), 1);
  Bytes bytes = OutputOf(out);
  // (0002,0000) counts up to the first data element, 10 bytes before the end.
  EXPECT_EQ(Le32At(bytes, 8), bytes.size() - 12 - 10);
}

TEST(DataSetDynamicEncode, ImplicitMetaThenExplicitData) {
  Codec codec;
  Sink out;
  DICOMDataObject object;
  PushMeta(object, "1.2.840.10008.1.2.1");
  object.Push(Text(0x0008, 0x0060, "OT"));
  // Code 100 makes the meta headers implicit, 8 bytes each, so the group counts 10 + 28 = 38. The
  // UID still turns the data set explicit.
  ASSERT_EQ(codec.Dynamic_Encode(&object, out, 100), 1);
  // clang-format off
  const Bytes expected = {
    TAG(0x0002, 0x0000), LE32(4), LE32(38),
    TAG(0x0002, 0x0001), LE32(2), 0x00, 0x01,
    TAG(0x0002, 0x0010), LE32(20),
      '1', '.', '2', '.', '8', '4', '0', '.', '1', '0', '0', '0', '8', '.', '1', '.', '2', '.', '1', 0,
    TAG(0x0008, 0x0060), VRL('C', 'S'), LE16(2), 'O', 'T',     // no group length
  };
  // clang-format on
  EXPECT_EQ(OutputOf(out), expected);
}

TEST(DataSetDynamicEncode, UnknownTransferSyntaxGivesZero) {
  Codec codec;
  Sink out;
  DICOMDataObject object;
  PushMeta(object, "1.2.840.10008.1.2.1.99");
  object.Push(Text(0x0008, 0x0060, "OT"));
  object.Push(Text(0x0010, 0x0010, "AB"));
  EXPECT_EQ(codec.Dynamic_Encode(&object, out, 101), 0);
  Bytes bytes = OutputOf(out);
  // The meta group is already in the output when the lookup fails, so a return of 0 does not mean
  // that nothing was written. The terms are the group length element, the OB element, and the UID
  // header and value.
  EXPECT_EQ(bytes.size(), 12u + 14 + 8 + 22);  // the meta group only
  EXPECT_EQ(codec.Dynamic_Encode(nullptr, out, 101), 0);
}

}  // namespace
