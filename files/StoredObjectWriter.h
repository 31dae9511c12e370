#pragma once
// Received objects kept as Part-10 files in a folder, each written while its bytes
// arrive: the file meta information first, built from what the sender said of the
// object, then the data set exactly as it came. A file is only ever seen whole under a
// real name: it is written unnamed (or, where the file system has no unnamed files,
// under a temporary name starting with a dot) and named once complete and on disk, never
// over an existing file. Names come from the SOP Instance UID made safe
// (StoredFileName), so no received value can place a file outside the folder.
//
// One writer per object. Writers of the same folder may run on several threads, and in
// several processes, at once: each gets a name of its own.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "core/VR.h"
#include "files/FileCodec.h"

// The file name for a SOP Instance UID value, given as its bytes with any padding: the
// digits and dots of the UID, every other byte as '_' (a leading dot too, which would
// hide the file), then ".dcm". Empty when the UID is empty or longer than a UID may be
// (64 characters): such an object gets a generated name.
std::string StoredFileName(const void* value, uint32_t length);

// Is this the name of a file still being written (or left by a writer that died)? Such
// names never end up as files of the folder once written.
bool IsReceivingFileName(const std::string& name);

class StoredObjectWriter {
 public:
  // Called with the path once a file has its name, before Commit returns: where an
  // archive indexes the file in the same step. False takes the name back (the file is
  // removed) and Commit fails.
  using NamedHook = std::function<bool(const std::string& path)>;

  // `folder` is where files go ("" is the current folder); it is looked up anew for
  // every object, so a folder removed and made again is written to again.
  explicit StoredObjectWriter(std::string folder);
  // An object not committed is discarded.
  ~StoredObjectWriter();
  StoredObjectWriter(const StoredObjectWriter&) = delete;
  StoredObjectWriter& operator=(const StoredObjectWriter&) = delete;

  // Creates the file and writes its start (FileCodec::WriteFileHeader with the codec's
  // implementation texts); `sopInstance` also chooses the name. False when the file
  // cannot be made or written (Error says why; nothing is left in the folder).
  bool Begin(FileCodec& codec, const VR* sopClass, const VR* sopInstance, const char* transferSyntaxUID);
  // Appends data-set bytes (still the caller's). False once a write has failed.
  bool Append(const unsigned char* bytes, size_t count);
  // Puts what was written on disk and gives it its name: the instance's, else that name
  // with "-2", "-3"... before ".dcm", else a generated one. `path` gets the folder and
  // name. False (the file gone, Error set) when anything failed, `named` included.
  bool Commit(std::string& path, const NamedHook& named = nullptr);
  // Drops the object: the file goes, and nothing of it stays in the folder.
  void Discard();

  // Why the last step failed (the system's words), empty while all went well.
  const std::string& Error() const { return Failure; }

  // False: write under a temporary name even where unnamed files exist (the way taken
  // on file systems without them), so that both ways can be tried.
  bool UseUnnamedFile = true;

 private:
  bool Fail(const char* step);
  // Opens the file to write; false when the folder takes none.
  bool Create();
  // Gives the written file the name `path`: 0 done, else the errno (EEXIST when the name
  // is taken).
  int Name(const std::string& path);
  // The name of attempt `n` (0 the instance's own), empty when that attempt is skipped.
  std::string Candidate(int n) const;

  std::string Folder;     // ends with '/' unless empty
  std::string Base;       // the instance's file name without ".dcm", empty for none
  std::string Temporary;  // the temporary's path, empty when the file is unnamed or gone
  FILE* File = nullptr;
  std::string Failure;
};
