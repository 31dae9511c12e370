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

// Printed when a release thread cannot be started (the object is destroyed at once).
extern const char UnableToCreateThreadText[];

// Serves the association on an accepted connection, which the server's engine takes
// over and closes. 0 after the association ended; 1 when accepting it failed.
int ServeStorageEcho(int handle);

// Body of a release thread: `object` is a DICOMDataObject* handed over to the thread,
// which destroys it. Ends the thread with exit code 1.
void* ReleaseObjectThread(void* object);

// Hands a received object over: to a release thread of its own when ThreadPerObject is
// set, else it is destroyed here. When no thread can be made the object is destroyed
// here too, and with `reportThreadFailure` UnableToCreateThreadText is printed.
void HandOverObject(DICOMDataObject* object, bool reportThreadFailure);

// Decides, once a received file has its name (`path`), whether it stays: kStatusSuccess
// keeps it, any other status removes it and is the answer.
using StoredFileCheck = std::function<uint16_t(const std::string& path)>;

// Reads the data set of a C-STORE request into a file of `folder`, piece by piece as it
// arrives and never decoded, and answers on `context` with success, with the status of
// `check` (when given) that refused it, or with out-of-resources when the file could not
// be made whole. False when the data set cannot be read (what was written is discarded).
bool KeepStoredObject(ToolEngine& engine, DICOMCommandObject& request, uint8_t context, const char* folder,
                      const StoredFileCheck& check);
