// The verification modes: a C-ECHO client that prints everything it exchanges, and a
// server that answers the first command of an association as a C-ECHO, once or for
// every association that comes.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/ByteOrder.h"
#include "core/DICOMObject.h"
#include "core/UID.h"
#include "core/VR.h"
#include "dimse/CommandSet.h"
#include "dimse/SOPClasses.h"
#include "tool/AssociationDump.h"
#include "tool/Dump.h"
#include "tool/ExitStatus.h"
#include "tool/Modes.h"
#include "tool/RepeatServer.h"
#include "tool/Settings.h"
#include "tool/ToolEngine.h"

namespace {

// The client's two extra texts travel as elements of a private group in the command set.
constexpr uint16_t kExtraGroup = 0x9999;
constexpr uint16_t kExtraText3 = 0x0300;
constexpr uint16_t kExtraText4 = 0x0400;

// Every echo of the client carries the same Message ID.
constexpr uint16_t kClientMessageID = 1;

// How long the server waits, after its answer, for the requestor to release.
constexpr int kRequestorReleaseWait = 10;

const char kSendingFormat[] = "Sending CEcho-RQ %d\n";
const char kWaitingText[] = "Waiting for CEcho-RSP\n";
const char kElementFormat[] = "Object: (%4.4x, %4.4x), %d Length\n";
const char kElementAddressFormat[] = "%8.8x   ";

void PrintElementLine(const VR* v) {
  fprintf(stderr, kElementFormat, v->Group, v->Element, static_cast<int>(v->Length));
}

// Pushes `v` into `object`, destroying it when refused. 1 when taken.
int PushOrDestroy(DICOMObject& object, VR* v) {
  if (object.Push(v)) return 1;
  delete v;
  return 0;
}

// (kExtraGroup,element) holding exactly the characters of `text`, no pad; nothing
// pushed for an empty text. 0 when memory ran out.
int PutExtraText(DICOMObject& command, uint16_t element, const char* text) {
  size_t length = strlen(text);
  if (length == 0) return 1;
  unsigned char* value = new (std::nothrow) unsigned char[length];
  if (!value) return 0;
  memcpy(value, text, length);  // NOLINT(bugprone-not-null-terminated-result): a value has no terminator
  VR* v = new (std::nothrow) VR(kExtraGroup, element, static_cast<uint32_t>(length), static_cast<void*>(value));
  if (!v) {
    delete[] value;
    return 0;
  }
  return PushOrDestroy(command, v);
}

int BuildEchoRequest(DICOMObject& command, const UID& sopClass, const char* text3, const char* text4) {
  return PutUID(command, CommandTag::kAffectedSOPClassUID, &sopClass, UIDForm::kExact) &&
         PutExtraText(command, kExtraText3, text3) && PutExtraText(command, kExtraText4, text4) &&
         PutUInt16(command, CommandTag::kCommandField, Command::kCEchoRQ) &&
         PutUInt16(command, CommandTag::kDataSetType, kNoDataSet) &&
         PutUInt16(command, CommandTag::kMessageID, kClientMessageID);
}

// The received Command Field turned into the response's: its first two value bytes
// become C-ECHO-RSP, after it was given two bytes if it had fewer.
int MakeResponseField(VR* field) {
  if (field->Length < 2 || !field->Data) {
    if (!field->ReAlloc(2)) return 0;
  }
  StoreLE16(static_cast<unsigned char*>(field->Data), Command::kCEchoRSP);
  return 1;
}

// Moves what the response keeps of one received element into it; every other element
// is destroyed.
void TakeIntoResponse(VR* v, DICOMObject& response) {
  if (v->Group == CommandTag::kGroup) {
    switch (v->Element) {
      case CommandTag::kAffectedSOPClassUID:
      case CommandTag::kDataSetType:
        PushOrDestroy(response, v);
        return;
      case CommandTag::kCommandField:
        if (MakeResponseField(v)) {
          PushOrDestroy(response, v);
          return;
        }
        break;
      case CommandTag::kMessageID:
        v->Element = CommandTag::kMessageIDBeingRespondedTo;
        PushOrDestroy(response, v);
        return;
      default:
        break;
    }
  }
  delete v;
}

// Answers the first command of an accepted association as a C-ECHO.
void AnswerEcho(ToolEngine& association) {
  // A failed read leaves the request empty: the answer then holds only the status.
  DICOMCommandObject request;
  association.ReceiveMessage(&request);
  DICOMCommandObject response;
  // The request's lines stay together while other associations print theirs.
  flockfile(stderr);
  while (VR* v = request.Pop()) {
    PrintElementLine(v);
    TakeIntoResponse(v, response);
  }
  funlockfile(stderr);
  PutUInt16(response, CommandTag::kStatus, kStatusSuccess);

  UID verification;
  FillVerificationUID(verification);
  association.SendCommand(&response, verification);
}

// Ends the association once it is answered.
void EndEcho(ToolEngine& association) {
  // The requestor ends a verification. A release of ours sent now would cross its
  // A-RELEASE-RQ, and a requestor that meets our request while awaiting its answer fails
  // the association; so its request is awaited (and answered by the receive) first. A
  // requestor that stays silent is released by us after a short wait.
  int timeOut = association.link.TimeOut;
  association.link.SetTimeout(kRequestorReleaseWait);
  DICOMCommandObject ignored;
  association.ReceiveMessage(&ignored);
  association.link.SetTimeout(timeOut);
  association.CloseAssociation();
}

}  // namespace

int EchoClient(const char* host, const char* port, const char* text3, const char* text4) {
  UID verification;
  FillVerificationUID(verification);

  ToolEngine association(TransportSide::kRemote);
  association.PrepareRequest(LocalAE, RemoteAE, {verification});

  RequestFailure failure = association.Request(host, port);
  if (failure != RequestFailure::kNone) {
    DumpAssociateRQ(association);
    association.ReportRequestFailure(failure, host, port);
    return 0;
  }
  DumpAssociateRQ(association);
  DumpAssociateAC(association);

  DICOMCommandObject request;
  int sent = BuildEchoRequest(request, verification, text3, text4) && association.SendCommand(&request, verification);
  fprintf(stderr, kSendingFormat, sent);
  fputs(kWaitingText, stderr);

  DICOMCommandObject response;
  if (!association.ReceiveMessage(&response)) {
    NoteOutcome(Outcome::kConnectionFailed);
    return 0;
  }
  NoteOutcome(StatusOutcome(response.GetUInt16(CommandTag::kGroup, CommandTag::kStatus)));
  while (VR* v = response.Pop()) {
    PrintElementLine(v);
    fprintf(stderr, kElementAddressFormat, static_cast<unsigned>(reinterpret_cast<uintptr_t>(v)));
    DumpVR(v);
    delete v;
  }
  association.CloseAssociation();
  return 1;
}

int EchoServer() {
  ToolEngine association(TransportSide::kListen);
  association.Injector.Enable();
  if (!association.AcceptAssociation(ListenPort)) return 0;
  AnswerEcho(association);
  EndEcho(association);
  return 1;
}

int EchoServerLoop() { return ServeRepeatedly(AnswerEcho, EndEcho); }
