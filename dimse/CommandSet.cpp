/*
 * Assembles, sends and checks the group 0000 command sets that the message classes share. Small
 * Put functions each add one element, the Start functions chain them into the common head of a
 * request or response, and the Write functions add the optional parts and send. SendCommandAndData
 * is the single way out: command first, then data set. On the receiving side, ReadCommand builds
 * on IsCommand and takes the data set from the association only after the command has passed.
 */
#include "dimse/CommandSet.h"

#include <cstring>
#include <new>

#include "core/ElementOps.h"
#include "core/UniqueID.h"
#include "ul/AAssociate.h"
#include "ul/PDU_Service.h"

namespace {

// Pushes an element made for the command; a refused or missing one fails (and is freed).
int PushNew(DICOMObject& command, VR* v) {
  // Null is accepted so that callers can pass the result of an allocation straight in, and one
  // test covers both failures.
  if (!v) return 0;
  if (command.Push(v)) return 1;
  delete v;
  return 0;
}

// A group-0000 element owning exactly `length` bytes copied from `bytes` (no rounding,
// so an odd length stays odd).
VR* ExactCopy(uint16_t element, const void* bytes, uint32_t length) {
  // An empty value needs no buffer, and `bytes` is not touched.
  if (length == 0) return new (std::nothrow) VR(CommandTag::kGroup, element, 0, false);
  unsigned char* value = new (std::nothrow) unsigned char[length];
  if (!value) return nullptr;
  std::memcpy(value, bytes, length);
  VR* v = new (std::nothrow) VR(CommandTag::kGroup, element, length, static_cast<void*>(value));
  // When the VR could not be allocated, nothing has taken over the buffer, so it is freed here.
  if (!v) delete[] value;
  return v;
}

}  // namespace

int PutUInt16(DICOMObject& command, uint16_t element, uint16_t value) {
  return command.SetUInt16(CommandTag::kGroup, element, value, VRCodeOf('U', 'S')) != 0;
}

int PutUID(DICOMObject& command, uint16_t element, const UID* uid, UIDForm form) {
  // A 17-character UID such as 1.2.840.10008.1.1 keeps length 17 in the exact form, while the
  // padded form makes it 18. A null UID goes to MakeUIDElement in either form.
  if (form == UIDForm::kExact && uid) return PushNew(command, ExactCopy(element, uid->Text, uid->Length));
  return PushNew(command, MakeUIDElement(uid, CommandTag::kGroup, element));
}

int PutMoveOriginatorAE(DICOMObject& command, const char* title) {
  return command.SetText(CommandTag::kGroup, CommandTag::kMoveOriginatorAE, title, VRCodeOf('A', 'E'), 1) != 0;
}

int PutMoveDestination(DICOMObject& command, const char* title) {
  // The same 16 bytes an AE title of the association PDUs would be.
  char padded[17];
  // Only the first 16 of the 17 bytes go into the element, so its length is 16 whatever the
  // title's length.
  SetAETitle(padded, title);
  VR* v = ExactCopy(CommandTag::kMoveDestination, padded, 16);
  if (v) v->VRCode = VRCodeOf('A', 'E');
  return PushNew(command, v);
}

int PutAttributeList(DICOMObject& command, DICOMObject* attributes) {
  VR* v = MakeTagListElement(CommandTag::kAttributeIdentifierList, attributes, CommandTag::kGroup);
  if (v) v->VRCode = VRCodeOf('A', 'T');
  return PushNew(command, v);
}

int PutCopy(DICOMObject& command, uint16_t element, const VR* from) {
  if (!from) return 1;
  VR* v = CloneElement(from);
  if (!v) return 0;
  // The clone still bears the tag of its source, perhaps from another group, so it is retagged
  // before the push.
  v->Group = CommandTag::kGroup;
  v->Element = element;
  return PushNew(command, v);
}

