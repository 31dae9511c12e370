/*
 * Sends N-GET requests, and sends and recognises their answers. The request builds its command
 * step by step here, because its attribute list goes into the command and not into a data set.
 */
#include "dimse/NGet.h"

#include "ul/PDU_Service.h"

int NGetRQ::Write(PDU_Service* association, DICOMDataObject* attributes, const UID* instance) {
  UID uid;
  if (!association || !FillSOPClassUID(uid)) return 0;
  DICOMCommandObject command;
  // kNoDataSet has to agree with the null data set sent below. If starting the command or adding
  // the list fails, 0 is returned before anything is sent.
  if (!StartNRequest(command, CommandTag::kRequestedSOPClassUID, uid, Command::kNGetRQ,
                     CommandTag::kRequestedSOPInstanceUID, instance, kNoDataSet) ||
      !PutAttributeList(command, attributes))
    return 0;
  return SendCommandAndData(association, command, nullptr, uid);
}

int NGetRSP::Write(PDU_Service* association, DICOMCommandObject* request, const UID* instance, uint16_t status,
                   DICOMDataObject* data) {
  UID uid;
  if (!association || !FillSOPClassUID(uid)) return 0;
  return WriteNResponse(association, request, uid, Command::kNGetRSP, status, instance, data);
}

int NGetRSP::Read(DICOMCommandObject* command, PDU_Service* association, DICOMDataObject* data) {
  return ReadCommand(command, association, data, Command::kNGetRSP, false);
}
