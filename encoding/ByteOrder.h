#pragma once
// The two byte orders of a stream's typed reads and writes, as their numbers travel in
// the toolkit's interfaces: 1 little endian, 2 big endian.

enum ByteOrder : int {
  kLittleEndian = 1,
  kBigEndian = 2,
};
