#include "tool/StorageServers.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "core/UID.h"
#include "core/VR.h"
#include "core/WellKnown.h"
#include "dimse/CommandSet.h"
#include "dimse/Verification.h"
#include "files/StoredObjectWriter.h"
#include "net/Socket.h"
#include "tool/DetachedThread.h"
#include "tool/Modes.h"
#include "tool/Progress.h"
#include "tool/RepeatServer.h"
#include "tool/Settings.h"
#include "tool/ToolEngine.h"
#include "tool/Transport.h"
#include "ul/LargeValueFinder.h"
#include "ul/ValueReserve.h"

const char kUnableToCreateThreadText[] = "Unable to create thread\n";

namespace {

// The stack a release thread asks for...
constexpr size_t kReleaseStackAsked = 0x8000;
// ...and what it gets at least: destroying an object recurses once per nested sequence,
// and the readers accept 64 of them. Such an object took 17 KiB of stack to destroy in
// an optimised build and 34 KiB under AddressSanitizer (thread start-up included), more
// than was asked; this leaves room for unoptimised builds. Pages are only touched as far
// as a thread goes.
constexpr size_t kReleaseStackNeeded = size_t{256} * 1024;

// Printed when a received object could not be kept: its file name, the folder, why.
const char kCannotStoreFormat[] = "cannot store %s in %s: %s\n";
// Printed when the storage folder does not exist and cannot be made (each object then
// fails with its own line).
const char kCannotMakeFolderFormat[] = "cannot make the storage folder %s: %s\n";
// Named in kCannotStoreFormat for an object whose instance UID makes no file name.
const char kUnnamedObject[] = "an object without a usable instance UID";

// The folder of -d: (the current one for an empty text); none without -d.
const char* StorageFolder() {
  if (!DirectoryGiven) return nullptr;
  return DirectoryText[0] ? DirectoryText : ".";
}

// Makes the storage folder of -d:, when one is given.
void MakeStorageFolder() {
  if (const char* folder = StorageFolder()) ::MakeStorageFolder(folder);
}

// The process's one progress line for what its associations receive, of unknown size.
Progress& ReceivedMeter() {
  static Progress meter(0);
  return meter;
}

// Bytes of large values the storage servers keep between objects: a few large images
// received one after another reuse their memory. As much as the largest value that is
// ever received into memory of its own, so that no block is kept that none could take.
constexpr uint64_t kReservedValueBytes = LargeValueFinder::kMaxValue;

// The memory of the large values of the process's associations.
ValueReserve& ReceivedValues() {
  static ValueReserve reserve(kReservedValueBytes);
  return reserve;
}

// Engines of the servers that keep what they receive take every known transfer syntax,
// so that each object is stored as its sender has it.
void PrepareEngine(ToolEngine& engine) {
  engine.AcceptEveryKnownSyntax = StorageFolder() != nullptr;
  engine.Injector.Enable();
  engine.ValueMemory = &ReceivedValues();
}

// Gives the memory of a received object's pixel data, its large value, back for the
// next object to be received into.
void ReturnLargeValue(DICOMDataObject& data) {
  VR* pixels = data.GetVR(Tag::kPixelData.Group, Tag::kPixelData.Element);
  if (!pixels || pixels->Length < kLargeValueBytes) return;
  uint32_t size = pixels->Length;
  ReceivedValues().Give(pixels->ReleaseValue(), size);
}

// The storage response to `request`: eight 2-byte elements, no UIDs. 0 when memory ran
// out.
int BuildStorageResponse(DICOMCommandObject& request, DICOMCommandObject& response, uint16_t status) {
  uint16_t id = request.GetUInt16(CommandTag::kGroup, CommandTag::kMessageID);
  return PutUInt16(response, CommandTag::kCommandField, Command::kCStoreRSP) &&
         PutUInt16(response, CommandTag::kMessageID, id) &&
         PutUInt16(response, CommandTag::kMessageIDBeingRespondedTo, id) &&
         PutUInt16(response, CommandTag::kInitiator, request.GetUInt16(CommandTag::kGroup, CommandTag::kInitiator)) &&
         PutUInt16(response, CommandTag::kReceiver, request.GetUInt16(CommandTag::kGroup, CommandTag::kReceiver)) &&
         PutUInt16(response, CommandTag::kPriority, kPriorityMedium) &&
         PutUInt16(response, CommandTag::kDataSetType, kNoDataSet) && PutUInt16(response, CommandTag::kStatus, status);
}

// Requests a storage-and-echo server has no service for: every request but the two it
// serves and C-CANCEL, which is never answered. Responses are no requests.
bool IsUnservedRequest(uint16_t field) {
  return field != 0 && (field & Command::kResponseBit) == 0 && field != Command::kCCancelRQ;
}

}  // namespace

void MakeStorageFolder(const char* folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) fprintf(stderr, kCannotMakeFolderFormat, folder, error.message().c_str());
}

