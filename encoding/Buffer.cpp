#include "encoding/Buffer.h"

#include <cstring>
#include <new>

#include "core/ByteOrder.h"
#include "core/ReportError.h"

namespace {

const char kOutOfMemory[] = "Bufferspace: out of memory allocating %d bytes\n";

// A new output chunk started because the last one is full is always this big.
const uint32_t kDefaultChunkSize = 32600;
// Largest piece asked of the medium at once by a direct read (fits ReadMedium's result).
const uint32_t kMaxDirectPiece = 1u << 30;
// Scratch used by Skip for the bytes it pulls from the medium and throws away.
const uint32_t kSkipPiece = 10240;

// Destroys the first `k` chunks of a queue and removes them, rebuilding the list once
// instead of shifting it for every chunk.
void DropFront(Array<BufferSpace*>& chunks, uint32_t k) {
  if (k == 0) return;
  for (uint32_t i = 0; i < k; ++i) delete chunks.Get(i);
  if (k >= chunks.Count()) {
    chunks.Clear();
  } else if (k == 1) {
    chunks.RemoveAt(0);
  } else {
    Array<BufferSpace*> rest;
    rest.Reserve(chunks.Count() - k);
    for (uint32_t i = k; i < chunks.Count(); ++i) rest.Add(chunks.Get(i));
    chunks = rest;
  }
}

void DropAll(Array<BufferSpace*>& chunks) { DropFront(chunks, chunks.Count()); }

// Consumes up to `n` queued bytes from the front, copying them to `to` unless it is none;
// returns how many were taken. A chunk emptied by the last byte taken stays until the
// next read finds it used up.
uint32_t TakeQueued(Buffer& b, unsigned char* to, uint32_t n) {
  uint32_t taken = 0;
  uint32_t used = 0;  // chunks emptied on the way, removed together at the end
  for (uint32_t i = 0; taken < n && i < b.InputChunks.Count(); ++i) {
    BufferSpace* chunk = b.InputChunks.Get(i);
    uint32_t unread = chunk->Capacity - chunk->Position;
    uint32_t part = unread < n - taken ? unread : n - taken;
    if (to && part) std::memcpy(to + taken, chunk->Bytes + chunk->Position, part);
    taken += part;
    if (part == unread && taken < n) {
      ++used;
    } else {
      chunk->Position += part;
    }
  }
  DropFront(b.InputChunks, used);
  b.InputCount -= taken;
  return taken;
}

// The common case of a read, taken before TakeQueued: the first chunk holds all `n`
// bytes. It ends exactly as TakeQueued would.
inline bool TakeFromFirstChunk(Buffer& b, unsigned char* to, uint32_t n) {
  if (b.InputChunks.Empty()) return false;
  BufferSpace* chunk = b.InputChunks.Get(0);
  if (chunk->Capacity - chunk->Position < n) return false;
  std::memcpy(to, chunk->Bytes + chunk->Position, n);
  chunk->Position += n;
  b.InputCount -= n;
  return true;
}

}  // namespace

BufferSpace::BufferSpace(uint32_t size) {
  if (size == 0) return;
  Bytes = new (std::nothrow) unsigned char[size];
  if (!Bytes) {
    ReportError(1, kOutOfMemory, static_cast<int>(size));
    return;
  }
  Capacity = size;
}

BufferSpace::BufferSpace(unsigned char* bytes, uint32_t size)
    : Capacity(size), Borrowed(1), Bytes(bytes) {}

BufferSpace::~BufferSpace() {
  if (!Borrowed) delete[] Bytes;
}

Buffer::Buffer() = default;

Buffer::~Buffer() {
  DropAll(InputChunks);
  DropAll(OutputChunks);
}

