// The index's matching, table-driven over a small archive held in memory: every kind of
// matching the query models define, the levels, and values that must not match or must
// be refused.
#include "archive/SQLiteIndex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Instance {
  const char *Name, *PatientID, *Study, *Date, *Time, *Description, *Series, *Modality, *SOP;
};
// clang-format off
const Instance kInstances[] = {
  {"Doe^Jane",    "P1",      "1.1", "20260105", "0930",   "CHEST [PA]", "1.1.1", "CT", "1.1.1.1"},
  {"Doe^Jane",    "P1",      "1.1", "20260105", "0930",   "CHEST [PA]", "1.1.1", "CT", "1.1.1.2"},
  {"Doe^Jane",    "P1",      "1.2", "20261231", "235959", "KNEE",       "1.2.1", "MR", "1.2.1.1"},
  {"ROE^RICHARD", "P2",      "2.1", "20251231", "120000", "HEAD",       "2.1.1", "CT", "2.1.1.1"},
  {"O'Brien",     "P3'; --", "3.1", "",         "",       "",           "3.1.1", "OT", "3.1.1.1"},
};
// clang-format on

size_t Col(uint16_t g, uint16_t e) { return static_cast<size_t>(KeyColumnOf(g, e)); }

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Index.Open(":memory:")) << Index.Error();
    for (const Instance& i : kInstances) {
      InstanceRecord r;
      r.Values[Col(0x0010, 0x0010)] = i.Name;
      r.Values[Col(0x0010, 0x0020)] = i.PatientID;
      r.Values[Col(0x0020, 0x000D)] = i.Study;
      r.Values[Col(0x0008, 0x0020)] = i.Date;
      r.Values[Col(0x0008, 0x0030)] = i.Time;
      r.Values[Col(0x0008, 0x1030)] = i.Description;
      r.Values[Col(0x0020, 0x000E)] = i.Series;
      r.Values[Col(0x0008, 0x0060)] = i.Modality;
      r.Values[Col(0x0008, 0x0018)] = i.SOP;
      r.Values[Col(0x0008, 0x0016)] = "1.2.840.10008.5.1.4.1.1.7";
      r.Path = std::string(i.SOP) + ".dcm";
      std::string replaced;
      ASSERT_TRUE(Index.Store(r, nullptr, replaced)) << Index.Error();
    }
  }
  // The unique keys of the level's matches, joined with spaces; "refused" when the
  // index would not run the query.
  std::string Match(ArchiveLevel level, const std::vector<QueryKey>& keys) {
    std::vector<std::vector<std::string>> rows;
    if (!Index.Find(level, keys, {}, {UniqueKeyOf(level)}, {}, rows)) return "refused";
    std::string out;
    for (const auto& row : rows) out += (out.empty() ? "" : " ") + row[0];
    return out;
  }
  SQLiteIndex Index;
};

struct Case {
  ArchiveLevel Level;
  uint16_t Group, Element;
  std::string Value;
  std::string Expected;
};

