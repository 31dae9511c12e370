// The static writers: implicit and explicit VR in the target's output byte order, and
// the fragments of encapsulated pixel data. Values are held little endian; in big endian
// they are converted by their VR as they are written.
#include <cstring>
#include <new>

#include "core/ElementOps.h"
#include "encoding/DataSetCodec.h"

namespace {

constexpr uint16_t kSQ = VRCodeOf('S', 'Q');
constexpr uint16_t kUN = VRCodeOf('U', 'N');
constexpr uint16_t kOB = VRCodeOf('O', 'B');

bool IsPixelData(const VR* v) { return Tag::kPixelData.Is(v->Group, v->Element); }

// The value bytes as held and the zero pad of an odd length. An element whose value
// memory was never obtained still gets as many bytes as its header announced. With
// `handOver` (the element is destroyed next) a large value the element owns moves into
// the target as it is.
void WriteValueBytes(Buffer& target, VR* v, bool handOver) {
  if (v->Length != 0 && v->Data) {
    if (handOver && v->OwnsData && v->Length >= kLargeValueBytes &&
        target.AdoptOutput(static_cast<unsigned char*>(v->Data), v->Length))
      v->Data = nullptr;
    else
      target.WriteBytes(v->Data, v->Length);
  } else if (v->Length != 0) {
    static const unsigned char kZeros[256] = {};
    for (uint32_t left = v->Length; left != 0;) {
      uint32_t piece = left < sizeof kZeros ? left : static_cast<uint32_t>(sizeof kZeros);
      target.WriteBytes(kZeros, piece);
      left -= piece;
    }
  }
  if (v->Length & 1) target.WriteUInt8(0);
}

}  // namespace

void DataSetCodec::WriteItemHeader(Buffer& target, uint16_t element, uint32_t length) {
  target.WriteUInt16(kItemGroup);
  target.WriteUInt16(element);
  target.WriteUInt32(length);
}

int DataSetCodec::Implicit_Encode(DICOMObject* object, Buffer& target) {
  return EncodeLevel(Syntax::kImplicit, object, target);
}

int DataSetCodec::Explicit_Encode(DICOMObject* object, Buffer& target) {
  return EncodeLevel(Syntax::kExplicit, object, target);
}

int DataSetCodec::EncodeLevel(Syntax syntax, DICOMObject* object, Buffer& target) {
  if (!object) return 0;
  GroupLengthMark mark;
  while (VR* v = object->Pop()) {
    if (v->Element == 0) {
      CloseGroupLength(target, mark);
      // Of the group lengths only the command group's is written.
      if (v->Group == 0x0000) WriteGroupLength(syntax, v, target, mark);
    } else {
      WriteElement(syntax, v, target, true);
    }
    delete v;
  }
  CloseGroupLength(target, mark);
  return 1;
}

uint16_t DataSetCodec::WrittenVR(const VR* v) const {
  uint16_t vr = v->VRCode;
  if (!vr && Dictionary) vr = Dictionary->LookupTag(v->Group, v->Element);
  if (!vr) vr = kUN;
  if (v->SequenceItems) {
    // Items need an undefined length, which only the long form can carry.
    if (!IsPixelData(v)) return kSQ;
    return ExplicitLongForm(vr) ? vr : kOB;
  }
  if (vr == kSQ && v->Length != 0) return kUN;
  // A value too long for a 16-bit length (implicit data can hold one) goes as UN.
  if (!ExplicitLongForm(vr) && static_cast<uint64_t>(v->Length) + (v->Length & 1) > 0xFFFF) return kUN;
  return vr;
}

// The element is about to be destroyed; a value it only borrows is converted in a copy
// of its own.
void DataSetCodec::ToBigEndian(VR* v) {
  if (v->SequenceItems || v->Length == 0 || !v->Data) return;
  v->VRCode = WrittenVR(v);
  if (!v->OwnsData) {
    unsigned char* copy = new (std::nothrow) unsigned char[v->Length];
    if (!copy) return;
    std::memcpy(copy, v->Data, v->Length);
    v->Data = copy;
    v->OwnsData = 1;
  }
  SwapValueByVR(v);
}