namespace {

// One association of a storage server: the engine, the current storage abstract syntax
// and, with -d:, the folder that keeps what arrives.
class StorageAssociation {
 public:
  StorageAssociation(ToolEngine& engine, bool reportThreadFailure)
      : Engine(engine), ReportThreadFailure(reportThreadFailure), Folder(StorageFolder()) {}

  // Serves commands until a read fails. C-STORE is answered; with `answerEcho` C-ECHO is
  // answered, any other request is refused as unrecognised and the rest is ignored;
  // without it any other command ends the association.
  void Serve(bool answerEcho) {
    for (;;) {
      DICOMCommandObject command;
      if (!Engine.ReceiveMessage(&command)) return;
      // Where the answer goes: a response travels on its request's context.
      uint8_t context = Engine.PDataTF::PresentationContextID;
      uint16_t field = CommandFieldOf(&command);
      if (field == Command::kCStoreRQ) {
        if (!(Folder ? Keep(command, context) : Store(command))) return;
      } else if (!answerEcho) {
        return;
      } else if (field == Command::kCEchoRQ) {
        Verification echo;
        echo.CEchoRSP::Write(&Engine, &command);
      } else if (IsUnservedRequest(field)) {
        if (!Refuse(command, context)) return;
      }
    }
  }

 private:
  // Reads the data set of a C-STORE request, answers with success and hands it over.
  // False when the data set cannot be read.
  bool Store(DICOMCommandObject& request) {
    std::unique_ptr<DICOMDataObject> data(new (std::nothrow) DICOMDataObject);
    if (!data || !Engine.ReceiveMessage(data.get())) return false;
    // The class is taken while the object is still ours: a release thread may destroy it
    // as soon as it is handed over.
    UID dataClass = UIDValueOf(data->GetVR(Tag::kSOPClassUID.Group, Tag::kSOPClassUID.Element));

    DICOMCommandObject response;
    int built = BuildStorageResponse(request, response, kStatusSuccess);
    UID requestClass = UIDValueOf(request.GetVR(CommandTag::kGroup, CommandTag::kAffectedSOPClassUID));
    request.Reset();
    if (dataClass.CharCount() != 0) StorageSyntax = dataClass;

    // The response goes out on the context of the data set's class; when it named none
    // the association accepted, on that of the request's class, so the sender is not
    // left waiting for an answer that found no context.
    const UID* syntax = &StorageSyntax;
    if (dataClass.CharCount() == 0 || !Engine.HasAcceptedContext(dataClass)) {
      if (Engine.HasAcceptedContext(requestClass)) syntax = &requestClass;
    }
    if (built) Engine.SendCommand(&response, *syntax);
    ReturnLargeValue(*data);
    // Handed over once the sender has its answer: destroying a large object takes a
    // while, and the sender waits for nothing but the response.
    HandOverObject(data.release(), ReportThreadFailure);
    return true;
  }

  // Keeps the data set of a C-STORE request as a file of the folder and answers with
  // success, or with out-of-resources when the file could not be made whole. False when
  // the data set cannot be read.
  bool Keep(DICOMCommandObject& request, uint8_t context) {
    return KeepStoredObject(Engine, request, context, Folder, nullptr);
  }

  // Answers a request that is not served with unrecognised-operation, on its context,
  // after reading past its data set. False when that data set cannot be read.
  bool Refuse(DICOMCommandObject& request, uint8_t context) {
    if (AnnouncesDataSet(&request)) {
      std::vector<unsigned char> piece;
      for (bool last = false; !last;) {
        uint8_t id = 0;
        piece.clear();
        if (!Engine.ReceiveMessagePiece(piece, id, last)) return false;
      }
    }
    DICOMCommandObject response;
    if (BuildRefusal(response, request, kStatusUnrecognisedOperation)) Engine.SendCommandOnContext(&response, context);
    return true;
  }

  ToolEngine& Engine;
  bool ReportThreadFailure;
  // The class of the last data set that named one; empty at the start of an association.
  UID StorageSyntax;
  // Where received objects are kept; none without -d:.
  const char* Folder;
};

// When accepting failed: could ListenPort be listened on at all? The engine has closed
// its own listener by now, so a socket of our own shows it; when it could not, the line
// that names the port is printed.
void SayWhenCannotListen() {
  Socket probe;
  ApplyListenAddress(probe);
  if (!probe.Listen(ListenPort)) fprintf(stderr, kCannotListenFormat, ListenPort);
}

// The one-association forms: accept on ListenPort, serve, close.
int ServeOneAssociation(bool answerEcho) {
  MakeStorageFolder();
  ToolEngine engine(TransportSide::kListen);
  PrepareEngine(engine);
  if (!engine.AcceptAssociation(ListenPort)) {
    engine.CloseAssociation();
    SayWhenCannotListen();
    return 1;
  }
  StorageAssociation(engine, true).Serve(answerEcho);
  return 0;
}

// The bodies of the repeat forms. As in the one-association forms, only the storage
// server reports a release thread it could not start.
void ServeStorage(ToolEngine& engine) { StorageAssociation(engine, true).Serve(false); }
void ServeStorageAndEcho(ToolEngine& engine) { StorageAssociation(engine, false).Serve(true); }

}  // namespace

