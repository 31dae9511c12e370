#include "core/VR.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/ByteOrder.h"
#include "core/DICOMObject.h"
#include "core/ReportError.h"
#include "core/WellKnown.h"

namespace {

const char kOutOfMemory[] = "VR: out of memory allocating %d bytes\n";
const char kReAllocOutOfMemory[] = "VR:ReAlloc out of memory allocating %d bytes\n";
const char kSetIfOutOfMemory[] = "VR:SetIf out of memory allocating %d bytes\n";

// Rounds a length up to even. 0xFFFFFFFF (undefined length) has no even 32-bit
// neighbour above it: false, and nothing may be allocated for it.
bool RoundEven(uint32_t n, uint32_t& rounded) {
  if (n == kUndefinedLength) return false;
  rounded = n + (n & 1);
  return true;
}

unsigned char* NewBytes(uint32_t n) { return new (std::nothrow) unsigned char[n]; }

}  // namespace

VR::VR(uint16_t group, uint16_t element, uint32_t length, bool allocate) : Group(group), Element(element) {
  uint32_t rounded = 0;
  if (!RoundEven(length, rounded)) {
    // Undefined length: kept as the marker it is (a push turns it into 0); a value of
    // that size cannot exist.
    Length = length;
    if (allocate) {
      ReportError(1, kOutOfMemory, static_cast<int>(length));
      Length = 0;
    }
    return;
  }
  Length = rounded;
  if (!allocate || rounded == 0) return;
  unsigned char* bytes = NewBytes(rounded);
  if (!bytes) {
    ReportError(1, kOutOfMemory, static_cast<int>(rounded));
    Length = 0;  // never a length without the bytes behind it
    return;
  }
  if (length & 1) bytes[rounded - 1] = 0;
  Data = bytes;
}

VR::VR(uint16_t group, uint16_t element, uint32_t length, void* data)
    : Group(group), Element(element), Length(length), Data(data) {}

VR::VR(uint16_t group, uint16_t element, uint32_t length, void* data, bool owns)
    : Group(group), Element(element), Length(length), Data(data), OwnsData(owns ? 1 : 0) {}

VR::~VR() { Reset(); }

// Frees the value when owned and every sequence item with its array.
static void FreeValueAndItems(VR& v) {
  if (v.OwnsData && v.Data) delete[] static_cast<unsigned char*>(v.Data);
  v.Data = nullptr;
  if (v.SequenceItems) {
    for (uint32_t i = 0; i < v.SequenceItems->Count(); ++i) delete v.SequenceItems->Get(i);
    delete v.SequenceItems;
    v.SequenceItems = nullptr;
  }
}

unsigned char* VR::ReleaseValue() {
  if (!OwnsData || !Data) return nullptr;
  unsigned char* value = static_cast<unsigned char*>(Data);
  Data = nullptr;
  Reset();
  return value;
}

int VR::Reset() {
  FreeValueAndItems(*this);
  OwnsData = 0;
  Length = 0;
  return 1;
}

int VR::ReAlloc(uint32_t size) {
  Reset();
  OwnsData = 1;
  uint32_t rounded = 0;
  if (!RoundEven(size, rounded)) {
    ReportError(1, kReAllocOutOfMemory, static_cast<int>(size));
    return 0;
  }
  if (rounded == 0) return 1;
  unsigned char* bytes = NewBytes(rounded);
  if (!bytes) {
    ReportError(1, kReAllocOutOfMemory, static_cast<int>(rounded));
    return 0;
  }
  // The rest stays uncleared: readers fill it straight away.
  if (size & 1) bytes[rounded - 1] = 0;
  Data = bytes;
  Length = rounded;
  return 1;
}

// Replaces the value by a buffer the element owns from now on.
static void AdoptValue(VR& v, unsigned char* bytes, uint32_t length) {
  if (v.OwnsData && v.Data) delete[] static_cast<unsigned char*>(v.Data);
  v.Data = bytes;
  v.Length = length;
  v.OwnsData = 1;
}

// Rewrites a person name read from "A^B^C": a trailing blank or caret goes, a caret
// just before the last character ends the name there, the other carets become commas
// and an odd result gets a space.
static void FixTMS(VR& v) {
  if (v.Length == 0 || !v.Data) return;
  uint32_t n = v.Length;
  if (n > 0xFFFFFFFDu) return;
  char* text = reinterpret_cast<char*>(NewBytes(n + 2));
  if (!text) {
    ReportError(1, kSetIfOutOfMemory, static_cast<int>(n + 2));
    return;
  }
  std::memcpy(text, v.Data, n);
  text[n] = 0;
  if (text[n - 1] == ' ' || text[n - 1] == '^') text[n - 1] = 0;
  if (n > 1 && text[n - 2] == '^') text[n - 2] = 0;
  size_t count = std::strlen(text);
  for (size_t i = 0; i < count; ++i)
    if (text[i] == '^') text[i] = ',';
  if (count & 1) {
    text[count++] = ' ';
    text[count] = 0;
  }
  // The work copy (n + 2 bytes) holds the result even when it grew by the pad byte, and
  // it never writes into a value the element only borrows.
  AdoptValue(v, reinterpret_cast<unsigned char*>(text), static_cast<uint32_t>(count));
}