int Buffer::WriteBytes(const void* bytes, uint32_t count) {
  const unsigned char* from = static_cast<const unsigned char*>(bytes);
  if (OutputChunks.Empty()) OutputChunks.Add(new BufferSpace(ChunkSize));
  while (count != 0) {
    BufferSpace* last = OutputChunks.Get(OutputChunks.Count() - 1);
    if (last->Position == last->Capacity) {
      BufferSpace* fresh = new BufferSpace(kDefaultChunkSize);
      // A refused chunk has no room either; stop rather than ask for ever.
      if (fresh->Capacity == 0) {
        delete fresh;
        return 0;
      }
      OutputChunks.Add(fresh);
      continue;
    }
    uint32_t room = last->Capacity - last->Position;
    if (room > count) {
      std::memcpy(last->Bytes + last->Position, from, count);
      last->Position += count;
      OutputCount += count;
      break;
    }
    std::memcpy(last->Bytes + last->Position, from, room);
    last->Position += room;
    OutputCount += room;
    from += room;
    count -= room;
    // Also after an exact fill, so that an empty chunk then ends the queue.
    OutputChunks.Add(new BufferSpace(ChunkSize));
  }
  return 1;
}

int Buffer::Flush() {
  int sent = 1;
  for (uint32_t i = 0; sent && i < OutputChunks.Count(); ++i) {
    BufferSpace* chunk = OutputChunks.Get(i);
    if (chunk->Position != 0) sent = WriteMedium(chunk->Bytes, chunk->Position) != 0;
  }
  // After a failed send the rest would follow a gap: it is dropped unsent.
  DropAll(OutputChunks);
  OutputCount = 0;
  return sent;
}

int Buffer::FlushCount(uint32_t n) {
  if (OutputCount < n) return Flush();
  OutputCount -= n;
  while (n != 0) {
    if (OutputChunks.Empty()) {
      OutputCount = 0;
      return 0;
    }
    BufferSpace* chunk = OutputChunks.Get(0);
    uint32_t part = n < chunk->Position ? n : chunk->Position;
    if (part != 0 && !WriteMedium(chunk->Bytes, part)) {
      DropAll(OutputChunks);
      OutputCount = 0;
      return 0;
    }
    if (n < chunk->Position) {
      std::memmove(chunk->Bytes, chunk->Bytes + n, chunk->Position - n);
      chunk->Position -= n;
      return 1;
    }
    n -= chunk->Position;
    DropFront(OutputChunks, 1);
  }
  return 1;
}

int Buffer::ReadMediumAhead(unsigned char* bytes, uint32_t count, unsigned char*, uint32_t) {
  return ReadMedium(bytes, count);
}

int Buffer::WritePieces(iovec* pieces, int count) {
  int written = 1;
  for (int i = 0; written && i < count; ++i)
    written = WriteBytes(pieces[i].iov_base, static_cast<uint32_t>(pieces[i].iov_len));
  // Without room for every piece the whole cannot go out: nothing is sent.
  if (!written) {
    DropAll(OutputChunks);
    OutputCount = 0;
    return 0;
  }
  return Flush();
}

int Buffer::Fill() {
  uint32_t m = ChunkSize >= FillPiece ? FillPiece : ChunkSize;
  // A piece of 0 bytes could never arrive; read a full piece instead of asking for ever.
  if (m == 0) m = FillPiece ? FillPiece : 1;
  // The piece is read straight into its chunk; only a short piece is copied into a chunk
  // of its exact size, so that every input chunk holds exactly the bytes it was given.
  BufferSpace* chunk = new BufferSpace(m);
  if (chunk->Capacity == 0) {
    delete chunk;
    return 0;
  }
  int got;
  do {
    got = ReadMedium(chunk->Bytes, m);
  } while (got == 0);
  if (got < 0 || static_cast<uint32_t>(got) > m) {
    delete chunk;
    return 0;
  }
  uint32_t size = static_cast<uint32_t>(got);
  if (size < m) {
    BufferSpace* exact = new BufferSpace(size);
    if (exact->Capacity == 0) {
      // Out of memory: keep the bytes in the larger chunk rather than lose them.
      delete exact;
      chunk->Capacity = size;
    } else {
      std::memcpy(exact->Bytes, chunk->Bytes, size);
      delete chunk;
      chunk = exact;
    }
  }
  InputChunks.Add(chunk);
  InputCount += size;
  return 1;
}

