// The archive's folder: a file just named is indexed (or refused, the caller then
// removing it), an instance stored again replaces the one before with its file, and a
// folder is brought into its index at start with what a writer that died left behind.
#include "archive/ArchiveFolder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "archive/SQLiteIndex.h"
#include "core/VR.h"
#include "dimse/CommandSet.h"
#include "files/FileCodec.h"
#include "tests/files/FilesTestSupport.h"

namespace {

const uint16_t kUI = VRCodeOf('U', 'I');
const uint16_t kLO = VRCodeOf('L', 'O');

// A Part-10 file of an instance; an empty UID leaves that element out.
std::string WriteInstance(const TempFolder& dir, const std::string& name, const std::string& study,
                          const std::string& series, const std::string& sop) {
  DICOMDataObject object;
  object.SetText(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.7", kUI, 0);
  if (!sop.empty()) object.SetText(0x0008, 0x0018, sop.c_str(), kUI, 0);
  object.SetText(0x0010, 0x0020, "P1", kLO, 1);
  if (!study.empty()) object.SetText(0x0020, 0x000D, study.c_str(), kUI, 0);
  if (!series.empty()) object.SetText(0x0020, 0x000E, series.c_str(), kUI, 0);
  FileCodec codec;
  std::string path = dir.File(name);
  EXPECT_EQ(codec.SaveToFile(path.c_str(), kFileFormPart10Own, &object), 1);
  return path;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::vector<std::string> IndexedPaths(ArchiveIndex& index) {
  std::vector<std::string> paths;
  EXPECT_TRUE(index.Paths(paths));
  std::sort(paths.begin(), paths.end());
  return paths;
}

// An index whose every store fails, as one whose disk is full.
class FailingIndex : public SQLiteIndex {
 public:
  bool Store(const InstanceRecord&, const std::function<bool()>&, std::string&) override { return false; }
};

class ArchiveFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Index.Open(":memory:")) << Index.Error(); }
  TempFolder Dir;
  SQLiteIndex Index;
};

TEST_F(ArchiveFolderTest, AFileNamedIsIndexedOrRefused) {
  struct Case {
    const char *Name, *Study, *Series, *SOP;
    uint16_t Status;
  };
  const Case cases[] = {
      {"1.1.1.1.dcm", "1.1", "1.1.1", "1.1.1.1", kStatusSuccess},
      {"nostudy.dcm", "", "1.1.1", "1.1.1.2", kStoreCannotUnderstand},
      {"nosop.dcm", "1.1", "1.1.1", "", kStoreCannotUnderstand},
  };
  for (const Case& c : cases) {
    std::string path = WriteInstance(Dir, c.Name, c.Study, c.Series, c.SOP);
    EXPECT_EQ(IndexStoredFile(Index, Dir.Path, path), c.Status) << c.Name;
  }
  EXPECT_EQ(IndexStoredFile(Index, Dir.Path, Dir.File("missing.dcm")), kStoreCannotUnderstand);
  EXPECT_EQ(IndexedPaths(Index), std::vector<std::string>{"1.1.1.1.dcm"});

  FailingIndex failing;
  ASSERT_TRUE(failing.Open(":memory:"));
  EXPECT_EQ(IndexStoredFile(failing, Dir.Path, WriteInstance(Dir, "2.dcm", "2.1", "2.1.1", "2.1.1.1")),
            kStatusOutOfResources);
}

TEST_F(ArchiveFolderTest, AnInstanceStoredAgainReplacesTheOneBefore) {
  std::string first = WriteInstance(Dir, "1.1.1.1.dcm", "1.1", "1.1.1", "1.1.1.1");
  std::string other = WriteInstance(Dir, "1.1.1.2.dcm", "1.1", "1.1.1", "1.1.1.2");
  ASSERT_EQ(IndexStoredFile(Index, Dir.Path, first), kStatusSuccess);
  ASSERT_EQ(IndexStoredFile(Index, Dir.Path, other), kStatusSuccess);
  std::string again = WriteInstance(Dir, "1.1.1.1-2.dcm", "1.1", "1.1.1", "1.1.1.1");
  EXPECT_EQ(IndexStoredFile(Index, Dir.Path, again), kStatusSuccess);
  EXPECT_FALSE(Exists(first)) << "the older file goes with its row";
  EXPECT_TRUE(Exists(other));
  EXPECT_EQ(IndexedPaths(Index), (std::vector<std::string>{"1.1.1.1-2.dcm", "1.1.1.2.dcm"}));

  // A UID that would match other instances as a list or a wildcard removes no file.
  for (const char* hostile : {"1.1.1.2\\9", "1.1.1.*", "1.1.1.?"}) {
    std::string path = WriteInstance(Dir, "hostile.dcm", "1.1", "1.1.1", hostile);
    IndexStoredFile(Index, Dir.Path, path);
    EXPECT_TRUE(Exists(other)) << hostile;
  }
}

TEST_F(ArchiveFolderTest, AFolderIsIndexedWithWhatAWriterLeft) {
  WriteInstance(Dir, "a.dcm", "1.1", "1.1.1", "1.1.1.1");
  WriteInstance(Dir, ".receiving-123-4-5", "1.1", "1.1.1", "1.1.1.9");
  Dir.Write("junk.dcm", Bytes{1, 2, 3});
  IndexingSummary summary;
  ASSERT_TRUE(IndexFolder(Index, Dir.Path, summary));
  EXPECT_EQ(summary.Added, 1u);
  EXPECT_EQ(summary.Unreadable, 1u);
  EXPECT_FALSE(Exists(Dir.File(".receiving-123-4-5"))) << "a file left unnamed is removed";
  EXPECT_EQ(IndexedPaths(Index), std::vector<std::string>{"a.dcm"});

  // A second file of an indexed instance (a crash left it before it could go) leaves
  // the row with its file, start after start.
  WriteInstance(Dir, "b.dcm", "1.1", "1.1.1", "1.1.1.1");
  for (int start = 0; start < 2; ++start) {
    IndexingSummary duplicate;
    ASSERT_TRUE(IndexFolder(Index, Dir.Path, duplicate));
    EXPECT_EQ(duplicate.Duplicates, 1u);
    EXPECT_EQ(duplicate.Added, 0u);
    EXPECT_EQ(IndexedPaths(Index), std::vector<std::string>{"a.dcm"});
  }

  // Once the row's file is gone, the row goes and the other file is indexed.
  unlink(Dir.File("a.dcm").c_str());
  IndexingSummary again;
  ASSERT_TRUE(IndexFolder(Index, Dir.Path, again));
  EXPECT_EQ(again.Dropped, 1u);
  EXPECT_EQ(again.Added, 1u);
  EXPECT_EQ(IndexedPaths(Index), std::vector<std::string>{"b.dcm"});
}

}  // namespace
