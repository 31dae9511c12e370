#include "dimse/CStore.h"

#include "core/ElementOps.h"
#include "core/WellKnown.h"
#include "ul/PDU_Service.h"

int CStoreRQ::Write(PDU_Service* association, DICOMDataObject* image, const VR* moveOriginatorID,
                    const char* moveOriginatorTitle) {
  UID uid;
  if (!association || !FillSOPClassUID(uid)) return 0;
  DICOMCommandObject command;
  if (!StartRequest(command, CommandTag::AffectedSOPClassUID, uid, UIDForm::Exact, Command::CStoreRQ,
                    kDataSetFollows) ||
      !PutUInt16(command, CommandTag::Priority, 0))
    return 0;
  if (image && !PutCopy(command, CommandTag::AffectedSOPInstanceUID,
                        image->GetVR(Tag::kSOPInstanceUID.Group, Tag::kSOPInstanceUID.Element)))
    return 0;
  if (moveOriginatorTitle && !PutMoveOriginatorAE(command, moveOriginatorTitle)) return 0;
  if (!PutCopy(command, CommandTag::MoveOriginatorMessageID, moveOriginatorID)) return 0;
  return SendCommandAndData(association, command, image, uid);
}

int CStoreRQ::WriteAndConfirm(PDU_Service* association, DICOMDataObject* image, const VR* moveOriginatorID,
                              const char* moveOriginatorTitle) {
  if (!Write(association, image, moveOriginatorID, moveOriginatorTitle)) return 0;
  DICOMCommandObject response;
  if (!association->ReceiveMessage(&response)) return 0;
  return CommandFieldOf(&response) == Command::CStoreRSP &&
         response.GetUInt16(CommandTag::Group, CommandTag::Status) == kStatusSuccess;
}

int CStoreRQ::Read(DICOMCommandObject* command) { return IsCommand(command, Command::CStoreRQ, true); }

int CStoreRQ::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data) {
  return ReadCommand(command, association, data, Command::CStoreRQ, true);
}

int CStoreRSP::Write(PDU_Service* association, DICOMCommandObject* request, uint16_t status) {
  if (!association || !request) return 0;
  uint16_t requestID = request->GetUInt16(CommandTag::Group, CommandTag::MessageID);
  UID uid;
  if (!FillSOPClassUID(uid) &&
      !ElementToUID(uid, request->GetVR(CommandTag::Group, CommandTag::AffectedSOPClassUID)))
    return 0;
  static const RetainedElement kKept[] = {
      {CommandTag::AffectedSOPClassUID, CommandTag::AffectedSOPClassUID},
      {CommandTag::AffectedSOPInstanceUID, CommandTag::AffectedSOPInstanceUID},
      {CommandTag::Initiator, CommandTag::Receiver},
      {CommandTag::Receiver, CommandTag::Initiator},
  };
  DICOMCommandObject response;
  if (!MoveRetained(*request, response, kKept, 4) ||
      !PutUInt16(response, CommandTag::CommandField, Command::CStoreRSP) ||
      !PutUInt16(response, CommandTag::MessageIDBeingRespondedTo, requestID) ||
      !PutUInt16(response, CommandTag::DataSetType, kNoDataSet) || !PutUInt16(response, CommandTag::Status, status))
    return 0;
  // A broken association shows at the caller's next read.
  SendCommandAndData(association, response, nullptr, uid);
  return 1;
}

int CStoreRSP::Read(DICOMCommandObject* command) { return IsCommand(command, Command::CStoreRSP, false); }
