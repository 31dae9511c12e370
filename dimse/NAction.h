#pragma once
// N-ACTION request and response messages.

#include <cstdint>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "dimse/CommandSet.h"

class PDU_Service;

class NActionRQ {
 public:
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Sends an N-ACTION-RQ for the requested `instance` (when given) and `actionType`, then
  // the action information (which ends empty). 1 when every write made succeeded.
  int Write(PDU_Service* association, DICOMDataObject* actionInfo, const UID* instance, uint16_t actionType);
  int Write(PDU_Service* association, const UID* instance, uint16_t actionType);
  // Is the received command an N-ACTION-RQ? Then reads the data set it announces into
  // `data` when both it and the association are given (that read's result), else 1.
  int Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data);

 protected:
  ~NActionRQ() = default;
};

class NActionRSP {
 public:
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Answers `request` (left unchanged). Unlike N-EVENT-REPORT, the type comes before the
  // status. 1 when every write made succeeded.
  int Write(PDU_Service* association, DICOMCommandObject* request, const UID* instance, uint16_t actionType,
            uint16_t status, DICOMDataObject* data = nullptr);
  // As NActionRQ::Read, for an N-ACTION-RSP.
  int Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data);

 protected:
  ~NActionRSP() = default;
};
