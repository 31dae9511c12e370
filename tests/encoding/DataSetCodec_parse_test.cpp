// The static readers: implicit and explicit VR, both byte orders, encapsulated pixel
// data, and the rules for order and length errors with and without an error hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/encoding/EncodingTestSupport.h"

namespace {

// Hand-built byte streams go through the codec's readers, and the return value, the reports and
// the resulting object are compared with what the bytes say. A stream is wrapped in a Source, its
// Buffer is parsed into an object, and that is checked through GetVR or as the text Describe
// gives; ParseWith does these steps in one call. A Reports object alive during the parse takes the
// reports, and some errors then stop a read that would otherwise print them to stdout and go on.
// Tests of the printed form therefore capture stdout around the call.
constexpr uint16_t kUI = VRCodeOf('U', 'I');

TEST(DataSetImplicitParse, ElementGetsItsVRFromTheDictionary) {
  // clang-format off
  const Bytes stream = {
    TAG(0x0008, 0x0016),  // SOP class UID
    LE32(4),              // length
    '1', '.', '2', 0,     // value
  };
  // clang-format on
  for (bool withDictionary : {true, false}) {
    // The same bytes are read with and without a dictionary, since an implicit stream carries no
    // VR of its own.
    Codec codec(withDictionary);
    Source in(stream);
    DICOMDataObject object;
    ASSERT_EQ(codec.ImplicitLittleEndian_Parse(*in.Buffer, &object), 1);
    VR* v = object.GetVR(0x0008, 0x0016);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Length, 4u);
    // Without a dictionary the code stays 0; the element itself is still read and kept.
    EXPECT_EQ(v->VRCode, withDictionary ? kUI : 0);
    // Only three characters are compared because the fourth byte of the value is the null pad,
    // which Length still counts.
    EXPECT_EQ(std::string(static_cast<char*>(v->Data), 3), "1.2");
  }
}

// The value declares 5 bytes and a space follows it. Taking that space as a sixth byte puts the
// reader back on the next tag, 0010,0020; without it every later header would be read one byte
// off.
TEST(DataSetImplicitParse, OddLengthTakesTheNextByteAsPadAndGoesOn) {
  // clang-format off
  const Bytes stream = {
    TAG(0x0010, 0x0010), LE32(5), 'A', 'B', 'C', 'D', 'E', ' ',
    TAG(0x0010, 0x0020), LE32(2), 'I', 'D',
  };
  // clang-format on
  Codec codec;
  Source in(stream);
  DICOMDataObject object;
  // No Reports exists here, so the report goes to stdout and must be captured before the parse
  // starts.
  testing::internal::CaptureStdout();
  int result = codec.Implicit_Parse(*in.Buffer, &object);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 1);
  // The three lines are separate reports, each with its own prefix; the last one ends without a
  // newline.
  EXPECT_EQ(printed,
            "DICOM ERROR Implicit_Parse encountered an invalid element length during load of DCM file (in 00100010)\n"
            "DICOM ERROR Length = 5\n"
            "DICOM ERROR Continuing parsing");
  ASSERT_NE(object.GetVR(0x0010, 0x0010), nullptr);
  // The stored length is the declared 5 plus the pad byte.
  EXPECT_EQ(object.GetVR(0x0010, 0x0010)->Length, 6u);
  // Finding the second element shows that the reader was aligned again after the odd value.
  EXPECT_NE(object.GetVR(0x0010, 0x0020), nullptr);
}

