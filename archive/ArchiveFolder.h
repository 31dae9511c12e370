#pragma once
// The archive's folder: received objects are kept as the storage servers keep them
// (StoredObjectWriter: written unnamed, named when whole), and each file is indexed in
// the step that names it; a folder filled by anyone is brought into the index at start.
//
// Crash safety: a file is named first, then its row is committed, then the file of the
// row it replaced (a store of the same instance before) is removed. A crash before the
// name leaves nothing; one between the name and the commit leaves a file without a row,
// which the next start indexes; one after the commit leaves the replaced file, which the
// next start leaves alone (the row keeps the newer file); a commit that fails removes
// the file (its sender is told so). No row is ever committed for a file that is not in
// place. Concurrent stores of one instance are ordered by the index's transactions:
// each removes the file of the one committed before it, so one file and its row remain.

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/ArchiveIndex.h"
#include "core/DICOMObject.h"

// Statuses of a store beside success: the object lacks the UIDs it is filed by, or it
// could not be written or indexed.
constexpr uint16_t kStoreCannotUnderstand = 0xC000;

// The index's values of an object (its (0002,0010) as the transfer syntax). False when it
// lacks a SOP Instance, Study Instance or Series Instance UID.
bool RecordOf(DICOMDataObject* object, InstanceRecord& record);

// Indexes a file just named at `path` in `folder` (it replaces the row, and removes the
// older file, of an instance stored before). Success (0); kStoreCannotUnderstand when it
// is no object with the UIDs it is filed by; kStatusOutOfResources when its row could
// not be committed. On failure the caller removes the file.
uint16_t IndexStoredFile(ArchiveIndex& index, const std::string& folder, const std::string& path);

struct IndexingSummary {
  size_t Known = 0;       // files the index had already
  size_t Added = 0;       // files indexed now
  size_t Unreadable = 0;  // files that are no DICOM object with the UIDs it is filed by
  size_t Dropped = 0;     // rows whose file was gone
  size_t Duplicates = 0;  // files of an instance whose row names another file in place
};

// Indexes the files under `folder` that the index lacks, drops the rows of files that
// are gone and removes files a writer that died left unnamed. False when the index failed.
bool IndexFolder(ArchiveIndex& index, const std::string& folder, IndexingSummary& summary);
