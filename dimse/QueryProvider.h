#pragma once
// The provider side of C-FIND: answers one C-FIND-RQ with a pending response per match
// and a final response. The application names its information model (FillSOPClassUID)
// and does the database work (SearchMatches); AcceptQuery and BeforeResponse are hooks.
//
// Cancel: before each pending response the provider looks, without waiting, for input on
// the association. A C-CANCEL-RQ for the query found there stops the pending responses;
// the remaining matches are only destroyed and the final status is 0xFE00.

#include <string>

#include "core/Array.h"
#include "core/DICOMObject.h"
#include "dimse/CFind.h"
#include "dimse/QueryRetrieve.h"

class PDU_Service;

class QueryProvider : public CFindRQ, public CFindRSP {
 public:
  // `level` is the Query/Retrieve Level written into each match that has none.
  explicit QueryProvider(const char* level = "");
  virtual ~QueryProvider() = default;

  // The information model's SOP class UID, for both message parts; non-zero on success.
  int FillSOPClassUID(UID& uid) override = 0;
  // Non-zero to go on with the query; 0 answers RefusedStatus (0xC011 unless AcceptQuery
  // sets another). Accepts every query.
  virtual int AcceptQuery(PDU_Service* association, DICOMCommandObject* request, DICOMDataObject* identifier);
  // Called with each match before its pending response goes out; the result is ignored.
  virtual int BeforeResponse(PDU_Service* association, DICOMCommandObject* request, DICOMDataObject* match);
  // Appends one new data object per match to `matches` (the provider destroys them);
  // non-zero on success, 0 answers 0xC001.
  virtual int SearchMatches(DICOMDataObject* identifier, Array<DICOMDataObject*>& matches) = 0;

  // Serves a received command: a C-FIND-RQ of this provider's class has its identifier
  // read and is answered to the end; then 1. 0, with nothing answered, when an argument
  // is missing, the command names another class, is no C-FIND-RQ, or its identifier
  // cannot be read.
  int Read(PDU_Service* association, DICOMCommandObject* request);

  // Whether the last query was cancelled.
  bool Cancelled() const { return CancelFlag; }

  std::string QueryLevel;
  // The status of a refused query; reset to 0xC011 before each AcceptQuery.
  uint16_t RefusedStatus = QueryRetrieveStatus::kQueryRefused;

 private:
  // Reads what is waiting on the association, if anything: sets CancelFlag for a
  // C-CANCEL-RQ of the query `messageID`. False when the association is gone.
  bool LookForCancel(PDU_Service* association, uint16_t messageID);

  bool CancelFlag = false;
};
