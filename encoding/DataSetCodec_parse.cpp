// The static readers: implicit and explicit VR in either byte order, and the fragments
// of encapsulated pixel data.
#include "core/ReportError.h"
#include "encoding/DataSetCodec.h"

namespace {

constexpr uint32_t kPixelData = 0x7FE00010;
constexpr uint16_t kSQ = VRCodeOf('S', 'Q');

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
  return ParseLevel(Syntax::Implicit, source, target, 0);
}

int DataSetCodec::Explicit_ParseRaw(Buffer& source, DICOMObject* target) {
  return ParseLevel(Syntax::Explicit, source, target, 0);
}

int DataSetCodec::ParseLevel(Syntax syntax, Buffer& source, DICOMObject* target, int depth) {
  if (!target) return 0;
  const bool isExplicit = syntax == Syntax::Explicit;
  const ReaderTexts& texts = isExplicit ? kExplicitTexts : kImplicitTexts;
  LevelState state;
  // A big-endian stream may begin with little-endian meta groups (0000 to 0002): group
  // numbers are read little endian until the first one above 2 shows the switch.
  bool switchPending = false;
  if (isExplicit && source.InputOrder == 2) {
    source.InputOrder = 1;
    switchPending = true;
  }
  while (source.MoreInput()) {
    uint16_t group = 0, element = 0;
    if (!ReadHeader16(source, group, TagOf(state.LastGroup, state.LastElement))) return 0;
    if (switchPending && group > 2) {
      group = Swap16(group);
      source.InputOrder = 2;
      switchPending = false;
    }
    if (!ReadHeader16(source, element, TagOf(state.LastGroup, state.LastElement))) return 0;
    if (!CheckGroupOrder(state, group, texts.GroupOrder)) return 0;
    EnterGroup(state, group);
    if (!CheckElementOrder(state, element, texts.ElementOrder)) return 0;
    const uint32_t tag = TagOf(group, element);

    if (group == kItemGroup) {
      int r = ParseItem(syntax, source, target, element, state, depth, texts.ItemLength);
      if (r == 0) return 0;
      if (r == 2) return 1;  // a delimiter ends this level
      continue;
    }

    uint32_t length = 0;
    uint16_t vrCode = 0;
    if (isExplicit && group == 0x0000) {
      // The command group is implicit VR little endian in every stream.
      int order = source.InputOrder;
      source.InputOrder = 1;
      int read = ReadHeader32(source, length, tag);
      source.InputOrder = order;
      if (!read) return 0;
      if (order == 2) element = Swap16(element);
      VR* v = new VR(group, element, 0, false);
      if (length != 0) {
        if (!CheckLength(source, state, tag, length, codec_text::kExplicitCommandLength) ||
            !ReadValue(source, *v, length, tag, codec_text::kExplicitCommandLength)) {
          delete v;
          return 0;
        }
      }
      if (!PushElement(target, v)) return 0;
      continue;
    }
    if (isExplicit) {
      unsigned char letters[2];
      if (!ReadHeaderBytes(source, letters, 2, tag) || !ReadExplicitLength(source, letters, vrCode, length, tag))
        return 0;
    } else {
      if (!ReadHeader32(source, length, tag)) return 0;
    }

    VR* v = new VR(group, element, 0, false);
    v->VRCode = vrCode;
    if (!isExplicit && Dictionary) Dictionary->FillVRCode(v);

    // Undefined length is always a sequence (or pixel data fragments); a known length
    // is one only when the VR says SQ.
    if (length == kUndefinedLength || v->VRCode == kSQ) {
      if (!ParseSequence(syntax, source, target, v, length, depth, texts.ElementLength)) return 0;
      continue;
    }
    if (length != 0) {
      if (!CheckLength(source, state, tag, length, texts.ElementLength) ||
          !ReadValue(source, *v, length, tag, texts.ElementLength)) {
        delete v;
        return 0;
      }
      if (element == 0) CaptureGroupLength(state, *v, length);
    }
    if (!PushElement(target, v)) return 0;
  }
  return 1;
}

