// The query and retrieve clients: one C-FIND or one C-MOVE in the Study Root model on one
// association, the command set and the identifier built by hand from up to four key
// values of the command line.

#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "core/VR.h"
#include "dimse/CommandSet.h"
#include "dimse/SOPClasses.h"
#include "tool/Dump.h"
#include "tool/Modes.h"
#include "tool/Settings.h"
#include "tool/ToolEngine.h"
#include "ul/PDU_Service.h"

namespace {

// Both clients send one request per run, each with its own fixed Message ID.
constexpr uint16_t kFindMessageID = 3;
constexpr uint16_t kMoveMessageID = 5;

const char kRawDataText[] = "Data Object:\n";
const char kRawCommandText[] = "Command Object:\n";
const char kDroppedText[] = "Remote modality dropped Association\n";
const char kNotMoveResponseFormat[] = "not a C-Move-RSP: %4.4x\n";
const char kMoveCompleteFormat[] = "C-Move %d Complete\n";
const char kMoveProgressFormat[] = "C-Move-Rsp: (%d) Images sent/ (%d) Image to go\n";
const char kRemoteErrorFormat[] = "Remote DICOM Error code %x (%d)\n";

// The query level each client asks for when the command line names none; the retrieve
// client's travels padded like any odd key.
const char kFindDefaultLevel[] = "STUDY ";
const char kMoveDefaultLevel[] = "STUDY";

// One element of the identifier; `argument` is the argv index of its key value, or 0 for
// the return keys, which always go out empty.
struct IdentifierKey {
  uint16_t group;
  uint16_t element;
  uint16_t vrCode;
  int argument;
};

// clang-format off
const IdentifierKey kIdentifierKeys[] = {
  {0x0008, 0x0052, VRCodeOf('C', 'S'), 4},  // Query/Retrieve Level
  {0x0010, 0x0020, VRCodeOf('L', 'O'), 5},  // Patient ID
  {0x0008, 0x0020, VRCodeOf('D', 'A'), 6},  // Study Date
  {0x0020, 0x0011, VRCodeOf('I', 'S'), 7},  // Series Number
  {0x0020, 0x0013, VRCodeOf('I', 'S'), 0},  // Instance Number
  {0x0008, 0x0018, VRCodeOf('U', 'I'), 0},  // SOP Instance UID
  {0x0010, 0x0010, VRCodeOf('P', 'N'), 0},  // Patient's Name
  {0x0008, 0x0060, VRCodeOf('C', 'S'), 0},  // Modality
};
// clang-format on
constexpr int kLevelArgument = 4;

// The key value of argv[index] when the command line gave it; the level falls back to
// the client's default, every other key to empty. Values live as long as the process.
const char* KeyValue(int index, int argc, char** argv, const char* defaultLevel) {
  if (index != 0 && argc > index && argv && argv[index]) return argv[index];
  return index == kLevelArgument ? defaultLevel : "";
}

// The identifier: the four keys (odd texts get a space, an empty one length 0) and the
// return keys. 0 when memory ran out.
int BuildIdentifier(DICOMDataObject& identifier, int argc, char** argv, const char* defaultLevel) {
  for (const IdentifierKey& key : kIdentifierKeys) {
    VR* v = MakeTextVR(key.group, key.element, KeyValue(key.argument, argc, argv, defaultLevel));
    if (!v) return 0;
    v->VRCode = key.vrCode;
    if (!identifier.Push(v)) {
      delete v;
      return 0;
    }
  }
  return 1;
}

// The command set both clients share; the retrieve client adds its destination.
int BuildRequest(DICOMCommandObject& command, const UID& sopClass, uint16_t field, uint16_t messageID) {
  return PutUID(command, CommandTag::AffectedSOPClassUID, &sopClass, UIDForm::Exact) &&
         PutUInt16(command, CommandTag::CommandField, field) &&
         PutUInt16(command, CommandTag::MessageID, messageID) &&
         PutUInt16(command, CommandTag::Priority, kPriorityMedium) &&
         PutUInt16(command, CommandTag::DataSetType, kDataSetFollows);
}

// Prepares the association with the tool's titles, proposing `abstractSyntaxes` in that
// order, and requests it. On refusal prints the reject line; 0 then.
int Associate(ToolEngine& association, const char* host, const char* port,
              std::initializer_list<UID> abstractSyntaxes) {
  association.PrepareRequest(LocalAE, RemoteAE, abstractSyntaxes);
  if (association.RequestAssociation(host, port)) return 1;
  association.PrintReject();
  return 0;
}

// Sends the request and its identifier on the context of `sopClass`. A request that could
// not go out on a live association (no context for it) is not waited for: the association
// is released and 0 returned. 1 when both went out, or when the link broke on the way and
// the response loop is left to see that.
int SendRequest(PDU_Service& association, DICOMCommandObject& command, DICOMDataObject& identifier,
                const UID& sopClass) {
  if (SendCommandAndData(&association, command, &identifier, sopClass)) return 1;
  if (!association.IsConnected()) return 1;
  association.CloseAssociation();
  return 0;
}

// Pops and prints every element left in `object`, destroying each.
void DumpAll(DICOMObject& object) {
  while (VR* v = object.Pop()) {
    DumpVR(v);
    delete v;
  }
}

// A match that holds command elements is no identifier: show it whole, starting with the
// command element `first` already taken out, and the response that announced it.
void DumpRaw(VR* first, DICOMDataObject& match, DICOMCommandObject& response) {
  fputs(kRawDataText, stderr);
  DumpVR(first);
  delete first;
  DumpAll(match);
  fputs(kRawCommandText, stderr);
  DumpAll(response);
}

enum class MatchKind { Printed, Raw };

// Prints the elements of one match (not the made-up group lengths) and destroys them; a
// command element ends printing and shows the rest raw.
MatchKind PrintMatch(DICOMDataObject& match, DICOMCommandObject& response) {
  while (VR* v = match.Pop()) {
    if (v->Group == CommandTag::Group) {
      DumpRaw(v, match, response);
      return MatchKind::Raw;
    }
    if (v->Element != 0) DumpVR(v);
    delete v;
  }
  return MatchKind::Printed;
}

}  // namespace

