// A data set found to go as it lies must be byte for byte what the loader and the writer
// of its transfer syntax make of it; files the writer would change are left to the loader.

#include "files/RawDataSet.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/WellKnown.h"
#include "encoding/TransferSyntaxTable.h"
#include "files/FileCodec.h"
#include "tests/files/FilesTestSupport.h"

namespace {

// The dictionary is loaded from dd.txt on the first call and then shared by all the tests here.
// Being static, it outlives each FileCodec and RawDataSet that is handed its address.
RTC& Dictionary() {
  static RTC dictionary(1, DICOMTK_SOURCE_DIR "/data/dd.txt");
  return dictionary;
}

const char kClass[] = "1.2.840.10008.5.1.4.1.1.7";
const char kInstance[] = "1.2.3.4.5.6";
const char kJpegBaseline[] = "1.2.840.10008.1.2.4.50";

// Collects what the writers send.
class Capture : public Buffer {
 public:
  // Capture is only written to, so a read reports failure.
  int ReadMedium(unsigned char*, uint32_t) override { return -1; }
  // Each call appends, so a data set sent in several pieces ends up in Out as one run of bytes in
  // the order written.
  int WriteMedium(const unsigned char* bytes, uint32_t count) override {
    Out.insert(Out.end(), bytes, bytes + count);
    return 1;
  }
  Bytes Out;
};

// The data set of a loaded file, written as sending writes it: meta information dropped,
// the writer of `code`.
Bytes Written(const std::string& path, int code) {
  FileCodec codec;
  codec.SetDictionary(&Dictionary(), 0);
  std::unique_ptr<DICOMDataObject> loaded(codec.LoadFromFile(path.c_str()));
  // An empty result stands for a failed load; the caller asserts that it is not empty before
  // comparing.
  if (!loaded) return Bytes();
  DICOMDataObject data;
  // Each popped element belongs to this loop until data takes it. The group is tested first, so a
  // meta element is never pushed, and both a meta element and one that Push refuses are deleted
  // here.
  while (VR* v = loaded->Pop())
    if (v->Group == kMetaGroup || !data.Push(v)) delete v;
  Capture out;
  // Any code other than implicit goes to the explicit little endian writer. That covers JPEG
  // baseline too, whose data set is explicit little endian around the compressed fragments.
  if (code == kImplicitLittleEndian)
    codec.ImplicitLittleEndian_Encode(&data, out);
  else
    codec.ExplicitLittleEndian_Encode(&data, out);
  // Out is complete only after the flush, since the Buffer may still hold the last bytes.
  out.Flush();
  return out.Out;
}

// Reads the whole data set in one call from offset 0. A failed read gives an empty result, which
// cannot equal the non-empty bytes it is compared with.
Bytes Raw(const RawDataSet& raw) {
  Bytes b(raw.Length());
  if (!b.empty() && !raw.Read(0, b.data(), static_cast<uint32_t>(b.size()))) return Bytes();
  return b;
}

// Implicit and Explicit store a value at the size given, so UIDs are made even here: the 25
// characters of kClass become 26 bytes and the 11 of kInstance become 12. An odd length would turn
// a case meant to pass into one the writer pads.
Bytes Z(const char* s) {
  Bytes b = Text(s);
  if (b.size() & 1) b.push_back(0);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) Append(b, p);
  return b;
}

// The identifying elements and a few more, implicit and explicit.
Bytes HeadI() {
  // Tags ascend and all lengths are even, so cases can append later tags such as (0040,A730) and
  // (7FE0,0010) and still be in order.
  return Cat({Implicit(0x0008, 0x0016, Z(kClass)), Implicit(0x0008, 0x0018, Z(kInstance)),
              Implicit(0x0010, 0x0010, Text("DOE^JOHN"))});
}
Bytes HeadE() {
  return Cat({Explicit(0x0008, 0x0016, "UI", Z(kClass)), Explicit(0x0008, 0x0018, "UI", Z(kInstance)),
              Explicit(0x0010, 0x0010, "PN", Text("DOE^JOHN"))});
}
Bytes PixelsI() { return Implicit(0x7FE0, 0x0010, Bytes(64, 0x5A)); }
Bytes PixelsE() { return Explicit(0x7FE0, 0x0010, "OW", Bytes(64, 0x5A)); }

