/*
 * Sends the move request, then reads one response per round, shows it to OnResponse and stops at
 * the first status that is not pending.
 */
#include "dimse/RetrieveUser.h"

#include <memory>

#include "dimse/CommandSet.h"
#include "ul/PDU_Service.h"

int RetrieveUser::OnResponse(DICOMCommandObject*, DICOMDataObject*) { return 0; }

int RetrieveUser::Write(PDU_Service* association, DICOMDataObject* identifier, const char* destination) {
  if (!CMoveRQ::Write(association, identifier, destination)) return 0;
  OnResponse(nullptr, identifier);
  for (;;) {
    DICOMCommandObject* command = nullptr;
    DICOMDataObject* data = nullptr;
    if (!ReadResponse(association, Command::kCMoveRSP, command, data)) return 0;
    std::unique_ptr<DICOMCommandObject> response(command);
    std::unique_ptr<DICOMDataObject> attached(data);
    uint16_t status = response->GetUInt16(CommandTag::kGroup, CommandTag::kStatus);
    OnResponse(response.get(), attached.get());
    // A final 0xB000, where some sub-operations failed, also gives 0; an application that must
    // tell it from a refusal reads the status in OnResponse.
    if (!IsPendingStatus(status)) return status == kStatusSuccess ? 1 : 0;
  }
}
