// The static writers: header forms, VR choice, sequences, fragments, group lengths.
#include <gtest/gtest.h>

#include <string>

#include "core/ByteOrder.h"
#include "tests/encoding/EncodingTestSupport.h"

namespace {

constexpr uint16_t kUI = VRCodeOf('U', 'I');
constexpr uint16_t kUS = VRCodeOf('U', 'S');
constexpr uint16_t kOB = VRCodeOf('O', 'B');

// A fragment item of encapsulated pixel data.
DICOMDataObject* Fragment(const Bytes& bytes) {
  // A fragment is modelled as an item whose single element has the item tag itself and holds the
  // raw bytes. The writer turns it into one item header with a length. Odd sizes are kept here, so
  // padding is left to the writer.
  DICOMDataObject* item = new DICOMDataObject;
  item->Push(Element(0xFFFE, 0xE000, bytes));
  return item;
}

DICOMDataObject* ItemWith(VR* v) {
  // The new item takes the element, and the caller passes the item on to a sequence, so neither is
  // deleted in the tests.
  DICOMDataObject* item = new DICOMDataObject;
  item->Push(v);
  return item;
}

TEST(DataSetImplicitEncode, OddValueGetsAZeroPadAndTheObjectIsEmptied) {
  Codec codec;
  Sink out;
  DICOMDataObject object;
  // The text has 5 characters; the length field must say 6, counting the pad, or a reader would
  // take the zero as the start of the next tag.
  object.Push(Text(0x0008, 0x0016, "1.2.3"));
  ASSERT_EQ(codec.ImplicitLittleEndian_Encode(&object, out), 1);
  // clang-format off
  const Bytes expected = {
    TAG(0x0008, 0x0016),
    LE32(6),
    '1', '.', '2', '.', '3', 0x00,
  };
  // clang-format on
  EXPECT_EQ(OutputOf(out), expected);
  // The writer pops each element as it goes, so a second encode of the same object would find
  // nothing to write.
  EXPECT_EQ(object.Pop(), nullptr);
}

TEST(DataSetImplicitEncode, OnlyTheCommandGroupLengthIsWritten) {
  Codec codec;
  {
    Sink out;
    DICOMCommandObject command;
    // The group length is not pushed, yet it comes out first: two elements of 8 + 2 bytes give 20.
    // Its own 12 bytes are not counted.
    command.Push(Element(0x0000, 0x0100, {LE16(0x0030)}));
    command.Push(Element(0x0000, 0x0120, {LE16(7)}));
    ASSERT_EQ(codec.Implicit_Encode(&command, out), 1);
    // clang-format off
    const Bytes expected = {
      TAG(0x0000, 0x0000), LE32(4), LE32(20),
      TAG(0x0000, 0x0100), LE32(2), LE16(0x0030),
      TAG(0x0000, 0x0120), LE32(2), LE16(7),
    };
    // clang-format on
    EXPECT_EQ(OutputOf(out), expected);
  }
  {
    Sink out;
    DICOMDataObject data;
    // The same call on a data object writes no (0010,0000). This differs from Dynamic_Encode,
    // which does put group lengths into an implicit data set.
    data.Push(Text(0x0010, 0x0010, "AB"));
    ASSERT_EQ(codec.Implicit_Encode(&data, out), 1);
    const Bytes expected = {TAG(0x0010, 0x0010), LE32(2), 'A', 'B'};
    EXPECT_EQ(OutputOf(out), expected);
  }
}

TEST(DataSetExplicitEncode, VRFromElementThenDictionaryThenUN) {
  // The elements are created once, when the table is built, and each is given to an object in the
  // loop below, so the table can be walked only once. The first row has LO where the dictionary
  // says UI, which shows that a known VR wins. The empty sequence gets length 0 and no delimiter.
  const struct {
    const char* Name;
    VR* Element;
    Bytes Expected;
  } cases[] = {
      {"known VR kept",
       Text(0x0008, 0x0016, "12", VRCodeOf('L', 'O')),
       {TAG(0x0008, 0x0016), VRL('L', 'O'), LE16(2), '1', '2'}},
      {"dictionary", Text(0x0008, 0x0016, "12"), {TAG(0x0008, 0x0016), VRL('U', 'I'), LE16(2), '1', '2'}},
      {"unknown tag", Text(0x0011, 0x1010, "12"), {TAG(0x0011, 0x1010), VRL('U', 'N'), RESERVED, LE32(2), '1', '2'}},
      {"long form OF",
       Element(0x0009, 0x1001, {1, 2, 3, 4}, VRCodeOf('O', 'F')),
       {TAG(0x0009, 0x1001), VRL('O', 'F'), RESERVED, LE32(4), 1, 2, 3, 4}},
      {"long form UC",
       Element(0x0009, 0x1001, {'a', 'b'}, VRCodeOf('U', 'C')),
       {TAG(0x0009, 0x1001), VRL('U', 'C'), RESERVED, LE32(2), 'a', 'b'}},
      {"empty SQ", Element(0x0008, 0x1140, {}), {TAG(0x0008, 0x1140), VRL('S', 'Q'), RESERVED, LE32(0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Codec codec;
    Sink out;
    DICOMDataObject object;
    object.Push(c.Element);
    ASSERT_EQ(codec.ExplicitLittleEndian_Encode(&object, out), 1);
    EXPECT_EQ(OutputOf(out), c.Expected);
  }
}

// The answer decides the header size: a short form has a 16-bit length and 8 bytes in all, a long
// form two reserved bytes, a 32-bit length and 12 bytes. A wrong entry would shift all that
// follows in the stream.
TEST(DataSetExplicitEncode, LongFormForEveryThirteenVRs) {
  const char* longForms[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
  for (const char* vr : longForms) EXPECT_TRUE(ExplicitLongForm(VRCodeOf(vr[0], vr[1]))) << vr;
  const char* shortForms[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO",
                              "LT", "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US"};
  for (const char* vr : shortForms) EXPECT_FALSE(ExplicitLongForm(VRCodeOf(vr[0], vr[1]))) << vr;
  // Code 0 stands for an element without a VR and counts as short, so a writer has to settle the
  // VR before it asks.
  EXPECT_FALSE(ExplicitLongForm(0));
}

// Bytes held without items under a tag read as a sequence (ReferencedImageSequence) can
// be no item list: explicit VR writes them as UN, implicit VR leaves them out, and what
// was written reads back. UN keeps its implicit encoding of items in both.
TEST(DataSetEncode, BytesUnderASequenceTagReadBack) {
  // This element follows the doubtful one in each case. Finding it again after reading back proves
  // that the reader was still in step at the end of the bytes before it.
  const Bytes after = {TAG(0x0010, 0x0010), VRL('P', 'N'), LE16(2), 'A', 'B'};
  const Bytes afterImplicit = {TAG(0x0010, 0x0010), LE32(2), 'A', 'B'};
  const struct {
    const char* Name;
    Bytes Value;
    uint16_t Code;
    // An unknown VR such as XX is kept with a short header in explicit VR. An empty Implicit means
    // that the element is left out, so (0010,0010) is then the whole output.
    Bytes Explicit;  // the element as written, before (0010,0010)
    Bytes Implicit;
  } cases[] = {
      {"VR 00 00", {1, 2, 3, 4}, 0, {TAG(0x0008, 0x1140), VRL('U', 'N'), RESERVED, LE32(4), 1, 2, 3, 4}, {}},
      {"VR SQ", {ITEM_END}, VRCodeOf('S', 'Q'), {TAG(0x0008, 0x1140), VRL('U', 'N'), RESERVED, LE32(8), ITEM_END}, {}},
      {"unknown VR", {1, 2, 3, 4}, VRCodeOf('X', 'X'), {TAG(0x0008, 0x1140), VRL('X', 'X'), LE16(4), 1, 2, 3, 4}, {}},
      {"UN",
       {ITEM(0)},
       VRCodeOf('U', 'N'),
       {TAG(0x0008, 0x1140), VRL('U', 'N'), RESERVED, LE32(8), ITEM(0)},
       {TAG(0x0008, 0x1140), LE32(8), ITEM(0)}},
  };
  for (const auto& c : cases) {
    for (bool isExplicit : {true, false}) {
      SCOPED_TRACE(std::string(c.Name) + (isExplicit ? ", explicit" : ", implicit"));
      Codec codec;
      Sink out;
      DICOMDataObject object;
      object.Push(Element(0x0008, 0x1140, c.Value, c.Code));
      object.Push(Text(0x0010, 0x0010, "AB", VRCodeOf('P', 'N')));
      ASSERT_EQ(isExplicit ? codec.ExplicitLittleEndian_Encode(&object, out)
                           : codec.ImplicitLittleEndian_Encode(&object, out),
                1);
      EXPECT_EQ(OutputOf(out), Join({isExplicit ? c.Explicit : c.Implicit, isExplicit ? after : afterImplicit}));
      Reports reports;
      Source in(OutputOf(out));
      DICOMDataObject back;
      EXPECT_EQ(isExplicit ? codec.ExplicitLittleEndian_Parse(*in.Buffer, &back)
                           : codec.ImplicitLittleEndian_Parse(*in.Buffer, &back),
                1);
      // A return of 1 alone is not enough: the reader must also have had nothing to report about
      // the bytes.
      EXPECT_EQ(reports.Joined(), "");
      EXPECT_NE(back.GetVR(0x0010, 0x0010), nullptr);
    }
  }
}

// Values are held little endian; in big endian they go out converted, inside items too.
TEST(DataSetExplicitEncode, BigEndianHeaderAndValueAtEveryLevel) {
  Codec codec;
  Sink out;
  DICOMDataObject object;
  DICOMDataObject* item = new DICOMDataObject;
  item->Push(Element(0x0062, 0x0004, {0x01, 0x00}, kUS));
  // Each 16-bit number is turned by itself, so 01 00 02 00 goes out as 00 01 00 02. Without the
  // dictionary's US for this element there would be no unit to swap by.
  item->Push(Element(0x0062, 0x000D, {0x01, 0x00, 0x02, 0x00}));  // US from the dictionary
  PushSequence(object, 0x0062, 0x0002, {item});
  // Pushed last but written first: elements go out in tag order, not in the order they were added.
  // The held bytes 00 02 are 512 and become 02 00.
  object.Push(Element(0x0028, 0x0010, {0x00, 0x02}, kUS));
  ASSERT_EQ(codec.ExplicitBigEndian_Encode(&object, out), 1);
  // clang-format off
  const Bytes expected = {
    0x00, 0x28, 0x00, 0x10, 0x55, 0x53, 0x00, 0x02, 0x02, 0x00,  // 512
    TAG_BE(0x0062, 0x0002), VRL('S', 'Q'), RESERVED, 0xFF, 0xFF, 0xFF, 0xFF,
      TAG_BE(0xFFFE, 0xE000), 0xFF, 0xFF, 0xFF, 0xFF,
        TAG_BE(0x0062, 0x0004), VRL('U', 'S'), BE16(2), 0x00, 0x01,
        TAG_BE(0x0062, 0x000D), VRL('U', 'S'), BE16(4), 0x00, 0x01, 0x00, 0x02,
      TAG_BE(0xFFFE, 0xE00D), BE32(0),
    TAG_BE(0xFFFE, 0xE0DD), BE32(0),
  };
  // clang-format on
  EXPECT_EQ(OutputOf(out), expected);
}

TEST(DataSetExplicitEncode, ShortFormValueOver64KiBGoesAsUN) {
  Codec codec;
  Sink out;
  DICOMDataObject object;
  // 0x10000 is one more than a 16-bit length can express, so the element changes to UN with its
  // 32-bit length. The next value, 0xFFFE bytes, is the largest even size that still fits and
  // keeps LT.
  object.Push(Element(0x0010, 0x4000, Bytes(0x10000, 'x'), VRCodeOf('L', 'T')));
  object.Push(Element(0x0010, 0x4001, Bytes(0xFFFE, 'y'), VRCodeOf('L', 'T')));
  ASSERT_EQ(codec.ExplicitLittleEndian_Encode(&object, out), 1);
  Bytes bytes = OutputOf(out);
  const Bytes first = {TAG(0x0010, 0x4000), VRL('U', 'N'), RESERVED, LE32(0x10000)};
  const Bytes second = {TAG(0x0010, 0x4001), VRL('L', 'T'), LE16(0xFFFE)};
  // The size is asserted first because the iterators below reach past the first value; with a
  // shorter output they would run beyond its end.
  ASSERT_EQ(bytes.size(), 12u + 0x10000 + 8 + 0xFFFE);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 12), first);
  EXPECT_EQ(Bytes(bytes.begin() + 12 + 0x10000, bytes.begin() + 12 + 0x10000 + 8), second);
}

TEST(DataSetStaticEncode, SequenceWithTwoItemsInBothSyntaxes) {
  for (bool isExplicit : {false, true}) {
    SCOPED_TRACE(isExplicit);
    Codec codec;
    Sink out;
    DICOMDataObject object;
    // The dictionary calls (0008,0016) UI: an element with items goes as SQ whatever
    // its VR.
    PushSequence(object, 0x0008, 0x0016,
                 {ItemWith(Text(0x0008, 0x1150, "1", kUI)), ItemWith(Text(0x0008, 0x1155, "22", kUI))}, kUI);
    // The items are built anew in each pass, since encoding uses them up. Both forms write
    // undefined lengths for sequence and items, so each needs its delimiter. The value "1" is
    // padded inside the item as it would be at the top level.
    ASSERT_EQ(isExplicit ? codec.Explicit_Encode(&object, out) : codec.Implicit_Encode(&object, out), 1);
    // clang-format off
    const Bytes expected = isExplicit ? Bytes{
      TAG(0x0008, 0x0016), VRL('S', 'Q'), RESERVED, LE32(UNDEFINED),
        ITEM(UNDEFINED),
          TAG(0x0008, 0x1150), VRL('U', 'I'), LE16(2), '1', 0,
        ITEM_END,
        ITEM(UNDEFINED),
          TAG(0x0008, 0x1155), VRL('U', 'I'), LE16(2), '2', '2',
        ITEM_END,
      SEQ_END,
    } : Bytes{
      TAG(0x0008, 0x0016), LE32(UNDEFINED),
        ITEM(UNDEFINED),
          TAG(0x0008, 0x1150), LE32(2), '1', 0,
        ITEM_END,
        ITEM(UNDEFINED),
          TAG(0x0008, 0x1155), LE32(2), '2', '2',
        ITEM_END,
      SEQ_END,
    };
    // clang-format on
    EXPECT_EQ(OutputOf(out), expected);
  }
}

TEST(DataSetStaticEncode, PixelDataFragments) {
  Codec codec;
  Sink out;
  DICOMDataObject object;
  // Fragments have known lengths and no item delimiter; only the sequence is closed by one. The
  // empty first fragment must still appear as an item of length 0, as the first item of
  // encapsulated pixel data is kept for the offset table.
  PushSequence(object, 0x7FE0, 0x0010, {Fragment({}), Fragment({1, 2, 3, 4}), Fragment({5, 6, 7})}, kOB);
  ASSERT_EQ(codec.Explicit_Encode(&object, out), 1);
  // clang-format off
  const Bytes expected = {
    TAG(0x7FE0, 0x0010), VRL('O', 'B'), RESERVED, LE32(UNDEFINED),
    ITEM(0),
    ITEM(4), 1, 2, 3, 4,
    ITEM(4), 5, 6, 7, 0,          // an odd fragment is padded to even
    SEQ_END,
  };
  // clang-format on
  EXPECT_EQ(OutputOf(out), expected);
}

TEST(DataSetStaticEncode, EncodedSequenceReadsBack) {
  // What the explicit writer makes of fragments with a VR that has no long form.
  Codec codec;
  Sink out;
  DICOMDataObject object;
  // The 16-bit length of US cannot hold the undefined length that fragments need. The element
  // comes back as OB, with the fragment bytes unchanged.
  PushSequence(object, 0x7FE0, 0x0010, {Fragment({1, 2})}, kUS);
  ASSERT_EQ(codec.Explicit_Encode(&object, out), 1);
  Source in(OutputOf(out));
  DICOMDataObject back;
  ASSERT_EQ(codec.Explicit_ParseRaw(*in.Buffer, &back), 1);
  EXPECT_EQ(Describe(&back),
            "(7fe0,0010) OB 0\n"
            "  item\n"
            "    (fffe,e000) -- 2 01 02\n");
}

// The running counts of an object assume implicit VR without sequences; written group
// lengths are the bytes actually written for the group.
TEST(DataSetStaticEncode, CommandGroupLengthCountsWhatIsWritten) {
  Codec codec;
  Sink out;
  DICOMCommandObject command;
  command.Push(Element(0x0000, 0x0100, {LE16(1)}));
  command.Push(Element(0x0000, 0x0902, Bytes(0x10, 'e'), VRCodeOf('L', 'O')));
  // In explicit VR this element takes 12 + 2 = 14 bytes, where an implicit header would make it
  // 10. A length taken from the running count would therefore be too small.
  command.Push(Element(0x0000, 0x1000, {1, 2}, VRCodeOf('O', 'B')));  // a long header
  ASSERT_EQ(codec.ExplicitLittleEndian_Encode(&command, out), 1);
  Bytes bytes = OutputOf(out);
  ASSERT_GE(bytes.size(), 12u);
  // The value starts at offset 8, behind tag, VR and 16-bit length. All output after the first 12
  // bytes belongs to the command group, so the two numbers must agree.
  const uint32_t value = LoadLE32(&bytes[8]);
  EXPECT_EQ(value, bytes.size() - 12);
}

TEST(DataSetStaticEncode, MissingObjectGivesZero) {
  Codec codec;
  Sink out;
  EXPECT_EQ(codec.Implicit_Encode(nullptr, out), 0);
  EXPECT_EQ(codec.Explicit_Encode(nullptr, out), 0);
  // A null object here means a sequence without fragments: the call succeeds and writes just the
  // closing delimiter. As that is all the output holds, the two calls before it wrote nothing.
  EXPECT_EQ(codec.Encapsulated_Encode(nullptr, out), 1);
  const Bytes delimiter = {SEQ_END};
  EXPECT_EQ(OutputOf(out), delimiter);
}

// A large value the element owns moves into the output as a chunk of its own; one it
// only borrows is copied. The bytes written are the same.
TEST(DataSetImplicitEncode, ALargeOwnedValueMovesIntoTheTarget) {
  // One byte over the threshold makes the value large and its size odd, so the test also covers
  // the pad: the header says two more than the threshold, and a zero follows the moved bytes.
  Bytes big(kLargeValueBytes + 1);
  // Since 13 is odd, the pattern repeats only after 256 bytes, so a shifted or swapped piece would
  // show up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 13);
  const Bytes header = {TAG(0x7FE0, 0x0010), LE32(kLargeValueBytes + 2)};
  const Bytes expected = Join({header, big, {0x00}});
  for (bool owned : {true, false}) {
    SCOPED_TRACE(owned);
    Codec codec;
    Sink out;
    DICOMDataObject object;
    // The borrowed buffer has to live through the encode. It is declared after the sink and so is
    // destroyed before it, which is why the output must not keep a pointer to it.
    Bytes borrowed = big;
    VR* v = owned ? Element(0x7FE0, 0x0010, big)
                  : new VR(0x7FE0, 0x0010, static_cast<uint32_t>(big.size()), borrowed.data(), false);
    // The address is noted before the push, because the element belongs to the object afterwards
    // and is gone once it has been written.
    const void* held = v->Data;
    object.Push(v);
    ASSERT_EQ(codec.ImplicitLittleEndian_Encode(&object, out), 1);
    EXPECT_EQ(OutputOf(out), expected);
    bool moved = false;
    // An output area that starts at the noted address proves that the buffer itself was passed on.
    // Equal bytes alone could not tell a move from a copy.
    for (const iovec& area : OutputAreas(out)) moved |= area.iov_base == held;
    EXPECT_EQ(moved, owned);
  }
}

}  // namespace
