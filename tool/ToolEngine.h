#pragma once
// The association engine as the tool's modes use it: it reads with the process-wide
// dictionary (not one of its own), proposes the way every requesting mode does, prints
// a refusal in the tool's one format, and can tell where a message for a SOP class
// would go.

#include <functional>
#include <initializer_list>
#include <vector>

#include "core/UID.h"
#include "core/VR.h"
#include "tool/FaultInjection.h"
#include "tool/Log.h"
#include "tool/Transport.h"
#include "ul/PDU_Service.h"

// The value of a UID element (a SOP class, a transfer syntax) as a UID; empty when there
// is no element or its value is no UID.
UID UIDValueOf(const VR* element);

// Why a request for an association failed.
enum class RequestFailure {
  kNone,
  kConnect,   // no TCP connection (ConnectError says why)
  kRejected,  // A-ASSOCIATE-RJ, or an answer that accepts no context
  kProtocol,  // connected, but no usable answer came
};

// One presentation context to propose exactly as given.
struct PlannedContext {
  UID AbstractSyntax;
  std::vector<UID> TransferSyntaxes;
};

class ToolEngine : public PDU_Service {
 public:
  ToolEngine();
  // An engine with the transport settings of `side` (Transport.h).
  explicit ToolEngine(TransportSide side);

  // RequestAssociation, telling why it failed; the reject fields stay as the engine
  // left them, so PrintReject prints what it always did.
  RequestFailure Request(const char* host, const char* port);

  // "failed to connect to HOST port PORT: WHY" on standard error, after a Request that
  // failed with RequestFailure::kConnect.
  void PrintConnectFailure(const char* host, const char* port) const;

  // After a failed Request: with -x a connection that could not be made is named as such,
  // otherwise (and for every other failure) the reject line is printed; the outcome is
  // noted either way.
  void ReportRequestFailure(RequestFailure failure, const char* host, const char* port) const;

  // Readies a request from `calling` to `called` in the DICOM application context,
  // proposing exactly `abstractSyntaxes` in that order (anything proposed before is
  // forgotten). More may be added with AddAbstractSyntax before RequestAssociation.
  void PrepareRequest(const char* calling, const char* called, std::initializer_list<UID> abstractSyntaxes);

  // Prints the reject of the last refused request to standard error:
  // "AAssociateRJ: result, source, reason".
  void PrintReject() const;

  // Readies a request proposing exactly `plan`, one context per entry in its order, even
  // for the same abstract syntax twice (PrepareRequest's list keeps each once).
  void PrepareExactRequest(const char* calling, const char* called, const std::vector<PlannedContext>& plan);

  // The plan's transfer syntaxes for each context it proposes; without a plan what
  // every engine proposes.
  int AddTransferSyntaxes(PresentationContext& context) override;

  // With SendContext set, messages go on that accepted context, in its transfer syntax,
  // whatever their abstract syntax.
  uint8_t EncodeMessage(DICOMObject* object, Buffer& target, const UID& abstractSyntax, int isData) override;
  uint8_t SendContext = 0;

  // Is the abstract syntax on an accepted context with a transfer syntax of the table,
  // so that SendCommand and SendDataSet would find one for it? False for an empty UID.
  bool HasAcceptedContext(const UID& abstractSyntax);

  // Accepting: with this set, every transfer syntax of the table is acceptable (the
  // first such of each context is accepted), as for servers that keep what they receive
  // as it arrived; else only implicit VR little endian, as by the plain engine.
  bool AcceptEveryKnownSyntax = false;
  int AcceptTransferSyntax(TransferSyntax& item) override;

  // Accepting: with this set, each SCP/SCU role selection proposed for a class of an
  // accepted context is answered, granting the requestor's SCU role as proposed and its
  // SCP role when SendsAsUser says this side sends that class itself (the C-STOREs of a
  // C-GET). Unset, no role is answered, as by the plain engine.
  std::function<bool(const UID& sopClass)> SendsAsUser;
  bool AnswerRoleSelection(const RoleSelection& proposed, RoleSelection& answer) override;

  // The faults of -n: on an engine that answers associations (its server calls
  // Injector.Enable()): rejects, delays, replaced statuses, aborts, closes and the rate
  // limit of slow=. Without -n: the engine behaves as ever.
  FaultInjector Injector;
  int AtProtocolPoint(ProtocolPoint point, DICOMObject* command) override;
  // Numbers each request received, for the faults' every= and after=.
  int ParseRawVRIntoDCM(uint8_t id, Buffer& source, DICOMObject* target) override;
  // The medium, held to slow='s rate when it applies.
  int ReadMedium(unsigned char* bytes, uint32_t count) override;
  int WriteMedium(const unsigned char* bytes, uint32_t count) override;
  int ReadMediumAhead(unsigned char* bytes, uint32_t count, unsigned char* ahead, uint32_t aheadCount) override;
  int WritePieces(iovec* pieces, int count) override;

  // With -i: what went by on this association, logged as it goes.
  WireLog Wire;

  // The tool's lines for a wait that ran out (with -w only) and a failed handshake.
  void WaitRanOut(Wait wait, int seconds) override;
  void HandshakeFailed(const char* reason) override;

 private:
  // The association line of an answering engine, with `outcome` in words.
  void LogAnswer(const std::string& outcome);

  // Carries out an injected abort or close; 0 when it did (the association has ended).
  int Inject(FaultAction action);

  std::vector<PlannedContext> Plan;
  size_t NextPlanned = 0;
};
