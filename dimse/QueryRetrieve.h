#pragma once
// What the query and retrieve drivers share: the statuses their providers answer with,
// the C-CANCEL-RQ command field, and the read of one response with its data set.

#include <cstdint>

#include "core/DICOMObject.h"
#include "dimse/CommandSet.h"

class PDU_Service;

// Status (0000,0900) values of the query and retrieve providers. kStatusSuccess and
// kStatusPending (0x0000, 0xFF00) are those of every message.
namespace QueryRetrieveStatus {
// Query provider: AcceptQuery refused, SearchMatches failed, the query was cancelled.
constexpr uint16_t kQueryRefused = 0xC011;
constexpr uint16_t kQuerySearchFailed = 0xC001;
constexpr uint16_t kCancelled = 0xFE00;
// An identifier the information model does not allow (a level it lacks, a unique key
// above the level missing or not a single value, a value that cannot match).
constexpr uint16_t kIdentifierDoesNotMatch = 0xA900;
// Retrieve provider: no Move Destination, an empty one, one ResolveDestination does not
// know, AcceptRetrieve refused, SearchMatches failed, the destination could not be
// reached, and sub-operations complete with one or more failures.
constexpr uint16_t kNoMoveDestination = 0xC001;
constexpr uint16_t kEmptyMoveDestination = 0xC002;
constexpr uint16_t kUnknownMoveDestination = 0xC003;
constexpr uint16_t kRetrieveRefused = 0xC013;
constexpr uint16_t kRetrieveSearchFailed = 0xC004;
constexpr uint16_t kDestinationUnreachable = 0xC005;
constexpr uint16_t kSubOperationsFailed = 0xB000;
// The standard's refusal of a Move Destination that is not known.
constexpr uint16_t kMoveDestinationUnknown = 0xA801;
// The second pending status of the standard (some optional keys not supported).
constexpr uint16_t kPendingWarning = 0xFF01;
}  // namespace QueryRetrieveStatus

// Command Field of the C-CANCEL-RQ that a query user sends while responses come.
constexpr uint16_t kCommandCCancelRQ = Command::kCCancelRQ;

// Whether a status says that more responses follow.
inline bool IsPendingStatus(uint16_t status) {
  return status == 0xFF00 || status == QueryRetrieveStatus::kPendingWarning;
}

// Reads the next command from the association into a new command object; it must carry
// `field`. When it announces a data set, that is read into a new data object too (else
// `data` is none). 1 with both handed to the caller; 0 (nothing handed over) when a read
// fails or the command is another one.
int ReadResponse(PDU_Service* association, uint16_t field, DICOMCommandObject*& command, DICOMDataObject*& data);

// Whether input has arrived and not been read: on the socket, queued in the engine's
// stream, or left in a P-DATA-TF PDU begun earlier. Never waits.
bool InputWaiting(PDU_Service* association);

// Between sub-operations of a retrieve: reads what is waiting on the association, if
// anything, and tells whether it was a C-CANCEL-RQ for the request `messageID`. Anything
// else a peer sends then is not answered.
bool CancelArrived(PDU_Service* association, uint16_t messageID);

// Destroys every object of the list and empties it.
void DestroyAll(Array<DICOMDataObject*>& objects);
