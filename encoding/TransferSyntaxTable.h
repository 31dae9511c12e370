#pragma once
// The transfer syntaxes the toolkit knows, each reduced to one of three encodings:
// 100 implicit VR little endian, 101 explicit VR little endian (also every compressed
// syntax: the data set is explicit little endian, the pixel data stays as fragments),
// 102 explicit VR big endian. The rows are in preference order: where several would
// do, the earliest wins.

#include <cstdint>

#include "core/ByteOrder.h"

enum TransferSyntaxCodes : int {
  kImplicitLittleEndian = 100,
  kExplicitLittleEndian = 101,
  kExplicitBigEndian = 102,
};

struct TransferSyntaxRow {
  const char* UID;  // none in the row that ends the table
  int Code;
};

// The rows in order, ended by a row whose UID is none.
const TransferSyntaxRow* TransferSyntaxRows();

// A new zeroed 65-byte block (the caller delete[]s it) holding the UID of the first row
// with that code; none when no row has it.
char* TransferSyntaxUID(int code);
// The code of the first row whose UID equals `uid` exactly; 0 for none (also for none).
int TransferSyntaxCode(const char* uid);
// Little endian for 100 and 101, big endian for every other value.
ByteOrder ByteOrderOf(int code);

// The code named by a (0002,0010) value as it is held: its first `length` modulo 64
// bytes, read up to the first zero byte, with one trailing space removed; 0 for none.
int TransferSyntaxCodeOfValue(const void* value, uint32_t length);
