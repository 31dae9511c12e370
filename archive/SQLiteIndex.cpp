/*
 * Keeps patients, studies, series and instances in an SQLite database and turns query keys into
 * SQL over them. Open must succeed first; Store then writes one instance together with its
 * parents, and Forget removes one with the parents it leaves empty. Find, Instances and Items take
 * their joins and conditions from Selection, with the query's values bound as parameters in the
 * order their placeholders appear. Prepared statements are cached by their SQL text, and a
 * Statement guard resets them after use. Begin and Commit count nesting in Depth, so a caller can
 * put many stores into one transaction.
 */
#include "archive/SQLiteIndex.h"

#include <sqlite3.h>

#include <map>

const char SQLiteIndex::kFileName[] = "index.sqlite";

namespace {

// The tables, one per level, each keyed by the level's unique key and linked to its
// parent by id. Their names and aliases are the KeyColumn tables'.
struct LevelTable {
  const char* Name;
  const char* Alias;
  const char* Parent;  // the column holding the parent's id; none for patients
};
const LevelTable kTables[] = {
    {"patient", "p", nullptr},
    {"study", "s", "patient"},
    {"series", "r", "study"},
    {"instance", "i", "series"},
};

const LevelTable& TableOf(ArchiveLevel level) { return kTables[static_cast<size_t>(level)]; }

// IF NOT EXISTS makes this harmless on an index that already has the tables, but it also means an
// edited column list does not reach such an index. The UNIQUE on the level's unique key is what
// the ON CONFLICT clause of Upsert relies on. Only the item tables declare a cascade; rows of the
// four levels are removed step by step in Forget.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS patient (id INTEGER PRIMARY KEY, patient_id TEXT NOT NULL UNIQUE,"
    " patient_name TEXT, birth_date TEXT, sex TEXT);"
    "CREATE TABLE IF NOT EXISTS study (id INTEGER PRIMARY KEY, patient INTEGER NOT NULL,"
    " study_uid TEXT NOT NULL UNIQUE, study_date TEXT, study_time TEXT, accession TEXT, study_id TEXT,"
    " referring TEXT, description TEXT);"
    "CREATE TABLE IF NOT EXISTS series (id INTEGER PRIMARY KEY, study INTEGER NOT NULL,"
    " series_uid TEXT NOT NULL UNIQUE, modality TEXT, series_number TEXT, series_description TEXT);"
    "CREATE TABLE IF NOT EXISTS instance (id INTEGER PRIMARY KEY, series INTEGER NOT NULL,"
    " sop_uid TEXT NOT NULL UNIQUE, sop_class TEXT, instance_number TEXT, transfer_syntax TEXT,"
    " path TEXT NOT NULL UNIQUE);"
    "CREATE INDEX IF NOT EXISTS study_patient ON study (patient);"
    "CREATE INDEX IF NOT EXISTS study_date ON study (study_date);"
    "CREATE INDEX IF NOT EXISTS series_study ON series (study);"
    "CREATE INDEX IF NOT EXISTS instance_series ON instance (series);"
    // The items of a study's sequences (kSequenceKeys) and their values, each by tag
    // number; they go with their study.
    "CREATE TABLE IF NOT EXISTS study_item (id INTEGER PRIMARY KEY,"
    " study INTEGER NOT NULL REFERENCES study (id) ON DELETE CASCADE, sequence INTEGER NOT NULL,"
    " number INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS study_item_value (item INTEGER NOT NULL REFERENCES study_item (id) ON DELETE CASCADE,"
    " tag INTEGER NOT NULL, value TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS study_item_study ON study_item (study, sequence);"
    "CREATE INDEX IF NOT EXISTS study_item_value_item ON study_item_value (item, tag);";

// The condition that an item q of a sequence matches every key of its query item.
bool ItemConditions(const SequenceMatch& match, std::string& sql, std::vector<std::string>& parameters) {
  const SequenceKey& sequence = kSequenceKeys[match.Sequence];
  // Tag numbers go into the text as decimals, for instance (0008,0100) as 8 * 65536 + 256 =
  // 524544. They come from the key tables and not from the query, so they need no placeholder.
  sql = "q.sequence = " + std::to_string(TagNumber(sequence.Group, sequence.Element));
  for (const QueryKey& key : match.Keys) {
    if (key.Column >= sequence.KeyCount) continue;
    const ItemKey& k = sequence.Keys[key.Column];
    std::string condition;
    if (!ItemMatchCondition(k, "v.value", key.Value, condition, parameters)) return false;
    // A universal key must add nothing: an EXISTS for it would drop the items that have no row for
    // that tag.
    if (condition.empty()) continue;
    // Every value is a row of its own, so two keys of an item need two EXISTS. Both refer to the
    // same q.id, which keeps values of different items from matching together.
    sql += " AND EXISTS (SELECT 1 FROM study_item_value v WHERE v.item = q.id AND v.tag = " +
           std::to_string(TagNumber(k.Group, k.Element)) + " AND " + condition + ")";
  }
  return true;
}

// Does a sequence key narrow the entities of a level? Not when all its item keys match
// universally (every entity matches, its items all returned), nor below its level.
bool Narrows(const SequenceMatch& match, ArchiveLevel level) {
  if (match.Sequence >= kSequenceKeyCount || kSequenceKeys[match.Sequence].Level > level) return false;
  for (const QueryKey& key : match.Keys)
    if (key.Value.find_first_not_of('*') != std::string::npos) return true;
  return false;
}

// A prepared statement, reset and unbound when it goes out of scope.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* s) : S(s) {}
  ~Statement() {
    if (S) {
      sqlite3_reset(S);
      sqlite3_clear_bindings(S);
    }
  }
  sqlite3_stmt* operator*() const { return S; }
  explicit operator bool() const { return S != nullptr; }
  // Parameters count from 1 in SQLite, while result columns count from 0 (see Text).
  bool Bind(const std::vector<std::string>& values, int first = 1) {
    for (size_t i = 0; i < values.size(); ++i)
      if (!BindText(first + static_cast<int>(i), values[i])) return false;
    return true;
  }
  bool BindText(int n, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string need not outlive the call. An
    // empty string is bound as '' and not as NULL, which the NOT NULL columns need.
    return sqlite3_bind_text(S, n, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  // A NULL column reads as an empty string. The length is asked for after the text, as SQLite's
  // byte count then belongs to that text, and zero bytes inside it are kept.
  std::string Text(int column) {
    const unsigned char* text = sqlite3_column_text(S, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(S, column)))
                : std::string();
  }

 private:
  sqlite3_stmt* S;
};

std::string Qualified(const KeyColumn& k) { return std::string(k.Table) + "." + k.Column; }

// The value of a derived key for the entity of its level in the outer query: a
// correlated subquery from the level counted up to the one below the entity's, under
// aliases of its own (d1, d2, d3).
std::string DerivedValue(const DerivedKey& d, ArchiveLevel level) {
  const size_t top = static_cast<size_t>(d.Level), below = static_cast<size_t>(d.Below);
  // An entity below the queried level has no alias in the outer query; an empty text literal keeps
  // the column's place in the row.
  if (d.Level > level || below <= top) return "''";
  auto alias = [](size_t l) { return "d" + std::to_string(l); };
  std::string from = std::string(kTables[below].Name) + " " + alias(below);
  for (size_t l = below - 1; l > top; --l)
    from += std::string(" JOIN ") + kTables[l].Name + " " + alias(l) + " ON " + alias(l + 1) + "." +
            kTables[l + 1].Parent + " = " + alias(l) + ".id";
  std::string where = alias(top + 1) + "." + kTables[top + 1].Parent + " = " + TableOf(d.Level).Alias + ".id";
  if (d.Kind == DerivedKind::kCount) return "(SELECT count(*) FROM " + from + " WHERE " + where + ")";
  int listed = KeyColumnOf(d.ListedGroup, d.ListedElement);
  if (listed < 0 || kKeyColumns[listed].Level != d.Below) return "''";
  std::string column = alias(below) + "." + kKeyColumns[listed].Column;
  // Each value once, in order, as one multi-valued text.
  return "(SELECT group_concat(v, '\\') FROM (SELECT DISTINCT " + column + " AS v FROM " + from + " WHERE " + where +
         " AND " + column + " <> '' ORDER BY v))";
}

}  // namespace

