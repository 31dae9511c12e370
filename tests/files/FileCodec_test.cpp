// Loading and saving DICOM files: the first-encoding guess, the three save forms and
// their bytes, failures of a save, bad files that must come back as none, and saved files
// read by another toolkit.

#include "files/FileCodec.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dictionary/RTC.h"
#include "tests/files/FilesTestSupport.h"

namespace {

constexpr uint16_t kUI = VRCodeOf('U', 'I');

const char kClassUID[] = "1.2.3.4.5.6.7.8.9.2468.7.531.202.7";
const char kVersionName[] = "2.9.03/WIN32";

RTC& Dictionary() {
  static RTC dictionary(1, DICOMTK_SOURCE_DIR "/data/dd.txt");
  return dictionary;
}

std::string Hex(const std::string& s) {
  std::string h;
  char two[3];
  for (char c : s) {
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    h += two;
  }
  return h;
}

// One line per element as Describe gives it, with the VR letters in front of the length.
void DescribeWithVR(DICOMObject* object, std::vector<std::string>& out, int depth = 0) {
  while (VR* v = object->Pop()) {
    if (v->Element != 0) {
      char line[64];
      std::snprintf(line, sizeof line, "%*s(%04x,%04x) %c%c %u ", 2 * depth, "", v->Group, v->Element,
                    v->VRCode ? v->VRCode >> 8 : '-', v->VRCode ? v->VRCode & 0xFF : '-', v->Length);
      std::string s = line;
      if (v->Data) s += Hex(std::string(static_cast<const char*>(v->Data), v->Length));
      out.push_back(s);
      if (v->SequenceItems)
        for (uint32_t i = 0; i < v->SequenceItems->Count(); ++i) {
          out.push_back(std::string(2 * static_cast<size_t>(depth), ' ') + "item");
          DescribeWithVR(v->SequenceItems->Get(i), out, depth + 1);
        }
    }
    delete v;
  }
}

std::vector<std::string> DescribeWithVR(DICOMObject* object) {
  std::vector<std::string> out;
  DescribeWithVR(object, out);
  return out;
}

// The line Describe gives for a tag and its value bytes.
std::string Line(uint16_t group, uint16_t element, const std::string& value, int depth = 0) {
  char head[48];
  std::snprintf(head, sizeof head, "%*s(%04x,%04x) %zu ", 2 * depth, "", group, element, value.size());
  return head + Hex(value);
}

std::string Z(const char* s) { return std::string(s, std::strlen(s) + 1); }  // text with a zero byte

class FileCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dictionary().Loaded());
    codec.SetDictionary(&Dictionary(), 0);
  }

  std::unique_ptr<DICOMDataObject> Load(const std::string& path) {
    return std::unique_ptr<DICOMDataObject>(codec.LoadFromFile(path.c_str()));
  }

  FileCodec codec;
  TempFolder dir;
};

// ---------------------------------------------------------------------------------------
// The first encoding is guessed from the sixth byte of the elements; a Part-10 file then
// follows its (0002,0010).

struct SniffCase {
  const char* name;
  Bytes file;
  std::vector<std::string> elements;  // as DescribeWithVR gives them
};

std::vector<SniffCase> SniffCases() {
  std::vector<SniffCase> cases;
  Bytes p10implicit = Preamble();
  Append(p10implicit, Meta("1.2.840.10008.1.2"));
  Append(p10implicit, Implicit(0x0008, 0x0060, Text("CT")));
  Append(p10implicit, Implicit(0x0010, 0x0010, Text("DOE^JOHN")));
  cases.push_back({"part10 meta explicit, body implicit (VRs from the dictionary)",
                   p10implicit,
                   {"(0002,0001) OB 2 0001", "(0002,0010) UI 18 " + Hex(Z("1.2.840.10008.1.2")),
                    "(0008,0060) CS 2 4354", "(0010,0010) PN 8 " + Hex("DOE^JOHN")}});

  Bytes bareImplicit = Implicit(0x0008, 0x0060, Text("CT"));
  Append(bareImplicit, Implicit(0x0010, 0x0010, Text("DOE^JOHN")));
  cases.push_back({"bare implicit, shorter than the Part-10 header",
                   bareImplicit,
                   {"(0008,0060) CS 2 4354", "(0010,0010) PN 8 " + Hex("DOE^JOHN")}});

  // The stream's VRs differ from the dictionary's: only an explicit read keeps them.
  Bytes bareExplicit = Explicit(0x0008, 0x0060, "LO", Text("CT"));
  Append(bareExplicit, Explicit(0x0010, 0x0010, "LO", Text("DOE^JOHN")));
  cases.push_back({"bare explicit", bareExplicit, {"(0008,0060) LO 2 4354", "(0010,0010) LO 8 " + Hex("DOE^JOHN")}});

  // 200 value bytes put "DICN" at offset 128: a bare data set from offset 0.
  std::string longName(200, 'A');
  longName.replace(128 - 8, 4, "DICN");
  cases.push_back({"other characters at offset 128",
                   Implicit(0x0010, 0x0010, Text(longName)),
                   {"(0010,0010) PN 200 " + Hex(longName)}});

  // Form 2 writes its meta information in implicit VR: the sixth byte is 0.
  Bytes p10allImplicit = Preamble();
  Append(p10allImplicit, Implicit(0x0002, 0x0001, Bytes{0x00, 0x01}));
  Append(p10allImplicit, Implicit(0x0002, 0x0010, Text(Z("1.2.840.10008.1.2"))));
  Append(p10allImplicit, Implicit(0x0010, 0x0010, Text("DOE^JOHN")));
  cases.push_back({"part10 with implicit meta",
                   p10allImplicit,
                   {"(0002,0001) OB 2 0001", "(0002,0010) UI 18 " + Hex(Z("1.2.840.10008.1.2")),
                    "(0010,0010) PN 8 " + Hex("DOE^JOHN")}});

  // Big endian: the first group after the meta information is swapped back and the US
  // value 00 10 is held little-endian.
  Bytes p10big = Preamble();
  Append(p10big, Meta("1.2.840.10008.1.2.2"));
  Append(p10big, Explicit(0x0010, 0x0010, "PN", Text("DOE^JOHN"), true));
  Append(p10big, Explicit(0x0028, 0x0010, "US", Bytes{0x00, 0x10}, true));
  cases.push_back({"part10 explicit big endian",
                   p10big,
                   {"(0002,0001) OB 2 0001", "(0002,0010) UI 20 " + Hex(Z("1.2.840.10008.1.2.2")),
                    "(0010,0010) PN 8 " + Hex("DOE^JOHN"), "(0028,0010) US 2 1000"}});

  // A meta group whose transfer syntax is padded with a space still switches.
  Bytes p10space = Preamble();
  Append(p10space, Meta("1.2.840.10008.1.2 "));
  Append(p10space, Implicit(0x0010, 0x0010, Text("DOE^JOHN")));
  cases.push_back({"transfer syntax padded with a space",
                   p10space,
                   {"(0002,0001) OB 2 0001", "(0002,0010) UI 18 " + Hex("1.2.840.10008.1.2 "),
                    "(0010,0010) PN 8 " + Hex("DOE^JOHN")}});
  return cases;
}

