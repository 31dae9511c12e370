/*
 * Translates between transfer syntax UIDs and the three encoding codes by scanning one constant
 * table from the top until the row with a null UID. Several UIDs share code 101, so going from UID
 * to code and back may give a different UID. A raw element value is first cut to a clean string,
 * then looked up like any other UID. The table is never written, so calls need no order.
 */
#include "encoding/TransferSyntaxTable.h"

#include <cstring>
#include <new>

#include "core/WellKnown.h"

namespace {

// clang-format off
const TransferSyntaxRow kRows[] = {
  {kImplicitLittleEndianUID, kImplicitLittleEndian},
  {kExplicitLittleEndianUID, kExplicitLittleEndian},
  {kExplicitBigEndianUID,    kExplicitBigEndian},
  {"1.2.840.10008.1.2.5",    kExplicitLittleEndian},  // RLE lossless
  {"1.2.840.10008.1.2.4.50", kExplicitLittleEndian},  // JPEG family, 50 to 66
  {"1.2.840.10008.1.2.4.51", kExplicitLittleEndian},
  {"1.2.840.10008.1.2.4.52", kExplicitLittleEndian},
  {"1.2.840.10008.1.2.4.53", kExplicitLittleEndian},
  {"1.2.840.10008.1.2.4.54", kExplicitLittleEndian},
  {"1.2.840.10008.1.2.4.55", kExplicitLittleEndian},
  {"1.2.840.10008.1.2.4.56", kExplicitLittleEndian},
  {"1.2.840.10008.1.2.4.57", kExplicitLittleEndian},
  {"1.2.840.10008.1.2.4.58", kExplicitLittleEndian},
  {"1.2.840.10008.1.2.4.59", kExplicitLittleEndian},
  {"1.2.840.10008.1.2.4.60", kExplicitLittleEndian},
  {"1.2.840.10008.1.2.4.61", kExplicitLittleEndian},
  {"1.2.840.10008.1.2.4.62", kExplicitLittleEndian},
  {"1.2.840.10008.1.2.4.63", kExplicitLittleEndian},
  {"1.2.840.10008.1.2.4.64", kExplicitLittleEndian},
  {"1.2.840.10008.1.2.4.65", kExplicitLittleEndian},
  {"1.2.840.10008.1.2.4.66", kExplicitLittleEndian},
  {"1.2.840.10008.1.2.4.70", kExplicitLittleEndian},  // JPEG lossless, first-order prediction
  {"1.2.840.10008.1.2.4.80", kExplicitLittleEndian},  // JPEG-LS
  {"1.2.840.10008.1.2.4.81", kExplicitLittleEndian},
  {"1.2.840.10008.1.2.4.90", kExplicitLittleEndian},  // JPEG 2000
  {"1.2.840.10008.1.2.4.91", kExplicitLittleEndian},
  {nullptr,                  0},
};
// clang-format on

}  // namespace

const TransferSyntaxRow* TransferSyntaxRows() { return kRows; }

char* TransferSyntaxUID(int code) {
  // Row order decides here: 101 yields the plain explicit little endian UID, never a compressed
  // one.
  for (const TransferSyntaxRow* row = kRows; row->UID; ++row) {
    if (row->Code != code) continue;
    // The block starts zeroed and at most 64 characters are copied, so the last byte stays a
    // terminator. A failed allocation returns null, just like an unknown code.
    char* text = new (std::nothrow) char[65]();
    if (text) std::strncpy(text, row->UID, 64);
    return text;
  }
  return nullptr;
}

int TransferSyntaxCode(const char* uid) {
  if (!uid) return 0;
  for (const TransferSyntaxRow* row = kRows; row->UID; ++row)
    if (std::strcmp(row->UID, uid) == 0) return row->Code;
  return 0;
}

// The 0 of an unknown UID also gives big endian, so callers must test for it first.
ByteOrder ByteOrderOf(int code) {
  return (code == kImplicitLittleEndian || code == kExplicitLittleEndian) ? kLittleEndian : kBigEndian;
}

int TransferSyntaxCodeOfValue(const void* value, uint32_t length) {
  // A 128-byte zeroed work area: the text ends at the first zero byte of the value.
  char text[128] = {};
  // At most 63 bytes are copied, which keeps the text terminated; a length of 64 copies none and
  // ends in 0.
  uint32_t n = length % 64;
  if (value && n) std::memcpy(text, value, n);
  size_t chars = std::strlen(text);
  // Testing chars first avoids indexing before the array when the text is empty.
  if (chars && text[chars - 1] == ' ') text[chars - 1] = 0;
  return TransferSyntaxCode(text);
}
