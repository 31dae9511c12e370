// qr_server: a query/retrieve server over a small catalogue held in memory.
//
//   qr_server [-b ADDRESS] [-n COUNT] [-aet TITLE] [-dest TITLE=HOST:PORT]... [-hold N] PORT
//
// Answers C-ECHO, and C-FIND and C-MOVE in the Study Root and Patient Root information
// models, one association after another (COUNT associations, or for ever with 0, the
// default), on ADDRESS (127.0.0.1 unless given). A C-MOVE stores the matching instances
// on the destination named with -dest, calling it with TITLE of -aet (QRSERVER unless
// given). Queries need a Query/Retrieve Level of PATIENT, STUDY, SERIES or IMAGE; keys
// match exactly or with the wildcards '*' and '?', and an empty key matches everything.
//
// -hold N: after N responses to a query, wait (at most 10 seconds) for the next message
// of the caller before going on, so that a C-CANCEL-RQ sent after N responses is seen
// before the next one.
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ExampleSupport.h"
#include "core/DICOMObject.h"
#include "dimse/CommandSet.h"
#include "dimse/QueryProvider.h"
#include "dimse/RetrieveProvider.h"
#include "dimse/SOPClasses.h"
#include "dimse/Storage.h"
#include "dimse/Verification.h"
#include "ul/PDU_Service.h"