TEST_F(FileCodecTest, GuessesTheFirstEncodingAndFollowsTheMetaInformation) {
  for (const SniffCase& c : SniffCases()) {
    SCOPED_TRACE(c.name);
    auto object = Load(dir.Write("sniff.dcm", c.file));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(DescribeWithVR(object.get()), c.elements);
  }
}

// ---------------------------------------------------------------------------------------
// Save forms.

// What MakeObject holds, as Describe gives it, from (0008,0016) on.
std::vector<std::string> ObjectLines(bool encapsulated = false) {
  std::vector<std::string> lines = {
      Line(0x0008, 0x0016, Z("1.2.840.10008.5.1.4.1.1.7")),
      Line(0x0008, 0x0018, Z("1.2.3.4.5")),
      Line(0x0008, 0x0060, "OT"),
      Line(0x0008, 0x1140, ""),
      "item",
      Line(0x0008, 0x1150, Z("1.2.3"), 1),
      "item",
      Line(0x0008, 0x1150, Z("1.2.4"), 1),
      Line(0x0040, 0xA730, "", 1),
      "  item",
      Line(0x0008, 0x1155, Z("1.2.5.6"), 2),
      Line(0x0009, 0x0010, "PRIVATE "),
      Line(0x0010, 0x0010, "DOE^JANE"),
      Line(0x0010, 0x0020, "ID1 "),
      Line(0x0028, 0x0010, std::string("\x10\x00", 2)),
  };
  if (encapsulated) {
    lines.push_back(Line(0x7FE0, 0x0010, ""));
    lines.push_back("item");
    lines.push_back(Line(0xFFFE, 0xE000, "", 1));
    lines.push_back("item");
    lines.push_back(Line(0xFFFE, 0xE000, "\xFF\xD8\xFF\xD9", 1));
  } else {
    lines.push_back(Line(0x7FE0, 0x0010, std::string("\1\2\3\4\5\6\7\x08")));
  }
  return lines;
}

// The meta information AddFileMetaInformation builds for MakeObject.
std::vector<std::string> MetaLines(const char* transferSyntax) {
  std::string ts = transferSyntax;
  if (ts.size() & 1) ts.push_back('\0');
  return {
      Line(0x0002, 0x0001, std::string("\0\1", 2)),
      Line(0x0002, 0x0002, Z("1.2.840.10008.5.1.4.1.1.7")),
      Line(0x0002, 0x0003, Z("1.2.3.4.5")),
      Line(0x0002, 0x0010, ts),
      Line(0x0002, 0x0012, kClassUID),
      Line(0x0002, 0x0013, kVersionName),
  };
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct SaveCase {
  const char* name;
  int form;
  const char* objectSyntax;  // (0002,0010) of the object saved, or none
  bool encapsulated;
  std::vector<std::string> meta;  // expected group 0002 after loading back
};

TEST_F(FileCodecTest, EachFormLoadsBackWithTheSameElements) {
  const SaveCase cases[] = {
      {"form 1, no meta", 1, nullptr, false, {}},
      // A bare file is implicit: the 20-byte explicit UID becomes the 18-byte implicit one.
      {"form 1 rewrites the transfer syntax",
       1,
       "1.2.840.10008.1.2.1",
       false,
       {Line(0x0002, 0x0010, Z("1.2.840.10008.1.2"))}},
      {"form 2", 2, "1.2.840.10008.1.2.1", false, MetaLines("1.2.840.10008.1.2")},
      {"form 3 without a transfer syntax", 3, nullptr, false, MetaLines("1.2.840.10008.1.2")},
      {"form 3 implicit", 3, "1.2.840.10008.1.2", false, MetaLines("1.2.840.10008.1.2")},
      {"form 3 explicit little endian", 3, "1.2.840.10008.1.2.1", false, MetaLines("1.2.840.10008.1.2.1")},
      {"form 3 JPEG baseline, encapsulated", 3, "1.2.840.10008.1.2.4.50", true, MetaLines("1.2.840.10008.1.2.4.50")},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("saved.dcm");
    DICOMDataObject* object = MakeObject(c.objectSyntax, c.encapsulated);
    ASSERT_EQ(codec.SaveToFile(path.c_str(), c.form, object), 1);
    EXPECT_EQ(object->Pop(), nullptr) << "the saved object is left empty";
    delete object;

    Bytes file = ReadFile(path);
    bool part10 = c.form != 1;
    ASSERT_GE(file.size(), 132u);
    EXPECT_EQ(std::string(file.begin() + 128, file.begin() + 132) == "DICM", part10);
    if (part10) {
      EXPECT_EQ(Bytes(file.begin(), file.begin() + 128), Bytes(128, 0));
    }

    auto loaded = Load(path);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(Describe(loaded.get()), Concat(c.meta, ObjectLines(c.encapsulated)));
  }
}

// Numbers are held little-endian; a big-endian file holds them big-endian and the loader
// converts them back.
TEST_F(FileCodecTest, BigEndianFormThreeRoundTripsNumbers) {
  auto* object = new DICOMDataObject;
  object->Push(TextVR(0x0002, 0x0010, "1.2.840.10008.1.2.2", kUI, '\0'));
  object->Push(BytesVR(0x0028, 0x0010, Bytes{0x10, 0x00}, VRCodeOf('U', 'S')));
  std::string path = dir.File("big.dcm");
  ASSERT_EQ(codec.SaveToFile(path.c_str(), 3, object), 1);
  delete object;

  Bytes file = ReadFile(path);
  // clang-format off
  const Bytes kTail = {
    0x00, 0x28, 0x00, 0x10, // (0028,0010) big endian
    'U', 'S',               // VR
    0x00, 0x02,             // length
    0x00, 0x10,             // 16, big endian
  };
  // clang-format on
  ASSERT_GE(file.size(), kTail.size());
  EXPECT_EQ(Bytes(file.data() + file.size() - kTail.size(), file.data() + file.size()), kTail);
  auto loaded = Load(path);
  ASSERT_NE(loaded, nullptr);
  std::vector<std::string> lines = Describe(loaded.get());
  EXPECT_EQ(lines.back(), Line(0x0028, 0x0010, std::string("\x10\x00", 2)));
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) Append(b, p);
  return b;
}

