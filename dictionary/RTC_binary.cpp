#include "dictionary/RTC.h"

// The binary dictionary ("#!BinRTC"), all numbers little-endian:
//   0     8  "#!BinRTC", then 0x0D 0x0A and 2 reserved bytes
//   12    4  entry count n
//   16    8  offset (1028) and size (4n) of the keys
//   24    8  offset (1028 + 4n) and size (12n) of the entry records
//   32    8  offset (1028 + 16n) and size of the keyword block; 0 and 0 without keywords
//   40  988  reserved
// An entry record is Group, Element, VRCode (2 bytes each) and 6 reserved bytes; the
// keyword block holds n terminated texts in entry order, empty for no keyword. Entries
// are written in key order and sorted on loading when they are not.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/ByteOrder.h"

namespace {

constexpr uint32_t kHeaderSize = 1028;
constexpr uint32_t kRecordSize = 12;
const char kMagic[8] = {'#', '!', 'B', 'i', 'n', 'R', 'T', 'C'};

bool Fits(uint64_t offset, uint64_t size, uint64_t total) { return offset <= total && size <= total - offset; }

std::unique_ptr<unsigned char[]> Bytes(uint32_t size) {
  return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[size ? size : 1]);
}

int ReadFromFile(void* source, uint32_t offset, uint32_t size, unsigned char* into) {
  std::FILE* f = static_cast<std::FILE*>(source);
  return std::fseek(f, long(offset), SEEK_SET) == 0 && std::fread(into, 1, size, f) == size;
}

struct Image {
  const unsigned char* Bytes;
  size_t Size;
};

int ReadFromImage(void* source, uint32_t offset, uint32_t size, unsigned char* into) {
  const Image* image = static_cast<const Image*>(source);
  if (!Fits(offset, size, image->Size)) return 0;
  std::memcpy(into, image->Bytes + offset, size);
  return 1;
}

}  // namespace

// Everything the header claims is checked against the source size before anything is
// allocated from it, so a damaged or hostile file costs at most its own size.
RTC::SortedTable* RTC::TableFromBinary(const unsigned char* header, uint64_t sourceSize, ReadAt read, void* source,
                                       int keepKeywords) {
  if (sourceSize < kHeaderSize || std::memcmp(header, kMagic, sizeof kMagic) != 0) return nullptr;
  const uint64_t n = LoadLE32(header + 12);
  const uint32_t keyOffset = LoadLE32(header + 16), keySize = LoadLE32(header + 20);
  const uint32_t recordOffset = LoadLE32(header + 24), recordSize = LoadLE32(header + 28);
  const uint32_t keywordOffset = LoadLE32(header + 32), keywordSize = LoadLE32(header + 36);
  if (keySize != 4 * n || recordSize != kRecordSize * n) return nullptr;
  if (!Fits(keyOffset, keySize, sourceSize) || !Fits(recordOffset, recordSize, sourceSize)) return nullptr;
  if (keywordOffset != 0 && !Fits(keywordOffset, keywordSize, sourceSize)) return nullptr;
  const bool keywords = keepKeywords && keywordOffset != 0;

  std::unique_ptr<SortedTable> table(new (std::nothrow) SortedTable(uint32_t(n)));
  auto keys = Bytes(keySize), records = Bytes(recordSize);
  if (!table || !table->Allocated() || !keys || !records) return nullptr;
  if (!read(source, keyOffset, keySize, keys.get()) || !read(source, recordOffset, recordSize, records.get()))
    return nullptr;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* r = records.get() + i * kRecordSize;
    _RTCElement e;
    e.Group = LoadLE16(r);
    e.Element = LoadLE16(r + 2);
    e.VRCode = LoadLE16(r + 4);
    table->Add(LoadLE32(keys.get() + 4 * i), e);
  }
  if (keywords && keywordSize) {
    // The block itself becomes the table's keyword store; a terminator after it ends a
    // text that the end of the block cuts off, and entries past it have none.
    std::unique_ptr<char[]> block(new (std::nothrow) char[size_t(keywordSize) + 1]);
    if (!block || !read(source, keywordOffset, keywordSize, reinterpret_cast<unsigned char*>(block.get())))
      return nullptr;
    block[keywordSize] = 0;
    char* text = block.get();
    if (!table->Keywords.Adopt(std::move(block))) return nullptr;
    uint32_t at = 0;
    for (uint32_t i = 0; i < n && at < keywordSize; ++i) {
      size_t length = std::strlen(text + at);
      if (length) table->Entries[i].Keyword = text + at;
      at += uint32_t(length) + 1;
    }
  }
  // Lookups need ascending keys, which a file made elsewhere need not have.
  return Sorted(table.release());
}

