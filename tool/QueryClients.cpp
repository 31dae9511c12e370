// The query and retrieve clients: one C-FIND, C-MOVE or C-GET in the Study Root model on
// one association, the command set and the identifier built by hand from up to four key
// values of the command line and the keys of -k.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "core/VR.h"
#include "core/WellKnown.h"
#include "dimse/CGet.h"
#include "dimse/CommandSet.h"
#include "dimse/SOPClasses.h"
#include "dimse/Storage.h"
#include "files/FileCodec.h"
#include "tool/Dump.h"
#include "tool/ElementWalk.h"
#include "tool/ExitStatus.h"
#include "tool/Modes.h"
#include "tool/Progress.h"
#include "tool/Settings.h"
#include "tool/StorageServers.h"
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
const char kBadKeyFormat[] = "bad query key: %s (KEY=VALUE, KEY as gggg,eeee or a dictionary keyword)\n";
const char kGetProgressFormat[] = "C-Get-Rsp: (%d) Images received/ (%d) Image to go\n";
const char kGetCountsFormat[] = "C-Get status %04x: %d completed, %d failed, %d warning, %d remaining\n";
const char kNotGetResponseFormat[] = "not a C-Get-RSP: %4.4x\n";

// The query level each client asks for when the command line names none; the retrieve
// client's travels padded like any odd key.
const char kFindDefaultLevel[] = "STUDY ";
const char kMoveDefaultLevel[] = "STUDY";
const char* const kGetDefaultLevel = kMoveDefaultLevel;

