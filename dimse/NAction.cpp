/*
 * Builds N-ACTION requests and answers from a class UID that the derived class supplies, and
 * recognises received ones by their Command Field. The shared command-set helpers do the encoding,
 * sending and data set reading.
 */
#include "dimse/NAction.h"

#include "ul/PDU_Service.h"

int NActionRQ::Write(PDU_Service* association, DICOMDataObject* actionInfo, const UID* instance, uint16_t actionType) {
  UID uid;
  // The association is tested first, so without one FillSOPClassUID is not called; a zero from
  // either test returns 0 with nothing sent.
  if (!association || !FillSOPClassUID(uid)) return 0;
  return WriteNRequest(association, uid, CommandTag::kRequestedSOPClassUID, Command::kNActionRQ,
                       CommandTag::kRequestedSOPInstanceUID, instance, actionInfo, CommandTag::kActionTypeID,
                       actionType);
}

int NActionRQ::Write(PDU_Service* association, const UID* instance, uint16_t actionType) {
  return Write(association, nullptr, instance, actionType);
}

int NActionRQ::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data) {
  return ReadCommand(command, association, data, Command::kNActionRQ, false);
}

int NActionRSP::Write(PDU_Service* association, DICOMCommandObject* request, const UID* instance, uint16_t actionType,
                      uint16_t status, DICOMDataObject* data) {
  UID uid;
  if (!association || !FillSOPClassUID(uid)) return 0;
  // The helper takes the status before the action type, the reverse of this method's parameters.
  // Both are uint16_t, so the compiler would not notice a swap.
  return WriteNResponse(association, request, uid, Command::kNActionRSP, status, instance, data,
                        CommandTag::kActionTypeID, actionType);
}

int NActionRSP::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data) {
  return ReadCommand(command, association, data, Command::kNActionRSP, false);
}
