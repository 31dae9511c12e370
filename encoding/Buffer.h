#pragma once
// The byte stream every reader and writer works on: a queue of received chunks not yet
// consumed and a queue of written chunks not yet sent, over a medium reached through two
// abstract operations. Typed reads and writes use a byte order chosen separately for
// input and output (1 little endian, 2 big endian).
//
// Nothing reaches the medium except through Flush, FlushCount or a derived class's own
// calls, so a writer can build a whole message in memory and send it later.

#include <sys/uio.h>

#include <cstdint>
#include <cstdio>

#include "core/Array.h"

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

  Buffer& WriteUInt8(uint8_t v);
  Buffer& WriteUInt16(uint16_t v);
  Buffer& WriteUInt32(uint32_t v);
  // Typed reads give 0 when their bytes are missing, and then set ReadFailed.
  Buffer& ReadUInt8(uint8_t& v);
  Buffer& ReadUInt16(uint16_t& v);
  Buffer& ReadUInt32(uint32_t& v);

  uint32_t ChunkSize = 32600;
  int InputOrder = 1;
  int OutputOrder = 1;
  uint64_t InputCount = 0;
  uint64_t OutputCount = 0;
  Array<BufferSpace*> InputChunks;
  Array<BufferSpace*> OutputChunks;
  // Set by any read that could not be served; cleared only by its users.
  bool ReadFailed = false;
  // Upper bound (with ChunkSize) of one piece that Fill reads from the medium.
  uint32_t FillPiece = 10240;
  // A read that still misses at least this many bytes once the queue is used up goes
  // from the medium straight into the caller's memory, reading up to ReadAhead bytes
  // beyond it into a chunk of the queue.
  uint32_t DirectReadMin = 64 * 1024;
  uint32_t ReadAhead = 0;

 private:
  // ReadBytes of a large request: the part not queued goes from the medium straight
  // into the destination.
  int ReadDirect(void* destination, uint32_t count);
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
  MemoryBuffer(unsigned char* block, uint32_t length, int destruct, int inputOrder);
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
  bool WriteError = false;
};
