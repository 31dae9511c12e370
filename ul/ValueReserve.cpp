#include "ul/ValueReserve.h"

ValueReserve::ValueReserve(uint64_t limit) : Limit(limit) { Blocks.reserve(kMaxBlocks); }

ValueReserve::~ValueReserve() {
  for (const Block& block : Blocks) delete[] block.Bytes;
}

unsigned char* ValueReserve::Take(uint32_t size) {
  std::lock_guard<std::mutex> lock(Mutex);
  size_t best = Blocks.size();
  for (size_t i = 0; i < Blocks.size(); ++i) {
    const Block& block = Blocks[i];
    if (block.Size < size || block.Size / 2 > size) continue;
    if (best == Blocks.size() || block.Size < Blocks[best].Size) best = i;
  }
  if (best == Blocks.size()) return nullptr;
  unsigned char* bytes = Blocks[best].Bytes;
  Held -= Blocks[best].Size;
  Blocks[best] = Blocks.back();
  Blocks.pop_back();
  return bytes;
}

void ValueReserve::Give(unsigned char* bytes, uint32_t size) {
  if (!bytes) return;
  {
    std::lock_guard<std::mutex> lock(Mutex);
    // Blocks is reserved for kMaxBlocks: keeping one never allocates.
    if (Blocks.size() < kMaxBlocks && size <= Limit - Held) {
      Blocks.push_back(Block{bytes, size});
      Held += size;
      return;
    }
  }
  delete[] bytes;
}
