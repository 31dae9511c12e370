/*
 * Sends and recognises N-DELETE messages; with no data set in either direction, reading comes down
 * to a test of the command alone.
 */
#include "dimse/NDelete.h"

#include "ul/PDU_Service.h"

int NDeleteRQ::Write(PDU_Service* association, const UID* instance) {
  UID uid;
  if (!association || !FillSOPClassUID(uid)) return 0;
  // The null last argument is the data set. The instance to delete travels in the command itself,
  // under the Requested tag.
  return WriteNRequest(association, uid, CommandTag::kRequestedSOPClassUID, Command::kNDeleteRQ,
                       CommandTag::kRequestedSOPInstanceUID, instance, nullptr);
}

// No association is needed, since nothing is left to receive after the command.
int NDeleteRQ::Read(DICOMCommandObject* command) { return IsCommand(command, Command::kNDeleteRQ, false); }

int NDeleteRSP::Write(PDU_Service* association, DICOMCommandObject* request, const UID* instance, uint16_t status) {
  UID uid;
  if (!association || !FillSOPClassUID(uid)) return 0;
  return WriteNResponse(association, request, uid, Command::kNDeleteRSP, status, instance, nullptr);
}

int NDeleteRSP::Read(DICOMCommandObject* command) { return IsCommand(command, Command::kNDeleteRSP, false); }
