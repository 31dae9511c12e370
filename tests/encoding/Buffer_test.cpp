/*
 * Pins down how Buffer queues bytes in chunks on their way to and from a medium, and how the
 * linked, memory and file media behave beneath it. Most tests write or read a stream whose byte at
 * offset i is i % 251, so a lost, repeated or misplaced byte shows up as a mismatch. A scripted
 * medium hands out that stream in chosen pieces and records each request and send, which lets a
 * test check the traffic as well as the content. Output tests queue bytes and then flush; input
 * tests let reads pull from the medium and then look at what stays queued. Chunk layouts are
 * compared before the call that would empty the queue.
 */
#include "encoding/Buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

// Byte i of every scripted stream.
unsigned char Pattern(uint64_t i) { return static_cast<unsigned char>(i % 251); }

// The stream bytes at offsets from to from + count - 1; PatternBytes(250, 3) gives 250, 0, 1. The
// period of 251 is prime, so data shifted by a round chunk size such as 10 or 1000 does not match
// by chance.
std::vector<unsigned char> PatternBytes(uint64_t from, uint64_t count) {
  std::vector<unsigned char> v(count);
  for (uint64_t i = 0; i < count; ++i) v[i] = Pattern(from + i);
  return v;
}

// A medium that serves the pattern in pieces of a chosen size until it ends, answers 0
// for a chosen number of calls first, and records what it was asked and sent.
class ScriptedMedium : public Buffer {
 public:
  uint64_t Available = 0;  // bytes before the medium ends
  uint32_t Piece = 0;      // largest piece per call; 0: as many as asked
  int Idle = 0;            // calls answered with 0 before any byte
  int SendsTaken = -1;     // sends that succeed before every further one fails; -1: all
  // Total handed out so far, which is also the pattern offset of the next byte. The medium has
  // ended once this equals Available.
  uint64_t Delivered = 0;
  // One entry per ReadMedium call, including the calls answered with 0 or -1, because the count is
  // noted before anything else.
  std::vector<uint32_t> Asked;
  // One entry per accepted send, so the entries show how the output was cut up. A refused send is
  // counted in Refused and leaves no entry here.
  std::vector<std::vector<unsigned char>> Sent;

  // Follows the medium contract the buffer relies on: a positive result is the number of bytes
  // delivered, 0 means nothing yet, and -1 means the stream has ended.
  int ReadMedium(unsigned char* bytes, uint32_t count) override {
    Asked.push_back(count);
    if (Idle > 0) {
      --Idle;
      return 0;
    }
    // The test is for equality, so Available must not be set below Delivered: the unsigned
    // subtraction after it would wrap to a huge count.
    if (Delivered == Available) return -1;
    // The smallest of the request, the remaining bytes and Piece wins. With Available 50 and Piece
    // 30, requests of 100 and 70 deliver 30 and 20, and the next one gets -1.
    uint64_t n = std::min<uint64_t>(count, Available - Delivered);
    if (Piece != 0) n = std::min<uint64_t>(n, Piece);
    for (uint64_t i = 0; i < n; ++i) bytes[i] = Pattern(Delivered + i);
    Delivered += n;
    return static_cast<int>(n);
  }
  // The limit is compared with the number of accepted sends, which stops growing at the first
  // refusal, so the sends after it fail too. With SendsTaken 1 the first send is kept and later
  // ones add to Refused.
  int WriteMedium(const unsigned char* bytes, uint32_t count) override {
    if (SendsTaken >= 0 && Sent.size() >= static_cast<size_t>(SendsTaken)) {
      ++Refused;
      return 0;
    }
    Sent.emplace_back(bytes, bytes + count);
    return 1;
  }
  int Refused = 0;  // sends that failed

  std::vector<size_t> SentSizes() const {
    std::vector<size_t> sizes;
    for (const auto& s : Sent) sizes.push_back(s.size());
    return sizes;
  }
  // Joins the sends in order, so content can be checked apart from how it was split.
  std::vector<unsigned char> SentBytes() const {
    std::vector<unsigned char> all;
    for (const auto& s : Sent) all.insert(all.end(), s.begin(), s.end());
    return all;
  }
};

using Layout = std::vector<std::pair<uint32_t, uint32_t>>;  // (Capacity, Position)

using Chunks = std::vector<const BufferSpace*>;

// Position is the write mark of an output chunk and the read mark of an input chunk: {32600, 7400}
// in the output holds 7400 bytes, while {4, 2} in the input has two of its four bytes consumed.
Layout ChunkLayout(const Chunks& chunks) {
  Layout l;
  for (const BufferSpace* chunk : chunks) l.emplace_back(chunk->Capacity, chunk->Position);
  return l;
}

// After a fill these are the sizes of the pieces the medium delivered, whatever has been read from
// them since.
std::vector<uint32_t> Capacities(const Chunks& chunks) {
  std::vector<uint32_t> c;
  for (const BufferSpace* chunk : chunks) c.push_back(chunk->Capacity);
  return c;
}

// Writes `count` pattern bytes continuing from `*next`.
void WritePattern(Buffer& b, uint32_t count, uint64_t* next) {
  // Starting at *next and advancing it makes successive writes one unbroken pattern, and leaves
  // *next equal to the total written.
  std::vector<unsigned char> v = PatternBytes(*next, count);
  EXPECT_EQ(b.WriteBytes(v.data(), count), 1);
  *next += count;
}

// The process id keeps test processes that run at the same time from sharing a file.
std::string TempPath(const char* name) {
  return testing::TempDir() + "/buffer_test_" + std::to_string(getpid()) + "_" + name;
}

// ---- Output -----------------------------------------------------------------------------

