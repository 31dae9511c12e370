#pragma once
// DIMSE command sets (group 0000): the command field values, the element-value rules
// every message class builds with, and the checks and reads of a received command.
//
// The builders push into a command object that is still filling and return 1, or 0
// when memory runs out (the object then holds what was pushed before). They never
// take over an element of the caller: what they copy, they copy.

#include <cstdint>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "core/VR.h"

class PDU_Service;

// Command Field (0000,0100) of every request and response.
namespace Command {
constexpr uint16_t kCStoreRQ = 0x0001;
constexpr uint16_t kCStoreRSP = 0x8001;
constexpr uint16_t kCGetRQ = 0x0010;
constexpr uint16_t kCGetRSP = 0x8010;
constexpr uint16_t kCFindRQ = 0x0020;
constexpr uint16_t kCFindRSP = 0x8020;
constexpr uint16_t kCMoveRQ = 0x0021;
constexpr uint16_t kCMoveRSP = 0x8021;
constexpr uint16_t kCEchoRQ = 0x0030;
constexpr uint16_t kCEchoRSP = 0x8030;
constexpr uint16_t kNEventReportRQ = 0x0100;
constexpr uint16_t kNEventReportRSP = 0x8100;
constexpr uint16_t kNGetRQ = 0x0110;
constexpr uint16_t kNGetRSP = 0x8110;
constexpr uint16_t kNSetRQ = 0x0120;
constexpr uint16_t kNSetRSP = 0x8120;
constexpr uint16_t kNActionRQ = 0x0130;
constexpr uint16_t kNActionRSP = 0x8130;
constexpr uint16_t kNCreateRQ = 0x0140;
constexpr uint16_t kNCreateRSP = 0x8140;
constexpr uint16_t kNDeleteRQ = 0x0150;
constexpr uint16_t kNDeleteRSP = 0x8150;
// Sent by a C-FIND, C-GET or C-MOVE user while responses come; it has no response.
constexpr uint16_t kCCancelRQ = 0x0FFF;
// Set in the field of every response, clear in every request's.
constexpr uint16_t kResponseBit = 0x8000;
}  // namespace Command

// Element numbers of the command group that the message classes write or examine.
namespace CommandTag {
constexpr uint16_t kGroup = 0x0000;
constexpr uint16_t kAffectedSOPClassUID = 0x0002;
constexpr uint16_t kRequestedSOPClassUID = 0x0003;
constexpr uint16_t kCommandField = 0x0100;
constexpr uint16_t kMessageID = 0x0110;
constexpr uint16_t kMessageIDBeingRespondedTo = 0x0120;
constexpr uint16_t kInitiator = 0x0200;  // retired, carried over by some responses
constexpr uint16_t kReceiver = 0x0300;   // retired, carried over by some responses
constexpr uint16_t kMoveDestination = 0x0600;
constexpr uint16_t kPriority = 0x0700;
constexpr uint16_t kDataSetType = 0x0800;
constexpr uint16_t kStatus = 0x0900;
constexpr uint16_t kErrorComment = 0x0902;
constexpr uint16_t kAffectedSOPInstanceUID = 0x1000;
constexpr uint16_t kRequestedSOPInstanceUID = 0x1001;
constexpr uint16_t kEventTypeID = 0x1002;
constexpr uint16_t kAttributeIdentifierList = 0x1005;
constexpr uint16_t kActionTypeID = 0x1008;
constexpr uint16_t kRemainingSubOperations = 0x1020;
constexpr uint16_t kCompletedSubOperations = 0x1021;
constexpr uint16_t kFailedSubOperations = 0x1022;
constexpr uint16_t kWarningSubOperations = 0x1023;
constexpr uint16_t kMoveOriginatorAE = 0x1030;
constexpr uint16_t kMoveOriginatorMessageID = 0x1031;
}  // namespace CommandTag

// Data Set Type (0000,0800) as written. On reading, every other value also means that a
// data set follows.
constexpr uint16_t kNoDataSet = 0x0101;
constexpr uint16_t kDataSetFollows = 0x0102;

// Priority (0000,0700) of a request that asks for none in particular.
constexpr uint16_t kPriorityMedium = 0x0000;

constexpr uint16_t kStatusSuccess = 0x0000;
constexpr uint16_t kStatusPending = 0xFF00;
// A request of an operation the receiver does not serve.
constexpr uint16_t kStatusUnrecognisedOperation = 0x0211;
// Refused: out of resources (a storage provider that could not keep the object).
constexpr uint16_t kStatusOutOfResources = 0xA700;

// The Data Set Type a writer gives for an optional data object.
inline uint16_t DataSetTypeFor(const DICOMObject* data) { return data ? kDataSetFollows : kNoDataSet; }

// How a UID becomes the value of a command element.
enum class UIDForm {
  // The characters with exactly the UID's length: an odd length stays odd (the C-
  // requests' own class).
  kExact,
  // Zero-filled to even length, trailing spaces dropped (every UID of the N- writers).
  kPadded,
};