TEST_F(IndexTest, MatchesAsTheModelsDefine) {
  const ArchiveLevel P = ArchiveLevel::kPatient, S = ArchiveLevel::kStudy, R = ArchiveLevel::kSeries,
                     I = ArchiveLevel::kImage;
  const std::string big(size_t{64} * 1024, 'x');
  // clang-format off
  const Case cases[] = {
    // universal, single value, wildcards
    {P, 0x0010, 0x0020, "",          "P1 P2 P3'; --"},
    {P, 0x0010, 0x0020, "P1",        "P1"},
    {P, 0x0010, 0x0020, "p1",        ""},
    {P, 0x0010, 0x0020, "P?",        "P1 P2"},
    {P, 0x0010, 0x0020, "*",         "P1 P2 P3'; --"},
    {P, 0x0010, 0x0020, "***",       "P1 P2 P3'; --"},
    {S, 0x0008, 0x1030, "CHEST*",    "1.1"},
    {S, 0x0008, 0x1030, "*[PA]",     "1.1"},   // brackets are characters, not a class
    {S, 0x0008, 0x1030, "*[P]",      ""},
    // person names ignore case, single value and wildcard alike
    {P, 0x0010, 0x0010, "doe^jane",  "P1"},
    {P, 0x0010, 0x0010, "*richard",  "P2"},
    {P, 0x0010, 0x0010, "o'brien",   "P3'; --"},
    // SQL in a value is only a value
    {P, 0x0010, 0x0020, "P3'; --",   "P3'; --"},
    {P, 0x0010, 0x0020, "' OR '1'='1", ""},
    {P, 0x0010, 0x0020, big,         ""},
    // UID lists
    {S, 0x0020, 0x000D, "1.2\\2.1",  "1.2 2.1"},
    {S, 0x0020, 0x000D, "1.2\\\\9",  "1.2"},
    {S, 0x0020, 0x000D, "1.*",       ""},      // no wildcards in UIDs
    // date ranges; an empty date matches no range
    {S, 0x0008, 0x0020, "20260105",          "1.1"},
    {S, 0x0008, 0x0020, "20260101-",         "1.1 1.2"},
    {S, 0x0008, 0x0020, "-20251231",         "2.1"},
    {S, 0x0008, 0x0020, "20260101-20261231", "1.1 1.2"},
    {S, 0x0008, 0x0020, "20260106-20261230", ""},
    {S, 0x0008, 0x0020, "20261231-20260101", "refused"},
    {S, 0x0008, 0x0020, "2026-01-01",        "refused"},
    {S, 0x0008, 0x0020, "-",                 "refused"},
    {S, 0x0008, 0x0020, "2026010A",          "refused"},
    {S, 0x0008, 0x0020, "2026*",             "refused"},
    // times, padded so that 0930 is 093000
    {S, 0x0008, 0x0030, "093000",       "1.1"},
    {S, 0x0008, 0x0030, "0930-1200",    "1.1 2.1"},
    {S, 0x0008, 0x0030, "120000.5-",    "1.2"},
    {S, 0x0008, 0x0030, "1200.5-",      "refused"},  // a fraction only after seconds
    {S, 0x0008, 0x0030, "25:00",        "refused"},
    // the levels below
    {R, 0x0008, 0x0060, "CT",      "1.1.1 2.1.1"},
    {I, 0x0020, 0x000E, "1.1.1",   "1.1.1.1 1.1.1.2"},
    {I, 0x0008, 0x0018, "1.1.1.2", "1.1.1.2"},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(Match(c.Level, {{Col(c.Group, c.Element), c.Value}}), c.Expected)
        << QueryLevelText(c.Level) << " (" << std::hex << c.Group << "," << c.Element
        << ") = " << c.Value.substr(0, 40);
  }
}

TEST_F(IndexTest, KeysCombineAndLowerKeysAreIgnored) {
  EXPECT_EQ(Match(ArchiveLevel::kStudy, {{Col(0x0010, 0x0020), "P1"}, {Col(0x0008, 0x0020), "20260101-"}}), "1.1 1.2");
  // A series key in a study query does not narrow it.
  EXPECT_EQ(Match(ArchiveLevel::kStudy, {{Col(0x0010, 0x0020), "P1"}, {Col(0x0008, 0x0060), "MR"}}), "1.1 1.2");
}

TEST_F(IndexTest, InstancesBelowAnEntity) {
  std::vector<StoredInstance> found;
  ASSERT_TRUE(Index.Instances(ArchiveLevel::kPatient, {{Col(0x0010, 0x0020), "P1"}}, found));
  std::string paths;
  for (const StoredInstance& s : found) paths += s.Path + " ";
  EXPECT_EQ(paths, "1.1.1.1.dcm 1.1.1.2.dcm 1.2.1.1.dcm ");
}

