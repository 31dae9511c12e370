#pragma once
// Helpers shared by the data-set codec tests: byte-stream macros, a codec with the
// project dictionary, a report recorder, and a printable description of an object.

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/DICOMObject.h"
#include "core/ReportError.h"
#include "core/VR.h"
#include "dictionary/RTC.h"
#include "encoding/Buffer.h"
#include "encoding/DataSetCodec.h"

using Bytes = std::vector<unsigned char>;

// clang-format off
// Little-endian fields.
#define LE16(v) static_cast<unsigned char>((v) & 0xFF), static_cast<unsigned char>(((v) >> 8) & 0xFF)
#define LE32(v) LE16((v) & 0xFFFF), LE16(((v) >> 16) & 0xFFFF)
#define TAG(g, e) LE16(g), LE16(e)
// Big-endian fields.
#define BE16(v) static_cast<unsigned char>(((v) >> 8) & 0xFF), static_cast<unsigned char>((v) & 0xFF)
#define BE32(v) BE16(((v) >> 16) & 0xFFFF), BE16((v) & 0xFFFF)
#define TAG_BE(g, e) BE16(g), BE16(e)
// Explicit VR letters and the two reserved bytes of the long form.
#define VRL(a, b) static_cast<unsigned char>(a), static_cast<unsigned char>(b)
#define RESERVED 0x00, 0x00
// Items and delimiters, little endian.
#define ITEM(len) TAG(0xFFFE, 0xE000), LE32(len)
#define ITEM_END TAG(0xFFFE, 0xE00D), LE32(0)
#define SEQ_END TAG(0xFFFE, 0xE0DD), LE32(0)
#define UNDEFINED 0xFFFFFFFFu
// clang-format on

inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A MemoryBuffer over a copy of the bytes (the block must outlive the buffer).
struct Source {
  explicit Source(const Bytes& bytes, ByteOrder order = kLittleEndian) : Block(bytes) {
    Buffer.reset(
        new MemoryBuffer(Block.empty() ? nullptr : Block.data(), static_cast<uint32_t>(Block.size()), 0, order));
  }
  Bytes Block;
  std::unique_ptr<MemoryBuffer> Buffer;
};

// The pending output of a buffer as the areas that hold it, in order.
inline std::vector<iovec> OutputAreas(const Buffer& b) {
  std::vector<iovec> areas;
  Buffer::OutputWalk walk(b);
  iovec area;
  for (int count = 0; walk.Next(UINT32_MAX, &area, count, 1) != 0; count = 0) areas.push_back(area);
  return areas;
}

// Every pending output byte of a buffer, in order.
inline Bytes OutputOf(const Buffer& b) {
  Bytes all;
  for (const iovec& area : OutputAreas(b)) {
    const unsigned char* bytes = static_cast<const unsigned char*>(area.iov_base);
    all.insert(all.end(), bytes, bytes + area.iov_len);
  }
  return all;
}

// A buffer whose output is only collected.
class Sink : public Buffer {
 public:
  int ReadMedium(unsigned char*, uint32_t) override { return -1; }
  int WriteMedium(const unsigned char*, uint32_t) override { return 1; }
};

// The project dictionary, loaded once.
inline RTC* ProjectDictionary() {
  static RTC* dictionary = [] {
    RTC* d = new RTC(1);
    d->LoadDictionary(DICOMTK_SOURCE_DIR "/data/dd.txt");
    return d;
  }();
  return dictionary;
}

// A codec with (or without) the project dictionary, not owned.
class Codec : public DataSetCodec {
 public:
  explicit Codec(bool withDictionary = true) {
    if (withDictionary) SetDictionary(ProjectDictionary(), 0);
  }
};