int RTC::LoadBinaryDictionary(const char* file) {
  if (!file) return 0;
  std::FILE* f = std::fopen(file, "rb");
  if (!f) return 0;
  unsigned char header[kHeaderSize];
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  SortedTable* table = nullptr;
  if (size >= long(kHeaderSize) && ReadFromFile(f, 0, kHeaderSize, header))
    table = TableFromBinary(header, uint64_t(size), ReadFromFile, f, KeepKeywords);
  std::fclose(f);
  return Replace(table);
}

int RTC::LoadBinaryDictionaryImage(const void* image, size_t size) {
  if (!image || size < kHeaderSize) return 0;
  Image source{static_cast<const unsigned char*>(image), size};
  return Replace(TableFromBinary(source.Bytes, size, ReadFromImage, &source, KeepKeywords));
}

RTC::ConvertResult RTC::ConvertToBinaryDictionary(const char* textFile, const char* binaryFile, int keepKeywords) {
  RTC dictionary(keepKeywords);
  if (!dictionary.LoadDictionary(textFile)) return kTextNotLoaded;
  const SortedTable& table = *dictionary.Table;
  const uint32_t n = table.Count;
  uint32_t keywordSize = 0;
  if (keepKeywords)
    for (uint32_t i = 0; i < n; ++i)
      keywordSize += uint32_t(table.Entries[i].Keyword ? std::strlen(table.Entries[i].Keyword) : 0) + 1;

  std::vector<unsigned char> out(kHeaderSize + 16 * size_t(n) + keywordSize, 0);
  unsigned char* h = out.data();
  std::memcpy(h, kMagic, sizeof kMagic);
  h[8] = 0x0D;
  h[9] = 0x0A;
  StoreLE32(h + 12, n);
  StoreLE32(h + 16, kHeaderSize);
  StoreLE32(h + 20, 4 * n);
  StoreLE32(h + 24, kHeaderSize + 4 * n);
  StoreLE32(h + 28, kRecordSize * n);
  StoreLE32(h + 32, keepKeywords ? kHeaderSize + 16 * n : 0);
  StoreLE32(h + 36, keywordSize);
  unsigned char* key = h + kHeaderSize;
  unsigned char* record = key + 4 * size_t(n);
  char* keyword = reinterpret_cast<char*>(record + kRecordSize * size_t(n));
  for (uint32_t i = 0; i < n; ++i, key += 4, record += kRecordSize) {
    const _RTCElement& e = table.Entries[i];
    StoreLE32(key, table.Keys[i]);
    StoreLE16(record, e.Group);
    StoreLE16(record + 2, e.Element);
    StoreLE16(record + 4, e.VRCode);
    if (keepKeywords) {
      size_t length = e.Keyword ? std::strlen(e.Keyword) : 0;
      std::memcpy(keyword, e.Keyword ? e.Keyword : "", length + 1);
      keyword += length + 1;
    }
  }

  std::FILE* f = std::fopen(binaryFile, "wb");
  if (!f) return kBinaryNotWritten;
  bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  if (std::fclose(f) != 0) written = false;
  return written ? kConverted : kBinaryNotWritten;
}
