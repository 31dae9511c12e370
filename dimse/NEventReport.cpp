/*
 * Builds N-EVENT-REPORT requests and answers, both carrying an event type, and recognises received
 * ones by Command Field. The derived class supplies the SOP class UID, and the shared command-set
 * helpers encode, send and read.
 */
#include "dimse/NEventReport.h"

#include "ul/PDU_Service.h"

int NEventReportRQ::Write(PDU_Service* association, DICOMDataObject* eventInfo, const UID* instance,
                          uint16_t eventType) {
  UID uid;
  if (!association || !FillSOPClassUID(uid)) return 0;
  // The event concerns an instance that the sender reports on, hence the Affected tags, where
  // N-ACTION uses the Requested ones.
  return WriteNRequest(association, uid, CommandTag::kAffectedSOPClassUID, Command::kNEventReportRQ,
                       CommandTag::kAffectedSOPInstanceUID, instance, eventInfo, CommandTag::kEventTypeID, eventType);
}

int NEventReportRQ::Write(PDU_Service* association, const UID* instance, uint16_t eventType) {
  return Write(association, nullptr, instance, eventType);
}

int NEventReportRQ::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data) {
  return ReadCommand(command, association, data, Command::kNEventReportRQ, false);
}

int NEventReportRSP::Write(PDU_Service* association, DICOMCommandObject* request, const UID* instance, uint16_t status,
                           uint16_t eventType, DICOMDataObject* data) {
  UID uid;
  if (!association || !FillSOPClassUID(uid)) return 0;
  return WriteNResponse(association, request, uid, Command::kNEventReportRSP, status, instance, data,
                        CommandTag::kEventTypeID, eventType);
}

// Argument count picks the overload: with five arguments the fourth is the event type, with six it
// is the status and the event type comes fifth. Both are uint16_t, so a mix-up of the two
// compiles.
int NEventReportRSP::Write(PDU_Service* association, DICOMCommandObject* request, const UID* instance,
                           uint16_t eventType, DICOMDataObject* data) {
  return Write(association, request, instance, kStatusSuccess, eventType, data);
}

int NEventReportRSP::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data) {
  return ReadCommand(command, association, data, Command::kNEventReportRSP, false);
}