// The bytes of each form for one element, (0010,0010) DOE^JOHN:
// - form 1: the bare data set in implicit VR, without group lengths;
// - form 2: everything in implicit VR; the meta information keeps its (0002,0000), which
//   other readers require, while the data set has no group lengths;
// - form 3 of an object without (0002,0010): explicit little-endian meta information with
//   (0002,0000) counting the four extra bytes of (0002,0001)'s long form, then the data
//   set in implicit VR little endian with a group length for every group.
TEST_F(FileCodecTest, EachFormWritesItsBytes) {
  // clang-format off
  const Bytes kBody = Cat({
    {0x10, 0x00, 0x10, 0x00, 0x08, 0x00, 0x00, 0x00}, // (0010,0010) implicit, length 8
    Text("DOE^JOHN"),                                 //   value
  });
  const Bytes kForm1 = kBody;
  const Bytes kForm2 = Cat({
    Bytes(128, 0),                                    // preamble
    Text("DICM"),                                     // magic
    {0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}, // (0002,0000), length 4
    {0x62, 0x00, 0x00, 0x00},                         //   98
    {0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00}, // (0002,0001), length 2
    {0x00, 0x01},                                     //   version
    {0x02, 0x00, 0x10, 0x00, 0x12, 0x00, 0x00, 0x00}, // (0002,0010), length 18
    Text(Z("1.2.840.10008.1.2")),                     //   implicit VR little endian
    {0x02, 0x00, 0x12, 0x00, 0x22, 0x00, 0x00, 0x00}, // (0002,0012), length 34
    Text(kClassUID),                                  //   implementation class UID
    {0x02, 0x00, 0x13, 0x00, 0x0C, 0x00, 0x00, 0x00}, // (0002,0013), length 12
    Text(kVersionName),                               //   implementation version name
    kBody,
  });
  const Bytes kForm3 = Cat({
    Bytes(128, 0),                                    // preamble
    Text("DICM"),                                     // magic
    {0x02, 0x00, 0x00, 0x00, 'U', 'L', 0x04, 0x00},   // (0002,0000) UL, length 4
    {0x66, 0x00, 0x00, 0x00},                         //   102 = 98 counted + 4
    {0x02, 0x00, 0x01, 0x00, 'O', 'B', 0x00, 0x00},   // (0002,0001) OB, reserved
    {0x02, 0x00, 0x00, 0x00},                         //   length 2
    {0x00, 0x01},                                     //   version
    {0x02, 0x00, 0x10, 0x00, 'U', 'I', 0x12, 0x00},   // (0002,0010) UI, length 18
    Text(Z("1.2.840.10008.1.2")),                     //   implicit VR little endian
    {0x02, 0x00, 0x12, 0x00, 'U', 'I', 0x22, 0x00},   // (0002,0012) UI, length 34
    Text(kClassUID),                                  //   implementation class UID
    {0x02, 0x00, 0x13, 0x00, 'S', 'H', 0x0C, 0x00},   // (0002,0013) SH, length 12
    Text(kVersionName),                               //   implementation version name
    {0x10, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}, // (0010,0000) implicit, length 4
    {0x10, 0x00, 0x00, 0x00},                         //   16
    kBody,
  });
  // clang-format on
  const std::vector<std::string> kMeta = {"(0002,0001) OB 2 0001", "(0002,0010) UI 18 " + Hex(Z("1.2.840.10008.1.2")),
                                          "(0002,0012) UI 34 " + Hex(kClassUID),
                                          "(0002,0013) SH 12 " + Hex(kVersionName)};
  const std::string kName = "(0010,0010) PN 8 " + Hex("DOE^JOHN");
  const struct {
    int form;
    const Bytes& bytes;
    std::vector<std::string> loaded;
  } cases[] = {
      {1, kForm1, {kName}},
      {2, kForm2, Concat(kMeta, {kName})},
      {3, kForm3, Concat(kMeta, {kName})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    auto* object = new DICOMDataObject;
    object->Push(TextVR(0x0010, 0x0010, "DOE^JOHN", VRCodeOf('P', 'N')));
    std::string path = dir.File("bytes.dcm");
    ASSERT_EQ(codec.SaveToFile(path.c_str(), c.form, object), 1);
    delete object;
    EXPECT_EQ(ReadFile(path), c.bytes);
    auto loaded = Load(path);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(DescribeWithVR(loaded.get()), c.loaded);
  }
}

// An implementation that names itself differently (the association engine does).
class OtherImplementation : public FileCodec {
 public:
  UID ImplementationClassUIDText() override { return UID("1.2.3"); }
  UID ImplementationVersionNameText() override { return UID("OTHER"); }
};

TEST_F(FileCodecTest, MetaInformationReplacesGroupTwoWithTheImplementationTexts) {
  OtherImplementation other;
  DICOMDataObject object;
  object.Push(TextVR(0x0002, 0x0013, "OLD", VRCodeOf('S', 'H')));
  object.Push(TextVR(0x0002, 0x0100, "1.9", kUI, '\0'));  // not rebuilt: gone
  object.Push(TextVR(0x0010, 0x0010, "DOE^JOHN", VRCodeOf('P', 'N')));
  EXPECT_EQ(other.AddFileMetaInformation(&object, "1.2.840.10008.1.2.4.50"), 1);
  EXPECT_EQ(DescribeWithVR(&object),
            (std::vector<std::string>{"(0002,0001) OB 2 0001", "(0002,0010) UI 22 " + Hex("1.2.840.10008.1.2.4.50"),
                                      "(0002,0012) UI 6 " + Hex(Z("1.2.3")), "(0002,0013) SH 6 " + Hex(Z("OTHER")),
                                      "(0010,0010) PN 8 " + Hex("DOE^JOHN")}));
}

TEST_F(FileCodecTest, FailedSavesReturnZeroAndLeaveNoFile) {
  // Forms other than 1, 2 and 3 create nothing.
  for (int form : {0, 4, -1}) {
    std::string path = dir.File("form" + std::to_string(form) + ".dcm");
    DICOMDataObject object;
    object.Push(TextVR(0x0010, 0x0010, "DOE^JOHN", VRCodeOf('P', 'N')));
    EXPECT_EQ(codec.SaveToFile(path.c_str(), form, &object), 0);
    EXPECT_FALSE(Exists(path));
  }

  // A transfer syntax the writer does not know.
  {
    std::string path = dir.File("unknown.dcm");
    DICOMDataObject object;
    object.Push(TextVR(0x0002, 0x0010, "1.2.840.10008.1.2.1.99", kUI, '\0'));
    object.Push(TextVR(0x0010, 0x0010, "DOE^JOHN", VRCodeOf('P', 'N')));
    object.Push(TextVR(0x0020, 0x000D, "1.2.3", kUI, '\0'));
    EXPECT_EQ(codec.SaveToFile(path.c_str(), 3, &object), 0);
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(object.Pop(), nullptr) << "the object is left empty";
    // ... and usable again.
    EXPECT_EQ(object.Push(TextVR(0x0010, 0x0010, "X", VRCodeOf('P', 'N'))), 1);
  }

  // A folder that does not exist.
  {
    DICOMDataObject object;
    object.Push(TextVR(0x0010, 0x0010, "DOE^JOHN", VRCodeOf('P', 'N')));
    EXPECT_EQ(codec.SaveToFile(dir.File("no/such/folder.dcm").c_str(), 1, &object), 0);
  }
}

// An object whose saved form is larger than `bytes`.
DICOMDataObject* LargeObject(size_t bytes) {
  DICOMDataObject* object = new DICOMDataObject;
  object->Push(TextVR(0x0008, 0x0018, "1.2.3.4", kUI, '\0'));
  object->Push(BytesVR(0x7FE0, 0x0010, Bytes(bytes, 0x5A), VRCodeOf('O', 'W')));
  return object;
}

// A save that cannot be written completely leaves the folder as it was: no new file, no
// piece of one, and a file it was to replace still holds its old bytes.
TEST_F(FileCodecTest, ASaveCutShortLeavesTheFolderAsItWas) {
  const Bytes old = Text("old contents");
  dir.Write("kept.dcm", old);
  dir.Write("other.dcm", old);
  const std::vector<std::string> before = Listing(dir.Path);
  for (int form : {1, 2, 3}) {
    for (const char* name : {"new.dcm", "kept.dcm"}) {
      SCOPED_TRACE(std::string(name) + " form " + std::to_string(form));
      std::unique_ptr<DICOMDataObject> object(LargeObject(200000));
      int saved;
      {
        FileSizeLimit limit(rlim_t{64} * 1024);
        saved = codec.SaveToFile(dir.File(name).c_str(), form, object.get());
      }
      EXPECT_EQ(saved, 0);
      EXPECT_EQ(object->Pop(), nullptr) << "the object is left empty";
      EXPECT_EQ(Listing(dir.Path), before);
      EXPECT_EQ(ReadFile(dir.File("kept.dcm")), old);
      EXPECT_EQ(ReadFile(dir.File("other.dcm")), old);
    }
  }
}

// A save over an existing file replaces it whole, keeps its permissions, and leaves
// nothing else behind; through a symbolic link it replaces the file linked to.
TEST_F(FileCodecTest, ASaveReplacesAnExistingFileWhole) {
  const std::string path = dir.Write("replaced.dcm", Bytes(300000, 0xEE));
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const std::string link = dir.File("link.dcm");
  ASSERT_EQ(symlink("replaced.dcm", link.c_str()), 0);
  const std::vector<std::string> before = Listing(dir.Path);

  for (const std::string& name : {path, link}) {
    SCOPED_TRACE(name);
    std::unique_ptr<DICOMDataObject> object(LargeObject(1000));
    ASSERT_EQ(codec.SaveToFile(name.c_str(), 1, object.get()), 1);
    EXPECT_EQ(Listing(dir.Path), before);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    auto loaded = Load(path);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(Describe(loaded.get()).size(), 2u);
    EXPECT_LT(ReadFile(path).size(), 2000u) << "nothing of the old bytes is left";
  }
}

// A name that is not a regular file (here a FIFO with a reader) is written in place,
// as before, and stays what it was.
TEST_F(FileCodecTest, ASaveToAFIFOWritesIntoIt) {
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::unique_ptr<DICOMDataObject> object(LargeObject(1000));
  EXPECT_EQ(codec.SaveToFile(fifo.c_str(), 1, object.get()), 1);
  unsigned char got[4096];
  ssize_t n = read(reader, got, sizeof got);
  close(reader);
  EXPECT_GT(n, 1000);
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(Listing(dir.Path), std::vector<std::string>{"fifo"});
}

// ---------------------------------------------------------------------------------------
// Bad files come back as none, without a crash and without asking for memory the file
// cannot fill.

Bytes GoodFile() {
  Bytes b = Preamble();
  Append(b, Meta("1.2.840.10008.1.2.1"));
  Append(b, Explicit(0x0008, 0x0060, "CS", Text("OT")));
  Append(b, Explicit(0x0010, 0x0010, "PN", Text("DOE^JOHN")));
  Append(b, Explicit(0x7FE0, 0x0010, "OW", Bytes(64, 0x55)));
  return b;
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  Bytes b(n);
  for (auto& c : b) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<unsigned char>(seed >> 16);
  }
  return b;
}

