/*
 * Builds, sends and recognises C-FIND requests, which carry an identifier, and the responses to
 * them. In a response the identifier decides the rest: whether it is null sets the data set type
 * and, in the shorter Write, the status as well. The Read overloads taking a command alone test
 * it, while the longer ones also pass on the association and the identifier.
 */
#include "dimse/CFind.h"

#include "core/WellKnown.h"
#include "ul/PDU_Service.h"

int CFindRQ::Write(PDU_Service* association, DICOMDataObject* identifier) {
  UID uid;
  if (!association || !FillSOPClassUID(uid)) return 0;
  DICOMCommandObject command;
  if (!StartRequest(command, CommandTag::kAffectedSOPClassUID, uid, UIDForm::kExact, Command::kCFindRQ,
                    kDataSetFollows) ||
      !PutUInt16(command, CommandTag::kPriority, 0))
    return 0;
  return SendCommandAndData(association, command, identifier, uid);
}

int CFindRQ::Read(DICOMCommandObject* command) { return IsCommand(command, Command::kCFindRQ, true); }

int CFindRQ::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* identifier) {
  return ReadCommand(command, association, identifier, Command::kCFindRQ, true);
}

int CFindRSP::Write(PDU_Service* association, DICOMCommandObject* request, uint16_t status, DICOMDataObject* identifier,
                    const char* level) {
  UID uid;
  if (!association || !request || !FillSOPClassUID(uid)) return 0;
  DICOMCommandObject response;
  if (!StartCopyingResponse(response, *request, Command::kCFindRSP, status, DataSetTypeFor(identifier))) return 0;
  // Query/Retrieve Level, padded with NUL as the level texts are.
  if (identifier && level && !identifier->GetVR(Tag::kQueryRetrieveLevel.Group, Tag::kQueryRetrieveLevel.Element))
    identifier->SetText(Tag::kQueryRetrieveLevel.Group, Tag::kQueryRetrieveLevel.Element, level, VRCodeOf('C', 'S'), 0);
  // A broken association shows at the caller's next read.
  SendCommandAndData(association, response, identifier, uid);
  // So 1 means the response was built, not that it was sent, unlike the request's Write, which
  // returns the send result.
  return 1;
}

// A match goes out as pending; a null identifier sends success, which ends the series of
// responses.
int CFindRSP::Write(PDU_Service* association, DICOMCommandObject* request, DICOMDataObject* identifier,
                    const char* level) {
  return Write(association, request, identifier ? kStatusPending : kStatusSuccess, identifier, level);
}

int CFindRSP::Read(DICOMCommandObject* command) { return IsCommand(command, Command::kCFindRSP, false); }

int CFindRSP::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* identifier) {
  return ReadCommand(command, association, identifier, Command::kCFindRSP, false);
}
