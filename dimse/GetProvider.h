#pragma once
// The provider side of C-GET: answers one C-GET-RQ by storing every match back on the
// same association with C-STORE (the requestor is the storage provider for the classes
// it proposed), sending a pending response after each sub-operation and a final response
// with the counts. As RetrieveProvider, but without a destination to resolve.
//
// A match whose class has no accepted context on the association fails on its own. A
// C-CANCEL-RQ between sub-operations ends the retrieve with 0xFE00.

#include <cstdint>

#include "core/Array.h"
#include "core/DICOMObject.h"
#include "dimse/CGet.h"
#include "dimse/CStore.h"
#include "dimse/QueryRetrieve.h"

class PDU_Service;

class GetProvider : public CGetRQ, public CGetRSP {
 public:
  virtual ~GetProvider() = default;

  // The information model's SOP class UID, for both message parts; non-zero on success.
  int FillSOPClassUID(UID& uid) override = 0;
  // Non-zero to go on with the retrieve; 0 answers 0xC013. Accepts every retrieve.
  virtual int AcceptRetrieve(PDU_Service* association, DICOMCommandObject* request, DICOMDataObject* identifier);
  // As RetrieveProvider::SearchMatches; 0 answers 0xC004.
  virtual int SearchMatches(DICOMDataObject* identifier, Array<DICOMDataObject*>& matches) = 0;
  // As RetrieveProvider::FetchInstance.
  virtual int FetchInstance(DICOMDataObject* match, DICOMDataObject*& object, CStoreRQ*& handler) = 0;

  // As RetrieveProvider::SendableIn, `syntax` being the one accepted for its class.
  virtual bool SendableIn(DICOMDataObject* match, const UID& syntax);

  // Serves a received command: a C-GET-RQ of this provider's class has its identifier
  // read and is answered to the end; then 1. 0, with nothing answered, when an argument
  // is missing, the command names another class, is no C-GET-RQ, or its identifier
  // cannot be read.
  int Read(PDU_Service* association, DICOMCommandObject* request);

 private:
  void StoreMatches(PDU_Service* association, DICOMCommandObject* request, Array<DICOMDataObject*>& matches);
};
