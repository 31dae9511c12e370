#include "core/UID.h"

#include <cstring>

UID::UID() { std::memset(Text, 0, sizeof Text); }

UID::UID(const char* text) : UID() { Assign(text); }

UID::UID(const UID& other) : UID() { *this = other; }

UID& UID::operator=(const UID& other) {
  if (this == &other) return *this;
  std::memcpy(Text, other.Text, 64);
  Text[64] = 0;
  Length = other.Length;
  if (Length < 64) std::memset(Text + Length, 0, 65 - Length);
  return *this;
}

uint32_t UID::Assign(const char* text) {
  if (!text) return 0;
  // A text that does not fit is refused rather than cut: a cut UID is another UID.
  size_t n = 0;
  while (n <= 64 && text[n]) ++n;
  if (n > 64) return 0;
  char copy[65];
  std::memcpy(copy, text, n);  // the text may be our own
  std::memset(Text, 0, sizeof Text);
  std::memcpy(Text, copy, n);
  Length = static_cast<uint32_t>(n);
  return Length;
}

void UID::Resize(uint32_t n) {
  // Text never holds more than 64 characters, so neither does Length: whoever copies
  // CharCount bytes out of Chars stays inside the text.
  if (n > 64) n = 64;
  Length = n;
  std::memset(Text + n, 0, 65 - n);
}

bool UID::operator==(const UID& o) const { return std::strcmp(Text, o.Text) == 0; }

bool UID::operator==(const char* text) const { return text && std::strcmp(Text, text) == 0; }