// A first element of known length keeps the first guess implicit: the guess from an
// undefined length (FF FF) would be explicit VR.
Bytes Nested(int levels) {
  Bytes b = Implicit(0x0008, 0x0005, Text("ISO_IR 100"));
  for (int i = 0; i < levels; ++i) {
    Append(b, Implicit(0x0008, 0x1140, {}));
    b[b.size() - 4] = b[b.size() - 3] = b[b.size() - 2] = b[b.size() - 1] = 0xFF;  // undefined length
    Append(b, ItemTag(0xE000, 0xFFFFFFFF));
  }
  for (int i = 0; i < levels; ++i) {
    Append(b, ItemTag(0xE00D, 0));
    Append(b, ItemTag(0xE0DD, 0));
  }
  return b;
}

TEST_F(FileCodecTest, BadFilesLoadAsNone) {
  Bytes good = GoodFile();
  const size_t pixelData = good.size() - 64 - 12;  // start of the (7FE0,0010) header

  Bytes huge = Preamble();
  Append(huge, Meta("1.2.840.10008.1.2.1"));
  Append(huge, Explicit(0x7FE0, 0x0010, "OB", Bytes(10, 1), false, 0x7FFFFFF0));

  Bytes hugeImplicit = Implicit(0x0010, 0x0010, Bytes(10, 'A'));
  hugeImplicit[4] = 0xE8;  // length 1000, 10 bytes present
  hugeImplicit[5] = 0x03;

  Bytes hugeItem = Implicit(0x0008, 0x1140, {});
  for (size_t i = 4; i < 8; ++i) hugeItem[i] = 0xFF;
  Append(hugeItem, ItemTag(0xE000, 0x40000000));
  Append(hugeItem, Bytes(16, 0));

  Bytes hugeFragment = Preamble();
  Append(hugeFragment, Meta("1.2.840.10008.1.2.4.50"));
  Append(hugeFragment, Explicit(0x7FE0, 0x0010, "OB", {}, false, 0xFFFFFFFF));
  Append(hugeFragment, ItemTag(0xE000, 0));
  Append(hugeFragment, ItemTag(0xE000, 0x20000000));
  Append(hugeFragment, Bytes(32, 0));

  Bytes unknownSyntax = Preamble();
  Append(unknownSyntax, Meta("1.2.840.10008.1.2.99"));
  Append(unknownSyntax, Explicit(0x0010, 0x0010, "PN", Text("DOE^JOHN")));

  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"zero length", {}},
      {"only a preamble", Bytes(128, 0)},
      {"only a preamble and DICM", Preamble()},
      {"random bytes", RandomBytes(4096, 7)},
      {"random bytes after a Part-10 header", Cat({Preamble(), RandomBytes(4096, 11)})},
      {"cut inside the meta information", Bytes(good.begin(), good.begin() + 140)},
      {"cut inside an element header", Bytes(good.data(), good.data() + pixelData + 6)},
      {"cut inside a value", Bytes(good.begin(), good.end() - 10)},
      {"value length beyond the end of the file", huge},
      {"implicit value length beyond the end", hugeImplicit},
      {"item length beyond the end", hugeItem},
      {"fragment length beyond the end", hugeFragment},
      {"unknown transfer syntax", unknownSyntax},
      {"sequences nested 200 deep", Nested(200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    auto object = Load(dir.Write("bad.dcm", c.file));
    std::string reports = testing::internal::GetCapturedStdout();
    EXPECT_EQ(object, nullptr);
    // Files with elements in them are turned down by the reader, with a report.
    if (c.file.size() > 132) {
      EXPECT_NE(reports.find("DICOM ERROR "), std::string::npos) << reports;
    }
  }

  // The good file the cuts came from loads; so does a deep but allowed nesting.
  EXPECT_NE(Load(dir.Write("good.dcm", good)), nullptr);
  EXPECT_NE(Load(dir.Write("nested.dcm", Nested(20))), nullptr);
}