bool DataSetCodec::BytesUnderSequenceTag(const VR* v) const {
  if (v->SequenceItems || v->Length == 0 || v->VRCode == kUN) return false;
  return v->VRCode == kSQ || (Dictionary && Dictionary->LookupTag(v->Group, v->Element) == kSQ);
}

void DataSetCodec::WriteElement(Syntax syntax, VR* v, Buffer& target, bool handOver) {
  if (syntax == Syntax::kImplicit && BytesUnderSequenceTag(v)) return;
  const bool hasItems = v->SequenceItems != nullptr;
  if (target.OutputOrder() == kBigEndian) ToBigEndian(v);
  const uint32_t length = hasItems ? kUndefinedLength : v->Length + (v->Length & 1);
  target.WriteUInt16(v->Group);
  target.WriteUInt16(v->Element);
  if (syntax == Syntax::kImplicit) {
    target.WriteUInt32(length);
  } else {
    const uint16_t vr = WrittenVR(v);
    const unsigned char letters[2] = {static_cast<unsigned char>(vr >> 8), static_cast<unsigned char>(vr)};
    target.WriteBytes(letters, 2);
    if (ExplicitLongForm(vr)) {
      target.WriteUInt16(0);
      target.WriteUInt32(length);
    } else {
      target.WriteUInt16(static_cast<uint16_t>(length));
    }
  }
  if (hasItems)
    WriteSequenceItems(syntax, v, target);
  else
    WriteValueBytes(target, v, handOver);
}

void DataSetCodec::WriteSequenceItems(Syntax syntax, VR* v, Buffer& target) {
  if (IsPixelData(v)) {
    Encapsulated_Encode(v->SequenceItems, target);
    return;
  }
  Array<DICOMObject*>& items = *v->SequenceItems;
  for (uint32_t i = 0; i < items.Count(); ++i) {
    WriteItemHeader(target, kItem, kUndefinedLength);
    if (DICOMObject* item = items.Get(i)) {
      if (syntax == Syntax::kImplicit)
        Implicit_Encode(item, target);
      else
        Explicit_Encode(item, target);
    }
    WriteItemHeader(target, kItemDelimiter, 0);
  }
  WriteItemHeader(target, kSequenceDelimiter, 0);
}

int DataSetCodec::Encapsulated_Encode(Array<DICOMObject*>* items, Buffer& target) {
  for (uint32_t i = 0; items && i < items->Count(); ++i) {
    DICOMObject* item = items->Get(i);
    if (!item) continue;
    // Each item holds one fragment; whatever comes before it in tag order is dropped.
    while (VR* e = item->Pop()) {
      const bool fragment = e->Group == kItemGroup && e->Element == kItem;
      if (fragment) {
        WriteItemHeader(target, kItem, e->Length + (e->Length & 1));
        WriteValueBytes(target, e, true);
      }
      delete e;
      if (fragment) break;
    }
  }
  WriteItemHeader(target, kSequenceDelimiter, 0);
  return 1;
}

void DataSetCodec::WriteGroupLength(Syntax syntax, VR* v, Buffer& target, GroupLengthMark& mark) {
  const bool marked = v->Length == 4 && !v->SequenceItems && v->Data;
  if (marked) {
    // As held, before the writing converts it.
    const unsigned char* b = static_cast<const unsigned char*>(v->Data);
    mark.Value = 0;
    for (int k = 0; k < 4; ++k) mark.Value |= static_cast<uint32_t>(b[k]) << (8 * k);
  }
  WriteElement(syntax, v, target);
  if (!marked) return;
  mark.Active = true;
  mark.ValueOrder = target.OutputOrder();
  mark.ValueOffset = target.OutputCount() - 4;
  mark.Start = target.OutputCount();
}

void DataSetCodec::CloseGroupLength(Buffer& target, GroupLengthMark& mark) {
  if (!mark.Active) return;
  mark.Active = false;
  const uint32_t written = static_cast<uint32_t>(target.OutputCount() - mark.Start);
  if (written != mark.Value) target.PatchOutput32(mark.ValueOffset, written, mark.ValueOrder);
}
