#pragma once
// The data set of a Part-10 file as it lies in the file, for sending it without loading
// it: found only when the data-set writers of its own transfer syntax would write the
// loaded object back byte for byte, so that its bytes can go out as they are.
//
// That holds for a little-endian data set whose elements come in strictly ascending tag
// order at every level, with no group lengths, even value lengths, sequences and items
// of undefined length (each sequence with an item, each item ended by its delimiter),
// encapsulated pixel data as even fragments, and explicit VRs as the writer names them.
// Anything else (and every file the reader would report on) is left to the loader.

#include <cstdint>
#include <memory>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "dictionary/RTC.h"

class RawDataSet {
 public:
  RawDataSet() = default;
  ~RawDataSet();
  RawDataSet(const RawDataSet&) = delete;
  RawDataSet& operator=(const RawDataSet&) = delete;

  // Opens the regular file `name` and walks its element headers, the values skipped
  // (read with `dictionary`, the loader's, for implicit VR). 1 when its data set can be
  // sent as it lies; 0 otherwise (the file is then closed).
  int Open(const char* name, const RTC* dictionary);

  // Reads `count` data-set bytes from `offset` (counted from the data set's start) into
  // `bytes`; false when the file no longer delivers them.
  bool Read(uint64_t offset, unsigned char* bytes, uint32_t count) const;

  // Bytes of the data set: from its first element to the end of the file.
  uint64_t Length() const { return Size - Start; }
  // The transfer syntax named by (0002,0010), and its encoding code (100 or 101).
  const UID& TransferSyntax() const { return Syntax; }
  int SyntaxCode() const { return Code; }
  // Copies of the data set's (0008,0016) and (0008,0018), as the loader would hold them
  // (either may be missing).
  DICOMDataObject& Identity() { return *Identifying; }

 private:
  class Walk;
  void Close();

  int Fd = -1;
  uint64_t Size = 0;
  uint64_t Start = 0;
  UID Syntax;
  int Code = 0;
  std::unique_ptr<DICOMDataObject> Identifying;
};