int Buffer::FillCount(uint32_t n) {
  uint64_t target = InputCount + n;
  ChunkSize = n;
  while (InputCount < target) {
    ChunkSize = static_cast<uint32_t>(target - InputCount);
    if (!Fill()) return 0;
  }
  ChunkSize = kDefaultChunkSize;
  return 1;
}

int Buffer::ReadBytes(void* destination, uint32_t count) {
  if (count == 0) return 0;
  if (TakeFromFirstChunk(*this, static_cast<unsigned char*>(destination), count)) return 1;
  if (InputCount < count) {
    if (count - InputCount >= DirectReadMin) return ReadDirect(destination, count);
    while (InputCount < count) {
      if (!Fill()) {
        ReadFailed = true;
        return 0;
      }
    }
  }
  TakeQueued(*this, static_cast<unsigned char*>(destination), count);
  return 1;
}

// Copies every queued byte, then reads the rest from the medium straight into the
// destination, and up to ReadAhead bytes beyond it into a new chunk. The queue is dropped
// only when all has arrived. When the medium ends first and some bytes came from it,
// everything taken goes back to the queue as one chunk, so that the read consumes
// nothing, as every ReadBytes.
int Buffer::ReadDirect(void* destination, uint32_t count) {
  unsigned char* to = static_cast<unsigned char*>(destination);
  uint32_t queued = 0;
  for (uint32_t i = 0; i < InputChunks.Count(); ++i) {
    BufferSpace* chunk = InputChunks.Get(i);
    uint32_t unread = chunk->Capacity - chunk->Position;
    std::memcpy(to + queued, chunk->Bytes + chunk->Position, unread);
    queued += unread;
  }
  BufferSpace* ahead = ReadAhead ? new BufferSpace(ReadAhead) : nullptr;
  uint32_t aheadRoom = ahead ? ahead->Capacity : 0;
  uint32_t got = queued;
  uint32_t beyond = 0;
  while (got < count) {
    uint32_t piece = count - got;
    if (piece > kMaxDirectPiece) piece = kMaxDirectPiece;
    int r = aheadRoom ? ReadMediumAhead(to + got, piece, ahead->Bytes, aheadRoom) : ReadMedium(to + got, piece);
    if (r == 0) continue;
    if (r < 0 || static_cast<uint32_t>(r) > piece + uint64_t{aheadRoom}) {
      delete ahead;
      ReadFailed = true;
      if (got == queued) return 0;  // the queue is still as it was
      BufferSpace* back = new BufferSpace(got);
      // Without memory for it the taken bytes are lost; the stream has ended anyway.
      DropAll(InputChunks);
      InputCount = 0;
      if (back->Capacity == got) {
        std::memcpy(back->Bytes, to, got);
        InputChunks.Add(back);
        InputCount = got;
      } else {
        delete back;
      }
      return 0;
    }
    if (static_cast<uint32_t>(r) > piece) {
      beyond = static_cast<uint32_t>(r) - piece;
      r = static_cast<int>(piece);
    }
    got += static_cast<uint32_t>(r);
  }
  DropAll(InputChunks);
  InputCount = 0;
  if (beyond) {
    // The bytes read ahead start the queue again: a chunk holds exactly its bytes.
    ahead->Capacity = beyond;
    InputChunks.Add(ahead);
    InputCount = beyond;
  } else {
    delete ahead;
  }
  return 1;
}