KeptDataSet KeepDataSet(ToolEngine& engine, DICOMCommandObject& request, const char* folder, Progress& meter,
                        const StoredFileCheck& check, uint16_t* refusal) {
  const VR* instance = request.GetVR(CommandTag::kGroup, CommandTag::kAffectedSOPInstanceUID);
  StoredObjectWriter file(folder);
  std::vector<unsigned char> piece;
  bool begun = false;
  bool kept = true;
  for (bool last = false; !last;) {
    uint8_t id = 0;
    piece.clear();
    if (!engine.ReceiveMessagePiece(piece, id, last)) return KeptDataSet::kUnread;
    meter.AddBytes(piece.size());
    // After a failed write the rest is still read, so that the next command is found.
    if (!kept) continue;
    if (!begun) {
      begun = true;
      UID syntax;
      if (!engine.FindTransferSyntaxOfContext(id, syntax)) {
        // As when a message on an unknown context is decoded.
        engine.Abort();
        return KeptDataSet::kUnread;
      }
      kept = file.Begin(engine, request.GetVR(CommandTag::kGroup, CommandTag::kAffectedSOPClassUID), instance,
                        syntax.Chars());
    }
    if (kept) kept = file.Append(piece.data(), piece.size());
  }
  // An injected failure status keeps nothing, as a real one would.
  if (kept && engine.Injector.FailsMessage()) return KeptDataSet::kRefused;
  std::string path;
  uint16_t checked = kStatusSuccess;
  if (kept && check) {
    kept = file.Commit(path, [&](const std::string& named) { return (checked = check(named)) == kStatusSuccess; });
  } else if (kept) {
    kept = file.Commit(path);
  }
  if (!kept) {
    meter.Clear();
    std::string name = instance ? StoredFileName(instance->Data, instance->Length) : std::string();
    fprintf(stderr, kCannotStoreFormat, name.empty() ? kUnnamedObject : name.c_str(), folder, file.Error().c_str());
    if (checked == kStatusSuccess) return KeptDataSet::kNotKept;
    if (refusal) *refusal = checked;
    return KeptDataSet::kRefused;
  }
  meter.AddFile();
  return KeptDataSet::kKept;
}

bool KeepStoredObject(ToolEngine& engine, DICOMCommandObject& request, uint8_t context, const char* folder,
                      const StoredFileCheck& check) {
  uint16_t refusal = kStatusOutOfResources;
  KeptDataSet kept = KeepDataSet(engine, request, folder, ReceivedMeter(), check, &refusal);
  if (kept == KeptDataSet::kUnread) return false;
  uint16_t status = kept == KeptDataSet::kKept      ? kStatusSuccess
                    : kept == KeptDataSet::kRefused ? refusal
                                                    : kStatusOutOfResources;
  DICOMCommandObject response;
  if (BuildStorageResponse(request, response, status)) engine.SendCommandOnContext(&response, context);
  return true;
}

void* ReleaseObjectThread(void* object) {
  delete static_cast<DICOMDataObject*>(object);
  // The thread's exit code, 1, as a thread result.
  return reinterpret_cast<void*>(static_cast<intptr_t>(1));  // NOLINT(performance-no-int-to-ptr)
}

void HandOverObject(DICOMDataObject* object, bool reportThreadFailure) {
  if (!ThreadPerObject) {
    delete object;
    return;
  }
  size_t stack = kReleaseStackAsked < kReleaseStackNeeded ? kReleaseStackNeeded : kReleaseStackAsked;
  if (StartDetachedThread(ReleaseObjectThread, object, stack)) return;
  if (reportThreadFailure) fputs(kUnableToCreateThreadText, stderr);
  delete object;
}

int StorageServer() { return ServeOneAssociation(false); }

int StorageEchoServer() { return ServeOneAssociation(true); }

int ServeStorageEcho(int handle) {
  ToolEngine engine(TransportSide::kListen);
  PrepareEngine(engine);
  if (!engine.AcceptOnSocket(handle)) {
    engine.CloseAssociation();
    return 1;
  }
  StorageAssociation(engine, false).Serve(true);
  return 0;
}

int StorageServerLoop() {
  MakeStorageFolder();
  return ServeRepeatedly(ServeStorage, nullptr, PrepareEngine);
}

int StorageEchoLoop() {
  MakeStorageFolder();
  return ServeRepeatedly(ServeStorageAndEcho, nullptr, PrepareEngine);
}
