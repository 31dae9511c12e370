#include "tool/ToolEngine.h"

#include <cstdio>

#include "core/ElementOps.h"
#include "encoding/TransferSyntaxTable.h"
#include "tool/Settings.h"

namespace {

const char kApplicationContext[] = "1.2.840.10008.3.1.1.1";
const char kRejectFormat[] = "AAssociateRJ: %d, %d, %d\n";

}  // namespace

UID UIDValueOf(const VR* element) {
  UID uid;
  if (!ElementToUID(uid, element)) uid = UID();
  return uid;
}

ToolEngine::ToolEngine() { SetDictionary(&GlobalDictionary, 0); }

ToolEngine::ToolEngine(TransportSide side) : ToolEngine() { ApplyTransport(*this, side); }

void ToolEngine::WaitRanOut(Wait wait, int seconds) { PrintWaitRanOut(wait, seconds); }

void ToolEngine::HandshakeFailed(const char* reason) { PrintHandshakeFailed(reason); }

void ToolEngine::PrepareRequest(const char* calling, const char* called, std::initializer_list<UID> abstractSyntaxes) {
  ClearAbstractSyntaxes();
  SetCallingAE(calling);
  SetCalledAE(called);
  SetApplicationContext(kApplicationContext);
  for (const UID& uid : abstractSyntaxes) AddAbstractSyntax(uid);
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
