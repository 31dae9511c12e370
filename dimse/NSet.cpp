/*
 * Builds N-SET requests and answers and recognises received ones, with the SOP class UID coming
 * from the derived class. Encoding, sending and data set reading are left to the shared
 * command-set helpers.
 */
#include "dimse/NSet.h"

#include "ul/PDU_Service.h"

int NSetRQ::Write(PDU_Service* association, DICOMDataObject* modifications, const UID* instance) {
  UID uid;
  if (!association || !FillSOPClassUID(uid)) return 0;
  return WriteNRequest(association, uid, CommandTag::kRequestedSOPClassUID, Command::kNSetRQ,
                       CommandTag::kRequestedSOPInstanceUID, instance, modifications);
}

// The null stands for the modification list, and the three arguments select the overload above, so
// this does not call itself.
int NSetRQ::Write(PDU_Service* association, const UID* instance) { return Write(association, nullptr, instance); }

int NSetRQ::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data) {
  return ReadCommand(command, association, data, Command::kNSetRQ, false);
}

int NSetRSP::Write(PDU_Service* association, DICOMCommandObject* request, const UID* instance, uint16_t status,
                   DICOMDataObject* data) {
  UID uid;
  if (!association || !FillSOPClassUID(uid)) return 0;
  // The class UID is asked for anew with each answer and passed along separately from the request.
  return WriteNResponse(association, request, uid, Command::kNSetRSP, status, instance, data);
}

int NSetRSP::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data) {
  return ReadCommand(command, association, data, Command::kNSetRSP, false);
}