// Order errors: without a hook the reader prints and goes on, with one it stops.
TEST(DataSetStaticParse, OrderErrorsStopOnlyWhenAHookTookTheReport) {
  // clang-format off
  const Bytes groupOrderImplicit = {
    TAG(0x0010, 0x0010), LE32(2), 'A', 'B',
    TAG(0x0008, 0x0016), LE32(2), '1', 0,
  };
  // Both tags share group 0010, so only the element number goes backwards, from 0020 to 0010. The
  // group order streams go back from group 0010 to 0008 instead.
  const Bytes elementOrderImplicit = {
    TAG(0x0010, 0x0020), LE32(2), 'I', 'D',
    TAG(0x0010, 0x0010), LE32(2), 'A', 'B',
  };
  const Bytes groupOrderExplicit = {
    TAG(0x0010, 0x0010), VRL('P', 'N'), LE16(2), 'A', 'B',
    TAG(0x0008, 0x0016), VRL('U', 'I'), LE16(2), '1', 0,
  };
  const Bytes elementOrderExplicit = {
    TAG(0x0010, 0x0020), VRL('L', 'O'), LE16(2), 'I', 'D',
    TAG(0x0010, 0x0010), VRL('P', 'N'), LE16(2), 'A', 'B',
  };
  // clang-format on
  const struct {
    const char* Name;
    bool Explicit;
    // A reference to one of the arrays above, which outlive the table.
    const Bytes& Stream;
    // The report without its stdout prefix, so that one string serves both runs. In each case the
    // tag named is the last one in good order, not the one that broke it: 00100020 for the element
    // cases.
    std::string Message;
  } cases[] = {
      {"group, implicit", false, groupOrderImplicit,
       "(Imp) Encountered an invalid group order during load of DCM file (after 00100010)\n"},
      {"element, implicit", false, elementOrderImplicit,
       "(Imp) Encountered an invalid element order during load of DCM file (in 00100020)\n"},
      {"group, explicit", true, groupOrderExplicit,
       "(Exp) Encountered an invalid group order during load of DCM file (after 00100010)\n"},
      {"element, explicit", true, elementOrderExplicit,
       "(Exp) Encountered an invalid element order during load of DCM file (in 00100020)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Codec codec;
    {
      // Each run needs a Source and an object of its own, as the first parse has already consumed
      // its input and filled its target.
      Source in(c.Stream);
      DICOMDataObject object;
      testing::internal::CaptureStdout();
      int result =
          c.Explicit ? codec.Explicit_ParseRaw(*in.Buffer, &object) : codec.Implicit_Parse(*in.Buffer, &object);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "DICOM ERROR " + c.Message);
      EXPECT_EQ(result, 1);
      std::string both = Describe(&object);
      // Neither element is a sequence, so Describe gives one line for each; two lines mean that
      // the misplaced element was kept as well.
      EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2) << both;
    }
    {
      // From here to the end of the block the hook is in place, which alone changes the result
      // from 1 to 0.
      Reports reports;
      Source in(c.Stream);
      DICOMDataObject object;
      int result =
          c.Explicit ? codec.Explicit_ParseRaw(*in.Buffer, &object) : codec.Implicit_Parse(*in.Buffer, &object);
      EXPECT_EQ(result, 0);
      ASSERT_EQ(reports.Count(), 1u);
      EXPECT_EQ(reports.Joined(), c.Message);
      std::string first = Describe(&object);
      // The element read before the error stays in the object although the parse returned 0, so a
      // caller can find a partly filled target after a failure.
      EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << first;
    }
  }
}

