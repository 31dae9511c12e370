#pragma once
// What the fuzz targets share: a quiet process, the project dictionary, in-memory
// streams and files, and a deep comparison of data sets that aborts on a difference so
// that the fuzzer keeps the input.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/DICOMObject.h"
#include "core/VR.h"
#include "dictionary/RTC.h"
#include "encoding/Buffer.h"
#include "encoding/DataSetCodec.h"

namespace fuzz {

using Bytes = std::vector<unsigned char>;

// Reports go to standard output (no hook is installed, as in the tool, so the readers
// take their lenient paths); they are dropped so that libFuzzer's lines on standard
// error stay readable and fast.
inline void QuietReports() {
  static bool done = [] {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
    return true;
  }();
  (void)done;
}

// The project dictionary, loaded once: implicit VR readers take their VRs from it.
inline RTC* ProjectDictionary() {
  static RTC* dictionary = [] {
    RTC* d = new RTC(1);
    if (!d->LoadDictionary(DICOMTK_SOURCE_DIR "/data/dd.txt")) {
      std::fprintf(stderr, "fuzz: cannot load %s\n", DICOMTK_SOURCE_DIR "/data/dd.txt");
      std::abort();
    }
    return d;
  }();
  return dictionary;
}

// Bytes in hex: as one run, or (for the messages of failures) 32 a line and at most
// `limit` of them.
inline std::string Hex(const std::vector<unsigned char>& bytes, bool lines = true, size_t limit = 4096) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes.size() && (!lines || i < limit); ++i) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
    if (lines) s += (i % 32 == 31) ? '\n' : ' ';
  }
  if (!lines) return s;
  if (bytes.size() > limit) s += "...";
  return s + "\n";
}

// Stops the run with a message when a property does not hold.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz: %s\n", what.c_str());
  std::abort();
}

// A stream over a copy of the input: reads come from `In` (the medium ends when it is
// used up), sends are appended to `Out`. Byte order as the caller sets it.
class MemoryStream : public Buffer {
 public:
  MemoryStream(const uint8_t* data, size_t size, ByteOrder order) : In(data, data + size) {
    SetInputOrder(order);
    SetOutputOrder(order);
  }
  int ReadMedium(unsigned char* bytes, uint32_t count) override {
    if (InPos == In.size()) return -1;
    size_t n = std::min<size_t>(count, In.size() - InPos);
    std::memcpy(bytes, In.data() + InPos, n);
    InPos += n;
    return static_cast<int>(n);
  }
  int WriteMedium(const unsigned char* bytes, uint32_t count) override {
    Out.insert(Out.end(), bytes, bytes + count);
    return 1;
  }
  uint64_t MediumRemaining() override { return In.size() - InPos; }

  Bytes In;
  size_t InPos = 0;
  Bytes Out;
};

// Every pending output byte of a buffer, in order.
inline Bytes PendingOutput(const Buffer& b) {
  Bytes all;
  for (const BufferSpace* c : b.OutputChunksForTest()) all.insert(all.end(), c->Bytes, c->Bytes + c->Position);
  return all;
}

// A file in memory with a name the file functions can open (/proc/self/fd/N), rewritten
// for every input.
class MemoryFile {
 public:
  MemoryFile() {
    Fd = memfd_create("fuzz-input", 0);
    if (Fd < 0) Fail("memfd_create failed");
    Name = "/proc/self/fd/" + std::to_string(Fd);
  }
  ~MemoryFile() { close(Fd); }
  const char* Hold(const uint8_t* data, size_t size) {
    if (ftruncate(Fd, 0) != 0) Fail("ftruncate failed");
    size_t done = 0;
    while (done < size) {
      ssize_t n = pwrite(Fd, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) Fail("pwrite failed");
      done += static_cast<size_t>(n);
    }
    return Name.c_str();
  }

 private:
  int Fd = -1;
  std::string Name;
};

// A data set taken apart: what each element held, its items taken apart in turn, and
// the VR its writer gives it. Popping empties the object.
struct HeldElement {
  uint16_t Group = 0;
  uint16_t Element = 0;
  uint16_t VRCode = 0;
  uint16_t WrittenVR = 0;
  uint32_t Length = 0;
  bool HasValue = false;
  Bytes Value;
  bool HasItems = false;
  std::vector<std::vector<HeldElement>> Items;
};
using DataSet = std::vector<HeldElement>;

