#pragma once
// One DICOM data element in memory: tag, value bytes, who frees them, the value
// representation when known, and the items of a sequence.
//
// A VR is created on the heap and handed to a DICOMObject, which owns it from then on;
// whoever pops it out owns it again. Numeric values are held little-endian at every
// level (the readers convert big-endian data, the writers convert it back), as are the
// numbers the toolkit builds, and the getters read little-endian.
//
// Owned values are byte arrays from new[] and are freed with delete[]; whoever hands an
// element a value to own (the adopting constructors, a reader detaching a value) keeps
// to that.

#include <cstdint>

#include "core/Array.h"

class DICOMObject;

// VR codes: two ASCII letters, the first in the high byte; 0 means not known.
constexpr uint16_t VRCodeOf(char a, char b) {
  return static_cast<uint16_t>((static_cast<unsigned char>(a) << 8) | static_cast<unsigned char>(b));
}

class VR {
 public:
  // Allocating: Length is `length` rounded up to even; with `allocate` and a non-zero
  // rounded length the value is allocated (the pad byte of an odd length is 0, the rest
  // uncleared). OwnsData is 1 in every case. A failed allocation is reported and leaves
  // Length 0 and no value.
  VR(uint16_t group, uint16_t element, uint32_t length, bool allocate);
  // Adopting: the element takes over `data` (Length unchanged, OwnsData 1).
  VR(uint16_t group, uint16_t element, uint32_t length, void* data);
  // Borrowing or adopting, by `owns`: with false the caller keeps `data` alive.
  VR(uint16_t group, uint16_t element, uint32_t length, void* data, bool owns);
  ~VR();

  VR(const VR&) = delete;
  VR& operator=(const VR&) = delete;

  // Frees the value (when owned) and the sequence items; the element stays usable with
  // no value, OwnsData 0 and Length 0. Returns 1.
  int Reset();
  // Hands the owned value (from new[], Length bytes) over to the caller, who frees it
  // with delete[]; the element is then as after Reset. None, and nothing changed, when
  // the element owns no value.
  unsigned char* ReleaseValue();
  // Reset, then an owned, uncleared value of `size` rounded up to even. 1 when memory
  // was obtained; on failure the report is made and Length is 0.
  int ReAlloc(uint32_t size);
  // Copies or transforms the value of an element of the same tag (plain value,
  // "[[FIX_TMS]]", "[[RGB_TO_MONO]]", "[[RGB_TO_MONO_PLUS]]"); 1 when it acted.
  int SetIf(const VR* other);

  // Tag order: by Group, then Element; value bytes are not compared.
  bool operator<(const VR& o) const { return Group < o.Group || (Group == o.Group && Element < o.Element); }
  bool operator>(const VR& o) const { return o < *this; }
  bool operator==(const VR& o) const { return Group == o.Group && Element == o.Element; }

  uint16_t GetUInt16() const;
  uint32_t GetUInt32() const;
  uint64_t GetUInt64() const;
  // The first min(Length, 10) characters as a decimal integer; 0 without a value.
  int GetNumber() const;

  // What a value says as a transform directive (see DirectiveOf).
  enum Directive : int {
    kPlainValue = 0,
    kFixTMS = 1,              // "[[FIX_TMS]]"
    kRGBToMono = 2,           // "[[RGB_TO_MONO]]"
    kRGBToMonoPlus = 3,       // "[[RGB_TO_MONO_PLUS]]"
    kUnknownDirective = 255,  // any other value beginning with "[["
  };
  // Classifies a value: a directive only at the length of its text padded to even.
  static Directive DirectiveOf(const VR* v);

  uint16_t Group = 0;
  uint16_t Element = 0;
  uint32_t Length = 0;
  void* Data = nullptr;
  int OwnsData = 1;
  Array<DICOMObject*>* SequenceItems = nullptr;  // owned, with every item object
  uint16_t VRCode = 0;
};

// A new element holding `text`: an odd text is copied with a space appended (owned),
// an even one is borrowed (the caller keeps it alive). None when memory runs out.
VR* MakeTextVR(uint16_t group, uint16_t element, const char* text);