// A sequence of undefined length with one item of undefined length.
Bytes SequenceI(const Bytes& item) {
  // The header is put together by hand because Implicit always states the value's real size and
  // cannot give an undefined length.
  Bytes b;
  U16(b, 0x0040);
  U16(b, 0xA730);
  U32(b, 0xFFFFFFFF);
  return Cat({b, ItemTag(0xE000, 0xFFFFFFFF), item, ItemTag(0xE00D, 0), ItemTag(0xE0DD, 0)});
}
Bytes SequenceE(const Bytes& item) {
  // The length parameter is a signed 64-bit number, so 0xFFFFFFFF stays positive and is not taken
  // for the -1 that means "use the value's size".
  return Cat({Explicit(0x0040, 0xA730, "SQ", Bytes(), false, 0xFFFFFFFF), ItemTag(0xE000, 0xFFFFFFFF), item,
              ItemTag(0xE00D, 0), ItemTag(0xE0DD, 0)});
}
Bytes Fragments(uint32_t fragment) {
  // The first, empty item is the offset table, and the second holds the only fragment. Fragments
  // have stated lengths, so no item delimiter follows them, just the one that ends the sequence.
  return Cat({Explicit(0x7FE0, 0x0010, "OB", Bytes(), false, 0xFFFFFFFF), ItemTag(0xE000, 0), ItemTag(0xE000, fragment),
              Bytes(fragment, 0xA5), ItemTag(0xE0DD, 0)});
}

// asItLies is both the result expected of Open and the switch for the byte comparisons, which run
// only when it is true.
struct Case {
  const char* name;
  const char* syntax;
  Bytes data;
  bool asItLies;
};

TEST(RawDataSet, GoesAsItLiesOnlyWhenTheWriterWouldWriteTheSameBytes) {
  const Bytes item = Cat({Explicit(0x0008, 0x0100, "SH", Text("CODE01")), Explicit(0x0008, 0x0104, "LO", Text("AB"))});
  const Bytes itemI = Cat({Implicit(0x0008, 0x0100, Text("CODE01")), Implicit(0x0008, 0x0104, Text("AB"))});
  // The item takes 14 + 10 = 24 bytes, so with its 8-byte header the sequence states a length of
  // 32 and needs no delimiters.
  Bytes definedSequence =
      Explicit(0x0040, 0xA730, "SQ", Cat({ItemTag(0xE000, static_cast<uint32_t>(item.size())), item}));
  Bytes emptySequence = Cat({Explicit(0x0040, 0xA730, "SQ", Bytes(), false, 0xFFFFFFFF), ItemTag(0xE0DD, 0)});
  // Only the item has a stated length here; the sequence around it is still undefined and
  // delimited.
  Bytes definedItem = Cat({Explicit(0x0040, 0xA730, "SQ", Bytes(), false, 0xFFFFFFFF),
                           ItemTag(0xE000, static_cast<uint32_t>(item.size())), item, ItemTag(0xE0DD, 0)});
  // The content of a UN element of undefined length is encoded as implicit VR even in an explicit
  // file, hence itemI.
  Bytes unknownSequence = Cat({Explicit(0x0009, 0x1010, "UN", Bytes(), false, 0xFFFFFFFF), ItemTag(0xE000, 0xFFFFFFFF),
                               itemI, ItemTag(0xE00D, 0), ItemTag(0xE0DD, 0)});
  Bytes groupLength;
  U32(groupLength, 10);
  // Each refused case departs from a well-formed data set in one respect. "cut short" ends three
  // bytes into a tag, and "value past the end" states 64 bytes where 8 follow. "no identity"
  // passes: the class and instance UIDs are not needed for a data set to go as it lies.
  const std::vector<Case> cases = {
      {"implicit", kImplicitLittleEndianUID, Cat({HeadI(), PixelsI()}), true},
      {"explicit", kExplicitLittleEndianUID, Cat({HeadE(), PixelsE()}), true},
      {"implicit sequence", kImplicitLittleEndianUID, Cat({HeadI(), SequenceI(itemI), PixelsI()}), true},
      {"explicit sequence", kExplicitLittleEndianUID, Cat({HeadE(), SequenceE(item), PixelsE()}), true},
      {"nested sequence", kExplicitLittleEndianUID, Cat({HeadE(), SequenceE(SequenceE(item))}), true},
      {"empty item", kExplicitLittleEndianUID, Cat({HeadE(), SequenceE(Bytes())}), true},
      {"fragments", kJpegBaseline, Cat({HeadE(), Fragments(32)}), true},
      {"no identity", kExplicitLittleEndianUID, Explicit(0x0010, 0x0010, "PN", Text("DOE^JOHN")), true},
      // The writer pads, reorders, drops or re-delimits these.
      {"odd value", kExplicitLittleEndianUID, Cat({HeadE(), Explicit(0x0010, 0x0020, "LO", Text("ODD"))}), false},
      {"odd fragment", kJpegBaseline, Cat({HeadE(), Fragments(31)}), false},
      {"group length", kExplicitLittleEndianUID, Cat({Explicit(0x0008, 0x0000, "UL", groupLength), HeadE()}), false},
      {"out of order", kExplicitLittleEndianUID,
       Cat({Explicit(0x0010, 0x0010, "PN", Text("DOE^JOHN")), Explicit(0x0008, 0x0016, "UI", Z(kClass))}), false},
      {"twice", kExplicitLittleEndianUID, Cat({HeadE(), Explicit(0x0010, 0x0010, "PN", Text("DOE^JANE"))}), false},
      {"defined sequence", kExplicitLittleEndianUID, Cat({HeadE(), definedSequence}), false},
      {"defined item", kExplicitLittleEndianUID, Cat({HeadE(), definedItem}), false},
      {"empty sequence", kExplicitLittleEndianUID, Cat({HeadE(), emptySequence}), false},
      {"undefined UN", kExplicitLittleEndianUID, Cat({HeadE(), unknownSequence}), false},
      {"no fragment", kJpegBaseline,
       Cat({HeadE(), Explicit(0x7FE0, 0x0010, "OB", Bytes(), false, 0xFFFFFFFF), ItemTag(0xE0DD, 0)}), false},
      {"explicit named implicit", kImplicitLittleEndianUID, Cat({HeadE(), PixelsE()}), false},
      {"implicit named explicit", kExplicitLittleEndianUID, Cat({HeadI(), PixelsI()}), false},
      {"big endian", kExplicitBigEndianUID,
       Cat({Explicit(0x0008, 0x0016, "UI", Z(kClass), true), Explicit(0x0028, 0x0010, "US", Bytes{0, 4}, true)}),
       false},
      {"cut short", kExplicitLittleEndianUID, Cat({HeadE(), Bytes{0xE0, 0x7F, 0x10}}), false},
      {"value past the end", kExplicitLittleEndianUID,
       Cat({HeadE(), Explicit(0x7FE0, 0x0010, "OW", Bytes(8, 1), false, 64)}), false},
  };
  TempFolder dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file, while raw is new on each pass.
    std::string path = dir.Write("f.dcm", Cat({Preamble(), Meta(c.syntax), c.data}));
    RawDataSet raw;
    ASSERT_EQ(c.asItLies, raw.Open(path.c_str(), &Dictionary()) != 0);
    if (!c.asItLies) continue;
    EXPECT_EQ(std::string(c.syntax), raw.TransferSyntax().Chars());
    Bytes written = Written(path, raw.SyntaxCode());
    // Written and Raw both return empty bytes on failure, so without this check two failures would
    // compare as equal.
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written, Raw(raw));
    // Comparing with the bytes put in also shows that the range starts right after the meta group
    // and runs to the end of the file.
    EXPECT_EQ(c.data, Raw(raw));
  }
}

