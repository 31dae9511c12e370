#pragma once
// The storage servers: C-STORE receivers (and, in the storage-and-echo forms, C-ECHO
// responders) on ListenPort that answer every request with success and keep nothing.
// StorageServer, StorageEchoServer and their repeat forms StorageServerLoop and
// StorageEchoLoop (RepeatServer.h) are declared with the other modes (Modes.h); this
// header adds the pieces they are built from.

#include "core/DICOMObject.h"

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