// The statements go first: sqlite3_close refuses to close a connection that still has unfinalized
// ones.
SQLiteIndex::~SQLiteIndex() {
  for (auto& kept : Statements) sqlite3_finalize(kept.second);
  if (Database) sqlite3_close(Database);
}

// The statement returned belongs to the cache, and the caller wraps it in a Statement. Because
// values are bound and not written into the text, queries of the same shape share one entry. A
// failure returns null and is not cached, so the same text is tried again next time.
sqlite3_stmt* SQLiteIndex::Prepare(const std::string& sql) {
  auto found = Statements.find(sql);
  if (found != Statements.end()) return found->second;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(Database, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return nullptr;
  }
  Statements[sql] = s;
  return s;
}

// Returns false so that callers can write "return Fail()". SQLite's message describes the latest
// call on the connection, so this has to run before any other call, the rollback included.
bool SQLiteIndex::Fail() {
  LastError = Database ? sqlite3_errmsg(Database) : "no database";
  return false;
}

bool SQLiteIndex::Execute(const char* sql) {
  return sqlite3_exec(Database, sql, nullptr, nullptr, nullptr) == SQLITE_OK || Fail();
}

bool SQLiteIndex::Open(const std::string& name) {
  if (sqlite3_open_v2(name.c_str(), &Database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails; its message is read first, then
    // the handle is closed.
    Fail();
    sqlite3_close(Database);
    Database = nullptr;
    return false;
  }
  // Another association may hold the write lock for a moment: wait for it.
  sqlite3_busy_timeout(Database, 60000);
  // Pages are cached up to 64 MiB per connection (taken only as used): with SQLite's
  // 2 MiB, indexing a folder of 100,000 files spent most of its time reading back pages.
  // Foreign keys on, so that a study's items go with it.
  return Execute("PRAGMA journal_mode=WAL") && Execute("PRAGMA synchronous=NORMAL") &&
         Execute("PRAGMA cache_size=-65536") && Execute("PRAGMA foreign_keys=ON") && Execute(kSchema);
}

// Only the outermost call starts a transaction. IMMEDIATE takes the write lock at once, so waiting
// for another writer happens here and not between the reads and writes of a store.
bool SQLiteIndex::Begin() {
  if (Depth++ > 0) return true;
  return Execute("BEGIN IMMEDIATE");
}

// Within a batch a store's Commit only lowers Depth: Begin, Store and Commit take it through 1, 2,
// 1 and 0, and COMMIT runs at 0. If COMMIT fails, the transaction is rolled back so that none
// stays open.
bool SQLiteIndex::Commit() {
  if (Depth == 0 || --Depth > 0) return true;
  if (Execute("COMMIT")) return true;
  Execute("ROLLBACK");
  return false;
}

bool SQLiteIndex::Upsert(const char* table, const char* parentColumn, long long parent, ArchiveLevel level,
                         const InstanceRecord& record, long long& id) {
  std::string columns, values, updates;
  std::vector<std::string> parameters;
  for (size_t i = 0; i < kKeyColumnCount; ++i) {
    const KeyColumn& k = kKeyColumns[i];
    if (k.Level != level) continue;
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    columns += k.Column;
    values += "?";
    // Each piece starts with a comma because the unique key's own assignment is written before
    // them.
    if (i != UniqueKeyOf(level)) updates += std::string(", ") + k.Column + " = excluded." + k.Column;
    parameters.push_back(record.Values[i]);
  }
  if (level == ArchiveLevel::kImage) {
    columns += ", transfer_syntax, path";
    values += ", ?, ?";
    updates += ", transfer_syntax = excluded.transfer_syntax, path = excluded.path";
    parameters.push_back(record.TransferSyntax);
    parameters.push_back(record.Path);
  }
  std::string sql = std::string("INSERT INTO ") + table + " (" + columns;
  if (parentColumn) sql += std::string(", ") + parentColumn;
  // Only a clash on the unique key becomes an update. A path already held by another instance
  // breaks that column's UNIQUE and makes the step fail.
  sql += ") VALUES (" + values + (parentColumn ? ", ?" : "") + ") ON CONFLICT (" +
         kKeyColumns[UniqueKeyOf(level)].Column + ") DO UPDATE SET ";
  // The first update keeps the row's id; the others refresh its values.
  sql += std::string(kKeyColumns[UniqueKeyOf(level)].Column) + " = excluded." + kKeyColumns[UniqueKeyOf(level)].Column;
  if (parentColumn) sql += std::string(", ") + parentColumn + " = excluded." + parentColumn;
  // An update also counts as a returned row, so the id arrives without a second query; DO NOTHING
  // would return none for an existing row.
  sql += updates + " RETURNING id";
  Statement s(Prepare(sql));
  if (!s || !s.Bind(parameters)) return Fail();
  // The parent's placeholder is the last one. With three image keys, the transfer syntax and the
  // path bound as 1 to 5, the parent is number 6.
  if (parentColumn && sqlite3_bind_int64(*s, static_cast<int>(parameters.size()) + 1, parent) != SQLITE_OK)
    return Fail();
  if (sqlite3_step(*s) != SQLITE_ROW) return Fail();
  id = sqlite3_column_int64(*s, 0);
  return true;
}

// On success, replaced names the path the instance had before if it differs from the new one, and
// is empty for a new instance or an unchanged path.
bool SQLiteIndex::Store(const InstanceRecord& record, const std::function<bool()>& commit, std::string& replaced) {
  replaced.clear();
  if (!Database || !Begin()) return false;
  long long id = 0;
  bool written = true;
  // Inside the write transaction: no other store of the instance comes in between.
  std::string before;
  {
    Statement s(Prepare("SELECT path FROM instance WHERE sop_uid = ?"));
    // Starting from SQLITE_ERROR lets a failed prepare or bind take the same way out as a failed
    // step. No row (SQLITE_DONE) is a normal result: the instance is new.
    int step = SQLITE_ERROR;
    if (s && s.BindText(1, record.Values[UniqueKeyOf(ArchiveLevel::kImage)])) step = sqlite3_step(*s);
    if (step == SQLITE_ROW) before = s.Text(0);
    written = step == SQLITE_ROW || step == SQLITE_DONE || Fail();
  }
  // Parents come first, since a child's row needs its parent's id. The variable id carries it
  // down: Upsert takes the old value by copy as the parent and writes the new row's id back. For
  // patients the value is not used, as they have no parent column.
  for (const LevelTable& t : kTables) {
    if (!written) break;
    ArchiveLevel level = static_cast<ArchiveLevel>(&t - kTables);
    if (!Upsert(t.Name, t.Parent, id, level, record, id) ||
        (level == ArchiveLevel::kStudy && !StoreItems(id, record))) {
      written = false;
      break;
    }
  }
  // The caller's step runs once the rows are written but before they are committed, so its failure
  // still undoes them.
  if (written && commit) written = commit();
  if (!written) {
    // The whole transaction goes, a batch of Begin included.
    Depth = 0;
    Execute("ROLLBACK");
    return false;
  }
  if (!Commit()) return false;
  if (before != record.Path) replaced = before;
  return true;
}

// Replaces all items of the study by those of this record, so the instance stored last decides
// what the study has. Deleting the items takes their values along through the cascade. It runs
// inside Store's transaction, so a failure midway leaves the former items in place.
bool SQLiteIndex::StoreItems(long long study, const InstanceRecord& record) {
  {
    Statement s(Prepare("DELETE FROM study_item WHERE study = ?"));
    if (!s || sqlite3_bind_int64(*s, 1, study) != SQLITE_OK || sqlite3_step(*s) != SQLITE_DONE) return Fail();
  }
  for (size_t n = 0; n < kSequenceKeyCount && n < record.Items.size(); ++n) {
    const SequenceKey& sequence = kSequenceKeys[n];
    if (sequence.Level != ArchiveLevel::kStudy) continue;
    for (size_t number = 0; number < record.Items[n].size(); ++number) {
      const InstanceRecord::Item& item = record.Items[n][number];
      long long id = 0;
      {
        Statement s(Prepare("INSERT INTO study_item (study, sequence, number) VALUES (?, ?, ?) RETURNING id"));
        if (!s || sqlite3_bind_int64(*s, 1, study) != SQLITE_OK ||
            sqlite3_bind_int64(*s, 2, TagNumber(sequence.Group, sequence.Element)) != SQLITE_OK ||
            sqlite3_bind_int64(*s, 3, static_cast<long long>(number)) != SQLITE_OK || sqlite3_step(*s) != SQLITE_ROW)
          return Fail();
        id = sqlite3_column_int64(*s, 0);
      }
      // An item shorter than the key list is accepted; its remaining keys count as lacking.
      for (size_t k = 0; k < sequence.KeyCount && k < item.size(); ++k) {
        // A key the item lacks has no row: it matches only universally.
        if (item[k].empty()) continue;
        Statement s(Prepare("INSERT INTO study_item_value (item, tag, value) VALUES (?, ?, ?)"));
        if (!s || sqlite3_bind_int64(*s, 1, id) != SQLITE_OK ||
            sqlite3_bind_int64(*s, 2, TagNumber(sequence.Keys[k].Group, sequence.Keys[k].Element)) != SQLITE_OK ||
            !s.BindText(3, item[k]) || sqlite3_step(*s) != SQLITE_DONE)
          return Fail();
      }
    }
  }
  return true;
}

// Builds the FROM and WHERE parts shared by the queries. For series the joins read " FROM patient
// p JOIN study s ON s.patient = p.id JOIN series r ON r.study = s.id". Values are appended to
// parameters in the order of their placeholders, so a caller adding a condition must add its value
// at the matching place. False means a value that cannot match as its kind says.
bool SQLiteIndex::Selection(ArchiveLevel level, const std::vector<QueryKey>& keys,
                            const std::vector<SequenceMatch>& sequences, std::string& sql,
                            std::vector<std::string>& parameters) {
  sql = " FROM patient p";
  for (size_t l = 1; l <= static_cast<size_t>(level); ++l) {
    const LevelTable& t = kTables[l];
    const LevelTable& up = kTables[l - 1];
    sql +=
        std::string(" JOIN ") + t.Name + " " + t.Alias + " ON " + t.Alias + "." + t.Parent + " = " + up.Alias + ".id";
  }
  std::string where;
  for (const QueryKey& key : keys) {
    // Keys below the level are ignored, as their table is not joined.
    if (key.Column >= kKeyColumnCount || kKeyColumns[key.Column].Level > level) continue;
    std::string condition;
    if (!MatchCondition(key, condition, parameters)) return false;
    if (condition.empty()) continue;
    where += where.empty() ? " WHERE " : " AND ";
    where += condition;
  }
  for (const SequenceMatch& match : sequences) {
    if (!Narrows(match, level)) continue;
    std::string condition;
    if (!ItemConditions(match, condition, parameters)) return false;
    where += where.empty() ? " WHERE " : " AND ";
    where += "EXISTS (SELECT 1 FROM study_item q WHERE q.study = s.id AND " + condition + ")";
  }
  sql += where;
  return true;
}

// Appends the entity's items that match, each with all its kept values and not just those asked
// for. A sequence that is not the study's, or a level above it, gives true and no items.
bool SQLiteIndex::Items(ArchiveLevel level, const std::string& unique, const SequenceMatch& match,
                        std::vector<InstanceRecord::Item>& items) {
  if (!Database || match.Sequence >= kSequenceKeyCount) return false;
  const SequenceKey& sequence = kSequenceKeys[match.Sequence];
  if (sequence.Level != ArchiveLevel::kStudy || level < sequence.Level) return true;
  // The entity by its unique key's exact value (no list or wildcard), then its items.
  std::string from;
  std::vector<std::string> parameters;
  if (!Selection(level, {}, {}, from, parameters)) return false;
  // Without keys Selection binds nothing, so the unique value is the first parameter and those of
  // the item keys follow, as in the WHERE clause below.
  parameters.push_back(unique);
  std::string conditions;
  if (!ItemConditions(match, conditions, parameters)) return false;
  // The LEFT JOIN keeps an item that has no values: it arrives as one row with a NULL tag and
  // becomes an item of empty strings.
  from += " JOIN study_item q ON q.study = s.id LEFT JOIN study_item_value w ON w.item = q.id WHERE " +
          Qualified(kKeyColumns[UniqueKeyOf(level)]) + " = ? AND " + conditions;
  Statement s(Prepare("SELECT q.id, w.tag, w.value" + from + " ORDER BY q.number, q.id"));
  if (!s || !s.Bind(parameters)) return Fail();
  int step;
  long long current = -1;
  while ((step = sqlite3_step(*s)) == SQLITE_ROW) {
    long long id = sqlite3_column_int64(*s, 0);
    // The rows of one item are adjacent thanks to the ORDER BY, so a change of id starts the next
    // item.
    if (id != current) {
      items.emplace_back(sequence.KeyCount);
      current = id;
    }
    if (sqlite3_column_type(*s, 1) == SQLITE_NULL) continue;
    long long tag = sqlite3_column_int64(*s, 1);
    for (size_t k = 0; k < sequence.KeyCount; ++k)
      if (TagNumber(sequence.Keys[k].Group, sequence.Keys[k].Element) == tag) items.back()[k] = s.Text(2);
  }
  return step == SQLITE_DONE || Fail();
}

// A row holds the wanted columns first and then the derived ones. A wanted key below the level
// gets no column, while a derived key always gets one, empty if it does not apply: three wanted
// keys with one below the level, plus two derived, make rows of four texts. Rows are appended to
// what the caller passes.
bool SQLiteIndex::Find(ArchiveLevel level, const std::vector<QueryKey>& keys,
                       const std::vector<SequenceMatch>& sequences, const std::vector<size_t>& wanted,
                       const std::vector<size_t>& derived, std::vector<std::vector<std::string>>& rows) {
  if (!Database) return false;
  std::string from;
  std::vector<std::string> parameters;
  if (!Selection(level, keys, sequences, from, parameters)) return false;
  std::string sql = "SELECT ";
  std::vector<size_t> columns;
  for (size_t w : wanted) {
    if (w >= kKeyColumnCount || kKeyColumns[w].Level > level) continue;
    sql += columns.empty() ? "" : ", ";
    sql += Qualified(kKeyColumns[w]);
    columns.push_back(w);
  }
  size_t count = columns.size();
  for (size_t d : derived) {
    sql += count++ == 0 ? "" : ", ";
    sql += d < kDerivedKeyCount ? DerivedValue(kDerivedKeys[d], level) : std::string("''");
  }
  // SELECT needs at least one column. The loop below reads count columns, so such rows stay empty,
  // one for each match.
  if (count == 0) sql += "1";
  sql += from + " ORDER BY " + TableOf(level).Alias + ".id";
  Statement s(Prepare(sql));
  if (!s || !s.Bind(parameters)) return Fail();
  int step;
  while ((step = sqlite3_step(*s)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (size_t c = 0; c < count; ++c) row.push_back(s.Text(static_cast<int>(c)));
    rows.push_back(std::move(row));
  }
  return step == SQLITE_DONE || Fail();
}

bool SQLiteIndex::Instances(ArchiveLevel level, const std::vector<QueryKey>& keys, std::vector<StoredInstance>& found) {
  if (!Database) return false;
  std::string from;
  std::vector<std::string> parameters;
  if (!Selection(level, keys, {}, from, parameters)) return false;
  // Below the level every instance counts: the joins go down to the instances.
  std::string joins;
  for (size_t l = static_cast<size_t>(level) + 1; l < 4; ++l) {
    const LevelTable& t = kTables[l];
    const LevelTable& up = kTables[l - 1];
    joins +=
        std::string(" JOIN ") + t.Name + " " + t.Alias + " ON " + t.Alias + "." + t.Parent + " = " + up.Alias + ".id";
  }
  // Joins have to stand before WHERE. The search cannot hit a query's value, since values are
  // bound and do not appear in the text.
  size_t where = from.find(" WHERE ");
  if (where == std::string::npos)
    from += joins;
  else
    from.insert(where, joins);
  std::string sql = "SELECT i.path, i.sop_class, i.sop_uid, i.transfer_syntax" + from + " ORDER BY i.id";
  Statement s(Prepare(sql));
  if (!s || !s.Bind(parameters)) return Fail();
  int step;
  while ((step = sqlite3_step(*s)) == SQLITE_ROW) found.push_back({s.Text(0), s.Text(1), s.Text(2), s.Text(3)});
  return step == SQLITE_DONE || Fail();
}

bool SQLiteIndex::Paths(std::vector<std::string>& paths) {
  if (!Database) return false;
  Statement s(Prepare("SELECT path FROM instance"));
  if (!s) return Fail();
  int step;
  while ((step = sqlite3_step(*s)) == SQLITE_ROW) paths.push_back(s.Text(0));
  return step == SQLITE_DONE || Fail();
}

// Works upwards from the instance, each DELETE returning the parent's id for the next. If a series
// still has another instance, its DELETE returns no row and the loop ends there, leaving study and
// patient alone. A path the index does not have ends at the first step and counts as success.
bool SQLiteIndex::Forget(const std::string& path) {
  if (!Database || !Begin()) return false;
  // Each level's row goes when nothing is left below it.
  const char* const steps[] = {
      "DELETE FROM instance WHERE path = ?1 RETURNING series",
      "DELETE FROM series WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM instance WHERE series = ?1) RETURNING study",
      "DELETE FROM study WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM series WHERE study = ?1) RETURNING patient",
      "DELETE FROM patient WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM study WHERE patient = ?1) RETURNING id",
  };
  bool ok = true;
  long long parent = -1;
  for (size_t n = 0; n < 4 && ok; ++n) {
    Statement s(Prepare(steps[n]));
    if (!s) {
      ok = Fail();
      break;
    }
    // The first step looks for a path, the later ones for an id. ?1 occurs twice in those but is
    // bound once.
    if (n == 0)
      s.BindText(1, path);
    else
      sqlite3_bind_int64(*s, 1, parent);
    int step = sqlite3_step(*s);
    if (step == SQLITE_ROW) {
      parent = sqlite3_column_int64(*s, 0);
      // Steps on to the end so that the DELETE is complete before the next one starts; the id has
      // been read already.
      while (sqlite3_step(*s) == SQLITE_ROW) {
      }
    } else if (step == SQLITE_DONE) {
      break;
    } else {
      ok = Fail();
    }
  }
  if (!ok) {
    Depth = 0;
    Execute("ROLLBACK");
    return false;
  }
  return Commit();
}
