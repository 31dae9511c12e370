#include "ul/ValueReserve.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

// A block is only taken for a value of exactly its size, and then it is no longer kept.
TEST(ValueReserve, TakesOnlyABlockOfTheExactSize) {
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
      {300001, nullptr},                     // larger than every block
      {99999, nullptr},                      // shorter than a block: its end would be lost
      {100000, small},   {100000, nullptr},  // taken already
      {300000, large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(reserve.Take(c.size), c.block);
  }
  delete[] small;
  delete[] large;
}

// Past the byte limit or the block count, the oldest blocks are freed to make room; a
// block larger than the whole limit is not kept at all.
TEST(ValueReserve, TheOldestBlocksGiveWayToTheLimits) {
  ValueReserve bytes(300000);
  bytes.Give(new unsigned char[100000], 100000);
  unsigned char* later = new unsigned char[150000];
  bytes.Give(later, 150000);
  bytes.Give(new unsigned char[120000], 120000);  // the 100000 block goes
  bytes.Give(new unsigned char[300001], 300001);  // passes the limit alone
  EXPECT_EQ(bytes.Take(100000), nullptr);
  EXPECT_EQ(bytes.Take(300001), nullptr);
  EXPECT_EQ(bytes.Take(150000), later);
  delete[] later;

  ValueReserve count(uint64_t{1} << 30);
  for (uint32_t i = 0; i <= ValueReserve::kMaxBlocks; ++i) count.Give(new unsigned char[70000 + i], 70000 + i);
  EXPECT_EQ(count.Take(70000), nullptr);  // the first one made room for the last
  for (uint32_t i = 1; i <= ValueReserve::kMaxBlocks; ++i) {
    unsigned char* block = count.Take(70000 + i);
    EXPECT_NE(block, nullptr) << i;
    delete[] block;
  }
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