// ---------------------------------------------------------------------------------------
// Large values read in part: the same elements as a whole load, each value of at least
// kPartialValueBytes holding only its first bytes (the rest zero), except where the
// reader goes on to look at the value or convert it.

constexpr uint32_t kKept = 64;

// The elements of both loads side by side in read-out order, made-up group lengths
// included: tag, length, and "whole" when the values are equal, "part" when the first
// kKept bytes are equal and the rest of the partly read one is zero, else "differs".
void CompareLoads(DICOMObject* whole, DICOMObject* part, std::vector<std::string>& out, int depth = 0) {
  for (;;) {
    VR* w = whole->Pop();
    VR* p = part->Pop();
    if (!w || !p) {
      if (w || p) out.push_back("one load has more elements");
      delete w;
      delete p;
      return;
    }
    char line[64];
    std::snprintf(line, sizeof line, "%*s(%04x,%04x) %u ", 2 * depth, "", w->Group, w->Element, w->Length);
    std::string s = line;
    const auto* a = static_cast<const unsigned char*>(w->Data);
    const auto* b = static_cast<const unsigned char*>(p->Data);
    if (w->Group != p->Group || w->Element != p->Element || w->Length != p->Length || w->VRCode != p->VRCode ||
        !a != !b) {
      s += "differs";
    } else if (!a || std::memcmp(a, b, w->Length) == 0) {
      s += "whole";
    } else {
      bool headEqual = std::memcmp(a, b, std::min(w->Length, kKept)) == 0;
      bool restZero = std::all_of(b + std::min(w->Length, kKept), b + p->Length, [](unsigned char c) { return !c; });
      s += headEqual && restZero ? "part" : "differs";
    }
    out.push_back(s);
    if (w->SequenceItems && p->SequenceItems && w->SequenceItems->Count() == p->SequenceItems->Count()) {
      for (uint32_t i = 0; i < w->SequenceItems->Count(); ++i) {
        out.push_back(std::string(2 * static_cast<size_t>(depth), ' ') + "item");
        CompareLoads(w->SequenceItems->Get(i), p->SequenceItems->Get(i), out, depth + 1);
      }
    } else if (w->SequenceItems || p->SequenceItems) {
      out.push_back("items differ");
    }
    delete w;
    delete p;
  }
}

