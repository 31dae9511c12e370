#pragma once
// N-EVENT-REPORT request and response messages.

#include <cstdint>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "dimse/CommandSet.h"

class PDU_Service;

class NEventReportRQ {
 public:
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Sends an N-EVENT-REPORT-RQ for the affected `instance` (when given) and `eventType`,
  // then the event information (which ends empty). 1 when every write made succeeded.
  int Write(PDU_Service* association, DICOMDataObject* eventInfo, const UID* instance, uint16_t eventType);
  int Write(PDU_Service* association, const UID* instance, uint16_t eventType);
  // Is the received command an N-EVENT-REPORT-RQ? Then reads the data set it announces
  // into `data` when both it and the association are given (that read's result), else 1.
  int Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data);

 protected:
  ~NEventReportRQ() = default;
};

class NEventReportRSP {
 public:
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Answers `request` (left unchanged); (0000,1000) is `instance` or else a copy of the
  // request's. 1 when every write made succeeded.
  int Write(PDU_Service* association, DICOMCommandObject* request, const UID* instance, uint16_t status,
            uint16_t eventType, DICOMDataObject* data);
  // The same with status 0.
  int Write(PDU_Service* association, DICOMCommandObject* request, const UID* instance, uint16_t eventType,
            DICOMDataObject* data);
  // As NEventReportRQ::Read, for an N-EVENT-REPORT-RSP.
  int Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data);

 protected:
  ~NEventReportRSP() = default;
};
