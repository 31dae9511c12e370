#pragma once
// The user side of C-MOVE: sends one C-MOVE-RQ and follows the responses until the final
// one. The application names the information model (FillSOPClassUID) and may look at each
// response (OnResponse).
//
// Pending responses (0xFF00, 0xFF01) carry no data set as a rule; they are followed
// whatever they carry, and the first response with another status ends the exchange.

#include "core/DICOMObject.h"
#include "dimse/CMove.h"
#include "dimse/QueryRetrieve.h"

class PDU_Service;

class RetrieveUser : public CMoveRQ {
 public:
  virtual ~RetrieveUser() = default;

  // Called once after the request went out (no command; the identifier, emptied by the
  // write), then with each response and its data set (none when it has none). Both stay
  // the driver's. The result is ignored.
  virtual int OnResponse(DICOMCommandObject* response, DICOMDataObject* data);

  // Sends the request with `identifier` (which ends empty) for `destination` and follows
  // the responses. 1 when the final response says success (status 0); 0 for any other
  // final status, when the request could not be sent, a read failed or something other
  // than a C-MOVE-RSP came.
  int Write(PDU_Service* association, DICOMDataObject* identifier, const char* destination);
};
