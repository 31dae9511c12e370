#include "archive/ArchiveFolder.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>

#include "archive/SQLiteIndex.h"
#include "core/WellKnown.h"
#include "dimse/CommandSet.h"
#include "files/FileCodec.h"
#include "files/StoredObjectWriter.h"

namespace fs = std::filesystem;

namespace {

// The longest value kept for a key: longer ones are cut (no key the models define is
// near this long).
constexpr uint32_t kMaxValue = 1024;
// Files indexed per transaction when a folder is indexed: 20,000 took a quarter of the
// time of 500 at 100,000 files (fewer rewrites of the same index pages). A crash loses
// only rows, which the next start makes again.
constexpr size_t kBatch = 20000;

std::string TrimmedText(DICOMObject* object, uint16_t group, uint16_t element) {
  std::unique_ptr<char[]> text(object->GetText(group, element, kMaxValue));
  if (!text) return std::string();
  std::string value(text.get());
  while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.pop_back();
  size_t start = value.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : value.substr(start);
}

bool IsIndexFile(const std::string& name) { return name.rfind(SQLiteIndex::kFileName, 0) == 0; }

}  // namespace

bool RecordOf(DICOMDataObject* object, InstanceRecord& record) {
  for (size_t i = 0; i < kKeyColumnCount; ++i)
    record.Values[i] = TrimmedText(object, kKeyColumns[i].Group, kKeyColumns[i].Element);
  for (size_t n = 0; n < kSequenceKeyCount; ++n) {
    const SequenceKey& sequence = kSequenceKeys[n];
    record.Items[n].clear();
    VR* v = object->GetVR(sequence.Group, sequence.Element);
    if (!v || !v->SequenceItems) continue;
    for (uint32_t i = 0; i < v->SequenceItems->Count() && i < kMaxSequenceItems; ++i) {
      DICOMObject* item = (*v->SequenceItems)[i];
      InstanceRecord::Item values(sequence.KeyCount);
      for (size_t k = 0; k < sequence.KeyCount && item; ++k)
        values[k] = TrimmedText(item, sequence.Keys[k].Group, sequence.Keys[k].Element);
      record.Items[n].push_back(std::move(values));
    }
  }
  record.TransferSyntax = TrimmedText(object, Tag::kTransferSyntaxUID.Group, Tag::kTransferSyntaxUID.Element);
  for (ArchiveLevel level : {ArchiveLevel::kStudy, ArchiveLevel::kSeries, ArchiveLevel::kImage})
    if (record.Values[UniqueKeyOf(level)].empty()) return false;
  return true;
}

uint16_t IndexStoredFile(ArchiveIndex& index, const std::string& folder, const std::string& path) {
  FileCodec codec;
  std::unique_ptr<DICOMDataObject> object(codec.LoadFromFile(path.c_str()));
  InstanceRecord record;
  if (!object || !RecordOf(object.get(), record)) return kStoreCannotUnderstand;
  object.reset();
  record.Path = fs::path(path).lexically_relative(folder).generic_string();
  // An instance stored again replaces the one before, whose file then goes: the new file
  // has a name of its own (files are never named over others). The file goes only once
  // its row is replaced for good; a crash before that leaves it to the next start, which
  // keeps the file the row names.
  std::string replaced;
  if (!index.Store(record, nullptr, replaced)) return kStatusOutOfResources;
  if (!replaced.empty()) unlink((fs::path(folder) / replaced).c_str());
  return kStatusSuccess;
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
    if (IsReceivingFileName(name)) {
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
    // A second file of an instance whose row names a file in place (one a crash left
    // behind before it could go, or a copy) is left as it is: the row keeps its file.
    std::vector<StoredInstance> same;
    const size_t unique = UniqueKeyOf(ArchiveLevel::kImage);
    if (IsSingleValue(record.Values[unique]) &&
        !index.Instances(ArchiveLevel::kImage, {{unique, record.Values[unique]}}, same))
      return false;
    bool shadowed = false;
    for (const StoredInstance& s : same) {
      std::error_code present;
      shadowed = shadowed ||
                 (s.SOPInstance == record.Values[unique] && fs::is_regular_file(fs::path(folder) / s.Path, present));
    }
    if (shadowed) {
      ++summary.Duplicates;
      continue;
    }
    std::string replaced;
    if (!index.Store(record, nullptr, replaced)) return false;
    ++summary.Added;
    if (++inBatch == kBatch) {
      inBatch = 0;
      if (!index.Commit() || !index.Begin()) return false;
    }
  }
  return index.Commit();
}
