#pragma once
// The archive's folder: received objects become Part-10 files under safe names, written
// under a temporary name and renamed into place in the same step that indexes them; and
// a folder filled by anyone is brought into the index at start.
//
// Crash safety: the rename happens inside the index's transaction, before its commit. A
// crash before the rename leaves only a temporary file (removed at the next start); one
// after it leaves a file that the next start indexes if its row was not committed.

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/ArchiveIndex.h"
#include "core/DICOMObject.h"

// Statuses of a store beside success: the object lacks the UIDs it is filed by, or it
// could not be written or indexed.
constexpr uint16_t kStoreCannotUnderstand = 0xC000;

// The file name an instance is kept under: its SOP Instance UID, every character other
// than letters, digits, '.', '-' and '_' made '_', at most 64 of them, then ".dcm". A
// name of dots alone is made safe too.
std::string SafeFileName(const std::string& sopInstance);

// The index's values of an object (its (0002,0010) as the transfer syntax). False when it
// lacks a SOP Instance, Study Instance or Series Instance UID.
bool RecordOf(DICOMDataObject* object, InstanceRecord& record);

// Writes a received object into `folder` and indexes it; the object ends empty. Success
// (0), kStoreCannotUnderstand, or kStatusOutOfResources when the file or its row could
// not be made (nothing is then left behind).
uint16_t StoreInFolder(ArchiveIndex& index, const std::string& folder, DICOMDataObject* object);

struct IndexingSummary {
  size_t Known = 0;       // files the index had already
  size_t Added = 0;       // files indexed now
  size_t Unreadable = 0;  // files that are no DICOM object with the UIDs it is filed by
  size_t Dropped = 0;     // rows whose file was gone
};

// Indexes the files under `folder` that the index lacks, drops the rows of files that
// are gone and removes temporary files a crash left. False when the index failed.
bool IndexFolder(ArchiveIndex& index, const std::string& folder, IndexingSummary& summary);
