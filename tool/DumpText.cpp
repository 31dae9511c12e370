#include "tool/DumpText.h"

#include <cstring>

// One conversion of a format: % [flags] [width] [. precision] [l] conversion.
struct DumpText::Spec {
  bool Left = false;   // '-'
  bool Zeros = false;  // '0'
  char Sign = 0;       // '+' or ' ' before a value that is not negative, 0 for none
  size_t Width = 0;
  long Precision = -1;  // none
  bool Long = false;
  char Conversion = 0;
};

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t Number(const char*& at) {
  size_t n = 0;
  while (IsDigit(*at)) n = n * 10 + size_t(*at++ - '0');
  return n;
}

}  // namespace

void DumpText::Put(const char* bytes, size_t n) {
  while (n > Size - Used) {
    size_t part = Size - Used;
    std::memcpy(Room + Used, bytes, part);
    Used = Size;
    Flush();
    bytes += part;
    n -= part;
  }
  std::memcpy(Room + Used, bytes, n);
  Used += n;
}

void DumpText::Fill(char c, size_t n) {
  while (n > Size - Used) {
    size_t part = Size - Used;
    std::memset(Room + Used, c, part);
    Used = Size;
    Flush();
    n -= part;
  }
  std::memset(Room + Used, c, n);
  Used += n;
}

void DumpText::Flush() {
  if (Used) std::fwrite(Room, 1, Used, Stream);
  Used = 0;
}

void DumpText::PrintArgs(const char* format, const Arg* args, size_t count) {
  size_t next = 0;
  const char* at = format;
  for (;;) {
    const char* run = at;
    while (*at && *at != '%') ++at;
    if (at != run) Put(run, size_t(at - run));
    if (!*at) return;
    const char* start = at++;
    if (*at == '%') {
      Put('%');
      ++at;
      continue;
    }
    Spec spec;
    for (;; ++at) {
      if (*at == '-') spec.Left = true;
      else if (*at == '0') spec.Zeros = true;
      else if (*at == '+') spec.Sign = '+';
      else if (*at == ' ') spec.Sign = spec.Sign ? spec.Sign : ' ';
      else break;
    }
    spec.Width = Number(at);
    if (*at == '.') {
      ++at;
      spec.Precision = long(Number(at));
    }
    if (*at == 'l') {
      spec.Long = true;
      ++at;
    }
    spec.Conversion = *at;
    if (!spec.Conversion) {
      Put(start, size_t(at - start));
      return;
    }
    ++at;
    if (!std::strchr("diuxXcs", spec.Conversion)) {
      // Not a conversion of the subset: the text stands as written.
      Put(start, size_t(at - start));
      continue;
    }
    // A missing argument prints as a zero or an empty text.
    const Arg none(0);
    const Arg& arg = next < count ? args[next] : none;
    ++next;
    if (spec.Conversion == 's')
      Text(spec, arg.IsText ? arg.Text : "");
    else
      Integer(spec, arg.IsText ? 0 : arg.Integer);
  }
}

void DumpText::Integer(const Spec& spec, int64_t value) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* first = end;
  if (spec.Conversion == 'c') {
    // The int, converted to unsigned char.
    *--first = static_cast<char>(static_cast<unsigned char>(value));
    Field(spec, first, 1);
    return;
  }
  const bool isSigned = spec.Conversion == 'd' || spec.Conversion == 'i';
  // The argument as printf reads it: 32 bits without l, 64 with.
  uint64_t magnitude;
  bool negative = false;
  if (isSigned) {
    int64_t v = spec.Long ? value : int64_t(int32_t(uint32_t(uint64_t(value))));
    negative = v < 0;
    magnitude = negative ? 0 - uint64_t(v) : uint64_t(v);
  } else {
    magnitude = spec.Long ? uint64_t(value) : uint64_t(uint32_t(uint64_t(value)));
  }
  const bool hex = spec.Conversion == 'x' || spec.Conversion == 'X';
  const char* symbols = spec.Conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  const unsigned base = hex ? 16 : 10;
  // A precision of 0 prints no digit for 0.
  for (uint64_t m = magnitude; m; m /= base) *--first = symbols[m % base];
  if (magnitude == 0 && spec.Precision != 0) *--first = '0';
  size_t n = size_t(end - first);
  size_t zeros = spec.Precision > 0 && size_t(spec.Precision) > n ? size_t(spec.Precision) - n : 0;
  char sign = negative ? '-' : isSigned ? spec.Sign : 0;
  size_t shown = (sign ? 1 : 0) + zeros + n;
  // Zeros fill the width only without a precision and when not left-aligned.
  if (spec.Zeros && !spec.Left && spec.Precision < 0 && spec.Width > shown) {
    zeros += spec.Width - shown;
    shown = spec.Width;
  }
  size_t pad = spec.Width > shown ? spec.Width - shown : 0;
  if (!spec.Left) Fill(' ', pad);
  if (sign) Put(sign);
  Fill('0', zeros);
  Put(first, n);
  if (spec.Left) Fill(' ', pad);
}

void DumpText::Text(const Spec& spec, const char* text) {
  size_t n = 0;
  if (!text) {
    // What printf shows for a null text, unless the precision cuts it.
    text = spec.Precision < 0 || spec.Precision >= 6 ? "(null)" : "";
    n = std::strlen(text);
  } else if (spec.Precision < 0) {
    n = std::strlen(text);
  } else {
    n = strnlen(text, size_t(spec.Precision));
  }
  Field(spec, text, n);
}

void DumpText::Field(const Spec& spec, const char* bytes, size_t n) {
  size_t pad = spec.Width > n ? spec.Width - n : 0;
  if (!spec.Left) Fill(' ', pad);
  Put(bytes, n);
  if (spec.Left) Fill(' ', pad);
}
