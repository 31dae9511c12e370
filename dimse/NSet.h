#pragma once
// N-SET request and response messages.

#include <cstdint>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "dimse/CommandSet.h"

class PDU_Service;

class NSetRQ {
 public:
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Sends an N-SET-RQ for the requested `instance` (when given), then the modification
  // list (which ends empty); without one the command says no data set follows. 1 when
  // every write made succeeded.
  int Write(PDU_Service* association, DICOMDataObject* modifications, const UID* instance);
  int Write(PDU_Service* association, const UID* instance);
  // Is the received command an N-SET-RQ? Then reads the data set it announces into
  // `data` when both it and the association are given (that read's result), else 1.
  int Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data);

 protected:
  ~NSetRQ() = default;
};

class NSetRSP {
 public:
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Answers `request` (left unchanged), with `data` when given (which ends empty). 1 when
  // every write made succeeded.
  int Write(PDU_Service* association, DICOMCommandObject* request, const UID* instance, uint16_t status,
            DICOMDataObject* data = nullptr);
  // As NSetRQ::Read, for an N-SET-RSP.
  int Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data);

 protected:
  ~NSetRSP() = default;
};
