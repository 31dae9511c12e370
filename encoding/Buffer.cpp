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

BufferSpace::BufferSpace(unsigned char* bytes, uint32_t size) : Capacity(size), Borrowed(1), Bytes(bytes) {}

BufferSpace::~BufferSpace() {
  if (!Borrowed) delete[] Bytes;
}

Buffer::Buffer() = default;

Buffer::~Buffer() {
  DropAllInput();
  DropAll(OutputQueue);
}

// A chunk emptied by the last byte taken stays until the next read finds it used up.
uint32_t Buffer::TakeQueued(unsigned char* to, uint32_t n) {
  uint32_t taken = 0;
  uint32_t used = 0;  // chunks emptied on the way, removed together at the end
  for (uint32_t i = 0; taken < n && i < InputQueue.Count(); ++i) {
    BufferSpace* chunk = InputQueue.Get(i);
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
  DropInput(used);
  Unconsumed -= taken;
  return taken;
}

bool Buffer::QueueInput(BufferSpace* chunk) {
  uint32_t before = InputQueue.Count();
  InputQueue.Add(chunk);
  if (InputQueue.Count() == before) {
    delete chunk;
    return false;
  }
  // Bytes received into the open chunk now would come after those of the new one.
  if (Open != chunk) Open = nullptr;
  return true;
}

void Buffer::DropInput(uint32_t k) {
  for (uint32_t i = 0; Open && i < k && i < InputQueue.Count(); ++i)
    if (InputQueue.Get(i) == Open) Open = nullptr;
  DropFront(InputQueue, k);
}

void Buffer::DropAllInput() { DropInput(InputQueue.Count()); }

// Appends a chunk to an output queue; without room in the list the chunk is destroyed and
// false returned, so that the write stops rather than go on to a chunk that is not there.
static bool QueueOutput(Array<BufferSpace*>& queue, BufferSpace* chunk) {
  uint32_t before = queue.Count();
  queue.Add(chunk);
  if (queue.Count() != before) return true;
  delete chunk;
  return false;
}

int Buffer::WriteBytes(const void* bytes, uint32_t count) {
  const unsigned char* from = static_cast<const unsigned char*>(bytes);
  if (OutputQueue.Empty() && !QueueOutput(OutputQueue, new BufferSpace(NewChunkSize))) return 0;
  while (count != 0) {
    BufferSpace* last = OutputQueue.Get(OutputQueue.Count() - 1);
    if (last->Position == last->Capacity) {
      BufferSpace* fresh = new BufferSpace(kDefaultChunkSize);
      // A refused chunk has no room either; stop rather than ask for ever.
      if (fresh->Capacity == 0) {
        delete fresh;
        return 0;
      }
      if (!QueueOutput(OutputQueue, fresh)) return 0;
      continue;
    }
    uint32_t room = last->Capacity - last->Position;
    if (room > count) {
      std::memcpy(last->Bytes + last->Position, from, count);
      last->Position += count;
      Unsent += count;
      break;
    }
    std::memcpy(last->Bytes + last->Position, from, room);
    last->Position += room;
    Unsent += room;
    from += room;
    count -= room;
    // Also after an exact fill, so that an empty chunk then ends the queue (without room
    // for it, the next write finds the last chunk full and asks again).
    QueueOutput(OutputQueue, new BufferSpace(NewChunkSize));
  }
  return 1;
}

int Buffer::Flush() {
  int sent = 1;
  for (uint32_t i = 0; sent && i < OutputQueue.Count(); ++i) {
    BufferSpace* chunk = OutputQueue.Get(i);
    if (chunk->Position != 0) sent = WriteMedium(chunk->Bytes, chunk->Position) != 0;
  }
  // After a failed send the rest would follow a gap: it is dropped unsent.
  DiscardOutput();
  return sent;
}

int Buffer::FlushCount(uint32_t n) {
  if (Unsent < n) return Flush();
  Unsent -= n;
  while (n != 0) {
    if (OutputQueue.Empty()) {
      Unsent = 0;
      return 0;
    }
    BufferSpace* chunk = OutputQueue.Get(0);
    uint32_t part = n < chunk->Position ? n : chunk->Position;
    if (part != 0 && !WriteMedium(chunk->Bytes, part)) {
      DiscardOutput();
      return 0;
    }
    if (n < chunk->Position) {
      std::memmove(chunk->Bytes, chunk->Bytes + n, chunk->Position - n);
      chunk->Position -= n;
      return 1;
    }
    n -= chunk->Position;
    DropFront(OutputQueue, 1);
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
    DiscardOutput();
    return 0;
  }
  return Flush();
}

int Buffer::Fill() {
  uint32_t m = NewChunkSize >= FillPiece ? FillPiece : NewChunkSize;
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
  if (!QueueInput(chunk)) return 0;
  Unconsumed += size;
  return 1;
}

int Buffer::FillCount(uint32_t n) {
  uint64_t target = Unconsumed + n;
  NewChunkSize = n;
  while (Unconsumed < target) {
    NewChunkSize = static_cast<uint32_t>(target - Unconsumed);
    if (!Fill()) return 0;
  }
  NewChunkSize = kDefaultChunkSize;
  return 1;
}

int Buffer::ReadBytes(void* destination, uint32_t count) {
  if (count == 0) return 0;
  // Most reads are small and lie in the first chunk: they are served from it at once.
  if (!InputQueue.Empty()) {
    BufferSpace* first = InputQueue.Get(0);
    if (first->Capacity - first->Position >= count) {
      std::memcpy(destination, first->Bytes + first->Position, count);
      first->Position += count;
      Unconsumed -= count;
      return 1;
    }
  }
  if (Unconsumed < count) {
    if (count - Unconsumed >= DirectReadMin) return ReadDirect(destination, count);
    while (Unconsumed < count)
      if (!Fill()) return 0;
  }
  // The count promised these bytes; should the queue hold fewer, nothing unwritten is
  // handed out as data.
  return TakeQueued(static_cast<unsigned char*>(destination), count) == count ? 1 : 0;
}

// Copies every queued byte, then reads the rest from the medium straight into the
// destination, and up to ReadAhead bytes beyond it into a new chunk. The queue is dropped
// only when all has arrived. When the medium ends first and some bytes came from it,
// everything taken goes back to the queue as one chunk, so that the read consumes
// nothing, as every ReadBytes.
int Buffer::ReadDirect(void* destination, uint32_t count) {
  unsigned char* to = static_cast<unsigned char*>(destination);
  uint32_t queued = 0;
  for (uint32_t i = 0; i < InputQueue.Count(); ++i) {
    BufferSpace* chunk = InputQueue.Get(i);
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
      if (got == queued) return 0;  // the queue is still as it was
      BufferSpace* back = new BufferSpace(got);
      // Without memory for it the taken bytes are lost; the stream has ended anyway.
      DropAllInput();
      Unconsumed = 0;
      if (back->Bytes && back->Capacity == got) {
        std::memcpy(back->Bytes, to, got);
        if (QueueInput(back)) Unconsumed = got;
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
  DropAllInput();
  Unconsumed = 0;
  if (beyond) {
    // The bytes read ahead start the queue again: a chunk holds exactly its bytes.
    ahead->Capacity = beyond;
    if (QueueInput(ahead)) Unconsumed = beyond;
  } else {
    delete ahead;
  }
  return 1;
}

unsigned char* Buffer::TakeInputChunk(uint32_t count) {
  // Chunks used up by earlier reads are still at the front.
  uint32_t used = 0;
  while (used < InputQueue.Count() && InputQueue.Get(used)->Position == InputQueue.Get(used)->Capacity) ++used;
  if (used == InputQueue.Count() || count == 0) return nullptr;
  BufferSpace* chunk = InputQueue.Get(used);
  if (chunk->Position != 0 || chunk->Capacity != count || chunk->Borrowed || !chunk->Bytes) return nullptr;
  unsigned char* bytes = chunk->Bytes;
  chunk->Bytes = nullptr;
  DropInput(used + 1);
  Unconsumed -= count;
  return bytes;
}

int Buffer::AdoptOutput(unsigned char* bytes, uint32_t count) {
  BufferSpace* chunk = new BufferSpace(bytes, count);
  chunk->Position = count;
  uint32_t before = OutputQueue.Count();
  OutputQueue.Add(chunk);
  if (OutputQueue.Count() == before) {
    delete chunk;  // still borrowing: the bytes stay the caller's
    return 0;
  }
  chunk->Borrowed = 0;
  Unsent += count;
  return 1;
}

int Buffer::BorrowOutput(const unsigned char* bytes, uint32_t count) {
  // The chunk only ever reads the bytes; the queue shares one type for both directions.
  BufferSpace* chunk = new BufferSpace(const_cast<unsigned char*>(bytes), count);
  chunk->Position = count;
  uint32_t before = OutputQueue.Count();
  OutputQueue.Add(chunk);
  if (OutputQueue.Count() == before) {
    delete chunk;
    return 0;
  }
  Unsent += count;
  return 1;
}

bool Buffer::PatchOutput32(uint64_t offset, uint32_t value, ByteOrder order) {
  if (offset > Unsent || Unsent - offset < 4) return false;
  uint64_t base = 0;
  uint32_t k = 0;
  for (uint32_t i = 0; i < OutputQueue.Count() && k < 4; ++i) {
    BufferSpace* chunk = OutputQueue.Get(i);
    while (k < 4 && offset + k < base + chunk->Position) {
      const uint32_t shift = order == kLittleEndian ? 8 * k : 8 * (3 - k);
      chunk->Bytes[offset + k - base] = static_cast<unsigned char>(value >> shift);
      ++k;
    }
    base += chunk->Position;
  }
  return true;
}

void Buffer::DiscardOutput() {
  DropAll(OutputQueue);
  Unsent = 0;
}

int Buffer::AppendInput(unsigned char* bytes, uint32_t count, bool owns) {
  BufferSpace* chunk = new BufferSpace(bytes, count);
  if (!QueueInput(chunk)) return 0;  // still borrowing: the bytes stay the caller's
  chunk->Borrowed = owns ? 0 : 1;
  Unconsumed += count;
  return 1;
}

bool Buffer::OpenInput(uint32_t room) {
  Open = nullptr;
  BufferSpace* chunk = new BufferSpace(room);
  if (!chunk->Bytes) {
    delete chunk;
    return false;
  }
  chunk->Capacity = 0;  // an input chunk's Capacity counts the bytes it holds
  if (!QueueInput(chunk)) return false;
  Open = chunk;
  OpenSize = room;
  return true;
}

bool Buffer::OpenInput(unsigned char* bytes, uint32_t room) {
  Open = nullptr;
  BufferSpace* chunk = new BufferSpace(bytes, 0);
  chunk->Borrowed = 0;  // the bytes go with the chunk from now on, also when it is not queued
  if (!bytes) {
    delete chunk;
    return false;
  }
  if (!QueueInput(chunk)) return false;
  Open = chunk;
  OpenSize = room;
  return true;
}

uint32_t Buffer::OpenInputRoom() const { return Open ? OpenSize - Open->Capacity : 0; }

const unsigned char* Buffer::ReceiveInput(Buffer& from, uint32_t n) {
  if (n > OpenInputRoom()) return nullptr;
  unsigned char* to = Open->Bytes + Open->Capacity;
  if (!from.ReadBytes(to, n)) return nullptr;
  Open->Capacity += n;
  Unconsumed += n;
  if (Open->Capacity == OpenSize) Open = nullptr;
  return to;
}

void Buffer::CloseInput() { Open = nullptr; }

uint32_t Buffer::OutputWalk::Next(uint32_t n, iovec* pieces, int& count, int most) {
  uint32_t handed = 0;
  while (handed < n && count < most && Chunk < From.OutputQueue.Count()) {
    const BufferSpace* chunk = From.OutputQueue.Get(Chunk);
    uint32_t unread = chunk->Position - Offset;
    if (unread == 0) {
      ++Chunk;
      Offset = 0;
      continue;
    }
    uint32_t piece = unread < n - handed ? unread : n - handed;
    pieces[count++] = iovec{chunk->Bytes + Offset, piece};
    Offset += piece;
    handed += piece;
  }
  return handed;
}

int Buffer::Skip(uint32_t count) {
  // Queued bytes are dropped where they lie.
  uint32_t n = count - TakeQueued(nullptr, count);
  if (n == 0) return 1;
  // The rest comes from the medium in bounded pieces, each asking no more than is still
  // to be skipped, so that the bytes after the skipped ones stay in the medium.
  BufferSpace scratch(n < kSkipPiece ? n : kSkipPiece);
  if (scratch.Capacity == 0) return 0;
  while (n != 0) {
    uint32_t piece = n < scratch.Capacity ? n : scratch.Capacity;
    int r = ReadMedium(scratch.Bytes, piece);
    if (r == 0) continue;
    if (r < 0 || static_cast<uint32_t>(r) > piece) return 0;
    n -= static_cast<uint32_t>(r);
  }
  return 1;
}

bool Buffer::MoreInput() {
  if (Unconsumed > 0) return true;
  return Fill() != 0;
}

void Buffer::DiscardAll() {
  DropAllInput();
  Unconsumed = 0;
  DiscardOutput();
}

void Buffer::SetMediumReads(uint32_t fillPiece, uint32_t directReadMin, uint32_t readAhead) {
  FillPiece = fillPiece;
  DirectReadMin = directReadMin;
  ReadAhead = readAhead;
}

namespace {

std::vector<const BufferSpace*> ChunksOf(const Array<BufferSpace*>& queue) {
  std::vector<const BufferSpace*> chunks;
  for (uint32_t i = 0; i < queue.Count(); ++i) chunks.push_back(queue.Get(i));
  return chunks;
}

}  // namespace

std::vector<const BufferSpace*> Buffer::InputChunksForTest() const { return ChunksOf(InputQueue); }

std::vector<const BufferSpace*> Buffer::OutputChunksForTest() const { return ChunksOf(OutputQueue); }

Buffer& Buffer::WriteUInt8(uint8_t v) {
  WriteBytes(&v, 1);
  return *this;
}

Buffer& Buffer::WriteUInt16(uint16_t v) {
  unsigned char b[2];
  if (WriteOrder == kLittleEndian)
    StoreLE16(b, v);
  else
    StoreBE16(b, v);
  WriteBytes(b, 2);
  return *this;
}

// One write of four bytes lays out the chunks exactly as two 16-bit writes would.
Buffer& Buffer::WriteUInt32(uint32_t v) {
  unsigned char b[4];
  if (WriteOrder == kLittleEndian)
    StoreLE32(b, v);
  else
    StoreBE32(b, v);
  WriteBytes(b, 4);
  return *this;
}

Buffer& Buffer::ReadUInt8(uint8_t& v) {
  TryReadUInt8(v);
  return *this;
}

Buffer& Buffer::ReadUInt16(uint16_t& v) {
  TryReadUInt16(v);
  return *this;
}

Buffer& Buffer::ReadUInt32(uint32_t& v) {
  TryReadUInt32(v);
  return *this;
}

bool Buffer::TryReadUInt8(uint8_t& v) {
  v = 0;
  return ReadBytes(&v, 1) != 0;
}

bool Buffer::TryReadUInt16(uint16_t& v) {
  unsigned char b[2];
  v = 0;
  if (!ReadBytes(b, 2)) return false;
  v = ReadOrder == kLittleEndian ? LoadLE16(b) : LoadBE16(b);
  return true;
}

// All four bytes are read at once, so that a value cut short by the end of the stream
// consumes nothing.
bool Buffer::TryReadUInt32(uint32_t& v) {
  unsigned char b[4];
  v = 0;
  if (!ReadBytes(b, 4)) return false;
  v = ReadOrder == kLittleEndian ? LoadLE32(b) : LoadBE32(b);
  return true;
}
