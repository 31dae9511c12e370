#pragma once
// The attributes the archive keeps and matches on: the unique, required and common keys
// of the Patient Root and Study Root query models, each with its level, its column in
// the index and the kind of matching its VR allows. Also the translation of one key's
// value into a condition of the index's SQL, the value always bound as a parameter.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The levels of the query models, top down.
enum class ArchiveLevel { kPatient = 0, kStudy = 1, kSeries = 2, kImage = 3 };

// The level named by a (0008,0052) value; false for any other text.
bool QueryLevelOf(const std::string& text, ArchiveLevel& level);
// The level's (0008,0052) text.
const char* QueryLevelText(ArchiveLevel level);

// How a key's value matches.
enum class MatchKind {
  kText,        // single value, universal, wildcards * and ?
  kPersonName,  // as kText, but without regard to case
  kUID,         // single value, universal, a backslash-separated list
  kDate,        // single value, universal, ranges (YYYYMMDD)
  kTime,        // single value, universal, ranges (HHMMSS.FFFFFF)
};

struct KeyColumn {
  uint16_t Group, Element;
  uint16_t VRCode;
  ArchiveLevel Level;
  const char* Table;   // the index's table alias: p, s, r or i
  const char* Column;  // the column of that table
  MatchKind Kind;
};

// Every key the archive keeps, the unique key of each level first among its level's.
extern const KeyColumn kKeyColumns[];
extern const size_t kKeyColumnCount;

// The position of a tag in kKeyColumns, or -1 for a key the archive does not keep.
int KeyColumnOf(uint16_t group, uint16_t element);
// The position of a level's unique key in kKeyColumns.
size_t UniqueKeyOf(ArchiveLevel level);

// Attributes the archive computes from its index instead of keeping them: the number of
// entities of a lower level below an entity, and the distinct values of a kept column
// below it (a study's modalities). They are return keys only: a value given with one
// narrows nothing.
enum class DerivedKind { kCount, kDistinctValues };

struct DerivedKey {
  uint16_t Group, Element;
  uint16_t VRCode;
  ArchiveLevel Level;  // the entity it describes
  ArchiveLevel Below;  // the level counted, or whose column's values are listed
  DerivedKind Kind;
  uint16_t ListedGroup, ListedElement;  // kDistinctValues: the kept key whose values are listed
};

extern const DerivedKey kDerivedKeys[];
extern const size_t kDerivedKeyCount;

// The position of a tag in kDerivedKeys, or -1.
int DerivedKeyOf(uint16_t group, uint16_t element);

// The sequences whose items the archive keeps, for sequence matching: a query key that
// is such a sequence with one item matches an entity that has an item matching every
// key of it, each item key matched as a kept key is. The first kMaxSequenceItems items
// of a sequence are kept, each key's value as kept keys' are.
struct ItemKey {
  uint16_t Group, Element;
  uint16_t VRCode;
  MatchKind Kind;
};

struct SequenceKey {
  uint16_t Group, Element;
  ArchiveLevel Level;  // only the study level keeps items
  const ItemKey* Keys;
  size_t KeyCount;
};

constexpr size_t kMaxSequenceItems = 64;
extern const SequenceKey kSequenceKeys[];
extern const size_t kSequenceKeyCount;

// The position of a tag in kSequenceKeys, or -1.
int SequenceKeyOf(uint16_t group, uint16_t element);
// The position of a tag among a sequence's item keys, or -1.
int ItemKeyOf(const SequenceKey& sequence, uint16_t group, uint16_t element);
// A tag as the one number the index keeps it by.
inline long long TagNumber(uint16_t group, uint16_t element) {
  return static_cast<long long>((static_cast<uint32_t>(group) << 16) | element);
}

// One key of a query: its position in kKeyColumns and its value as received (trailing
// spaces removed).
struct QueryKey {
  size_t Column;
  std::string Value;
};

// The SQL condition for one key (empty for universal matching), written only from the
// table's column names, with a "?" for each value appended to `parameters`. False,
// with nothing appended, for a value that cannot match as its kind says (a malformed
// date or time range).
bool MatchCondition(const QueryKey& key, std::string& condition, std::vector<std::string>& parameters);

// One sequence key of a query: the sequence's position in kSequenceKeys and the keys of
// its item, each QueryKey's Column being the position among the sequence's item keys.
struct SequenceMatch {
  size_t Sequence;
  std::vector<QueryKey> Keys;
};

// MatchCondition for one item key of a sequence, the value being in `column`.
bool ItemMatchCondition(const ItemKey& key, const std::string& column, const std::string& value, std::string& condition,
                        std::vector<std::string>& parameters);

// Whether the value is a single value: not empty, no wildcard, no list, no range.
bool IsSingleValue(const std::string& value);
