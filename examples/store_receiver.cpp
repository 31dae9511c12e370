// store_receiver: a storage server that writes each object it receives into a directory.
//
//   store_receiver [-a ACCEPTANCE_FILE] [-b ADDRESS] [-d DICTIONARY] [-n COUNT] PORT DIRECTORY
//
// Serves C-ECHO and C-STORE of any SOP class, one association after another (COUNT
// associations, or for ever with 0, the default), on ADDRESS (127.0.0.1 unless given).
// Who may associate and what is accepted comes from the acceptance file when one is
// named; without one everything is. Each object is saved as a Part-10 file in its own
// transfer syntax, named after its SOP Instance UID.
#include <cstdio>
#include <cstring>
#include <string>

#include "ExampleSupport.h"
#include "core/DICOMObject.h"
#include "dimse/CommandSet.h"
#include "dimse/Storage.h"
#include "dimse/Verification.h"
#include "files/FileCodec.h"
#include "ul/CheckedPDU_Service.h"

namespace {

const char kUsage[] =
    "usage: store_receiver [-a ACCEPTANCE_FILE] [-b ADDRESS] [-d DICTIONARY] [-n COUNT] PORT DIRECTORY\n";

// A file name made from a SOP Instance UID that no sender can steer: only digits and
// dots are kept (anything else becomes '_', so no '/' ever), at most 64 of them, never a
// leading dot, never empty.
std::string FileNameFor(const char* uid, unsigned serial) {
  std::string text = uid ? uid : "";
  while (!text.empty() && text.back() == ' ') text.pop_back();  // a pad, not part of the UID
  std::string name;
  for (size_t i = 0; i < text.size() && name.size() < 64; ++i) {
    char c = text[i];
    name += (c >= '0' && c <= '9') || c == '.' ? c : '_';
  }
  if (name.empty()) name = "unnamed-" + std::to_string(serial);
  if (name[0] == '.') name[0] = '_';
  return name + ".dcm";
}

class DirectoryStorage : public AnyClassStorage {
 public:
  explicit DirectoryStorage(const std::string& directory) : Directory(directory) {}

  uint16_t StoreObject(DICOMDataObject* data, PDU_Service* association) override {
    char* uid = data->GetText(0x0008, 0x0018, 64);
    std::string path = Directory + "/" + FileNameFor(uid, ++Received);
    delete[] uid;
    if (!association->SaveToFile(path.c_str(), kFileFormPart10Own, data)) {
      std::fprintf(stderr, "store_receiver: could not write %s\n", path.c_str());
      return 0xA700;  // refused: out of resources
    }
    std::printf("stored %s\n", path.c_str());
    std::fflush(stdout);
    return 0;
  }

 private:
  std::string Directory;
  unsigned Received = 0;
};

// Serves one accepted association until the peer releases or drops it.
void Serve(PDU_Service& association, DirectoryStorage& storage) {
  Verification echo;
  for (;;) {
    DICOMCommandObject command;
    if (!association.ReceiveMessage(&command)) return;
    uint16_t field = CommandFieldOf(&command);
    if (field == Command::kCEchoRQ) {
      echo.Read(&association, &command);
    } else if (field == Command::kCStoreRQ) {
      DICOMDataObject data;
      if (!storage.Read(&association, &command, &data)) return;
    } else {
      std::fprintf(stderr, "store_receiver: command 0x%04x is not served\n", field);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  example::Options options = example::ParseOptions(argc, argv, {"-a", "-b", "-d", "-n"}, {});
  long count = 0;
  if (!options.Error.empty() || options.Positional.size() != 2 ||
      !example::ParseCount(options.Value("-n", "0"), count)) {
    return example::UsageError("store_receiver", options, kUsage);
  }
  const std::string address = options.Value("-b", "127.0.0.1");
  const std::string& port = options.Positional[0];
  DirectoryStorage storage(options.Positional[1]);

  example::PrintReports("store_receiver");
  RTC dictionary;
  if (!example::LoadDictionary(dictionary, options.Value("-d")))
    std::fprintf(stderr, "store_receiver: no data dictionary; going on without\n");

  int listener = example::OpenListener("store_receiver", address, port);
  if (!listener) return 1;

  const std::string acceptance = options.Value("-a");
  for (long served = 0; count == 0 || served < count; ++served) {
    // A new engine reads the acceptance file again, so edits apply to the next caller.
    CheckedPDU_Service association(acceptance.empty() ? nullptr : acceptance.c_str());
    if (dictionary.Loaded()) association.SetDictionary(&dictionary, 0);
    listener = association.AcceptOnListener(listener);
    if (!listener) return 1;
    const char* title = association.AAssociateRQ::CallingApTitle;
    std::string calling(title, strnlen(title, 16));
    calling.erase(calling.find_last_not_of(' ') + 1);
    std::printf("association from %s\n", calling.c_str());
    std::fflush(stdout);
    Serve(association, storage);
    // The peer has released or gone: nothing is left to ask it.
    association.link.Close();
  }
  return 0;
}
