/*
 * Turns C-MOVE requests and responses into command sets and checks received ones. The request
 * names the AE title that is to receive the objects, and the response reports progress in four
 * sub-operation counts. Each writer completes its command in a local object before sending, so a
 * failed element leaves the association untouched.
 */
#include "dimse/CMove.h"

#include "ul/PDU_Service.h"

int CMoveRQ::Write(PDU_Service* association, DICOMDataObject* identifier, const char* destination) {
  UID uid;
  // The destination is required: without one nothing is built or sent.
  if (!association || !destination || !FillSOPClassUID(uid)) return 0;
  DICOMCommandObject command;
  if (!StartRequest(command, CommandTag::kAffectedSOPClassUID, uid, UIDForm::kExact, Command::kCMoveRQ,
                    kDataSetFollows) ||
      !PutUInt16(command, CommandTag::kPriority, 0) || !PutMoveDestination(command, destination))
    return 0;
  return SendCommandAndData(association, command, identifier, uid);
}

int CMoveRQ::Read(DICOMCommandObject* command) { return IsCommand(command, Command::kCMoveRQ, true); }

int CMoveRQ::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* identifier) {
  return ReadCommand(command, association, identifier, Command::kCMoveRQ, true);
}

int CMoveRSP::Write(PDU_Service* association, DICOMCommandObject* request, uint16_t status, uint16_t remaining,
                    uint16_t completed, uint16_t failed, uint16_t warning, DICOMDataObject* data) {
  UID uid;
  if (!association || !request || !FillSOPClassUID(uid)) return 0;
  DICOMCommandObject response;
  // Only copies leave the request, so its Message ID is still there for the next progress
  // response.
  if (!StartCopyingResponse(response, *request, Command::kCMoveRSP, status, kNoDataSet) ||
      !PutUInt16(response, CommandTag::kRemainingSubOperations, remaining) ||
      !PutUInt16(response, CommandTag::kCompletedSubOperations, completed) ||
      !PutUInt16(response, CommandTag::kFailedSubOperations, failed) ||
      !PutUInt16(response, CommandTag::kWarningSubOperations, warning))
    return 0;
  // A broken association shows at the caller's next read.
  SendCommandAndData(association, response, nullptr, uid);
  return 1;
}

// With false, a response passes whether or not it announces a data set.
int CMoveRSP::Read(DICOMCommandObject* command) { return IsCommand(command, Command::kCMoveRSP, false); }

int CMoveRSP::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data) {
  return ReadCommand(command, association, data, Command::kCMoveRSP, false);
}
