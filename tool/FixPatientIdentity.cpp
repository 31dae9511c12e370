// Patient-identity repair of the gateway's f modes: some modalities send the Patient ID
// with the leading zeros of a fixed-width field, which the archive behind the gateway
// does not know the patient by.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/VR.h"
#include "core/WellKnown.h"
#include "tool/Gateway.h"

namespace {

const char kSeparator[] = "----------------------------------------------------------------\n";
const char kAddedMissingID[] = "Added missing patient ID: 00000000\n";
const char kStrippedZeros[] = "stripped leading zeros of patient ID: %s to %s\n";

// Seven characters and a NUL: the stored value is 8 bytes.
const char kNoName[] = "NO NAME";
const char kEmptyID[] = "00000000";

// IDs at or below this number keep their zeros.
constexpr long kSmallestStripped = 1000000;

// The two lengths a padded ID comes in.
constexpr uint32_t kLongPaddedID = 10;
constexpr uint32_t kShortPaddedID = 8;

void PrintAddedMissingID() {
  fputs(kSeparator, stdout);
  fputs(kAddedMissingID, stdout);
  fputs(kSeparator, stdout);
}

// The new text of a padded ID (a tail of `id`), or nullptr when it stays as it is.
const char* StrippedID(const char* id, uint32_t length) {
  long number = strtol(id, nullptr, 10);
  if (number <= kSmallestStripped) return nullptr;
  if (length == kLongPaddedID && id[0] == '0' && id[1] == '0') return id + (id[2] == '0' ? 3 : 2);
  if (length == kShortPaddedID && id[0] == '0') return id + 1;
  return nullptr;
}

}  // namespace

int FixPatientIdentity(DICOMObject* data) {
  if (!data) return 0;
  // Texts of odd length get a NUL, so "NO NAME" becomes 8 bytes.
  if (!data->GetVR(Tag::kPatientName.Group, Tag::kPatientName.Element))
    data->SetText(Tag::kPatientName.Group, Tag::kPatientName.Element, kNoName, VRCodeOf('P', 'N'), 0);

  VR* id = data->GetVR(Tag::kPatientID.Group, Tag::kPatientID.Element);
  if (!id || id->Length < 2 || !id->Data) {
    data->SetText(Tag::kPatientID.Group, Tag::kPatientID.Element, kEmptyID, id ? id->VRCode : VRCodeOf('L', 'O'), 0);
    PrintAddedMissingID();
    return 1;
  }
  if (id->Length != kLongPaddedID && id->Length != kShortPaddedID) return 1;

  // A terminated copy of exactly the value's bytes: the value itself has no terminator.
  char old[kLongPaddedID + 1];
  memcpy(old, id->Data, id->Length);
  old[id->Length] = 0;
  const char* stripped = StrippedID(old, id->Length);
  if (!stripped) return 1;

  fputs(kSeparator, stdout);
  printf(kStrippedZeros, old, stripped);
  fputs(kSeparator, stdout);
  data->SetText(Tag::kPatientID.Group, Tag::kPatientID.Element, stripped, id->VRCode, 0);
  return 1;
}
