/*
 * Serves a C-GET request from start to finish: it checks the class, reads the identifier,
 * searches, and sends each match back as a C-STORE on the same association. Stores run one at a
 * time, each waiting for its confirmation, with a pending response or a cancel check between them.
 * Read frees whatever matches StoreMatches leaves behind.
 */
#include "dimse/GetProvider.h"

#include "core/ElementOps.h"
#include "core/UID.h"
#include "core/WellKnown.h"
#include "dimse/CommandSet.h"
#include "ul/PDU_Service.h"

namespace {

// The counts travel as 16-bit numbers.
uint16_t Count16(uint32_t n) { return n > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(n); }

}  // namespace

bool GetProvider::SendableIn(DICOMDataObject*, const UID&) { return true; }

int GetProvider::AcceptRetrieve(PDU_Service*, DICOMCommandObject*, DICOMDataObject*) { return 1; }

int GetProvider::Read(PDU_Service* association, DICOMCommandObject* request) {
  UID own;
  // A request for another class returns 0 before its identifier is read from the association.
  if (!association || !request || !FillSOPClassUID(own) || !AffectedClassIs(request, own)) return 0;
  DICOMDataObject identifier;
  if (!CGetRQ::Read(request, association, &identifier)) return 0;
  if (!AcceptRetrieve(association, request, &identifier)) {
    CGetRSP::Write(association, request, QueryRetrieveStatus::kRetrieveRefused, 0, 0, 0, 0);
    return 1;
  }
  Array<DICOMDataObject*> matches;
  if (!SearchMatches(&identifier, matches)) {
    // A failed search may already have added matches, so they are freed here too.
    DestroyAll(matches);
    CGetRSP::Write(association, request, QueryRetrieveStatus::kRetrieveSearchFailed, 0, 0, 0, 0);
    return 1;
  }
  StoreMatches(association, request, matches);
  DestroyAll(matches);
  return 1;
}

void GetProvider::StoreMatches(PDU_Service* association, DICOMCommandObject* request,
                               Array<DICOMDataObject*>& matches) {
  const uint16_t messageID = request->GetUInt16(CommandTag::kGroup, CommandTag::kMessageID);
  const uint32_t n = matches.Count();
  uint32_t completed = 0;
  uint32_t failed = 0;
  for (uint32_t i = 0; i < n; ++i) {
    UID sopClass, syntax;
    DICOMDataObject* object = nullptr;
    CStoreRQ* handler = nullptr;
    // The tests run from left to right, so nothing is fetched for a class without a usable
    // context. A match failing any of them counts as failed and the loop continues.
    const bool ready = ElementToUID(sopClass, matches[i]->GetVR(Tag::kSOPClassUID.Group, Tag::kSOPClassUID.Element)) &&
                       sopClass.CharCount() != 0 && association->DataSetContext(sopClass, syntax) != 0 &&
                       SendableIn(matches[i], syntax) && FetchInstance(matches[i], object, handler) && object &&
                       handler;
    if (ready && handler->WriteAndConfirm(association, object)) {
      ++completed;
    } else {
      ++failed;
    }
    delete object;
    delete matches[i];
    // Cleared so that DestroyAll in Read does not free it again.
    matches[i] = nullptr;
    // Nobody is left to answer.
    if (!association->IsConnected()) return;
    if (i + 1 < n && CancelArrived(association, messageID)) {
      // With n = 5 and a cancel after the second match (i = 1), 3 remain.
      CGetRSP::Write(association, request, QueryRetrieveStatus::kCancelled, Count16(n - i - 1), Count16(completed),
                     Count16(failed), 0);
      return;
    }
    if (i + 1 < n)
      CGetRSP::Write(association, request, kStatusPending, Count16(n - i - 1), Count16(completed), Count16(failed), 0);
  }
  // One failure is enough for kSubOperationsFailed; with no matches the loop is skipped and
  // success goes out with zero counts.
  CGetRSP::Write(association, request, failed ? QueryRetrieveStatus::kSubOperationsFailed : kStatusSuccess, 0,
                 Count16(completed), Count16(failed), 0);
}
