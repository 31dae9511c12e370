#pragma once
// Helpers of the file tests: data-set streams built field by field, temporary folders,
// and a flat description of an object for comparisons.

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/DICOMObject.h"
#include "core/VR.h"

using Bytes = std::vector<unsigned char>;

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

inline void U16(Bytes& b, uint16_t v, bool big = false) {
  if (big) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
  } else {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
  }
}

inline void U32(Bytes& b, uint32_t v, bool big = false) {
  if (big) {
    U16(b, static_cast<uint16_t>(v >> 16), true);
    U16(b, static_cast<uint16_t>(v), true);
  } else {
    U16(b, static_cast<uint16_t>(v));
    U16(b, static_cast<uint16_t>(v >> 16));
  }
}

// Implicit VR little endian: tag, 32-bit length, value.
inline Bytes Implicit(uint16_t group, uint16_t element, const Bytes& value) {
  Bytes b;
  U16(b, group);
  U16(b, element);
  U32(b, static_cast<uint32_t>(value.size()));
  Append(b, value);
  return b;
}

inline bool LongForm(const char* vr) {
  static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
  for (const char* l : kLong)
    if (std::strncmp(l, vr, 2) == 0) return true;
  return false;
}

// Explicit VR in either byte order; `length` overrides the value's size (0xFFFFFFFF for
// an undefined length).
inline Bytes Explicit(uint16_t group, uint16_t element, const char* vr, const Bytes& value, bool big = false,
                      int64_t length = -1) {
  Bytes b;
  U16(b, group, big);
  U16(b, element, big);
  b.push_back(static_cast<unsigned char>(vr[0]));
  b.push_back(static_cast<unsigned char>(vr[1]));
  uint32_t n = length < 0 ? static_cast<uint32_t>(value.size()) : static_cast<uint32_t>(length);
  if (LongForm(vr)) {
    U16(b, 0, big);
    U32(b, n, big);
  } else {
    U16(b, static_cast<uint16_t>(n), big);
  }
  Append(b, value);
  return b;
}

// Item and delimiter headers (little endian).
inline Bytes ItemTag(uint16_t element, uint32_t length) {
  Bytes b;
  U16(b, 0xFFFE);
  U16(b, element);
  U32(b, length);
  return b;
}

// 128 zero bytes and "DICM".
inline Bytes Preamble() {
  Bytes b(128, 0);
  Append(b, Text("DICM"));
  return b;
}

// A file meta group in explicit VR little endian with a correct (0002,0000).
inline Bytes Meta(const std::string& transferSyntax) {
  std::string ts = transferSyntax;
  if (ts.size() & 1) ts.push_back('\0');
  Bytes body;
  Append(body, Explicit(0x0002, 0x0001, "OB", Bytes{0x00, 0x01}));
  Append(body, Explicit(0x0002, 0x0010, "UI", Text(ts)));
  Bytes value;
  U32(value, static_cast<uint32_t>(body.size()));
  Bytes b = Explicit(0x0002, 0x0000, "UL", value);
  Append(b, body);
  return b;
}

// A folder of its own under /tmp, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/dicomtk-files-XXXXXX";
    const char* made = mkdtemp(pattern);
    Path = made ? made : "/tmp";
  }
  ~TempFolder() {
    std::string command = "rm -rf '" + Path + "'";
    if (Path != "/tmp") (void)std::system(command.c_str());
  }
  std::string File(const std::string& name) const { return Path + "/" + name; }
  std::string Write(const std::string& name, const Bytes& bytes) const {
    std::string path = File(name);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
      if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    return path;
  }
  std::string Path;
};

inline Bytes ReadFile(const std::string& path) {
  Bytes b;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return b;
  unsigned char piece[4096];
  size_t n;
  while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) b.insert(b.end(), piece, piece + n);
  std::fclose(f);
  return b;
}

// The names in a folder, sorted.
inline std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// While it lives, no file of this process may grow past `bytes`: writes beyond fail
// (EFBIG) instead of raising SIGXFSZ. The disk itself runs out the same way.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