int FindClient(const char* host, const char* port, int argc, char** argv) {
  UID find;
  FillStudyRootFindUID(find);
  ToolEngine association(TransportSide::Remote);
  if (!Associate(association, host, port, {find})) return 0;

  DICOMCommandObject request;
  DICOMDataObject identifier;
  if (!BuildRequest(request, find, Command::CFindRQ, kFindMessageID) ||
      !BuildIdentifier(identifier, argc, argv, kFindDefaultLevel)) {
    association.CloseAssociation();
    return 0;
  }
  if (!SendRequest(association, request, identifier, find)) return 0;

  DICOMCommandObject response;
  DICOMDataObject match;
  for (;;) {
    if (!association.ReceiveMessage(&response)) return 0;
    if (CommandFieldOf(&response) != Command::CFindRSP) {
      association.CloseAssociation();
      return 0;
    }
    if (!AnnouncesDataSet(&response) ||
        response.GetUInt16(CommandTag::Group, CommandTag::Status) == kStatusSuccess) {
      association.CloseAssociation();
      return 1;
    }
    if (!association.ReceiveMessage(&match)) {
      association.CloseAssociation();
      return 0;
    }
    if (PrintMatch(match, response) == MatchKind::Raw) {
      association.CloseAssociation();
      return 1;
    }
    response.Reset();
  }
}

int MoveClient(const char* host, const char* port, int argc, char** argv) {
  UID move;
  UID find;
  FillStudyRootMoveUID(move);
  FillStudyRootFindUID(find);
  ToolEngine association(TransportSide::Remote);
  if (!Associate(association, host, port, {move, find})) return 0;

  DICOMCommandObject request;
  DICOMDataObject identifier;
  if (!BuildRequest(request, move, Command::CMoveRQ, kMoveMessageID) || !PutMoveDestination(request, LocalAE) ||
      !BuildIdentifier(identifier, argc, argv, kMoveDefaultLevel)) {
    association.CloseAssociation();
    return 0;
  }
  if (!SendRequest(association, request, identifier, move)) return 0;

  DICOMCommandObject response;
  for (;;) {
    if (!association.ReceiveMessage(&response)) {
      fputs(kDroppedText, stderr);
      return 0;
    }
    uint16_t field = CommandFieldOf(&response);
    if (field != Command::CMoveRSP) {
      fprintf(stderr, kNotMoveResponseFormat, field);
      association.CloseAssociation();
      return 0;
    }
    if (AnnouncesDataSet(&response)) {
      // Whatever a move response carries is of no use here; its read is not judged.
      DICOMDataObject ignored;
      association.ReceiveMessage(&ignored);
    }
    uint16_t status = response.GetUInt16(CommandTag::Group, CommandTag::Status);
    if (status == kStatusSuccess) {
      fprintf(stderr, kMoveCompleteFormat, 1);
      association.CloseAssociation();
      return 1;
    }
    if (status != kStatusPending) {
      // A peer that explains its failure in an Error Comment is not reported again.
      if (!response.GetVR(CommandTag::Group, CommandTag::ErrorComment))
        fprintf(stderr, kRemoteErrorFormat, status, status);
      association.CloseAssociation();
      return 0;
    }
    fprintf(stderr, kMoveProgressFormat, response.GetUInt16(CommandTag::Group, CommandTag::CompletedSubOperations),
            response.GetUInt16(CommandTag::Group, CommandTag::RemainingSubOperations));
    response.Reset();
  }
}
