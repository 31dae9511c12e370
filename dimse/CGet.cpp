/*
 * Builds, sends and recognises the two C-GET messages on top of the shared command-set helpers. A
 * writer gets its SOP class from the derived class, fills a local command object and hands it to
 * SendCommandAndData, where the same UID also selects the presentation context. The readers only
 * pass the expected command field and data set requirement to IsCommand or ReadCommand.
 */
#include "dimse/CGet.h"

#include "ul/PDU_Service.h"

int CGetRQ::Write(PDU_Service* association, DICOMDataObject* identifier) {
  UID uid;
  if (!association || !FillSOPClassUID(uid)) return 0;
  DICOMCommandObject command;
  if (!StartRequest(command, CommandTag::kAffectedSOPClassUID, uid, UIDForm::kExact, Command::kCGetRQ,
                    kDataSetFollows) ||
      !PutUInt16(command, CommandTag::kPriority, 0))
    return 0;
  return SendCommandAndData(association, command, identifier, uid);
}

int CGetRQ::Read(DICOMCommandObject* command) { return IsCommand(command, Command::kCGetRQ, true); }

int CGetRQ::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* identifier) {
  return ReadCommand(command, association, identifier, Command::kCGetRQ, true);
}

int CGetRSP::Write(PDU_Service* association, DICOMCommandObject* request, uint16_t status, uint16_t remaining,
                   uint16_t completed, uint16_t failed, uint16_t warning, DICOMDataObject* data) {
  UID uid;
  if (!association || !request || !FillSOPClassUID(uid)) return 0;
  DICOMCommandObject response;
  // The response takes copies, so one request can be answered repeatedly with pending counts and
  // then with a final status. kNoDataSet has to match the null data object sent below.
  if (!StartCopyingResponse(response, *request, Command::kCGetRSP, status, kNoDataSet) ||
      !PutUInt16(response, CommandTag::kRemainingSubOperations, remaining) ||
      !PutUInt16(response, CommandTag::kCompletedSubOperations, completed) ||
      !PutUInt16(response, CommandTag::kFailedSubOperations, failed) ||
      !PutUInt16(response, CommandTag::kWarningSubOperations, warning))
    return 0;
  // A broken association shows at the caller's next read.
  SendCommandAndData(association, response, nullptr, uid);
  return 1;
}

int CGetRSP::Read(DICOMCommandObject* command) { return IsCommand(command, Command::kCGetRSP, false); }

int CGetRSP::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data) {
  return ReadCommand(command, association, data, Command::kCGetRSP, false);
}
