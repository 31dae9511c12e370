#include "files/RawDataSet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/ByteOrder.h"
#include "core/ElementOps.h"
#include "core/VRTable.h"
#include "core/WellKnown.h"
#include "encoding/TransferSyntaxTable.h"

namespace {

constexpr uint32_t kPreambleSize = 128;
constexpr char kMagic[4] = {'D', 'I', 'C', 'M'};
// Meta information is small; a file claiming more is left to the loader.
constexpr uint64_t kMetaLimit = 1 << 16;
// The identifying UIDs are short; a longer value is left to the loader.
constexpr uint32_t kIdentityLimit = 1024;
// Deeper nesting than any real data set needs is left to the loader.
constexpr int kDepthLimit = 32;
// Header bytes read from the file at a time.
constexpr uint32_t kReadAhead = 64 * 1024;

constexpr uint16_t kSQ = VRCodeOf('S', 'Q');
constexpr uint16_t kUN = VRCodeOf('U', 'N');

bool ReadAt(int fd, uint64_t offset, unsigned char* bytes, size_t count) {
  while (count != 0) {
    ssize_t got = pread(fd, bytes, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    offset += static_cast<uint64_t>(got);
    count -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

// The walk over the headers: a read-ahead window on the file and the rules of the
// readers and writers that an element must meet to be written back as it lies.
class RawDataSet::Walk {
 public:
  Walk(int fd, uint64_t size, const RTC* dictionary) : Fd(fd), Size(size), Dictionary(dictionary), Window(kReadAhead) {}

  uint64_t At = 0;
  bool Explicit = false;

  uint64_t Left() const { return Size - At; }

  bool Bytes(unsigned char* out, uint32_t count) {
    if (count > Left()) return false;
    if (At < WindowStart || At + count > WindowStart + WindowCount) {
      WindowStart = At;
      uint64_t n = Left() < kReadAhead ? Left() : kReadAhead;
      WindowCount = ReadAt(Fd, At, Window.data(), n) ? n : 0;
      if (count > WindowCount) return false;
    }
    std::memcpy(out, Window.data() + (At - WindowStart), count);
    At += count;
    return true;
  }
  bool Skip(uint64_t count) {
    if (count > Left()) return false;
    At += count;
    return true;
  }
  bool U16(uint16_t& value) {
    unsigned char b[2];
    if (!Bytes(b, 2)) return false;
    value = LoadLE16(b);
    return true;
  }
  bool U32(uint32_t& value) {
    unsigned char b[4];
    if (!Bytes(b, 4)) return false;
    value = LoadLE32(b);
    return true;
  }

  // An element header after its tag, in the data set's VR form: the VR the reader gives
  // the element (the letters, or the dictionary's in implicit VR) and the length.
  bool Header(uint16_t group, uint16_t element, uint16_t& vr, uint32_t& length) {
    if (!Explicit) {
      vr = Dictionary ? Dictionary->LookupTag(group, element) : 0;
      return U32(length);
    }
    unsigned char letters[2];
    if (!Bytes(letters, 2)) return false;
    vr = LoadBE16(letters);
    // The writer names an element without a VR by the dictionary.
    if (vr == 0) return false;
    if (!VRPropertiesOf(vr).LongForm) {
      uint16_t shortLength = 0;
      if (!U16(shortLength)) return false;
      length = shortLength;
      return true;
    }
    uint16_t reserved = 0;
    return U16(reserved) && reserved == 0 && U32(length);
  }

  // The elements of one level up to the end of the file (the top) or to the item
  // delimiter (an item). At the top, the identifying elements are copied to `identity`.
  bool Level(int depth, DICOMDataObject* identity) {
    uint32_t last = 0;
    bool any = false;
    for (;;) {
      if (identity && Left() == 0) return any;
      uint16_t group = 0, element = 0;
      if (!U16(group) || !U16(element)) return false;
      if (group == kItemGroup) {
        uint32_t length = 0;
        // The writer ends every item with a delimiter of length 0.
        return !identity && element == kItemDelimiter && U32(length) && length == 0;
      }
      const uint32_t tag = TagPair{group, element}.Key();
      // Group lengths are written again by no writer; tags out of order or twice are
      // reordered or reported by the reader; meta groups do not belong here.
      if (group <= kMetaGroup || element == 0 || tag <= last) return false;
      last = tag;
      any = true;
      uint16_t vr = 0;
      uint32_t length = 0;
      if (!Header(group, element, vr, length)) return false;
      const bool pixelData = Tag::kPixelData.Is(group, element);
      if (length == kUndefinedLength) {
        if (pixelData) {
          if (!Fragments()) return false;
        } else {
          // Explicit sequences are written as SQ; an undefined UN would be read in
          // implicit VR and written back in explicit VR.
          if (Explicit && vr != kSQ) return false;
          if (depth >= kDepthLimit || !Sequence(depth + 1)) return false;
        }
        continue;
      }
      // A sequence of known length is written back with undefined lengths; an odd value
      // gets a pad byte.
      if (vr == kSQ || (length & 1) != 0 || length > Left()) return false;
      const bool identifying = Tag::kSOPClassUID.Is(group, element) || Tag::kSOPInstanceUID.Is(group, element);
      if (identity && identifying) {
        if (!Copy(*identity, group, element, vr, length)) return false;
      } else if (!Skip(length)) {
        return false;
      }
    }
  }

 private:
  // An item, item delimiter or sequence delimiter tag and its length.
  bool ItemHeader(uint16_t& element, uint32_t& length) {
    uint16_t group = 0;
    return U16(group) && U16(element) && U32(length) && group == kItemGroup;
  }

  // Items up to the sequence delimiter (at least one), each accepted by `item` from its
  // length.
  template <typename ItemCheck>
  bool Items(ItemCheck item) {
    bool any = false;
    for (;;) {
      uint16_t element = 0;
      uint32_t length = 0;
      if (!ItemHeader(element, length)) return false;
      if (element == kSequenceDelimiter) return any && length == 0;
      if (element != kItem || !item(length)) return false;
      any = true;
    }
  }

  // The items of a sequence, each of undefined length.
  bool Sequence(int depth) {
    return Items([&](uint32_t length) { return length == kUndefinedLength && Level(depth + 1, nullptr); });
  }

  // Encapsulated pixel data: even fragments.
  bool Fragments() {
    return Items([&](uint32_t length) { return length != kUndefinedLength && (length & 1) == 0 && Skip(length); });
  }

  bool Copy(DICOMDataObject& identity, uint16_t group, uint16_t element, uint16_t vr, uint32_t length) {
    if (length > kIdentityLimit) return false;
    std::unique_ptr<VR> v(new VR(group, element, length, length != 0));
    if (length != 0 && (!v->Data || !Bytes(static_cast<unsigned char*>(v->Data), length))) return false;
    v->VRCode = vr;
    if (!identity.Push(v.get())) return false;
    // The object owns it now.
    (void)v.release();
    return true;
  }

  int Fd;
  uint64_t Size;
  const RTC* Dictionary;
  std::vector<unsigned char> Window;
  uint64_t WindowStart = 0;
  uint64_t WindowCount = 0;
};

RawDataSet::~RawDataSet() { Close(); }

void RawDataSet::Close() {
  if (Fd >= 0) close(Fd);
  Fd = -1;
  Identifying.reset();
}

int RawDataSet::Open(const char* name, const RTC* dictionary) {
  Close();
  if (!name) return 0;
  Fd = open(name, O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return 0;
  struct stat st;
  if (fstat(Fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Close();
    return 0;
  }
  Size = static_cast<uint64_t>(st.st_size);
  Identifying.reset(new DICOMDataObject);
  Walk walk(Fd, Size, dictionary);
  unsigned char magic[sizeof kMagic];
  unsigned char first[6];
  bool ok =
      walk.Skip(kPreambleSize) && walk.Bytes(magic, sizeof magic) && std::memcmp(magic, kMagic, sizeof magic) == 0;
  // The loader guesses the meta information's VR form from its first element.
  ok = ok && walk.Bytes(first, sizeof first) && static_cast<signed char>(first[5]) > 10;
  walk.At = kPreambleSize + sizeof magic;

  // The meta information, in explicit VR little endian, up to the first other group.
  walk.Explicit = true;
  uint32_t last = 0;
  Code = 0;
  Syntax = UID();
  while (ok) {
    const uint64_t element = walk.At;
    uint16_t group = 0, number = 0;
    ok = walk.At < kMetaLimit && walk.U16(group) && walk.U16(number);
    if (!ok || group != kMetaGroup) {
      walk.At = element;
      break;
    }
    uint16_t vr = 0;
    uint32_t length = 0;
    ok = TagPair{group, number}.Key() > last && walk.Header(group, number, vr, length) && length <= kMetaLimit &&
         (length & 1) == 0 && vr != kSQ && vr != kUN;
    last = TagPair{group, number}.Key();
    if (ok && Tag::kTransferSyntaxUID.Is(group, number)) {
      std::vector<unsigned char> value(length + 1);
      ok = walk.Bytes(value.data(), length);
      if (ok) {
        Code = TransferSyntaxCodeOfValue(value.data(), length);
        VR held(group, number, length, value.data(), false);
        if (!ElementToUID(Syntax, &held)) Syntax = UID();
      }
    } else if (ok) {
      ok = walk.Skip(length);
    }
  }
  // Big endian is converted value by value; other files are left to the loader.
  ok = ok && (Code == kImplicitLittleEndian || Code == kExplicitLittleEndian) && Syntax.CharCount() != 0;
  if (ok) {
    Start = walk.At;
    // The loader takes the form of the first data element from its bytes, whatever the
    // meta information says: the two must agree.
    unsigned char head[6];
    ok = walk.Bytes(head, sizeof head);
    bool looksExplicit = head[5] > 10;
    walk.At = Start;
    walk.Explicit = Code == kExplicitLittleEndian;
    ok = ok && looksExplicit == walk.Explicit && walk.Level(0, Identifying.get());
  }
  if (!ok) Close();
  return ok ? 1 : 0;
}

bool RawDataSet::Read(uint64_t offset, unsigned char* bytes, uint32_t count) const {
  if (Fd < 0 || offset > Length() || count > Length() - offset) return false;
  return ReadAt(Fd, Start + offset, bytes, count);
}