// (0000,element) of length 2 holding `value`.
int PutUInt16(DICOMObject& command, uint16_t element, uint16_t value);
// (0000,element) from a UID in the given form; with no UID (only for Padded) an empty
// element.
int PutUID(DICOMObject& command, uint16_t element, const UID* uid, UIDForm form);
// (0000,1030): the text padded to even length with a space.
int PutMoveOriginatorAE(DICOMObject& command, const char* title);
// (0000,0600): 16 bytes of spaces (or NUL bytes when AE titles are padded with NUL)
// with at most 16 characters of the title over their start.
int PutMoveDestination(DICOMObject& command, const char* title);
// (0000,1005) listing the tags of `attributes` (its group lengths are dropped, its
// other elements stay with it); length 0 without an object.
int PutAttributeList(DICOMObject& command, DICOMObject* attributes);
// A copy of `from` (tag, length and value bytes) as (0000,element); 1 and nothing done
// when there is no element to copy.
int PutCopy(DICOMObject& command, uint16_t element, const VR* from);

// The start of every request: the own UID as (0000,uidElement), the command field, a
// Message ID drawn from the unique counter and the Data Set Type.
int StartRequest(DICOMObject& command, uint16_t uidElement, const UID& uid, UIDForm form, uint16_t field,
                 uint16_t dataSetType);
// The start of every N- request: StartRequest with the padded UID form, then
// (0000,instanceElement) from `instance` when one is given.
int StartNRequest(DICOMObject& command, uint16_t uidElement, const UID& uid, uint16_t field, uint16_t instanceElement,
                  const UID* instance, uint16_t dataSetType);
// The start of every N- response: (0000,0002) = own UID, the command field, (0000,0120)
// = the request's Message ID, Data Set Type, Status, and (0000,1000) = `instance` or
// else a copy of the request's (0000,1000) when it has one.
int StartNResponse(DICOMObject& command, DICOMObject& request, const UID& uid, uint16_t field, uint16_t status,
                   const UID* instance, uint16_t dataSetType);
// The start of the C-FIND and C-MOVE responses: copies of the request's (0000,0002),
// (0000,0300) and (0000,0200) where present, the command field, (0000,0120) = the
// request's Message ID, Data Set Type and Status.
int StartCopyingResponse(DICOMObject& command, DICOMObject& request, uint16_t field, uint16_t status,
                         uint16_t dataSetType);

// The whole response to a request that is not served, refused with `status`: copies of
// the request's (0000,0002) and (0000,1000), or for an N- request of its (0000,0003) and
// (0000,1001) under those tags, where present; the request's command field with the
// response bit; (0000,0120) = the request's Message ID; no data set.
int BuildRefusal(DICOMObject& response, DICOMObject& request, uint16_t status);

// A whole N- request: StartNRequest (Data Set Type from `data`), (0000,extraElement) =
// extraValue unless extraElement is 0, then the command and `data` (SendCommandAndData).
// 0 without an association.
int WriteNRequest(PDU_Service* association, const UID& uid, uint16_t uidElement, uint16_t field,
                  uint16_t instanceElement, const UID* instance, DICOMDataObject* data, uint16_t extraElement = 0,
                  uint16_t extraValue = 0);
// A whole N- response in the same way, from StartNResponse. 0 without an association or
// a request.
int WriteNResponse(PDU_Service* association, DICOMObject* request, const UID& uid, uint16_t field, uint16_t status,
                   const UID* instance, DICOMDataObject* data, uint16_t extraElement = 0, uint16_t extraValue = 0);

// One renaming of the destructive responses: the element `from` of the request goes
// into the response as `to`.
struct RetainedElement {
  uint16_t from;
  uint16_t to;
};
// Takes every element out of `request` in tag order: those listed move into `response`
// under their new element number, all others are destroyed. The request ends empty.
// 0 when the response refused or could not take one (it is destroyed).
int MoveRetained(DICOMObject& request, DICOMObject& response, const RetainedElement* kept, int count);

// Sends the command and, when the command went out and a data object is given, the data
// object, both on the context of `abstractSyntax`. 0 when the command write fails, else
// the data write's result, or 1 without a data object. A send that encodes empties its
// object; a data object that was not sent stays as it was.
int SendCommandAndData(PDU_Service* association, DICOMObject& command, DICOMObject* data, const UID& abstractSyntax);

// The 16-bit Command Field of a received command; 0 when absent.
uint16_t CommandFieldOf(DICOMObject* command);
// Whether a received command says that a data set follows (any Data Set Type but
// 0x0101, also an absent one).
bool AnnouncesDataSet(DICOMObject* command);
// The check of a received command: 1 when it has `field` and, with `needsDataSet`,
// announces a data set. An absent command fails.
int IsCommand(DICOMObject* command, uint16_t field, bool needsDataSet);
// The check, then: when a data set is announced and both the association and `data` are
// given, the next object is read from the association into `data` and that read's result
// returned; otherwise 1 (the caller then reads the data set itself).
int ReadCommand(DICOMObject* command, PDU_Service* association, DICOMDataObject* data, uint16_t field,
                bool needsDataSet);
// Whether the command's (0000,0002) names `uid`; a missing, empty or over-long element
// names nothing.
int AffectedClassIs(DICOMObject* command, const UID& uid);