TEST(BufferWrite, ChunkLayoutFollowsChunkSizeAndFullChunkRules) {
  // In the rows below, chunks is the queue expected before any flush. Writing 1500 then 600 at
  // size 1000 fills one chunk, leaves 500 in the second, tops that up with 500 and puts the last
  // 100 in a third. A write that exactly fills a chunk already opens an empty one behind it. With
  // size 0 a chunk without room is queued first, and the bytes go into one of 32600 after it.
  struct Case {
    const char* name;
    uint32_t chunkSize;
    std::vector<uint32_t> writes;
    Layout chunks;
  };
  // clang-format off
  const Case cases[] = {
    {"default size, 40000 at once", 32600, {40000},     {{32600, 32600}, {32600, 7400}}},
    {"size 1000, 1500",             1000,  {1500},      {{1000, 1000}, {1000, 500}}},
    {"size 1000, 1500 then 600",    1000,  {1500, 600}, {{1000, 1000}, {1000, 1000}, {1000, 100}}},
    {"size 1000, exact fill",       1000,  {1000},      {{1000, 1000}, {1000, 0}}},
    {"split writes, exact fill",    1000,  {999, 1, 2}, {{1000, 1000}, {1000, 2}}},
    {"size 0, first write",         0,     {10},        {{0, 0}, {32600, 10}}},
    {"size 0, after a full chunk",  0,     {32600, 1},  {{0, 0}, {32600, 32600}, {0, 0}, {32600, 1}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMedium b;
    b.SetChunkSize(c.chunkSize);
    uint64_t next = 0;
    for (uint32_t n : c.writes) WritePattern(b, n, &next);
    EXPECT_EQ(ChunkLayout(b.OutputChunksForTest()), c.chunks);
    EXPECT_EQ(b.OutputCount(), next);
    EXPECT_TRUE(b.Sent.empty());  // nothing leaves before a flush
    b.Flush();
    // Empty chunks in the layout, such as those of size 0, must add nothing to the stream.
    EXPECT_EQ(b.SentBytes(), PatternBytes(0, next));
  }
}

TEST(BufferWrite, FlushSendsEachUsedChunkOnceAndEmptiesTheQueue) {
  struct Case {
    uint32_t chunkSize, count;
    std::vector<size_t> sends;
  };
  // The 1000-byte row leaves an empty second chunk in the queue, yet a single send is expected: a
  // chunk with no bytes is not sent.
  const Case cases[] = {{32600, 40000, {32600, 7400}}, {1000, 1000, {1000}}, {1000, 2500, {1000, 1000, 500}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    ScriptedMedium b;
    b.SetChunkSize(c.chunkSize);
    uint64_t next = 0;
    WritePattern(b, c.count, &next);
    EXPECT_EQ(b.Flush(), 1);
    EXPECT_EQ(b.SentSizes(), c.sends);
    EXPECT_EQ(b.SentBytes(), PatternBytes(0, c.count));
    EXPECT_EQ(b.OutputCount(), 0u);
    EXPECT_EQ(b.OutputChunksForTest().size(), 0u);
  }
}

TEST(BufferWrite, FlushCountSendsExactlyTheFirstBytesAndKeepsTheRestAtTheChunkStart) {
  ScriptedMedium b;
  uint64_t next = 0;
  WritePattern(b, 25, &next);

  EXPECT_EQ(b.FlushCount(10), 1);
  EXPECT_EQ(b.SentSizes(), std::vector<size_t>{10});
  EXPECT_EQ(b.OutputCount(), 15u);
  ASSERT_EQ(b.OutputChunksForTest().size(), 1u);
  const BufferSpace* chunk = b.OutputChunksForTest()[0];
  // Bytes 10 to 24 have moved down to the start of the chunk. Position is 15 because it marks
  // where the next write goes, not where the unsent bytes begin.
  EXPECT_EQ(chunk->Position, 15u);
  EXPECT_EQ(std::vector<unsigned char>(chunk->Bytes, chunk->Bytes + 15), PatternBytes(10, 15));

  // More than is pending: everything goes.
  EXPECT_EQ(b.FlushCount(30), 1);
  EXPECT_EQ(b.SentSizes(), (std::vector<size_t>{10, 15}));
  EXPECT_EQ(b.SentBytes(), PatternBytes(0, 25));
  EXPECT_EQ(b.OutputCount(), 0u);
  EXPECT_EQ(b.OutputChunksForTest().size(), 0u);
}

TEST(BufferWrite, FlushCountAcrossChunksSendsWholeChunksThenAPart) {
  ScriptedMedium b;
  b.SetChunkSize(10);
  uint64_t next = 0;
  WritePattern(b, 25, &next);  // chunks hold 10, 10, 5

  // The first chunk goes whole and five bytes of the second follow. The five left in the second
  // chunk and the five in the third stay in separate chunks.
  EXPECT_EQ(b.FlushCount(15), 1);
  EXPECT_EQ(b.SentSizes(), (std::vector<size_t>{10, 5}));
  EXPECT_EQ(ChunkLayout(b.OutputChunksForTest()), (Layout{{10, 5}, {10, 5}}));
  EXPECT_EQ(b.OutputCount(), 10u);

  EXPECT_EQ(b.FlushCount(10), 1);  // exactly what is left: no call to Flush needed
  // The two half-full chunks leave as two sends of five; a flush does not merge them.
  EXPECT_EQ(b.SentSizes(), (std::vector<size_t>{10, 5, 5, 5}));
  EXPECT_EQ(b.SentBytes(), PatternBytes(0, 25));
  EXPECT_EQ(b.OutputCount(), 0u);
}

TEST(BufferWrite, TypedWritesInBothOrders) {
  struct Case {
    ByteOrder order;
    std::vector<unsigned char> bytes;
  };
  // clang-format off
  const Case cases[] = {
    {kLittleEndian, {0xAB,                     // WriteUInt8(0xAB)
                     0x02, 0x01,               // WriteUInt16(0x0102)
                     0x04, 0x03, 0x02, 0x01}}, // WriteUInt32(0x01020304)
    {kBigEndian,    {0xAB,
                     0x01, 0x02,
                     0x01, 0x02, 0x03, 0x04}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    ScriptedMedium b;
    // Output order is a setting of its own, separate from the order used for reading. The single
    // byte comes out the same in both rows.
    b.SetOutputOrder(c.order);
    b.WriteUInt8(0xAB).WriteUInt16(0x0102).WriteUInt32(0x01020304);
    b.Flush();
    EXPECT_EQ(b.SentBytes(), c.bytes);
  }
}

// ---- Input ------------------------------------------------------------------------------

TEST(BufferFill, AsksForChunkSizeCappedAt10240AndKeepsExactlyThePiece) {
  struct Case {
    uint32_t chunkSize, asked;
  };
  // A ChunkSize of 0 would ask for nothing for ever; it reads a full piece instead.
  const Case cases[] = {{32600, 10240}, {10240, 10240}, {10239, 10239}, {500, 500}, {0, 10240}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunkSize);
    ScriptedMedium b;
    b.Available = 100000;
    b.Piece = 7;
    b.SetChunkSize(c.chunkSize);
    EXPECT_EQ(b.Fill(), 1);
    EXPECT_EQ(b.Asked, std::vector<uint32_t>{c.asked});
    // The chunk is sized by the seven bytes that arrived, not by the count asked for, so small
    // pieces do not tie up large chunks.
    EXPECT_EQ(Capacities(b.InputChunksForTest()), std::vector<uint32_t>{7});
    EXPECT_EQ(b.InputCount(), 7u);
  }
}

TEST(BufferFill, RetriesWhileNothingIsAvailableAndFailsAtTheEnd) {
  ScriptedMedium b;
  b.Available = 3;
  b.Idle = 2;
  b.SetChunkSize(100);
  EXPECT_EQ(b.Fill(), 1);
  // The two answers of 0 are retried inside the one Fill call, and the third request brings the
  // three bytes. A medium that kept answering 0 would therefore keep Fill looping.
  EXPECT_EQ(b.Asked, (std::vector<uint32_t>{100, 100, 100}));
  EXPECT_EQ(b.InputCount(), 3u);
  // The medium now answers -1. The failed fill must add no chunk and leave the three queued bytes
  // alone.
  EXPECT_EQ(b.Fill(), 0);
  EXPECT_EQ(b.InputChunksForTest().size(), 1u);
  EXPECT_EQ(b.InputCount(), 3u);
}

TEST(BufferFill, FillCountAsksExactlyTheRemainderAndResetsChunkSize) {
  ScriptedMedium b;
  b.Available = 1000;
  b.Piece = 30;
  // An odd value, to show that FillCount neither asks by the caller's chunk size nor restores it:
  // afterwards the size is the default 32600.
  b.SetChunkSize(777);
  EXPECT_EQ(b.FillCount(100), 1);
  // Each request is what is still missing: 100, then 100 - 30 = 70, then 40, then 10. Asking for
  // more could take bytes that belong to whatever follows in the stream.
  EXPECT_EQ(b.Asked, (std::vector<uint32_t>{100, 70, 40, 10}));
  EXPECT_EQ(Capacities(b.InputChunksForTest()), (std::vector<uint32_t>{30, 30, 30, 10}));
  EXPECT_EQ(b.InputCount(), 100u);
  EXPECT_EQ(b.Delivered, 100u);  // nothing beyond the 100 bytes left the medium
  EXPECT_EQ(b.ChunkSize(), 32600u);
}

TEST(BufferFill, FillCountFailsAtTheEndLeavingTheLastChunkSize) {
  ScriptedMedium b;
  b.Available = 50;
  b.Piece = 30;
  EXPECT_EQ(b.FillCount(100), 0);  // pieces of 30 and 20, then the end
  EXPECT_EQ(b.Asked, (std::vector<uint32_t>{100, 70, 50}));
  EXPECT_EQ(b.InputCount(), 50u);
  // On failure the chunk size stays at the last remainder, 100 - 30 - 20 = 50. A caller that goes
  // on using the buffer after a failed FillCount has to set the size again if it matters.
  EXPECT_EQ(b.ChunkSize(), 50u);
}

TEST(BufferRead, ReadBytesConsumesAcrossChunksFromTheirPositions) {
  ScriptedMedium b;
  b.Available = 100;
  b.Piece = 4;
  unsigned char out[10];
  EXPECT_EQ(b.ReadBytes(out, 10), 1);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 10), PatternBytes(0, 10));
  // Three pieces of four bytes are needed to cover ten. The first two chunks are used up and gone,
  // and the third stays with two bytes unread.
  EXPECT_EQ(b.Asked.size(), 3u);
  EXPECT_EQ(ChunkLayout(b.InputChunksForTest()), (Layout{{4, 2}}));
  EXPECT_EQ(b.InputCount(), 2u);
  EXPECT_EQ(b.ReadBytes(out, 2), 1);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 2), PatternBytes(10, 2));
}

