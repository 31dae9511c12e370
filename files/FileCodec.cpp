#include "files/FileCodec.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ElementOps.h"
#include "core/MemoryAdvice.h"
#include "core/VRTable.h"
#include "core/WellKnown.h"
#include "encoding/TransferSyntaxTable.h"

namespace {

// Preamble and magic of a Part-10 file.
constexpr uint32_t kPreambleSize = 128;
constexpr char kMagic[4] = {'D', 'I', 'C', 'M'};
constexpr uint32_t kHeaderSize = kPreambleSize + sizeof kMagic;

// Bytes looked at to guess the first encoding: in explicit VR the sixth is the second
// letter of the VR, in implicit VR the second byte of the length.
constexpr uint32_t kSniffSize = 6;

// At most this many bytes of a (0002,0010) value name the transfer syntax of a save.
constexpr uint32_t kMaxSavedUID = 255;

// A new element holding `text` padded to even with a zero byte.
VR* TextElement(TagPair tag, const char* text, uint16_t vrCode) {
  uint32_t n = static_cast<uint32_t>(std::strlen(text));
  VR* v = new VR(tag.Group, tag.Element, n, true);
  if (v->Data) {
    std::memset(v->Data, 0, v->Length);
    std::memcpy(v->Data, text, n);
  }
  v->VRCode = vrCode;
  return v;
}

// A UI copy of a data-set element under a meta tag.
VR* CopyAs(const VR* source, TagPair tag) {
  VR* v = CloneElement(source);
  if (!v) return nullptr;
  v->Group = tag.Group;
  v->Element = tag.Element;
  v->VRCode = VRCodeOf('U', 'I');
  return v;
}

// A UI element of the meta group from the value bytes of `source`, whatever its tag:
// trailing zero bytes and spaces (padding) dropped, then zero-padded to even length.
VR* TrimmedUIElement(const VR* source, TagPair tag) {
  const unsigned char* bytes = static_cast<const unsigned char*>(source->Data);
  uint32_t n = bytes ? source->Length : 0;
  while (n != 0 && (bytes[n - 1] == 0 || bytes[n - 1] == ' ')) --n;
  VR* v = new VR(tag.Group, tag.Element, n, true);
  if (v->Data && n != 0) std::memcpy(v->Data, bytes, n);
  v->VRCode = VRCodeOf('U', 'I');
  return v;
}

// The preamble of zeros and "DICM", straight to the file.
bool WritePreamble(FILE* file) {
  unsigned char header[kHeaderSize] = {};
  std::memcpy(header + kPreambleSize, kMagic, sizeof kMagic);
  return std::fwrite(header, 1, sizeof header, file) == sizeof header;
}

// Where a save goes. A regular file, or a name not taken yet, is written under a
// temporary name in the same folder and renamed over the name once it is whole, so that
// a failed save leaves the folder as it was and a reader never sees half a file. Names
// that cannot be replaced that way (a device, a FIFO) are written in place, as is a file
// whose folder takes no new files. Only the temporary is ever removed.
class SaveTarget {
 public:
  ~SaveTarget() { Finish(false); }

  // Opens the stream `file` writes to; false when there is none (nothing was created).
  bool Open(const char* name, FileBuffer& file) {
    Final = name;
    struct stat st;
    bool exists = lstat(name, &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
      // A link to a regular file: that file is replaced, the link stays.
      char* resolved = stat(name, &st) == 0 && S_ISREG(st.st_mode) ? realpath(name, nullptr) : nullptr;
      if (!resolved) return file.OpenForWrite(name) != 0;
      Final = resolved;
      std::free(resolved);
    } else if (exists && !S_ISREG(st.st_mode)) {
      return file.OpenForWrite(name) != 0;
    }
    int fd = CreateTemporary();
    if (fd < 0) return exists && file.OpenForWrite(name) != 0;
    if (exists) {
      // The new file takes the place of the old one with its owner and permissions, as a
      // file written over would keep them. What the system refuses stays as created.
      (void)fchown(fd, st.st_uid, st.st_gid);
      (void)fchmod(fd, st.st_mode & 07777);
    }
    file.File = fdopen(fd, "wb");
    if (!file.File) {
      close(fd);
      Finish(false);
      return false;
    }
    return true;
  }

