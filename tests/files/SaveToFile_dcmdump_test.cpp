// Saved files read by another toolkit: DCMTK's dcmdump must read every form without a
// warning and find the elements that were saved. Skipped when dcmdump is not installed.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "dictionary/RTC.h"
#include "files/FileCodec.h"

namespace {

bool HaveDcmdump() { return std::system("command -v dcmdump >/dev/null 2>&1") == 0; }

// dcmdump's report on a file: its status and every line it printed (warnings included).
struct Dump {
  int status = -1;
  std::vector<std::string> lines;
};

Dump RunDcmdump(const std::string& path) {
  Dump d;
  std::string command = "dcmdump -Un +L '" + path + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return d;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    d.lines.push_back(s);
  }
  d.status = pclose(p);
  return d;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b);
}

// The elements of a dump, one per line as "(gggg,eeee) length [text]" (text only for
// bracketed values), "item" for each item, group lengths and delimiters left out.
std::vector<std::string> Elements(const Dump& d) {
  std::vector<std::string> out;
  for (const std::string& raw : d.lines) {
    std::string s = Trim(raw);
    if (s.size() < 11 || s[0] != '(' || s[10] != ')') continue;
    std::string tag = s.substr(0, 11);
    if (tag == "(fffe,e000)" && s.find("pi ") == std::string::npos) {
      out.push_back("item");
      continue;
    }
    if (tag.compare(0, 5, "(fffe") == 0 && s.find("pi ") == std::string::npos) continue;
    if (tag.compare(6, 4, "0000") == 0) continue;
    size_t hash = s.rfind('#');
    std::string length = hash == std::string::npos ? "?" : Trim(s.substr(hash + 1, s.find(',', hash) - hash - 1));
    std::string line = tag + " " + length;
    size_t open = s.find('[');
    size_t close = s.rfind(']', hash);
    if (open != std::string::npos && close != std::string::npos && close > open && open < hash)
      line += " [" + Trim(s.substr(open + 1, close - open - 1)) + "]";
    out.push_back(line);
  }
  return out;
}

// What dcmdump should find in the data set of MakeObject (sequences have undefined
// length in every form).
const std::vector<std::string> kDataSet = {
    "(0008,0016) 26 [1.2.840.10008.5.1.4.1.1.7]",
    "(0008,0018) 10 [1.2.3.4.5]",
    "(0008,0060) 2 [OT]",
    "(0008,1140) u/l",
    "item",
    "(0008,1150) 6 [1.2.3]",
    "item",
    "(0008,1150) 6 [1.2.4]",
    "(0040,a730) u/l",
    "item",
    "(0008,1155) 8 [1.2.5.6]",
    "(0009,0010) 8 [PRIVATE]",
    "(0010,0010) 8 [DOE^JANE]",
    "(0010,0020) 4 [ID1]",
    "(0028,0010) 2",
    "(7fe0,0010) 8",
};

std::vector<std::string> Meta(const std::string& ts) {
  return {
      "(0002,0001) 2",
      "(0002,0002) 26 [1.2.840.10008.5.1.4.1.1.7]",
      "(0002,0003) 10 [1.2.3.4.5]",
      "(0002,0010) " + std::to_string(ts.size() + (ts.size() & 1)) + " [" + ts + "]",
      "(0002,0012) 34 [1.2.3.4.5.6.7.8.9.2468.7.531.202.7]",
      "(0002,0013) 12 [2.9.03/WIN32]",
  };
}

TEST(SaveToFileWithDcmdump, EveryFormReadsCleanlyWithTheSameElements) {
  if (!HaveDcmdump()) GTEST_SKIP() << "dcmdump is not installed";
  RTC dictionary(1, DICOMTK_SOURCE_DIR "/data/dd.txt");
  FileCodec codec;
  codec.SetDictionary(&dictionary, 0);
  TempFolder dir;

  const struct {
    const char* name;
    int form;
    const char* objectSyntax;
    std::vector<std::string> meta;
  } cases[] = {
      {"form 1", 1, nullptr, {}},
      {"form 2", 2, nullptr, Meta("1.2.840.10008.1.2")},
      {"form 3, implicit", 3, nullptr, Meta("1.2.840.10008.1.2")},
      {"form 3, explicit little endian", 3, "1.2.840.10008.1.2.1", Meta("1.2.840.10008.1.2.1")},
      {"form 3, explicit big endian", 3, "1.2.840.10008.1.2.2", Meta("1.2.840.10008.1.2.2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File(std::string("form") + std::to_string(c.form) + ".dcm");
    DICOMDataObject* object = MakeObject(c.objectSyntax);
    ASSERT_EQ(codec.SaveToFile(path.c_str(), c.form, object), 1);
    delete object;

    Dump d = RunDcmdump(path);
    std::string all;
    for (const std::string& l : d.lines) all += l + "\n";
    EXPECT_EQ(d.status, 0) << all;
    for (const std::string& l : d.lines)
      EXPECT_FALSE(l.compare(0, 2, "W:") == 0 || l.compare(0, 2, "E:") == 0) << l;

    std::vector<std::string> expected = c.meta;
    expected.insert(expected.end(), kDataSet.begin(), kDataSet.end());
    EXPECT_EQ(Elements(d), expected) << all;
    // The numbers were held little-endian and come out as numbers in every byte order.
    EXPECT_NE(all.find("(0028,0010) US 16 "), std::string::npos) << all;
  }
}

}  // namespace
