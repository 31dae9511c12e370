/*
 * Checks that ID draws of several widths share one 32-bit counter. The table test sets the
 * counter, draws once, and compares both the value returned and the counter left behind. The
 * thread test merges the draws of eight threads after the join and looks for equal neighbours in
 * sorted order.
 */
#include "core/UniqueID.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

struct DrawCase {
  const char* Name;
  uint32_t (*Draw)();
  uint32_t Counter;
  uint32_t Result;
  // The counter is not cut to the width of the draw: 0x12345 gives 0x2345 but leaves 0x12346. An
  // odd draw from an even counter skips a value, so 4 gives 5 and leaves 6.
  uint32_t After;
};

uint32_t Draw32() { return NextUniqueID32(); }
uint32_t Draw16() { return NextUniqueID16(); }
uint32_t Draw8() { return NextUniqueID8(); }
uint32_t DrawOdd16() { return NextOddUniqueID16(); }
uint32_t DrawOdd8() { return NextOddUniqueID8(); }

const DrawCase kDraws[] = {
    {"32", Draw32, 7, 7, 8},
    {"32 wraps", Draw32, 0xFFFFFFFFu, 0xFFFFFFFFu, 0},
    {"16", Draw16, 0x12345, 0x2345, 0x12346},
    {"8", Draw8, 256, 0, 257},
    {"odd 16 from even", DrawOdd16, 4, 5, 6},
    {"odd 16 from odd", DrawOdd16, 5, 5, 6},
    {"odd 16 truncated", DrawOdd16, 0x10000, 1, 0x10002},
    {"odd 8 from even", DrawOdd8, 254, 255, 256},
    {"odd 8 truncated", DrawOdd8, 256, 1, 258},
};

class UniqueIDTest : public ::testing::Test {
 protected:
  void SetUp() override { saved = PeekUniqueCounter(); }
  void TearDown() override { SetUniqueCounter(saved); }
  uint32_t saved = 0;
};

TEST_F(UniqueIDTest, EachDrawTruncatesAndAdvances) {
  for (const DrawCase& c : kDraws) {
    SetUniqueCounter(c.Counter);
    EXPECT_EQ(c.Draw(), c.Result) << c.Name;
    EXPECT_EQ(PeekUniqueCounter(), c.After) << c.Name;
  }
}

TEST_F(UniqueIDTest, NoTwoDrawsOfAnyThreadsAreEqual) {
  // Few enough draws that no 16-bit value wraps: every counter value drawn must differ.
  SetUniqueCounter(1);
  const size_t threads = 8;
  // An odd draw can use up two counter values, so the worst case is 12000 + 24000 draws' worth
  // from a start of 1: the counter stays at or below 36001, under 65536.
  const int draws = 3000;
  // Sized before the threads start, so each thread appends only to its own inner vector and needs
  // no lock.
  std::vector<std::vector<uint32_t>> seen(threads);
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([t, &seen] {
      for (int i = 0; i < draws; ++i) seen[t].push_back(t % 2 ? NextOddUniqueID16() : NextUniqueID32());
    });
  }
  for (std::thread& w : workers) w.join();
  std::vector<uint32_t> all;
  for (size_t t = 0; t < threads; ++t) {
    for (uint32_t v : seen[t]) {
      if (t % 2) {
        EXPECT_EQ(v % 2, 1u);
      }
      all.push_back(v);
    }
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_GT(PeekUniqueCounter(), all.back());
}

}  // namespace
