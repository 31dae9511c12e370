#pragma once
// Readable dumps of DICOM data: one line per element with its tag, length, the
// dictionary's VR and description, and a short rendering of the value. Everything goes
// to standard output. The dictionary is the process-wide GlobalDictionary (Settings.h).
//
// The file view itself, ViewFile, is declared with the other modes in Modes.h. It reads
// no more of a large value than it prints, and leaves the tree it printed in place until
// the next view (the end of the process frees nothing).

#include <cstdint>

#include "core/DICOMObject.h"
#include "core/VR.h"

// Renders `length` value bytes at `data` (none prints "(null)") as the VR `vrCode`
// says; 0 is a tag the dictionary does not know. Returns 1.
int DumpValue(uint32_t length, const void* data, uint16_t vrCode);
// Prints one element line, the value rendered by the dictionary's VR, not the element's
// own VRCode. Returns 1.
int DumpVR(const VR* v);
// Prints every element of `object` (the made-up group lengths too) and leaves it holding
// the same elements; sequence items stay attached, unprinted. Returns 1.
int DumpObject(DICOMObject* object);
// Prints `object` with its sequence items nested, each line indented by `depth` tabs.
// Consumes the object: it is empty afterwards and its elements are destroyed. Returns 1.
int DumpTree(DICOMObject* object, int depth);