// Packed 8-bit RGB to one grey byte per pixel: the mean, or with `plus` the grey level
// of grey pixels and white for every coloured one.
static void RGBToMono(VR& v, bool plus) {
  if (v.Length < 3 || !v.Data) return;
  uint32_t n = v.Length / 3;
  uint32_t rounded = n + (n & 1);
  unsigned char* grey = NewBytes(rounded);
  if (!grey) {
    ReportError(1, kSetIfOutOfMemory, static_cast<int>(rounded));
    return;
  }
  const unsigned char* rgb = static_cast<const unsigned char*>(v.Data);
  for (size_t i = 0; i < n; ++i) {
    unsigned r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
    if (plus)
      grey[i] = static_cast<unsigned char>((r == g && g == b) ? r : 255);
    else
      grey[i] = static_cast<unsigned char>((r + g + b) / 3);
  }
  if (n & 1) grey[n] = 0;
  AdoptValue(v, grey, rounded);
}

int VR::SetIf(const VR* other) {
  if (!other || other->Group != Group || other->Element != Element) return 0;
  switch (DirectiveOf(other)) {
    case kPlainValue: {
      if (other == this) return 1;  // already its own value
      uint32_t n = (other->Data ? other->Length : 0);
      unsigned char* copy = nullptr;
      // Copy before freeing: the other value may live inside this one's.
      if (n != 0) {
        copy = NewBytes(n);
        if (copy)
          std::memcpy(copy, other->Data, n);
        else
          ReportError(1, kSetIfOutOfMemory, static_cast<int>(n));
      }
      FreeValueAndItems(*this);
      if (copy) {
        Data = copy;
        Length = n;
        OwnsData = 1;
      } else {
        Length = 0;
        OwnsData = 0;
      }
      return 1;
    }
    case kFixTMS:
      FixTMS(*this);
      return 1;
    case kRGBToMono:
      RGBToMono(*this, false);
      return 1;
    case kRGBToMonoPlus:
      RGBToMono(*this, true);
      return 1;
    case kUnknownDirective:
      return 0;
  }
  return 0;
}

uint16_t VR::GetUInt16() const {
  if (!Data || Length == 0) return 0;
  return static_cast<uint16_t>(LoadLE(static_cast<const unsigned char*>(Data), Length < 2 ? Length : 2));
}

uint32_t VR::GetUInt32() const {
  if (!Data || Length == 0) return 0;
  return static_cast<uint32_t>(LoadLE(static_cast<const unsigned char*>(Data), Length < 4 ? Length : 4));
}

uint64_t VR::GetUInt64() const {
  if (!Data || Length == 0) return 0;
  return LoadLE(static_cast<const unsigned char*>(Data), Length < 8 ? Length : 8);
}

int VR::GetNumber() const {
  if (!Data || Length == 0) return 0;
  char text[11];
  uint32_t n = Length < 10 ? Length : 10;
  std::memcpy(text, Data, n);
  text[n] = 0;
  // Ten digits can exceed 32 bits: a value beyond the range of int stops at its ends
  // instead of wrapping.
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

VR::Directive VR::DirectiveOf(const VR* v) {
  if (!v || !v->Data || v->Length <= 3) return kPlainValue;
  const char* b = static_cast<const char*>(v->Data);
  if (b[0] != '[' || b[1] != '[') return kPlainValue;
  // Each directive is recognised only at the length of its text padded to even.
  if (v->Length == 12 && std::memcmp(b, "[[FIX_TMS]]", 11) == 0) return kFixTMS;
  if (v->Length == 20 && std::memcmp(b, "[[RGB_TO_MONO_PLUS]]", 20) == 0) return kRGBToMonoPlus;
  if (v->Length == 16 && std::memcmp(b, "[[RGB_TO_MONO]]", 15) == 0) return kRGBToMono;
  return kUnknownDirective;
}

VR* MakeTextVR(uint16_t group, uint16_t element, const char* text) {
  if (!text) text = "";
  size_t n = std::strlen(text);
  if (n >= 0xFFFFFFFFu) return nullptr;
  if ((n & 1) == 0) {
    // Even text: borrowed, the caller keeps it alive.
    return new (std::nothrow)
        VR(group, element, static_cast<uint32_t>(n), n ? const_cast<char*>(text) : nullptr, false);
  }
  VR* v = new (std::nothrow) VR(group, element, static_cast<uint32_t>(n), true);
  if (!v) return nullptr;
  if (!v->Data) {
    delete v;
    return nullptr;
  }
  std::memcpy(v->Data, text, n);
  static_cast<char*>(v->Data)[n] = ' ';
  return v;
}