// While one lives, the test program's allocation functions (DataSetCodec_test.cpp
// replaces the global ones) refuse every request of exactly `size` bytes, as when memory
// has run out: new throws std::bad_alloc, the nothrow forms give none.
class RefusedAllocations {
 public:
  explicit RefusedAllocations(size_t size);
  ~RefusedAllocations();
  RefusedAllocations(const RefusedAllocations&) = delete;
  RefusedAllocations& operator=(const RefusedAllocations&) = delete;
};

// Collects reports, formatted, while it lives (the readers then stop on the errors
// that stop only with a hook).
class Reports {
 public:
  Reports() {
    All().clear();
    Levels().clear();
    SetErrorHook(&Record);
  }
  ~Reports() { SetErrorHook(nullptr); }
  static std::vector<std::string>& All() {
    static std::vector<std::string> all;
    return all;
  }
  static std::vector<int>& Levels() {
    static std::vector<int> levels;
    return levels;
  }
  std::string Joined() const {
    std::string s;
    for (const std::string& r : All()) s += r;
    return s;
  }
  bool Has(const std::string& part) const { return Joined().find(part) != std::string::npos; }
  size_t Count() const { return All().size(); }

 private:
  static void Record(int level, const char* format, int number) {
    char text[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(text, sizeof text, format, number);
#pragma GCC diagnostic pop
    All().push_back(text);
    Levels().push_back(level);
  }
};

// A new owned element holding exactly these bytes.
inline VR* Element(uint16_t group, uint16_t element, const Bytes& value, uint16_t vr = 0) {
  unsigned char* bytes = value.empty() ? nullptr : new unsigned char[value.size()];
  if (bytes) std::memcpy(bytes, value.data(), value.size());
  VR* v = new VR(group, element, static_cast<uint32_t>(value.size()), bytes);
  v->VRCode = vr;
  return v;
}
inline VR* Text(uint16_t group, uint16_t element, const std::string& text, uint16_t vr = 0) {
  return Element(group, element, Bytes(text.begin(), text.end()), vr);
}

// Pushes a sequence element holding these items (taken over).
inline void PushSequence(DICOMObject& object, uint16_t group, uint16_t element,
                         std::initializer_list<DICOMObject*> items, uint16_t vr = VRCodeOf('S', 'Q')) {
  VR* v = new VR(group, element, 0, false);
  v->VRCode = vr;
  object.Push(v);
  for (DICOMObject* item : items) object.PushSequenceItem(item);
}

// A printable description of an object, emptying it: one line per element (group
// lengths left out) with tag, VR letters, length and value bytes, items indented.
inline std::string Describe(DICOMObject* object, int indent = 0) {
  std::string out;
  while (VR* v = object->Pop()) {
    if (v->Element != 0) {
      char line[64];
      std::snprintf(line, sizeof line, "%*s(%04x,%04x) %c%c %u", indent, "", v->Group, v->Element,
                    v->VRCode ? v->VRCode >> 8 : '-', v->VRCode ? v->VRCode & 0xFF : '-', v->Length);
      out += line;
      const unsigned char* b = static_cast<const unsigned char*>(v->Data);
      for (uint32_t i = 0; b && i < v->Length && i < 32; ++i) {
        std::snprintf(line, sizeof line, " %02x", b[i]);
        out += line;
      }
      out += "\n";
      if (v->SequenceItems) {
        for (uint32_t i = 0; i < v->SequenceItems->Count(); ++i) {
          out += std::string(static_cast<size_t>(indent) + 2, ' ') + "item\n";
          out += Describe(v->SequenceItems->Get(i), indent + 4);
        }
      }
    }
    delete v;
  }
  return out;
}

// Reads a stream with one of the codec's readers: its result and what it read.
struct Parsed {
  int Result;
  std::string Text;
};
inline Parsed ParseWith(int (DataSetCodec::*reader)(Buffer&, DICOMObject*), const Bytes& stream,
                        bool withDictionary = true) {
  Codec codec(withDictionary);
  Source in(stream);
  DICOMDataObject object;
  int result = (codec.*reader)(*in.Buffer, &object);
  return {result, Describe(&object)};
}