// Reads within the first chunk, up to its very end, are served from it without the
// medium; the used-up chunk stays until a read goes past it.
TEST(BufferRead, ReadsWithinTheFirstChunkLeaveTheMediumAlone) {
  ScriptedMedium b;
  b.Available = 100;
  b.Piece = 50;
  unsigned char out[50];
  ASSERT_EQ(b.ReadBytes(out, 1), 1);
  ASSERT_EQ(b.ReadBytes(out + 1, 48), 1);
  ASSERT_EQ(b.ReadBytes(out + 49, 1), 1);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 50), PatternBytes(0, 50));
  EXPECT_EQ(b.Asked.size(), 1u);
  // Position equal to Capacity marks a used-up chunk that is still queued, so a queue with a chunk
  // in it may hold no unread bytes.
  EXPECT_EQ(ChunkLayout(b.InputChunksForTest()), (Layout{{50, 50}}));
  EXPECT_EQ(b.InputCount(), 0u);
  ASSERT_EQ(b.ReadBytes(out, 2), 1);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 2), PatternBytes(50, 2));
  EXPECT_EQ(b.Asked.size(), 2u);
  // Reading past the end dropped the used-up chunk and brought in a new piece of 50, of which two
  // bytes are consumed.
  EXPECT_EQ(ChunkLayout(b.InputChunksForTest()), (Layout{{50, 2}}));
  EXPECT_EQ(b.InputCount(), 48u);
}

TEST(BufferRead, ReadBytesConsumesNothingWhenTheMediumEndsFirst) {
  ScriptedMedium b;
  b.Available = 3;
  unsigned char out[5] = {};
  EXPECT_EQ(b.ReadBytes(out, 5), 0);
  EXPECT_EQ(b.InputCount(), 3u);
  // The three bytes that did arrive stay queued with the read mark at the start, so a shorter read
  // can still have them.
  EXPECT_EQ(ChunkLayout(b.InputChunksForTest()), (Layout{{3, 0}}));
  EXPECT_EQ(b.ReadBytes(out, 3), 1);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 3), PatternBytes(0, 3));
}

TEST(BufferRead, ReadOfZeroBytesReturnsZeroAndTouchesNothing) {
  ScriptedMedium b;
  b.Available = 3;
  unsigned char out[1];
  // This 0 is the same value a failed read gives, whereas Skip(0) returns 1. A caller whose count
  // may be zero has to check the count before taking 0 for a failure.
  EXPECT_EQ(b.ReadBytes(out, 0), 0);
  EXPECT_TRUE(b.Asked.empty());
}

TEST(BufferRead, TypedReadsInBothOrders) {
  struct Case {
    ByteOrder order;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
  };
  // clang-format off
  unsigned char bytes[] = {
    0xAB,                   // UInt8
    0x01, 0x02,             // UInt16
    0x01, 0x02, 0x03, 0x04, // UInt32
  };
  const Case cases[] = {
    {kLittleEndian, 0xAB, 0x0201, 0x04030201},
    {kBigEndian,    0xAB, 0x0102, 0x01020304},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    // The 0 leaves the array with the test. Passing 1 would make the buffer release it with
    // delete[], which is wrong for an array on the stack.
    MemoryBuffer b(bytes, sizeof bytes, 0, c.order);
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    b.ReadUInt8(u8).ReadUInt16(u16).ReadUInt32(u32);
    EXPECT_EQ(u8, c.u8);
    EXPECT_EQ(u16, c.u16);
    EXPECT_EQ(u32, c.u32);
    EXPECT_FALSE(b.TryReadUInt8(u8));  // all of it was consumed
  }
}