// A length beyond the group length: with a hook only a gross one (over 0xFFFF) stops.
TEST(DataSetImplicitParse, LengthBeyondTheGroupLength) {
  // Builds a group 0009 whose group length says 8, followed by one element of the given length.
  // The value is really present in full, so the length is wrong only against the group and not
  // against the end of the stream, which is a separate error that stops the read.
  auto stream = [](uint32_t length) {
    Bytes s = {TAG(0x0009, 0x0000), LE32(4), LE32(8), TAG(0x0009, 0x0010), LE32(length)};
    s.resize(s.size() + length, 'x');
    return s;
  };
  {
    Reports reports;
    Codec codec(false);
    // 10 is more than the group length of 8 but far below 0xFFFF, so the reader reports it and
    // still returns 1.
    Source in(stream(10));
    DICOMDataObject object;
    EXPECT_EQ(codec.Implicit_Parse(*in.Buffer, &object), 1);
    EXPECT_EQ(reports.Joined(),
              "Implicit_Parse encountered an invalid element length during load of DCM file (in 00090010)\n"
              "Length = 10\n"
              "Group Length = 8\n"
              "Continuing parsing");
    // The element is kept with its own length in spite of the report.
    EXPECT_NE(object.GetVR(0x0009, 0x0010), nullptr);
  }
  {
    Reports reports;
    Codec codec(false);
    // 0x10000 is the first length above the 0xFFFF limit.
    Source in(stream(0x10000));
    DICOMDataObject object;
    EXPECT_EQ(codec.Implicit_Parse(*in.Buffer, &object), 0);
    // The closing line of the tolerated case must be absent, since the read does not go on.
    EXPECT_FALSE(reports.Has("Continuing"));
  }
  {
    // Without a hook even the gross one only prints.
    Codec codec(false);
    Source in(stream(0x10000));
    DICOMDataObject object;
    testing::internal::CaptureStdout();
    EXPECT_EQ(codec.Implicit_Parse(*in.Buffer, &object), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Group Length = 8"), std::string::npos);
  }
}

// Neither the sequence nor its items say how long they are, so the reader has to find their ends
// by the delimiters. The patient name after SEQ_END shows that it came back to the outer level.
TEST(DataSetImplicitParse, UndefinedLengthSequenceWithTwoItems) {
  // clang-format off
  const Bytes stream = {
    TAG(0x0008, 0x1140), LE32(UNDEFINED),    // referenced image sequence
      ITEM(UNDEFINED),
        TAG(0x0008, 0x1150), LE32(2), '1', 0,
      ITEM_END,
      ITEM(UNDEFINED),
        TAG(0x0008, 0x1155), LE32(2), '2', 0,
      ITEM_END,
    SEQ_END,
    TAG(0x0010, 0x0010), LE32(2), 'A', 'B',
  };
  // clang-format on
  Parsed read = ParseWith(&DataSetCodec::Implicit_Parse, stream);
  EXPECT_EQ(read.Result, 1);
  // The text gives a sequence the length 0 even though the stream had the undefined length, and
  // indents what lies inside each item.
  EXPECT_EQ(read.Text,
            "(0008,1140) SQ 0\n"
            "  item\n"
            "    (0008,1150) UI 2 31 00\n"
            "  item\n"
            "    (0008,1155) UI 2 32 00\n"
            "(0010,0010) PN 2 41 42\n");
}

// The lengths build on each other: the inner element takes 4 tag, 4 length and 2 value bytes,
// which makes ITEM(10), and the 8-byte item header brings the sequence to 18. Nothing in these
// bytes marks a sequence of known length, so only the dictionary can tell the reader to open it.
TEST(DataSetImplicitParse, KnownLengthSequenceNeedsTheDictionary) {
  // clang-format off
  const Bytes stream = {
    TAG(0x0008, 0x1140), LE32(18),
      ITEM(10),
        TAG(0x0008, 0x1150), LE32(2), '1', 0,
    TAG(0x0008, 0x1199), LE32(0),             // an empty known-length sequence
    TAG(0x0010, 0x0010), LE32(2), 'A', 'B',
  };
  // clang-format on
  Parsed read = ParseWith(&DataSetCodec::Implicit_Parse, stream);
  EXPECT_EQ(read.Result, 1);
  EXPECT_EQ(read.Text,
            "(0008,1140) SQ 0\n"
            "  item\n"
            "    (0008,1150) UI 2 31 00\n"
            "(0008,1199) SQ 0\n"
            "(0010,0010) PN 2 41 42\n");
  // Without a dictionary the encoded items stay the value.
  read = ParseWith(&DataSetCodec::Implicit_Parse, stream, false);
  EXPECT_EQ(read.Result, 1);
  // The 18 value bytes are the item header, fe ff 00 e0 0a 00 00 00, and the 10 bytes of the
  // element in it, untouched. The dashes stand where there is no VR.
  EXPECT_EQ(read.Text,
            "(0008,1140) -- 18 fe ff 00 e0 0a 00 00 00 08 00 50 11 02 00 00 00 31 00\n"
            "(0008,1199) -- 0\n"
            "(0010,0010) -- 2 41 42\n");
}

TEST(DataSetExplicitParse, ShortAndLongFormHeaders) {
  // Each long-form VR is followed by a short-form element: a wrong length form shifts
  // the second element.
  const char* longForms[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SV", "UC", "UN", "UR", "UT", "UV"};
  for (const char* vr : longForms) {
    SCOPED_TRACE(vr);
    // clang-format off
    const Bytes stream = {
      TAG(0x0009, 0x1001), VRL(vr[0], vr[1]), RESERVED, LE32(8), 1, 2, 3, 4, 5, 6, 7, 8,
      TAG(0x0009, 0x1002), VRL('U', 'L'), LE16(4), LE32(0x01020304),
    };
    // clang-format on
    Parsed read = ParseWith(&DataSetCodec::ExplicitLittleEndian_Parse, stream);
    EXPECT_EQ(read.Result, 1);
    // The value 0x01020304 is written little endian, so its bytes are listed as 04 03 02 01.
    EXPECT_EQ(read.Text, std::string("(0009,1001) ") + vr +
                             " 8 01 02 03 04 05 06 07 08\n"
                             "(0009,1002) UL 4 04 03 02 01\n");
  }
  // These carry a 2-byte length straight after the VR, with no reserved bytes. XX is not a VR of
  // the standard, so the list also covers the rule that an unknown code is read in the short form.
  const char* shortForms[] = {"AE", "AT", "CS", "DS", "FD", "FL", "LO", "SS", "US", "XX"};
  for (const char* vr : shortForms) {
    SCOPED_TRACE(vr);
    // clang-format off
    const Bytes stream = {
      TAG(0x0009, 0x1001), VRL(vr[0], vr[1]), LE16(8), 1, 2, 3, 4, 5, 6, 7, 8,
    };
    // clang-format on
    Parsed read = ParseWith(&DataSetCodec::ExplicitLittleEndian_Parse, stream);
    EXPECT_EQ(read.Result, 1);
    EXPECT_EQ(read.Text, std::string("(0009,1001) ") + vr + " 8 01 02 03 04 05 06 07 08\n");
  }
}

// The inner sequence ends by its count of 18 bytes, an 8-byte item header and a 10-byte element,
// while the outer one ends by its delimiters. The ITEM_END after the inner element therefore
// belongs to the outer item. The dictionary is off, so the VRs can come only from the stream.
TEST(DataSetExplicitParse, SequencesOfBothLengthsAndTheirItems) {
  // clang-format off
  const Bytes stream = {
    TAG(0x0008, 0x1115), VRL('S', 'Q'), RESERVED, LE32(UNDEFINED),
      ITEM(UNDEFINED),
        TAG(0x0008, 0x1140), VRL('S', 'Q'), RESERVED, LE32(18),
          ITEM(10),
            TAG(0x0008, 0x1150), VRL('U', 'I'), LE16(2), '1', 0,
      ITEM_END,
    SEQ_END,
    TAG(0x0009, 0x1010), VRL('U', 'N'), RESERVED, LE32(UNDEFINED),   // private sequence
      ITEM(0),
    SEQ_END,
  };
  // clang-format on
  Parsed read = ParseWith(&DataSetCodec::Explicit_ParseRaw, stream, false);
  EXPECT_EQ(read.Result, 1);
  // UN with an undefined length comes out as SQ, and its ITEM(0) still counts as an item, though
  // it has no elements.
  EXPECT_EQ(read.Text,
            "(0008,1115) SQ 0\n"
            "  item\n"
            "    (0008,1140) SQ 0\n"
            "      item\n"
            "        (0008,1150) UI 2 31 00\n"
            "(0009,1010) SQ 0\n"
            "  item\n");
}

// An unknown VR of undefined length is a sequence whose items are in implicit VR little
// endian, whatever the syntax and byte order of the stream around it.
TEST(DataSetExplicitParse, UndefinedLengthUNHoldsImplicitItems) {
  // clang-format off
  const Bytes items = {
      ITEM(UNDEFINED),
        TAG(0x0008, 0x1150), LE32(2), '1', 0,
        TAG(0x0008, 0x1199), LE32(UNDEFINED),
          ITEM(14),
            TAG(0x0008, 0x1155), LE32(6), '1', '.', '2', '.', '3', 0,
        SEQ_END,
      ITEM_END,
    SEQ_END,
  };
  // The items are the same bytes in both streams; only the elements around them change byte order.
  const Bytes little = Join({
    {TAG(0x0009, 0x1010), VRL('U', 'N'), RESERVED, LE32(UNDEFINED)}, items,
    {TAG(0x0010, 0x0010), VRL('P', 'N'), LE16(2), 'A', 'B'},
  });
  // After the little-endian SEQ_END the name element is big endian again, so the reader must
  // restore the outer byte order and explicit VR when the sequence ends.
  const Bytes big = Join({
    {TAG_BE(0x0009, 0x1010), VRL('U', 'N'), RESERVED, BE32(UNDEFINED)}, items,
    {TAG_BE(0x0010, 0x0010), VRL('P', 'N'), BE16(2), 'A', 'B'},
  });
  // clang-format on
  const std::string expected =
      "(0009,1010) SQ 0\n"
      "  item\n"
      "    (0008,1150) UI 2 31 00\n"
      "    (0008,1199) SQ 0\n"
      "      item\n"
      "        (0008,1155) UI 6 31 2e 32 2e 33 00\n"
      "(0010,0010) PN 2 41 42\n";
  const struct {
    const char* Name;
    // A pointer to the member function lets the table choose the reader.
    int (DataSetCodec::*Reader)(Buffer&, DICOMObject*);
    const Bytes& Stream;
  } cases[] = {
      {"little endian", &DataSetCodec::ExplicitLittleEndian_Parse, little},
      {"big endian", &DataSetCodec::ExplicitBigEndian_Parse, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Reports reports;
    Parsed read = ParseWith(c.Reader, c.Stream);
    EXPECT_EQ(read.Result, 1) << reports.Joined();
    // One expected text serves both streams, as the byte order around the items must not show in
    // the result.
    EXPECT_EQ(read.Text, expected);
  }
}

TEST(DataSetExplicitParse, BigEndianSwitchesAtTheFirstGroupAboveTwo) {
  // clang-format off
  const Bytes metaThenData = {
    TAG(0x0002, 0x0010), VRL('U', 'I'), LE16(4), '1', '.', '2', 0,   // little endian
    TAG_BE(0x0008, 0x0016), VRL('U', 'I'), BE16(2), '1', 0,          // big endian from here
    TAG_BE(0x0028, 0x0010), VRL('U', 'S'), BE16(2), 0x00, 0x10,
  };
  // There is no group 0002 here, so the first tag must already be read as big endian. Its group
  // bytes 00 08 would give 0x0800 in little endian, which is above two as well.
  const Bytes dataOnly = {
    TAG_BE(0x0008, 0x0016), VRL('U', 'I'), BE16(2), '1', 0,
    TAG_BE(0x0028, 0x0010), VRL('U', 'S'), BE16(2), 0x00, 0x10,
    TAG_BE(0x0028, 0x0011), VRL('O', 'B'), RESERVED, BE32(2), 0x00, 0x10,
  };
  // clang-format on
  const std::string data =
      "(0008,0016) UI 2 31 00\n"
      "(0028,0010) US 2 10 00\n";  // held little endian
  {
    // The steps are written out instead of using ParseWith because the buffer's byte order is
    // checked after the parse.
    Codec codec;
    Source in(metaThenData);
    DICOMDataObject object;
    ASSERT_EQ(codec.ExplicitBigEndian_Parse(*in.Buffer, &object), 1);
    // The switch is not undone at the end: the buffer is left in big-endian order.
    EXPECT_EQ(in.Buffer->InputOrder(), kBigEndian);
    EXPECT_EQ(Describe(&object), "(0002,0010) UI 4 31 2e 32 00\n" + data);
  }
  Parsed read = ParseWith(&DataSetCodec::ExplicitBigEndian_Parse, dataOnly);
  EXPECT_EQ(read.Result, 1);
  // The same two bytes 00 10 are swapped to 10 00 as a US but stay 00 10 as an OB, which is a
  // string of bytes with no order to change.
  EXPECT_EQ(read.Text, data + "(0028,0011) OB 2 00 10\n");
}

TEST(DataSetExplicitParse, CommandGroupIsImplicitLittleEndianInEveryStream) {
  // clang-format off
  const Bytes stream = {
    TAG(0x0000, 0x0000), LE32(4), LE32(10),                 // command group length
    TAG(0x0000, 0x0100), LE32(2), LE16(0x0030),             // command field
    TAG_BE(0x0008, 0x0016), VRL('U', 'I'), BE16(2), '1', 0,  // then big-endian data
  };
  // clang-format on
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian);
    Bytes s = stream;
    // The big-endian element at the end takes 4 tag, 2 VR, 2 length and 2 value bytes, hence the
    // 10 that are cut off before its little-endian form is added.
    if (!bigEndian) {
      // the same data element, little endian
      s.resize(s.size() - 10);
      Bytes tail = {TAG(0x0008, 0x0016), VRL('U', 'I'), LE16(2), '1', 0};
      s.insert(s.end(), tail.begin(), tail.end());
    }
    Codec codec;
    Source in(s);
    DICOMCommandObject object;
    int result = bigEndian ? codec.ExplicitBigEndian_Parse(*in.Buffer, &object)
                           : codec.ExplicitLittleEndian_Parse(*in.Buffer, &object);
    ASSERT_EQ(result, 1);
    // The command field has no VR because group 0000 was read as implicit. The group length
    // element does not appear in the text.
    EXPECT_EQ(Describe(&object),
              "(0000,0100) -- 2 30 00\n"
              "(0008,0016) UI 2 31 00\n");
  }
}

TEST(DataSetEncapsulatedParse, FragmentsBecomeItemsOddOnesPadded) {
  // clang-format off
  Bytes stream = {
      TAG(0x7FE0, 0x0010), VRL('O', 'B'), RESERVED, LE32(UNDEFINED),  // pixel data
      ITEM(0),                                                       // basic offset table
      ITEM(1001),
  };
  // clang-format on
  stream.resize(stream.size() + 1001, 0xAB);
  // The next item header follows the 1001 bytes directly, with no pad between them. An odd
  // fragment is thus padded in memory, unlike an odd ordinary value, which takes its pad from the
  // stream.
  Bytes rest = {ITEM(2000)};
  stream.insert(stream.end(), rest.begin(), rest.end());
  stream.resize(stream.size() + 2000, 0xCD);
  Bytes end = {TAG(0x0009, 0x0009), LE32(2), 1, 2,  // not a fragment: dropped
               SEQ_END};
  stream.insert(stream.end(), end.begin(), end.end());

  Reports reports;
  Codec codec;
  Source in(stream);
  DICOMDataObject object;
  ASSERT_EQ(codec.Explicit_ParseRaw(*in.Buffer, &object), 1);
  // 0x3e9 is the odd length, 1001. A report with a hook in place does not stop this read.
  EXPECT_EQ(reports.Joined(),
            "Odd VR length: 000003e9; attempted to fix\n"
            "In image data: fffee000\n");
  EXPECT_EQ(Reports::Levels(), (std::vector<int>{3, 3}));
  VR* pixels = object.GetVR(0x7FE0, 0x0010);
  ASSERT_NE(pixels, nullptr);
  ASSERT_NE(pixels->SequenceItems, nullptr);
  // The empty offset table counts as the first item and the two fragments follow; the stray
  // element 0009,0009 leaves none.
  ASSERT_EQ(pixels->SequenceItems->Count(), 3u);
  const uint32_t lengths[] = {0, 1002, 2000};
  for (uint32_t i = 0; i < 3; ++i) {
    // Each item holds its bytes in one element that carries the item tag itself.
    VR* fragment = pixels->SequenceItems->Get(i)->GetVR(0xFFFE, 0xE000);
    ASSERT_NE(fragment, nullptr);
    EXPECT_EQ(fragment->Length, lengths[i]);
  }
  const unsigned char* odd =
      static_cast<const unsigned char*>(pixels->SequenceItems->Get(1)->GetVR(0xFFFE, 0xE000)->Data);
  // Index 1000 is the last byte from the stream and index 1001 the added zero.
  EXPECT_EQ(odd[1000], 0xAB);
  EXPECT_EQ(odd[1001], 0x00);
}

TEST(DataSetStaticParse, MissingTargetGivesZero) {
  Codec codec;
  const Bytes stream = {TAG(0x0008, 0x0016), LE32(0)};
  // One Source for each reader, so that no call depends on what an earlier one consumed.
  Source a(stream), b(stream), c(stream);
  EXPECT_EQ(codec.Implicit_Parse(*a.Buffer, nullptr), 0);
  EXPECT_EQ(codec.Explicit_ParseRaw(*b.Buffer, nullptr), 0);
  EXPECT_EQ(codec.Encapsulated_Parse(*c.Buffer, nullptr), 0);
}

TEST(DataSetStaticParse, GroupLengthIsReadFromAtMostItsLength) {
  // A 2-byte group length 00 01: the group length is 0x0100, so a 0x0200 value is
  // reported as longer than its group.
  // clang-format off
  const Bytes stream = {
    TAG(0x0009, 0x0000), VRL('U', 'L'), LE16(2), 0x00, 0x01,
    TAG(0x0009, 0x1000), VRL('O', 'B'), RESERVED, LE32(0x200),
  };
  // clang-format on
  Bytes s = stream;
  // The value is supplied in full, so that the group length is the only thing it exceeds.
  s.resize(s.size() + 0x200, 0);
  Reports reports;
  Codec codec;
  Source in(s);
  DICOMDataObject object;
  // 0x200 is above the group length 0x100 but not above 0xFFFF, so even with a hook the read goes
  // on.
  EXPECT_EQ(codec.Explicit_ParseRaw(*in.Buffer, &object), 1);
  EXPECT_TRUE(reports.Has("Group Length = 256\n")) << reports.Joined();
}

// A large value whose bytes are an input chunk of their own (as a received message puts
// it) becomes the element's value where it lies; the same bytes in chunks of any other
// shape are copied. Either way the element holds them.
TEST(DataSetImplicitParse, ALargeValueInAChunkOfItsOwnBecomesTheElementsValue) {
  // A little above kLargeValueBytes, so that the size qualifies and only the shape of the chunks
  // differs between the two rounds.
  const uint32_t n = kLargeValueBytes + 6;
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole);
    Sink source;
    const Bytes header = {TAG(0x7FE0, 0x0010), LE32(n)};
    unsigned char* value = new unsigned char[n];
    for (uint32_t i = 0; i < n; ++i) value[i] = static_cast<unsigned char>(i * 3);
    // Arrays queued here are given up: the test does not delete them afterwards.
    auto queue = [&source](unsigned char* bytes, uint32_t count) { source.AppendInput(bytes, count, true); };
    unsigned char* first = new unsigned char[header.size()];
    std::copy(header.begin(), header.end(), first);
    queue(first, static_cast<uint32_t>(header.size()));
    // The copy is made before the parse, because in the first round the array itself passes out of
    // the test's hands.
    const Bytes expected(value, value + n);
    if (whole) {
      queue(value, n);
    } else {
      // The value is cut in two, so neither chunk holds it whole and the reader has to join them
      // in new memory.
      unsigned char* half = new unsigned char[n / 2];
      std::copy(value, value + n / 2, half);
      queue(half, n / 2);
      unsigned char* rest = new unsigned char[n - n / 2];
      std::copy(value + n / 2, value + n, rest);
      queue(rest, n - n / 2);
    }
    Codec codec;
    DICOMDataObject object;
    ASSERT_EQ(codec.ImplicitLittleEndian_Parse(source, &object), 1);
    VR* v = object.GetVR(0x7FE0, 0x0010);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->Length, n);
    EXPECT_EQ(Bytes(static_cast<unsigned char*>(v->Data), static_cast<unsigned char*>(v->Data) + n), expected);
    // Comparing addresses is what tells adoption from copying, as the bytes are equal either way.
    EXPECT_EQ(v->Data == static_cast<void*>(value), whole);
    if (!whole) delete[] value;  // only now: its address must not be handed out again
  }
}

}  // namespace