// Exposes the writers' choice of VR.
class Codec : public DataSetCodec {
 public:
  Codec() { SetDictionary(ProjectDictionary(), 0); }
  uint16_t VRWritten(const VR* v) const { return WrittenVR(v); }
};

inline DataSet TakeApart(DICOMObject* object, const Codec& codec) {
  DataSet set;
  while (VR* v = object->Pop()) {
    HeldElement e;
    e.Group = v->Group;
    e.Element = v->Element;
    e.VRCode = v->VRCode;
    // Items and fragments (group FFFE) carry no VR in any stream.
    e.WrittenVR = v->Group == 0xFFFE ? v->VRCode : codec.VRWritten(v);
    e.Length = v->Length;
    e.HasValue = v->Data != nullptr;
    if (v->Data) e.Value.assign(static_cast<unsigned char*>(v->Data), static_cast<unsigned char*>(v->Data) + v->Length);
    if (v->SequenceItems) {
      e.HasItems = true;
      for (uint32_t i = 0; i < v->SequenceItems->Count(); ++i)
        if (DICOMObject* item = v->SequenceItems->Get(i)) e.Items.push_back(TakeApart(item, codec));
    }
    delete v;
    set.push_back(std::move(e));
  }
  return set;
}

// A new object holding copies of what a data set held (group lengths are made up by
// the object itself).
inline DICOMObject* Rebuild(const DataSet& set) {
  DICOMObject* object = new DICOMDataObject;
  for (const HeldElement& e : set) {
    if (e.Element == 0) continue;
    VR* v = new VR(e.Group, e.Element, e.Length, e.HasValue);
    if (e.HasValue && v->Data) std::memcpy(v->Data, e.Value.data(), e.Value.size());
    v->Length = e.Length;
    v->VRCode = e.VRCode;
    if (!object->Push(v)) Fail("rebuilt element refused");
    for (const DataSet& item : e.Items)
      if (!object->PushSequenceItem(Rebuild(item))) Fail("rebuilt item refused");
  }
  return object;
}

// A text naming everything an element is compared by, its items included.
inline std::string Describe(const HeldElement& e, bool writtenVR);
inline std::vector<std::string> Canonical(const DataSet& set, bool writtenVR);
inline std::string Describe(const DataSet& set, bool writtenVR) {
  std::string s;
  for (const std::string& line : Canonical(set, writtenVR)) s += line;
  return s;
}
inline std::string Describe(const HeldElement& e, bool writtenVR) {
  char head[96];
  uint16_t vr = writtenVR ? e.WrittenVR : e.VRCode;
  std::snprintf(head, sizeof head, "(%04x,%04x) %c%c len %u%s value ", e.Group, e.Element, vr ? vr >> 8 : '-',
                vr ? vr & 0xFF : '-', e.Length, e.HasValue ? "" : " (none)");
  std::string s = head + Hex(e.Value, false);
  if (e.HasItems) {
    s += " items {";
    for (const DataSet& item : e.Items) s += "{" + Describe(item, writtenVR) + "}";
    s += "}";
  }
  return s + "\n";
}

// The order of elements with the same tag is not kept by an object; compare them as a
// set: sorted by their descriptions.
inline std::vector<std::string> Canonical(const DataSet& set, bool writtenVR) {
  std::vector<std::string> lines;
  for (const HeldElement& e : set) lines.push_back(Describe(e, writtenVR));
  auto begin = lines.begin();
  for (size_t i = 0; i < set.size();) {
    size_t j = i;
    while (j < set.size() && set[j].Group == set[i].Group && set[j].Element == set[i].Element) ++j;
    std::sort(begin + static_cast<long>(i), begin + static_cast<long>(j));
    i = j;
  }
  return lines;
}

// Aborts unless two data sets hold the same elements: tag, VR, length, value bytes and
// items, recursively. `expectedWrittenVR`: compare the first set's written VRs with the
// second set's VRs (an explicit VR stream carries the VR the writer chose).
inline void ExpectEqual(const DataSet& first, const DataSet& second, bool expectedWrittenVR) {
  std::vector<std::string> a = Canonical(first, expectedWrittenVR), b = Canonical(second, false);
  if (a == b) return;
  std::string report = "data sets differ after a round trip\n--- first\n";
  for (const std::string& line : a) report += line.substr(0, 400) + (line.size() > 400 ? "...\n" : "");
  report += "--- second\n";
  for (const std::string& line : b) report += line.substr(0, 400) + (line.size() > 400 ? "...\n" : "");
  Fail(report);
}

}  // namespace fuzz
