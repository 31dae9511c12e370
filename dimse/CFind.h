#pragma once
// C-FIND request and response messages.

#include <cstdint>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "dimse/CommandSet.h"

class PDU_Service;

class CFindRQ {
 public:
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Sends a C-FIND-RQ, then the identifier (which ends empty). 0 when the command write
  // fails, else the identifier write's result (1 without one).
  int Write(PDU_Service* association, DICOMDataObject* identifier);
  // Is the received command a C-FIND-RQ announcing a data set?
  int Read(DICOMCommandObject* command);
  // The same check, then reads the identifier into `identifier` when both it and the
  // association are given (that read's result), else 1.
  int Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* identifier);

 protected:
  ~CFindRQ() = default;
};

class CFindRSP {
 public:
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Answers `request` (left unchanged) with `status` and, when given, the identifier,
  // which first gets a (0008,0052) from `level` when it has none and then ends empty.
  // 1 whatever the writes give; 0 only without association, request or SOP class UID.
  int Write(PDU_Service* association, DICOMCommandObject* request, uint16_t status, DICOMDataObject* identifier,
            const char* level);
  // A pending response (0xFF00) with an identifier, or the final one (0) without.
  int Write(PDU_Service* association, DICOMCommandObject* request, DICOMDataObject* identifier, const char* level);
  // Is the received command a C-FIND-RSP?
  int Read(DICOMCommandObject* command);
  // The same check, then reads the identifier it announces into `identifier` when both
  // it and the association are given (that read's result), else 1.
  int Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* identifier);

 protected:
  ~CFindRSP() = default;
};
