#pragma once
// N-CREATE request and response messages.

#include <cstdint>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "dimse/CommandSet.h"

class PDU_Service;

class NCreateRQ {
 public:
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Sends an N-CREATE-RQ for the affected `instance` (when given; else the peer names
  // it), then the attributes (which end empty). 1 when every write made succeeded.
  int Write(PDU_Service* association, DICOMDataObject* attributes, const UID* instance);
  int Write(PDU_Service* association, const UID* instance);
  // Is the received command an N-CREATE-RQ? Then reads the data set it announces into
  // `data` when both it and the association are given (that read's result), else 1.
  int Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data);

 protected:
  ~NCreateRQ() = default;
};

class NCreateRSP {
 public:
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Answers `request` (left unchanged), with `data` when given (which ends empty). 1 when
  // every write made succeeded.
  int Write(PDU_Service* association, DICOMCommandObject* request, const UID* instance, uint16_t status,
            DICOMDataObject* data = nullptr);
  // As NCreateRQ::Read, for an N-CREATE-RSP.
  int Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data);

 protected:
  ~NCreateRSP() = default;
};