// The storage classes the C-GET client offers to receive, each on a context of its own
// with the SCP role (a request holds 128 contexts, one of them the C-GET's own).
const char* const kRetrievedClasses[] = {
    "1.2.840.10008.5.1.4.1.1.1",       // Computed Radiography
    "1.2.840.10008.5.1.4.1.1.1.1",     // Digital X-Ray, for presentation
    "1.2.840.10008.5.1.4.1.1.1.1.1",   // Digital X-Ray, for processing
    "1.2.840.10008.5.1.4.1.1.1.2",     // Digital Mammography, for presentation
    "1.2.840.10008.5.1.4.1.1.1.2.1",   // Digital Mammography, for processing
    "1.2.840.10008.5.1.4.1.1.1.3",     // Digital Intra-Oral X-Ray, for presentation
    "1.2.840.10008.5.1.4.1.1.2",       // CT
    "1.2.840.10008.5.1.4.1.1.2.1",     // Enhanced CT
    "1.2.840.10008.5.1.4.1.1.3",       // Ultrasound Multi-frame (retired)
    "1.2.840.10008.5.1.4.1.1.3.1",     // Ultrasound Multi-frame
    "1.2.840.10008.5.1.4.1.1.4",       // MR
    "1.2.840.10008.5.1.4.1.1.4.1",     // Enhanced MR
    "1.2.840.10008.5.1.4.1.1.4.2",     // MR Spectroscopy
    "1.2.840.10008.5.1.4.1.1.5",       // Nuclear Medicine (retired)
    "1.2.840.10008.5.1.4.1.1.6",       // Ultrasound (retired)
    "1.2.840.10008.5.1.4.1.1.6.1",     // Ultrasound
    "1.2.840.10008.5.1.4.1.1.7",       // Secondary Capture
    "1.2.840.10008.5.1.4.1.1.7.1",     // Multi-frame Single Bit Secondary Capture
    "1.2.840.10008.5.1.4.1.1.7.2",     // Multi-frame Grayscale Byte Secondary Capture
    "1.2.840.10008.5.1.4.1.1.7.3",     // Multi-frame Grayscale Word Secondary Capture
    "1.2.840.10008.5.1.4.1.1.7.4",     // Multi-frame True Color Secondary Capture
    "1.2.840.10008.5.1.4.1.1.11.1",    // Grayscale Softcopy Presentation State
    "1.2.840.10008.5.1.4.1.1.12.1",    // X-Ray Angiographic
    "1.2.840.10008.5.1.4.1.1.12.2",    // X-Ray Radiofluoroscopic
    "1.2.840.10008.5.1.4.1.1.20",      // Nuclear Medicine
    "1.2.840.10008.5.1.4.1.1.77.1.4",  // VL Photographic
    "1.2.840.10008.5.1.4.1.1.88.11",   // Basic Text SR
    "1.2.840.10008.5.1.4.1.1.88.22",   // Enhanced SR
    "1.2.840.10008.5.1.4.1.1.88.33",   // Comprehensive SR
    "1.2.840.10008.5.1.4.1.1.88.59",   // Key Object Selection
    "1.2.840.10008.5.1.4.1.1.104.1",   // Encapsulated PDF
    "1.2.840.10008.5.1.4.1.1.128",     // Positron Emission Tomography
    "1.2.840.10008.5.1.4.1.1.481.1",   // RT Image
    "1.2.840.10008.5.1.4.1.1.481.2",   // RT Dose
    "1.2.840.10008.5.1.4.1.1.481.3",   // RT Structure Set
    "1.2.840.10008.5.1.4.1.1.481.5",   // RT Plan
};
// The transfer syntaxes offered for them: the uncompressed ones, explicit first.
const char* const kRetrievedSyntaxes[] = {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2", "1.2.840.10008.1.2.2"};

// One element of the identifier; `argument` is the argv index of its key value, or 0 for
// the return keys, which always go out empty.
struct IdentifierKey {
  TagPair tag;
  uint16_t vrCode;
  int argument;
};

// clang-format off
const IdentifierKey kIdentifierKeys[] = {
  {Tag::kQueryRetrieveLevel, VRCodeOf('C', 'S'), 4},
  {Tag::kPatientID,          VRCodeOf('L', 'O'), 5},
  {{0x0008, 0x0020},        VRCodeOf('D', 'A'), 6},  // Study Date
  {{0x0020, 0x0011},        VRCodeOf('I', 'S'), 7},  // Series Number
  {{0x0020, 0x0013},        VRCodeOf('I', 'S'), 0},  // Instance Number
  {Tag::kSOPInstanceUID,     VRCodeOf('U', 'I'), 0},
  {Tag::kPatientName,        VRCodeOf('P', 'N'), 0},
  {{0x0008, 0x0060},        VRCodeOf('C', 'S'), 0},  // Modality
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
    VR* v = MakeTextVR(key.tag.Group, key.tag.Element, KeyValue(key.argument, argc, argv, defaultLevel));
    if (!v) return 0;
    v->VRCode = key.vrCode;
    if (!identifier.Push(v)) {
      delete v;
      return 0;
    }
  }
  return 1;
}

// A -k key: its tag from "gggg,eeee" or a dictionary keyword, and its VR from the
// dictionary (text VRs only go out as given). False when the key names no tag.
bool ParseQueryKey(const std::string& key, uint16_t& group, uint16_t& element, uint16_t& vrCode) {
  size_t equals = key.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  std::string name = key.substr(0, equals);
  if (name.size() == 9 && name[4] == ',' && isxdigit(static_cast<unsigned char>(name[0]))) {
    // `end` points into the text it parsed, so each text lives until it is looked at.
    const std::string groupText = name.substr(0, 4);
    const std::string elementText = name.substr(5);
    char* end = nullptr;
    unsigned long g = strtoul(groupText.c_str(), &end, 16);
    if (*end != 0) return false;
    unsigned long e = strtoul(elementText.c_str(), &end, 16);
    if (*end != 0) return false;
    group = static_cast<uint16_t>(g);
    element = static_cast<uint16_t>(e);
    vrCode = GlobalDictionary.LookupTag(group, element);
    return true;
  }
  std::string keyword = name;
  _RTCElement entry;
  entry.Keyword = &keyword[0];
  if (!GlobalDictionary.FindByKeyword(entry)) return false;
  group = entry.Group;
  element = entry.Element;
  vrCode = entry.VRCode;
  return true;
}

