/*
 * Gives the UID of a fixed SOP class by using the enumerator itself as the index into one table.
 */
#include "dimse/SOPClasses.h"

namespace {

// In the order of FixedSOPClass.
const char* const kFixedUIDs[] = {
    "1.2.840.10008.1.1",           "1.2.840.10008.5.1.4.1.1.1",   "1.2.840.10008.5.1.4.1.1.2",
    "1.2.840.10008.5.1.4.1.1.3",   "1.2.840.10008.5.1.4.1.1.4",   "1.2.840.10008.5.1.4.1.1.5",
    "1.2.840.10008.5.1.4.1.1.6",   "1.2.840.10008.5.1.4.1.1.7",   "1.2.840.10008.5.1.4.1.1.8",
    "1.2.840.10008.5.1.4.1.1.9",   "1.2.840.10008.5.1.4.1.1.10",  "1.2.840.10008.5.1.4.1.1.11",
    "1.2.840.113619.4.2",          "1.2.840.113619.4.3",          "1.2.840.10008.5.1.4.1.2.1.1",
    "1.2.840.10008.5.1.4.1.2.1.2", "1.2.840.10008.5.1.4.1.2.2.1", "1.2.840.10008.5.1.4.1.2.2.2",
    "1.2.840.10008.5.1.4.1.2.3.1", "1.2.840.10008.5.1.4.1.2.3.2", "1.2.840.10008.5.1.4.31",
    "1.2.840.10008.5.1.4.1.2.2.3", "1.2.840.10008.5.1.4.1.2.1.3",
};
// kPatientRootGet is 22, so the table must hold 23 texts. An enumerator added after it must take
// its place here, or the check still passes and the lookup reads past the table. Two swapped rows
// are not noticed.
static_assert(sizeof kFixedUIDs / sizeof kFixedUIDs[0] == static_cast<size_t>(FixedSOPClass::kPatientRootGet) + 1,
              "one UID for every fixed class");

}  // namespace

const char* FixedSOPClassText(FixedSOPClass c) { return kFixedUIDs[static_cast<int>(c)]; }

int FillFixedUID(UID& uid, FixedSOPClass c) {
  uid.Assign(FixedSOPClassText(c));
  return 1;
}
