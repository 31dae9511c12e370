#include "encoding/Buffer.h"

#include <cstring>

// Every byte is queued from the start, so the medium itself is already at its end.
MemoryBuffer::MemoryBuffer(unsigned char* block, uint32_t length, int destruct, int inputOrder)
    : Block(block), BlockLength(length), BlockIndex(length), Destruct(destruct) {
  InputOrder = inputOrder;
  OutputOrder = 1;
  BufferSpace* whole = new BufferSpace(block, length);
  InputChunks.Add(whole);
  // Without room in the list nothing is queued, and every read fails.
  if (InputChunks.Empty())
    delete whole;
  else
    InputCount = length;
}

// The borrowed chunk never frees the block; the queue goes with the base afterwards.
MemoryBuffer::~MemoryBuffer() {
  if (Destruct) delete[] Block;
}

int MemoryBuffer::ReadMedium(unsigned char* bytes, uint32_t count) {
  if (BlockIndex == BlockLength) return -1;
  uint32_t n = BlockLength - BlockIndex;
  if (count < n) n = count;
  std::memcpy(bytes, Block + BlockIndex, n);
  BlockIndex += n;
  return static_cast<int>(n);
}

int MemoryBuffer::WriteMedium(const unsigned char* bytes, uint32_t count) { return 0; }
