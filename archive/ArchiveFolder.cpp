#include "archive/ArchiveFolder.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>

#include "archive/SQLiteIndex.h"
#include "core/WellKnown.h"
#include "dimse/CommandSet.h"
#include "files/FileCodec.h"

namespace fs = std::filesystem;

namespace {

// Temporary files start with this; no safe name does (they never start with a dot).
const char kTemporaryPrefix[] = ".incoming-";
constexpr size_t kMaxNameCharacters = 64;
// The longest value kept for a key: longer ones are cut (no key the models define is
// near this long).
constexpr uint32_t kMaxValue = 1024;
// Files indexed per transaction when a folder is indexed.
constexpr size_t kBatch = 500;

std::string TrimmedText(DICOMDataObject* object, uint16_t group, uint16_t element) {
  std::unique_ptr<char[]> text(object->GetText(group, element, kMaxValue));
  if (!text) return std::string();
  std::string value(text.get());
  while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.pop_back();
  size_t start = value.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : value.substr(start);
}

bool IsIndexFile(const std::string& name) {
  return name.rfind(SQLiteIndex::kFileName, 0) == 0;
}

std::string TemporaryName(const std::string& folder) {
  static std::atomic<unsigned long> counter{0};
  return folder + "/" + kTemporaryPrefix + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

std::string SafeFileName(const std::string& sopInstance) {
  std::string name;
  for (char c : sopInstance.substr(0, kMaxNameCharacters)) {
    bool kept = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
                c == '_';
    name += kept ? c : '_';
  }
  // Nothing may start with a dot (hidden, "..", or our temporary files).
  if (name.empty() || name[0] == '.') name.insert(0, "_");
  return name + ".dcm";
}

bool RecordOf(DICOMDataObject* object, InstanceRecord& record) {
  for (size_t i = 0; i < kKeyColumnCount; ++i)
    record.Values[i] = TrimmedText(object, kKeyColumns[i].Group, kKeyColumns[i].Element);
  record.TransferSyntax = TrimmedText(object, Tag::TransferSyntaxUID.Group, Tag::TransferSyntaxUID.Element);
  for (ArchiveLevel level : {ArchiveLevel::Study, ArchiveLevel::Series, ArchiveLevel::Image})
    if (record.Values[UniqueKeyOf(level)].empty()) return false;
  return true;
}

uint16_t StoreInFolder(ArchiveIndex& index, const std::string& folder, DICOMDataObject* object) {
  InstanceRecord record;
  if (!RecordOf(object, record)) {
    object->Reset();
    return kStoreCannotUnderstand;
  }
  record.Path = SafeFileName(record.Values[UniqueKeyOf(ArchiveLevel::Image)]);
  const std::string temporary = TemporaryName(folder);
  const std::string final = folder + "/" + record.Path;
  FileCodec codec;
  if (!codec.SaveToFile(temporary.c_str(), kFileFormPart10Own, object)) {
    unlink(temporary.c_str());
    return kStatusOutOfResources;
  }
  bool renamed = false;
  bool stored = index.Store(record, [&] { return renamed = rename(temporary.c_str(), final.c_str()) == 0; });
  if (stored) return kStatusSuccess;
  // Not committed: the file must not stay where the next start would index it either
  // (the sender was told it failed). A file it replaced is gone already.
  unlink(renamed ? final.c_str() : temporary.c_str());
  return kStatusOutOfResources;
}

bool IndexFolder(ArchiveIndex& index, const std::string& folder, IndexingSummary& summary) {
  std::vector<std::string> paths;
  if (!index.Paths(paths)) return false;
  std::unordered_set<std::string> known;
  if (!index.Begin()) return false;
  for (const std::string& p : paths) {
    std::error_code error;
    if (fs::is_regular_file(fs::path(folder) / p, error)) {
      known.insert(p);
      ++summary.Known;
    } else if (index.Forget(p)) {
      ++summary.Dropped;
    } else {
      return false;
    }
  }
  size_t inBatch = 0;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
  for (; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    std::string name = path.filename().string();
    std::error_code statError;
    if (!it->is_regular_file(statError)) continue;
    std::string relative = path.lexically_relative(folder).generic_string();
    if (it.depth() == 0 && IsIndexFile(name)) continue;
    if (name.rfind(kTemporaryPrefix, 0) == 0) {
      unlink(path.c_str());
      continue;
    }
    if (known.count(relative)) continue;
    FileCodec codec;
    std::unique_ptr<DICOMDataObject> object(codec.LoadFromFile(path.c_str()));
    InstanceRecord record;
    if (!object || !RecordOf(object.get(), record)) {
      ++summary.Unreadable;
      continue;
    }
    record.Path = relative;
    if (!index.Store(record, nullptr)) return false;
    ++summary.Added;
    if (++inBatch == kBatch) {
      inBatch = 0;
      if (!index.Commit() || !index.Begin()) return false;
    }
  }
  return index.Commit();
}