// Are all -k keys readable? Names the first that is not on standard error.
bool QueryKeysReadable() {
  for (const std::string& key : QueryKeys) {
    uint16_t group = 0, element = 0, vrCode = 0;
    if (!ParseQueryKey(key, group, element, vrCode)) {
      fprintf(stderr, kBadKeyFormat, key.c_str());
      NoteOutcome(Outcome::kBadCommandLine);
      return false;
    }
  }
  return true;
}

// Puts every -k key into the identifier, in place of a key of the same tag. 0 when a
// key cannot be read or memory ran out.
int AddQueryKeys(DICOMDataObject& identifier) {
  for (const std::string& key : QueryKeys) {
    uint16_t group = 0, element = 0, vrCode = 0;
    if (!ParseQueryKey(key, group, element, vrCode)) return 0;
    std::string value = key.substr(key.find('=') + 1);
    // UIDs are padded with a zero byte, every other text with a space.
    int spacePad = vrCode != VRCodeOf('U', 'I');
    if (!identifier.SetText(group, element, value.c_str(), vrCode, spacePad)) return 0;
  }
  return 1;
}

// The command set both clients share; the retrieve client adds its destination.
int BuildRequest(DICOMCommandObject& command, const UID& sopClass, uint16_t field, uint16_t messageID) {
  return PutUID(command, CommandTag::kAffectedSOPClassUID, &sopClass, UIDForm::kExact) &&
         PutUInt16(command, CommandTag::kCommandField, field) &&
         PutUInt16(command, CommandTag::kMessageID, messageID) &&
         PutUInt16(command, CommandTag::kPriority, kPriorityMedium) &&
         PutUInt16(command, CommandTag::kDataSetType, kDataSetFollows);
}

// Prepares the association with the tool's titles, proposing `abstractSyntaxes` in that
// order, and requests it. On refusal prints the reject line; 0 then.
int Associate(ToolEngine& association, const char* host, const char* port,
              std::initializer_list<UID> abstractSyntaxes) {
  association.PrepareRequest(LocalAE, RemoteAE, abstractSyntaxes);
  RequestFailure failure = association.Request(host, port);
  if (failure == RequestFailure::kNone) return 1;
  association.ReportRequestFailure(failure, host, port);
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

enum class MatchKind { kPrinted, kRaw };

// Prints the elements of one match (not the made-up group lengths) and destroys them; a
// command element ends printing and shows the rest raw.
MatchKind PrintMatch(DICOMDataObject& match, DICOMCommandObject& response) {
  if (DataSetFormat != OutputFormat::kClassic) {
    // The readable and JSON dumps show a match whole, one data set after the other.
    PrintDataSet(match);
    match.Reset();
    return MatchKind::kPrinted;
  }
  while (VR* v = match.Pop()) {
    if (v->Group == CommandTag::kGroup) {
      DumpRaw(v, match, response);
      return MatchKind::kRaw;
    }
    if (v->Element != 0) DumpVR(v);
    delete v;
  }
  return MatchKind::kPrinted;
}

}  // namespace

