#include "tool/ToolEngine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/ByteOrder.h"
#include "core/ElementOps.h"
#include "core/WellKnown.h"
#include "dimse/CommandSet.h"
#include "dimse/QueryRetrieve.h"
#include "encoding/TransferSyntaxTable.h"
#include "tool/ExitStatus.h"
#include "tool/Log.h"
#include "tool/Settings.h"
#include "ul/AssociationWords.h"
#include "ul/PresentationContext.h"

namespace {

const char kRejectFormat[] = "AAssociateRJ: %d, %d, %d\n";
const char kConnectFailureFormat[] = "failed to connect to %s port %s: %s\n";
const char kUnknownHostText[] = "unknown host (IPv4 names and addresses only)";
const char kUnknownPortText[] = "unknown port";

// No reject carries result 0: a request that left it so was not rejected.
constexpr uint8_t kNoRejectResult = 0;

}  // namespace

UID UIDValueOf(const VR* element) {
  UID uid;
  // A failed conversion may have touched uid, so it is reset to the empty value callers test for.
  if (!ElementToUID(uid, element)) uid = UID();
  return uid;
}

ToolEngine::ToolEngine() { SetDictionary(&GlobalDictionary, 0); }

// Takes the settings as they stand at construction, so PrepareTransport has to run earlier:
// ApplyTransport turns TLS on only where a context already exists.
ToolEngine::ToolEngine(TransportSide side) : ToolEngine() { ApplyTransport(*this, side); }

void ToolEngine::WaitRanOut(Wait wait, int seconds) { PrintWaitRanOut(wait, seconds); }

void ToolEngine::HandshakeFailed(const char* reason) { PrintHandshakeFailed(reason); }

void ToolEngine::PrepareRequest(const char* calling, const char* called, std::initializer_list<UID> abstractSyntaxes) {
  // An empty plan makes AddTransferSyntaxes use the base's proposal again after an earlier exact
  // request.
  Plan.clear();
  ClearAbstractSyntaxes();
  SetCallingAE(calling);
  SetCalledAE(called);
  SetApplicationContext(kApplicationContext);
  for (const UID& uid : abstractSyntaxes) AddAbstractSyntax(uid);
}

void ToolEngine::PrepareExactRequest(const char* calling, const char* called, const std::vector<PlannedContext>& plan) {
  PrepareRequest(calling, called, {});
  // Has to follow PrepareRequest, which clears the plan.
  Plan = plan;
  // Only this line rewinds the plan, so each further request with a plan needs a new call of this
  // method.
  NextPlanned = 0;
  for (const PlannedContext& planned : Plan) {
    AbstractSyntax item;
    item.Set(planned.AbstractSyntax);
    // Added to the list directly, because AddAbstractSyntax would drop a repeated abstract syntax
    // and shift the contexts against the plan's entries.
    AbstractSyntaxes.Add(item);
  }
}

int ToolEngine::AddTransferSyntaxes(PresentationContext& context) {
  if (Plan.empty()) return PDU_Service::AddTransferSyntaxes(context);
  // The request asks once per proposed context, in the order of the plan.
  if (NextPlanned >= Plan.size()) return 0;
  // With a plan of two entries the first call takes entry 0, the second entry 1, and a third
  // returns 0 above.
  for (const UID& syntax : Plan[NextPlanned++].TransferSyntaxes) context.AddTransferSyntax(syntax);
  return 1;
}

// Returns the ID of the context the message was encoded for, or 0 when it could not be encoded.
uint8_t ToolEngine::EncodeMessage(DICOMObject* object, Buffer& target, const UID& abstractSyntax, int isData) {
  if (!SendContext) return PDU_Service::EncodeMessage(object, target, abstractSyntax, isData);
  UID syntax;
  if (!object || !FindTransferSyntaxOfContext(SendContext, syntax)) return 0;
  // Command sets always travel in implicit VR little endian.
  int code = isData ? TransferSyntaxCode(syntax.Chars()) : kImplicitLittleEndian;
  return EncodeWithCode(object, target, code) ? SendContext : 0;
}

