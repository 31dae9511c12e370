#include "tool/DumpText.h"

void DumpText::PutInPieces(const char* bytes, size_t n) {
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

void DumpText::Flush() {
  if (Used) std::fwrite(Room, 1, Used, Stream);
  Used = 0;
}

void DumpText::PrintArgs(const Format& format, const Arg* args, size_t count) {
  const Arg none(0);
  size_t next = 0;
  for (size_t i = 0; i < format.Count; ++i) {
    const Format::Piece& piece = format.Pieces[i];
    if (piece.Conversion)
      Convert(piece, next < count ? args[next++] : none);
    else
      Put(format.Text + piece.Start, piece.Length);
  }
}

void DumpText::Convert(const Format::Piece& spec, const Arg& arg) {
  // The field: `pad` spaces (after it when left-aligned), the sign, `zeros` zeros and
  // the `n` bytes at `bytes`.
  char digits[24];
  const char* bytes = digits;
  size_t n = 0;
  char sign = 0;
  size_t zeros = 0;
  if (spec.Conversion == 's') {
    const char* text = arg.IsText ? arg.Text : "";
    // What printf shows for a null text, unless the precision cuts it.
    if (!text) text = spec.Precision < 0 || spec.Precision >= 6 ? "(null)" : "";
    bytes = text;
    n = spec.Precision < 0 ? std::strlen(text) : strnlen(text, size_t(spec.Precision));
  } else if (spec.Conversion == 'c') {
    // The int, converted to unsigned char.
    digits[0] = static_cast<char>(static_cast<unsigned char>(arg.IsText ? 0 : arg.Integer));
    n = 1;
  } else {
    const int64_t value = arg.IsText ? 0 : arg.Integer;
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
    char* end = digits + sizeof digits;
    char* first = end;
    if (spec.Conversion == 'x' || spec.Conversion == 'X') {
      const char* symbols = spec.Conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
      for (uint64_t m = magnitude; m; m >>= 4) *--first = symbols[m & 15];
    } else {
      for (uint64_t m = magnitude; m; m /= 10) *--first = char('0' + m % 10);
    }
    // A precision of 0 prints no digit for 0.
    if (magnitude == 0 && spec.Precision != 0) *--first = '0';
    bytes = first;
    n = size_t(end - first);
    if (spec.Precision > 0 && size_t(spec.Precision) > n) zeros = size_t(spec.Precision) - n;
    sign = negative ? '-' : isSigned ? spec.Sign : 0;
    // Zeros fill the width only without a precision and when not left-aligned.
    const size_t shown = (sign ? 1 : 0) + zeros + n;
    if (spec.Zeros && !spec.Left && spec.Precision < 0 && spec.Width > shown) zeros += spec.Width - shown;
  }
  const size_t shown = (sign ? 1 : 0) + zeros + n;
  const size_t pad = spec.Width > shown ? spec.Width - shown : 0;
  if (pad + shown <= Size - Used) {
    // The whole field fits: written in place.
    char* to = Room + Used;
    if (!spec.Left)
      for (size_t i = 0; i < pad; ++i) *to++ = ' ';
    if (sign) *to++ = sign;
    for (size_t i = 0; i < zeros; ++i) *to++ = '0';
    for (size_t i = 0; i < n; ++i) *to++ = bytes[i];
    if (spec.Left)
      for (size_t i = 0; i < pad; ++i) *to++ = ' ';
    Used = size_t(to - Room);
    return;
  }
  if (!spec.Left) Fill(' ', pad);
  if (sign) Put(sign);
  Fill('0', zeros);
  Put(bytes, n);
  if (spec.Left) Fill(' ', pad);
}