int FindClient(const char* host, const char* port, int argc, char** argv) {
  UID find;
  FillStudyRootFindUID(find);
  if (!QueryKeysReadable()) return 0;
  ToolEngine association(TransportSide::kRemote);
  if (!Associate(association, host, port, {find})) return 0;

  DICOMCommandObject request;
  DICOMDataObject identifier;
  if (!BuildRequest(request, find, Command::kCFindRQ, kFindMessageID) ||
      !BuildIdentifier(identifier, argc, argv, kFindDefaultLevel) || !AddQueryKeys(identifier)) {
    association.CloseAssociation();
    return 0;
  }
  if (!SendRequest(association, request, identifier, find)) return 0;

  DICOMCommandObject response;
  DICOMDataObject match;
  for (;;) {
    if (!association.ReceiveMessage(&response)) return 0;
    if (CommandFieldOf(&response) != Command::kCFindRSP) {
      association.CloseAssociation();
      return 0;
    }
    if (!AnnouncesDataSet(&response) || response.GetUInt16(CommandTag::kGroup, CommandTag::kStatus) == kStatusSuccess) {
      NoteOutcome(StatusOutcome(response.GetUInt16(CommandTag::kGroup, CommandTag::kStatus)));
      association.CloseAssociation();
      return 1;
    }
    if (!association.ReceiveMessage(&match)) {
      association.CloseAssociation();
      return 0;
    }
    if (PrintMatch(match, response) == MatchKind::kRaw) {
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
  if (!QueryKeysReadable()) return 0;
  ToolEngine association(TransportSide::kRemote);
  if (!Associate(association, host, port, {move, find})) return 0;

  DICOMCommandObject request;
  DICOMDataObject identifier;
  if (!BuildRequest(request, move, Command::kCMoveRQ, kMoveMessageID) || !PutMoveDestination(request, LocalAE) ||
      !BuildIdentifier(identifier, argc, argv, kMoveDefaultLevel) || !AddQueryKeys(identifier)) {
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
    if (field != Command::kCMoveRSP) {
      fprintf(stderr, kNotMoveResponseFormat, field);
      association.CloseAssociation();
      return 0;
    }
    if (AnnouncesDataSet(&response)) {
      // Whatever a move response carries is of no use here; its read is not judged.
      DICOMDataObject ignored;
      association.ReceiveMessage(&ignored);
    }
    uint16_t status = response.GetUInt16(CommandTag::kGroup, CommandTag::kStatus);
    if (status == kStatusSuccess) {
      fprintf(stderr, kMoveCompleteFormat, 1);
      association.CloseAssociation();
      return 1;
    }
    if (status != kStatusPending) {
      // Warnings too: some sub-operations failed.
      NoteOutcome(Outcome::kRefused);
      // A peer that explains its failure in an Error Comment is not reported again.
      if (!response.GetVR(CommandTag::kGroup, CommandTag::kErrorComment))
        fprintf(stderr, kRemoteErrorFormat, status, status);
      association.CloseAssociation();
      return 0;
    }
    fprintf(stderr, kMoveProgressFormat, response.GetUInt16(CommandTag::kGroup, CommandTag::kCompletedSubOperations),
            response.GetUInt16(CommandTag::kGroup, CommandTag::kRemainingSubOperations));
    response.Reset();
  }
}

namespace {

// The C-GET requestor: the storage classes are proposed with the uncompressed transfer
// syntaxes and the SCP role, the C-GET model as every engine proposes.
class GetAssociation : public ToolEngine {
 public:
  int AddTransferSyntaxes(PresentationContext& context) override {
    UID get;
    FillStudyRootGetUID(get);
    if (context.AbsSyntax.Value == get) return ToolEngine::AddTransferSyntaxes(context);
    for (const char* syntax : kRetrievedSyntaxes) context.AddTransferSyntax(UID(syntax));
    return 1;
  }
};

class StudyRootGet final : public CGetRQ {
 public:
  int FillSOPClassUID(UID& uid) override { return FillStudyRootGetUID(uid); }
};

}  // namespace

int GetClient(const char* host, const char* port, int argc, char** argv) {
  if (!QueryKeysReadable()) return 0;
  UID get;
  FillStudyRootGetUID(get);
  GetAssociation association;
  association.PrepareRequest(LocalAE, RemoteAE, {get});
  for (const char* sopClass : kRetrievedClasses) {
    association.AddAbstractSyntax(sopClass);
    RoleSelection role;
    role.SOPClassUID.Assign(sopClass);
    role.SCURole = 0;
    role.SCPRole = 1;
    association.ProposedRoles.push_back(role);
  }
  RequestFailure failure = association.Request(host, port);
  if (failure != RequestFailure::kNone) {
    if (failure == RequestFailure::kConnect)
      association.PrintConnectFailure(host, port);
    else
      association.PrintReject();
    NoteOutcome(failure == RequestFailure::kRejected ? Outcome::kRefused : Outcome::kConnectionFailed);
    return 0;
  }
  if (!association.HasAcceptedContext(get)) {
    fprintf(stderr, kNotGetResponseFormat, 0);
    NoteOutcome(Outcome::kRefused);
    association.CloseAssociation();
    return 0;
  }

  DICOMDataObject identifier;
  if (!BuildIdentifier(identifier, argc, argv, kGetDefaultLevel) || !AddQueryKeys(identifier)) {
    association.CloseAssociation();
    return 0;
  }
  StudyRootGet request;
  if (!request.Write(&association, &identifier)) {
    NoteOutcome(Outcome::kConnectionFailed);
    association.CloseAssociation();
    return 0;
  }

  // The objects arrive as the storage servers keep theirs (KeepDataSet); the responses
  // name each request's class and go out on its context.
  std::string folder = StorageFolder();
  MakeStorageFolder(folder.c_str());
  AnyClassStorage responder;
  Progress meter(0);
  for (;;) {
    DICOMCommandObject command;
    bool received = association.ReceiveMessage(&command);
    uint16_t field = CommandFieldOf(&command);
    // Anything but an object to keep may print a line.
    if (!received || field != Command::kCStoreRQ) meter.Clear();
    if (!received) {
      fputs(kDroppedText, stderr);
      NoteOutcome(Outcome::kConnectionFailed);
      return 0;
    }
    if (field == Command::kCStoreRQ) {
      KeptDataSet kept =
          AnnouncesDataSet(&command) ? KeepDataSet(association, command, folder.c_str(), meter) : KeptDataSet::kUnread;
      if (kept == KeptDataSet::kUnread) {
        meter.Clear();
        fputs(kDroppedText, stderr);
        NoteOutcome(Outcome::kConnectionFailed);
        association.CloseAssociation();
        return 0;
      }
      if (kept == KeptDataSet::kNotKept) NoteOutcome(Outcome::kLocalFile);
      responder.CStoreRSP::Write(&association, &command,
                                 kept == KeptDataSet::kKept ? kStatusSuccess : kStatusOutOfResources);
      continue;
    }
    if (field != Command::kCGetRSP) {
      fprintf(stderr, kNotGetResponseFormat, field);
      NoteOutcome(Outcome::kConnectionFailed);
      association.CloseAssociation();
      return 0;
    }
    if (AnnouncesDataSet(&command)) {
      // A failed retrieve may list the instances it failed on; they are not shown.
      DICOMDataObject ignored;
      association.ReceiveMessage(&ignored);
    }
    uint16_t status = command.GetUInt16(CommandTag::kGroup, CommandTag::kStatus);
    int completed = command.GetUInt16(CommandTag::kGroup, CommandTag::kCompletedSubOperations);
    int remaining = command.GetUInt16(CommandTag::kGroup, CommandTag::kRemainingSubOperations);
    if (status == kStatusPending) {
      fprintf(stderr, kGetProgressFormat, completed, remaining);
      continue;
    }
    fprintf(stderr, kGetCountsFormat, status, completed,
            command.GetUInt16(CommandTag::kGroup, CommandTag::kFailedSubOperations),
            command.GetUInt16(CommandTag::kGroup, CommandTag::kWarningSubOperations), remaining);
    NoteOutcome(status == kStatusSuccess ? Outcome::kSuccess : Outcome::kRefused);
    association.CloseAssociation();
    return status == kStatusSuccess || IsWarningStatus(status) ? 1 : 0;
  }
}
