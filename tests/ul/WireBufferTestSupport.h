#pragma once
// An in-memory association stream for the PDU tests: reads come from `In` (the medium
// ends when it is used up), every send is appended to `Out` and counted, or refused
// once SendsTaken sends were made. Big-endian
// like the association engine. Plus helpers to write byte tables field by field.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "encoding/Buffer.h"

using Bytes = std::vector<unsigned char>;

class WireBuffer : public Buffer {
 public:
  WireBuffer() {
    SetInputOrder(kBigEndian);
    SetOutputOrder(kBigEndian);
  }
  explicit WireBuffer(const Bytes& in) : WireBuffer() { In = in; }

  int ReadMedium(unsigned char* bytes, uint32_t count) override {
    if (InPos == In.size()) return -1;
    size_t n = std::min<size_t>(count, In.size() - InPos);
    std::memcpy(bytes, In.data() + InPos, n);
    InPos += n;
    return static_cast<int>(n);
  }
  int WriteMedium(const unsigned char* bytes, uint32_t count) override {
    if (SendsTaken >= 0 && Sends >= SendsTaken) {
      ++Refused;
      return 0;
    }
    Out.insert(Out.end(), bytes, bytes + count);
    ++Sends;
    return 1;
  }

  // Bytes not yet consumed by a reader: queued ones and those still in the medium.
  size_t Unread() const { return static_cast<size_t>(InputCount()) + (In.size() - InPos); }
  // Reads the PDU type byte, as the engine does before calling a PDU reader.
  uint8_t ReadType() {
    uint8_t type = 0;
    ReadUInt8(type);
    return type;
  }

  Bytes In;
  size_t InPos = 0;
  Bytes Out;
  int Sends = 0;
  // Sends that succeed before every further one fails (-1: all), and the failed ones.
  int SendsTaken = -1;
  int Refused = 0;
};

// The pieces of a byte table joined in order.
inline Bytes Join(std::initializer_list<Bytes> pieces) {
  Bytes all;
  for (const Bytes& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The characters of a text, without terminator.
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// n copies of one byte.
inline Bytes Fill(size_t n, unsigned char b) { return Bytes(n, b); }

// Big-endian 16- and 32-bit fields.
inline Bytes U16(uint32_t v) { return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}; }
inline Bytes U32(uint32_t v) {
  return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
          static_cast<unsigned char>(v)};
}

// Header and characters of a UID-valued item or sub-item.
inline Bytes UIDItemBytes(unsigned char type, const std::string& value) {
  return Join({{type, 0x00}, U16(static_cast<uint32_t>(value.size())), Text(value)});
}
