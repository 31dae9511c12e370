#pragma once
// Lookups that two dictionaries must answer alike: the tags named by the input's bytes
// (four at a time) and a few fixed ones.

#include <cstdint>
#include <cstring>

#include "FuzzSupport.h"

namespace fuzz {

inline void ExpectSameLookups(const RTC& a, const RTC& b, const uint8_t* data, size_t size, const char* what) {
  if (a.Loaded() != b.Loaded() || a.EntryCount() != b.EntryCount())
    Fail(std::string(what) + ": the dictionaries hold different tables");
  auto compare = [&](uint16_t group, uint16_t element) {
    char textA[256], textB[256];
    uint16_t vrA = a.LookupTag(group, element, textA, sizeof textA);
    uint16_t vrB = b.LookupTag(group, element, textB, sizeof textB);
    if (vrA != vrB || std::strcmp(textA, textB) != 0) {
      char tag[32];
      std::snprintf(tag, sizeof tag, " differ at (%04x,%04x)", group, element);
      Fail(std::string(what) + tag);
    }
  };
  compare(0x0010, 0x0010);
  compare(0x7FE0, 0x0010);
  compare(0x0000, 0x0000);
  compare(0xFFFF, 0xFFFF);
  for (size_t i = 0; i + 4 <= size && i < 4 * 64; i += 4)
    compare(static_cast<uint16_t>(data[i] | data[i + 1] << 8), static_cast<uint16_t>(data[i + 2] | data[i + 3] << 8));
}

}  // namespace fuzz
