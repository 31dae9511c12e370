// Keeping received objects as files: names made safe from hostile UIDs, the bytes of a
// kept file, duplicates kept under new names, nothing left by an object abandoned or
// failed, and writers on several threads at once. Every case runs both ways a file is
// written: unnamed until complete, and under a temporary name.

#include "files/StoredObjectWriter.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/files/FilesTestSupport.h"

namespace {

constexpr uint16_t kUI = VRCodeOf('U', 'I');
const char kImplementationClass[] = "1.2.3.4.5.6.7.8.9.2468.7.531.202.7";
const char kImplementationVersion[] = "2.9.03/WIN32";
const char kSecondaryCapture[] = "1.2.840.10008.5.1.4.1.1.7";  // odd: sent without its pad
const char kExplicitLittle[] = "1.2.840.10008.1.2.1";

// An element of the command group holding exactly `value`, as a sender may send it.
std::unique_ptr<VR> CommandUID(uint16_t element, const std::string& value) {
  auto v = std::make_unique<VR>(0x0000, element, static_cast<uint32_t>(value.size()), true);
  if (!value.empty()) std::memcpy(v->Data, value.data(), value.size());
  v->Length = static_cast<uint32_t>(value.size());
  v->VRCode = kUI;
  return v;
}

std::string Padded(std::string s) {
  if (s.size() & 1) s.push_back('\0');
  return s;
}

// What a kept file must hold: preamble, meta group, then the data-set bytes unchanged.
Bytes ExpectedFile(const std::string& sopClass, const std::string& instance, const std::string& syntax,
                   const Bytes& data) {
  Bytes body;
  Append(body, Explicit(0x0002, 0x0001, "OB", Bytes{0x00, 0x01}));
  Append(body, Explicit(0x0002, 0x0002, "UI", Text(Padded(sopClass))));
  Append(body, Explicit(0x0002, 0x0003, "UI", Text(Padded(instance))));
  Append(body, Explicit(0x0002, 0x0010, "UI", Text(Padded(syntax))));
  Append(body, Explicit(0x0002, 0x0012, "UI", Text(Padded(kImplementationClass))));
  Append(body, Explicit(0x0002, 0x0013, "SH", Text(Padded(kImplementationVersion))));
  Bytes length;
  U32(length, static_cast<uint32_t>(body.size()));
  Bytes file = Preamble();
  Append(file, Explicit(0x0002, 0x0000, "UL", length));
  Append(file, body);
  Append(file, data);
  return file;
}

Bytes DataSet(unsigned char fill, size_t size) {
  Bytes b = Implicit(0x0010, 0x0010, Text("DOE^JOHN"));
  Append(b, Implicit(0x7FE0, 0x0010, Bytes(size, fill)));
  return b;
}

class StoredObjectWriterTest : public ::testing::TestWithParam<bool> {
 protected:
  // Writes one object in pieces of `piece` bytes and commits it; the path, "" on failure.
  std::string Keep(const std::string& instance, const Bytes& data, size_t piece = 1000,
                   const StoredObjectWriter::NamedHook& hook = nullptr) {
    StoredObjectWriter writer(store);
    writer.UseUnnamedFile = GetParam();
    auto sopClass = CommandUID(0x0002, kSecondaryCapture);
    auto sopInstance = CommandUID(0x1000, instance);
    if (!writer.Begin(codec, sopClass.get(), sopInstance.get(), kExplicitLittle)) return "";
    for (size_t at = 0; at < data.size(); at += piece)
      if (!writer.Append(data.data() + at, std::min(piece, data.size() - at))) return "";
    std::string path;
    if (!writer.Commit(path, hook)) return "";
    return path;
  }

  void SetUp() override { ASSERT_EQ(mkdir(store.c_str(), 0777), 0); }

  FileCodec codec;
  TempFolder dir;
  std::string store = dir.File("store");
};

INSTANTIATE_TEST_SUITE_P(BothWays, StoredObjectWriterTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Unnamed" : "TemporaryName";
                         });

