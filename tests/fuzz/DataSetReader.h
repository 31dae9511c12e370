#pragma once
// The body of the data-set reader targets: the input is read once from one block of
// memory and once from a stream that delivers it in small pieces. Both reads must give
// the same result and the same elements; whatever the medium's pieces, a reader sees
// one byte stream.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"

namespace fuzz {

// Reads into `target` (which may already hold elements) with one reader; its result.
using Reader = int (*)(Codec& codec, Buffer& source, DICOMObject* target);

inline void ReadBothWays(const uint8_t* data, size_t size, Reader read, DICOMObject* (*makeTarget)()) {
  QuietReports();
  Codec codec;

  Bytes block(data, data + size);
  MemoryBuffer whole(block.empty() ? nullptr : block.data(), static_cast<uint32_t>(block.size()), 0, kLittleEndian);
  DICOMObject* first = makeTarget();
  int firstResult = read(codec, whole, first);
  DataSet firstSet = TakeApart(first, codec);
  delete first;

  MemoryStream pieces(data, size, kLittleEndian);
  // Small pieces put chunk boundaries inside headers and values; large values still go
  // straight to their memory.
  pieces.SetMediumReads(7, 64, 5);
  DICOMObject* second = makeTarget();
  int secondResult = read(codec, pieces, second);
  DataSet secondSet = TakeApart(second, codec);
  delete second;

  if (firstResult != secondResult) Fail("the result depends on how the medium delivers the bytes");
  ExpectEqual(firstSet, secondSet, false);
}

inline DICOMObject* EmptyTarget() { return new DICOMDataObject; }

}  // namespace fuzz