  // After the stream was closed: a whole temporary replaces the name, a failed one is
  // removed. Whether the save succeeded.
  bool Finish(bool written) {
    if (Temporary.empty()) return written;
    if (written && std::rename(Temporary.c_str(), Final.c_str()) != 0) written = false;
    if (!written) unlink(Temporary.c_str());
    Temporary.clear();
    return written;
  }

 private:
  // A new file beside the final one, of a name no other save uses, with the permissions
  // a new file gets (the process's umask applies). -1 when the folder takes no file.
  int CreateTemporary() {
    static std::atomic<uint32_t> counter{0};
    std::string::size_type slash = Final.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : Final.substr(0, slash + 1);
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
      std::string candidate =
          folder + ".dicomtk-save-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
      int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        Temporary = candidate;
        return fd;
      }
      if (errno != EEXIST) return -1;
    }
    return -1;
  }

  static constexpr int kTemporaryAttempts = 100;
  std::string Final;
  std::string Temporary;  // empty when none is held
};

// Reads `count` bytes; false when the file ends first.
bool ReadExactly(FILE* file, void* bytes, size_t count) { return std::fread(bytes, 1, count, file) == count; }

uint16_t LittleEndian16(const unsigned char* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }

uint32_t LittleEndian32(const unsigned char* b) {
  return static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16)) | (static_cast<uint32_t>(b[3]) << 24);
}

// Explicit VRs whose length takes 4 bytes after 2 reserved ones.
bool HasLongLength(const unsigned char* vr) {
  return VRPropertiesOf(static_cast<uint16_t>(vr[0] << 8 | vr[1])).LongForm;  // the letters as VRCodeOf lays them out
}

// Meta information is small; a file claiming more is not read further.
constexpr long kMetaLimit = 1 << 16;
// Room for a UID value with its padding.
constexpr uint32_t kUIDValueRoom = 64;

// A UID value as stored: cut at the first zero byte, one trailing pad space removed.
UID StoredUID(const char* value, uint32_t length) {
  std::string text(value, length);
  text = text.substr(0, text.find('\0'));
  if (!text.empty() && text.back() == ' ') text.pop_back();
  UID uid;
  uid.Assign(text.c_str());
  return uid;
}

}  // namespace

