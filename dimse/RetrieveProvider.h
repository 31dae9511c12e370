#pragma once
// The provider side of C-MOVE: answers one C-MOVE-RQ by opening a second association
// to the Move Destination and storing every match there with C-STORE, sending a pending
// response after each sub-operation and a final response with the counts.
//
// The application names its information model (FillSOPClassUID) and supplies where the
// destination is (ResolveDestination), what matches (SearchMatches) and the objects to
// send (FetchInstance); AcceptRetrieve is a hook.
//
// Counts: completed counts the sub-operations that succeeded, failed those that did
// not; the final status is 0xB000 when one or more failed, else 0. A C-CANCEL-RQ that
// arrives between sub-operations ends the retrieve with 0xFE00 and the counts so far.

#include <cstdint>
#include <string>
#include <vector>

#include "core/Array.h"
#include "core/DICOMObject.h"
#include "dimse/CMove.h"
#include "dimse/CStore.h"
#include "dimse/QueryRetrieve.h"

class PDU_Service;

class RetrieveProvider : public CMoveRQ, public CMoveRSP {
 public:
  // The Move Destination is used up to this many characters.
  static constexpr uint32_t kMaxDestination = 16;

  virtual ~RetrieveProvider() = default;

  // The information model's SOP class UID, for both message parts; non-zero on success.
  int FillSOPClassUID(UID& uid) override = 0;
  // Non-zero to go on with the retrieve; 0 answers 0xC013. Accepts every retrieve.
  virtual int AcceptRetrieve(PDU_Service* association, DICOMCommandObject* request, DICOMDataObject* identifier);
  // Appends one new data object per instance to move, each with its (0008,0016) SOP
  // Class UID (the provider destroys them); non-zero on success, 0 answers 0xC004.
  virtual int SearchMatches(DICOMDataObject* identifier, Array<DICOMDataObject*>& matches) = 0;
  // The full object to send for one match (a new object the provider destroys) and the
  // handler to send it with (it stays the application's). Non-zero on success.
  virtual int FetchInstance(DICOMDataObject* match, DICOMDataObject*& object, CStoreRQ*& handler) = 0;
  // Where the destination title is: the calling title to use towards it (16 characters
  // at most are used), its host and its port. Non-zero when the destination is known;
  // 0 answers UnknownDestinationStatus.
  virtual int ResolveDestination(const char* destination, std::string& callingTitle, std::string& host,
                                 std::string& port) = 0;

  // Serves a received command: a C-MOVE-RQ of this provider's class has its identifier
  // read and is answered to the end; then 1. 0, with nothing answered, when an argument
  // is missing, the command names another class, is no C-MOVE-RQ, or its identifier
  // cannot be read.
  int Read(PDU_Service* association, DICOMCommandObject* request);

  // The transfer syntaxes proposed to the destination for a class, in order of
  // preference: implicit VR little endian alone unless overridden.
  virtual void ProposeTransferSyntaxes(const UID& sopClass, std::vector<UID>& syntaxes);
  // May a match go in `syntax`, the one the destination accepted for its class? A
  // sub-operation that may not fails. Always, unless overridden.
  virtual bool SendableIn(DICOMDataObject* match, const UID& syntax);

  // With this set, each C-STORE-RQ to the destination names the C-MOVE's requestor: its
  // calling title as (0000,1030) and the C-MOVE-RQ's Message ID as (0000,1031). Unset,
  // the sub-operations carry neither.
  bool NameMoveOriginator = false;

  // The status for a destination ResolveDestination does not know (0xC003 unless set).
  uint16_t UnknownDestinationStatus = QueryRetrieveStatus::kUnknownMoveDestination;

 private:
  // The final response with a status and the counts.
  void Final(PDU_Service* association, DICOMCommandObject* request, uint16_t status, uint32_t completed = 0,
             uint32_t failed = 0);
  // Stores the matches on the destination, answering as it goes.
  void MoveMatches(PDU_Service* association, DICOMCommandObject* request, const char* destination,
                   const std::string& callingTitle, const std::string& host, const std::string& port,
                   Array<DICOMDataObject*>& matches);
};
