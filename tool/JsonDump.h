#pragma once
// The DICOM JSON model of a data set (-o:json): an object keyed by the tags in eight
// uppercase hex digits, each element {"vr": ..., "Value": [...]}, IS and DS values as
// numbers, PN values as {"Alphabetic", "Ideographic", "Phonetic"} objects, AT values as
// hex strings, sequences as arrays of objects and binary values as base64
// "InlineBinary". There are no bulk data URIs to give: a binary value over
// kJsonInlineLimit bytes is replaced by its length, {"vr": "OB", "BulkDataLength": N}.
// Text is written as UTF-8: bytes that are not UTF-8 already are taken as Latin-1.

#include <cstdint>
#include <string>

#include "core/DICOMObject.h"

constexpr uint32_t kJsonInlineLimit = 65536;

// Appends `object` as one JSON object on one line (no line end) to `out`. The object is
// left holding the same elements.
void AppendJsonDump(DICOMObject& object, std::string& out);
