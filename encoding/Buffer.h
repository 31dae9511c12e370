#pragma once
// The byte stream every reader and writer works on: a queue of received chunks not yet
// consumed and a queue of written chunks not yet sent, over a medium reached through two
// abstract operations. Typed reads and writes use a byte order chosen separately for
// input and output.
//
// Nothing reaches the medium except through Flush, FlushCount or a derived class's own
// calls, so a writer can build a whole message in memory and send it later.

#include <sys/uio.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/Array.h"
#include "core/ByteOrder.h"

// Values from this size on move whole between elements and buffers (an output chunk
// takes over a value being written, an element takes over an input chunk holding exactly
// its value) instead of being copied.
constexpr uint32_t kLargeValueBytes = 64 * 1024;

class BufferSpace {
 public:
  // Owns `size` bytes (none for 0); the failure is reported at level 1.
  explicit BufferSpace(uint32_t size);
  // Borrows `bytes` (Capacity `size`); they are not freed with the chunk.
  BufferSpace(unsigned char* bytes, uint32_t size);
  ~BufferSpace();
  BufferSpace(const BufferSpace&) = delete;
  BufferSpace& operator=(const BufferSpace&) = delete;

  uint32_t Capacity = 0;
  uint32_t Position = 0;
  int Borrowed = 0;
  unsigned char* Bytes = nullptr;
};

class Buffer {
 public:
  Buffer();
  virtual ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // At most `count` bytes from the medium: the number read, 0 when nothing is available
  // yet, -1 when the medium has ended or failed. A 0 is asked again at once, so a medium
  // that can wait for its data waits in here rather than answering 0.
  virtual int ReadMedium(unsigned char* bytes, uint32_t count) = 0;
  // Sends `count` bytes to the medium; non-zero on success.
  virtual int WriteMedium(const unsigned char* bytes, uint32_t count) = 0;
  // ReadMedium into `bytes`, and in the same go whatever the medium has beyond them into
  // `ahead` (at most `aheadCount`): the number read into both, `bytes` filled first. By
  // default only `bytes` is read into.
  virtual int ReadMediumAhead(unsigned char* bytes, uint32_t count, unsigned char* ahead, uint32_t aheadCount);
  // Sends the pending output, then `count` pieces in order (the entries may be used up).
  // By default the pieces are written into the output and flushed; a medium that can
  // send several areas at once sends them without that copy. 1, or 0 when a send failed.
  virtual int WritePieces(iovec* pieces, int count);

  int WriteBytes(const void* bytes, uint32_t count);
  // Sends every pending byte and empties the output. 1; 0 when a send failed (nothing
  // after it was sent, the rest is dropped).
  int Flush();
  // Sends exactly the first n pending bytes (all of them when fewer are pending). 1; 0
  // when the output ran empty first, or when a send failed (the output is then dropped).
  int FlushCount(uint32_t n);
  // One piece of at most min(ChunkSize, FillPiece) bytes (FillPiece when ChunkSize is 0).
  int Fill();
  int FillCount(uint32_t n);
  // Consumes `count` bytes; 0 (nothing consumed) when the medium ends first.
  int ReadBytes(void* destination, uint32_t count);
  // When the next `count` unread bytes are exactly one whole input chunk that owns its
  // memory, hands that memory (from new[]) to the caller and consumes them; otherwise
  // none, and nothing is consumed. A reader keeps a large value where it was received.
  unsigned char* TakeInputChunk(uint32_t count);
  // Appends `count` bytes from new[] as one full output chunk that owns them, instead of
  // copying them: a writer hands over a large value. 1; 0 when the queue has no room
  // (the bytes stay the caller's).
  int AdoptOutput(unsigned char* bytes, uint32_t count);
  // Appends `count` bytes as one full output chunk that only borrows them: they are sent
  // from where they lie and never freed, so the caller keeps them alive until the output
  // has been sent or dropped. 1; 0 when the queue has no room.
  int BorrowOutput(const unsigned char* bytes, uint32_t count);
  // Overwrites the 4 pending output bytes from `offset` (counted from the first unsent
  // byte) with `value` in `order`, wherever the chunks put them: a writer fills in a
  // length once it knows it. False, and nothing changed, when they are not all pending.
  bool PatchOutput32(uint64_t offset, uint32_t value, ByteOrder order);
  // Drops the pending output without sending it; the input stays.
  void DiscardOutput();
  // Consumes and discards `count` bytes, in bounded pieces; 0 when the stream ends first
  // (what was skipped until then stays consumed). Skipping nothing succeeds.
  int Skip(uint32_t count);
  // True when at least one more byte can be read: queued, or obtained from the medium.
  bool MoreInput();
  // How many more bytes the medium itself can still deliver, when it knows (a file);
  // 0 when it does not. The readers weigh value lengths against this.
  virtual uint64_t MediumRemaining() { return 0; }
  // Drops every queued byte in both directions without sending.
  void DiscardAll();