TEST(BufferRead, TypedReadCutShortGivesZeroFailsAndConsumesNothing) {
  unsigned char bytes[] = {0x01, 0x02, 0x03};
  MemoryBuffer b(bytes, sizeof bytes, 0, kLittleEndian);
  // Starts as all ones so that the zero stored by the failed read can be seen.
  uint32_t u32 = 0xFFFFFFFF;
  EXPECT_FALSE(b.TryReadUInt32(u32));
  EXPECT_EQ(u32, 0u);
  EXPECT_EQ(b.InputCount(), 3u);
  b.ReadUInt32(u32);  // the chaining form fails alike
  EXPECT_EQ(u32, 0u);
  EXPECT_EQ(b.InputCount(), 3u);
  uint16_t u16 = 0;
  // Succeeds because the failed four-byte read left all three bytes in place; 0x01, 0x02 in
  // little-endian order give 0x0201.
  EXPECT_TRUE(b.TryReadUInt16(u16));
  EXPECT_EQ(u16, 0x0201);
  uint8_t u8 = 0xFF;
  b.ReadUInt8(u8).ReadUInt8(u8);  // the second has nothing left
  EXPECT_EQ(u8, 0);
  u8 = 0xFF;
  EXPECT_FALSE(b.TryReadUInt8(u8));
  EXPECT_EQ(u8, 0);
}

// ---- Large reads straight from the medium -------------------------------------------------

TEST(BufferDirectRead, LargeReadTakesTheQueueThenAsksTheMediumForExactlyTheRest) {
  struct Case {
    uint32_t piece;
    std::vector<uint32_t> asked;  // after the first Fill's 10240
  };
  // The queue supplies 10240 - 10 = 10230 bytes, so 150000 - 10230 = 139770 are still wanted. In
  // pieces of 50000 the requests shrink to 89770 and 39770. They exceed the 10240 limit of an
  // ordinary fill because these bytes go straight to the caller's memory.
  const Case cases[] = {{0, {139770}}, {50000, {139770, 89770, 39770}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    ScriptedMedium b;
    b.Available = 400000;
    b.Piece = c.piece;
    std::vector<unsigned char> out(150000);
    ASSERT_EQ(b.ReadBytes(out.data(), 10), 1);  // leaves 10230 of the first piece queued
    b.Piece = c.piece;
    b.Asked.clear();
    ASSERT_EQ(b.ReadBytes(out.data(), 150000), 1);
    EXPECT_EQ(b.Asked, c.asked);
    EXPECT_EQ(out, PatternBytes(10, 150000));
    EXPECT_EQ(b.InputCount(), 0u);
    EXPECT_EQ(b.InputChunksForTest().size(), 0u);
    // Ten bytes from the first read plus 150000. The direct route leaves the queue empty, and the
    // small read that follows has to fill it again.
    EXPECT_EQ(b.Delivered, 150010u);  // nothing read beyond the request
    unsigned char more[4];
    ASSERT_EQ(b.ReadBytes(more, 4), 1);
    EXPECT_EQ(std::vector<unsigned char>(more, more + 4), PatternBytes(150010, 4));
  }
}

TEST(BufferDirectRead, MediumEndingPartWayConsumesNothing) {
  ScriptedMedium b;
  b.Available = 100000;
  b.Piece = 30000;
  std::vector<unsigned char> out(150000);
  ASSERT_EQ(b.ReadBytes(out.data(), 10), 1);
  EXPECT_EQ(b.ReadBytes(out.data(), 150000), 0);
  // The queued bytes and those that came straight from the medium are back in one chunk.
  EXPECT_EQ(b.InputCount(), 99990u);
  // The large read used the 10230 queued bytes and 89760 more before the stream ended. All 99990
  // had already left the old queue, so failing without consuming anything means queueing them
  // again, in order and with the read mark at the start.
  EXPECT_EQ(ChunkLayout(b.InputChunksForTest()), (Layout{{99990, 0}}));
  std::vector<unsigned char> rest(99990);
  ASSERT_EQ(b.ReadBytes(rest.data(), 99990), 1);
  EXPECT_EQ(rest, PatternBytes(10, 99990));
  unsigned char one;
  EXPECT_EQ(b.ReadBytes(&one, 1), 0);
}

TEST(BufferDirectRead, MediumAlreadyAtItsEndLeavesTheQueueAsItWas) {
  ScriptedMedium b;
  b.Available = 10240;
  std::vector<unsigned char> out(150000);
  ASSERT_EQ(b.ReadBytes(out.data(), 10), 1);
  // The address is kept to show that the same chunk stays queued, not a new one with equal
  // content. Nothing came from the medium here, so there is nothing to put back.
  const BufferSpace* queued = b.InputChunksForTest()[0];
  EXPECT_EQ(b.ReadBytes(out.data(), 150000), 0);
  ASSERT_EQ(b.InputChunksForTest().size(), 1u);
  EXPECT_EQ(b.InputChunksForTest()[0], queued);
  EXPECT_EQ(ChunkLayout(b.InputChunksForTest()), (Layout{{10240, 10}}));
  EXPECT_EQ(b.InputCount(), 10230u);
}

// A medium that also reads ahead: ReadMediumAhead fills the second area with what
// follows, in the same call.
class ReadAheadMedium : public ScriptedMedium {
 public:
  // The result counts both areas, so anything above count is the number of bytes read ahead. With
  // 20100 available, a count of 20000 and room for 256 ahead, it returns 20100.
  int ReadMediumAhead(unsigned char* bytes, uint32_t count, unsigned char* ahead, uint32_t aheadCount) override {
    int n = ReadMedium(bytes, count);
    // A short, empty or failed read is returned as it is. Filling the second area then would leave
    // a gap between the two, and the total could no longer tell how many bytes lie in each.
    if (n != static_cast<int>(count)) return n;
    uint64_t more = std::min<uint64_t>(aheadCount, Available - Delivered);
    for (uint64_t i = 0; i < more; ++i) ahead[i] = Pattern(Delivered + i);
    Delivered += more;
    return n + static_cast<int>(more);
  }
};

TEST(BufferDirectRead, ReadAheadBytesStartTheQueueAgain) {
  struct Case {
    uint64_t available;
    uint32_t queued;  // after the read of 20000
  };
  // The medium has plenty beyond the read, a little, or nothing.
  const Case cases[] = {{100000, 256}, {20100, 100}, {20000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.available);
    ReadAheadMedium b;
    b.Available = c.available;
    // The last argument is the read-ahead room, which is why the first row expects exactly 256
    // bytes queued after the read.
    b.SetMediumReads(10240, 8192, 256);
    std::vector<unsigned char> out(20000);
    ASSERT_EQ(b.ReadBytes(out.data(), 20000), 1);
    EXPECT_EQ(out, PatternBytes(0, 20000));
    EXPECT_EQ(b.InputCount(), c.queued);
    EXPECT_EQ(ChunkLayout(b.InputChunksForTest()), c.queued ? (Layout{{c.queued, 0}}) : Layout{});
    // Reads ten bytes beyond the queue where the medium still has them, to cross from the
    // read-ahead bytes into fresh ones: 266 in the first row. The second row has just its 100
    // left, and the third has none, so it is skipped because a read of zero bytes returns 0.
    std::vector<unsigned char> next(c.queued + 10 <= c.available - 20000 ? c.queued + 10 : c.queued);
    if (!next.empty()) {
      ASSERT_EQ(b.ReadBytes(next.data(), static_cast<uint32_t>(next.size())), 1);
      EXPECT_EQ(next, PatternBytes(20000, next.size()));
    }
  }
}

// ---- Whole chunks -----------------------------------------------------------------------

TEST(BufferWholeChunks, TakeInputChunkTakesOnlyAnOwnedChunkOfExactlyTheCount) {
  ScriptedMedium b;
  b.Available = 100;
  b.Piece = 40;
  ASSERT_EQ(b.FillCount(100), 1);
  ASSERT_EQ(Capacities(b.InputChunksForTest()), (std::vector<uint32_t>{40, 40, 20}));
  unsigned char bytes[38];
  ASSERT_EQ(b.ReadBytes(bytes, 2), 1);
  EXPECT_EQ(b.TakeInputChunk(38), nullptr);  // not at the start of its chunk
  ASSERT_EQ(b.ReadBytes(bytes, 38), 1);      // the first chunk is used up, not yet removed
  EXPECT_EQ(b.TakeInputChunk(39), nullptr);  // not its size
  // The used-up first chunk does not stand in the way: the take passes over it and gives the
  // second chunk, which is unread and has exactly 40 bytes.
  unsigned char* taken = b.TakeInputChunk(40);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(taken, taken + 40), PatternBytes(40, 40));
  // A taken chunk belongs to the caller and has to be released with delete[].
  delete[] taken;
  EXPECT_EQ(b.InputCount(), 20u);
  EXPECT_EQ(ChunkLayout(b.InputChunksForTest()), (Layout{{20, 0}}));

  unsigned char block[8] = {};
  MemoryBuffer borrowed(block, 8, 0, kLittleEndian);
  EXPECT_EQ(borrowed.TakeInputChunk(8), nullptr);  // the block is not the buffer's to give
  EXPECT_EQ(borrowed.InputCount(), 8u);
}