// Tells the failures apart by clearing the inherited reject result and the connect error first,
// then looking at which of them the base has set.
RequestFailure ToolEngine::Request(const char* host, const char* port) {
  AAssociateRJ& reject = *this;
  // Kept so that every outcome but a real reject can put the earlier fields back.
  AAssociateRJ kept = reject;
  reject.Result = kNoRejectResult;
  link.ConnectError = 0;
  if (RequestAssociation(host, port)) {
    reject = kept;
    if (Logging(LogLevel::kInfo)) LogAssociation(*this, AddressText(&link.PeerAddress), false, "accepted");
    return RequestFailure::kNone;
  }
  // Decided before the restore below, which may bring back a nonzero result from an earlier
  // request.
  bool rejected = reject.Result != kNoRejectResult;
  if (Logging(LogLevel::kInfo)) {
    std::string peer = AddressText(&link.PeerAddress);
    if (link.ConnectError != 0)
      LogLine(LogLevel::kInfo,
              std::string("association to ") + (host ? host : "") + " port " + (port ? port : "") + ": no connection");
    else
      LogAssociation(*this, peer, false,
                     rejected                             ? RejectWords(reject.Result, reject.Source, reject.Reason)
                     : AAssociateAC::PresContexts.Count() ? std::string("refused")
                                                          : std::string("no usable answer"));
  }
  if (!rejected) reject = kept;
  // No connection means no answer, so this comes before the contexts are looked at.
  if (link.ConnectError != 0) return RequestFailure::kConnect;
  // An answer whose every context was refused is a refusal too.
  if (rejected || AAssociateAC::PresContexts.Count() != 0) return RequestFailure::kRejected;
  return RequestFailure::kProtocol;
}

void ToolEngine::PrintConnectFailure(const char* host, const char* port) const {
  // Two values of ConnectError are Socket's own codes for a failed lookup; others are errno values
  // that strerror can put into words.
  const char* why = link.ConnectError == Socket::kHostNotResolved   ? kUnknownHostText
                    : link.ConnectError == Socket::kPortNotResolved ? kUnknownPortText
                                                                    : strerror(link.ConnectError);
  fprintf(stderr, kConnectFailureFormat, host ? host : "", port ? port : "", why);
}

// Meant for failed requests only: whatever is not kRejected, kNone included, is noted as a failed
// connection.
void ToolEngine::ReportRequestFailure(RequestFailure failure, const char* host, const char* port) const {
  if (failure == RequestFailure::kConnect && ConventionalExits)
    PrintConnectFailure(host, port);
  else
    PrintReject();
  NoteOutcome(failure == RequestFailure::kRejected ? Outcome::kRefused : Outcome::kConnectionFailed);
}

// After a failure without a reject these are the numbers held before the request, since Request
// put them back.
void ToolEngine::PrintReject() const {
  const AAssociateRJ& reject = *this;
  fprintf(stderr, kRejectFormat, reject.Result, reject.Source, reject.Reason);
}

// Tries the abstract syntax with one transfer syntax of the table after another; the row with a
// null UID ends the table.
bool ToolEngine::HasAcceptedContext(const UID& abstractSyntax) {
  if (abstractSyntax.CharCount() == 0) return false;
  for (const TransferSyntaxRow* row = TransferSyntaxRows(); row->UID; ++row)
    if (FindAcceptedContext(abstractSyntax, UID(row->UID))) return true;
  return false;
}

int ToolEngine::AcceptTransferSyntax(TransferSyntax& item) {
  if (!AcceptEveryKnownSyntax) return PDU_Service::AcceptTransferSyntax(item);
  // Code 0 stands for a syntax the table does not know; the item then stays unmarked.
  if (TransferSyntaxCode(item.Value.Chars()) == 0) return 0;
  item.Accepted = 1;
  return 1;
}

