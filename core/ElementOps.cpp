#include "core/ElementOps.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/ByteOrder.h"
#include "core/VRTable.h"

namespace {

// An element with a tag and no value.
VR* EmptyElement(uint16_t group, uint16_t element) { return new (std::nothrow) VR(group, element, 0, false); }

// A new element with an owned, zero-padded value of `length` rounded up to even; none
// when memory runs out (the element constructor reports the value's failure).
VR* ElementWithValue(uint16_t group, uint16_t element, uint32_t length) {
  VR* v = new (std::nothrow) VR(group, element, length, true);
  if (v && length && !v->Data) {
    delete v;
    return nullptr;
  }
  return v;
}

}  // namespace

VR* MakeUIDElement(const UID* uid, uint16_t group, uint16_t element) {
  if (!uid) return EmptyElement(group, element);
  uint32_t n = std::min<uint32_t>(uid->Length, 64);
  VR* v = ElementWithValue(group, element, n);
  if (!v || n == 0) return v;
  char* text = static_cast<char*>(v->Data);
  std::memset(text, 0, v->Length);
  std::memcpy(text, uid->Text, n);
  // Trailing spaces are padding, not part of the UID.
  uint32_t kept = n;
  while (kept > 0 && text[kept - 1] == ' ') text[--kept] = 0;
  v->Length = kept + (kept & 1);
  return v;
}

VR* CloneElement(const VR* v) {
  if (!v) return nullptr;
  if (v->Length == 0 || !v->Data) return EmptyElement(v->Group, v->Element);
  VR* copy = ElementWithValue(v->Group, v->Element, v->Length);
  if (copy) std::memcpy(copy->Data, v->Data, v->Length);
  return copy;
}

int ElementToUID(UID& uid, const VR* v) {
  if (!v || !v->Data || v->Length > 64) return 0;
  std::memset(uid.Text, 0, sizeof uid.Text);
  std::memcpy(uid.Text, v->Data, v->Length);
  uid.Length = v->Length;
  if (uid.Length == 0) return 1;
  char last = uid.Text[uid.Length - 1];
  // A UID ends in a digit or a dot; anything else there is the pad byte.
  if ((last >= '0' && last <= '9') || last == '.') return 1;
  uid.Resize(uid.Length - 1);
  return 1;
}

VR* MakeTagListElement(uint16_t element, DICOMObject* object, uint16_t group) {
  if (!object) return EmptyElement(group, element);
  // The object is read out (which yields its elements in tag order) into a holding
  // object and then refilled from it, dropping the group lengths.
  DICOMDataObject held;
  uint32_t count = 0;
  while (VR* v = object->Pop()) {
    if (v->Element != 0) ++count;
    if (!held.Push(v)) delete v;
  }
  VR* list = ElementWithValue(group, element, 4 * count);
  unsigned char* out = list ? static_cast<unsigned char*>(list->Data) : nullptr;
  uint32_t offset = 0;
  while (VR* v = held.Pop()) {
    if (v->Element == 0) {
      delete v;
      continue;
    }
    if (out && offset + 4 <= list->Length) {
      StoreLE16(out + offset, v->Group);
      StoreLE16(out + offset + 2, v->Element);
      offset += 4;
    }
    if (!object->Push(v)) delete v;
  }
  return list;
}

int TagListToElements(const VR* list, DICOMObject* target) {
  if (!list || !list->Data || list->Length == 0 || !target) return 0;
  const unsigned char* b = static_cast<const unsigned char*>(list->Data);
  for (uint32_t offset = 0; offset + 4 <= list->Length; offset += 4) {
    VR* v = EmptyElement(LoadLE16(b + offset), LoadLE16(b + offset + 2));
    if (v && !target->Push(v)) delete v;
  }
  return 1;
}

void SwapValueByVR(VR* v) {
  if (!v || !v->Data) return;
  const uint32_t unit = VRPropertiesOf(v->VRCode).NumberSize;
  if (unit == 0) return;
  unsigned char* b = static_cast<unsigned char*>(v->Data);
  // Whole units only; a trailing part of a unit is left as it is.
  for (uint32_t offset = 0; offset + unit <= v->Length; offset += unit) std::reverse(b + offset, b + offset + unit);
}