TEST_F(FileCodecTest, LargeValuesReadInPartKeepTheirLengthAndFirstBytes) {
  const uint32_t kLarge = FileCodec::kPartialValueBytes;
  const Bytes large = RandomBytes(kLarge, 3), larger = RandomBytes(kLarge + 2, 5), odd = RandomBytes(kLarge + 1, 9);
  const Bytes justBelow = RandomBytes(kLarge - 2, 13), huge = RandomBytes(3 * kLarge + 40000, 17);

  Bytes explicitLE = Preamble();
  Append(explicitLE, Meta("1.2.840.10008.1.2.1"));
  Append(explicitLE, Explicit(0x0008, 0x0060, "CS", Text("OT")));
  Append(explicitLE, Explicit(0x0009, 0x1000, "OB", justBelow));
  Append(explicitLE, Explicit(0x0009, 0x1001, "OB", large));
  Append(explicitLE, Explicit(0x0010, 0x0010, "PN", Text("DOE^JOHN")));
  // In an item of known length: its end still counts the skipped bytes.
  Bytes item = Explicit(0x0008, 0x1150, "UI", Text("1.2.3."));
  Append(item, Explicit(0x0028, 0x3006, "OW", larger));
  Bytes sequence = ItemTag(0xE000, static_cast<uint32_t>(item.size()));
  Append(sequence, item);
  Append(explicitLE, Explicit(0x0028, 0x3002, "SQ", sequence));
  Append(explicitLE, Explicit(0x0040, 0xA160, "UT", huge));
  Append(explicitLE, Explicit(0x7FE0, 0x0010, "OW", huge));

  Bytes implicitLE = Preamble();
  Append(implicitLE, Meta("1.2.840.10008.1.2"));
  Append(implicitLE, Implicit(0x0008, 0x0060, Text("OT")));
  Append(implicitLE, Implicit(0x0018, 0x9219, large));  // SS in the dictionary
  Append(implicitLE, Implicit(0x7FE0, 0x0010, huge));

  // Big endian: the numbers are converted after reading, so only bytes are read in part.
  Bytes bigEndian = Preamble();
  Append(bigEndian, Meta("1.2.840.10008.1.2.2"));
  Append(bigEndian, Explicit(0x0008, 0x0060, "CS", Text("OT"), true));
  Append(bigEndian, Explicit(0x0009, 0x1001, "OB", large, true));
  Append(bigEndian, Explicit(0x7FE0, 0x0010, "OW", huge, true));

  // Fragments are read exactly: an odd one gets its zero pad.
  Bytes encapsulated = Preamble();
  Append(encapsulated, Meta("1.2.840.10008.1.2.4.50"));
  Append(encapsulated, Explicit(0x7FE0, 0x0010, "OB", {}, false, 0xFFFFFFFF));
  Append(encapsulated, ItemTag(0xE000, 0));
  Append(encapsulated, ItemTag(0xE000, static_cast<uint32_t>(odd.size())));
  Append(encapsulated, odd);
  Append(encapsulated, ItemTag(0xE000, static_cast<uint32_t>(huge.size())));
  Append(encapsulated, huge);
  Append(encapsulated, ItemTag(0xE0DD, 0));

  // The meta information is read whole, however large.
  Bytes largeMeta = Preamble();
  Append(largeMeta, Explicit(0x0002, 0x0001, "OB", large));
  Append(largeMeta, Explicit(0x0002, 0x0010, "UI", Text(Z("1.2.840.10008.1.2.1"))));
  Append(largeMeta, Explicit(0x0009, 0x1001, "OB", large));

  const std::string L = std::to_string(kLarge), H = std::to_string(huge.size());
  const struct {
    const char* name;
    Bytes file;
    std::vector<std::string> lines;
  } cases[] = {
      {"explicit VR little endian",
       explicitLE,
       {"(0002,0000) 4 whole",
        "(0002,0001) 2 whole",
        "(0002,0010) 20 whole",
        "(0008,0000) 4 whole",
        "(0008,0060) 2 whole",
        "(0009,0000) 4 whole",
        "(0009,1000) " + std::to_string(kLarge - 2) + " whole",
        "(0009,1001) " + L + " part",
        "(0010,0000) 4 whole",
        "(0010,0010) 8 whole",
        "(0028,0000) 4 whole",
        "(0028,3002) 0 whole",
        "item",
        "  (0008,0000) 4 whole",
        "  (0008,1150) 6 whole",
        "  (0028,0000) 4 whole",
        "  (0028,3006) " + std::to_string(kLarge + 2) + " part",
        "(0040,0000) 4 whole",
        "(0040,a160) " + H + " part",
        "(7fe0,0000) 4 whole",
        "(7fe0,0010) " + H + " part"}},
      {"implicit VR little endian",
       implicitLE,
       {"(0002,0000) 4 whole", "(0002,0001) 2 whole", "(0002,0010) 18 whole", "(0008,0000) 4 whole",
        "(0008,0060) 2 whole", "(0018,0000) 4 whole", "(0018,9219) " + L + " part", "(7fe0,0000) 4 whole",
        "(7fe0,0010) " + H + " part"}},
      {"explicit VR big endian",
       bigEndian,
       {"(0002,0000) 4 whole", "(0002,0001) 2 whole", "(0002,0010) 20 whole", "(0008,0000) 4 whole",
        "(0008,0060) 2 whole", "(0009,0000) 4 whole", "(0009,1001) " + L + " part", "(7fe0,0000) 4 whole",
        "(7fe0,0010) " + H + " whole"}},
      {"encapsulated fragments",
       encapsulated,
       {"(0002,0000) 4 whole", "(0002,0001) 2 whole", "(0002,0010) 22 whole", "(7fe0,0000) 4 whole",
        "(7fe0,0010) 0 whole", "item", "  (fffe,0000) 4 whole", "  (fffe,e000) 0 whole", "item",
        "  (fffe,0000) 4 whole", "  (fffe,e000) " + std::to_string(kLarge + 2) + " part", "item",
        "  (fffe,0000) 4 whole", "  (fffe,e000) " + H + " part"}},
      {"large meta information",
       largeMeta,
       {"(0002,0000) 4 whole", "(0002,0001) " + L + " whole", "(0002,0010) 20 whole", "(0009,0000) 4 whole",
        "(0009,1001) " + L + " part"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("large.dcm", c.file);
    FileCodec partly;
    partly.SetDictionary(&Dictionary(), 0);
    partly.ReadLargeValuesInPart(kKept);
    std::unique_ptr<DICOMDataObject> whole = Load(path);
    std::unique_ptr<DICOMDataObject> part(partly.LoadFromFile(path.c_str()));
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(part, nullptr);
    std::vector<std::string> lines;
    CompareLoads(whole.get(), part.get(), lines);
    EXPECT_EQ(lines, c.lines);
  }

  // Cut inside a large value: refused with the same reports as a whole load.
  const std::string cut = dir.Write("cut.dcm", Bytes(explicitLE.begin(), explicitLE.end() - 100));
  testing::internal::CaptureStdout();
  EXPECT_EQ(Load(cut), nullptr);
  const std::string wholeReports = testing::internal::GetCapturedStdout();
  FileCodec partly;
  partly.ReadLargeValuesInPart(kKept);
  testing::internal::CaptureStdout();
  EXPECT_EQ(partly.LoadFromFile(cut.c_str()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), wholeReports);
  EXPECT_NE(wholeReports, "");
}

TEST_F(FileCodecTest, OnlyRegularFilesAreRead) {
  EXPECT_EQ(Load(dir.Path), nullptr) << "a directory";
  EXPECT_EQ(Load(dir.File("missing.dcm")), nullptr) << "a missing file";
  EXPECT_EQ(codec.LoadFromFile(nullptr), nullptr);
  // A FIFO would block the open (no writer) or never end; it is refused unopened.
  std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Load(fifo), nullptr);
}

// ---------------------------------------------------------------------------------------
// Saved files read by another toolkit: DCMTK's dcmdump must read every form without a
// warning and find the elements that were saved. Skipped when dcmdump is not installed.

bool HaveDcmdump() { return std::system("command -v dcmdump >/dev/null 2>&1") == 0; }

// dcmdump's report on a file: its status and every line it printed (warnings included).
struct Dump {
  int status = -1;
  std::vector<std::string> lines;
};

Dump RunDcmdump(const std::string& path) {
  Dump d;
  std::string command = "dcmdump -Un +L '" + path + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return d;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    d.lines.push_back(s);
  }
  d.status = pclose(p);
  return d;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b);
}