unsigned char* Buffer::TakeInputChunk(uint32_t count) {
  // Chunks used up by earlier reads are still at the front.
  uint32_t used = 0;
  while (used < InputChunks.Count() && InputChunks.Get(used)->Position == InputChunks.Get(used)->Capacity) ++used;
  if (used == InputChunks.Count() || count == 0) return nullptr;
  BufferSpace* chunk = InputChunks.Get(used);
  if (chunk->Position != 0 || chunk->Capacity != count || chunk->Borrowed || !chunk->Bytes) return nullptr;
  unsigned char* bytes = chunk->Bytes;
  chunk->Bytes = nullptr;
  DropFront(InputChunks, used + 1);
  InputCount -= count;
  return bytes;
}

int Buffer::AdoptOutput(unsigned char* bytes, uint32_t count) {
  BufferSpace* chunk = new BufferSpace(bytes, count);
  chunk->Position = count;
  uint32_t before = OutputChunks.Count();
  OutputChunks.Add(chunk);
  if (OutputChunks.Count() == before) {
    delete chunk;  // still borrowing: the bytes stay the caller's
    return 0;
  }
  chunk->Borrowed = 0;
  OutputCount += count;
  return 1;
}

int Buffer::Skip(uint32_t count) {
  // Queued bytes are dropped where they lie.
  uint32_t n = count - TakeQueued(*this, nullptr, count);
  if (n == 0) return 1;
  // The rest comes from the medium in bounded pieces, each asking no more than is still
  // to be skipped, so that the bytes after the skipped ones stay in the medium.
  BufferSpace scratch(n < kSkipPiece ? n : kSkipPiece);
  if (scratch.Capacity == 0) {
    ReadFailed = true;
    return 0;
  }
  while (n != 0) {
    uint32_t piece = n < scratch.Capacity ? n : scratch.Capacity;
    int r = ReadMedium(scratch.Bytes, piece);
    if (r == 0) continue;
    if (r < 0 || static_cast<uint32_t>(r) > piece) {
      ReadFailed = true;
      return 0;
    }
    n -= static_cast<uint32_t>(r);
  }
  return 1;
}

bool Buffer::MoreInput() {
  if (InputCount > 0) return true;
  return Fill() != 0;
}

void Buffer::DiscardAll() {
  DropAll(InputChunks);
  DropAll(OutputChunks);
  InputCount = 0;
  OutputCount = 0;
}

Buffer& Buffer::WriteUInt8(uint8_t v) {
  WriteBytes(&v, 1);
  return *this;
}

Buffer& Buffer::WriteUInt16(uint16_t v) {
  unsigned char b[2];
  if (OutputOrder == 1)
    StoreLE16(b, v);
  else
    StoreBE16(b, v);
  WriteBytes(b, 2);
  return *this;
}

// One write of four bytes lays out the chunks exactly as two 16-bit writes would.
Buffer& Buffer::WriteUInt32(uint32_t v) {
  unsigned char b[4];
  if (OutputOrder == 1)
    StoreLE32(b, v);
  else
    StoreBE32(b, v);
  WriteBytes(b, 4);
  return *this;
}

Buffer& Buffer::ReadUInt8(uint8_t& v) {
  v = 0;
  ReadBytes(&v, 1);
  return *this;
}

Buffer& Buffer::ReadUInt16(uint16_t& v) {
  unsigned char b[2];
  v = 0;
  if (!TakeFromFirstChunk(*this, b, 2) && !ReadBytes(b, 2)) return *this;
  v = InputOrder == 1 ? LoadLE16(b) : LoadBE16(b);
  return *this;
}

// All four bytes are read at once, so that a value cut short by the end of the stream
// consumes nothing.
Buffer& Buffer::ReadUInt32(uint32_t& v) {
  unsigned char b[4];
  v = 0;
  if (!TakeFromFirstChunk(*this, b, 4) && !ReadBytes(b, 4)) return *this;
  v = InputOrder == 1 ? LoadLE32(b) : LoadBE32(b);
  return *this;
}
