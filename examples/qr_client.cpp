// qr_client: sends one C-FIND or C-MOVE and prints every response.
//
//   qr_client find [options] HOST PORT
//   qr_client move [options] -dest TITLE HOST PORT
//
// Options: -aet TITLE (our title, QRCLIENT unless given), -aec TITLE (the peer's,
// ANY-SCP unless given), -k GGGG,EEEE[=VALUE] (a key of the identifier; repeat it),
// -patient (the Patient Root information model instead of Study Root), -d DICTIONARY.
//
// Exit status: 0 when the exchange ended with status 0, 3 when it ended with another
// status, 1 when no association or no final response came, 2 for a wrong command line.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ExampleSupport.h"
#include "core/DICOMObject.h"
#include "core/WellKnown.h"
#include "dimse/CommandSet.h"
#include "dimse/QueryUser.h"
#include "dimse/RetrieveUser.h"
#include "dimse/SOPClasses.h"
#include "ul/PDU_Service.h"

namespace {

const char kUsage[] =
    "usage: qr_client find|move [-aet TITLE] [-aec TITLE] [-k GGGG,EEEE[=VALUE]]... [-dest TITLE] [-patient]\n"
    "                 [-d DICTIONARY] HOST PORT\n";

uint16_t StatusOf(DICOMCommandObject* response) { return response->GetUInt16(0x0000, 0x0900); }

// Prints an identifier's elements (which it takes out), text values as they are.
void PrintElements(DICOMDataObject* data) {
  while (VR* v = data->Pop()) {
    if (v->Element != 0) {
      std::string text;
      for (uint32_t i = 0; v->Data && i < v->Length; ++i) {
        unsigned char c = static_cast<const unsigned char*>(v->Data)[i];
        text += std::isprint(c) ? static_cast<char>(c) : '.';
      }
      std::printf("  (%04x,%04x) %s\n", v->Group, v->Element, text.c_str());
    }
    delete v;
  }
}

template <class User>
class PrintingUser : public User {
 public:
  explicit PrintingUser(bool patientRoot) : PatientRoot(patientRoot) {}
  int OnResponse(DICOMCommandObject* response, DICOMDataObject* data) override {
    if (!response) return 0;
    FinalStatus = StatusOf(response);
    std::printf("response 0x%04x", FinalStatus);
    if (CommandFieldOf(response) == Command::kCMoveRSP)
      std::printf(" remaining %u completed %u failed %u warning %u", response->GetUInt16(0, 0x1020),
                  response->GetUInt16(0, 0x1021), response->GetUInt16(0, 0x1022), response->GetUInt16(0, 0x1023));
    std::printf("\n");
    if (data) PrintElements(data);
    std::fflush(stdout);
    return 0;
  }
  uint16_t FinalStatus = 0xFFFF;

 protected:
  bool PatientRoot;
};

class FindUser : public PrintingUser<QueryUser> {
 public:
  using PrintingUser::PrintingUser;
  int FillSOPClassUID(UID& uid) override {
    return PatientRoot ? FillPatientRootFindUID(uid) : FillStudyRootFindUID(uid);
  }
};

class MoveUser : public PrintingUser<RetrieveUser> {
 public:
  using PrintingUser::PrintingUser;
  int FillSOPClassUID(UID& uid) override {
    return PatientRoot ? FillPatientRootMoveUID(uid) : FillStudyRootMoveUID(uid);
  }
};

// "GGGG,EEEE" or "GGGG,EEEE=VALUE" into the identifier; UIDs are padded with NUL, other
// texts with a space.
bool AddKey(DICOMDataObject& identifier, const std::string& key, const RTC& dictionary) {
  unsigned group = 0, element = 0;
  int used = 0;
  if (std::sscanf(key.c_str(), "%4x,%4x%n", &group, &element, &used) != 2) return false;
  const size_t end = static_cast<size_t>(used);  // %n counts the characters read: never negative
  if (key[end] != 0 && key[end] != '=') return false;
  std::string value = key[end] == '=' ? key.substr(end + 1) : "";
  uint16_t vr = dictionary.LookupTag(static_cast<uint16_t>(group), static_cast<uint16_t>(element));
  return identifier.SetText(static_cast<uint16_t>(group), static_cast<uint16_t>(element), value.c_str(), vr,
                            vr != VRCodeOf('U', 'I')) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  example::Options options = example::ParseOptions(argc, argv, {"-aet", "-aec", "-k", "-dest", "-d"}, {"-patient"});
  bool valid = options.Error.empty() && options.Positional.size() == 3 &&
               (options.Positional[0] == "find" || options.Positional[0] == "move");
  const bool move = valid && options.Positional[0] == "move";
  if (move && !options.Has("-dest")) valid = false;
  RTC dictionary;
  example::LoadDictionary(dictionary, options.Value("-d"));
  DICOMDataObject identifier;
  for (const std::string& key : options.All("-k"))
    if (valid && !AddKey(identifier, key, dictionary)) {
      std::fprintf(stderr, "qr_client: bad key %s\n", key.c_str());
      valid = false;
    }
  if (!valid) {
    return example::UsageError("qr_client", options, kUsage);
  }
  example::PrintReports("qr_client");

  const bool patientRoot = options.Has("-patient");
  FindUser finder(patientRoot);
  MoveUser mover(patientRoot);
  UID model;
  if (move)
    mover.FillSOPClassUID(model);
  else
    finder.FillSOPClassUID(model);

  PDU_Service association;
  association.SetApplicationContext(kApplicationContext);
  association.SetCallingAE(options.Value("-aet", "QRCLIENT").c_str());
  association.SetCalledAE(options.Value("-aec", "ANY-SCP").c_str());
  association.AddAbstractSyntax(model);
  if (dictionary.Loaded()) association.SetDictionary(&dictionary, 0);
  if (!association.RequestAssociation(options.Positional[1].c_str(), options.Positional[2].c_str())) {
    std::fprintf(stderr, "qr_client: no association with %s port %s\n", options.Positional[1].c_str(),
                 options.Positional[2].c_str());
    return 1;
  }
  int ended = 0;
  uint16_t status = 0xFFFF;
  if (move) {
    ended = mover.Write(&association, &identifier, options.Value("-dest").c_str());
    status = mover.FinalStatus;
  } else {
    ended = finder.Write(&association, &identifier);
    status = finder.FinalStatus;
  }
  association.CloseAssociation();
  // The retrieve user ends with 0 for a final status other than success too.
  if (status != 0xFFFF && !IsPendingStatus(status)) return status == 0 ? 0 : 3;
  return ended ? 0 : 1;
}
