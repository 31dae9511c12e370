// The static readers: implicit and explicit VR in either byte order, and the fragments
// of encapsulated pixel data.
#include "core/ByteOrder.h"
#include "core/ReportError.h"
#include "encoding/DataSetCodec.h"

namespace {

constexpr uint16_t kSQ = VRCodeOf('S', 'Q');
constexpr uint16_t kUN = VRCodeOf('U', 'N');

// The texts that differ between the two readers.
struct ReaderTexts {
  const char* GroupOrder;
  const char* ElementOrder;
  const char* ItemLength;
  const char* ElementLength;
};
const ReaderTexts kImplicitTexts = {codec_text::kImpGroupOrder, codec_text::kImpElementOrder,
                                    codec_text::kImplicitItemLength, codec_text::kImplicitLength};
// The explicit reader reports item lengths with the implicit reader's element text.
const ReaderTexts kExplicitTexts = {codec_text::kExpGroupOrder, codec_text::kExpElementOrder,
                                    codec_text::kImplicitLength, codec_text::kExplicitLength};

}  // namespace

int DataSetCodec::Implicit_Parse(Buffer& source, DICOMObject* target) {
  Cursor at(source);
  return ParseLevel(Syntax::kImplicit, at, target, 0);
}

int DataSetCodec::Explicit_ParseRaw(Buffer& source, DICOMObject* target) {
  Cursor at(source);
  return ParseLevel(Syntax::kExplicit, at, target, 0);
}

int DataSetCodec::ParseLevel(Syntax syntax, Cursor& at, DICOMObject* target, int depth) {
  if (!target) return 0;
  Buffer& source = at.In;
  const bool isExplicit = syntax == Syntax::kExplicit;
  const ReaderTexts& texts = isExplicit ? kExplicitTexts : kImplicitTexts;
  LevelState state;
  // A big-endian stream may begin with little-endian meta groups (0000 to 0002): group
  // numbers are read little endian until the first one above 2 shows the switch.
  bool switchPending = false;
  if (isExplicit && source.InputOrder() == kBigEndian) {
    source.SetInputOrder(kLittleEndian);
    switchPending = true;
  }
  while (MoreWithin(at)) {
    uint16_t group = 0, element = 0;
    if (!ReadHeader16(at, group, TagOf(state.LastGroup, state.LastElement))) return 0;
    if (switchPending && group > kMetaGroup) {
      group = SwapUInt16(group);
      source.SetInputOrder(kBigEndian);
      switchPending = false;
    }
    if (!ReadHeader16(at, element, TagOf(state.LastGroup, state.LastElement))) return 0;
    if (!CheckGroupOrder(state, group, texts.GroupOrder)) return 0;
    EnterGroup(state, group);
    if (!CheckElementOrder(state, element, texts.ElementOrder)) return 0;
    const uint32_t tag = TagOf(group, element);

    if (group == kItemGroup) {
      ItemResult r = ParseItem(syntax, at, target, element, state, depth, texts.ItemLength);
      if (r == kItemFailed) return 0;
      if (r == kLevelEnds) return 1;
      continue;
    }

    uint32_t length = 0;
    uint16_t vrCode = 0;
    if (isExplicit && group == 0x0000) {
      // The command group is implicit VR little endian in every stream.
      const ByteOrder order = source.InputOrder();
      source.SetInputOrder(kLittleEndian);
      int read = ReadHeader32(at, length, tag);
      source.SetInputOrder(order);
      if (!read) return 0;
      if (order == kBigEndian) element = SwapUInt16(element);
      VR* v = new VR(group, element, 0, false);
      if (length != 0) {
        if (!CheckLength(at, state, tag, length, codec_text::kExplicitCommandLength) ||
            !ReadValue(at, *v, length, tag, codec_text::kExplicitCommandLength)) {
          delete v;
          return 0;
        }
      }
      if (!PushElement(target, v)) return 0;
      continue;
    }
    if (isExplicit) {
      unsigned char letters[2];
      if (!ReadHeaderBytes(at, letters, 2, tag) || !ReadExplicitLength(at, letters, vrCode, length, tag)) return 0;
    } else {
      if (!ReadHeader32(at, length, tag)) return 0;
    }

    VR* v = new VR(group, element, 0, false);
    v->VRCode = vrCode;
    if (!isExplicit && Dictionary) Dictionary->FillVRCode(v);

    // Undefined length is always a sequence (or pixel data fragments); a known length
    // is one only when the VR says SQ.
    if (length == kUndefinedLength || v->VRCode == kSQ) {
      if (!ParseSequence(syntax, at, target, v, length, depth, texts.ElementLength)) return 0;
      continue;
    }
    if (length != 0) {
      if (!CheckLength(at, state, tag, length, texts.ElementLength) ||
          !ReadValue(at, *v, length, tag, texts.ElementLength)) {
        delete v;
        return 0;
      }
      HoldLittleEndian(source, v);
      if (element == 0) CaptureGroupLength(state, *v, length);
    }
    if (!PushElement(target, v)) return 0;
  }
  return 1;
}

