// The codec's readers and writers together. Bad input: every reader stops with 0 and a
// report, allocates nothing sized by an unchecked length, bounds its nesting, and never
// crashes on cut or scrambled bytes. Then every writer and reader pair on one object.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <string>

#include "tests/encoding/EncodingTestSupport.h"

// The largest single allocation made while tracking is on. Replacing the global
// operators is the only way to see what a reader asks for before it would fail.
namespace {
// Damaged, oversized and deeply nested streams are run through the readers while replaced global
// allocation operators record what is asked for; the file then checks that writers and readers
// agree. The counters are shared by the whole program, so a test resets the one it needs, turns
// tracking on just before the parse and off straight after, and only then looks at the numbers.
// RunReader picks a reader by enum, so that tables of cases can name one. Nested and RichStream
// supply the streams, and Survive runs those for which the result does not matter.
std::atomic<bool> g_tracking{false};
std::atomic<size_t> g_largest{0};
std::atomic<size_t> g_total{0};    // every byte asked for while tracking
std::atomic<size_t> g_refused{0};  // the size RefusedAllocations refuses; 0 for none
// A refused size returns null before any counting, so it appears in neither total. Otherwise the
// request is recorded, if tracking is on, and passed to malloc. Nothing here may use new, since
// that would come straight back to this function.
void* Allocate(size_t n) {
  if (n != 0 && n == g_refused.load(std::memory_order_relaxed)) return nullptr;
  if (g_tracking.load(std::memory_order_relaxed)) {
    size_t seen = g_largest.load(std::memory_order_relaxed);
    // When another thread changes the maximum first, the failed exchange loads its value into
    // seen, and the loop ends as soon as that is at least n. A larger record is therefore never
    // overwritten by a smaller one.
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
    g_total.fetch_add(n, std::memory_order_relaxed);
  }
  // A new of zero bytes must still return a pointer that is not null, which malloc(0) does not
  // promise.
  return std::malloc(n ? n : 1);
}
// Out of line, so that the compiler does not pair free with the new-expressions it sees.
__attribute__((noinline)) void Release(void* p) { std::free(p); }
}  // namespace

