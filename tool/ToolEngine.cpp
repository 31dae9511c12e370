#include "tool/ToolEngine.h"

#include <cstdio>
#include <cstring>

#include "core/ElementOps.h"
#include "encoding/TransferSyntaxTable.h"
#include "tool/ExitStatus.h"
#include "tool/Settings.h"

namespace {

const char kApplicationContext[] = "1.2.840.10008.3.1.1.1";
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
  ClearAbstractSyntaxes();
  SetCallingAE(calling);
  SetCalledAE(called);
  SetApplicationContext(kApplicationContext);
  for (const UID& uid : abstractSyntaxes) AddAbstractSyntax(uid);
}

RequestFailure ToolEngine::Request(const char* host, const char* port) {
  AAssociateRJ& reject = *this;
  AAssociateRJ kept = reject;
  reject.Result = kNoRejectResult;
  link.ConnectError = 0;
  if (RequestAssociation(host, port)) {
    reject = kept;
    return RequestFailure::None;
  }
  bool rejected = reject.Result != kNoRejectResult;
  if (!rejected) reject = kept;
  if (link.ConnectError != 0) return RequestFailure::Connect;
  // An answer whose every context was refused is a refusal too.
  if (rejected || AAssociateAC::PresContexts.Count() != 0) return RequestFailure::Rejected;
  return RequestFailure::Protocol;
}

void ToolEngine::PrintConnectFailure(const char* host, const char* port) const {
  const char* why = link.ConnectError == Socket::kHostNotResolved   ? kUnknownHostText
                    : link.ConnectError == Socket::kPortNotResolved ? kUnknownPortText
                                                                    : strerror(link.ConnectError);
  fprintf(stderr, kConnectFailureFormat, host ? host : "", port ? port : "", why);
}

void ToolEngine::ReportRequestFailure(RequestFailure failure, const char* host, const char* port) const {
  if (failure == RequestFailure::Connect && ConventionalExits)
    PrintConnectFailure(host, port);
  else
    PrintReject();
  NoteOutcome(failure == RequestFailure::Rejected ? Outcome::Refused : Outcome::ConnectionFailed);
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
