#pragma once
// Memory of received large values kept for the next ones. Freed, a large value goes back
// to the system, and the next one comes as fresh pages the kernel must clear first, which
// costs as much as receiving into them; a server receiving one large object after
// another instead fills the pages it already has. Shared by the associations of a
// process (every operation locks), holding at most a bounded number of bytes.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class ValueReserve {
 public:
  // Keeps at most `limit` bytes, in at most kMaxBlocks blocks.
  explicit ValueReserve(uint64_t limit);
  ~ValueReserve();
  ValueReserve(const ValueReserve&) = delete;
  ValueReserve& operator=(const ValueReserve&) = delete;

  // A kept block (from new[]) of exactly `size` bytes, now the caller's; none when no
  // block has that size. Only exact sizes are used: a value shorter than its block would
  // hand the block back as its own length, and the rest would be lost to later values.
  unsigned char* Take(uint32_t size);
  // Keeps `bytes` (from new[], `size` of them) for a later Take, freeing the oldest kept
  // blocks as far as the limits need (and `bytes` themselves when they alone pass the
  // byte limit); they are no longer the caller's either way.
  void Give(unsigned char* bytes, uint32_t size);

  static constexpr size_t kMaxBlocks = 8;

 private:
  struct Block {
    unsigned char* Bytes;
    uint32_t Size;
  };
  std::mutex Mutex;
  std::vector<Block> Blocks;
  uint64_t Held = 0;
  uint64_t Limit;
};