bool ToolEngine::AnswerRoleSelection(const RoleSelection& proposed, RoleSelection& answer) {
  if (!SendsAsUser) return false;
  answer.SOPClassUID = proposed.SOPClassUID;
  answer.SCURole = proposed.SCURole != 0 ? 1 : 0;
  answer.SCPRole = proposed.SCPRole != 0 && SendsAsUser(proposed.SOPClassUID) ? 1 : 0;
  return true;
}

// The result is handed on by AtProtocolPoint: 1 lets the engine carry on, 0 stops it.
int ToolEngine::Inject(FaultAction action) {
  switch (action) {
    case FaultAction::kAbort:
      AbortAndClose();
      return 0;
    case FaultAction::kClose:
      CloseLink();
      return 0;
    case FaultAction::kNone:
      break;
  }
  return 1;
}

void ToolEngine::LogAnswer(const std::string& outcome) {
  // The connected socket is asked first; the stored address serves when that gives no text.
  std::string peer = PeerOfHandle(link.Socketfd);
  LogAssociation(*this, peer.empty() ? AddressText(&link.PeerAddress) : peer, true, outcome);
}

// Logs the point, then applies the fault set for it. Logging comes first and does not depend on
// Injector, so Wire is given a command before its status can be replaced. Returns 1 to go on and 0
// when the association was rejected, aborted or closed here.
int ToolEngine::AtProtocolPoint(ProtocolPoint point, DICOMObject* command) {
  if (Logging(LogLevel::kInfo)) {
    if (point == ProtocolPoint::kAccepted) LogAnswer("accepted");
    if (point == ProtocolPoint::kRefused) {
      const AAssociateRJ& reject = *this;
      // A refusal without a reject is an answer that accepts no context.
      LogAnswer(AAssociateAC::PresContexts.Count() ? std::string("refused")
                                                   : RejectWords(reject.Result, reject.Source, reject.Reason));
    }
    if (point == ProtocolPoint::kCommandOut) Wire.Command(command, true);
    // The fragment's length counts its context ID and header byte.
    if (point == ProtocolPoint::kDataSetFragment && PDV.Length >= 2) Wire.ReceivedDataSetFragment(PDV.Length - 2);
  }
  if (!Injector.Enabled()) return 1;
  switch (point) {
    case ProtocolPoint::kRequestRead: {
      AAssociateRJ& reject = *this;
      // AtRequest fills the three inherited reject fields through references, and Write then sends
      // them as the A-ASSOCIATE-RJ.
      if (!Injector.AtRequest(reject.Result, reject.Source, reject.Reason)) return 1;
      reject.Write(*this);
      if (Logging(LogLevel::kInfo)) LogAnswer(RejectWords(reject.Result, reject.Source, reject.Reason));
      return 0;
    }
    case ProtocolPoint::kRefused:
      return 1;
    case ProtocolPoint::kAccepted:
      return Inject(Injector.AtAccept());
    case ProtocolPoint::kDataSetFragment:
      return Inject(Injector.AtData());
    case ProtocolPoint::kReleaseRequested:
      return Inject(Injector.AtRelease());
    case ProtocolPoint::kCommandOut:
      break;
  }
  // Only outgoing responses can be changed. In DICOM a C-STORE response has command field 0x8001
  // and its request 0x0001, so the request leaves here untouched.
  if ((CommandFieldOf(command) & Command::kResponseBit) == 0) return 1;
  VR* element = command->GetVR(CommandTag::kGroup, CommandTag::kStatus);
  uint16_t status = command->GetUInt16(CommandTag::kGroup, CommandTag::kStatus);
  // AtResponse may change status through its reference; this copy shows whether it did.
  uint16_t given = status;
  // The flag marks a final response: true for status 0x0000, false for a pending 0xFF00, of which
  // one C-FIND may send many.
  FaultAction action = Injector.AtResponse(status, !IsPendingStatus(status));
  // The new status overwrites the element's value in place, so two bytes must be there. 0xA700 is
  // stored as 00 A7.
  if (status != given && element && element->Data && element->Length >= 2)
    StoreLE16(static_cast<unsigned char*>(element->Data), status);
  return Inject(action);
}

