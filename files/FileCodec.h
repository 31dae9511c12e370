#pragma once
// DICOM files: loading a Part-10 file or a bare data set into a new object, saving an
// object in one of three forms, and building the file meta information (group 0002).
//
// Layout written and recognised: a 128-byte preamble of zeros, "DICM", then the elements
// (group 0002 first). A file without "DICM" at offset 128 is a bare data set from offset
// 0. The association engine derives from this class and answers the implementation texts
// from its own user-information items; a mode that only handles files makes a FileCodec.

#include <cstdint>
#include <memory>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "encoding/DataSetCodec.h"

// Save forms (SaveToFile's second argument).
enum FileForm : int {
  // Bare data set, no preamble, the whole object in implicit VR little endian.
  kFileFormBareImplicit = 1,
  // Preamble, "DICM", meta information rebuilt for implicit VR little endian, the whole
  // object (meta included, with its (0002,0000)) in implicit VR little endian.
  kFileFormPart10Implicit = 2,
  // Preamble, "DICM", meta information rebuilt for the object's own transfer syntax and
  // written in explicit VR little endian, the data set in that transfer syntax.
  kFileFormPart10Own = 3,
};

// What a Part-10 file's meta information says, read without its data set.
struct FileMetaSummary {
  UID SOPClass;        // (0002,0002)
  UID TransferSyntax;  // (0002,0010)
};

// Reads the meta information of the file `name` alone (preamble, "DICM", the group 0002
// elements in explicit VR little endian). 1 when it was there and named both UIDs; 0 for
// a bare data set, a file that cannot be read, or meta information without them.
int ReadFileMetaSummary(const char* name, FileMetaSummary& summary);

class FileCodec : public DataSetCodec {
 public:
  FileCodec();
  ~FileCodec() override;

  // Reads a regular file into a new object that the caller owns; none when the file
  // cannot be opened, is not a regular file, holds no element, or the reader rejects it
  // (its reports have been printed). The file is read as the reader asks for it.
  DICOMDataObject* LoadFromFile(const char* name);

  // Values from this size on are the ones ReadLargeValuesInPart has read in part: a
  // shorter one costs no more memory read whole than the page its first bytes would take.
  static constexpr uint32_t kPartialValueBytes = 4096;
  // Makes the following loads read each value of at least kPartialValueBytes only in
  // its first `kept` bytes (at least 4, which group lengths are read from), skipping the
  // rest in the file: the element keeps its length and a value of that length, whose
  // bytes after the first `kept` read as zero and take no memory. Such an object is for
  // looking at, not for saving or sending. Its values live in the codec: destroy the
  // object before the codec loads again or is destroyed. The meta information, and the
  // values the reader converts (the numbers of a big-endian data set), are still read
  // whole. 0, the default, reads every value whole.
  void ReadLargeValuesInPart(uint32_t kept);

  // Writes `object` in `form` (1, 2 or 3) and empties it. 1 when the whole file was
  // written; 0 for another form (no file is created), when the file cannot be created,
  // the object names a transfer syntax the writer does not know, or the file could not
  // be written completely. The file is written under a temporary name in its folder and
  // then renamed, so an existing file is replaced at once and whole (keeping its owner
  // and permissions; through a symbolic link, the file linked to), and a failed save
  // leaves the folder as it was and the object empty. Names that are no regular file (a
  // device, a FIFO), and files in a folder that takes no new file, are written in place.
  int SaveToFile(const char* name, int form, DICOMObject* object);

  // Replaces the object's group 0002 by freshly built file meta information for
  // `transferSyntaxUID`: (0002,0001) 00 01, copies of (0008,0016) and (0008,0018) when
  // present, (0002,0010), (0002,0012), (0002,0013). No (0002,0000): the read-out makes
  // it. Returns 1.
  virtual int AddFileMetaInformation(DICOMObject* object, const char* transferSyntaxUID);

  // Writes the start of a Part-10 file to `file` and flushes it: the preamble, "DICM" and
  // file meta information in explicit VR little endian for a data set in
  // `transferSyntaxUID`, whose (0002,0002) and (0002,0003) take the values of
  // `sopClass` and `sopInstance` (elements of any tag, such as a command's (0000,0002)
  // and (0000,1000); trailing zero bytes and spaces dropped, even length restored; left
  // out when none is given). The data set's own bytes may follow as they are. 1 when
  // everything reached the file.
  int WriteFileHeader(FileBuffer& file, const VR* sopClass, const VR* sopInstance, const char* transferSyntaxUID);

  // The texts written into (0002,0012) and (0002,0013).
  virtual UID ImplementationClassUIDText();
  virtual UID ImplementationVersionNameText();

 protected:
  int ReadValueInPart(Cursor& at, VR& v, uint32_t count) override;

 private:
  class FileSource;
  class ValueSpace;
  DICOMDataObject* LoadOpenFile(FileSource& file);
  int EncodeForm(int form, DICOMObject* object, Buffer& target);
  // Writes (gggg,0000) in implicit VR little endian with the group's count, when the
  // (filling) object has that group.
  void WriteGroupLength(DICOMObject* object, uint16_t group, Buffer& target);
  // Pushes the meta elements into `object`, which holds no group 0002: (0002,0001), the
  // copies when given (taken over), (0002,0010), (0002,0012), (0002,0013).
  void PushFileMeta(DICOMObject* object, VR* sopClassCopy, VR* sopInstanceCopy, const char* transferSyntaxUID);

  uint32_t PartKept = 0;              // 0: values are read whole
  FileSource* Loading = nullptr;      // the file being loaded, while it is
  std::unique_ptr<ValueSpace> Space;  // the values read in part by the last load
};
