/*
 * Prints a request or answer PDU as indented text, working straight from the structure and keeping
 * no state between calls. Both request dumps share DumpRequest and differ only in the header and
 * in whether its inner loop runs. The answer has a loop of its own, since each of its contexts
 * holds one transfer syntax instead of a list.
 */
#include "tool/AssociationDump.h"

#include <cstdio>

namespace {

const char kRequestHeader[] = "A-ASSOCIATE-RQ Packet Dump\n\n";
const char kBriefRequestHeader[] = "A-ASSOCIATE-RQ Packet Dump\n";
const char kAnswerHeader[] = "A-ASSOCIATE-AC Packet Dump\n\n";
// The precision stops printf after 16 bytes, so a title that fills its field needs no terminating
// zero.
const char kCallingTitleFormat[] = "\tCalling Application Title : \"%.16s\"\n";
const char kCalledTitleFormat[] = "\tCalled Application Title : \"%.16s\"\n";
const char kApplicationContextFormat[] = "\tApplication Context : \"%.63s\"\n";
const char kProposedCountFormat[] = "\tNumber of Proposed Presentation Contexts: %d\n";
const char kProposedContextFormat[] = "\tPresentation Context %d \"%.63s\"\n";
const char kTransferSyntaxFormat[] = "\t\tTransfer Syntax: \"%.63s\"\n";
const char kAcceptedCountFormat[] = "\tNumber of Accepted Presentation Contexts: %d\n";
const char kAcceptedContextFormat[] = "\t[%d] Presentation Context ID=%d\n";

// The lines request and answer share: titles and application context.
template <class PDU>
void DumpTitlesAndContext(const PDU& pdu) {
  // Both PDU types must keep these member names, as the template relies on nothing else.
  printf(kCallingTitleFormat, pdu.CallingApTitle);
  printf(kCalledTitleFormat, pdu.CalledApTitle);
  printf(kApplicationContextFormat, pdu.AppContext.Value.Chars());
}

void DumpRequest(const AAssociateRQ& request, const char* header, bool withTransferSyntaxes) {
  fputs(header, stdout);
  DumpTitlesAndContext(request);
  const Array<PresentationContext>& contexts = request.PresContexts;
  printf(kProposedCountFormat, static_cast<int>(contexts.Count()));
  for (uint32_t i = 0; i < contexts.Count(); ++i) {
    const PresentationContext& context = contexts[i];
    // The number is the position from 0, not the context's ID: the third proposal shows as 2.
    printf(kProposedContextFormat, static_cast<int>(i), context.AbsSyntax.Value.Chars());
    if (!withTransferSyntaxes) continue;
    for (uint32_t t = 0; t < context.TrnSyntax.Count(); ++t)
      printf(kTransferSyntaxFormat, context.TrnSyntax[t].Value.Chars());
  }
}

}  // namespace

int DumpAssociateRQ(const AAssociateRQ& request) {
  DumpRequest(request, kRequestHeader, true);
  return 1;
}

int DumpAssociateRQBrief(const AAssociateRQ& request) {
  DumpRequest(request, kBriefRequestHeader, false);
  return 1;
}

int DumpAssociateAC(const AAssociateAC& answer) {
  fputs(kAnswerHeader, stdout);
  DumpTitlesAndContext(answer);
  const Array<PresentationContextAccept>& contexts = answer.PresContexts;
  printf(kAcceptedCountFormat, static_cast<int>(contexts.Count()));
  for (uint32_t i = 0; i < contexts.Count(); ++i) {
    const PresentationContextAccept& context = contexts[i];
    // Position first, then the ID held in the answer: a first entry with ID 1 prints "[0]
    // Presentation Context ID=1".
    printf(kAcceptedContextFormat, static_cast<int>(i), context.PresentationContextID);
    printf(kTransferSyntaxFormat, context.TrnSyntax.Value.Chars());
  }
  return 1;
}
