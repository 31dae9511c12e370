#pragma once
// The Verification service class (SOP class "1.2.840.10008.1.1"): sends C-ECHO (the
// inherited CEchoRQ::Write and WriteAndConfirm) and answers it.

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "core/VR.h"
#include "dimse/CEcho.h"

class PDU_Service;

class Verification : public CEchoRQ, public CEchoRSP {
 public:
  // Virtual: an application's service may derive from it.
  virtual ~Verification() = default;
  int FillSOPClassUID(UID& uid) override;

  // Serves one received command of this class: a C-ECHO-RQ is answered at once with
  // status 0 (the write's result; the command ends empty); otherwise 1 for a C-ECHO-RSP.
  // 0 when the (0000,0002) names another class or cannot be read.
  int Read(PDU_Service* association, DICOMCommandObject* command);
  // The same test without answering: 1 for a C-ECHO-RQ or -RSP of this class.
  int Check(PDU_Service* association, DICOMCommandObject* command);
  // Answers `request` with status 0 and `extra` (taken over).
  int Write(PDU_Service* association, DICOMCommandObject* request, VR* extra);

  using CEchoRQ::Write;
  using CEchoRSP::Write;
};