// The throwing forms turn a null from Allocate into bad_alloc, whereas the nothrow forms below
// return it as it is.
void* operator new(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
// The delete forms are replaced along with the new forms because memory from malloc has to go back
// through free.
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

// While the object lives, requests of exactly this size fail throughout the program, and other
// sizes pass. The destructor sets 0 instead of the previous value, so two of these cannot be
// nested: the end of the inner one would also end the outer.
RefusedAllocations::RefusedAllocations(size_t size) { g_refused = size; }
RefusedAllocations::~RefusedAllocations() { g_refused = 0; }

namespace {

enum class Reader { kImplicit, kExplicit, kExplicitBE, kDynamic101, kDynamic100 };

// Gives the readers one signature. The two dynamic kinds differ in the last argument; the tables
// in this file pair 101 with explicit streams and 100 with implicit ones.
int RunReader(Reader reader, DataSetCodec& codec, Buffer& source, DICOMObject* target) {
  switch (reader) {
    case Reader::kImplicit:
      return codec.ImplicitLittleEndian_Parse(source, target);
    case Reader::kExplicit:
      return codec.ExplicitLittleEndian_Parse(source, target);
    case Reader::kExplicitBE:
      return codec.ExplicitBigEndian_Parse(source, target);
    case Reader::kDynamic101:
      return codec.Dynamic_Parse(source, target, 101);
    case Reader::kDynamic100:
      return codec.Dynamic_Parse(source, target, 100);
  }
  // Reached only by a value outside the enum; -1 matches neither the 0 nor the 1 that tests
  // expect.
  return -1;
}

TEST(DataSetMalformedInput, StopsWithZeroAndAReport) {
  // clang-format off
  const struct {
    const char* Name;
    Reader Kind;
    Bytes Stream;
    // For a truncated header the tag is the last one read in full. It is 00000000 when three bytes
    // do not even make a tag, 00080016 when the length is missing, and 00080060 when a single byte
    // is left after that element.
    std::string Report;  // the first report
  } cases[] = {
    {"three bytes", Reader::kImplicit,
     {0x08, 0x00, 0x16},
     "Truncated element header during load of DCM file (after 00000000)\n"},
    {"tag only", Reader::kImplicit,
     {TAG(0x0008, 0x0016)},
     "Truncated element header during load of DCM file (after 00080016)\n"},
    {"half a length", Reader::kImplicit,
     {TAG(0x0008, 0x0016), 0x04, 0x00},
     "Truncated element header during load of DCM file (after 00080016)\n"},
    {"tag and VR", Reader::kExplicit,
     {TAG(0x0008, 0x0016), VRL('U', 'I')},
     "Truncated element header during load of DCM file (after 00080016)\n"},
    {"long form without its length", Reader::kExplicit,
     {TAG(0x0009, 0x0010), VRL('O', 'B'), RESERVED, 0x01},
     "Truncated element header during load of DCM file (after 00090010)\n"},
    {"truncated after an element", Reader::kDynamic101,
     {TAG(0x0008, 0x0060), VRL('C', 'S'), LE16(2), 'O', 'T', 0x10},
     "Truncated element header during load of DCM file (after 00080060)\n"},
    {"sniffed bytes only", Reader::kDynamic100,
     {TAG(0x0008, 0x0060), 0x02, 0x00},
     "Truncated element header during load of DCM file (after 00080060)\n"},
    {"value past the end", Reader::kImplicit,
     {TAG(0x0008, 0x0016), LE32(0x100), '1', '.', '2', 0},
     "Implicit_Parse encountered an invalid element length during load of DCM file (in 00080016)\n"},
    {"odd value at the very end", Reader::kImplicit,
     {TAG(0x0008, 0x0016), LE32(3), '1', '.', '2'},
     "Implicit_Parse encountered an invalid element length during load of DCM file (in 00080016)\n"},
    {"huge long-form length", Reader::kExplicit,
     {TAG(0x0009, 0x0010), VRL('O', 'B'), RESERVED, LE32(0xFFFFFFF0), 1, 2},
     "Explicit_ParseRaw encountered an invalid element length during load of DCM file (in 00090010)\n"},
    {"huge big-endian length", Reader::kExplicitBE,
     {TAG_BE(0x0009, 0x0010), VRL('O', 'W'), RESERVED, BE32(0x7FFFFFF0), 1, 2},
     "Explicit_ParseRaw encountered an invalid element length during load of DCM file (in 00090010)\n"},
    {"huge command length", Reader::kExplicit,
     {TAG(0x0000, 0x0100), LE32(0x7FFFFFF0), 1, 2},
     "Explicit Parse encountered an invalid element length during load of DCM file (in 00000100)\n"},
    {"huge known-length sequence", Reader::kImplicit,
     {TAG(0x0008, 0x1140), LE32(0x7FFFFFF0), ITEM(0)},
     "Implicit_Parse encountered an invalid element length during load of DCM file (in 00081140)\n"},
    {"huge item", Reader::kExplicit,
     {TAG(0x0008, 0x1140), VRL('S', 'Q'), RESERVED, LE32(UNDEFINED), ITEM(0x7FFFFFF0), 1, 2},
     "Implicit_Parse encountered an invalid element length during load of DCM file (in fffee000)\n"},
    {"huge item, implicit", Reader::kImplicit,
     {TAG(0x0008, 0x1140), LE32(UNDEFINED), ITEM(0x7FFFFFF0), 1, 2},
     "Implicit Parse encountered an invalid element length during load of DCM file (in fffee000)\n"},
    {"huge dynamic value", Reader::kDynamic101,
     {TAG(0x0009, 0x0010), VRL('U', 'T'), RESERVED, LE32(0xFFFFFFFE), 1, 2},
     "Dynamic_Parse encountered an invalid element length during load of DCM file (in 00090010)\n"},
    {"huge dynamic item", Reader::kDynamic101,
     {ITEM(0x10000000), 1, 2},
     "Dynamic Parse encountered an invalid element length during load of DCM file (in fffee000)\n"},
    {"huge fragment", Reader::kExplicit,
     {TAG(0x7FE0, 0x0010), VRL('O', 'B'), RESERVED, LE32(UNDEFINED), ITEM(0), ITEM(0x7FFFFFF0), 1, 2},
     "Mis-encoded pixel data during load of DCM file\n"},
    {"fragments without delimiter", Reader::kExplicit,
     {TAG(0x7FE0, 0x0010), VRL('O', 'B'), RESERVED, LE32(UNDEFINED), ITEM(2), 1, 2},
     "Mis-encoded pixel data during load of DCM file\n"},
    {"fragment header cut short", Reader::kDynamic101,
     {TAG(0x7FE0, 0x0010), VRL('O', 'B'), RESERVED, LE32(UNDEFINED), ITEM(0), TAG(0xFFFE, 0xE000), 0x02},
     "Mis-encoded pixel data during load of DCM file\n"},
    {"known-length item that is no item", Reader::kExplicit,
     {TAG(0x0008, 0x1140), VRL('S', 'Q'), RESERVED, LE32(UNDEFINED), TAG(0xFFFE, 0xE001), LE32(2), 1, 2},
     "Sequence parse error during load of DCM file (after fffee001)\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Reports reports;
    Codec codec;
    Source in(c.Stream);
    DICOMDataObject object;
    // The maximum is cleared for each case, so a large request in one cannot hide or spoil the
    // next.
    g_largest = 0;
    g_tracking = true;
    int result = RunReader(c.Kind, codec, *in.Buffer, &object);
    // Tracking ends before the assertions, whose own strings would otherwise be counted.
    g_tracking = false;
    EXPECT_EQ(result, 0);
    // More reports may follow the first, such as the one giving the length, so only a minimum is
    // required.
    ASSERT_GE(reports.Count(), 1u);
    EXPECT_EQ(Reports::All()[0], c.Report) << reports.Joined();
    // A reader that allocated by the declared length would show up here for the huge cases:
    // 0x7FFFFFF0 is far above the 64 KiB limit. For small wrong lengths such as 0x100 this check
    // says nothing, and the result and report must do.
    EXPECT_LT(g_largest.load(), size_t{1} << 16);
  }
}

// The same bad lengths without a hook: printed, and still the read stops.
TEST(DataSetMalformedInput, LengthPastTheEndStopsWithoutAHookToo) {
  // The header promises 256 bytes and 4 are there. Order errors and lengths beyond the group can
  // be passed over without a hook, but here there is nothing to go on with.
  const Bytes stream = {TAG(0x0008, 0x0016), LE32(0x100), '1', '.', '2', 0};
  Codec codec;
  Source in(stream);
  DICOMDataObject object;
  testing::internal::CaptureStdout();
  EXPECT_EQ(codec.Implicit_Parse(*in.Buffer, &object), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "DICOM ERROR Implicit_Parse encountered an invalid element length during load of DCM file (in 00080016)\n"
            "DICOM ERROR Length = 256\n");
}

// Nested sequences of the given depth around one element, implicit or explicit,
// of undefined or of known length; with `valueBytes`, the element is an OB of that many
// bytes of 0x5A.
Bytes Nested(int depth, bool isExplicit, bool knownLength, uint32_t valueBytes = 0) {
  // The innermost element comes first and each turn of the loop wraps one more sequence around it.
  // Both forms of the default element take 10 bytes.
  Bytes inner = isExplicit ? Bytes{TAG(0x0010, 0x0010), VRL('P', 'N'), LE16(2), 'A', 'B'}
                           : Bytes{TAG(0x0010, 0x0010), LE32(2), 'A', 'B'};
  if (valueBytes) {
    inner = isExplicit ? Bytes{TAG(0x0042, 0x0011), VRL('O', 'B'), RESERVED, LE32(valueBytes)}
                       : Bytes{TAG(0x0042, 0x0011), LE32(valueBytes)};
    inner.resize(inner.size() + valueBytes, 0x5A);
  }
  for (int i = 0; i < depth; ++i) {
    Bytes head = isExplicit ? Bytes{TAG(0x0008, 0x1115), VRL('S', 'Q'), RESERVED} : Bytes{TAG(0x0008, 0x1115)};
    // Taken before wrapping, because the item length covers the content alone.
    const uint32_t itemLength = static_cast<uint32_t>(inner.size());
    Bytes sequence;
    if (knownLength) {
      // The sequence length adds the 8 bytes of the item header. For the implicit default element
      // this gives an item of 10 and a sequence of 18; the whole is then 26 bytes, which become
      // the next item, in a sequence of 34.
      Bytes length = {LE32(itemLength + 8)};
      Bytes item = {ITEM(itemLength)};
      sequence = Join({head, length, item, inner});
    } else {
      Bytes open = {LE32(UNDEFINED), ITEM(UNDEFINED)};
      Bytes close = {ITEM_END, SEQ_END};
      sequence = Join({head, open, inner, close});
    }
    // The wrapped bytes become the content of the next level out.
    inner.swap(sequence);
  }
  return inner;
}

// Depth 64 must pass without a report and 65 must fail, which fixes the limit from both sides, for
// delimited and for counted sequences.
TEST(DataSetMalformedInput, NestingIsBoundedAt64Sequences) {
  const struct {
    const char* Name;
    Reader Kind;
    bool Explicit;
    bool Known;
  } cases[] = {
      {"implicit, undefined lengths", Reader::kImplicit, false, false},
      {"implicit, known lengths", Reader::kImplicit, false, true},
      {"explicit, undefined lengths", Reader::kExplicit, true, false},
      {"explicit, known lengths", Reader::kExplicit, true, true},
      {"file decoder", Reader::kDynamic101, true, false},
      {"file decoder, known lengths", Reader::kDynamic100, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (int depth : {64, 65}) {
      Reports reports;
      Codec codec;
      Source in(Nested(depth, c.Explicit, c.Known));
      DICOMDataObject object;
      int result = RunReader(c.Kind, codec, *in.Buffer, &object);
      if (depth == 64) {
        EXPECT_EQ(result, 1) << reports.Joined();
        EXPECT_EQ(reports.Count(), 0u);
      } else {
        EXPECT_EQ(result, 0);
        // Exactly one report is expected, naming the sequence tag; the levels already open must
        // not add their own on the way out.
        EXPECT_EQ(reports.Joined(), "Sequences nested too deeply during load of DCM file (in 00081115)\n");
      }
    }
  }
}

// Items and sequences of known length are read where they lie: however deep they nest,
// reading asks for little more memory than the stream's own size.
TEST(DataSetMalformedInput, NestedKnownLengthsCostNoCopies) {
  const struct {
    const char* Name;
    Reader Kind;
    bool Explicit;
  } cases[] = {
      {"implicit", Reader::kImplicit, false},
      {"explicit", Reader::kExplicit, true},
      {"file decoder", Reader::kDynamic100, false},
  };
  // The value is made large so that it outweighs the headers. One copy of it at each of the 64
  // levels would come to about 16 MiB, against a limit of roughly 1 MiB.
  const uint32_t valueBytes = 256 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Reports reports;
    Codec codec;
    Source in(Nested(64, c.Explicit, true, valueBytes));
    const size_t streamBytes = in.Block.size();
    DICOMDataObject object;
    // The total is what counts in this test, since many copies of moderate size would not raise
    // the largest single request.
    g_total = 0;
    g_tracking = true;
    int result = RunReader(c.Kind, codec, *in.Buffer, &object);
    g_tracking = false;
    EXPECT_EQ(result, 1) << reports.Joined();
    // The factor of 4 leaves room for the element's own value and the objects for the levels, but
    // not for a copy at each level.
    EXPECT_LT(g_total.load(), 4 * streamBytes);
    // The value at the bottom is whole.
    DICOMObject* level = &object;
    // Goes down one sequence at a time and expects a single item in each, so a level lost or
    // doubled by the reader is found at its depth.
    for (int depth = 0; depth < 64; ++depth) {
      VR* sequence = level->GetVR(0x0008, 0x1115);
      ASSERT_TRUE(sequence && sequence->SequenceItems && sequence->SequenceItems->Count() == 1) << depth;
      level = sequence->SequenceItems->Get(0);
    }
    VR* value = level->GetVR(0x0042, 0x0011);
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(value->Length, valueBytes);
    // The last byte is checked because a value cut short or shifted would be wrong there first.
    EXPECT_EQ(static_cast<unsigned char*>(value->Data)[valueBytes - 1], 0x5A);
  }
}

// The items open one inside the other with no sequence header between them, so a limit that
// counted sequence elements alone would not see them.
TEST(DataSetMalformedInput, ItemsInsideItemsAreBoundedToo) {
  const struct {
    Reader Kind;
    Bytes Head;
  } cases[] = {
      {Reader::kImplicit, {TAG(0x0008, 0x1115), LE32(UNDEFINED)}},
      {Reader::kExplicit, {TAG(0x0008, 0x1115), VRL('S', 'Q'), RESERVED, LE32(UNDEFINED)}},
      {Reader::kDynamic101, {TAG(0x0008, 0x1115), VRL('S', 'Q'), RESERVED, LE32(UNDEFINED)}},
      {Reader::kDynamic101, {}},  // items at the top of a file
  };
  for (const auto& c : cases) {
    Bytes stream = c.Head;
    // With 100000 levels, a reader that recursed without a bound would run out of stack instead of
    // returning 0.
    for (int i = 0; i < 100000; ++i) {
      const Bytes item = {ITEM(UNDEFINED)};
      stream.insert(stream.end(), item.begin(), item.end());
    }
    Reports reports;
    Codec codec;
    Source in(stream);
    DICOMDataObject object;
    EXPECT_EQ(RunReader(c.Kind, codec, *in.Buffer, &object), 0);
    // The tag is that of the item, as that is what goes too deep here; with nested sequences the
    // report names the sequence.
    EXPECT_EQ(reports.Joined(), "Sequences nested too deeply during load of DCM file (in fffee000)\n");
  }
}

// A sound stream with a bit of everything, to be cut and scrambled.
Bytes RichStream(bool isExplicit) {
  // clang-format off
  if (isExplicit) return {
    // Both kinds of odd length are included: the name has length 3 and a pad byte after it, while
    // the 5-byte fragment is followed directly by the next item.
    TAG(0x0002, 0x0000), VRL('U', 'L'), LE16(4), LE32(30),
    TAG(0x0002, 0x0010), VRL('U', 'I'), LE16(20),
      '1', '.', '2', '.', '8', '4', '0', '.', '1', '0', '0', '0', '8', '.', '1', '.', '2', '.', '1', 0,
    TAG(0x0008, 0x0000), VRL('U', 'L'), LE16(4), LE32(200),
    TAG(0x0008, 0x1115), VRL('S', 'Q'), RESERVED, LE32(UNDEFINED),
      ITEM(UNDEFINED),
        TAG(0x0008, 0x1140), VRL('S', 'Q'), RESERVED, LE32(18),
          ITEM(10),
            TAG(0x0008, 0x1150), VRL('U', 'I'), LE16(2), '1', 0,
      ITEM_END,
      ITEM(10),
        TAG(0x0008, 0x1150), VRL('U', 'I'), LE16(2), '2', 0,
    SEQ_END,
    TAG(0x0010, 0x0010), VRL('P', 'N'), LE16(3), 'A', 'B', 'C', ' ',
    TAG(0x0028, 0x0010), VRL('U', 'S'), LE16(2), 0x00, 0x02,
    TAG(0x7FE0, 0x0010), VRL('O', 'B'), RESERVED, LE32(UNDEFINED),
      ITEM(0),
      ITEM(5), 1, 2, 3, 4, 5,
      ITEM(2), 6, 7,
    SEQ_END,
  };
  // The implicit form has no group 0002, and its pixel data relies on the undefined length alone,
  // with no VR to announce fragments.
  return {
    TAG(0x0008, 0x0000), LE32(4), LE32(120),
    TAG(0x0008, 0x1115), LE32(UNDEFINED),
      ITEM(UNDEFINED),
        TAG(0x0008, 0x1140), LE32(18),
          ITEM(10),
            TAG(0x0008, 0x1150), LE32(2), '1', 0,
      ITEM_END,
      ITEM(10),
        TAG(0x0008, 0x1150), LE32(2), '2', 0,
    SEQ_END,
    TAG(0x0010, 0x0010), LE32(3), 'A', 'B', 'C', ' ',
    TAG(0x0028, 0x0010), LE32(2), 0x00, 0x02,
    TAG(0x7FE0, 0x0010), LE32(UNDEFINED),
      ITEM(0),
      ITEM(2), 6, 7,
    SEQ_END,
  };
  // clang-format on
}

// Runs a reader over the bytes twice, with a hook and printing, and lets whatever
// it reads be destroyed; only crashes and sanitizer reports count.
void Survive(Reader kind, const Bytes& stream) {
  Codec codec;
  {
    // The hook lasts for this block only. The second block reads the same bytes without it and so
    // takes the paths that print and go on, which reach further into damaged input.
    Reports reports;
    Source in(stream);
    DICOMDataObject object;
    RunReader(kind, codec, *in.Buffer, &object);
  }
  {
    Source in(stream);
    DICOMDataObject object;
    RunReader(kind, codec, *in.Buffer, &object);
  }
}

TEST(DataSetMalformedInput, CutAndScrambledStreamsNeverCrash) {
  // Held until the end of the test, so nothing in between may start a capture of its own.
  testing::internal::CaptureStdout();  // the unhooked runs print a lot
  const struct {
    Reader Kind;
    bool Explicit;
  } readers[] = {
      {Reader::kImplicit, false},  {Reader::kExplicit, true},    {Reader::kExplicitBE, true},
      {Reader::kDynamic101, true}, {Reader::kDynamic100, false},
  };
  // A fixed seed makes the same damage in every run, so a crash can be repeated.
  std::mt19937 random(20240607);
  for (const auto& r : readers) {
    const Bytes sound = RichStream(r.Explicit);
    {
      Reports reports;
      Codec codec;
      Source in(sound);
      DICOMDataObject object;
      // The stream is little endian, so the big-endian reader cannot be expected to accept it; it
      // takes part only in the damaged rounds.
      if (r.Kind != Reader::kExplicitBE) {
        // The undamaged stream has to be accepted, or the cuts and changes below would test little
        // beyond the first error.
        EXPECT_EQ(RunReader(r.Kind, codec, *in.Buffer, &object), 1) << reports.Joined();
      }
    }
    // Tries each proper prefix, from no bytes at all up to one byte short of the whole, so the end
    // falls once at each point of each header and value.
    for (size_t cut = 0; cut < sound.size(); ++cut) Survive(r.Kind, Bytes(sound.data(), sound.data() + cut));
    for (int round = 0; round < 3000; ++round) {
      Bytes scrambled = sound;
      int changes = 1 + static_cast<int>(random() % 4);
      // One to four bytes are overwritten. The same position may be drawn twice, or a byte may get
      // its old value, so a round can change less than that.
      for (int k = 0; k < changes; ++k) scrambled[random() % scrambled.size()] = static_cast<unsigned char>(random());
      Survive(r.Kind, scrambled);
    }
    for (int round = 0; round < 300; ++round) {
      // Pure noise of 0 to 299 bytes, the empty stream included.
      Bytes noise(random() % 300);
      for (unsigned char& b : noise) b = static_cast<unsigned char>(random());
      Survive(r.Kind, noise);
    }
  }
  testing::internal::GetCapturedStdout();
}

// A medium that promises more than it delivers: a sequence of known length that it ends
// is reported with the sequence's length, as a value would be.
TEST(DataSetMalformedInput, KnownLengthCutShortByTheMediumIsReported) {
  class Promising : public MemoryBuffer {
   public:
    using MemoryBuffer::MemoryBuffer;
    // Claims 1 MiB still to come, so the sequence length of 100 passes the check made against what
    // remains. The shortage then appears only when the bytes run out.
    uint64_t MediumRemaining() override { return 1u << 20; }
  };
  // clang-format off
  Bytes stream = {
    TAG(0x0008, 0x1115), VRL('S', 'Q'), RESERVED, LE32(100),
      ITEM(10),
        TAG(0x0010, 0x0010), VRL('P', 'N'), LE16(2), 'A', 'B',
  };
  // clang-format on
  Reports reports;
  Codec codec;
  // After the sequence header the buffer holds just 18 bytes, the 8-byte item header and its
  // 10-byte element, out of the 100 announced.
  Promising source(stream.data(), static_cast<uint32_t>(stream.size()), 0, kLittleEndian);
  DICOMDataObject object;
  EXPECT_EQ(codec.ExplicitLittleEndian_Parse(source, &object), 0);
  // The item and its element are complete, so the report names the sequence, 00081115, and gives
  // its length instead of that of something inside it.
  EXPECT_EQ(reports.Joined(),
            "Explicit_ParseRaw encountered an invalid element length during load of DCM file (in 00081115)\n"
            "Length = 100\n");
}

// A FileBuffer is read on demand: values beyond what is queued are checked against what
// the file still holds.
TEST(DataSetMalformedInput, FileSourceIsCheckedAgainstTheFileSize) {
  // The first file holds all of the 200000 bytes it declares. The second declares 200002 and has
  // 4.
  Bytes big = {TAG(0x7FE0, 0x0010), VRL('O', 'W'), RESERVED, LE32(200000)};
  big.resize(big.size() + 200000, 0x5A);
  const Bytes past = {TAG(0x7FE0, 0x0010), VRL('O', 'W'), RESERVED, LE32(200002), 1, 2, 3, 4};
  const struct {
    const char* Name;
    const Bytes& Stream;
    int Result;
  } cases[] = {{"value larger than a fill", big, 1}, {"value past the end of the file", past, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The process id keeps test processes running at the same time from writing to one file. Both
    // cases use the same name, one after the other.
    std::string name = testing::TempDir() + "dataset_codec_" + std::to_string(getpid()) + ".bin";
    FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(c.Stream.data(), 1, c.Stream.size(), f), c.Stream.size());
    std::fclose(f);
    {
      Reports reports;
      Codec codec;
      // Declared inside the block so that it is closed and gone before the file is removed.
      FileBuffer file;
      ASSERT_NE(file.OpenForRead(name.c_str()), 0);
      DICOMDataObject object;
      g_largest = 0;
      g_tracking = true;
      EXPECT_EQ(codec.ExplicitLittleEndian_Parse(file, &object), c.Result) << reports.Joined();
      g_tracking = false;
      file.Close();
      // A sound value needs an allocation of its full size, so the limit on the largest request is
      // checked only for the file that must fail.
      if (c.Result) {
        VR* v = object.GetVR(0x7FE0, 0x0010);
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(v->Length, 200000u);
        EXPECT_EQ(static_cast<unsigned char*>(v->Data)[199999], 0x5A);
      } else {
        // 200002 is above 64 KiB, so a buffer sized by the declared length before the check would
        // be noticed.
        EXPECT_LT(g_largest.load(), size_t{1} << 16);
      }
    }
    std::remove(name.c_str());
  }
}

// ---------------------------------------------------------------------------------------
// Encode then decode, in every syntax, an object with nested sequences, several groups
// per item, empty values and pixel data.

constexpr uint16_t kUI = VRCodeOf('U', 'I');
constexpr uint16_t kCS = VRCodeOf('C', 'S');
constexpr uint16_t kPN = VRCodeOf('P', 'N');
constexpr uint16_t kUS = VRCodeOf('U', 'S');
constexpr uint16_t kDS = VRCodeOf('D', 'S');
constexpr uint16_t kOB = VRCodeOf('O', 'B');
constexpr uint16_t kOW = VRCodeOf('O', 'W');

// Makes a heap item from elements that are already allocated. The caller passes it on to
// PushSequence and does not delete it.
DICOMDataObject* Item(std::initializer_list<VR*> elements) {
  DICOMDataObject* item = new DICOMDataObject;
  for (VR* v : elements) item->Push(v);
  return item;
}

// The VRs are those of the dictionary, so that implicit VR reads them back the same.
void FillSample(DICOMObject& object, bool encapsulated) {
  // The count of 26 includes the null pad, which a plain literal would lose.
  object.Push(Text(0x0008, 0x0016, std::string("1.2.840.10008.5.1.4.1.1.7\0", 26), kUI));
  object.Push(Text(0x0008, 0x0060, "OT", kCS));
  object.Push(Text(0x0008, 0x0090, "", kPN));  // empty value
  // The deepest item is built first, since each PushSequence needs its items complete.
  DICOMDataObject* inner = Item({Text(0x0008, 0x1150, std::string("1.2\0", 4), kUI)});
  PushSequence(*inner, 0x0008, 0x1199, {Item({Text(0x0008, 0x1155, "1.22", kUI)}), Item({})});
  DICOMDataObject* first = Item({Text(0x0020, 0x000E, std::string("1.5\0", 4), kUI)});
  PushSequence(*first, 0x0008, 0x1140, {inner});
  PushSequence(object, 0x0008, 0x1115, {first, Item({Text(0x0010, 0x0010, "X^Y ", kPN)})});
  // An empty sequence must come back as a sequence and not vanish. It is also pushed after
  // 0008,1115, so the order of the pushes is not that of the tags.
  PushSequence(object, 0x0008, 0x1111, {});  // a sequence without items
  object.Push(Text(0x0010, 0x0010, "DOE^JOHN", kPN));
  object.Push(Element(0x0028, 0x0010, {0x00, 0x02}, kUS));
  object.Push(Text(0x0028, 0x0030, "0.5\\0.5 ", kDS));
  if (encapsulated) {
    // The first item of encapsulated data is the offset table, empty here; the six bytes of the
    // fragment follow in a second item.
    DICOMDataObject* table = Item({Element(0xFFFE, 0xE000, {})});
    DICOMDataObject* fragment = Item({Element(0xFFFE, 0xE000, {1, 2, 3, 4, 5, 6})});
    PushSequence(object, 0x7FE0, 0x0010, {table, fragment}, kOB);
  } else {
    object.Push(Element(0x7FE0, 0x0010, {1, 2, 3, 4, 5, 6, 7, 8}, kOW));
  }
}

// The expected text comes from an object that no writer has touched.
std::string Sample(bool encapsulated) {
  DICOMDataObject object;
  FillSample(object, encapsulated);
  return Describe(&object);
}

enum class Syntax { kImplicitLE, kExplicitLE, kExplicitBE };

TEST(DataSetRoundTrip, StaticWritersAndReaders) {
  const struct {
    const char* Name;
    Syntax Kind;
    bool Encapsulated;
  } cases[] = {
      {"implicit little endian", Syntax::kImplicitLE, false},
      {"explicit little endian", Syntax::kExplicitLE, false},
      {"explicit little endian, fragments", Syntax::kExplicitLE, true},
      {"explicit big endian", Syntax::kExplicitBE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Codec codec;
    Sink out;
    DICOMDataObject object;
    FillSample(object, c.Encapsulated);
    int encoded = c.Kind == Syntax::kImplicitLE   ? codec.ImplicitLittleEndian_Encode(&object, out)
                  : c.Kind == Syntax::kExplicitLE ? codec.ExplicitLittleEndian_Encode(&object, out)
                                                  : codec.ExplicitBigEndian_Encode(&object, out);
    ASSERT_EQ(encoded, 1);
    // Encoding drains the object, which is why the comparison below uses Sample.
    EXPECT_EQ(object.Pop(), nullptr);
    Reports reports;  // a sound stream reports nothing
    Source in(OutputOf(out));
    DICOMDataObject back;
    int decoded = c.Kind == Syntax::kImplicitLE   ? codec.ImplicitLittleEndian_Parse(*in.Buffer, &back)
                  : c.Kind == Syntax::kExplicitLE ? codec.ExplicitLittleEndian_Parse(*in.Buffer, &back)
                                                  : codec.ExplicitBigEndian_Parse(*in.Buffer, &back);
    ASSERT_EQ(decoded, 1) << reports.Joined();
    EXPECT_EQ(reports.Joined(), "");
    // Comparing the texts checks tags, VRs, lengths, bytes and nesting in one step.
    EXPECT_EQ(Describe(&back), Sample(c.Encapsulated));
  }
}

TEST(DataSetRoundTrip, DynamicWriterAndReaderInEveryTransferSyntax) {
  const struct {
    const char* UID;
    bool Encapsulated;
  } cases[] = {
      {"1.2.840.10008.1.2", false},
      {"1.2.840.10008.1.2.1", false},
      {"1.2.840.10008.1.2.2", false},
      {"1.2.840.10008.1.2.4.50", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.UID);
    std::string uid(c.UID);
    // Three of the UIDs have an odd number of characters, 17 or 19, and get a null to make the
    // length even; the last has 22 and stays as it is.
    if (uid.size() & 1) uid.push_back('\0');
    // Adds group 0002 with the transfer syntax UID in front of the sample, so that the syntax
    // travels with the data.
    auto fill = [&](DICOMObject& object) {
      object.Push(Element(0x0002, 0x0001, {0x00, 0x01}, kOB));
      object.Push(Text(0x0002, 0x0010, uid, kUI));
      FillSample(object, c.Encapsulated);
    };
    Codec codec;
    Sink out;
    DICOMDataObject object;
    fill(object);
    // No syntax is passed in the call; the UID inside the object has to select it, and the reader
    // must find it again in the stream.
    ASSERT_EQ(codec.Dynamic_Encode(&object, out, 101), 1);
    Reports reports;
    Source in(OutputOf(out));
    DICOMDataObject back;
    ASSERT_EQ(codec.Dynamic_Parse(*in.Buffer, &back, 101), 1) << reports.Joined();
    EXPECT_EQ(reports.Joined(), "");
    DICOMDataObject expected;
    // The second fill gives the same elements as the first, padded UID included, so the two texts
    // must match in group 0002 as well.
    fill(expected);
    EXPECT_EQ(Describe(&back), Describe(&expected));
  }
}

}  // namespace
