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
  char digits[24];
  char* const end = digits + sizeof digits;
  for (size_t i = 0; i < format.Count; ++i) {
    const Format::Piece& spec = format.Pieces[i];
    // The field: `pad` spaces (after it when left-aligned), the sign, `zeros` zeros and
    // the `n` bytes at `bytes`.
    const char* bytes = nullptr;
    size_t n = 0;
    char sign = 0;
    size_t zeros = 0;
    switch (spec.Kind) {
      case Format::kBlockRun:
        if (Size - Used >= Format::kBlock) {
          std::memcpy(Room + Used, format.Literals + spec.Kept, Format::kBlock);
          Used += spec.Length;
          continue;
        }
        [[fallthrough]];
      case Format::kRun:
        Put(format.Text + spec.Start, spec.Length);
        continue;
      case Format::kText: {
        const Arg& arg = next < count ? args[next++] : none;
        const char* text = arg.IsText ? arg.Text : "";
        if (text && arg.IsText && arg.Integer >= 0) {
          bytes = text;
          n = size_t(arg.Integer);
          if (spec.Precision >= 0 && size_t(spec.Precision) < n) n = size_t(spec.Precision);
          break;
        }
        // What printf shows for a null text, unless the precision cuts it.
        if (!text) text = spec.Precision < 0 || spec.Precision >= 6 ? "(null)" : "";
        bytes = text;
        n = spec.Precision < 0 ? std::strlen(text) : strnlen(text, size_t(spec.Precision));
        break;
      }
      case Format::kChar: {
        // The int, converted to unsigned char.
        const Arg& arg = next < count ? args[next++] : none;
        Put(static_cast<char>(static_cast<unsigned char>(arg.IsText ? 0 : arg.Integer)));
        continue;
      }
      case Format::kFixedHex: {
        const Arg& arg = next < count ? args[next] : none;
        const uint64_t value = spec.Long ? uint64_t(arg.Integer) : uint64_t(uint32_t(uint64_t(arg.Integer)));
        const unsigned wanted = unsigned(spec.Precision);
        if (!arg.IsText && value >> (4 * wanted) == 0 && Size - Used >= 8) {
          ++next;
          // Each nibble into a byte of its own, the lowest first, then into its digit.
          uint64_t x = value;
          x = ((x & 0xFFFF0000u) << 16) | (x & 0xFFFFu);
          x = ((x & 0x0000FF000000FF00u) << 8) | (x & 0x000000FF000000FFu);
          x = ((x & 0x00F000F000F000F0u) << 4) | (x & 0x000F000F000F000Fu);
          x += 0x3030303030303030u + (((x + 0x0606060606060606u) >> 4) & 0x0101010101010101u) * ('a' - '9' - 1);
          // Stored highest byte first, from the highest of the digits wanted on.
          x <<= 8 * (8 - wanted);
          char* to = Room + Used;
          for (int k = 0; k < 8; ++k) to[k] = static_cast<char>(x >> (56 - 8 * k));
          Used += wanted;
          continue;
        }
        [[fallthrough]];
      }
      default: {
        const Arg& arg = next < count ? args[next++] : none;
        const int64_t value = arg.IsText ? 0 : arg.Integer;
        const bool isSigned = spec.Conversion == 'd' || spec.Conversion == 'i';
        if (spec.Conversion == 'c') {
          // In a field wider than itself.
          digits[0] = static_cast<char>(static_cast<unsigned char>(value));
          bytes = digits;
          n = 1;
          break;
        }
        // The argument as printf reads it: 32 bits without l, 64 with.
        uint64_t magnitude;
        if (isSigned) {
          const int64_t v = spec.Long ? value : int64_t(int32_t(uint32_t(uint64_t(value))));
          magnitude = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
          sign = v < 0 ? '-' : spec.Sign;
        } else {
          magnitude = spec.Long ? uint64_t(value) : uint64_t(uint32_t(uint64_t(value)));
        }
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
        // Zeros fill the width only without a precision and when not left-aligned.
        const size_t shown = (sign ? 1 : 0) + zeros + n;
        if (spec.Zeros && !spec.Left && spec.Precision < 0 && spec.Width > shown) zeros += spec.Width - shown;
        break;
      }
    }
    const size_t shown = (sign ? 1 : 0) + zeros + n;
    const size_t pad = spec.Width > shown ? spec.Width - shown : 0;
    if (!spec.Left) Fill(' ', pad);
    if (sign) Put(sign);
    Fill('0', zeros);
    Put(bytes, n);
    if (spec.Left) Fill(' ', pad);
  }
}
