// The archive server (-sq): stores what it receives in the folder of -d: and answers
// C-ECHO, C-FIND, C-MOVE and C-GET in the Patient Root and Study Root models over the
// folder's index. Each association has its own connection to the index. Objects are
// kept as the storage servers keep them, each indexed as its file is named. Associations
// are served at once, each on its thread, up to -c:; more are rejected, not queued.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive/ArchiveFolder.h"
#include "archive/ArchiveProviders.h"
#include "archive/MoveDestinations.h"
#include "archive/SQLiteIndex.h"
#include "dimse/CommandSet.h"
#include "dimse/SOPClasses.h"
#include "dimse/Verification.h"
#include "tool/Modes.h"
#include "tool/RepeatServer.h"
#include "tool/Settings.h"
#include "tool/StorageServers.h"
#include "tool/ToolEngine.h"

const char kArchiveIndexFailedFormat[] = "archive index %s: %s\n";

namespace {

// Set once at start, read by every association.
std::string Folder;
std::vector<MoveDestination> Destinations;

std::string IndexFile() { return Folder + "/" + SQLiteIndex::kFileName; }

// The classes the archive serves only as their provider; every other one it may send
// (the C-STOREs of a C-GET), so a requestor's SCP role is granted for it.
const FixedSOPClass kServedClasses[] = {
    FixedSOPClass::kVerification,    FixedSOPClass::kPatientRootFind, FixedSOPClass::kStudyRootFind,
    FixedSOPClass::kPatientRootMove, FixedSOPClass::kStudyRootMove,   FixedSOPClass::kPatientRootGet,
    FixedSOPClass::kStudyRootGet,
};

bool SentByTheArchive(const UID& sopClass) {
  for (FixedSOPClass c : kServedClasses)
    if (sopClass == FixedSOPClassText(c)) return false;
  return true;
}

// Received objects are kept as they arrived, so every known transfer syntax is taken.
void PrepareArchiveEngine(ToolEngine& engine) {
  engine.AcceptEveryKnownSyntax = true;
  engine.SendsAsUser = SentByTheArchive;
}

void ServeArchive(ToolEngine& engine) {
  SQLiteIndex index;
  if (!index.Open(IndexFile())) {
    fprintf(stderr, kArchiveIndexFailedFormat, IndexFile().c_str(), index.Error().c_str());
    return;
  }
  Verification echo;
  ArchiveQuery patientFind(index, QueryModel::kPatientRoot), studyFind(index, QueryModel::kStudyRoot);
  ArchiveMove patientMove(index, Folder, QueryModel::kPatientRoot, LocalAE, Destinations);
  ArchiveMove studyMove(index, Folder, QueryModel::kStudyRoot, LocalAE, Destinations);
  ArchiveGet patientGet(index, Folder, QueryModel::kPatientRoot), studyGet(index, Folder, QueryModel::kStudyRoot);
  for (;;) {
    DICOMCommandObject command;
    if (!engine.ReceiveMessage(&command)) return;
    if (CommandFieldOf(&command) == Command::kCStoreRQ) {
      uint8_t context = engine.PDataTF::PresentationContextID;
      if (!KeepStoredObject(engine, command, context, Folder.c_str(),
                            [&](const std::string& path) { return IndexStoredFile(index, Folder, path); }))
        return;
      continue;
    }
    // Each provider looks only at requests of its own class; anything else ends the
    // association.
    bool served = echo.Read(&engine, &command) || patientFind.Read(&engine, &command) ||
                  studyFind.Read(&engine, &command) || patientMove.Read(&engine, &command) ||
                  studyMove.Read(&engine, &command) || patientGet.Read(&engine, &command) ||
                  studyGet.Read(&engine, &command);
    if (!served) return;
  }
}

// The folder, its index brought up to date, and the destinations. False, after saying
// why, when the archive cannot start.
bool StartArchive() {
  Folder = StorageFolder();
  mkdir(Folder.c_str(), 0777);
  Destinations.clear();
  std::string error;
  if (DestinationFile[0] && !ReadMoveDestinations(DestinationFile, Destinations, error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  SQLiteIndex index;
  IndexingSummary summary;
  if (!index.Open(IndexFile()) || !IndexFolder(index, Folder, summary)) {
    fprintf(stderr, kArchiveIndexFailedFormat, IndexFile().c_str(), index.Error().c_str());
    return false;
  }
  return true;
}

}  // namespace

int ArchiveServer() {
  if (!StartArchive()) return 1;
  ToolEngine engine;
  engine.Injector.Enable();
  PrepareArchiveEngine(engine);
  if (!engine.AcceptAssociation(ListenPort)) {
    engine.CloseAssociation();
    return 1;
  }
  ServeArchive(engine);
  return 0;
}

int ArchiveServerLoop() {
  if (!StartArchive()) return 0;
  return ServeRepeatedly(ServeArchive, nullptr, PrepareArchiveEngine, true);
}
