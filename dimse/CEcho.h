#pragma once
// C-ECHO request and response messages.
//
// Like every message class, each is abstract with one operation, FillSOPClassUID, which
// the service deriving from it supplies (request class first, response second). Objects
// of these classes are never destroyed through a base pointer.

#include <cstdint>

#include "core/DICOMObject.h"
#include "core/UID.h"
#include "core/VR.h"
#include "dimse/CommandSet.h"

class PDU_Service;

class CEchoRQ {
 public:
  // The SOP class the message is sent for; non-zero on success.
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Sends a C-ECHO-RQ; the command write's result.
  int Write(PDU_Service* association);
  // Sends a C-ECHO-RQ and reads the next object: 1 when it is a C-ECHO-RSP (its status is
  // not examined).
  int WriteAndConfirm(PDU_Service* association);
  // Is the received command a C-ECHO-RQ?
  int Read(DICOMCommandObject* command);

 protected:
  ~CEchoRQ() = default;
};

class CEchoRSP {
 public:
  virtual int FillSOPClassUID(UID& uid) = 0;

  // Answers `request`, which ends empty: its (0000,0002) and (0000,0800) move into the
  // response, its Message ID becomes (0000,0120), all else is destroyed; then the command
  // field, `status` and `extra`. The response always takes `extra` over (also when it
  // fails). The command write's result.
  int Write(PDU_Service* association, DICOMCommandObject* request, uint16_t status = kStatusSuccess,
            VR* extra = nullptr);
  // Is the received command a C-ECHO-RSP?
  int Read(DICOMCommandObject* command);

 protected:
  ~CEchoRSP() = default;
};