TEST(BufferWholeChunks, AdoptedOutputIsSentInItsPlaceWithoutACopy) {
  ScriptedMedium b;
  uint64_t next = 0;
  WritePattern(b, 10, &next);
  std::vector<unsigned char> big = PatternBytes(next, 5000);
  unsigned char* value = new unsigned char[big.size()];
  std::copy(big.begin(), big.end(), value);
  next += big.size();
  // From here the buffer owns the array, so the test does not free it.
  ASSERT_EQ(b.AdoptOutput(value, 5000), 1);
  WritePattern(b, 3, &next);
  EXPECT_EQ(b.OutputCount(), 5013u);
  ASSERT_EQ(b.OutputChunksForTest().size(), 3u);
  EXPECT_EQ(b.OutputChunksForTest()[1]->Bytes, value);
  // The adopted chunk counts as full, so the next three bytes open a new chunk. The first chunk
  // keeps its unused room, since filling it later would put bytes ahead of the adopted ones.
  EXPECT_EQ(ChunkLayout(b.OutputChunksForTest()), (Layout{{32600, 10}, {5000, 5000}, {32600, 3}}));
  b.Flush();
  EXPECT_EQ(b.SentSizes(), (std::vector<size_t>{10, 5000, 3}));
  EXPECT_EQ(b.SentBytes(), PatternBytes(0, 5013));
}

TEST(BufferWholeChunks, BorrowedOutputIsSentFromItsPlaceAndStaysTheCallers) {
  ScriptedMedium b;
  uint64_t next = 0;
  WritePattern(b, 10, &next);
  const std::vector<unsigned char> lent = PatternBytes(next, 300);
  next += lent.size();
  ASSERT_EQ(b.BorrowOutput(lent.data(), 300), 1);
  WritePattern(b, 3, &next);
  EXPECT_EQ(b.OutputCount(), 313u);
  // Walked in place: the borrowed bytes are an area of their own, not a copy.
  Buffer::OutputWalk walk(b);
  iovec areas[4];
  int count = 0;
  EXPECT_EQ(walk.Next(1000, areas, count, 4), 313u);
  ASSERT_EQ(count, 3);
  // Equal addresses show that the walk points into the caller's own memory.
  EXPECT_EQ(areas[1].iov_base, lent.data());
  EXPECT_EQ(areas[1].iov_len, 300u);
  // The walk took nothing out of the queue, so the flush still sends all 313 bytes. The lent
  // memory has to stay valid until then.
  b.Flush();
  EXPECT_EQ(b.SentSizes(), (std::vector<size_t>{10, 300, 3}));
  EXPECT_EQ(b.SentBytes(), PatternBytes(0, 313));
  EXPECT_EQ(lent, PatternBytes(10, 300));  // neither freed nor written to

  // Dropped unsent, the bytes stay as they were too.
  ASSERT_EQ(b.BorrowOutput(lent.data(), 300), 1);
  b.DiscardOutput();
  EXPECT_EQ(b.OutputCount(), 0u);
  EXPECT_EQ(lent, PatternBytes(10, 300));
}