int DataSetCodec::ParseItem(Syntax syntax, Buffer& source, DICOMObject* target, uint16_t element,
                            const LevelState& state, int depth, const char* lengthText) {
  const uint32_t tag = TagOf(kItemGroup, element);
  uint32_t length = 0;
  if (!ReadHeader32(source, length, tag)) return 0;
  if (element == kSequenceDelimiter || element == kItemDelimiter) return 2;

  DICOMDataObject* item = nullptr;
  if (length == kUndefinedLength) {
    if (!DepthAllowed(depth + 1, tag)) return 0;
    item = new DICOMDataObject;
    if (!ParseLevel(syntax, source, item, depth + 1)) {
      delete item;
      return 0;
    }
  } else {
    if (!CheckLength(source, state, tag, length, lengthText)) return 0;
    if (element != kItem) {
      ReportError(2, codec_text::kSequenceParse, static_cast<int>(tag));
      return 0;
    }
    if (!DepthAllowed(depth + 1, tag)) return 0;
    item = new DICOMDataObject;
    if (length != 0) {
      // The item's bytes are read once and parsed from memory.
      VR block(tag >> 16, element, 0, false);
      if (!ReadValue(source, block, length, tag, lengthText)) {
        delete item;
        return 0;
      }
      MemoryBuffer bytes(static_cast<unsigned char*>(block.Data), block.Length, 0, source.InputOrder);
      if (!ParseLevel(syntax, bytes, item, depth + 1)) {
        delete item;
        return 0;
      }
    }
  }
  // An item with no sequence to go into (a stray item at the top) is dropped.
  if (!target->PushSequenceItem(item)) delete item;
  return 1;
}

int DataSetCodec::ParseSequence(Syntax syntax, Buffer& source, DICOMObject* target, VR* v,
                                uint32_t length, int depth, const char* lengthText) {
  const uint32_t tag = TagOf(v->Group, v->Element);
  if (length == kUndefinedLength) {
    if (!PushElement(target, v)) return 0;
    if (tag == kPixelData) return Encapsulated_Parse(source, target);
    if (!DepthAllowed(depth + 1, tag)) return 0;
    return ParseLevel(syntax, source, target, depth + 1);
  }
  if (!LengthFits(source, tag, length, lengthText) || !DepthAllowed(depth + 1, tag)) {
    delete v;
    return 0;
  }
  // The items are parsed from a copy of the value; the element itself keeps no value.
  VR block(v->Group, v->Element, 0, false);
  if (!ReadValue(source, block, length, tag, lengthText)) {
    delete v;
    return 0;
  }
  if (!PushElement(target, v)) return 0;
  if (length == 0) return 1;
  MemoryBuffer bytes(static_cast<unsigned char*>(block.Data), block.Length, 0, source.InputOrder);
  return ParseLevel(syntax, bytes, target, depth + 1);
}

int DataSetCodec::Encapsulated_Parse(Buffer& source, DICOMObject* target) {
  if (!target) return 0;
  while (source.MoreInput()) {
    uint16_t group = 0, element = 0;
    uint32_t length = 0;
    // A source that ends inside the fragments is reported as mis-encoded below.
    if (!Read16(source, group) || !Read16(source, element) || !Read32(source, length)) break;
    if (group == kItemGroup && element == kSequenceDelimiter) return 1;
    if (group == kItemGroup && element == kItem) {
      if (!Available(source, length)) break;
      if (length & 1) {
        ReportError(3, codec_text::kOddFragment, static_cast<int>(length));
        ReportError(3, codec_text::kOddFragmentTag, static_cast<int>(TagOf(group, element)));
      }
      VR* v = new VR(group, element, 0, false);
      if (length != 0) {
        if (!v->ReAlloc(length) || !v->Data) {
          delete v;
          return 0;
        }
        // Exactly the stated bytes: an odd fragment gets a zero pad of its own.
        if (!source.ReadBytes(v->Data, length)) {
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
    if (length != 0 && (!Available(source, length) || !source.Skip(length))) break;
  }
  ReportError(2, codec_text::kMisencodedPixelData, 0);
  return 0;
}
