// The progress line: its figures, and that it shows only for large work on a terminal.

#include "tool/Progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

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
      // Unknown size, as a server receives: bytes, files and rate, no time left.
      {12000000, 0, 3, 0, 4.0, "12.0 MB, 3 files, 3.0 MB/s"},
      {5000000, 0, 0, 0, 0.5, "5.0 MB, 0 files, 10.0 MB/s"},
  };
  for (const Row& r : rows) EXPECT_EQ(Progress::Line(r.bytes, r.total, r.files, r.totalFiles, r.seconds), r.line);
  // The rate of the bytes since a pause, not of all.
  EXPECT_EQ(Progress::Line(50000000, 0, 7, 0, 2.0, 4000000), "50.0 MB, 7 files, 2.0 MB/s");
  EXPECT_EQ(Progress::Line(50000000, 0, 7, 0, 2.0, 999), "50.0 MB, 7 files");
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

std::string ReadBack(FILE* f) {
  std::string text;
  rewind(f);
  for (int c; (c = fgetc(f)) != EOF;) text += static_cast<char>(c);
  fclose(f);
  return text;
}

TEST(Progress, UnknownSizeShowsOnceLargeWithOneLineForAllThreads) {
  FILE* f = tmpfile();
  {
    Progress p(0, 0, f, true);
    p.AddBytes(Progress::kShownAbove);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Not more than a few megabytes yet: nothing.
    p.AddBytes(0);
    EXPECT_FALSE(p.Shown());
    // Four associations at once report to the process's one line.
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&p] {
        for (int i = 0; i < 400; ++i) {
          p.AddBytes(1000);
          if (i % 100 == 99) p.AddFile();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(p.Shown());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.AddBytes(0);
  }
  std::string text = ReadBack(f);
  // Every redraw whole (no two threads' lines mixed), the last with every byte and file
  // of them all, the line cleared at the end.
  const std::string redraw = "\r\033[K";
  ASSERT_EQ(text.find(redraw), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - redraw.size()), redraw);
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t next = text.find(redraw, at + redraw.size());
    if (next == std::string::npos) next = text.size();
    lines.push_back(text.substr(at + redraw.size(), next - at - redraw.size()));
    at = next;
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "");
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].find(" MB, "), 3u) << lines[i];
  EXPECT_EQ(lines[lines.size() - 2].find("5.8 MB, 16 files"), 0u) << lines[lines.size() - 2];
}

}  // namespace