TEST(BufferWholeChunks, PatchOutput32WritesFourPendingBytesAcrossChunks) {
  struct Case {
    ByteOrder order;
    std::vector<unsigned char> patched;  // bytes 6 to 11 after the patch at 7
  };
  const Case cases[] = {
      {kLittleEndian, {Pattern(6), 0x04, 0x03, 0x02, 0x01, Pattern(11)}},
      {kBigEndian, {Pattern(6), 0x01, 0x02, 0x03, 0x04, Pattern(11)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    ScriptedMedium b;
    b.SetChunkSize(9);  // the four bytes span the first two chunks
    uint64_t next = 0;
    WritePattern(b, 20, &next);
    // The offset counts from the first pending byte, and the byte order comes with the call.
    // Offsets 7 and 8 lie in the first chunk, 9 and 10 in the second.
    EXPECT_TRUE(b.PatchOutput32(7, 0x01020304, c.order));
    // Offsets 17, 18 and 19 exist but 20 does not. The refused patch must not write the part that
    // would fit: the comparison below expects those bytes unchanged.
    EXPECT_FALSE(b.PatchOutput32(17, 0, c.order));  // only three bytes are pending there
    b.Flush();
    std::vector<unsigned char> expected = PatternBytes(0, 20);
    // Bytes 6 and 11 are part of the comparison to show that the patch does not touch its
    // neighbours.
    std::copy(c.patched.begin(), c.patched.end(), expected.begin() + 6);
    EXPECT_EQ(b.SentBytes(), expected);
  }
}

// ---- Input received by hand ---------------------------------------------------------------

TEST(BufferReceivedInput, AnOpenChunkTakesBytesFromAnotherStreamUntilItIsFull) {
  ScriptedMedium from;
  from.Available = 100;
  LinkedBuffer b;
  ASSERT_TRUE(b.OpenInput(10));
  EXPECT_EQ(b.OpenInputRoom(), 10u);
  // The returned pointer is where the new bytes lie inside the open chunk, so they can be
  // inspected without being consumed.
  const unsigned char* at = b.ReceiveInput(from, 4);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(at, at + 4), PatternBytes(0, 4));
  EXPECT_EQ(b.InputCount(), 4u);
  EXPECT_EQ(b.OpenInputRoom(), 6u);
  EXPECT_EQ(b.ReceiveInput(from, 7), nullptr);  // more than the room
  EXPECT_EQ(from.InputCount(), 96u);            // nothing was taken for it
  unsigned char out[2];
  ASSERT_EQ(b.ReadBytes(out, 2), 1);  // readers see received bytes at once
  ASSERT_NE(b.ReceiveInput(from, 6), nullptr);
  EXPECT_EQ(b.OpenInputRoom(), 0u);  // full: closed
  // The chunk holds 4 + 6 = 10 received bytes, two of them read. Reading from it while it was open
  // did not disturb what was received afterwards.
  EXPECT_EQ(ChunkLayout(b.InputChunksForTest()), (Layout{{10, 2}}));
  std::vector<unsigned char> rest(8);
  ASSERT_EQ(b.ReadBytes(rest.data(), 8), 1);
  EXPECT_EQ(rest, PatternBytes(2, 8));
}

// The open chunk closes whenever bytes could no longer follow the others in order, or it
// is gone: nothing received later lands in memory the queue no longer holds.
TEST(BufferReceivedInput, TheOpenChunkClosesWhenQueuedAfterConsumedOrDropped) {
  // The action in after runs when 4 of the 16 bytes of room are filled, so the chunk would still
  // have room if it had stayed open.
  struct Case {
    const char* name;
    std::function<void(LinkedBuffer&, MemoryBuffer&)> after;
  };
  const Case cases[] = {
      {"closed", [](LinkedBuffer& b, MemoryBuffer&) { b.CloseInput(); }},
      {"another chunk queued", [](LinkedBuffer& b, MemoryBuffer& link) { b.FillFrom(link, 3); }},
      {"its bytes taken whole",
       [](LinkedBuffer& b, MemoryBuffer&) {
         // The count to give is the four bytes received, not the sixteen the array has room for.
         // The array then belongs to the caller, and a later receive into it would write to freed
         // memory.
         unsigned char* taken = b.TakeInputChunk(4);
         EXPECT_NE(taken, nullptr);
         delete[] taken;
       }},
      {"dropped", [](LinkedBuffer& b, MemoryBuffer&) { b.DiscardAll(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> source = PatternBytes(0, 50);
    MemoryBuffer from(source.data(), 50, 0, kLittleEndian);
    LinkedBuffer b;
    // The buffer takes over this array; the test frees it just in the case that takes it back.
    ASSERT_TRUE(b.OpenInput(new unsigned char[16], 16));
    ASSERT_NE(b.ReceiveInput(from, 4), nullptr);
    c.after(b, from);
    EXPECT_EQ(b.OpenInputRoom(), 0u);
    EXPECT_EQ(b.ReceiveInput(from, 1), nullptr);
  }
}

TEST(BufferReceivedInput, AppendedInputIsBorrowedOrTakenOver) {
  unsigned char kept[3] = {7, 8, 9};
  unsigned char* given =
      new unsigned char[2]{5, 6};  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks): the buffer frees it
  {
    // The inner scope destroys the buffer before the final check, which shows that the borrowed
    // array outlives it untouched.
    ScriptedMedium b;
    // With false the bytes are borrowed: the array must stay valid until they are read or the
    // buffer is gone.
    ASSERT_EQ(b.AppendInput(kept, 3, false), 1);
    ASSERT_EQ(b.AppendInput(given, 2, true), 1);  // freed with the buffer
    EXPECT_EQ(b.InputCount(), 5u);
    EXPECT_EQ(b.TakeInputChunk(3), nullptr);  // borrowed: not the buffer's to give
    unsigned char out[5];
    ASSERT_EQ(b.ReadBytes(out, 5), 1);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 5), (std::vector<unsigned char>{7, 8, 9, 5, 6}));
    EXPECT_TRUE(b.Asked.empty());
  }
  EXPECT_EQ(kept[0], 7);
}

TEST(BufferWholeChunks, WritePiecesSendsThePendingOutputThenThePieces) {
  ScriptedMedium b;
  uint64_t next = 0;
  WritePattern(b, 5, &next);
  std::vector<unsigned char> one = PatternBytes(5, 7), two = PatternBytes(12, 40000);
  iovec pieces[2] = {{one.data(), one.size()}, {two.data(), two.size()}};
  // The pieces continue the pattern after the five pending bytes, so the joined stream is right
  // only if the pending output goes first. The number of sends is deliberately not compared.
  EXPECT_EQ(b.WritePieces(pieces, 2), 1);
  EXPECT_EQ(b.SentBytes(), PatternBytes(0, 40012));
  EXPECT_EQ(b.OutputCount(), 0u);
}

// A send that fails fails the flush: the caller hears of it, nothing after the failed
// piece goes out (the stream would have a hole), and the output is dropped.
TEST(BufferWrite, AFailedSendFailsTheFlushAndStopsIt) {
  // sendsTaken is how many sends succeed before the failure, and sent holds the sizes that got
  // through until then.
  struct Case {
    const char* name;
    int sendsTaken;
    std::function<int(Buffer&)> flush;
    std::vector<size_t> sent;
  };
  // The output: chunks of 10, 10 and 5 bytes.
  // clang-format off
  const Case cases[] = {
    {"Flush, first send fails",      0, [](Buffer& b) { return b.Flush(); },         {}},
    {"Flush, second send fails",     1, [](Buffer& b) { return b.Flush(); },         {10}},
    {"Flush, last send fails",       2, [](Buffer& b) { return b.Flush(); },         {10, 10}},
    {"FlushCount, first send fails", 0, [](Buffer& b) { return b.FlushCount(15); },  {}},
    {"FlushCount, part fails",       1, [](Buffer& b) { return b.FlushCount(15); },  {10}},
    {"FlushCount past the output",   2, [](Buffer& b) { return b.FlushCount(40); },  {10, 10}},
    {"WritePieces",                  1, [](Buffer& b) {
       // The failure comes at the second pending chunk, so these three bytes must not even be
       // tried.
       unsigned char more[3] = {1, 2, 3};
       iovec piece{more, sizeof more};
       return b.WritePieces(&piece, 1);
     },                                                                                {10}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMedium b;
    b.SetChunkSize(10);
    uint64_t next = 0;
    WritePattern(b, 25, &next);
    b.SendsTaken = c.sendsTaken;
    EXPECT_EQ(c.flush(b), 0);
    EXPECT_EQ(b.SentSizes(), c.sent);
    EXPECT_EQ(b.Refused, 1) << "nothing is sent after the failed send";
    // The whole queue is dropped, including bytes beyond the count given to FlushCount, so calling
    // flush again does not retry the failed data.
    EXPECT_EQ(b.OutputCount(), 0u);
    EXPECT_EQ(b.OutputChunksForTest().size(), 0u);
  }

  // The same through a link: the medium's failure reaches the linked buffer's caller.
  ScriptedMedium medium;
  medium.SendsTaken = 0;
  LinkedBuffer message;
  uint64_t next = 0;
  WritePattern(message, 25, &next);
  EXPECT_EQ(message.FlushTo(medium, 25), 0);
  EXPECT_EQ(medium.Refused, 1);
}

// ---- Skip -------------------------------------------------------------------------------

TEST(BufferSkip, SkipWithinTheQueueAsksTheMediumForNothing) {
  ScriptedMedium b;
  b.Available = 1000;
  b.Piece = 100;
  b.FillCount(300);
  b.Asked.clear();
  // Crosses two whole chunks of 100 and half of the third, so the next byte read is the one at
  // offset 250.
  EXPECT_EQ(b.Skip(250), 1);
  EXPECT_TRUE(b.Asked.empty());
  EXPECT_EQ(b.InputCount(), 50u);
  uint8_t v = 0;
  b.ReadUInt8(v);
  EXPECT_EQ(v, Pattern(250));
  EXPECT_EQ(b.Skip(0), 1);  // skipping nothing is no failure
}

TEST(BufferSkip, LargeSkipReadsInBoundedPiecesAndNoFurtherThanAsked) {
  const uint32_t kSkip = 50000000;
  ScriptedMedium b;
  b.Available = uint64_t{kSkip} + 100;
  uint8_t v = 0;
  b.ReadUInt8(v);  // 10239 bytes stay queued
  b.Asked.clear();
  EXPECT_EQ(b.Skip(kSkip), 1);
  EXPECT_LE(*std::max_element(b.Asked.begin(), b.Asked.end()), 10240u);
  EXPECT_EQ(b.InputChunksForTest().size(), 0u);
  // One byte read before the skip plus the skipped ones. The last request must be cut to the
  // remainder, or bytes after the skip would be pulled in as well.
  EXPECT_EQ(b.Delivered, uint64_t{kSkip} + 1);
  b.ReadUInt8(v);
  EXPECT_EQ(v, Pattern(uint64_t{kSkip} + 1));
}

// The stream ending part-way fails the skip; what was skipped until then stays consumed,
// because holding it back would need memory sized by the count.
TEST(BufferSkip, SkipPastTheEndFailsWithoutScratchSizedByTheCount) {
  ScriptedMedium b;
  b.Available = 1 << 20;
  // Asks for nearly 4 GiB from a stream of 1 MiB. Requests stay within 10240 bytes whatever the
  // count, so a bogus length cannot force a large allocation.
  EXPECT_EQ(b.Skip(0xFFFFFFFFu), 0);
  EXPECT_LE(*std::max_element(b.Asked.begin(), b.Asked.end()), 10240u);
  EXPECT_EQ(b.InputCount(), 0u);
  EXPECT_EQ(b.Delivered, uint64_t{1} << 20);
}

// ---- Queue control ------------------------------------------------------------------------

TEST(BufferQueues, MoreInputFillsOnlyWhenTheQueueIsEmpty) {
  ScriptedMedium b;
  b.Available = 3;
  EXPECT_TRUE(b.MoreInput());
  EXPECT_EQ(b.InputCount(), 3u);
  EXPECT_TRUE(b.MoreInput());
  // The second call found bytes queued and did not go to the medium.
  EXPECT_EQ(b.Asked.size(), 1u);
  unsigned char out[3];
  b.ReadBytes(out, 3);
  // With the queue empty a fill is tried and meets the end of the stream, which gives false.
  EXPECT_FALSE(b.MoreInput());
}

TEST(BufferQueues, DiscardAllDropsBothQueuesWithoutSending) {
  ScriptedMedium b;
  b.Available = 100;
  uint64_t next = 0;
  WritePattern(b, 40000, &next);
  // Takes exactly 50 bytes from the medium. Dropping them does not rewind it, so the next read
  // starts at offset 50.
  b.FillCount(50);
  b.DiscardAll();
  EXPECT_EQ(b.InputCount(), 0u);
  EXPECT_EQ(b.OutputCount(), 0u);
  EXPECT_EQ(b.InputChunksForTest().size(), 0u);
  EXPECT_EQ(b.OutputChunksForTest().size(), 0u);
  b.Flush();
  EXPECT_TRUE(b.Sent.empty());
  unsigned char out[50];
  ASSERT_EQ(b.ReadBytes(out, 50), 1);  // the medium goes on after the dropped bytes
  EXPECT_EQ(std::vector<unsigned char>(out, out + 50), PatternBytes(50, 50));
}

// ---- Media --------------------------------------------------------------------------------

TEST(LinkedBufferMedium, FlushToMovesFragmentsIntoTheLinkAndSendsThem) {
  ScriptedMedium stream;
  LinkedBuffer message;
  uint64_t next = 0;
  WritePattern(message, 10000, &next);
  // Sends 4096 and keeps 5904; the second call leaves 1808 for the third. A count larger than the
  // pending output is no error here, unlike in FillFrom, which needs the full count.
  EXPECT_EQ(message.FlushTo(stream, 4096), 1);
  EXPECT_EQ(message.OutputCount(), 10000u - 4096u);
  EXPECT_EQ(message.FlushTo(stream, 4096), 1);
  EXPECT_EQ(message.FlushTo(stream, 4096), 1);  // only 1808 left
  EXPECT_EQ(stream.SentSizes(), (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_EQ(stream.SentBytes(), PatternBytes(0, 10000));
  EXPECT_EQ(stream.OutputCount(), 0u);
}

TEST(LinkedBufferMedium, FillFromPullsExactlyTheCountOrNothing) {
  std::vector<unsigned char> source = PatternBytes(0, 150);
  MemoryBuffer stream(source.data(), 150, 0, kLittleEndian);
  LinkedBuffer message;
  EXPECT_EQ(message.FillFrom(stream, 100), 1);
  EXPECT_EQ(message.InputCount(), 100u);
  EXPECT_EQ(stream.InputCount(), 50u);
  // Only 50 bytes are left, so asking for 60 fails and leaves both queues as they were.
  EXPECT_EQ(message.FillFrom(stream, 60), 0);
  EXPECT_EQ(stream.InputCount(), 50u);
  EXPECT_EQ(message.InputCount(), 100u);
  std::vector<unsigned char> out(100);
  ASSERT_EQ(message.ReadBytes(out.data(), 100), 1);
  EXPECT_EQ(out, PatternBytes(0, 100));

  LinkedBuffer unlinked;
  unsigned char byte;
  // Without a link the input counts as ended. Answering 0 instead would mean "nothing yet" and
  // make a fill retry without end.
  EXPECT_EQ(unlinked.ReadMedium(&byte, 1), -1);
  EXPECT_EQ(unlinked.WriteMedium(&byte, 1), 0);
}

TEST(MemoryBufferMedium, ServesTheBlockFromOneBorrowedChunkAndWritesNothing) {
  unsigned char* block = new unsigned char[8];
  for (uint64_t i = 0; i < 8; ++i) block[i] = Pattern(i);
  MemoryBuffer b(block, 8, 1, kBigEndian);  // frees the block with delete[]
  EXPECT_EQ(b.InputOrder(), kBigEndian);
  // The order given to the constructor applies to input; output keeps its little-endian default.
  EXPECT_EQ(b.OutputOrder(), kLittleEndian);
  ASSERT_EQ(b.InputChunksForTest().size(), 1u);
  EXPECT_EQ(b.InputChunksForTest()[0]->Bytes, block);
  // The chunk is marked as borrowed although the buffer frees the block: the release is tied to
  // the buffer itself and not to the chunk, so the block is not freed twice.
  EXPECT_NE(b.InputChunksForTest()[0]->Borrowed, 0);
  EXPECT_EQ(b.InputCount(), 8u);
  unsigned char out[8];
  EXPECT_EQ(b.ReadBytes(out, 8), 1);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 8), PatternBytes(0, 8));
  EXPECT_EQ(b.ReadBytes(out, 1), 0);
  EXPECT_EQ(b.WriteMedium(out, 1), 0);
}

TEST(FileBufferMedium, WrittenFileReadsBackWholeAndThenEnds) {
  const std::string path = TempPath("roundtrip");
  const uint32_t kSize = 300000;  // large enough for the direct read
  {
    // The writer goes out of scope before the file is opened again for reading.
    FileBuffer out;
    ASSERT_EQ(out.OpenForWrite(path.c_str()), 1);
    uint64_t next = 0;
    WritePattern(out, kSize, &next);
    EXPECT_EQ(out.Flush(), 1);
    EXPECT_EQ(out.Close(), 1);
  }
  FileBuffer in;
  ASSERT_EQ(in.OpenForRead(path.c_str()), 1);
  std::vector<unsigned char> data(kSize);
  // The small read leaves bytes queued, so the large one has to join the rest of the queue with
  // bytes read directly from the file.
  ASSERT_EQ(in.ReadBytes(data.data(), 5), 1);
  ASSERT_EQ(in.ReadBytes(data.data() + 5, kSize - 5), 1);
  EXPECT_EQ(data, PatternBytes(0, kSize));
  unsigned char byte;
  EXPECT_EQ(in.ReadBytes(&byte, 1), 0);
  EXPECT_EQ(in.ReadMedium(&byte, 1), -1);

  // A stream open for reading refuses writes: reported by the medium, and so by Flush.
  EXPECT_EQ(in.WriteMedium(&byte, 1), 0);
  // Writing just queues the byte and succeeds even on a stream opened for reading; the refusal
  // shows when Flush reaches the medium.
  ASSERT_EQ(in.WriteBytes(&byte, 1), 1);
  EXPECT_EQ(in.Flush(), 0);
  EXPECT_EQ(in.Close(), 1);
  std::remove(path.c_str());

  FileBuffer none;
  // A buffer with no open file reads as ended, and closing it reports failure.
  EXPECT_EQ(none.ReadMedium(&byte, 1), -1);
  EXPECT_EQ(none.Close(), 0);
  EXPECT_EQ(none.OpenForRead(TempPath("missing").c_str()), 0);
}

TEST(FileBufferMedium, DirectoryEndsTheStreamInsteadOfSpinning) {
  FileBuffer b;
  // Some systems open a directory for reading and then fail each read, as Linux does with EISDIR.
  // Where the open itself fails there is nothing to test.
  if (!b.OpenForRead(testing::TempDir().c_str())) GTEST_SKIP() << "directories do not open here";
  unsigned char bytes[16];
  // An ASSERT, so that a wrong answer stops the test here before Fill could loop on it.
  ASSERT_EQ(b.ReadMedium(bytes, sizeof bytes), -1);  // a 0 here would make Fill spin
  EXPECT_EQ(b.Fill(), 0);
  EXPECT_EQ(b.ReadBytes(bytes, 1), 0);
  EXPECT_FALSE(b.MoreInput());
  b.Close();
}

}  // namespace
