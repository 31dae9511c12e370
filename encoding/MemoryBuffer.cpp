#include "encoding/Buffer.h"

#include <cstring>

// Every byte is queued from the start, so the medium itself is already at its end.
MemoryBuffer::MemoryBuffer(unsigned char* block, uint32_t length, int destruct, ByteOrder inputOrder)
    : Block(block), BlockLength(length), BlockIndex(length), Destruct(destruct) {
  SetInputOrder(inputOrder);
  SetOutputOrder(kLittleEndian);
  AppendInput(block, length, false);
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