TEST_F(IndexTest, DerivedKeysCountAndListWhatIsBelow) {
  // A second series in study 1.1, so that it has two modalities.
  InstanceRecord extra;
  extra.Values[Col(0x0010, 0x0020)] = "P1";
  extra.Values[Col(0x0020, 0x000D)] = "1.1";
  extra.Values[Col(0x0020, 0x000E)] = "1.1.2";
  extra.Values[Col(0x0008, 0x0060)] = "MR";
  extra.Values[Col(0x0008, 0x0018)] = "1.1.2.1";
  extra.Path = "1.1.2.1.dcm";
  std::string replaced;
  ASSERT_TRUE(Index.Store(extra, nullptr, replaced)) << Index.Error();
  const ArchiveLevel P = ArchiveLevel::kPatient, S = ArchiveLevel::kStudy, R = ArchiveLevel::kSeries;
  struct Derived {
    ArchiveLevel Level;
    uint16_t Group, Element;
    const char* Expected;  // per match, in the order found
  };
  // clang-format off
  const Derived cases[] = {
    {P, 0x0020, 0x1200, "2|1|1"},
    {P, 0x0020, 0x1202, "3|1|1"},
    {P, 0x0020, 0x1204, "4|1|1"},
    {S, 0x0020, 0x1206, "2|1|1|1"},
    {S, 0x0020, 0x1208, "3|1|1|1"},
    {S, 0x0008, 0x0061, "CT\\MR|MR|CT|OT"},
    {R, 0x0020, 0x1209, "2|1|1|1|1"},
    {S, 0x0020, 0x1204, "4|4|1|1"},  // a patient's, asked of its studies
    {P, 0x0020, 0x1206, "||"},       // a study's, below a patient query: empty
  };
  // clang-format on
  for (const Derived& c : cases) {
    std::vector<std::vector<std::string>> rows;
    size_t d = static_cast<size_t>(DerivedKeyOf(c.Group, c.Element));
    ASSERT_TRUE(Index.Find(c.Level, {}, {}, {UniqueKeyOf(c.Level)}, {d}, rows)) << Index.Error();
    std::string out;
    for (size_t n = 0; n < rows.size(); ++n) out += (n ? "|" : "") + rows[n][1];
    EXPECT_EQ(out, c.Expected) << QueryLevelText(c.Level) << " (" << std::hex << c.Group << "," << c.Element << ")";
  }
}

// Studies with coded procedures (Procedure Code Sequence) and references (Referenced
// Study Sequence), for sequence matching.
class SequenceTest : public ::testing::Test {
 protected:
  static constexpr size_t kReferences = 0, kProcedures = 1;
  void SetUp() override {
    ASSERT_TRUE(Index.Open(":memory:")) << Index.Error();
    ASSERT_EQ(SequenceKeyOf(0x0008, 0x1110), static_cast<int>(kReferences));
    ASSERT_EQ(SequenceKeyOf(0x0008, 0x1032), static_cast<int>(kProcedures));
    // items: code value, scheme, version, meaning
    Store("7.1", {{"XR1", "LOCAL", "", "Chest"}, {"CT2", "DCM", "", "Head"}}, {{"1.2.3", "9.1"}});
    Store("7.2", {{"CT2", "LOCAL", "", "Knee"}}, {});
    Store("7.3", {}, {{"1.2.3", "9.2"}, {"1.2.4", "9.3"}});
  }
  void Store(const std::string& study, const std::vector<InstanceRecord::Item>& procedures,
             const std::vector<InstanceRecord::Item>& references) {
    InstanceRecord r;
    r.Values[Col(0x0010, 0x0020)] = "P7";
    r.Values[Col(0x0020, 0x000D)] = study;
    r.Values[Col(0x0020, 0x000E)] = study + ".1";
    r.Values[Col(0x0008, 0x0018)] = study + ".1.1";
    r.Items[kProcedures] = procedures;
    r.Items[kReferences] = references;
    r.Path = study + ".dcm";
    std::string replaced;
    ASSERT_TRUE(Index.Store(r, nullptr, replaced)) << Index.Error();
  }
  // "study: item values; item values | study: ..." for a study query with one sequence key.
  std::string Answer(size_t sequence, const std::vector<QueryKey>& itemKeys) {
    SequenceMatch match{sequence, itemKeys};
    std::vector<std::vector<std::string>> rows;
    if (!Index.Find(ArchiveLevel::kStudy, {}, {match}, {UniqueKeyOf(ArchiveLevel::kStudy)}, {}, rows)) return "refused";
    std::string out;
    for (const auto& row : rows) {
      std::vector<InstanceRecord::Item> items;
      if (!Index.Items(ArchiveLevel::kStudy, row[0], match, items)) return "items refused";
      out += (out.empty() ? "" : " | ") + row[0] + ":";
      for (const InstanceRecord::Item& item : items) {
        std::string values;
        for (const std::string& v : item) values += (values.empty() ? "" : ",") + v;
        out += " " + values;
      }
    }
    return out;
  }
  SQLiteIndex Index;
};

