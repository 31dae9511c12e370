#include "tool/ToolEngine.h"

#include <cstdio>
#include <cstring>

#include "core/ElementOps.h"
#include "core/WellKnown.h"
#include "encoding/TransferSyntaxTable.h"
#include "ul/PresentationContext.h"
#include "tool/ExitStatus.h"
#include "tool/Settings.h"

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
  if (!ElementToUID(uid, element)) uid = UID();
  return uid;
}

ToolEngine::ToolEngine() { SetDictionary(&GlobalDictionary, 0); }

void ToolEngine::PrepareRequest(const char* calling, const char* called, std::initializer_list<UID> abstractSyntaxes) {
  Plan.clear();
  ClearAbstractSyntaxes();
  SetCallingAE(calling);
  SetCalledAE(called);
  SetApplicationContext(kApplicationContext);
  for (const UID& uid : abstractSyntaxes) AddAbstractSyntax(uid);
}

void ToolEngine::PrepareExactRequest(const char* calling, const char* called,
                                     const std::vector<PlannedContext>& plan) {
  PrepareRequest(calling, called, {});
  Plan = plan;
  NextPlanned = 0;
  for (const PlannedContext& planned : Plan) {
    AbstractSyntax item;
    item.Set(planned.AbstractSyntax);
    AbstractSyntaxes.Add(item);
  }
}

int ToolEngine::AddTransferSyntaxes(PresentationContext& context) {
  if (Plan.empty()) return PDU_Service::AddTransferSyntaxes(context);
  // The request asks once per proposed context, in the order of the plan.
  if (NextPlanned >= Plan.size()) return 0;
  for (const UID& syntax : Plan[NextPlanned++].TransferSyntaxes) context.AddTransferSyntax(syntax);
  return 1;
}

uint8_t ToolEngine::EncodeMessage(DICOMObject* object, Buffer& target, const UID& abstractSyntax, int isData) {
  if (!SendContext) return PDU_Service::EncodeMessage(object, target, abstractSyntax, isData);
  UID syntax;
  if (!object || !FindTransferSyntaxOfContext(SendContext, syntax)) return 0;
  // Command sets always travel in implicit VR little endian.
  int code = isData ? TransferSyntaxCode(syntax.Chars()) : kImplicitLittleEndian;
  return EncodeWithCode(object, target, code) ? SendContext : 0;
}

RequestFailure ToolEngine::Request(const char* host, const char* port) {
  AAssociateRJ& reject = *this;
  AAssociateRJ kept = reject;
  reject.Result = kNoRejectResult;
  link.ConnectError = 0;
  if (RequestAssociation(host, port)) {
    reject = kept;
    return RequestFailure::kNone;
  }
  bool rejected = reject.Result != kNoRejectResult;
  if (!rejected) reject = kept;
  if (link.ConnectError != 0) return RequestFailure::kConnect;
  // An answer whose every context was refused is a refusal too.
  if (rejected || AAssociateAC::PresContexts.Count() != 0) return RequestFailure::kRejected;
  return RequestFailure::kProtocol;
}

void ToolEngine::PrintConnectFailure(const char* host, const char* port) const {
  const char* why = link.ConnectError == Socket::kHostNotResolved   ? kUnknownHostText
                    : link.ConnectError == Socket::kPortNotResolved ? kUnknownPortText
                                                                    : strerror(link.ConnectError);
  fprintf(stderr, kConnectFailureFormat, host ? host : "", port ? port : "", why);
}

void ToolEngine::ReportRequestFailure(RequestFailure failure, const char* host, const char* port) const {
  if (failure == RequestFailure::kConnect && ConventionalExits)
    PrintConnectFailure(host, port);
  else
    PrintReject();
  NoteOutcome(failure == RequestFailure::kRejected ? Outcome::kRefused : Outcome::kConnectionFailed);
}

void ToolEngine::PrintReject() const {
  const AAssociateRJ& reject = *this;
  fprintf(stderr, kRejectFormat, reject.Result, reject.Source, reject.Reason);
}

bool ToolEngine::HasAcceptedContext(const UID& abstractSyntax) {
  if (abstractSyntax.CharCount() == 0) return false;
  for (const TransferSyntaxRow* row = TransferSyntaxRows(); row->UID; ++row)
    if (FindAcceptedContext(abstractSyntax, UID(row->UID))) return true;
  return false;
}