  // Received bytes that are queued by hand rather than read from the medium.
  //
  // Appends `count` bytes as one input chunk over `bytes`: borrowed (`owns` false: the
  // caller keeps them alive while they are queued) or taken over (from new[]). 1; 0 when
  // the queue has no room (the bytes stay the caller's).
  int AppendInput(unsigned char* bytes, uint32_t count, bool owns);
  // Input that arrives in pieces into memory set aside for it (a message gathered from
  // its fragments): a new empty input chunk at the end of the queue with room for
  // `room` bytes, which ReceiveInput fills. It stays open until it is full, CloseInput,
  // another chunk is queued after it, or it is consumed or dropped. False when there is
  // no memory or no room in the queue (then none is open).
  bool OpenInput(uint32_t room);
  // The same over `bytes` (from new[], `room` of them), which the chunk takes over; they
  // are freed on failure.
  bool OpenInput(unsigned char* bytes, uint32_t room);
  // Room left in the open input chunk; 0 when none is open.
  uint32_t OpenInputRoom() const;
  // Reads `n` bytes (at most OpenInputRoom) from `from` onto the end of the open input
  // chunk, where readers of this buffer find them at once. Where they now lie; none when
  // no chunk has the room or `from` could not give them (nothing received).
  const unsigned char* ReceiveInput(Buffer& from, uint32_t n);
  void CloseInput();

  // Hands out the pending output from its start as areas of the buffer's own chunks:
  // nothing is copied and nothing moves inside the chunks, so the output can go from its
  // chunks to a medium without a copy. The output must not change while it is walked.
  class OutputWalk {
   public:
    explicit OutputWalk(const Buffer& from) : From(from) {}
    // Appends areas holding up to the next `n` bytes to `pieces` (from `count` on, up
    // to `most` entries); the number of bytes handed out, 0 when the output is used up.
    uint32_t Next(uint32_t n, iovec* pieces, int& count, int most);

   private:
    const Buffer& From;
    uint32_t Chunk = 0;
    uint32_t Offset = 0;
  };

  Buffer& WriteUInt8(uint8_t v);
  Buffer& WriteUInt16(uint16_t v);
  Buffer& WriteUInt32(uint32_t v);
  // Typed reads that chain: 0 when their bytes are missing, and then nothing is consumed.
  Buffer& ReadUInt8(uint8_t& v);
  Buffer& ReadUInt16(uint16_t& v);
  Buffer& ReadUInt32(uint32_t& v);
  // The same reads telling whether their bytes were there: false (v 0, nothing
  // consumed) when the stream ended first.
  bool TryReadUInt8(uint8_t& v);
  bool TryReadUInt16(uint16_t& v);
  bool TryReadUInt32(uint32_t& v);

