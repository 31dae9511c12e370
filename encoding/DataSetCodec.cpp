/*
 * Parses and writes DICOM data sets over a Buffer: the entry points fix the byte order and hand on
 * to the implicit or explicit routines, and the rest are the steps for reading one element. A
 * Cursor carries the source with a bound on what may be read, and a LevelState carries the last
 * tag and the remaining group length that each new header is checked against. Steps return 0 to
 * stop the parse; some faults are only reported, and the result of ReportError then decides
 * whether parsing goes on.
 */
#include "encoding/DataSetCodec.h"

#include <cstdio>

#include "core/ByteOrder.h"
#include "core/ElementOps.h"
#include "core/ReportError.h"

DataSetCodec::DataSetCodec() = default;

DataSetCodec::~DataSetCodec() {
  if (OwnsDictionary) delete Dictionary;
}

// By the Buffer contract -1 means the medium has ended, so reads on the codec itself get only
// bytes already queued in it.
int DataSetCodec::ReadMedium(unsigned char*, uint32_t) { return -1; }

int DataSetCodec::WriteMedium(const unsigned char*, uint32_t) { return 0; }

void DataSetCodec::SetDictionary(RTC* dictionary, int owned) {
  // Passing the dictionary already held only changes its ownership; freeing it here would leave
  // Dictionary dangling.
  if (OwnsDictionary && Dictionary != dictionary) delete Dictionary;
  Dictionary = dictionary;
  OwnsDictionary = owned;
}

// Entry points that fix the byte order first.

int DataSetCodec::ImplicitLittleEndian_Parse(Buffer& source, DICOMObject* target) {
  // The order stays set on the source after the call returns.
  source.SetInputOrder(kLittleEndian);
  return Implicit_Parse(source, target);
}

int DataSetCodec::ExplicitLittleEndian_Parse(Buffer& source, DICOMObject* target) {
  source.SetInputOrder(kLittleEndian);
  return Explicit_ParseRaw(source, target);
}

int DataSetCodec::ExplicitBigEndian_Parse(Buffer& source, DICOMObject* target) {
  source.SetInputOrder(kBigEndian);
  return Explicit_ParseRaw(source, target);
}

int DataSetCodec::ImplicitLittleEndian_Encode(DICOMObject* object, Buffer& target) {
  target.SetOutputOrder(kLittleEndian);
  return Implicit_Encode(object, target);
}

int DataSetCodec::ExplicitLittleEndian_Encode(DICOMObject* object, Buffer& target) {
  target.SetOutputOrder(kLittleEndian);
  return Explicit_Encode(object, target);
}

int DataSetCodec::ExplicitBigEndian_Encode(DICOMObject* object, Buffer& target) {
  target.SetOutputOrder(kBigEndian);
  return Explicit_Encode(object, target);
}

// Shared reader steps.

uint64_t DataSetCodec::SourceLimit(Buffer& source) { return source.InputCount() + source.MediumRemaining(); }

bool DataSetCodec::Read16(Cursor& at, uint16_t& value) {
  // The bound is tested before the stream, so a read cannot run past it even when more bytes are
  // queued. Consumed moves only on success.
  if (at.Left() < 2 || !at.In.TryReadUInt16(value)) return false;
  at.Consumed += 2;
  return true;
}

bool DataSetCodec::Read32(Cursor& at, uint32_t& value) {
  if (at.Left() < 4 || !at.In.TryReadUInt32(value)) return false;
  at.Consumed += 4;
  return true;
}

bool DataSetCodec::ReadRaw(Cursor& at, unsigned char* bytes, uint32_t count) {
  if (at.Left() < count || !at.In.ReadBytes(bytes, count)) return false;
  at.Consumed += count;
  return true;
}

bool DataSetCodec::SkipRaw(Cursor& at, uint32_t count) {
  // Unlike the fixed-size reads, a skip that fails may already have taken bytes from the stream,
  // and Consumed does not count them.
  if (at.Left() < count || !at.In.Skip(count)) return false;
  at.Consumed += count;
  return true;
}