inline bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// One line per element in read-out order: tag, length and value bytes in hex, items
// nested with their depth; made-up group lengths are left out. Consumes the object.
inline void Describe(DICOMObject* object, std::vector<std::string>& out, int depth = 0) {
  while (VR* v = object->Pop()) {
    if (v->Element != 0) {
      char line[64];
      std::snprintf(line, sizeof line, "%*s(%04x,%04x) %u ", 2 * depth, "", v->Group, v->Element, v->Length);
      std::string s = line;
      const unsigned char* p = static_cast<const unsigned char*>(v->Data);
      for (uint32_t i = 0; p && i < v->Length; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", p[i]);
        s += hex;
      }
      out.push_back(s);
      if (v->SequenceItems) {
        for (uint32_t i = 0; i < v->SequenceItems->Count(); ++i) {
          out.push_back(std::string(2 * static_cast<size_t>(depth), ' ') + "item");
          Describe(v->SequenceItems->Get(i), out, depth + 1);
        }
      }
    }
    delete v;
  }
}

inline std::vector<std::string> Describe(DICOMObject* object) {
  std::vector<std::string> out;
  Describe(object, out);
  return out;
}

// A text element padded to even with `pad`.
inline VR* TextVR(uint16_t group, uint16_t element, const std::string& text, uint16_t vrCode, char pad = ' ') {
  std::string s = text;
  if (s.size() & 1) s.push_back(pad);
  VR* v = new VR(group, element, static_cast<uint32_t>(s.size()), true);
  if (!s.empty()) std::memcpy(v->Data, s.data(), s.size());
  v->VRCode = vrCode;
  return v;
}

inline VR* BytesVR(uint16_t group, uint16_t element, const Bytes& value, uint16_t vrCode) {
  VR* v = new VR(group, element, static_cast<uint32_t>(value.size()), true);
  if (!value.empty()) std::memcpy(v->Data, value.data(), value.size());
  v->VRCode = vrCode;
  return v;
}

// Every kind of content a file carries: meta-relevant UIDs, an odd text, a sequence with
// nested sequences, a private element, numbers, pixel data.
inline DICOMDataObject* MakeObject(const char* transferSyntax = nullptr, bool encapsulated = false) {
  auto* o = new DICOMDataObject;
  if (transferSyntax) o->Push(TextVR(0x0002, 0x0010, transferSyntax, VRCodeOf('U', 'I'), '\0'));
  o->Push(TextVR(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.7", VRCodeOf('U', 'I'), '\0'));
  o->Push(TextVR(0x0008, 0x0018, "1.2.3.4.5", VRCodeOf('U', 'I'), '\0'));
  o->Push(TextVR(0x0008, 0x0060, "OT", VRCodeOf('C', 'S')));
  o->Push(new VR(0x0008, 0x1140, 0, false));
  o->LastVR->VRCode = VRCodeOf('S', 'Q');
  auto* first = new DICOMDataObject;
  first->Push(TextVR(0x0008, 0x1150, "1.2.3", VRCodeOf('U', 'I'), '\0'));
  o->PushSequenceItem(first);
  auto* second = new DICOMDataObject;
  second->Push(TextVR(0x0008, 0x1150, "1.2.4", VRCodeOf('U', 'I'), '\0'));
  second->Push(new VR(0x0040, 0xA730, 0, false));
  second->LastVR->VRCode = VRCodeOf('S', 'Q');
  auto* inner = new DICOMDataObject;
  inner->Push(TextVR(0x0008, 0x1155, "1.2.5.6", VRCodeOf('U', 'I'), '\0'));
  second->PushSequenceItem(inner);
  o->PushSequenceItem(second);
  o->Push(TextVR(0x0009, 0x0010, "PRIVATE", VRCodeOf('L', 'O')));
  o->Push(TextVR(0x0010, 0x0010, "DOE^JANE", VRCodeOf('P', 'N')));
  o->Push(TextVR(0x0010, 0x0020, "ID1", VRCodeOf('L', 'O')));
  o->Push(BytesVR(0x0028, 0x0010, Bytes{0x10, 0x00}, VRCodeOf('U', 'S')));
  if (encapsulated) {
    o->Push(new VR(0x7FE0, 0x0010, 0, false));
    o->LastVR->VRCode = VRCodeOf('O', 'B');
    for (const Bytes& fragment : {Bytes{}, Bytes{0xFF, 0xD8, 0xFF, 0xD9}}) {
      auto* item = new DICOMDataObject;
      item->Push(BytesVR(0xFFFE, 0xE000, fragment, 0));
      o->PushSequenceItem(item);
    }
  } else {
    o->Push(BytesVR(0x7FE0, 0x0010, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, VRCodeOf('O', 'W')));
  }
  return o;
}
