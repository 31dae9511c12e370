#pragma once
// The user side of C-FIND: sends one C-FIND-RQ and collects the responses until one
// without an identifier ends the exchange. The application names the information model
// (FillSOPClassUID) and may look at each response (OnResponse).

#include "core/Array.h"
#include "core/DICOMObject.h"
#include "dimse/CFind.h"
#include "dimse/QueryRetrieve.h"

class PDU_Service;

class QueryUser : public CFindRQ {
 public:
  virtual ~QueryUser() = default;

  // Called once after the request went out (no command; the identifier, emptied by the
  // write), then with each response and its identifier (none for the final response).
  // Both stay the driver's. The result is ignored.
  virtual int OnResponse(DICOMCommandObject* response, DICOMDataObject* identifier);

  // Sends the request with `identifier` (which ends empty) and reads the responses. Each
  // response identifier goes to `matches` when one is given (the caller owns them), else
  // it is destroyed. 1 when a response without identifier ended the exchange (its status
  // is not examined); 0 when the request could not be sent, a read failed or something
  // other than a C-FIND-RSP came.
  int Write(PDU_Service* association, DICOMDataObject* identifier, Array<DICOMDataObject*>* matches = nullptr);
};