int DataSetCodec::ReadHeader16(Cursor& at, uint16_t& value, uint32_t tag) {
  if (Read16(at, value)) return 1;
  ReportError(2, codec_text::kTruncatedHeader, static_cast<int>(tag));
  return 0;
}

int DataSetCodec::ReadHeader32(Cursor& at, uint32_t& value, uint32_t tag) {
  if (Read32(at, value)) return 1;
  ReportError(2, codec_text::kTruncatedHeader, static_cast<int>(tag));
  return 0;
}

int DataSetCodec::ReadHeaderBytes(Cursor& at, unsigned char* bytes, uint32_t count, uint32_t tag) {
  if (ReadRaw(at, bytes, count)) return 1;
  ReportError(2, codec_text::kTruncatedHeader, static_cast<int>(tag));
  return 0;
}

int DataSetCodec::CheckGroupOrder(LevelState& state, uint16_t group, const char* text) {
  if (group >= state.LastGroup) return 1;
  uint32_t last = TagOf(state.LastGroup, state.LastElement);
  // A non-zero answer from ReportError refuses the data set; zero tolerates the disorder. The tag
  // reported is the last accepted one, not the offender.
  return ReportError(2, text, static_cast<int>(last)) ? 0 : 1;
}

void DataSetCodec::EnterGroup(LevelState& state, uint16_t group) {
  if (group == state.LastGroup) return;
  state.LastGroup = group;
  state.LastElement = 0;
  // No 32-bit length exceeds this value, so CheckLength applies no group limit until
  // CaptureGroupLength stores one.
  state.GroupLength = 0xFFFFFFFF;
}

int DataSetCodec::CheckElementOrder(LevelState& state, uint16_t element, const char* text) {
  if (element < state.LastElement) {
    uint32_t last = TagOf(state.LastGroup, state.LastElement);
    if (ReportError(2, text, static_cast<int>(last))) return 0;
  }
  // A tolerated step back lowers the mark too: after 0x0020 then 0x0010, element 0x0018 passes
  // without a report.
  state.LastElement = element;
  return 1;
}

int DataSetCodec::ReadExplicitLength(Cursor& at, const unsigned char letters[2], uint16_t& vrCode, uint32_t& length,
                                     uint32_t tag) {
  // The first letter goes in the high byte.
  vrCode = LoadBE16(letters);
  // The long form has two reserved bytes, read and dropped, then a 32-bit length; the short form
  // has a 16-bit length alone.
  if (ExplicitLongForm(vrCode)) {
    unsigned char reserved[2];
    return ReadHeaderBytes(at, reserved, 2, tag) && ReadHeader32(at, length, tag);
  }
  uint16_t shortLength = 0;
  if (!ReadHeader16(at, shortLength, tag)) return 0;
  length = shortLength;
  return 1;
}

bool DataSetCodec::Available(Cursor& at, uint64_t count) {
  if (count > at.Left()) return false;
  // Most values are already queued; ask about the medium only when they are not.
  return count <= at.In.InputCount() || count <= SourceLimit(at.In);
}

int DataSetCodec::LengthFits(Cursor& at, uint32_t tag, uint32_t length, const char* text) {
  // The sum is 64-bit so that 0xFFFFFFFF rounds up to 0x100000000 and does not wrap to 0. A length
  // of 5 needs 6 bytes.
  if (Available(at, static_cast<uint64_t>(length) + (length & 1))) return 1;
  ReportError(2, text, static_cast<int>(tag));
  ReportError(2, codec_text::kLengthValue, static_cast<int>(length));
  return 0;
}

