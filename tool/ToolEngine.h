#pragma once
// The association engine as the tool's modes use it: it reads with the process-wide
// dictionary (not one of its own) and can tell where a message for a SOP class would go.

#include "core/UID.h"
#include "core/VR.h"
#include "ul/PDU_Service.h"

// The value of a UID element (a SOP class, a transfer syntax) as a UID; empty when there
// is no element or its value is no UID.
UID UIDValueOf(const VR* element);

class ToolEngine : public PDU_Service {
 public:
  ToolEngine();

  // Is the abstract syntax on an accepted context with a transfer syntax of the table,
  // so that SendCommand and SendDataSet would find one for it? False for an empty UID.
  bool HasAcceptedContext(const UID& abstractSyntax);
};
