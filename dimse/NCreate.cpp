/*
 * Builds N-CREATE requests and answers around the derived class's SOP class UID and leaves
 * encoding and transfer to the shared command-set helpers. Reading checks the Command Field, so a
 * request and its answer are told apart there.
 */
#include "dimse/NCreate.h"

#include "ul/PDU_Service.h"

int NCreateRQ::Write(PDU_Service* association, DICOMDataObject* attributes, const UID* instance) {
  UID uid;
  if (!association || !FillSOPClassUID(uid)) return 0;
  // The Affected tags are used here, where N-SET, N-GET and N-DELETE use the Requested ones: the
  // instance does not exist yet. A null instance is passed on as it is.
  return WriteNRequest(association, uid, CommandTag::kAffectedSOPClassUID, Command::kNCreateRQ,
                       CommandTag::kAffectedSOPInstanceUID, instance, attributes);
}

int NCreateRQ::Write(PDU_Service* association, const UID* instance) { return Write(association, nullptr, instance); }

int NCreateRQ::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data) {
  return ReadCommand(command, association, data, Command::kNCreateRQ, false);
}

int NCreateRSP::Write(PDU_Service* association, DICOMCommandObject* request, const UID* instance, uint16_t status,
                      DICOMDataObject* data) {
  UID uid;
  if (!association || !FillSOPClassUID(uid)) return 0;
  return WriteNResponse(association, request, uid, Command::kNCreateRSP, status, instance, data);
}

int NCreateRSP::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data) {
  return ReadCommand(command, association, data, Command::kNCreateRSP, false);
}