int DataSetCodec::CheckLength(Cursor& at, const LevelState& state, uint32_t tag, uint32_t length, const char* text) {
  if (!LengthFits(at, tag, length, text)) return 0;
  bool tooLong = length > state.GroupLength;
  if (!tooLong && !(length & 1)) return 1;
  int hooked = ReportError(2, text, static_cast<int>(tag));
  ReportError(2, codec_text::kLengthValue, static_cast<int>(length));
  if (tooLong) ReportError(2, codec_text::kGroupLengthValue, static_cast<int>(state.GroupLength));
  // Missing bytes have already failed above; an odd or over-long value is refused only under all
  // three conditions. With ReportError non-zero and a group length of 500, 70000 is refused, while
  // 600 is reported and read.
  if (hooked && length > 0xFFFF && state.GroupLength != 0) return 0;
  ReportError(2, codec_text::kContinuing, 0);
  return 1;
}

// Zero tells ReadValue that nothing was handled and it must read the value itself; positive means
// done, negative means failed.
int DataSetCodec::ReadValueInPart(Cursor&, VR&, uint32_t) { return 0; }

int DataSetCodec::ReadValue(Cursor& at, VR& v, uint32_t length, uint32_t tag, const char* text) {
  if (length == 0) return 1;
  // A large value that arrived in a chunk of its own (see the P-DATA-TF receive) becomes
  // the element's value where it lies.
  const uint64_t rounded = uint64_t{length} + (length & 1);
  // A length of 0xFFFFFFFF rounds past 32 bits, and the cast below would turn it into 0.
  if (rounded <= 0xFFFFFFFFu) {
    int part = ReadValueInPart(at, v, static_cast<uint32_t>(rounded));
    if (part > 0) return 1;
    if (part < 0) {
      ReportError(2, text, static_cast<int>(tag));
      ReportError(2, codec_text::kLengthValue, static_cast<int>(length));
      return 0;
    }
  }
  if (rounded >= kLargeValueBytes && rounded <= 0xFFFFFFFFu && rounded <= at.Left()) {
    if (unsigned char* held = at.In.TakeInputChunk(static_cast<uint32_t>(rounded))) {
      v.ReAlloc(0);
      v.Data = held;
      // The padding byte counts as part of the value: a length of 65537 gives 65538.
      // TakeInputChunk has consumed the bytes from the buffer, so the cursor is advanced by hand.
      v.Length = static_cast<uint32_t>(rounded);
      at.Consumed += rounded;
      return 1;
    }
  }
  if (!v.ReAlloc(length) || !v.Data) return 0;
  if (ReadRaw(at, static_cast<unsigned char*>(v.Data), v.Length)) return 1;
  // The medium delivered less than it promised.
  ReportError(2, text, static_cast<int>(tag));
  ReportError(2, codec_text::kLengthValue, static_cast<int>(length));
  return 0;
}

void DataSetCodec::HoldLittleEndian(const Buffer& source, VR* v) {
  // Values are held little endian whatever the source order. A second call on the same value would
  // swap it back.
  if (source.InputOrder() == kBigEndian) SwapValueByVR(v);
}

void DataSetCodec::CaptureGroupLength(LevelState& state, const VR& v, uint32_t length) {
  const unsigned char* bytes = static_cast<const unsigned char*>(v.Data);
  if (!bytes) return;
  uint32_t n = length < 4 ? length : 4;
  uint32_t value = 0;
  // Assembles the number low byte first, so a big-endian value must have passed through
  // HoldLittleEndian before. Bytes 10 01 00 00 (hex) give 272; with fewer than four, the high
  // bytes stay zero.
  for (uint32_t i = 0; i < n; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  state.GroupLength = value;
}

int DataSetCodec::PushElement(DICOMObject* target, VR* v) {
  if (target->Push(v)) return 1;
  // A refused element is destroyed here, so the caller must not use v after a 0.
  delete v;
  return 0;
}

int DataSetCodec::DepthAllowed(int depth, uint32_t tag) {
  // The limit itself still passes; one level deeper is reported and refused, which bounds the
  // nesting a data set can demand.
  if (depth <= 2 * kMaxSequenceDepth) return 1;
  ReportError(2, codec_text::kNestingTooDeep, static_cast<int>(tag));
  return 0;
}