TEST_F(SequenceTest, OneItemMatchesAsItsKeysDoAndItsMatchingItemsAreReturned) {
  const size_t R = kReferences, C = kProcedures;
  struct Item {
    size_t Sequence;
    std::vector<QueryKey> Keys;
    const char* Expected;
  };
  // clang-format off
  const Item cases[] = {
    // universal: every study, every item
    {C, {},                      "7.1: XR1,LOCAL,,Chest CT2,DCM,,Head | 7.2: CT2,LOCAL,,Knee | 7.3:"},
    {C, {{0, ""}, {3, "*"}},     "7.1: XR1,LOCAL,,Chest CT2,DCM,,Head | 7.2: CT2,LOCAL,,Knee | 7.3:"},
    // one key, single value and wildcard
    {C, {{0, "CT2"}},            "7.1: CT2,DCM,,Head | 7.2: CT2,LOCAL,,Knee"},
    {C, {{3, "K*"}},             "7.2: CT2,LOCAL,,Knee"},
    {C, {{0, "ct2"}},            ""},
    // every key of the query item must match within one item
    {C, {{0, "CT2"}, {1, "LOCAL"}}, "7.2: CT2,LOCAL,,Knee"},
    {C, {{0, "XR1"}, {1, "DCM"}},   ""},
    // a key no item has a value for matches only universally
    {C, {{2, "1"}},              ""},
    // UIDs: single values and lists
    {R, {{1, "9.3"}},            "7.3: 1.2.4,9.3"},
    {R, {{0, "1.2.3"}},          "7.1: 1.2.3,9.1 | 7.3: 1.2.3,9.2"},
    {R, {{1, "9.1\\9.2"}},        "7.1: 1.2.3,9.1 | 7.3: 1.2.3,9.2"},
    // SQL is only a value
    {C, {{0, "' OR '1'='1"}},    ""},
  };
  // clang-format on
  for (const Item& c : cases) {
    std::string shown;
    for (const QueryKey& k : c.Keys) shown += std::to_string(k.Column) + "=" + k.Value + " ";
    EXPECT_EQ(Answer(c.Sequence, c.Keys), c.Expected) << c.Sequence << ": " << shown;
  }
}

TEST_F(SequenceTest, AStudyStoredAgainHasTheItemsOfItsLastInstanceAndForgettingItDropsThem) {
  Store("7.2", {{"MR9", "LOCAL", "", "Spine"}}, {});
  EXPECT_EQ(Answer(kProcedures, {{0, "CT2"}}), "7.1: CT2,DCM,,Head");
  EXPECT_EQ(Answer(kProcedures, {{0, "MR9"}}), "7.2: MR9,LOCAL,,Spine");
  ASSERT_TRUE(Index.Forget("7.2.dcm"));
  Store("7.2", {}, {});
  EXPECT_EQ(Answer(kProcedures, {{0, "MR9"}}), "");
}

TEST_F(IndexTest, FailedCommitKeepsNothingAndForgetPrunes) {
  InstanceRecord r;
  r.Values[Col(0x0010, 0x0020)] = "P9";
  r.Values[Col(0x0020, 0x000D)] = "9.1";
  r.Values[Col(0x0020, 0x000E)] = "9.1.1";
  r.Values[Col(0x0008, 0x0018)] = "9.1.1.1";
  r.Path = "9.dcm";
  std::string replaced;
  EXPECT_FALSE(Index.Store(
      r, [] { return false; }, replaced));
  EXPECT_EQ(Match(ArchiveLevel::kPatient, {{Col(0x0010, 0x0020), "P9"}}), "");

  EXPECT_TRUE(Index.Forget("1.2.1.1.dcm"));
  EXPECT_EQ(Match(ArchiveLevel::kStudy, {{Col(0x0010, 0x0020), "P1"}}), "1.1");
  EXPECT_TRUE(Index.Forget("2.1.1.1.dcm"));
  EXPECT_EQ(Match(ArchiveLevel::kPatient, {}), "P1 P3'; --");
}

}  // namespace
