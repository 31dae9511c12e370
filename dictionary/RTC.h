#pragma once
// The run-time data dictionary: tag -> VR code and keyword, loaded from a text file
// ("dd.txt": tag lines and list lines) or from its binary form ("#!BinRTC").
//
// The table is a sorted array of 32-bit keys (group * 65536 + element) with parallel
// entries; lookups are key searches. Loading happens before threads start; afterwards
// any number of threads read it without a lock.

#include <cstddef>
#include <cstdint>

#include "core/DICOMObject.h"
#include "core/VR.h"

struct _RTCElement {
  uint16_t Group = 0;
  uint16_t Element = 0;
  uint16_t VRCode = 0;
  char* Keyword = nullptr;  // owned by the table once added
};

class RTC {
 public:
  // Stores the keep-keywords flag, then loads `file` when one is named.
  explicit RTC(int keepKeywords = 1, const char* file = nullptr);
  ~RTC();

  RTC(const RTC&) = delete;
  RTC& operator=(const RTC&) = delete;

  // A text file, or a binary one when its first line begins with "#!BinRTC". 1 on
  // success; on failure the previous table stays.
  int LoadDictionary(const char* file);
  int LoadBinaryDictionary(const char* file);
  // The same from a whole binary file held in memory.
  int LoadBinaryDictionaryImage(const void* image, size_t size);
  // Frees the table; returns 1.
  int UnloadDictionary();

  // The VR code of a tag, 0 when unknown. `text` (when given, `textSize` bytes) is set
  // to the keyword, or to the empty text when there is none.
  uint16_t LookupTag(uint16_t group, uint16_t element, char* text = nullptr, size_t textSize = 256) const;
  // Sets a still unknown VRCode from the table; 1 when the tag has a VR in the table.
  int FillVRCode(VR* v) const;
  // Finds the first entry whose keyword equals e.Keyword and copies its tag and VR.
  int FindByKeyword(_RTCElement& e) const;
  // FillVRCode for every top-level element of an object (its group lengths are dropped).
  int FillVRCodes(DICOMObject* object) const;

  // Converts a text dictionary into the binary form: 0 done, 1 the text did not load,
  // 2 the binary file could not be created.
  static int ConvertToBinaryDictionary(const char* textFile, const char* binaryFile, int keepKeywords);

  bool Loaded() const { return Table != nullptr; }
  uint32_t EntryCount() const;

 private:
  struct SortedTable;
  int Find(uint32_t key) const;  // position or -1
  SortedTable* Table = nullptr;
  int KeepKeywords;
};
