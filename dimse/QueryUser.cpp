/*
 * Runs a C-FIND exchange as the requestor: send, then loop over responses until one has no
 * identifier. Smart pointers own each response until its identifier is handed to the list.
 */
#include "dimse/QueryUser.h"

#include <memory>

#include "dimse/CommandSet.h"
#include "ul/PDU_Service.h"

int QueryUser::OnResponse(DICOMCommandObject*, DICOMDataObject*) { return 0; }

int QueryUser::Write(PDU_Service* association, DICOMDataObject* identifier, Array<DICOMDataObject*>* matches) {
  if (!CFindRQ::Write(association, identifier)) return 0;
  OnResponse(nullptr, identifier);
  for (;;) {
    DICOMCommandObject* command = nullptr;
    DICOMDataObject* data = nullptr;
    // Matches added before a failure stay in the caller's list.
    if (!ReadResponse(association, Command::kCFindRSP, command, data)) return 0;
    std::unique_ptr<DICOMCommandObject> response(command);
    std::unique_ptr<DICOMDataObject> found(data);
    OnResponse(response.get(), found.get());
    if (!found) return 1;
    if (!matches) continue;
    // The count shows whether Add took the pointer; if it did not grow, the object is still ours
    // to delete.
    uint32_t before = matches->Count();
    DICOMDataObject* kept = found.release();
    matches->Add(kept);
    if (matches->Count() == before) delete kept;  // no room in the list
  }
}