// The elements of a dump, one per line as "(gggg,eeee) length [text]" (text only for
// bracketed values), "item" for each item, group lengths and delimiters left out.
std::vector<std::string> Elements(const Dump& d) {
  std::vector<std::string> out;
  for (const std::string& raw : d.lines) {
    std::string s = Trim(raw);
    if (s.size() < 11 || s[0] != '(' || s[10] != ')') continue;
    std::string tag = s.substr(0, 11);
    if (tag == "(fffe,e000)" && s.find("pi ") == std::string::npos) {
      out.push_back("item");
      continue;
    }
    if (tag.compare(0, 5, "(fffe") == 0 && s.find("pi ") == std::string::npos) continue;
    if (tag.compare(6, 4, "0000") == 0) continue;
    size_t hash = s.rfind('#');
    std::string length = hash == std::string::npos ? "?" : Trim(s.substr(hash + 1, s.find(',', hash) - hash - 1));
    std::string line = tag;
    line += ' ';
    line += length;
    size_t open = s.find('[');
    size_t close = s.rfind(']', hash);
    if (open != std::string::npos && close != std::string::npos && close > open && open < hash)
      line += " [" + Trim(s.substr(open + 1, close - open - 1)) + "]";
    out.push_back(line);
  }
  return out;
}

// What dcmdump should find in the data set of MakeObject (sequences have undefined
// length in every form).
const std::vector<std::string> kDataSet = {
    "(0008,0016) 26 [1.2.840.10008.5.1.4.1.1.7]",
    "(0008,0018) 10 [1.2.3.4.5]",
    "(0008,0060) 2 [OT]",
    "(0008,1140) u/l",
    "item",
    "(0008,1150) 6 [1.2.3]",
    "item",
    "(0008,1150) 6 [1.2.4]",
    "(0040,a730) u/l",
    "item",
    "(0008,1155) 8 [1.2.5.6]",
    "(0009,0010) 8 [PRIVATE]",
    "(0010,0010) 8 [DOE^JANE]",
    "(0010,0020) 4 [ID1]",
    "(0028,0010) 2",
    "(7fe0,0010) 8",
};

