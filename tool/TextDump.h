#pragma once
// The readable dump (-o:text): one line per element with its tag, VR, keyword, value
// multiplicity, length and value, sequences nested with numbered items. Non-printable
// bytes never reach the output as they are: they show as \xHH.

#include <string>

#include "core/DICOMObject.h"

// Appends the dump of `object` to `out`, each line indented by `depth` levels. The
// object is left holding the same elements.
void AppendTextDump(DICOMObject& object, std::string& out, int depth = 0);
