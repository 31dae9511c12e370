#pragma once
// The run-time data dictionary: tag -> VR code and keyword, loaded from a text file
// ("dd.txt": tag lines and list lines) or from its binary form ("#!BinRTC").
//
// The table is a sorted array of 32-bit keys (group * 65536 + element) with parallel
// entries; lookups go through a hash index of the keys made when the table is loaded. Loading happens before threads
// start; afterwards any number of threads read it without a lock.

#include <cstddef>
#include <cstdint>

#include "core/Array.h"
#include "core/DICOMObject.h"
#include "core/VR.h"
#include "core/WellKnown.h"
#include "dictionary/KeywordStore.h"

// The entry type's name is public, and applications use it as it stands.
struct _RTCElement {  // NOLINT(bugprone-reserved-identifier)
  uint16_t Group = 0;
  uint16_t Element = 0;
  uint16_t VRCode = 0;
  char* Keyword = nullptr;  // lives in the table's keyword store once added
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
  // The binary form; a file whose header claims more than the file holds gives 0 and
  // the previous table stays.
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

  // Results of ConvertToBinaryDictionary.
  enum ConvertResult : int {
    kConverted = 0,
    kTextNotLoaded = 1,
    kBinaryNotWritten = 2,  // the binary file could not be created or written whole
  };
  // Converts a text dictionary into the binary form.
  static ConvertResult ConvertToBinaryDictionary(const char* textFile, const char* binaryFile, int keepKeywords);

  bool Loaded() const { return Table != nullptr; }
  uint32_t EntryCount() const;

 private:
  // Parallel arrays of keys and entries, ascending by key once loaded; owns the keywords.
  struct SortedTable {
    explicit SortedTable(uint32_t capacity);  // check Allocated() afterwards
    ~SortedTable();
    SortedTable(const SortedTable&) = delete;
    SortedTable& operator=(const SortedTable&) = delete;
    bool Allocated() const { return Capacity == 0 || (Keys && Entries); }
    // Appends a pair (its keyword in Keywords); does nothing once full.
    void Add(uint32_t key, const _RTCElement& entry);
    // Room for one more pair, doubling the room when it is full (the pairs held are kept);
    // false when memory runs out.
    bool MakeRoom();
    // Builds Slots once the keys are in order; without memory for them lookups search
    // the keys.
    void Index();

    uint32_t Capacity;
    uint32_t Count = 0;
    uint32_t* Keys = nullptr;
    _RTCElement* Entries = nullptr;
    KeywordStore Keywords;
    // A hash index of the keys, open addressing with linear probing, at most half full:
    // each slot holds the position a search finds for its key, or kEmptySlot.
    static constexpr uint32_t kEmptySlot = 0xFFFFFFFF;
    uint32_t* Slots = nullptr;
    uint32_t SlotMask = 0;   // slots - 1, a power of two less one
    uint32_t SlotShift = 0;  // 32 - log2(slots): a key's slot is the top bits of its hash
  };
  // Copies `size` bytes found at `offset` of a binary dictionary into `into`; 1 when done.
  using ReadAt = int (*)(void* source, uint32_t offset, uint32_t size, unsigned char* into);

  static uint32_t KeyOf(uint16_t group, uint16_t element) { return TagPair{group, element}.Key(); }
  int Find(uint32_t key) const;  // position or -1, through the index
  // The position a search of the keys finds for `key`, or -1.
  static int64_t Search(const uint32_t* keys, int64_t count, uint32_t key);
  // Makes a new table the dictionary's (none changes nothing); 1 when replaced.
  int Replace(SortedTable* table);
  // The entries collected in file order, sorted: the table itself when already in order,
  // else a new one that takes over its keywords. None when memory runs out; `collected`
  // is destroyed either way.
  static SortedTable* Sorted(SortedTable* collected);
  // A table from a binary dictionary of `sourceSize` bytes whose header is at hand;
  // none when the layout does not fit in the source or a read fails.
  static SortedTable* TableFromBinary(const unsigned char* header, uint64_t sourceSize, ReadAt read, void* source,
                                      int keepKeywords);

  SortedTable* Table = nullptr;
  int KeepKeywords;
};