  // Byte orders of the typed reads and of the typed writes (little endian at first); the
  // codecs change them freely.
  ByteOrder InputOrder() const { return ReadOrder; }
  ByteOrder OutputOrder() const { return WriteOrder; }
  void SetInputOrder(ByteOrder order) { ReadOrder = order; }
  void SetOutputOrder(ByteOrder order) { WriteOrder = order; }
  // Received bytes not yet consumed; written bytes not yet sent.
  uint64_t InputCount() const { return Unconsumed; }
  uint64_t OutputCount() const { return Unsent; }
  // Size of a new output chunk (the first one, and the one started when a write
  // overflows the last one) and bound of one Fill; 32600 at first.
  uint32_t ChunkSize() const { return NewChunkSize; }
  void SetChunkSize(uint32_t size) { NewChunkSize = size; }
  // How reads meet the medium: through the queue in pieces of at most `fillPiece` bytes
  // (10240 at first); a read that still misses at least `directReadMin` bytes (64 KiB)
  // once the queue is used up goes from the medium straight into the caller's memory,
  // with up to `readAhead` bytes (none) beyond it into a chunk of the queue.
  void SetMediumReads(uint32_t fillPiece, uint32_t directReadMin, uint32_t readAhead);

  // For tests of the chunk rules only: the chunks of each queue, oldest first, and a
  // count of received bytes with nothing behind it (a test stands for a huge message so;
  // reads are then undefined until DiscardAll).
  std::vector<const BufferSpace*> InputChunksForTest() const;
  std::vector<const BufferSpace*> OutputChunksForTest() const;
  void SetInputCountForTest(uint64_t count) { Unconsumed = count; }

 private:
  // ReadBytes of a large request: the part not queued goes from the medium straight
  // into the destination.
  int ReadDirect(void* destination, uint32_t count);
  // Consumes up to `n` queued bytes from the front, copying them to `to` unless it is
  // none; the number taken.
  uint32_t TakeQueued(unsigned char* to, uint32_t n);
  // Queues a chunk of received bytes (the open chunk is then no longer last: it closes);
  // false, and the chunk destroyed, without room in the queue.
  bool QueueInput(BufferSpace* chunk);
  // Destroys and removes the first `k` input chunks, or all of them.
  void DropInput(uint32_t k);
  void DropAllInput();

  uint32_t NewChunkSize = 32600;
  ByteOrder ReadOrder = kLittleEndian;
  ByteOrder WriteOrder = kLittleEndian;
  uint64_t Unconsumed = 0;
  uint64_t Unsent = 0;
  Array<BufferSpace*> InputQueue;
  Array<BufferSpace*> OutputQueue;
  // The chunk ReceiveInput fills (the last of InputQueue), and the size of its memory;
  // its Capacity counts the bytes it holds.
  BufferSpace* Open = nullptr;
  uint32_t OpenSize = 0;
  uint32_t FillPiece = 10240;
  uint32_t DirectReadMin = 64 * 1024;
  uint32_t ReadAhead = 0;
};

// Reads from and writes to another Buffer (not owned), set before each use.
class LinkedBuffer : public Buffer {
 public:
  LinkedBuffer() = default;
  int ReadMedium(unsigned char* bytes, uint32_t count) override;
  int WriteMedium(const unsigned char* bytes, uint32_t count) override;
  int FillFrom(Buffer& link, uint32_t n);
  int FlushTo(Buffer& link, uint32_t n);

  Buffer* Link = nullptr;
};

// Serves reads from one block of memory; writes do nothing.
class MemoryBuffer : public LinkedBuffer {
 public:
  // The block becomes one borrowed input chunk; `destruct` frees it (delete[]) with the
  // buffer.
  MemoryBuffer(unsigned char* block, uint32_t length, int destruct, ByteOrder inputOrder);
  ~MemoryBuffer() override;
  int ReadMedium(unsigned char* bytes, uint32_t count) override;
  int WriteMedium(const unsigned char* bytes, uint32_t count) override;

  unsigned char* Block;
  uint32_t BlockLength;
  uint32_t BlockIndex;
  int Destruct;
};

// Reads from and writes to a file stream (not closed on destruction).
class FileBuffer : public LinkedBuffer {
 public:
  FileBuffer() = default;
  ~FileBuffer() override = default;
  int ReadMedium(unsigned char* bytes, uint32_t count) override;
  int WriteMedium(const unsigned char* bytes, uint32_t count) override;
  int OpenForRead(const char* name);
  int OpenForWrite(const char* name);
  int Close();
  // What a regular file still holds past the stream's position.
  uint64_t MediumRemaining() override;

  FILE* File = nullptr;
};