// What dcmdump should find in the file meta information of a form 2 or 3 save.
std::vector<std::string> DumpedMeta(const std::string& ts) {
  return {
      "(0002,0001) 2",
      "(0002,0002) 26 [1.2.840.10008.5.1.4.1.1.7]",
      "(0002,0003) 10 [1.2.3.4.5]",
      "(0002,0010) " + std::to_string(ts.size() + (ts.size() & 1)) + " [" + ts + "]",
      "(0002,0012) 34 [1.2.3.4.5.6.7.8.9.2468.7.531.202.7]",
      "(0002,0013) 12 [2.9.03/WIN32]",
  };
}

TEST(SaveToFileWithDcmdump, EveryFormReadsCleanlyWithTheSameElements) {
  if (!HaveDcmdump()) GTEST_SKIP() << "dcmdump is not installed";
  RTC dictionary(1, DICOMTK_SOURCE_DIR "/data/dd.txt");
  FileCodec codec;
  codec.SetDictionary(&dictionary, 0);
  TempFolder dir;

  const struct {
    const char* name;
    int form;
    const char* objectSyntax;
    std::vector<std::string> meta;
  } cases[] = {
      {"form 1", 1, nullptr, {}},
      {"form 2", 2, nullptr, DumpedMeta("1.2.840.10008.1.2")},
      {"form 3, implicit", 3, nullptr, DumpedMeta("1.2.840.10008.1.2")},
      {"form 3, explicit little endian", 3, "1.2.840.10008.1.2.1", DumpedMeta("1.2.840.10008.1.2.1")},
      {"form 3, explicit big endian", 3, "1.2.840.10008.1.2.2", DumpedMeta("1.2.840.10008.1.2.2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File(std::string("form") + std::to_string(c.form) + ".dcm");
    DICOMDataObject* object = MakeObject(c.objectSyntax);
    ASSERT_EQ(codec.SaveToFile(path.c_str(), c.form, object), 1);
    delete object;

    Dump d = RunDcmdump(path);
    std::string all;
    for (const std::string& l : d.lines) all += l + "\n";
    EXPECT_EQ(d.status, 0) << all;
    for (const std::string& l : d.lines) EXPECT_FALSE(l.compare(0, 2, "W:") == 0 || l.compare(0, 2, "E:") == 0) << l;

    std::vector<std::string> expected = c.meta;
    expected.insert(expected.end(), kDataSet.begin(), kDataSet.end());
    EXPECT_EQ(Elements(d), expected) << all;
    // The numbers were held little-endian and come out as numbers in every byte order.
    EXPECT_NE(all.find("(0028,0010) US 16 "), std::string::npos) << all;
  }
}

}  // namespace

namespace {

// Meta information of a Part-10 file: (0002,0002), (0002,0010), and an OB element with a
// long length between them, so that both length forms are walked.
Bytes MetaWithClass(const std::string& sopClass, const std::string& syntax) {
  auto even = [](std::string text) {
    if (text.size() & 1) text.push_back('\0');
    return text;
  };
  Bytes b = Explicit(0x0002, 0x0001, "OB", Bytes{0x00, 0x01});
  Append(b, Explicit(0x0002, 0x0002, "UI", Text(even(sopClass))));
  Append(b, Explicit(0x0002, 0x0010, "UI", Text(even(syntax))));
  return b;
}

Bytes Join2(Bytes a, const Bytes& b) {
  Append(a, b);
  return a;
}

}  // namespace

TEST(ReadFileMetaSummary, ReadsClassAndSyntaxWithoutTheDataSet) {
  TempFolder folder;
  const std::string ct = "1.2.840.10008.5.1.4.1.1.2", jpeg = "1.2.840.10008.1.2.4.50";
  Bytes file = Preamble();
  Append(file, MetaWithClass(ct, jpeg));
  // A data set element whose length runs far past the file: never read.
  Append(file, Explicit(0x0008, 0x0016, "UI", Text("1.2")));
  Append(file, Bytes{0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0x7F});
  FileMetaSummary summary;
  ASSERT_EQ(ReadFileMetaSummary(folder.Write("a.dcm", file).c_str(), summary), 1);
  EXPECT_STREQ(summary.SOPClass.Chars(), ct.c_str());
  EXPECT_STREQ(summary.TransferSyntax.Chars(), jpeg.c_str());

  struct Case {
    const char* name;
    Bytes bytes;
  } refused[] = {
      {"bare data set", Implicit(0x0008, 0x0016, Text(ct))},
      {"no class", Join2(Preamble(), Meta("1.2.840.10008.1.2"))},
      {"cut inside the meta information", Join2(Preamble(), Bytes{0x02, 0x00, 0x02, 0x00, 'U', 'I', 0x1A})},
      {"empty", Bytes{}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadFileMetaSummary(folder.Write("b.dcm", c.bytes).c_str(), summary), 0);
  }
  EXPECT_EQ(ReadFileMetaSummary(folder.Path.c_str(), summary), 0);
  EXPECT_EQ(ReadFileMetaSummary(folder.File("missing.dcm").c_str(), summary), 0);
}