namespace {

const char kUsage[] =
    "usage: qr_server [-b ADDRESS] [-n COUNT] [-aet TITLE] [-dest TITLE=HOST:PORT]... [-hold N] PORT\n";

// ---- The catalogue ----

constexpr uint16_t VRCode(const char (&name)[3]) { return VRCodeOf(name[0], name[1]); }

// The attributes every record has, each with its column in the records.
struct Attribute {
  uint16_t Group, Element, VRCode;
};
const Attribute kAttributes[] = {
    {0x0010, 0x0010, VRCode("PN")},  // Patient's Name
    {0x0010, 0x0020, VRCode("LO")},  // Patient ID
    {0x0020, 0x000D, VRCode("UI")},  // Study Instance UID
    {0x0008, 0x0020, VRCode("DA")},  // Study Date
    {0x0008, 0x1030, VRCode("LO")},  // Study Description
    {0x0008, 0x0060, VRCode("CS")},  // Modality
    {0x0020, 0x000E, VRCode("UI")},  // Series Instance UID
    {0x0008, 0x0016, VRCode("UI")},  // SOP Class UID
    {0x0008, 0x0018, VRCode("UI")},  // SOP Instance UID
};
const size_t kAttributeCount = sizeof kAttributes / sizeof kAttributes[0];
enum Column { kPatientID = 1, kStudy = 2, kSeries = 6, kSOPClass = 7, kSOPInstance = 8 };

using Record = const char* [kAttributeCount];
const char kCT[] = "1.2.840.10008.5.1.4.1.1.2";
const char kMR[] = "1.2.840.10008.5.1.4.1.1.4";
const char kSC[] = "1.2.840.10008.5.1.4.1.1.7";
const Record kRecords[] = {
    {"DOE^JANE", "PID001", "2.25.7001.1", "20200101", "CHEST", "CT", "2.25.7001.1.1", kCT, "2.25.7001.1.1.1"},
    {"DOE^JANE", "PID001", "2.25.7001.1", "20200101", "CHEST", "CT", "2.25.7001.1.1", kCT, "2.25.7001.1.1.2"},
    {"DOE^JANE", "PID001", "2.25.7001.2", "20210315", "KNEE", "MR", "2.25.7001.2.1", kMR, "2.25.7001.2.1.1"},
    {"ROE^RICHARD", "PID002", "2.25.7002.1", "20190707", "HEAD", "CT", "2.25.7002.1.1", kCT, "2.25.7002.1.1.1"},
    {"ROE^RICHARD", "PID002", "2.25.7002.1", "20190707", "HEAD", "OT", "2.25.7002.1.2", kSC, "2.25.7002.1.2.1"},
};

// The query levels and the column that tells their entities apart.
struct Level {
  const char* Name;
  int Column;
};
const Level kLevels[] = {{"PATIENT", kPatientID}, {"STUDY", kStudy}, {"SERIES", kSeries}, {"IMAGE", kSOPInstance}};

int ColumnOf(uint16_t group, uint16_t element) {
  for (size_t i = 0; i < kAttributeCount; ++i)
    if (kAttributes[i].Group == group && kAttributes[i].Element == element) return static_cast<int>(i);
  return -1;
}

// One key of an identifier: its tag and its value without padding.
struct Key {
  uint16_t Group, Element;
  std::string Value;
};

std::string TextOf(const VR* v) {
  std::string text;
  if (v->Data) text.assign(static_cast<const char*>(v->Data), v->Length);
  size_t end = text.find('\0');
  if (end != std::string::npos) text.resize(end);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The keys of an identifier, in tag order; the identifier keeps its elements. Group
// lengths and group 0002 (the engine notes the transfer syntax there) are no keys.
std::vector<Key> KeysOf(DICOMDataObject* identifier) {
  std::vector<Key> keys;
  DICOMDataObject held;
  while (VR* v = identifier->Pop()) {
    if (v->Element != 0 && v->Group != 0x0002) keys.push_back({v->Group, v->Element, TextOf(v)});
    if (v->Element == 0 || !held.Push(v)) delete v;
  }
  while (VR* v = held.Pop())
    if (v->Element == 0 || !identifier->Push(v)) delete v;
  return keys;
}

const Level* LevelOf(const std::vector<Key>& keys) {
  for (const Key& k : keys)
    if (k.Group == 0x0008 && k.Element == 0x0052)
      for (const Level& l : kLevels)
        if (k.Value == l.Name) return &l;
  return nullptr;
}

bool HasLevel(DICOMDataObject* identifier) {
  for (const Key& k : KeysOf(identifier))
    if (k.Group == 0x0008 && k.Element == 0x0052 && !k.Value.empty()) return true;
  return false;
}

// '*' matches any run of characters, '?' any one. Greedy with one point to come back
// to, so that a pattern of many '*' stays linear in practice.
bool Wildcard(const char* pattern, const char* text) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*text) {
    if (*pattern == '?' || (*pattern && *pattern != '*' && *pattern == *text)) {
      ++pattern;
      ++text;
    } else if (*pattern == '*') {
      star = pattern++;
      resume = text;
    } else if (star) {
      pattern = star + 1;
      text = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == 0;
}

bool Matches(const Record& record, const std::vector<Key>& keys) {
  for (const Key& k : keys) {
    int column = ColumnOf(k.Group, k.Element);
    // Empty keys ask for a value; keys the catalogue does not hold do not narrow.
    if (column < 0 || k.Value.empty()) continue;
    if (!Wildcard(k.Value.c_str(), record[column])) return false;
  }
  return true;
}

// The response identifier for one record: every key of the query, with the record's
// value where it has one.
DICOMDataObject* AnswerFor(const Record& record, const std::vector<Key>& keys) {
  DICOMDataObject* answer = new DICOMDataObject;
  for (const Key& k : keys) {
    int column = ColumnOf(k.Group, k.Element);
    if (column >= 0) {
      uint16_t vr = kAttributes[column].VRCode;
      answer->SetText(k.Group, k.Element, record[column], vr, vr != VRCode("UI"));
    } else {
      answer->SetText(k.Group, k.Element, k.Value.c_str(), 0, 1);
    }
  }
  return answer;
}

// The whole instance of a record: its attributes and a 2 x 2 image.
DICOMDataObject* InstanceFor(const Record& record) {
  DICOMDataObject* instance = new DICOMDataObject;
  for (size_t i = 0; i < kAttributeCount; ++i)
    instance->SetText(kAttributes[i].Group, kAttributes[i].Element, record[i], kAttributes[i].VRCode,
                      kAttributes[i].VRCode != VRCode("UI"));
  instance->SetUInt16(0x0028, 0x0002, 1, VRCode("US"));  // Samples per Pixel
  instance->SetText(0x0028, 0x0004, "MONOCHROME2", VRCode("CS"), 1);
  instance->SetUInt16(0x0028, 0x0010, 2, VRCode("US"));  // Rows
  instance->SetUInt16(0x0028, 0x0011, 2, VRCode("US"));  // Columns
  instance->SetUInt16(0x0028, 0x0100, 8, VRCode("US"));  // Bits Allocated
  instance->SetUInt16(0x0028, 0x0101, 8, VRCode("US"));  // Bits Stored
  instance->SetUInt16(0x0028, 0x0102, 7, VRCode("US"));  // High Bit
  instance->SetUInt16(0x0028, 0x0103, 0, VRCode("US"));  // Pixel Representation
  instance->SetText(0x7FE0, 0x0010, "\x10\x20\x30\x40", VRCode("OB"), 0);
  return instance;
}

// ---- The providers ----

template <int (*Fill)(UID&)>
class CatalogueQuery : public QueryProvider {
 public:
  explicit CatalogueQuery(long hold) : QueryProvider(""), Hold(hold) {}
  int FillSOPClassUID(UID& uid) override { return Fill(uid); }
  int AcceptQuery(PDU_Service*, DICOMCommandObject*, DICOMDataObject* identifier) override {
    Answered = 0;
    return HasLevel(identifier);
  }
  int SearchMatches(DICOMDataObject* identifier, Array<DICOMDataObject*>& matches) override {
    std::vector<Key> keys = KeysOf(identifier);
    const Level* level = LevelOf(keys);
    if (!level) return 0;
    std::vector<std::string> seen;
    for (const Record& r : kRecords) {
      if (!Matches(r, keys)) continue;
      std::string entity = r[level->Column];
      bool again = false;
      for (const std::string& s : seen) again = again || s == entity;
      if (again) continue;
      seen.push_back(entity);
      matches.Add(AnswerFor(r, keys));
    }
    return 1;
  }
  int BeforeResponse(PDU_Service* association, DICOMCommandObject*, DICOMDataObject*) override {
    if (Hold > 0 && Answered++ == Hold && association->InputCount() == 0) {
      pollfd p{association->link.Socketfd, POLLIN, 0};
      poll(&p, 1, 10000);
    }
    return 0;
  }

 private:
  long Hold;
  long Answered = 0;
};

struct DestinationEntry {
  std::string Title, Host, Port;
};

template <int (*Fill)(UID&)>
class CatalogueRetrieve : public RetrieveProvider {
 public:
  CatalogueRetrieve(const std::string& ownTitle, const std::vector<DestinationEntry>& destinations)
      : OwnTitle(ownTitle), Destinations(destinations) {}
  int FillSOPClassUID(UID& uid) override { return Fill(uid); }
  int AcceptRetrieve(PDU_Service*, DICOMCommandObject*, DICOMDataObject* identifier) override {
    return HasLevel(identifier);
  }
  int SearchMatches(DICOMDataObject* identifier, Array<DICOMDataObject*>& matches) override {
    std::vector<Key> keys = KeysOf(identifier);
    if (!LevelOf(keys)) return 0;
    for (const Record& r : kRecords) {
      if (!Matches(r, keys)) continue;
      DICOMDataObject* match = new DICOMDataObject;
      match->SetText(0x0008, 0x0016, r[kSOPClass], VRCode("UI"), 0);
      match->SetText(0x0008, 0x0018, r[kSOPInstance], VRCode("UI"), 0);
      matches.Add(match);
    }
    return 1;
  }
  int FetchInstance(DICOMDataObject* match, DICOMDataObject*& object, CStoreRQ*& handler) override {
    std::unique_ptr<char[]> uid(match->GetText(0x0008, 0x0018, 64));
    for (const Record& r : kRecords) {
      if (!uid || std::strcmp(uid.get(), r[kSOPInstance]) != 0) continue;
      object = InstanceFor(r);
      Storage.SetSOPClassUID(UID(r[kSOPClass]));
      handler = &Storage;
      return 1;
    }
    return 0;
  }
  int ResolveDestination(const char* destination, std::string& callingTitle, std::string& host,
                         std::string& port) override {
    for (const DestinationEntry& d : Destinations) {
      if (d.Title != destination) continue;
      callingTitle = OwnTitle;
      host = d.Host;
      port = d.Port;
      return 1;
    }
    std::fprintf(stderr, "qr_server: unknown move destination %s\n", destination);
    return 0;
  }

 private:
  std::string OwnTitle;
  std::vector<DestinationEntry> Destinations;
  RunTimeClassStorage Storage;
};

bool ParseDestination(const std::string& text, DestinationEntry& entry) {
  size_t equals = text.find('='), colon = text.rfind(':');
  if (equals == std::string::npos || colon == std::string::npos || colon < equals) return false;
  entry = {text.substr(0, equals), text.substr(equals + 1, colon - equals - 1), text.substr(colon + 1)};
  return !entry.Title.empty() && !entry.Host.empty() && !entry.Port.empty();
}

}  // namespace

int main(int argc, char** argv) {
  example::Options options = example::ParseOptions(argc, argv, {"-b", "-n", "-aet", "-dest", "-hold"}, {});
  long count = 0, hold = 0;
  std::vector<DestinationEntry> destinations;
  bool valid = options.Error.empty() && options.Positional.size() == 1 &&
               example::ParseCount(options.Value("-n", "0"), count) &&
               example::ParseCount(options.Value("-hold", "0"), hold);
  for (const std::string& d : options.All("-dest")) {
    DestinationEntry entry;
    valid = valid && ParseDestination(d, entry);
    destinations.push_back(entry);
  }
  if (!valid) {
    return example::UsageError("qr_server", options, kUsage);
  }
  const std::string address = options.Value("-b", "127.0.0.1");
  const std::string& port = options.Positional[0];
  example::PrintReports("qr_server");

  int listener = example::OpenListener("qr_server", address, port);
  if (!listener) return 1;

  const std::string ownTitle = options.Value("-aet", "QRSERVER");
  CatalogueQuery<FillStudyRootFindUID> studyFind(hold);
  CatalogueQuery<FillPatientRootFindUID> patientFind(hold);
  CatalogueRetrieve<FillStudyRootMoveUID> studyMove(ownTitle, destinations);
  CatalogueRetrieve<FillPatientRootMoveUID> patientMove(ownTitle, destinations);
  Verification echo;
  for (long served = 0; count == 0 || served < count; ++served) {
    PDU_Service association;
    listener = association.AcceptOnListener(listener);
    if (!listener) return 1;
    for (;;) {
      DICOMCommandObject command;
      if (!association.ReceiveMessage(&command)) break;
      // Each provider looks only at requests of its own class.
      bool handled = echo.Read(&association, &command) || studyFind.Read(&association, &command) ||
                     patientFind.Read(&association, &command) || studyMove.Read(&association, &command) ||
                     patientMove.Read(&association, &command);
      if (!handled) {
        std::fprintf(stderr, "qr_server: command 0x%04x is not served\n", CommandFieldOf(&command));
        break;
      }
    }
    association.link.Close();
  }
  return 0;
}
