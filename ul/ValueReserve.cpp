#include "ul/ValueReserve.h"

ValueReserve::ValueReserve(uint64_t limit) : Limit(limit) { Blocks.reserve(kMaxBlocks); }

ValueReserve::~ValueReserve() {
  for (const Block& block : Blocks) delete[] block.Bytes;
}

unsigned char* ValueReserve::Take(uint32_t size) {
  std::lock_guard<std::mutex> lock(Mutex);
  // The most recent block of the size first: it is likeliest to be still in the caches.
  for (size_t i = Blocks.size(); i-- > 0;) {
    if (Blocks[i].Size != size) continue;
    unsigned char* bytes = Blocks[i].Bytes;
    Held -= size;
    Blocks.erase(Blocks.begin() + static_cast<std::ptrdiff_t>(i));
    return bytes;
  }
  return nullptr;
}

void ValueReserve::Give(unsigned char* bytes, uint32_t size) {
  if (!bytes) return;
  if (size > Limit) {
    delete[] bytes;
    return;
  }
  unsigned char* dropped[kMaxBlocks];
  size_t droppedCount = 0;
  {
    std::lock_guard<std::mutex> lock(Mutex);
    // The oldest blocks make room: the sizes received lately are the ones that come again.
    size_t oldest = 0;
    while (oldest < Blocks.size() && (Blocks.size() - oldest >= kMaxBlocks || size > Limit - Held)) {
      Held -= Blocks[oldest].Size;
      dropped[droppedCount++] = Blocks[oldest].Bytes;
      ++oldest;
    }
    Blocks.erase(Blocks.begin(), Blocks.begin() + static_cast<std::ptrdiff_t>(oldest));
    // Blocks is reserved for kMaxBlocks: keeping one never allocates.
    Blocks.push_back(Block{bytes, size});
    Held += size;
  }
  // Freed outside the lock: returning a large block to the system takes a while.
  for (size_t i = 0; i < droppedCount; ++i) delete[] dropped[i];
}