int ToolEngine::ParseRawVRIntoDCM(uint8_t id, Buffer& source, DICOMObject* target) {
  int parsed = PDU_Service::ParseRawVRIntoDCM(id, source, target);
  if (parsed && Logging(LogLevel::kInfo)) Wire.Command(target, false);
  // Only a command set has a command field, so data sets are not counted.
  if (parsed && Injector.Enabled() && target->GetVR(CommandTag::kGroup, CommandTag::kCommandField)) {
    uint16_t field = CommandFieldOf(target);
    // Responses are no requests, and a C-CANCEL belongs to a request already counted; counting
    // either would shift the faults' every= and after=.
    if ((field & Command::kResponseBit) == 0 && field != Command::kCCancelRQ) Injector.MessageArrived();
  }
  return parsed;
}

int ToolEngine::ReadMedium(unsigned char* bytes, uint32_t count) {
  int got;
  if (!Injector.BytesPerSecond()) {
    got = PDU_Service::ReadMedium(bytes, count);
  } else {
    // A limited read may return fewer bytes than asked for, and the pause is worked out from what
    // really came.
    got = PDU_Service::ReadMedium(bytes, Injector.Limit(count));
    if (got > 0) Injector.Pace(static_cast<uint32_t>(got));
  }
  if (got > 0 && Logging(LogLevel::kInfo)) Wire.Received(bytes, static_cast<size_t>(got));
  return got;
}

int ToolEngine::ReadMediumAhead(unsigned char* bytes, uint32_t count, unsigned char* ahead, uint32_t aheadCount) {
  // Held to the rate, nothing is read ahead.
  if (Injector.BytesPerSecond()) return ReadMedium(bytes, count);
  int got = PDU_Service::ReadMediumAhead(bytes, count, ahead, aheadCount);
  if (got > 0 && Logging(LogLevel::kInfo)) {
    // The bytes fill the first area, then the second.
    size_t first = std::min(static_cast<size_t>(got), static_cast<size_t>(count));
    // With count 6 and 40 bytes read, 6 are logged from the first area and 34 from the second;
    // with 4 read, the second gets 0.
    Wire.Received(bytes, first);
    Wire.Received(ahead, static_cast<size_t>(got) - first);
  }
  return got;
}

int ToolEngine::WriteMedium(const unsigned char* bytes, uint32_t count) {
  // Logged once for the whole block, before the rate limit cuts it into steps.
  if (Logging(LogLevel::kInfo)) Wire.Sent(bytes, count);
  if (!Injector.BytesPerSecond()) return PDU_Service::WriteMedium(bytes, count);
  // If Limit allows 1000 bytes, 2500 go out as 1000, 1000 and 500 with a pause after each. Limit
  // must return from 1 to count, or the loop would not end properly.
  while (count > 0) {
    uint32_t step = Injector.Limit(count);
    if (!PDU_Service::WriteMedium(bytes, step)) return 0;
    Injector.Pace(step);
    bytes += step;
    count -= step;
  }
  return 1;
}

int ToolEngine::WritePieces(iovec* pieces, int count) {
  if (!Injector.BytesPerSecond()) {
    // What the buffer holds goes first, through WriteMedium; then the pieces.
    if (!PDU_Service::WritePieces(pieces, count)) return 0;
    // The base sends the pieces without WriteMedium, so they are logged here; the limited path
    // below leaves that to WriteMedium.
    if (Logging(LogLevel::kInfo))
      for (int i = 0; i < count; ++i)
        Wire.Sent(static_cast<const unsigned char*>(pieces[i].iov_base), pieces[i].iov_len);
    return 1;
  }
  // The pieces bypass the buffer, so what it still holds must go out first to keep the bytes in
  // order.
  if (!Flush()) return 0;
  for (int i = 0; i < count; ++i)
    if (pieces[i].iov_len &&
        !WriteMedium(static_cast<const unsigned char*>(pieces[i].iov_base), static_cast<uint32_t>(pieces[i].iov_len)))
      return 0;
  return 1;
}