TEST(StoredFileName, KeepsDigitsAndDotsOnly) {
  struct Case {
    const char* what;
    std::string value;
    std::string name;  // "" for a generated one
  };
  const Case cases[] = {
      {"a plain UID", "1.2.840.113619.2.55", "1.2.840.113619.2.55.dcm"},
      {"zero-padded", std::string("1.2.3.4\0", 8), "1.2.3.4.dcm"},
      {"space-padded", "1.2.3.4 ", "1.2.3.4.dcm"},
      {"a parent folder", "../../etc/passwd", "_._..___________.dcm"},
      {"an absolute path", "/etc/passwd", "___________.dcm"},
      {"a zero byte inside", std::string("1.2\0/.3", 7), "1.2__.3.dcm"},
      {"a hidden name", ".1.2", "_1.2.dcm"},
      {"only dots", "..", "_..dcm"},
      {"64 characters", std::string(64, '7'), std::string(64, '7') + ".dcm"},
      {"65 characters", std::string(65, '7'), ""},
      {"200 characters", std::string(200, '1'), ""},
      {"empty", "", ""},
      {"only padding", std::string("\0\0", 2), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StoredFileName(c.value.data(), static_cast<uint32_t>(c.value.size())), c.name);
  }
  EXPECT_EQ(StoredFileName(nullptr, 12), "");
}

// The file holds the meta group made from the command's elements and the data-set bytes
// exactly as they were given, under the instance's name, and nothing else is left.
TEST_P(StoredObjectWriterTest, WritesTheMetaGroupThenTheBytesAsGiven) {
  const Bytes data = DataSet(0x3C, 70000);
  const std::string path = Keep(std::string("1.2.3.4\0", 8), data, 4096);
  EXPECT_EQ(path, store + "/1.2.3.4.dcm");
  EXPECT_EQ(ReadFile(path), ExpectedFile(kSecondaryCapture, "1.2.3.4", kExplicitLittle, data));
  EXPECT_EQ(Listing(store), std::vector<std::string>{"1.2.3.4.dcm"});
  // The file loads back with its own transfer syntax.
  std::unique_ptr<DICOMDataObject> loaded(codec.LoadFromFile(path.c_str()));
  ASSERT_NE(loaded, nullptr);
  EXPECT_NE(loaded->GetVR(0x7FE0, 0x0010), nullptr);
}

// A second object of the same instance gets a name of its own; the first stays as it was.
TEST_P(StoredObjectWriterTest, KeepsEveryObjectOfTheSameInstance) {
  const Bytes first = DataSet(0x01, 10), second = DataSet(0x02, 10), third = DataSet(0x03, 10);
  EXPECT_EQ(Keep("1.2.5", first), store + "/1.2.5.dcm");
  EXPECT_EQ(Keep("1.2.5", second), store + "/1.2.5-2.dcm");
  // NOLINTNEXTLINE(bugprone-string-literal-with-embedded-nul): the pad byte of the UID
  EXPECT_EQ(Keep("1.2.5\0", third), store + "/1.2.5-3.dcm");
  EXPECT_EQ(ReadFile(store + "/1.2.5.dcm"), ExpectedFile(kSecondaryCapture, "1.2.5", kExplicitLittle, first));
  EXPECT_EQ(ReadFile(store + "/1.2.5-2.dcm"), ExpectedFile(kSecondaryCapture, "1.2.5", kExplicitLittle, second));
  EXPECT_EQ(Listing(store).size(), 3u);
}

// Whatever the instance UID holds, the file lands in the folder, under a name of its own.
TEST_P(StoredObjectWriterTest, HostileInstanceUIDsStayInTheFolder) {
  const std::string hostile[] = {"../outside",
                                 "../../../../tmp/outside",
                                 "/tmp/outside",
                                 std::string("..\0/x", 5),
                                 std::string(200, '9'),
                                 std::string(200, '/'),
                                 "",
                                 "..",
                                 "."};
  std::set<std::string> paths;
  for (const std::string& value : hostile) {
    std::string path = Keep(value, DataSet(0x11, 4));
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.rfind(store + "/", 0), 0u) << path;
    EXPECT_EQ(path.find('/', store.size() + 1), std::string::npos) << path;
    EXPECT_TRUE(paths.insert(path).second) << "one file each: " << path;
  }
  EXPECT_EQ(Listing(store).size(), std::size(hostile));
  EXPECT_EQ(Listing(dir.Path), std::vector<std::string>{"store"}) << "nothing beside the folder";
}

