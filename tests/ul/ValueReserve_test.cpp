#include "ul/ValueReserve.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

// A block is taken for a value it holds that is at least half its size, the smallest
// such block first, and then it is no longer kept.
TEST(ValueReserve, TakesTheSmallestBlockThatFitsWithoutWaste) {
  ValueReserve reserve(1 << 20);
  unsigned char* small = new unsigned char[100000];
  unsigned char* large = new unsigned char[300000];
  reserve.Give(large, 300000);
  reserve.Give(small, 100000);
  struct Case {
    uint32_t size;
    unsigned char* block;
  };
  const Case cases[] = {
      {300001, nullptr},                    // larger than every block
      {49999, nullptr},                     // would waste more than half of the smallest
      {90000, small},    {90000, nullptr},  // taken: the large one is too large for it
      {150000, large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    unsigned char* taken = reserve.Take(c.size);
    EXPECT_EQ(taken, c.block);
    if (taken && taken != small && taken != large) delete[] taken;
  }
  delete[] small;
  delete[] large;
}

// What would pass the byte limit or the block count is freed rather than kept; the rest
// goes with the reserve.
TEST(ValueReserve, KeepsNoMoreThanItsLimits) {
  ValueReserve bytes(250000);
  bytes.Give(new unsigned char[200000], 200000);
  unsigned char* over = new unsigned char[100000];
  bytes.Give(over, 100000);  // freed: 300000 would pass the limit
  unsigned char* kept = bytes.Take(200000);
  EXPECT_NE(kept, nullptr);
  EXPECT_EQ(bytes.Take(100000), nullptr);
  bytes.Give(kept, 200000);

  ValueReserve count(uint64_t{1} << 30);
  for (size_t i = 0; i <= ValueReserve::kMaxBlocks; ++i) count.Give(new unsigned char[70000], 70000);
  std::vector<unsigned char*> taken;
  while (unsigned char* block = count.Take(70000)) taken.push_back(block);
  EXPECT_EQ(taken.size(), ValueReserve::kMaxBlocks);
  for (unsigned char* block : taken) delete[] block;
}

// Associations served at once share one reserve.
TEST(ValueReserve, ThreadsTakeAndGiveAtOnce) {
  ValueReserve reserve(uint64_t{1} << 24);
  const int count = 8;
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&reserve, t] {
      for (int i = 0; i < 200; ++i) {
        uint32_t size = 65536 + static_cast<uint32_t>((t * 7 + i) % 5) * 4096;
        unsigned char* block = reserve.Take(size);
        if (!block) block = new unsigned char[size];
        block[0] = static_cast<unsigned char>(t);
        block[size - 1] = static_cast<unsigned char>(i);
        reserve.Give(block, size);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
