#include "dimse/NEventReport.h"

#include "ul/PDU_Service.h"

int NEventReportRQ::Write(PDU_Service* association, DICOMDataObject* eventInfo, const UID* instance,
                          uint16_t eventType) {
  UID uid;
  if (!association || !FillSOPClassUID(uid)) return 0;
  return WriteNRequest(association, uid, CommandTag::AffectedSOPClassUID, Command::NEventReportRQ,
                       CommandTag::AffectedSOPInstanceUID, instance, eventInfo, CommandTag::EventTypeID, eventType);
}

int NEventReportRQ::Write(PDU_Service* association, const UID* instance, uint16_t eventType) {
  return Write(association, nullptr, instance, eventType);
}

int NEventReportRQ::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data) {
  return ReadCommand(command, association, data, Command::NEventReportRQ, false);
}

int NEventReportRSP::Write(PDU_Service* association, DICOMCommandObject* request, const UID* instance,
                           uint16_t status, uint16_t eventType, DICOMDataObject* data) {
  UID uid;
  if (!association || !FillSOPClassUID(uid)) return 0;
  return WriteNResponse(association, request, uid, Command::NEventReportRSP, status, instance, data,
                        CommandTag::EventTypeID, eventType);
}

int NEventReportRSP::Write(PDU_Service* association, DICOMCommandObject* request, const UID* instance,
                           uint16_t eventType, DICOMDataObject* data) {
  return Write(association, request, instance, kStatusSuccess, eventType, data);
}

int NEventReportRSP::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data) {
  return ReadCommand(command, association, data, Command::NEventReportRSP, false);
}
