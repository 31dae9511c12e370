/*
 * Answers or merely recognises C-ECHO commands, comparing the affected SOP class before looking at
 * the kind of command.
 */
#include "dimse/Verification.h"

#include "dimse/CommandSet.h"
#include "dimse/SOPClasses.h"

int Verification::FillSOPClassUID(UID& uid) { return FillVerificationUID(uid); }

int Verification::Read(PDU_Service* association, DICOMCommandObject* command) {
  UID own;
  if (!FillSOPClassUID(own) || !AffectedClassIs(command, own)) return 0;
  // For a request the write's result is final: a failed write returns 0 and the command is not
  // tried as a response.
  if (CEchoRQ::Read(command)) return CEchoRSP::Write(association, command, kStatusSuccess);
  return CEchoRSP::Read(command);
}

int Verification::Check(PDU_Service* association, DICOMCommandObject* command) {
  UID own;
  if (!FillSOPClassUID(own) || !AffectedClassIs(command, own)) return 0;
  return CEchoRQ::Read(command) || CEchoRSP::Read(command);
}

int Verification::Write(PDU_Service* association, DICOMCommandObject* request, VR* extra) {
  return CEchoRSP::Write(association, request, kStatusSuccess, extra);
}
