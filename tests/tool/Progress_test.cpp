// The progress line: its figures, and that it shows only for large work on a terminal.

#include "tool/Progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <string>
#include <thread>

namespace {

TEST(Progress, LineFigures) {
  struct Row {
    uint64_t bytes, total;
    uint32_t files, totalFiles;
    double seconds;
    std::string line;
  } rows[] = {
      {0, 100000000, 0, 500, 0.0, "0 B of 100.0 MB, 0 of 500 files"},
      {25000000, 100000000, 120, 500, 5.0, "25.0 MB of 100.0 MB, 120 of 500 files, 5.0 MB/s, 0:15 left"},
      // One large file: no file count.
      {50000000, 100000000, 0, 0, 2.0, "50.0 MB of 100.0 MB, 25.0 MB/s, 0:02 left"},
      {2000000, 4000000, 0, 0, 1.0, "2.0 MB of 4.0 MB, 2.0 MB/s, 0:01 left"},
      // Too few bytes yet to guess a rate from.
      {1000, 4000000, 0, 0, 1.0, "1.0 kB of 4.0 MB"},
      {999, 2000000000000, 0, 0, 0.0, "999 B of 2.0 TB"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(Progress::Line(r.bytes, r.total, r.files, r.totalFiles, r.seconds), r.line);
}

// What a Progress wrote to a file of its own, with some bytes done at once and more
// after the first redraw interval.
std::string Written(uint64_t total, bool force, uint64_t add) {
  FILE* f = tmpfile();
  {
    Progress p(total, 2, f, force);
    p.AddBytes(add);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.AddBytes(add);
    p.AddFile();
  }
  std::string text;
  rewind(f);
  for (int c; (c = fgetc(f)) != EOF;) text += static_cast<char>(c);
  fclose(f);
  return text;
}

TEST(Progress, ShownOnlyForLargeWorkOnATerminal) {
  // A file is no terminal: nothing, however large the work.
  EXPECT_EQ(Written(100u << 20, false, 1u << 20), "");
  // A few megabytes or less: nothing even where it would be shown.
  EXPECT_EQ(Written(Progress::kShownAbove, true, 1000), "");
  // Shown: not in the first moment, then redrawn no more often than a few times a
  // second, cleared at the end.
  std::string shown = Written(100u << 20, true, 1u << 20);
  EXPECT_EQ(shown.find("\r\033[K2.1 MB of 104.9 MB, 0 of 2 files, "), 0u) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K");
  EXPECT_EQ(shown.find("1 of 2 files"), std::string::npos) << shown;
}

}  // namespace
