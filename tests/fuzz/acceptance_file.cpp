// The acceptance file of the checking engine. Every value it lists (that a request can
// carry) must then be accepted by its check, and a value it does not list refused when
// the list has entries.
#include "FuzzSupport.h"
#include "ul/CheckedPDU_Service.h"

namespace {

const char kUnlisted[] = "\x01unlisted";

template <class Item>
void ExpectItemCheck(CheckedPDU_Service& engine, const AcceptanceList& list, int (CheckedPDU_Service::*check)(Item&),
                     const char* what) {
  for (uint32_t i = 0; i < list.Count(); ++i) {
    Item item;
    if (!item.Set(list.Value(i).c_str())) continue;  // longer than a UID item holds
    if (!(engine.*check)(item)) fuzz::Fail(std::string("a listed ") + what + " is refused");
  }
  Item other;
  other.Set(kUnlisted);
  if ((engine.*check)(other) != (list.Count() == 0 || list.Contains(kUnlisted)))
    fuzz::Fail(std::string("an unlisted ") + what + " is judged wrongly");
}

void ExpectTitleCheck(CheckedPDU_Service& engine, const AcceptanceList& list,
                      int (CheckedPDU_Service::*check)(const char*), const char* what) {
  for (uint32_t i = 0; i < list.Count(); ++i) {
    const std::string& value = list.Value(i);
    if (value.size() > 16) continue;  // no title of a request is longer
    char title[17];
    SetAETitle(title, value.c_str());
    if (!(engine.*check)(title)) fuzz::Fail(std::string("a listed ") + what + " is refused");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietReports();
  static fuzz::MemoryFile file;
  CheckedPDU_Service engine(file.Hold(data, size));
  ExpectTitleCheck(engine, engine.RemoteTitleList(), &CheckedPDU_Service::AcceptCallingAE, "calling title");
  ExpectTitleCheck(engine, engine.LocalTitleList(), &CheckedPDU_Service::AcceptCalledAE, "called title");
  ExpectItemCheck<ApplicationContext>(engine, engine.ApplicationContextList(),
                                      &CheckedPDU_Service::AcceptApplicationContext, "application context");
  ExpectItemCheck<AbstractSyntax>(engine, engine.AbstractSyntaxList(), &CheckedPDU_Service::AcceptAbstractSyntax,
                                  "abstract syntax");
  ExpectItemCheck<TransferSyntax>(engine, engine.TransferSyntaxList(), &CheckedPDU_Service::AcceptTransferSyntax,
                                  "transfer syntax");
  if (engine.PossibleTransferSyntaxCount() != static_cast<int>(engine.TransferSyntaxList().Count()))
    fuzz::Fail("the count of transfer syntaxes is wrong");
  return 0;
}
