#pragma once
// A text of at most 64 characters with its length: every UID and application entity
// title. Every byte of Text from Length through index 64 is zero.

#include <cstdint>

class UID {
 public:
  UID();
  explicit UID(const char* text);
  UID(const UID& other);
  UID& operator=(const UID& other);

  // Copies a terminated text; returns the new Length. 0 and no change for a missing
  // text or one of more than 64 characters.
  uint32_t Assign(const char* text);
  // Length becomes n; with n at most 64 the text is cut there.
  void Resize(uint32_t n);
  const char* Chars() const { return Text; }
  uint32_t CharCount() const { return Length; }

  // Text comparison up to the first zero byte; Length is not compared.
  bool operator==(const UID& o) const;
  bool operator==(const char* text) const;
  bool operator!=(const UID& o) const { return !(*this == o); }
  bool operator!=(const char* text) const { return !(*this == text); }

  uint32_t Length = 0;
  char Text[65];
};
