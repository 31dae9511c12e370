#include "tool/ToolEngine.h"

#include "core/ElementOps.h"
#include "encoding/TransferSyntaxTable.h"
#include "tool/Settings.h"

UID UIDValueOf(const VR* element) {
  UID uid;
  if (!ElementToUID(uid, element)) uid = UID();
  return uid;
}

ToolEngine::ToolEngine() { SetDictionary(&GlobalDictionary, 0); }

bool ToolEngine::HasAcceptedContext(const UID& abstractSyntax) {
  if (abstractSyntax.CharCount() == 0) return false;
  for (const TransferSyntaxRow* row = TransferSyntaxRows(); row->UID; ++row)
    if (FindAcceptedContext(abstractSyntax, UID(row->UID))) return true;
  return false;
}
