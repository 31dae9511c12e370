/*
 * Holds the receive and cleanup steps shared by the query and retrieve drivers. ReadResponse waits
 * for an expected response, while CancelArrived first asks InputWaiting, so that it can look for a
 * cancel between sub-operations without stalling.
 */
#include "dimse/QueryRetrieve.h"

#include <memory>

#include "dimse/CommandSet.h"
#include "ul/PDU_Service.h"

int ReadResponse(PDU_Service* association, uint16_t field, DICOMCommandObject*& command, DICOMDataObject*& data) {
  command = nullptr;
  data = nullptr;
  if (!association) return 0;
  std::unique_ptr<DICOMCommandObject> received(new DICOMCommandObject);
  if (!association->ReceiveMessage(received.get())) return 0;
  if (CommandFieldOf(received.get()) != field) return 0;
  std::unique_ptr<DICOMDataObject> dataSet;
  if (AnnouncesDataSet(received.get())) {
    dataSet.reset(new DICOMDataObject);
    if (!association->ReceiveMessage(dataSet.get())) return 0;
  }
  // Ownership passes to the caller only after both reads have succeeded; on the earlier returns
  // the smart pointers free what was received.
  command = received.release();
  data = dataSet.release();
  return 1;
}

bool InputWaiting(PDU_Service* association) {
  // Bytes already taken off the socket no longer show up in Poll, so the buffered places are
  // checked too.
  return association->InputCount() > 0 || association->PDataTF::Length != 0 || association->link.Poll();
}

bool CancelArrived(PDU_Service* association, uint16_t messageID) {
  if (!association->IsConnected() || !InputWaiting(association)) return false;
  DICOMCommandObject waiting;
  if (!association->ReceiveMessage(&waiting)) return false;
  return CommandFieldOf(&waiting) == kCommandCCancelRQ &&
         waiting.GetUInt16(CommandTag::kGroup, CommandTag::kMessageIDBeingRespondedTo) == messageID;
}

void DestroyAll(Array<DICOMDataObject*>& objects) {
  for (uint32_t i = 0; i < objects.Count(); ++i) delete objects[i];
  objects.Clear();
}