// Until it is committed an object has no real name; abandoned, it leaves nothing.
TEST_P(StoredObjectWriterTest, AnObjectAbandonedLeavesNothing) {
  auto sopClass = CommandUID(0x0002, kSecondaryCapture);
  auto sopInstance = CommandUID(0x1000, "1.2.9");
  const Bytes data = DataSet(0x44, 50000);
  {
    StoredObjectWriter writer(store);
    writer.UseUnnamedFile = GetParam();
    ASSERT_TRUE(writer.Begin(codec, sopClass.get(), sopInstance.get(), kExplicitLittle));
    ASSERT_TRUE(writer.Append(data.data(), data.size()));
    for (const std::string& name : Listing(store)) EXPECT_EQ(name[0], '.') << "only a hidden temporary: " << name;
  }
  EXPECT_TRUE(Listing(store).empty());
  StoredObjectWriter writer(store);
  writer.UseUnnamedFile = GetParam();
  ASSERT_TRUE(writer.Begin(codec, sopClass.get(), sopInstance.get(), kExplicitLittle));
  writer.Discard();
  std::string path;
  EXPECT_FALSE(writer.Commit(path));
  EXPECT_TRUE(Listing(store).empty());
}

// A write that fails, a folder that is gone or a hook that refuses: the step fails, says
// why in the system's words, and nothing is left in the folder.
TEST_P(StoredObjectWriterTest, FailuresAreReportedAndLeaveNothing) {
  auto sopClass = CommandUID(0x0002, kSecondaryCapture);
  auto sopInstance = CommandUID(0x1000, "1.2.10");
  {
    const Bytes data = DataSet(0x55, 200000);
    StoredObjectWriter writer(store);
    writer.UseUnnamedFile = GetParam();
    std::string path;
    bool kept;
    {
      FileSizeLimit limit(rlim_t{64} * 1024);
      kept = writer.Begin(codec, sopClass.get(), sopInstance.get(), kExplicitLittle) &&
             writer.Append(data.data(), data.size()) && writer.Commit(path);
    }
    EXPECT_FALSE(kept);
    EXPECT_NE(writer.Error().find("File too large"), std::string::npos) << writer.Error();
    EXPECT_TRUE(Listing(store).empty());
  }
  {
    StoredObjectWriter writer(dir.File("no/such/folder"));
    writer.UseUnnamedFile = GetParam();
    EXPECT_FALSE(writer.Begin(codec, sopClass.get(), sopInstance.get(), kExplicitLittle));
    EXPECT_NE(writer.Error().find("No such file or directory"), std::string::npos) << writer.Error();
  }
  std::string seen;
  bool existed = false;
  EXPECT_EQ(Keep("1.2.11", DataSet(0x66, 10), 1000,
                 [&](const std::string& path) {
                   seen = path;
                   existed = Exists(path);
                   return false;
                 }),
            "");
  EXPECT_EQ(seen, store + "/1.2.11.dcm");
  EXPECT_TRUE(existed) << "the hook sees the file under its name";
  EXPECT_TRUE(Listing(store).empty());
}

// Writers on several threads, all with the same instance: every object is kept whole
// under a name of its own (past the numbered names, generated ones).
TEST_P(StoredObjectWriterTest, ConcurrentWritersKeepEveryObject) {
  constexpr int kThreads = 4, kEach = 30;
  std::vector<std::vector<std::string>> paths(static_cast<size_t>(kThreads));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n)
        paths[static_cast<size_t>(t)].push_back(
            Keep("1.2.12", DataSet(static_cast<unsigned char>(t * kEach + n), 3000), 512));
    });
  for (std::thread& t : threads) t.join();
  std::set<std::string> distinct;
  for (int t = 0; t < kThreads; ++t)
    for (int n = 0; n < kEach; ++n) {
      const std::string& path = paths[static_cast<size_t>(t)][static_cast<size_t>(n)];
      ASSERT_FALSE(path.empty());
      EXPECT_TRUE(distinct.insert(path).second) << path;
      EXPECT_EQ(ReadFile(path), ExpectedFile(kSecondaryCapture, "1.2.12", kExplicitLittle,
                                             DataSet(static_cast<unsigned char>(t * kEach + n), 3000)));
    }
  EXPECT_EQ(Listing(store).size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
