#pragma once
// What the archive asks of its index: keep an instance's attributes with its file, find
// the entities of a level by query keys, and name the files of the instances below what
// a retrieve identifies. SQLiteIndex is the embedded implementation; a client-server
// database can stand behind the same interface.

#include <functional>
#include <string>
#include <vector>

#include "archive/QueryKeys.h"

// One instance as the index keeps it: a value for every entry of kKeyColumns (empty when
// the object had none), the items of each of kSequenceKeys (each item a value per item
// key), its transfer syntax and its file, relative to the archive's folder.
struct InstanceRecord {
  using Item = std::vector<std::string>;
  std::vector<std::string> Values = std::vector<std::string>(kKeyColumnCount);
  std::vector<std::vector<Item>> Items = std::vector<std::vector<Item>>(kSequenceKeyCount);
  std::string TransferSyntax;
  std::string Path;
};

// A stored instance to send: its file (relative to the folder), classes and syntax.
struct StoredInstance {
  std::string Path;
  std::string SOPClass;
  std::string SOPInstance;
  std::string TransferSyntax;
};

class ArchiveIndex {
 public:
  virtual ~ArchiveIndex() = default;

  // Adds the instance (or replaces the one with its SOP Instance UID), creating its
  // patient, study and series when new. `commit`, when given, runs after the rows are
  // written and before they are committed: when it fails nothing is kept. True when the
  // rows were committed; `replaced` then names the file of the row replaced (empty when
  // there was none, or it was the same file). Finding that row and replacing it is one
  // transaction, so that of concurrent stores of one instance each learns the file of
  // the one committed just before it, and no file is replaced twice or never.
  virtual bool Store(const InstanceRecord& record, const std::function<bool()>& commit, std::string& replaced) = 0;

  // The entities of `level` matching every key and every sequence key (of that level or
  // above); for each, the values of the `wanted` positions of kKeyColumns (each of that
  // level or above), then those of the `derived` positions of kDerivedKeys (empty for
  // one below the level). False when the index could not be asked or a key cannot match
  // (malformed).
  virtual bool Find(ArchiveLevel level, const std::vector<QueryKey>& keys, const std::vector<SequenceMatch>& sequences,
                    const std::vector<size_t>& wanted, const std::vector<size_t>& derived,
                    std::vector<std::vector<std::string>>& rows) = 0;

  // The items of a sequence key that match its item's keys, of the entity of `level`
  // whose unique key is `unique` (or of the one above it that has the sequence), in
  // their order; each a value per item key of the sequence.
  virtual bool Items(ArchiveLevel level, const std::string& unique, const SequenceMatch& match,
                     std::vector<InstanceRecord::Item>& items) = 0;

  // The instances below the entities of `level` that match every key.
  virtual bool Instances(ArchiveLevel level, const std::vector<QueryKey>& keys, std::vector<StoredInstance>& found) = 0;

  // Every file the index knows, relative to the folder.
  virtual bool Paths(std::vector<std::string>& paths) = 0;
  // Drops the instance of that file, and every series, study and patient left empty.
  virtual bool Forget(const std::string& path) = 0;

  // Groups many Store and Forget calls into one transaction (indexing a folder).
  virtual bool Begin() = 0;
  virtual bool Commit() = 0;
};
