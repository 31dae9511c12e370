#pragma once
// Numbers in stored bytes: loads and stores of little- and big-endian 16- and 32-bit
// numbers at any address (no alignment needed), byte swaps, and integer types whose stored
// bytes are big-endian. Every layer that takes a number apart into bytes, or puts one
// together, does it here.

#include <cstdint>

// The two byte orders of a stream's typed reads and writes, as their numbers travel in
// the toolkit's interfaces: 1 little endian, 2 big endian.
enum ByteOrder : int {
  kLittleEndian = 1,
  kBigEndian = 2,
};

inline uint16_t SwapUInt16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint32_t SwapUInt32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

inline uint16_t LoadLE16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
// The first `count` bytes (at most 8) as a little-endian number.
inline uint64_t LoadLE(const unsigned char* p, uint32_t count) {
  uint64_t v = 0;
  for (uint32_t i = count; i > 0; --i) v = (v << 8) | p[i - 1];
  return v;
}

inline void StoreLE16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void StoreLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
// The low `count` bytes (at most 8) of `v`, little-endian.
inline void StoreLE(unsigned char* p, uint64_t v, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint16_t LoadBE16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LoadBE32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void StoreBE16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void StoreBE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * (3 - i)));
}

// Integer types whose stored bytes are big-endian. No protocol unit relies on them (the
// PDUs write through the byte stream's typed writes); they are offered to applications.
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
    if constexpr (sizeof(Stored) == 2)
      return SwapUInt16(v);
    else
      return SwapUInt32(v);
  }
  Stored Value = 0;
};

using UINT16BE = BigEndian<uint16_t, uint16_t>;
using INT16BE = BigEndian<int16_t, uint16_t>;
using UINT32BE = BigEndian<uint32_t, uint32_t>;
using INT32BE = BigEndian<int32_t, uint32_t>;