int StartRequest(DICOMObject& command, uint16_t uidElement, const UID& uid, UIDForm form, uint16_t field,
                 uint16_t dataSetType) {
  // The chain stops at the first failure and leaves a partly filled command. Callers here return 0
  // in that case and send nothing.
  return PutUID(command, uidElement, &uid, form) && PutUInt16(command, CommandTag::kCommandField, field) &&
         PutUInt16(command, CommandTag::kMessageID, NextOddUniqueID16()) &&
         PutUInt16(command, CommandTag::kDataSetType, dataSetType);
}

int StartNRequest(DICOMObject& command, uint16_t uidElement, const UID& uid, uint16_t field, uint16_t instanceElement,
                  const UID* instance, uint16_t dataSetType) {
  if (!StartRequest(command, uidElement, uid, UIDForm::kPadded, field, dataSetType)) return 0;
  // The null test matters: PutUID would turn a missing instance into an empty element instead of
  // leaving it out.
  return !instance || PutUID(command, instanceElement, instance, UIDForm::kPadded);
}

namespace {

// The elements every response carries after its identification.
int PutResponseFields(DICOMObject& command, DICOMObject& request, uint16_t field, uint16_t status,
                      uint16_t dataSetType) {
  return PutUInt16(command, CommandTag::kCommandField, field) &&
         PutUInt16(command, CommandTag::kMessageIDBeingRespondedTo,
                   request.GetUInt16(CommandTag::kGroup, CommandTag::kMessageID)) &&
         PutUInt16(command, CommandTag::kDataSetType, dataSetType) && PutUInt16(command, CommandTag::kStatus, status);
}

}  // namespace

int StartNResponse(DICOMObject& command, DICOMObject& request, const UID& uid, uint16_t field, uint16_t status,
                   const UID* instance, uint16_t dataSetType) {
  if (!PutUID(command, CommandTag::kAffectedSOPClassUID, &uid, UIDForm::kPadded) ||
      !PutResponseFields(command, request, field, status, dataSetType))
    return 0;
  if (instance) return PutUID(command, CommandTag::kAffectedSOPInstanceUID, instance, UIDForm::kPadded);
  // Only (0000,1000) is looked up. A request that names its instance in (0000,1001) gets none in
  // the response unless the caller passes `instance`.
  return PutCopy(command, CommandTag::kAffectedSOPInstanceUID,
                 request.GetVR(CommandTag::kGroup, CommandTag::kAffectedSOPInstanceUID));
}

int StartCopyingResponse(DICOMObject& command, DICOMObject& request, uint16_t field, uint16_t status,
                         uint16_t dataSetType) {
  // Elements missing from the request are skipped, because PutCopy treats null as success.
  for (uint16_t element : {CommandTag::kAffectedSOPClassUID, CommandTag::kReceiver, CommandTag::kInitiator})
    if (!PutCopy(command, element, request.GetVR(CommandTag::kGroup, element))) return 0;
  return PutResponseFields(command, request, field, status, dataSetType);
}

int BuildRefusal(DICOMObject& response, DICOMObject& request, uint16_t status) {
  const uint16_t copied[][2] = {{CommandTag::kAffectedSOPClassUID, CommandTag::kRequestedSOPClassUID},
                                {CommandTag::kAffectedSOPInstanceUID, CommandTag::kRequestedSOPInstanceUID}};
  for (const auto& pair : copied) {
    const VR* from = request.GetVR(CommandTag::kGroup, pair[0]);
    // The fallback value still goes out under the Affected tag, pair[0]: an N-GET request's
    // (0000,0003) comes back as (0000,0002).
    if (!from) from = request.GetVR(CommandTag::kGroup, pair[1]);
    if (!PutCopy(response, pair[0], from)) return 0;
  }
  // An N-GET request, 0x0110, is refused with 0x8110; a request without a command field gives
  // 0x8000.
  uint16_t field = static_cast<uint16_t>(CommandFieldOf(&request) | Command::kResponseBit);
  return PutResponseFields(response, request, field, status, kNoDataSet);
}

