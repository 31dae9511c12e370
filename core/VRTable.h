#pragma once
// What each value representation is, one row per VR: how explicit VR writes its length,
// the byte that pads its values to even length, text or binary, the size of its values
// when fixed, and the size of the numbers whose byte order a big-endian stream reverses.
// The readers, the writers, the byte-order conversion and the dump all ask this table.

#include <cstdint>

#include "core/VR.h"

struct VRProperties {
  uint16_t Code;       // VRCodeOf its letters; 0 in the row of codes that name no VR
  bool LongForm;       // explicit VR: two reserved bytes and a 32-bit length, else 16 bits
  char Pad;            // ' ' or 0
  bool Text;           // a character string; otherwise bytes or numbers
  uint8_t FixedSize;   // bytes of each binary value when all have one size, else 0
  uint8_t NumberSize;  // bytes of each number a byte-order change reverses; 0 for none
};

// Row 0 answers for every code that names no VR (0, unknown or malformed letters); the
// others are in code order, which is the letters' alphabetical order.
// clang-format off
inline constexpr VRProperties kVRRows[] = {
  // code              long   pad   text   fixed number
  {0,                  false, '\0', false, 0,    0},
  {VRCodeOf('A', 'E'), false, ' ',  true,  0,    0},
  {VRCodeOf('A', 'S'), false, ' ',  true,  0,    0},
  {VRCodeOf('A', 'T'), false, '\0', false, 4,    2},  // group and element, each a number
  {VRCodeOf('C', 'S'), false, ' ',  true,  0,    0},
  {VRCodeOf('D', 'A'), false, ' ',  true,  0,    0},
  {VRCodeOf('D', 'S'), false, ' ',  true,  0,    0},
  {VRCodeOf('D', 'T'), false, ' ',  true,  0,    0},
  {VRCodeOf('F', 'D'), false, '\0', false, 8,    8},
  {VRCodeOf('F', 'L'), false, '\0', false, 4,    4},
  {VRCodeOf('I', 'S'), false, ' ',  true,  0,    0},
  {VRCodeOf('L', 'O'), false, ' ',  true,  0,    0},
  {VRCodeOf('L', 'T'), false, ' ',  true,  0,    0},
  {VRCodeOf('O', 'B'), true,  '\0', false, 0,    0},
  {VRCodeOf('O', 'D'), true,  '\0', false, 0,    8},
  {VRCodeOf('O', 'F'), true,  '\0', false, 0,    4},
  {VRCodeOf('O', 'L'), true,  '\0', false, 0,    4},
  {VRCodeOf('O', 'V'), true,  '\0', false, 0,    8},
  {VRCodeOf('O', 'W'), true,  '\0', false, 0,    2},
  {VRCodeOf('P', 'N'), false, ' ',  true,  0,    0},
  {VRCodeOf('S', 'H'), false, ' ',  true,  0,    0},
  {VRCodeOf('S', 'L'), false, '\0', false, 4,    4},
  {VRCodeOf('S', 'Q'), true,  '\0', false, 0,    0},
  {VRCodeOf('S', 'S'), false, '\0', false, 2,    2},
  {VRCodeOf('S', 'T'), false, ' ',  true,  0,    0},
  {VRCodeOf('S', 'V'), true,  '\0', false, 8,    8},
  {VRCodeOf('T', 'M'), false, ' ',  true,  0,    0},
  {VRCodeOf('U', 'C'), true,  ' ',  true,  0,    0},
  {VRCodeOf('U', 'I'), false, '\0', true,  0,    0},
  {VRCodeOf('U', 'L'), false, '\0', false, 4,    4},
  {VRCodeOf('U', 'N'), true,  '\0', false, 0,    0},
  {VRCodeOf('U', 'R'), true,  ' ',  true,  0,    0},
  {VRCodeOf('U', 'S'), false, '\0', false, 2,    2},
  {VRCodeOf('U', 'T'), true,  ' ',  true,  0,    0},
  {VRCodeOf('U', 'V'), true,  '\0', false, 8,    8},
};
// clang-format on

namespace vr_table {

constexpr unsigned kLetters = 26;
constexpr unsigned kRowCount = sizeof kVRRows / sizeof kVRRows[0];

// Codes of two capital letters have a slot each; every other code shares the last one.
constexpr unsigned SlotOf(uint16_t code) {
  const unsigned first = static_cast<unsigned>(code >> 8) - 'A';
  const unsigned second = static_cast<unsigned>(code & 0xFF) - 'A';
  return first < kLetters && second < kLetters ? first * kLetters + second : kLetters * kLetters;
}

// The row of each slot; 0 (no VR) where no row has that code.
struct Index {
  uint8_t Row[kLetters * kLetters + 1];
};

constexpr Index MakeIndex() {
  Index index{};
  for (unsigned i = 1; i < kRowCount; ++i) index.Row[SlotOf(kVRRows[i].Code)] = static_cast<uint8_t>(i);
  return index;
}

// Each code once, in order: the index keeps one row per slot.
constexpr bool InCodeOrder() {
  for (unsigned i = 2; i < kRowCount; ++i)
    if (kVRRows[i - 1].Code >= kVRRows[i].Code) return false;
  return true;
}
static_assert(InCodeOrder(), "the VR rows are in code order, each code once");

inline constexpr Index kIndex = MakeIndex();

}  // namespace vr_table

// The properties of a VR code: two table reads, no search.
constexpr const VRProperties& VRPropertiesOf(uint16_t code) {
  return kVRRows[vr_table::kIndex.Row[vr_table::SlotOf(code)]];
}
