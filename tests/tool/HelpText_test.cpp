// The help of -h: its source's text exactly (quotes and all, through the generated C++),
// and a term for every option the README's option table lists.

#include "tool/HelpText.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(HelpText, IsItsSourceLessComments) {
  std::vector<std::string> source = Lines(DICOMTK_SOURCE_DIR "/tool/dicom-help.txt");
  ASSERT_FALSE(source.empty());
  std::string expected;
  for (const std::string& line : source)
    if (line.rfind('#', 0) != 0) expected += line + "\n";
  // Blank lines at either end are not part of the help.
  expected.erase(0, expected.find_first_not_of('\n'));
  expected.erase(expected.find_last_not_of('\n') + 1);
  expected += "\n";
  EXPECT_EQ(std::string(kHelpText), expected);
}

TEST(HelpText, HasATermForEveryOptionOfTheReadme) {
  std::vector<std::string> readme = Lines(DICOMTK_SOURCE_DIR "/README.md");
  ASSERT_FALSE(readme.empty());
  // A table row "| `-k:KEY=VALUE` | ..." names the option -k.
  const std::regex row(R"(^\| `(-[a-zA-Z]+)[:`\[])");
  const std::string help = kHelpText;
  int options = 0;
  for (const std::string& line : readme) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    ++options;
    const std::string term = "\n  " + m[1].str();
    bool found = false;
    for (size_t at = help.find(term); at != std::string::npos && !found; at = help.find(term, at + 1)) {
      char after = help[at + term.size()];
      found = after == ':' || after == ' ' || after == '[' || after == '\n';
    }
    EXPECT_TRUE(found) << m[1] << " is in the README's option table but has no term in tool/dicom-help.txt";
  }
  EXPECT_GT(options, 0) << "no option table found in README.md";
}

}  // namespace
