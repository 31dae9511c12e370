#pragma once
// Data sets built element by element for the dump tests: values as bytes, little endian
// numbers, sequences with items, encapsulated pixel data.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/DICOMObject.h"
#include "core/VR.h"

namespace fixtures {

using Bytes = std::vector<unsigned char>;

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Each number in `size` bytes, little endian.
inline Bytes LE(std::initializer_list<uint64_t> numbers, unsigned size) {
  Bytes b;
  for (uint64_t n : numbers)
    for (unsigned i = 0; i < size; ++i) b.push_back(static_cast<unsigned char>(n >> (8 * i)));
  return b;
}

template <class T>
Bytes Floats(std::initializer_list<T> numbers) {
  Bytes b;
  for (T n : numbers) {
    unsigned char bytes[sizeof n];
    std::memcpy(bytes, &n, sizeof n);
    b.insert(b.end(), bytes, bytes + sizeof n);
  }
  return b;
}

constexpr uint16_t Code(const char* s) { return s[0] ? VRCodeOf(s[0], s[1]) : 0; }

// An element with `value` (padded to even with a zero, as every element is) and the VR
// its stream would have given ("" for none).
inline VR* Element(uint16_t group, uint16_t element, const Bytes& value, const char* vr = "") {
  VR* v = new VR(group, element, static_cast<uint32_t>(value.size()), !value.empty());
  if (!value.empty()) std::memcpy(v->Data, value.data(), value.size());
  v->VRCode = Code(vr);
  return v;
}

inline DICOMDataObject* Item(std::initializer_list<VR*> elements) {
  auto* item = new DICOMDataObject;
  for (VR* v : elements) item->Push(v);
  return item;
}

// Pushes a sequence element and its items onto `object`.
inline void PushSequence(DICOMObject& object, uint16_t group, uint16_t element,
                         std::initializer_list<DICOMDataObject*> items) {
  object.Push(Element(group, element, {}, "SQ"));
  for (DICOMDataObject* item : items) object.PushSequenceItem(item);
}

// Pixel data as fragments: the offset table first, then each fragment, each an item.
inline void PushFragments(DICOMObject& object, std::initializer_list<Bytes> fragments) {
  object.Push(Element(0x7FE0, 0x0010, {}, "OB"));
  for (const Bytes& f : fragments) object.PushSequenceItem(Item({Element(0xFFFE, 0xE000, f)}));
}

}  // namespace fixtures