TEST(RawDataSet, HoldsTheIdentifyingElementsAsTheLoaderDoes) {
  TempFolder dir;
  for (bool isExplicit : {false, true}) {
    std::string path =
        dir.Write("f.dcm", Cat({Preamble(), Meta(isExplicit ? kExplicitLittleEndianUID : kImplicitLittleEndianUID),
                                isExplicit ? Cat({HeadE(), PixelsE()}) : Cat({HeadI(), PixelsI()})}));
    RawDataSet raw;
    ASSERT_TRUE(raw.Open(path.c_str(), &Dictionary()));
    FileCodec codec;
    codec.SetDictionary(&Dictionary(), 0);
    std::unique_ptr<DICOMDataObject> loaded(codec.LoadFromFile(path.c_str()));
    ASSERT_TRUE(loaded);
    for (TagPair tag : {Tag::kSOPClassUID, Tag::kSOPInstanceUID}) {
      VR* mine = raw.Identity().GetVR(tag.Group, tag.Element);
      VR* theirs = loaded->GetVR(tag.Group, tag.Element);
      ASSERT_TRUE(mine && theirs);
      // An implicit file carries no VR, so on that pass the code has to come from somewhere other
      // than the element's own bytes.
      EXPECT_EQ(theirs->VRCode, mine->VRCode);
      // The strings are built from Length, so the zero pad byte counts in the comparison.
      EXPECT_EQ(std::string(static_cast<char*>(theirs->Data), theirs->Length),
                std::string(static_cast<char*>(mine->Data), mine->Length));
    }
    // The patient's name is in both files but must not be among the identifying elements.
    EXPECT_EQ(nullptr, raw.Identity().GetVR(0x0010, 0x0010));
  }
}

TEST(RawDataSet, FilesWithoutMetaInformationOrUnreadableAreLeftToTheLoader) {
  TempFolder dir;
  // One object serves all the calls, so each Open also follows an earlier refusal.
  RawDataSet raw;
  EXPECT_FALSE(raw.Open(dir.Write("bare.dcm", Cat({HeadI(), PixelsI()})).c_str(), &Dictionary()));
  // A meta group with no data set after it is refused too.
  EXPECT_FALSE(
      raw.Open(dir.Write("meta.dcm", Cat({Preamble(), Meta(kImplicitLittleEndianUID)})).c_str(), &Dictionary()));
  // The data set itself is well formed; only the transfer syntax is one the table does not know.
  EXPECT_FALSE(raw.Open(dir.Write("unknown.dcm", Cat({Preamble(), Meta("1.2.3.4"), HeadE()})).c_str(), &Dictionary()));
  EXPECT_FALSE(raw.Open(dir.File("missing.dcm").c_str(), &Dictionary()));
  // A folder can be opened for reading on Linux, and it is the read that fails, unlike the missing
  // file above.
  EXPECT_FALSE(raw.Open(dir.Path.c_str(), &Dictionary()));
}

}  // namespace
