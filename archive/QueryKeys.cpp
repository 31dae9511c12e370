/*
 * Defines which DICOM attributes can be queried and turns a query value into an SQL condition. The
 * tables tie tags to levels, columns and kinds of matching, and the lookup functions return
 * positions in them, which the rest of the archive uses to name a key. MatchCondition and
 * ItemMatchCondition both pass through ConditionOn, which picks the matching rule by MatchKind.
 * Query values go into the parameters, one for each "?", and not into the SQL text.
 */
#include "archive/QueryKeys.h"

#include <cctype>

#include "core/VR.h"

namespace {

// The array reference takes exactly two letters and the terminator, so a VR name of another length
// does not compile.
constexpr uint16_t Code(const char (&name)[3]) { return VRCodeOf(name[0], name[1]); }

// In the order of ArchiveLevel: QueryLevelOf and QueryLevelText convert between position and level
// by a cast.
const char* const kLevelTexts[] = {"PATIENT", "STUDY", "SERIES", "IMAGE"};

// True for an empty text, so callers check the length themselves. The cast is needed because
// isdigit is undefined for negative char values.
bool AllDigits(const std::string& text) {
  for (char c : text)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Tests the shape alone, eight digits as in 20240131; month and day are not checked.
bool IsDate(const std::string& text) { return text.size() == 8 && AllDigits(text); }

// HH, HHMM or HHMMSS, then optionally a fraction of one to six digits.
bool IsTime(const std::string& text) {
  // Without a dot, find gives npos and substr takes the whole text. A fraction is accepted only
  // after full seconds: 101500.25 is a time, 1230.5 is not.
  size_t dot = text.find('.');
  std::string whole = text.substr(0, dot);
  if (whole.size() != 2 && whole.size() != 4 && whole.size() != 6) return false;
  if (!AllDigits(whole)) return false;
  if (dot == std::string::npos) return true;
  std::string fraction = text.substr(dot + 1);
  return whole.size() == 6 && !fraction.empty() && fraction.size() <= 6 && AllDigits(fraction);
}

// Times compare as text once padded to HHMMSS.FFFFFF; the column is padded in SQL the
// same way, so that 1230 and 123000 are the same time.
const char kTimePad[] = "000000.000000";
// Appends the part of the pad that the text lacks: 1230 has four characters, so the pad from
// position 4, "00.000000", makes 123000.000000. The length test keeps the offset inside the pad,
// and the -1 leaves out its terminator.
std::string PaddedTime(const std::string& text) {
  if (text.size() >= sizeof kTimePad - 1) return text;
  return text + (kTimePad + text.size());
}

bool HasWildcard(const std::string& value) { return value.find_first_of("*?") != std::string::npos; }

// GLOB takes '[' as the start of a character class; a DICOM value means the character.
std::string GlobPattern(const std::string& value) {
  // "[[]" is a class holding just '[', so A[1]* becomes A[[]1]*. The wildcards '*' and '?' mean
  // the same in GLOB and pass unchanged.
  std::string pattern;
  for (char c : value) {
    if (c == '[')
      pattern += "[[]";
    else
      pattern += c;
  }
  return pattern;
}

// Gives names such as "s.study_date", so the SQL around the condition must use the aliases of
// kKeyColumns.
std::string ColumnName(const KeyColumn& k) { return std::string(k.Table) + "." + k.Column; }

// A range "A-", "-B" or "A-B" of dates or times into its two ends; false when the value
// is no range.
bool SplitRange(const std::string& value, std::string& low, std::string& high) {
  // Splits at the first dash. A further dash stays in the upper end, where the date or time check
  // then refuses it.
  size_t dash = value.find('-');
  if (dash == std::string::npos) return false;
  low = value.substr(0, dash);
  high = value.substr(dash + 1);
  return true;
}

bool RangeCondition(MatchKind kind, const std::string& column, const std::string& value, std::string& condition,
                    std::vector<std::string>& parameters) {
  const bool time = kind == MatchKind::kTime;
  auto valid = [&](const std::string& t) { return time ? IsTime(t) : IsDate(t); };
  // Dates have a fixed width and times are padded to one, so comparing text gives the order in
  // time. The SQL expression below must pad exactly as PaddedTime does; substr counts from 1,
  // hence its + 1.
  auto normal = [&](const std::string& t) { return time ? PaddedTime(t) : t; };
  // Values stored empty never fall in a range.
  std::string compared = time ? "(" + column + " || substr('" + kTimePad + "', length(" + column + ") + 1))" : column;
  std::string low, high;
  if (!SplitRange(value, low, high)) {
    if (!valid(value)) return false;
    condition = compared + " = ?";
    parameters.push_back(normal(value));
    return true;
  }
  // Refuses a lone "-" and a malformed end. Each failure returns before anything is added to the
  // parameters.
  if ((low.empty() && high.empty()) || (!low.empty() && !valid(low)) || (!high.empty() && !valid(high))) return false;
  // Compared after padding, so 1230-123000 is a valid range of a single moment, while 1300-1200 is
  // refused.
  if (!low.empty() && !high.empty() && normal(high) < normal(low)) return false;
  // Without this test an empty date would sort below every upper end, and an empty time would be
  // padded to midnight. For 20240101-20240131 the whole becomes "s.study_date <> '' AND
  // s.study_date >= ? AND s.study_date <= ?".
  condition = column + " <> ''";
  if (!low.empty()) {
    condition += " AND " + compared + " >= ?";
    parameters.push_back(normal(low));
  }
  if (!high.empty()) {
    condition += " AND " + compared + " <= ?";
    parameters.push_back(normal(high));
  }
  return true;
}

}  // namespace

// clang-format off
const KeyColumn kKeyColumns[] = {
  {0x0010, 0x0020, Code("LO"), ArchiveLevel::kPatient, "p", "patient_id",         MatchKind::kText},
  {0x0010, 0x0010, Code("PN"), ArchiveLevel::kPatient, "p", "patient_name",       MatchKind::kPersonName},
  {0x0010, 0x0030, Code("DA"), ArchiveLevel::kPatient, "p", "birth_date",         MatchKind::kDate},
  {0x0010, 0x0040, Code("CS"), ArchiveLevel::kPatient, "p", "sex",                MatchKind::kText},
  {0x0020, 0x000D, Code("UI"), ArchiveLevel::kStudy,   "s", "study_uid",          MatchKind::kUID},
  {0x0008, 0x0020, Code("DA"), ArchiveLevel::kStudy,   "s", "study_date",         MatchKind::kDate},
  {0x0008, 0x0030, Code("TM"), ArchiveLevel::kStudy,   "s", "study_time",         MatchKind::kTime},
  {0x0008, 0x0050, Code("SH"), ArchiveLevel::kStudy,   "s", "accession",          MatchKind::kText},
  {0x0020, 0x0010, Code("SH"), ArchiveLevel::kStudy,   "s", "study_id",           MatchKind::kText},
  {0x0008, 0x0090, Code("PN"), ArchiveLevel::kStudy,   "s", "referring",          MatchKind::kPersonName},
  {0x0008, 0x1030, Code("LO"), ArchiveLevel::kStudy,   "s", "description",        MatchKind::kText},
  {0x0020, 0x000E, Code("UI"), ArchiveLevel::kSeries,  "r", "series_uid",         MatchKind::kUID},
  {0x0008, 0x0060, Code("CS"), ArchiveLevel::kSeries,  "r", "modality",           MatchKind::kText},
  {0x0020, 0x0011, Code("IS"), ArchiveLevel::kSeries,  "r", "series_number",      MatchKind::kText},
  {0x0008, 0x103E, Code("LO"), ArchiveLevel::kSeries,  "r", "series_description", MatchKind::kText},
  {0x0008, 0x0018, Code("UI"), ArchiveLevel::kImage,   "i", "sop_uid",            MatchKind::kUID},
  {0x0008, 0x0016, Code("UI"), ArchiveLevel::kImage,   "i", "sop_class",          MatchKind::kUID},
  {0x0020, 0x0013, Code("IS"), ArchiveLevel::kImage,   "i", "instance_number",    MatchKind::kText},
};
// clang-format on
const size_t kKeyColumnCount = sizeof kKeyColumns / sizeof kKeyColumns[0];

// clang-format off
const DerivedKey kDerivedKeys[] = {
  {0x0020, 0x1200, Code("IS"), ArchiveLevel::kPatient, ArchiveLevel::kStudy,  DerivedKind::kCount,          0,      0},
  {0x0020, 0x1202, Code("IS"), ArchiveLevel::kPatient, ArchiveLevel::kSeries, DerivedKind::kCount,          0,      0},
  {0x0020, 0x1204, Code("IS"), ArchiveLevel::kPatient, ArchiveLevel::kImage,  DerivedKind::kCount,          0,      0},
  {0x0020, 0x1206, Code("IS"), ArchiveLevel::kStudy,   ArchiveLevel::kSeries, DerivedKind::kCount,          0,      0},
  {0x0020, 0x1208, Code("IS"), ArchiveLevel::kStudy,   ArchiveLevel::kImage,  DerivedKind::kCount,          0,      0},
  {0x0008, 0x0061, Code("CS"), ArchiveLevel::kStudy,   ArchiveLevel::kSeries, DerivedKind::kDistinctValues, 0x0008, 0x0060},
  {0x0020, 0x1209, Code("IS"), ArchiveLevel::kSeries,  ArchiveLevel::kImage,  DerivedKind::kCount,          0,      0},
};
// clang-format on
const size_t kDerivedKeyCount = sizeof kDerivedKeys / sizeof kDerivedKeys[0];

// clang-format off
const ItemKey kReferencedStudyKeys[] = {
  {0x0008, 0x1150, Code("UI"), MatchKind::kUID},   // Referenced SOP Class UID
  {0x0008, 0x1155, Code("UI"), MatchKind::kUID},   // Referenced SOP Instance UID
};
// The order counts: an item's values are stored and read by position in this table, so (0008,0104)
// is value 3.
const ItemKey kCodeKeys[] = {
  {0x0008, 0x0100, Code("SH"), MatchKind::kText},  // Code Value
  {0x0008, 0x0102, Code("SH"), MatchKind::kText},  // Coding Scheme Designator
  {0x0008, 0x0103, Code("SH"), MatchKind::kText},  // Coding Scheme Version
  {0x0008, 0x0104, Code("LO"), MatchKind::kText},  // Code Meaning
};
// InstanceRecord::Items and SequenceMatch name a sequence by its position here.
const SequenceKey kSequenceKeys[] = {
  {0x0008, 0x1110, ArchiveLevel::kStudy, kReferencedStudyKeys, sizeof kReferencedStudyKeys / sizeof kReferencedStudyKeys[0]},
  {0x0008, 0x1032, ArchiveLevel::kStudy, kCodeKeys,            sizeof kCodeKeys / sizeof kCodeKeys[0]},
};
// clang-format on
const size_t kSequenceKeyCount = sizeof kSequenceKeys / sizeof kSequenceKeys[0];

// Callers must test for -1 before using the result as a size_t position; the same holds for the
// three lookups like it below.
int SequenceKeyOf(uint16_t group, uint16_t element) {
  for (size_t i = 0; i < kSequenceKeyCount; ++i)
    if (kSequenceKeys[i].Group == group && kSequenceKeys[i].Element == element) return static_cast<int>(i);
  return -1;
}

int ItemKeyOf(const SequenceKey& sequence, uint16_t group, uint16_t element) {
  for (size_t i = 0; i < sequence.KeyCount; ++i)
    if (sequence.Keys[i].Group == group && sequence.Keys[i].Element == element) return static_cast<int>(i);
  return -1;
}

// No derived tag is also in kKeyColumns, so a value given for one does not narrow a query.
int DerivedKeyOf(uint16_t group, uint16_t element) {
  for (size_t i = 0; i < kDerivedKeyCount; ++i)
    if (kDerivedKeys[i].Group == group && kDerivedKeys[i].Element == element) return static_cast<int>(i);
  return -1;
}

// The match is exact, case included. On failure `level` is left as it was.
bool QueryLevelOf(const std::string& text, ArchiveLevel& level) {
  for (size_t i = 0; i < sizeof kLevelTexts / sizeof kLevelTexts[0]; ++i) {
    if (text == kLevelTexts[i]) {
      level = static_cast<ArchiveLevel>(i);
      return true;
    }
  }
  return false;
}

const char* QueryLevelText(ArchiveLevel level) { return kLevelTexts[static_cast<size_t>(level)]; }

int KeyColumnOf(uint16_t group, uint16_t element) {
  for (size_t i = 0; i < kKeyColumnCount; ++i)
    if (kKeyColumns[i].Group == group && kKeyColumns[i].Element == element) return static_cast<int>(i);
  return -1;
}

// The first row of a level in kKeyColumns counts as its unique key, so the row order there
// matters: patient gives 0, study 4, series 11, image 15.
size_t UniqueKeyOf(ArchiveLevel level) {
  for (size_t i = 0; i < kKeyColumnCount; ++i)
    if (kKeyColumns[i].Level == level) return i;
  return 0;
}

// A backslash separates values in DICOM, so "1.2\1.3" is a list and not a single value; an empty
// value matches everything.
bool IsSingleValue(const std::string& value) {
  return !value.empty() && !HasWildcard(value) && value.find('\\') == std::string::npos;
}

namespace {

// True with an empty condition means the key restricts nothing; false means a malformed date or
// time. Parameters are appended and never cleared, so the conditions of several keys can share one
// list in the order of their "?" marks.
bool ConditionOn(MatchKind kind, const std::string& column, const std::string& value, std::string& condition,
                 std::vector<std::string>& parameters) {
  condition.clear();
  // Nothing but '*' matches everything, as an empty value does.
  if (value.find_first_not_of('*') == std::string::npos) return true;
  switch (kind) {
    case MatchKind::kDate:
    case MatchKind::kTime:
      return RangeCondition(kind, column, value, condition, parameters);
    case MatchKind::kUID: {
      std::vector<std::string> uids;
      size_t start = 0;
      // Splits at backslashes and drops empty parts: "1.2\\1.3" gives two UIDs and "IN (?, ?)".
      // Wildcards have no meaning here and are compared as plain characters.
      for (;;) {
        size_t end = value.find('\\', start);
        std::string uid = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!uid.empty()) uids.push_back(uid);
        if (end == std::string::npos) break;
        start = end + 1;
      }
      // A value of backslashes alone leaves no UID and matches everything, which also avoids an
      // empty IN list.
      if (uids.empty()) return true;
      condition = column + " IN (";
      for (size_t i = 0; i < uids.size(); ++i) condition += i ? ", ?" : "?";
      condition += ")";
      parameters.insert(parameters.end(), uids.begin(), uids.end());
      return true;
    }
    case MatchKind::kPersonName:
      // GLOB and = are case-sensitive in SQLite, so both sides are lowered to match names
      // regardless of case.
      condition = HasWildcard(value) ? "lower(" + column + ") GLOB lower(?)" : "lower(" + column + ") = lower(?)";
      parameters.push_back(HasWildcard(value) ? GlobPattern(value) : value);
      return true;
    case MatchKind::kText:
    default:
      // Text is compared with its case. Plain values use =, so only those with a wildcard are
      // turned into a pattern.
      condition = HasWildcard(value) ? column + " GLOB ?" : column + " = ?";
      parameters.push_back(HasWildcard(value) ? GlobPattern(value) : value);
      return true;
  }
}

}  // namespace

bool MatchCondition(const QueryKey& key, std::string& condition, std::vector<std::string>& parameters) {
  condition.clear();
  // The position comes from the caller, so it is checked before it indexes the table.
  if (key.Column >= kKeyColumnCount) return false;
  const KeyColumn& k = kKeyColumns[key.Column];
  return ConditionOn(k.Kind, ColumnName(k), key.Value, condition, parameters);
}

bool ItemMatchCondition(const ItemKey& key, const std::string& column, const std::string& value, std::string& condition,
                        std::vector<std::string>& parameters) {
  // An item key has no column of its own, so the caller names the SQL expression to compare.
  return ConditionOn(key.Kind, column, value, condition, parameters);
}
