#include "tool/StorageServers.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "core/UID.h"
#include "core/VR.h"
#include "dimse/CommandSet.h"
#include "dimse/Verification.h"
#include "net/Socket.h"
#include "tool/DetachedThread.h"
#include "tool/Modes.h"
#include "tool/RepeatServer.h"
#include "tool/Settings.h"
#include "tool/ToolEngine.h"
#include "tool/Transport.h"

const char UnableToCreateThreadText[] = "Unable to create thread\n";

namespace {

// The stack a release thread asks for...
constexpr size_t kReleaseStackAsked = 0x8000;
// ...and what it gets at least: destroying an object recurses once per nested sequence,
// and the readers accept 64 of them. Such an object took 17 KiB of stack to destroy in
// an optimised build and 34 KiB under AddressSanitizer (thread start-up included), more
// than was asked; this leaves room for unoptimised builds. Pages are only touched as far
// as a thread goes.
constexpr size_t kReleaseStackNeeded = 256 * 1024;

// Where the SOP Class UID of a data set lives.
constexpr uint16_t kSOPClassGroup = 0x0008;
constexpr uint16_t kSOPClassElement = 0x0016;

// The storage response to `request`: eight 2-byte elements, no UIDs. 0 when memory ran
// out.
int BuildStorageResponse(DICOMCommandObject& request, DICOMCommandObject& response) {
  uint16_t id = request.GetUInt16(CommandTag::Group, CommandTag::MessageID);
  return PutUInt16(response, CommandTag::CommandField, Command::CStoreRSP) &&
         PutUInt16(response, CommandTag::MessageID, id) &&
         PutUInt16(response, CommandTag::MessageIDBeingRespondedTo, id) &&
         PutUInt16(response, CommandTag::Initiator, request.GetUInt16(CommandTag::Group, CommandTag::Initiator)) &&
         PutUInt16(response, CommandTag::Receiver, request.GetUInt16(CommandTag::Group, CommandTag::Receiver)) &&
         PutUInt16(response, CommandTag::Priority, kPriorityMedium) &&
         PutUInt16(response, CommandTag::DataSetType, kNoDataSet) &&
         PutUInt16(response, CommandTag::Status, kStatusSuccess);
}

// One association of a storage server: the engine and the current storage abstract
// syntax.
class StorageAssociation {
 public:
  StorageAssociation(ToolEngine& engine, bool reportThreadFailure)
      : Engine(engine), ReportThreadFailure(reportThreadFailure) {}

  // Serves commands until a read fails. C-STORE is answered; with `answerEcho` C-ECHO is
  // answered and other commands are ignored, without it any other command ends the
  // association.
  void Serve(bool answerEcho) {
    for (;;) {
      DICOMCommandObject command;
      if (!Engine.ReceiveMessage(&command)) return;
      uint16_t field = CommandFieldOf(&command);
      if (field == Command::CStoreRQ) {
        if (!Store(command)) return;
      } else if (!answerEcho) {
        return;
      } else if (field == Command::CEchoRQ) {
        Verification echo;
        echo.CEchoRSP::Write(&Engine, &command);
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
    UID dataClass = UIDValueOf(data->GetVR(kSOPClassGroup, kSOPClassElement));

    DICOMCommandObject response;
    int built = BuildStorageResponse(request, response);
    UID requestClass = UIDValueOf(request.GetVR(CommandTag::Group, CommandTag::AffectedSOPClassUID));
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
    // Handed over once the sender has its answer: destroying a large object takes a
    // while, and the sender waits for nothing but the response.
    HandOverObject(data.release(), ReportThreadFailure);
    return true;
  }

  ToolEngine& Engine;
  bool ReportThreadFailure;
  // The class of the last data set that named one; empty at the start of an association.
  UID StorageSyntax;
};

// When accepting failed: could ListenPort be listened on at all? The engine has closed
// its own listener by now, so a socket of our own shows it; when it could not, the line
// that names the port is printed.
void SayWhenCannotListen() {
  Socket probe;
  ApplyListenAddress(probe);
  if (!probe.Listen(ListenPort)) fprintf(stderr, CannotListenFormat, ListenPort);
}

// The one-association forms: accept on ListenPort, serve, close.
int ServeOneAssociation(bool answerEcho) {
  ToolEngine engine(TransportSide::Listen);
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

void* ReleaseObjectThread(void* object) {
  delete static_cast<DICOMDataObject*>(object);
  return reinterpret_cast<void*>(static_cast<intptr_t>(1));
}

void HandOverObject(DICOMDataObject* object, bool reportThreadFailure) {
  if (!ThreadPerObject) {
    delete object;
    return;
  }
  size_t stack = kReleaseStackAsked < kReleaseStackNeeded ? kReleaseStackNeeded : kReleaseStackAsked;
  if (StartDetachedThread(ReleaseObjectThread, object, stack)) return;
  if (reportThreadFailure) fputs(UnableToCreateThreadText, stderr);
  delete object;
}

int StorageServer() { return ServeOneAssociation(false); }

int StorageEchoServer() { return ServeOneAssociation(true); }

int ServeStorageEcho(int handle) {
  ToolEngine engine(TransportSide::Listen);
  if (!engine.AcceptOnSocket(handle)) {
    engine.CloseAssociation();
    return 1;
  }
  StorageAssociation(engine, false).Serve(true);
  return 0;
}

int StorageServerLoop() { return ServeRepeatedly(ServeStorage, nullptr); }

int StorageEchoLoop() { return ServeRepeatedly(ServeStorageAndEcho, nullptr); }
