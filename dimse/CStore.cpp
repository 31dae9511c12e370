/*
 * Builds, sends and recognises the two C-STORE messages. A request goes out as a command set and
 * then the image, both on the context of the SOP class that the deriving service supplies; a
 * response is made largely from elements taken out of the request it answers. Received commands
 * are judged by their command field and, for requests, by the data set they announce.
 */
#include "dimse/CStore.h"

#include "core/ElementOps.h"
#include "core/WellKnown.h"
#include "ul/PDU_Service.h"

int CStoreRQ::Write(PDU_Service* association, DICOMDataObject* image, const VR* moveOriginatorID,
                    const char* moveOriginatorTitle) {
  if (!WriteCommand(association, image, moveOriginatorID, moveOriginatorTitle)) return 0;
  if (!image) return 1;
  UID uid;
  // The result needs no test, since WriteCommand has already had a UID from the same call. Both
  // calls must give the same UID, or command and image would go out on different contexts.
  FillSOPClassUID(uid);
  return association->SendDataSet(image, uid) ? 1 : 0;
}

int CStoreRQ::WriteCommand(PDU_Service* association, DICOMDataObject* image, const VR* moveOriginatorID,
                           const char* moveOriginatorTitle) {
  UID uid;
  if (!association || !FillSOPClassUID(uid)) return 0;
  DICOMCommandObject command;
  if (!StartRequest(command, CommandTag::kAffectedSOPClassUID, uid, UIDForm::kExact, Command::kCStoreRQ,
                    kDataSetFollows) ||
      !PutUInt16(command, CommandTag::kPriority, 0))
    return 0;
  if (image && !PutCopy(command, CommandTag::kAffectedSOPInstanceUID,
                        image->GetVR(Tag::kSOPInstanceUID.Group, Tag::kSOPInstanceUID.Element)))
    return 0;
  if (moveOriginatorTitle && !PutMoveOriginatorAE(command, moveOriginatorTitle)) return 0;
  // Needs no null test, unlike the title: PutCopy does nothing and returns 1 without a source
  // element.
  if (!PutCopy(command, CommandTag::kMoveOriginatorMessageID, moveOriginatorID)) return 0;
  return SendCommandAndData(association, command, nullptr, uid);
}

int CStoreRQ::WriteAndConfirm(PDU_Service* association, DICOMDataObject* image, const VR* moveOriginatorID,
                              const char* moveOriginatorTitle) {
  if (!Write(association, image, moveOriginatorID, moveOriginatorTitle)) return 0;
  DICOMCommandObject response;
  if (!association->ReceiveMessage(&response)) return 0;
  // Only status 0 confirms; a warning such as 0xB000 gives 0 although the image was sent.
  return CommandFieldOf(&response) == Command::kCStoreRSP &&
         response.GetUInt16(CommandTag::kGroup, CommandTag::kStatus) == kStatusSuccess;
}

int CStoreRQ::Read(DICOMCommandObject* command) { return IsCommand(command, Command::kCStoreRQ, true); }

int CStoreRQ::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data) {
  return ReadCommand(command, association, data, Command::kCStoreRQ, true);
}

int CStoreRSP::Write(PDU_Service* association, DICOMCommandObject* request, uint16_t status) {
  if (!association || !request) return 0;
  // Read before MoveRetained, which destroys this element because kKept does not list it.
  uint16_t requestID = request->GetUInt16(CommandTag::kGroup, CommandTag::kMessageID);
  UID uid;
  // The UID found here only selects the sending context; the response's (0000,0002) is the
  // request's own element. It too must be read before the request is emptied.
  if (!FillSOPClassUID(uid) && !ElementToUID(uid, request->GetVR(CommandTag::kGroup, CommandTag::kAffectedSOPClassUID)))
    return 0;
  static const RetainedElement kKept[] = {
      {CommandTag::kAffectedSOPClassUID, CommandTag::kAffectedSOPClassUID},
      {CommandTag::kAffectedSOPInstanceUID, CommandTag::kAffectedSOPInstanceUID},
      {CommandTag::kInitiator, CommandTag::kReceiver},
      {CommandTag::kReceiver, CommandTag::kInitiator},
  };
  DICOMCommandObject response;
  // The count must match the rows of kKept.
  if (!MoveRetained(*request, response, kKept, 4) ||
      !PutUInt16(response, CommandTag::kCommandField, Command::kCStoreRSP) ||
      !PutUInt16(response, CommandTag::kMessageIDBeingRespondedTo, requestID) ||
      !PutUInt16(response, CommandTag::kDataSetType, kNoDataSet) || !PutUInt16(response, CommandTag::kStatus, status))
    return 0;
  // A broken association shows at the caller's next read.
  SendCommandAndData(association, response, nullptr, uid);
  return 1;
}

int CStoreRSP::Read(DICOMCommandObject* command) { return IsCommand(command, Command::kCStoreRSP, false); }
