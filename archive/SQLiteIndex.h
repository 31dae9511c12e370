#pragma once
// The archive's index in an embedded SQLite database (write-ahead logging, so that
// queries go on while another association stores). One object is one connection: each
// association opens its own. Every value reaches SQL as a bound parameter.

#include <map>
#include <string>

#include "archive/ArchiveIndex.h"

struct sqlite3;
struct sqlite3_stmt;

class SQLiteIndex : public ArchiveIndex {
 public:
  // The database's file name inside the archive's folder.
  static const char kFileName[];

  SQLiteIndex() = default;
  ~SQLiteIndex() override;
  SQLiteIndex(const SQLiteIndex&) = delete;
  SQLiteIndex& operator=(const SQLiteIndex&) = delete;

  // Opens (creating when needed) the database file `name` (":memory:" for a private
  // one) and its tables. False, with Error() saying why, when it cannot.
  bool Open(const std::string& name);
  const std::string& Error() const { return LastError; }

  bool Store(const InstanceRecord& record, const std::function<bool()>& commit, std::string& replaced) override;
  bool Find(ArchiveLevel level, const std::vector<QueryKey>& keys, const std::vector<SequenceMatch>& sequences,
            const std::vector<size_t>& wanted, const std::vector<size_t>& derived,
            std::vector<std::vector<std::string>>& rows) override;
  bool Items(ArchiveLevel level, const std::string& unique, const SequenceMatch& match,
             std::vector<InstanceRecord::Item>& items) override;
  bool Instances(ArchiveLevel level, const std::vector<QueryKey>& keys, std::vector<StoredInstance>& found) override;
  bool Paths(std::vector<std::string>& paths) override;
  bool Forget(const std::string& path) override;
  bool Begin() override;
  bool Commit() override;

 private:
  bool Execute(const char* sql);
  // A statement prepared once and kept for the connection's life; none when it fails.
  sqlite3_stmt* Prepare(const std::string& sql);
  bool Fail();
  // The upsert of one row of `table` keyed by its unique column; its id in `id`.
  bool Upsert(const char* table, const char* parentColumn, long long parent, ArchiveLevel level,
              const InstanceRecord& record, long long& id);
  // The FROM and WHERE parts for a level's entities matching the keys and sequence keys.
  bool Selection(ArchiveLevel level, const std::vector<QueryKey>& keys, const std::vector<SequenceMatch>& sequences,
                 std::string& sql, std::vector<std::string>& parameters);
  // Replaces the kept items of a study with the record's.
  bool StoreItems(long long study, const InstanceRecord& record);

  sqlite3* Database = nullptr;
  std::string LastError;
  std::map<std::string, sqlite3_stmt*> Statements;
  int Depth = 0;  // Begin without Commit: Store joins the open transaction
};
