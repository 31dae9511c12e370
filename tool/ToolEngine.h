#pragma once
// The association engine as the tool's modes use it: it reads with the process-wide
// dictionary (not one of its own), proposes the way every requesting mode does, prints
// a refusal in the tool's one format, and can tell where a message for a SOP class
// would go.

#include <initializer_list>

#include "core/UID.h"
#include "core/VR.h"
#include "tool/Transport.h"
#include "ul/PDU_Service.h"

// The value of a UID element (a SOP class, a transfer syntax) as a UID; empty when there
// is no element or its value is no UID.
UID UIDValueOf(const VR* element);

class ToolEngine : public PDU_Service {
 public:
  ToolEngine();
  // An engine with the transport settings of `side` (Transport.h).
  explicit ToolEngine(TransportSide side);

  // Readies a request from `calling` to `called` in the DICOM application context,
  // proposing exactly `abstractSyntaxes` in that order (anything proposed before is
  // forgotten). More may be added with AddAbstractSyntax before RequestAssociation.
  void PrepareRequest(const char* calling, const char* called, std::initializer_list<UID> abstractSyntaxes);

  // Prints the reject of the last refused request to standard error:
  // "AAssociateRJ: result, source, reason".
  void PrintReject() const;

  // Is the abstract syntax on an accepted context with a transfer syntax of the table,
  // so that SendCommand and SendDataSet would find one for it? False for an empty UID.
  bool HasAcceptedContext(const UID& abstractSyntax);

  // The tool's lines for a wait that ran out (with -w only) and a failed handshake.
  void WaitRanOut(Wait wait, int seconds) override;
  void HandshakeFailed(const char* reason) override;
};
