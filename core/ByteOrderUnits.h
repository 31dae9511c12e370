#pragma once
// Integer types whose stored bytes are big-endian. No protocol unit relies on them (the
// PDUs write through the byte stream's typed writes); they are offered to applications.

#include <cstdint>

inline uint16_t SwapUInt16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint32_t SwapUInt32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

template <class Native, class Stored>
class BigEndian {
 public:
  BigEndian() = default;
  BigEndian(Native v) { *this = v; }
  // A 16-bit number given to a 32-bit unit arrives here widened by the language's own
  // conversion: zero-extended when unsigned, sign-extended when signed.
  BigEndian& operator=(Native v) {
    Value = Swap(static_cast<Stored>(v));
    return *this;
  }
  operator Native() const { return static_cast<Native>(Swap(Value)); }
  void Clear() { Value = 0; }

 private:
  static Stored Swap(Stored v) {
    if constexpr (sizeof(Stored) == 2) return SwapUInt16(v);
    else return SwapUInt32(v);
  }
  Stored Value = 0;
};

using UINT16BE = BigEndian<uint16_t, uint16_t>;
using INT16BE = BigEndian<int16_t, uint16_t>;
using UINT32BE = BigEndian<uint32_t, uint32_t>;
using INT32BE = BigEndian<int32_t, uint32_t>;