int DataSetCodec::ParseNested(Syntax syntax, ByteOrder order, Cursor& at, DICOMObject* target, int depth,
                              uint32_t length, uint32_t tag, const char* lengthText) {
  const ByteOrder callerOrder = at.In.InputOrder();
  const uint64_t callerEnd = at.End;
  // A known length has passed LengthFits: its end lies within the caller's.
  if (length != kUndefinedLength) at.End = at.Consumed + length + (length & 1);
  at.In.SetInputOrder(order);
  int parsed = ParseLevel(syntax, at, target, depth);
  at.In.SetInputOrder(callerOrder);
  if (parsed && length != kUndefinedLength && at.Consumed != at.End &&
      !SkipRaw(at, static_cast<uint32_t>(at.End - at.Consumed))) {
    // The medium delivered less than it promised.
    ReportError(2, lengthText, static_cast<int>(tag));
    ReportError(2, codec_text::kLengthValue, static_cast<int>(length));
    parsed = 0;
  }
  at.End = callerEnd;
  return parsed;
}

DataSetCodec::ItemResult DataSetCodec::ParseItem(Syntax syntax, Cursor& at, DICOMObject* target, uint16_t element,
                                                 const LevelState& state, int depth, const char* lengthText) {
  const uint32_t tag = TagOf(kItemGroup, element);
  uint32_t length = 0;
  if (!ReadHeader32(at, length, tag)) return kItemFailed;
  if (element == kSequenceDelimiter || element == kItemDelimiter) return kLevelEnds;

  if (length != kUndefinedLength) {
    if (!CheckLength(at, state, tag, length, lengthText)) return kItemFailed;
    if (element != kItem) {
      ReportError(2, codec_text::kSequenceParse, static_cast<int>(tag));
      return kItemFailed;
    }
  }
  if (!DepthAllowed(depth + 1, tag)) return kItemFailed;
  DICOMDataObject* item = new DICOMDataObject;
  if (length != 0 && !ParseNested(syntax, at.In.InputOrder(), at, item, depth + 1, length, tag, lengthText)) {
    delete item;
    return kItemFailed;
  }
  // An item with no sequence to go into (a stray item at the top) is dropped.
  if (!target->PushSequenceItem(item)) delete item;
  return kItemRead;
}

int DataSetCodec::ParseSequence(Syntax syntax, Cursor& at, DICOMObject* target, VR* v, uint32_t length, int depth,
                                const char* lengthText) {
  const uint32_t tag = TagOf(v->Group, v->Element);
  if (length == kUndefinedLength) {
    // A UN value is in implicit VR little endian whatever the stream's syntax: one of
    // undefined length is a sequence whose items are read so.
    const bool unknownVR = v->VRCode == kUN && tag != Tag::kPixelData.Key();
    if (unknownVR) v->VRCode = kSQ;
    if (!PushElement(target, v)) return 0;
    if (tag == Tag::kPixelData.Key()) return ParseFragments(at, target);
    if (!DepthAllowed(depth + 1, tag)) return 0;
    if (unknownVR) return ParseNested(Syntax::kImplicit, kLittleEndian, at, target, depth + 1, length, tag, lengthText);
    return ParseNested(syntax, at.In.InputOrder(), at, target, depth + 1, length, tag, lengthText);
  }
  if (!LengthFits(at, tag, length, lengthText) || !DepthAllowed(depth + 1, tag)) {
    delete v;
    return 0;
  }
  // The element itself keeps no value: its items are read where they lie.
  if (!PushElement(target, v)) return 0;
  if (length == 0) return 1;
  return ParseNested(syntax, at.In.InputOrder(), at, target, depth + 1, length, tag, lengthText);
}

int DataSetCodec::Encapsulated_Parse(Buffer& source, DICOMObject* target) {
  Cursor at(source);
  return ParseFragments(at, target);
}

int DataSetCodec::ParseFragments(Cursor& at, DICOMObject* target) {
  if (!target) return 0;
  while (MoreWithin(at)) {
    uint16_t group = 0, element = 0;
    uint32_t length = 0;
    // A source that ends inside the fragments is reported as mis-encoded below.
    if (!Read16(at, group) || !Read16(at, element) || !Read32(at, length)) break;
    if (group == kItemGroup && element == kSequenceDelimiter) return 1;
    if (group == kItemGroup && element == kItem) {
      if (!Available(at, length)) break;
      if (length & 1) {
        ReportError(3, codec_text::kOddFragment, static_cast<int>(length));
        ReportError(3, codec_text::kOddFragmentTag, static_cast<int>(TagOf(group, element)));
      }
      VR* v = new VR(group, element, 0, false);
      const int part = length != 0 ? ReadValueInPart(at, *v, length) : 0;
      if (part < 0) {
        delete v;
        break;
      }
      if (length != 0 && part == 0) {
        if (!v->ReAlloc(length) || !v->Data) {
          delete v;
          return 0;
        }
        // Exactly the stated bytes: an odd fragment gets a zero pad of its own.
        if (!ReadRaw(at, static_cast<unsigned char*>(v->Data), length)) {
          delete v;
          break;
        }
        if (length & 1) static_cast<unsigned char*>(v->Data)[length] = 0;
      }
      DICOMDataObject* item = new DICOMDataObject;
      if (!item->Push(v)) delete v;
      if (!target->PushSequenceItem(item)) delete item;
      continue;
    }
    // Anything else among the fragments is dropped.
    if (length != 0 && (!Available(at, length) || !SkipRaw(at, length))) break;
  }
  ReportError(2, codec_text::kMisencodedPixelData, 0);
  return 0;
}
