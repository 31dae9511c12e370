#pragma once
// N-DELETE request and response messages. Neither carries a data set.

#include <cstdint>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "dimse/CommandSet.h"

class PDU_Service;

class NDeleteRQ {
 public:
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Sends an N-DELETE-RQ for the requested `instance` (when given). The command write's
  // result.
  int Write(PDU_Service* association, const UID* instance);
  // Is the received command an N-DELETE-RQ?
  int Read(DICOMCommandObject* command);

 protected:
  ~NDeleteRQ() = default;
};

class NDeleteRSP {
 public:
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Answers `request` (left unchanged). The command write's result.
  int Write(PDU_Service* association, DICOMCommandObject* request, const UID* instance, uint16_t status);
  // Is the received command an N-DELETE-RSP?
  int Read(DICOMCommandObject* command);

 protected:
  ~NDeleteRSP() = default;
};