int ReadFileMetaSummary(const char* name, FileMetaSummary& summary) {
  summary = FileMetaSummary();
  struct stat st;
  if (!name || stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  FILE* file = std::fopen(name, "rb");
  if (!file) return 0;
  unsigned char magic[sizeof kMagic] = {};
  bool ok = fseeko(file, kPreambleSize, SEEK_SET) == 0 && ReadExactly(file, magic, sizeof magic) &&
            std::memcmp(magic, kMagic, sizeof magic) == 0;
  while (ok && ftell(file) < kMetaLimit) {
    // 0-1 group, 2-3 element, 4-5 VR, then a 2-byte length or 2 reserved bytes and a
    // 4-byte length.
    unsigned char head[8];
    if (!ReadExactly(file, head, sizeof head) || LittleEndian16(head) != 0x0002) break;
    uint16_t element = LittleEndian16(head + 2);
    uint32_t length = LittleEndian16(head + 6);
    if (HasLongLength(head + 4)) {
      unsigned char longLength[4];
      if (!ReadExactly(file, longLength, sizeof longLength)) break;
      length = LittleEndian32(longLength);
    }
    if (length > kMetaLimit) break;
    UID* wanted = element == 0x0002 ? &summary.SOPClass : element == 0x0010 ? &summary.TransferSyntax : nullptr;
    if (wanted && length <= kUIDValueRoom) {
      char value[kUIDValueRoom];
      if (!ReadExactly(file, value, length)) break;
      *wanted = StoredUID(value, length);
    } else if (fseeko(file, length, SEEK_CUR) != 0) {
      break;
    }
  }
  std::fclose(file);
  return ok && summary.SOPClass.CharCount() != 0 && summary.TransferSyntax.CharCount() != 0;
}

// The FileBuffer of a load, counting what the medium has delivered so that the readers
// can weigh every length against what the file still holds.
class FileCodec::FileSource : public FileBuffer {
 public:
  int ReadMedium(unsigned char* bytes, uint32_t count) override {
    // A large value is read straight into its fresh memory.
    AdviseHugePages(bytes, count);
    int got = FileBuffer::ReadMedium(bytes, count);
    if (got > 0) Delivered += static_cast<uint64_t>(got);
    return got;
  }
  // Bytes of the file not yet taken from the medium, counted without a system call.
  uint64_t MediumRemaining() override { return Delivered < Size ? Size - Delivered : 0; }
  // Moves the file on past `count` bytes not yet taken, as though they had been read.
  bool SkipMedium(uint64_t count) {
    if (count == 0) return true;
    if (count > MediumRemaining() || fseeko(File, static_cast<off_t>(count), SEEK_CUR) != 0) return false;
    Delivered += count;
    return true;
  }

  uint64_t Size = 0;       // bytes from the start of the elements to the end
  uint64_t Delivered = 0;  // bytes the medium gave since then
};

// Memory for the values of one load that are read in part: an anonymous mapping as large
// as the file, taken from in file order. Its pages cost nothing until written, so each
// value costs the page or two its first bytes go to, and the rest of it reads as zeros.
class FileCodec::ValueSpace {
 public:
  explicit ValueSpace(uint64_t size) {
    if (size == 0 || size > SIZE_MAX) return;
    void* bytes = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (bytes == MAP_FAILED) return;
    // One small write into each value must not take a huge page.
    (void)madvise(bytes, size, MADV_NOHUGEPAGE);
    Bytes = static_cast<unsigned char*>(bytes);
    Size = size;
  }
  ~ValueSpace() {
    if (Bytes) munmap(Bytes, Size);
  }
  ValueSpace(const ValueSpace&) = delete;
  ValueSpace& operator=(const ValueSpace&) = delete;

  // Room for `size` bytes, none when the space is used up (or was never obtained).
  unsigned char* Take(uint64_t size) {
    if (!Bytes || size > Size - Used) return nullptr;
    unsigned char* room = Bytes + Used;
    Used += size;
    return room;
  }

 private:
  unsigned char* Bytes = nullptr;
  uint64_t Size = 0;
  uint64_t Used = 0;
};

FileCodec::FileCodec() = default;
FileCodec::~FileCodec() = default;

void FileCodec::ReadLargeValuesInPart(uint32_t kept) { PartKept = kept == 0 ? 0 : kept < 4 ? 4 : kept; }

int FileCodec::ReadValueInPart(Cursor& at, VR& v, uint32_t count) {
  if (!Loading || &at.In != Loading || PartKept == 0 || count < kPartialValueBytes) return 0;
  // The transfer syntax is looked at, and the numbers of a big-endian value converted,
  // after the value is read.
  if (v.Group == kMetaGroup || (at.In.InputOrder() == kBigEndian && VRPropertiesOf(v.VRCode).NumberSize != 0)) return 0;
  // Every value read in part lies within the file, so the file's size holds them all
  // (and the pad byte of an odd fragment at its very end).
  if (!Space) Space.reset(new ValueSpace(Loading->Size + 1));
  const uint64_t size = uint64_t{count} + (count & 1);
  unsigned char* room = Space->Take(size);
  if (!room) return 0;
  const uint32_t kept = count < PartKept ? count : PartKept;
  if (!ReadRaw(at, room, kept)) return -1;
  // Of the rest, what is queued already is dropped, the remainder skipped in the file.
  const uint32_t rest = count - kept;
  const uint32_t queued = at.In.InputCount() < rest ? static_cast<uint32_t>(at.In.InputCount()) : rest;
  if (!SkipRaw(at, queued)) return -1;
  if (rest > queued) {
    if (rest - queued > at.Left() || !Loading->SkipMedium(rest - queued)) return -1;
    at.Consumed += rest - queued;
  }
  v.Data = room;
  v.Length = static_cast<uint32_t>(size);
  v.OwnsData = 0;
  return 1;
}

UID FileCodec::ImplementationClassUIDText() { return UID(kImplementationClassUID); }

UID FileCodec::ImplementationVersionNameText() { return UID(kImplementationVersionName); }

DICOMDataObject* FileCodec::LoadFromFile(const char* name) {
  if (!name) return nullptr;
  // Checked before opening: a FIFO or a device would block or never end.
  struct stat st;
  if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  FileSource file;
  if (!file.OpenForRead(name)) return nullptr;
  DICOMDataObject* object = LoadOpenFile(file);
  file.Close();
  return object;
}

DICOMDataObject* FileCodec::LoadOpenFile(FileSource& file) {
  // The name may have been replaced since the check; judge the file actually opened.
  struct stat st;
  if (fstat(fileno(file.File), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  uint64_t size = static_cast<uint64_t>(st.st_size);

  // Only bytes actually read count: a file shorter than the header is a bare data set.
  unsigned char magic[sizeof kMagic] = {};
  uint64_t start = 0;
  if (fseeko(file.File, kPreambleSize, SEEK_SET) == 0 &&
      std::fread(magic, 1, sizeof magic, file.File) == sizeof magic && std::memcmp(magic, kMagic, sizeof magic) == 0)
    start = kHeaderSize;

  unsigned char sniff[kSniffSize] = {};
  if (fseeko(file.File, static_cast<off_t>(start), SEEK_SET) != 0) return nullptr;
  size_t sniffed = std::fread(sniff, 1, sizeof sniff, file.File);
  int code = kImplicitLittleEndian;
  if (sniffed == sizeof sniff && static_cast<signed char>(sniff[kSniffSize - 1]) > 10) code = kExplicitLittleEndian;
  if (fseeko(file.File, static_cast<off_t>(start), SEEK_SET) != 0) return nullptr;

  file.Size = size > start ? size - start : 0;
  file.Delivered = 0;
  Space.reset();
  DICOMDataObject* object = new DICOMDataObject;
  Loading = &file;
  int read = Dynamic_Parse(file, object, code);
  Loading = nullptr;
  // A file without a single element (empty, or only a preamble) is no DICOM file.
  if (!read || object->GroupList.Count() == 0) {
    delete object;
    return nullptr;
  }
  return object;
}

int FileCodec::SaveToFile(const char* name, int form, DICOMObject* object) {
  if (form < kFileFormBareImplicit || form > kFileFormPart10Own || !name || !object) return 0;
  // A transfer syntax the writer does not know fails before any file is made.
  if (form == kFileFormPart10Own) {
    VR* ts = object->GetVR(Tag::kTransferSyntaxUID.Group, Tag::kTransferSyntaxUID.Element);
    if (ts && ts->Data && ts->Length != 0 && static_cast<const char*>(ts->Data)[0] != 0 &&
        TransferSyntaxCodeOfValue(ts->Data, ts->Length) == 0) {
      object->Reset();
      return 0;
    }
  }
  SaveTarget target;
  FileBuffer file;
  if (!target.Open(name, file)) return 0;

  int ok = EncodeForm(form, object, file);
  // The encoders only filled the output queue, so the header written straight to the
  // file comes first.
  if (ok && form != kFileFormBareImplicit) ok = WritePreamble(file.File);
  if (ok) ok = file.Flush();
  file.DiscardAll();
  if (!file.Close()) ok = 0;
  ok = target.Finish(ok != 0);
  // What a failed writer left in the object is of no use.
  if (!ok) object->Reset();
  return ok;
}

int FileCodec::EncodeForm(int form, DICOMObject* object, Buffer& target) {
  if (form == kFileFormBareImplicit) {
    // A bare file is implicit little endian whatever the object says; an empty value
    // and the exact 18-byte UID are left as they are.
    VR* ts = object->GetVR(Tag::kTransferSyntaxUID.Group, Tag::kTransferSyntaxUID.Element);
    if (ts && ts->Length != 0 && ts->Length != sizeof kImplicitLittleEndianUID) {
      uint32_t old = ts->Length;
      if (!ts->ReAlloc(sizeof kImplicitLittleEndianUID)) return 0;
      std::memcpy(ts->Data, kImplicitLittleEndianUID, sizeof kImplicitLittleEndianUID);
      object->AdjustLength(ts, old);
    }
    return ImplicitLittleEndian_Encode(object, target);
  }
  if (form == kFileFormPart10Implicit) {
    AddFileMetaInformation(object, kImplicitLittleEndianUID);
    // The implicit writer leaves out every group length but the command group's; a
    // file meta group without (0002,0000) is not valid, so it is written here first.
    target.SetOutputOrder(kLittleEndian);
    WriteGroupLength(object, kMetaGroup, target);
    return ImplicitLittleEndian_Encode(object, target);
  }
  char uid[kMaxSavedUID + 1] = {};
  VR* ts = object->GetVR(Tag::kTransferSyntaxUID.Group, Tag::kTransferSyntaxUID.Element);
  if (ts && ts->Data && ts->Length != 0 && static_cast<const char*>(ts->Data)[0] != 0) {
    std::memcpy(uid, ts->Data, ts->Length < kMaxSavedUID ? ts->Length : kMaxSavedUID);
  } else {
    char* implicit = TransferSyntaxUID(kImplicitLittleEndian);
    if (implicit) std::strncpy(uid, implicit, kMaxSavedUID);  // uid ends with a NUL of its own
    delete[] implicit;
  }
  AddFileMetaInformation(object, uid);
  return Dynamic_Encode(object, target, kExplicitLittleEndian);
}

void FileCodec::WriteGroupLength(DICOMObject* object, uint16_t group, Buffer& target) {
  for (uint32_t i = 0; i < object->GroupList.Count(); ++i) {
    VRGroupPQueue* g = object->GroupList.Get(i);
    if (g->Group != group) continue;
    // The group's running count is its implicit VR length.
    target.WriteUInt16(group).WriteUInt16(0x0000).WriteUInt32(4).WriteUInt32(g->Length);
    return;
  }
}

int FileCodec::AddFileMetaInformation(DICOMObject* object, const char* transferSyntaxUID) {
  // Out with the old group 0002 (the made-up group lengths go too).
  DICOMObject kept;
  while (VR* v = object->Pop()) {
    if (v->Group == kMetaGroup)
      delete v;
    else
      kept.Push(v);
  }
  while (VR* v = kept.Pop()) object->Push(v);

  // Looked up before the first meta element goes in, while the object is still filling.
  VR* sopClass = object->GetVR(Tag::kSOPClassUID.Group, Tag::kSOPClassUID.Element);
  VR* sopInstance = object->GetVR(Tag::kSOPInstanceUID.Group, Tag::kSOPInstanceUID.Element);
  PushFileMeta(object, sopClass ? CopyAs(sopClass, Tag::kMediaStorageSOPClassUID) : nullptr,
               sopInstance ? CopyAs(sopInstance, Tag::kMediaStorageSOPInstanceUID) : nullptr, transferSyntaxUID);
  return 1;
}

int FileCodec::WriteFileHeader(FileBuffer& file, const VR* sopClass, const VR* sopInstance,
                               const char* transferSyntaxUID) {
  if (!file.File) return 0;
  DICOMObject meta;
  PushFileMeta(&meta, sopClass ? TrimmedUIElement(sopClass, Tag::kMediaStorageSOPClassUID) : nullptr,
               sopInstance ? TrimmedUIElement(sopInstance, Tag::kMediaStorageSOPInstanceUID) : nullptr,
               transferSyntaxUID);
  if (!WritePreamble(file.File)) {
    meta.Reset();
    return 0;
  }
  Dynamic_Encode(&meta, file, kExplicitLittleEndian);
  int ok = file.Flush() && std::fflush(file.File) == 0;
  file.DiscardAll();
  return ok;
}

void FileCodec::PushFileMeta(DICOMObject* object, VR* sopClassCopy, VR* sopInstanceCopy,
                             const char* transferSyntaxUID) {
  UID classUID = ImplementationClassUIDText();
  UID versionName = ImplementationVersionNameText();
  VR* version = new VR(Tag::kFileMetaInformationVersion.Group, Tag::kFileMetaInformationVersion.Element, 2, true);
  if (version->Data) {
    static_cast<unsigned char*>(version->Data)[0] = 0x00;
    static_cast<unsigned char*>(version->Data)[1] = 0x01;
  }
  version->VRCode = VRCodeOf('O', 'B');
  object->Push(version);
  if (sopClassCopy) object->Push(sopClassCopy);
  if (sopInstanceCopy) object->Push(sopInstanceCopy);
  object->Push(TextElement(Tag::kTransferSyntaxUID, transferSyntaxUID ? transferSyntaxUID : "", VRCodeOf('U', 'I')));
  object->Push(TextElement(Tag::kImplementationClassUID, classUID.Chars(), VRCodeOf('U', 'I')));
  object->Push(TextElement(Tag::kImplementationVersionName, versionName.Chars(), VRCodeOf('S', 'H')));
}
