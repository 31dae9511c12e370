#pragma once
// N-GET request and response messages. The request has no read: this toolkit never
// serves N-GET.

#include <cstdint>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "dimse/CommandSet.h"

class PDU_Service;

class NGetRQ {
 public:
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Sends an N-GET-RQ for the requested `instance` (when given) asking for the attributes
  // present in `attributes` as (0000,1005) (the object keeps them, minus its group
  // lengths; without one the list is empty). No data set. The command write's result.
  int Write(PDU_Service* association, DICOMDataObject* attributes, const UID* instance);

 protected:
  ~NGetRQ() = default;
};

class NGetRSP {
 public:
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Answers `request` (left unchanged), with the attribute values in `data` when given
  // (which ends empty). 1 when every write made succeeded.
  int Write(PDU_Service* association, DICOMCommandObject* request, const UID* instance, uint16_t status,
            DICOMDataObject* data = nullptr);
  // Is the received command an N-GET-RSP? Then reads the data set it announces into
  // `data` when both it and the association are given (that read's result), else 1.
  int Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data);

 protected:
  ~NGetRSP() = default;
};
