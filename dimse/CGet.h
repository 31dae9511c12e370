#pragma once
// C-GET request and response messages. The objects a C-GET retrieves come back as
// C-STORE requests on the same association (the requestor takes the SCP role for their
// storage classes).

#include <cstdint>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "dimse/CommandSet.h"

class PDU_Service;

class CGetRQ {
 public:
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Sends a C-GET-RQ, then the identifier (which ends empty). 0 when the command write
  // fails, else the identifier write's result (1 without one).
  int Write(PDU_Service* association, DICOMDataObject* identifier);
  // Is the received command a C-GET-RQ announcing a data set?
  int Read(DICOMCommandObject* command);
  // The same check, then reads the identifier into `identifier` when both it and the
  // association are given (that read's result), else 1.
  int Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* identifier);

 protected:
  ~CGetRQ() = default;
};

class CGetRSP {
 public:
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Answers `request` (left unchanged) with `status` and the four sub-operation counts;
  // `data` is not used. 1 whatever the write gives; 0 only without association, request
  // or SOP class UID.
  int Write(PDU_Service* association, DICOMCommandObject* request, uint16_t status, uint16_t remaining,
            uint16_t completed, uint16_t failed, uint16_t warning, DICOMDataObject* data = nullptr);
  // Is the received command a C-GET-RSP?
  int Read(DICOMCommandObject* command);
  // The same check, then reads the data set it announces into `data` when both it and
  // the association are given (that read's result), else 1.
  int Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data);

 protected:
  ~CGetRSP() = default;
};
