/*
 * Serves one C-FIND request from start to end inside Read: check the class, read the identifier,
 * ask AcceptQuery, collect the matches, then answer them one by one. CancelFlag carries a cancel
 * from LookForCancel to the loop and to the final status.
 */
#include "dimse/QueryProvider.h"

#include "core/ReportError.h"
#include "dimse/CommandSet.h"
#include "ul/PDU_Service.h"

namespace {

const char kCancelReceived[] = "Query received cancel request";

}  // namespace

// A std::string must not be built from a null pointer, so null becomes an empty level.
QueryProvider::QueryProvider(const char* level) : QueryLevel(level ? level : "") {}

int QueryProvider::AcceptQuery(PDU_Service*, DICOMCommandObject*, DICOMDataObject*) { return 1; }

int QueryProvider::BeforeResponse(PDU_Service*, DICOMCommandObject*, DICOMDataObject*) { return 0; }

bool QueryProvider::LookForCancel(PDU_Service* association, uint16_t messageID) {
  if (!association->IsConnected()) return false;
  // Nothing waiting means carry on; receiving now could hold up the query until the peer sends
  // something.
  if (!InputWaiting(association)) return true;
  DICOMCommandObject waiting;
  // A release, abort or close ends the query: nobody is left to answer.
  if (!association->ReceiveMessage(&waiting)) return false;
  // Anything else a peer sends in the middle of a query is not answered.
  if (CommandFieldOf(&waiting) == kCommandCCancelRQ &&
      waiting.GetUInt16(CommandTag::kGroup, CommandTag::kMessageIDBeingRespondedTo) == messageID) {
    ReportError(3, kCancelReceived, 0);
    CancelFlag = true;
  }
  return association->IsConnected();
}

int QueryProvider::Read(PDU_Service* association, DICOMCommandObject* request) {
  UID own;
  if (!association || !request || !FillSOPClassUID(own) || !AffectedClassIs(request, own)) return 0;
  DICOMDataObject identifier;
  // Qualified because this class's own Read hides the inherited one.
  if (!CFindRQ::Read(request, association, &identifier)) return 0;

  CancelFlag = false;
  RefusedStatus = QueryRetrieveStatus::kQueryRefused;
  // This points into QueryLevel, so the hooks called below must not change that string while Read
  // runs.
  const char* level = QueryLevel.c_str();
  if (!AcceptQuery(association, request, &identifier)) {
    CFindRSP::Write(association, request, RefusedStatus, nullptr, level);
    return 1;
  }
  Array<DICOMDataObject*> matches;
  if (!SearchMatches(&identifier, matches)) {
    // A failed search may already have appended some matches.
    DestroyAll(matches);
    CFindRSP::Write(association, request, QueryRetrieveStatus::kQuerySearchFailed, nullptr, level);
    return 1;
  }

  const uint16_t messageID = request->GetUInt16(CommandTag::kGroup, CommandTag::kMessageID);
  bool connected = true;
  // The loop runs to the end even after a cancel, so that each match is deleted. With five matches
  // and a cancel found at the third, two pending responses go out, all five are deleted and the
  // final status is 0xFE00.
  for (uint32_t i = 0; i < matches.Count(); ++i) {
    DICOMDataObject* match = matches[i];
    if (connected && !CancelFlag) {
      BeforeResponse(association, request, match);
      connected = LookForCancel(association, messageID);
      if (connected && !CancelFlag) CFindRSP::Write(association, request, kStatusPending, match, level);
    }
    delete match;
  }
  matches.Clear();
  if (connected && association->IsConnected())
    CFindRSP::Write(association, request, CancelFlag ? QueryRetrieveStatus::kCancelled : kStatusSuccess, nullptr,
                    level);
  return 1;
}