int WriteNRequest(PDU_Service* association, const UID& uid, uint16_t uidElement, uint16_t field,
                  uint16_t instanceElement, const UID* instance, DICOMDataObject* data, uint16_t extraElement,
                  uint16_t extraValue) {
  if (!association) return 0;
  DICOMCommandObject command;
  // The Data Set Type comes from the same pointer that is sent below, so the announcement and the
  // transmission agree. An `extraElement` of 0 means none.
  if (!StartNRequest(command, uidElement, uid, field, instanceElement, instance, DataSetTypeFor(data)) ||
      (extraElement && !PutUInt16(command, extraElement, extraValue)))
    return 0;
  return SendCommandAndData(association, command, data, uid);
}

int WriteNResponse(PDU_Service* association, DICOMObject* request, const UID& uid, uint16_t field, uint16_t status,
                   const UID* instance, DICOMDataObject* data, uint16_t extraElement, uint16_t extraValue) {
  if (!association || !request) return 0;
  DICOMCommandObject response;
  if (!StartNResponse(response, *request, uid, field, status, instance, DataSetTypeFor(data)) ||
      (extraElement && !PutUInt16(response, extraElement, extraValue)))
    return 0;
  return SendCommandAndData(association, response, data, uid);
}

int MoveRetained(DICOMObject& request, DICOMObject& response, const RetainedElement* kept, int count) {
  int ok = 1;
  // Each popped element belongs to this loop, which must either hand it to the response or delete
  // it.
  while (VR* v = request.Pop()) {
    const RetainedElement* rule = nullptr;
    if (v->Group == CommandTag::kGroup)
      for (int i = 0; i < count && !rule; ++i)
        if (kept[i].from == v->Element) rule = &kept[i];
    if (!rule) {
      delete v;
      continue;
    }
    // Renumber before the push, so that the response receives the element under its final tag.
    // With the C-STORE table, 0x0200 arrives as 0x0300 and the reverse.
    v->Element = rule->to;
    if (!response.Push(v)) {
      delete v;
      // The loop goes on after a refusal, so the request ends empty even when the result is 0.
      ok = 0;
    }
  }
  return ok;
}

int SendCommandAndData(PDU_Service* association, DICOMObject& command, DICOMObject* data, const UID& abstractSyntax) {
  // The command has to go out first, since it tells the peer whether a data set follows. If it
  // fails, `data` has not been touched.
  if (!association || !association->SendCommand(&command, abstractSyntax)) return 0;
  if (!data) return 1;
  return association->SendDataSet(data, abstractSyntax) ? 1 : 0;
}

uint16_t CommandFieldOf(DICOMObject* command) {
  return command ? command->GetUInt16(CommandTag::kGroup, CommandTag::kCommandField) : 0;
}

bool AnnouncesDataSet(DICOMObject* command) {
  return command && command->GetUInt16(CommandTag::kGroup, CommandTag::kDataSetType) != kNoDataSet;
}

int IsCommand(DICOMObject* command, uint16_t field, bool needsDataSet) {
  if (!command || CommandFieldOf(command) != field) return 0;
  // Without `needsDataSet` the Data Set Type is not examined at all.
  return !needsDataSet || AnnouncesDataSet(command);
}

int ReadCommand(DICOMObject* command, PDU_Service* association, DICOMDataObject* data, uint16_t field,
                bool needsDataSet) {
  if (!IsCommand(command, field, needsDataSet)) return 0;
  // If a data set is announced but not read here, it is still the next object on the association
  // and must be taken before another command.
  if (AnnouncesDataSet(command) && association && data) return association->ReceiveMessage(data) ? 1 : 0;
  return 1;
}

int AffectedClassIs(DICOMObject* command, const UID& uid) {
  UID named;
  if (!command) return 0;
  const VR* v = command->GetVR(CommandTag::kGroup, CommandTag::kAffectedSOPClassUID);
  // An empty element is rejected before the comparison, so it cannot match an empty `uid`.
  if (!v || v->Length == 0 || !ElementToUID(named, v)) return 0;
  return named == uid;
}
