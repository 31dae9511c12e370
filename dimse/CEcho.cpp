/*
 * Builds, sends and recognises C-ECHO requests and responses, which go out as a command with no
 * data set. Both writers first ask the deriving service for the SOP class UID and send nothing
 * without one. A request is built from scratch, while a response is made from elements moved out
 * of the request it answers.
 */
#include "dimse/CEcho.h"

#include <memory>

#include "dimse/CommandSet.h"
#include "ul/PDU_Service.h"

int CEchoRQ::Write(PDU_Service* association) {
  UID uid;
  if (!association || !FillSOPClassUID(uid)) return 0;
  DICOMCommandObject command;
  if (!StartRequest(command, CommandTag::kAffectedSOPClassUID, uid, UIDForm::kExact, Command::kCEchoRQ, kNoDataSet))
    return 0;
  return SendCommandAndData(association, command, nullptr, uid);
}

// A null association is caught inside Write. Any other message that arrives first gives 0 and is
// lost with the local object it was read into.
int CEchoRQ::WriteAndConfirm(PDU_Service* association) {
  if (!Write(association)) return 0;
  DICOMCommandObject response;
  if (!association->ReceiveMessage(&response)) return 0;
  return CommandFieldOf(&response) == Command::kCEchoRSP;
}

int CEchoRQ::Read(DICOMCommandObject* command) { return IsCommand(command, Command::kCEchoRQ, false); }

int CEchoRSP::Write(PDU_Service* association, DICOMCommandObject* request, uint16_t status, VR* extra) {
  // Takes ownership before the first check, so that every early return destroys `extra`.
  std::unique_ptr<VR> held(extra);
  UID uid;
  if (!association || !request || !FillSOPClassUID(uid)) return 0;
  static const RetainedElement kKept[] = {
      {CommandTag::kAffectedSOPClassUID, CommandTag::kAffectedSOPClassUID},
      {CommandTag::kDataSetType, CommandTag::kDataSetType},
      {CommandTag::kMessageID, CommandTag::kMessageIDBeingRespondedTo},
  };
  DICOMCommandObject response;
  if (!MoveRetained(*request, response, kKept, 3) ||
      !PutUInt16(response, CommandTag::kCommandField, Command::kCEchoRSP) ||
      !PutUInt16(response, CommandTag::kStatus, status))
    return 0;
  if (held && !response.Push(held.get())) return 0;
  static_cast<void>(held.release());  // the response owns it now
  return SendCommandAndData(association, response, nullptr, uid);
}

int CEchoRSP::Read(DICOMCommandObject* command) { return IsCommand(command, Command::kCEchoRSP, false); }
