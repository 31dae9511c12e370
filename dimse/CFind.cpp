#include "dimse/CFind.h"

#include "core/WellKnown.h"
#include "ul/PDU_Service.h"

int CFindRQ::Write(PDU_Service* association, DICOMDataObject* identifier) {
  UID uid;
  if (!association || !FillSOPClassUID(uid)) return 0;
  DICOMCommandObject command;
  if (!StartRequest(command, CommandTag::AffectedSOPClassUID, uid, UIDForm::Exact, Command::CFindRQ,
                    kDataSetFollows) ||
      !PutUInt16(command, CommandTag::Priority, 0))
    return 0;
  return SendCommandAndData(association, command, identifier, uid);
}

int CFindRQ::Read(DICOMCommandObject* command) { return IsCommand(command, Command::CFindRQ, true); }

int CFindRQ::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* identifier) {
  return ReadCommand(command, association, identifier, Command::CFindRQ, true);
}

int CFindRSP::Write(PDU_Service* association, DICOMCommandObject* request, uint16_t status,
                    DICOMDataObject* identifier, const char* level) {
  UID uid;
  if (!association || !request || !FillSOPClassUID(uid)) return 0;
  DICOMCommandObject response;
  if (!StartCopyingResponse(response, *request, Command::CFindRSP, status, DataSetTypeFor(identifier))) return 0;
  // Query/Retrieve Level, padded with NUL as the level texts are.
  if (identifier && level && !identifier->GetVR(Tag::kQueryRetrieveLevel.Group, Tag::kQueryRetrieveLevel.Element))
    identifier->SetText(Tag::kQueryRetrieveLevel.Group, Tag::kQueryRetrieveLevel.Element, level, VRCodeOf('C', 'S'), 0);
  // A broken association shows at the caller's next read.
  SendCommandAndData(association, response, identifier, uid);
  return 1;
}

int CFindRSP::Write(PDU_Service* association, DICOMCommandObject* request, DICOMDataObject* identifier,
                    const char* level) {
  return Write(association, request, identifier ? kStatusPending : kStatusSuccess, identifier, level);
}

int CFindRSP::Read(DICOMCommandObject* command) { return IsCommand(command, Command::CFindRSP, false); }

int CFindRSP::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* identifier) {
  return ReadCommand(command, association, identifier, Command::CFindRSP, false);
}
