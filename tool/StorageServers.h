#pragma once
// The storage servers: C-STORE receivers (and, in the storage-and-echo forms, C-ECHO
// responders) on ListenPort. Without -d: they answer every storage request with success
// and keep nothing; with -d: they accept every transfer syntax of the table and keep
// each object as a Part-10 file in the folder (StoredObjectWriter), answering
// out-of-resources when it cannot be kept. The storage-and-echo forms refuse any other
// request as an unrecognised operation.
// StorageServer, StorageEchoServer and their repeat forms StorageServerLoop and
// StorageEchoLoop (RepeatServer.h) are declared with the other modes (Modes.h); this
// header adds the pieces they are built from.

#include <cstdint>
#include <functional>
#include <string>

#include "core/DICOMObject.h"
#include "tool/ToolEngine.h"

class Progress;
class ToolEngine;

// Printed when a release thread cannot be started (the object is destroyed at once).
extern const char kUnableToCreateThreadText[];

// Serves the association on an accepted connection, which the server's engine takes
// over and closes. 0 after the association ended; 1 when accepting it failed.
int ServeStorageEcho(int handle);

// Body of a release thread: `object` is a DICOMDataObject* handed over to the thread,
// which destroys it. Ends the thread with exit code 1.
void* ReleaseObjectThread(void* object);

// Hands a received object over: to a release thread of its own when ThreadPerObject is
// set, else it is destroyed here. When no thread can be made the object is destroyed
// here too, and with `reportThreadFailure` kUnableToCreateThreadText is printed.
void HandOverObject(DICOMDataObject* object, bool reportThreadFailure);

// Makes `folder`, with its parents, when it is missing; when it cannot, says so on
// standard error ("cannot make the storage folder ...") and each object kept there
// later fails with its own line.
void MakeStorageFolder(const char* folder);

// What became of a data set KeepDataSet received.
enum class KeptDataSet {
  kKept,     // a file of the folder holds it
  kNotKept,  // read, but no file could be made whole; a line on standard error says why
  kRefused,  // read and left unkept on purpose: an injected failure status or the check
  kUnread,   // the message could not be read (the association is gone or aborted)
};

// Decides, once a received file has its name (`path`), whether it stays: kStatusSuccess
// keeps it, any other status removes it and is the answer.
using StoredFileCheck = std::function<uint16_t(const std::string& path)>;

// Receives the data set of the C-STORE request `request` (its command read, the data set
// not yet) into a file of `folder` (StoredObjectWriter), piece by piece as it arrives
// and never decoded, in the transfer syntax of its context. Its bytes, and the file once
// kept, are counted on `meter`. With `check`, the named file stays only when the check
// says success; its refusal status goes to `refusal`. The request is left as it was, for
// the response.
KeptDataSet KeepDataSet(ToolEngine& engine, DICOMCommandObject& request, const char* folder, Progress& meter,
                        const StoredFileCheck& check = nullptr, uint16_t* refusal = nullptr);

// KeepDataSet, then the answer on `context`: success, the status of `check` that refused
// the file, or out-of-resources when it could not be made whole. False when the data set
// cannot be read (what was written is discarded).
bool KeepStoredObject(ToolEngine& engine, DICOMCommandObject& request, uint8_t context, const char* folder,
                      const StoredFileCheck& check);
