/*
 * Ties the association engine to its socket and supplies its default policy. Reads first shorten
 * the link's time-out to fit a running association deadline, then receive, report a failure, and
 * put the time-out back; a failed send closes the link. The acceptance hooks are virtual, so a
 * derived engine replaces them one at a time. Lookups join two lists by context ID: proposed
 * contexts, held in the request base, and AcceptedContexts.
 */
#include "ul/PDU_Service.h"

#include <cstring>

#include "core/WellKnown.h"
#include "encoding/TransferSyntaxTable.h"

namespace {

// PDUs travel big endian; the engine's output is gathered in chunks of this size.
const ByteOrder kNetworkOrder = kBigEndian;
const uint32_t kEngineChunkSize = 32600;
// Fragment data from this size on is received straight where it goes, and with it the
// few bytes after it (the next headers) into the queue: one system call per fragment
// and no copy. Smaller pieces come through the queue in reads of kEngineFillPiece, large
// enough that a stream of small fragments takes one system call for many of them.
const uint32_t kEngineDirectRead = 8 * 1024;
const uint32_t kEngineReadAhead = 256;
const uint32_t kEngineFillPiece = 65536;

// Copies 16 bytes regardless of content, so `title` must be a full stored field and `out` must
// hold 17 bytes. Padding is kept; the terminator is added because the stored field has none.
void CopyTitle(char* out, const char* title) {
  std::memcpy(out, title, 16);
  out[16] = 0;
}

}  // namespace

PDU_Service::PDU_Service() {
  SetChunkSize(kEngineChunkSize);
  SetInputOrder(kNetworkOrder);
  SetOutputOrder(kNetworkOrder);
  SetMediumReads(kEngineFillPiece, kEngineDirectRead, kEngineReadAhead);
}

// While this destructor runs, virtual calls reach this class's versions, so a derived engine's
// hooks are not told about the release made here.
PDU_Service::~PDU_Service() {
  // A destroyed engine always asks its peer for release.
  if (IsConnected()) CloseAssociation();
  AbstractSyntaxes.Clear();
  AcceptedContexts.Clear();
}

void PDU_Service::StartAssociationDeadline() { StartAssociationDeadline(AssociationTimeOut); }

// Clearing FailureTold lets each new step report its own failure. Zero or negative `seconds`
// leaves no deadline running, and the steady clock keeps the limit unaffected by changes of the
// system time.
void PDU_Service::StartAssociationDeadline(int seconds) {
  FailureTold = false;
  AssociationDeadlineRuns = seconds > 0;
  if (AssociationDeadlineRuns) AssociationDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// False means the time is already up and the caller must not read. The expiry is told at most
// once, and not at all while the peer's close is awaited.
bool PDU_Service::NarrowToAssociationDeadline(int& perRead) {
  perRead = 0;
  if (!AssociationDeadlineRuns) return true;
  auto left = AssociationDeadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    if (!FailureTold && !QuietWaits) WaitRanOut(Wait::kAssociation, AssociationTimeOut);
    FailureTold = true;
    return false;
  }
  // The link counts whole seconds: what is left, rounded up. A time-out of 0 or below is
  // no wait that the deadline could shorten.
  auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  // With a time-out of 30 and 4.2 seconds left, the rounded value is 5, so the link gets 5 and
  // `perRead` keeps 30. Rounding up also turns 0.3 seconds into 1 rather than 0. A time-out
  // already shorter than the remainder stays as it is.
  if (link.TimeOut > 0 && seconds < link.TimeOut) {
    perRead = link.TimeOut;
    link.SetTimeout(static_cast<int>(seconds));
  }
  return true;
}

void PDU_Service::RestoreReadTimeOut(int perRead) {
  if (perRead) link.SetTimeout(perRead);
}

void PDU_Service::TellFailedTransfer(int perRead) {
  // TLS refusing us while the association is made (a TLS 1.3 server refuses a client
  // certificate only after the handshake) says why; later it is a broken link as any.
  if (link.LastFailure == Socket::kFailureTls && Establishing && !FailureTold) {
    FailureTold = true;
    HandshakeFailed(link.TlsFailure().c_str());
    return;
  }
  // Failures other than time-outs end here silently. FailureTold keeps repeated reads on the same
  // dead link from being reported again.
  if (link.LastFailure != Socket::kFailureTimedOut || FailureTold || QuietWaits) return;
  FailureTold = true;
  if (AssociationDeadlineRuns)
    WaitRanOut(Wait::kAssociation, AssociationTimeOut);
  else
    WaitRanOut(Establishing ? Wait::kAssociation : Wait::kDimse, perRead ? perRead : link.TimeOut);
}

void PDU_Service::TellLinkFailure() {
  if (link.LastFailure == Socket::kFailureTls)
    HandshakeFailed(link.TlsFailure().c_str());
  else if (link.LastFailure == Socket::kFailureTimedOut)
    WaitRanOut(Wait::kConnect, link.ConnectTimeOut);
}

void PDU_Service::WaitRanOut(Wait, int) {}
void PDU_Service::HandshakeFailed(const char*) {}

// Past the deadline this returns -1 without touching the link. Otherwise the time-out is restored
// on success and failure alike, or the shortened value would carry over into later reads.
int PDU_Service::ReadMedium(unsigned char* bytes, uint32_t count) {
  int perRead;
  if (!NarrowToAssociationDeadline(perRead)) return -1;
  int got = link.Receive(bytes, count);
  if (got < 0) TellFailedTransfer(perRead);
  // Received bytes show that the link works again, so a later time-out counts as a new failure.
  if (got > 0) FailureTold = false;
  RestoreReadTimeOut(perRead);
  return got;
}

int PDU_Service::WriteMedium(const unsigned char* bytes, uint32_t count) {
  if (link.Send(bytes, count)) return 1;
  // Sends never shorten the link's time-out, hence 0 for the value to restore.
  TellFailedTransfer(0);
  return LinkSendFailed();
}

// Follows the same deadline and failure steps as ReadMedium, but one receive fills two areas.
// `bytes` is listed first because `ahead` takes what follows it in the stream.
int PDU_Service::ReadMediumAhead(unsigned char* bytes, uint32_t count, unsigned char* ahead, uint32_t aheadCount) {
  int perRead;
  if (!NarrowToAssociationDeadline(perRead)) return -1;
  iovec pieces[2] = {{bytes, count}, {ahead, aheadCount}};
  int got = link.ReceivePieces(pieces, 2);
  if (got < 0) TellFailedTransfer(perRead);
  if (got > 0) FailureTold = false;
  RestoreReadTimeOut(perRead);
  return got;
}

int PDU_Service::WritePieces(iovec* pieces, int count) {
  // The pieces go straight to the link, past the output queue, so bytes queued earlier must leave
  // first to keep the stream in order.
  if (!Flush()) return 0;
  if (link.SendPieces(pieces, count)) return 1;
  TellFailedTransfer(0);
  return LinkSendFailed();
}

int PDU_Service::LinkSendFailed() {
  // Part of a PDU may have left: the peer can no longer follow the stream.
  if (link.Connected) link.Close();
  return 0;
}

int PDU_Service::MessageSyntaxCode(uint8_t id) {
  UID transferSyntax;
  if (!FindTransferSyntaxOfContext(id, transferSyntax)) return 0;
  return TransferSyntaxCode(transferSyntax.Chars());
}

int PDU_Service::AcceptCallingAE(const char*) { return 1; }
int PDU_Service::AcceptCalledAE(const char*) { return 1; }
int PDU_Service::AcceptApplicationContext(ApplicationContext&) { return 1; }
int PDU_Service::AcceptAssociationRequest(AAssociateRQ&, AAssociateAC&) { return 1; }
int PDU_Service::AcceptAbstractSyntax(AbstractSyntax&) { return 1; }
int PDU_Service::AtProtocolPoint(ProtocolPoint, DICOMObject*) { return 1; }

int PDU_Service::AddTransferSyntaxes(PresentationContext& context) {
  return context.AddTransferSyntax(UID(kImplicitLittleEndianUID));
}

int PDU_Service::SetImplementationClassUID(ImplementationClass& item) { return item.Set(kImplementationClassUID); }

int PDU_Service::SetImplementationVersionName(ImplementationVersion& item) {
  return item.Set(kImplementationVersionName);
}

// An acceptable syntax needs both the mark in `item` and the result 1; a refused one is left
// untouched.
int PDU_Service::AcceptTransferSyntax(TransferSyntax& item) {
  if (item.Value != kImplicitLittleEndianUID) return 0;
  item.Accepted = 1;
  return 1;
}

UID PDU_Service::ImplementationClassUIDText() {
  ImplementationClass item;
  SetImplementationClassUID(item);
  return item.Value;
}

UID PDU_Service::ImplementationVersionNameText() {
  ImplementationVersion item;
  SetImplementationVersionName(item);
  return item.Value;
}

int PDU_Service::PossibleTransferSyntaxCount() { return 0; }

int PDU_Service::ClearAbstractSyntaxes() {
  AbstractSyntaxes.Clear();
  return 1;
}

int PDU_Service::AddAbstractSyntax(const UID& uid) {
  for (uint32_t i = 0; i < AbstractSyntaxes.Count(); ++i)
    if (AbstractSyntaxes[i].Value == uid) return 1;
  AbstractSyntax item;
  item.Set(uid);
  uint32_t before = AbstractSyntaxes.Count();
  AbstractSyntaxes.Add(item);
  // A UID already listed counts as success above; here an unchanged count reveals that the add
  // failed.
  return AbstractSyntaxes.Count() > before;
}

int PDU_Service::AddAbstractSyntax(const char* uid) {
  UID value;
  // A result of 0 from Assign is a failure only for non-empty text; an empty string goes on as an
  // empty UID, while null is refused.
  if (!uid || (value.Assign(uid) == 0 && *uid != 0)) return 0;
  return AddAbstractSyntax(value);
}

int PDU_Service::CloneProposedContext(const UID& existing, const UID& added) {
  if (FindProposedContext(added)) return 1;
  Array<PresentationContext>& proposed = AAssociateRQ::PresContexts;
  for (uint32_t i = 0; i < proposed.Count(); ++i) {
    if (proposed[i].AbsSyntax.Value != existing) continue;
    // Works on a copy, so the existing proposal keeps its own abstract syntax while the new one
    // inherits the remaining terms, such as the transfer syntaxes. Only the first match is cloned.
    PresentationContext copy = proposed[i];
    copy.SetAbstractSyntax(added);
    uint32_t before = proposed.Count();
    AAssociateRQ::AddPresentationContext(copy);
    return proposed.Count() > before;
  }
  return 0;
}

int PDU_Service::SetApplicationContext(const UID& uid) {
  AAssociateRQ::AppContext.Set(uid);
  return 1;
}

int PDU_Service::SetApplicationContext(const char* uid) { return AAssociateRQ::AppContext.Set(uid); }

int PDU_Service::SetCallingAE(const char* title) {
  AAssociateRQ::SetCallingAE(title);
  return 1;
}

int PDU_Service::SetCalledAE(const char* title) {
  AAssociateRQ::SetCalledAE(title);
  return 1;
}

int PDU_Service::GetAnswerCallingAE(char* out) {
  if (!out) return 0;
  // The qualifier matters: the request base has titles too, and these must come from the answer.
  CopyTitle(out, AAssociateAC::CallingApTitle);
  return 1;
}

int PDU_Service::GetAnswerCalledAE(char* out) {
  if (!out) return 0;
  CopyTitle(out, AAssociateAC::CalledApTitle);
  return 1;
}

uint8_t PDU_Service::FindProposedContext(const UID& abstractSyntax) {
  Array<PresentationContext>& proposed = AAssociateRQ::PresContexts;
  for (uint32_t i = 0; i < proposed.Count(); ++i)
    if (proposed[i].AbsSyntax.Value == abstractSyntax) return proposed[i].PresentationContextID;
  return 0;
}

// An accepted entry is matched by ID because the abstract syntax is looked up on the proposed
// side. If one class is proposed as contexts 1 and 3 and only 3 was accepted with this transfer
// syntax, the search passes over 1 and returns 3.
uint8_t PDU_Service::FindAcceptedContext(const UID& abstractSyntax, const UID& transferSyntax) {
  Array<PresentationContext>& proposed = AAssociateRQ::PresContexts;
  for (uint32_t i = 0; i < proposed.Count(); ++i) {
    if (proposed[i].AbsSyntax.Value != abstractSyntax) continue;
    uint8_t id = proposed[i].PresentationContextID;
    for (uint32_t j = 0; j < AcceptedContexts.Count(); ++j) {
      const PresentationContextAccept& accepted = AcceptedContexts[j];
      if (accepted.PresentationContextID == id && accepted.TrnSyntax.Value == transferSyntax) return id;
    }
  }
  return 0;
}

// On 0 the caller's `transferSyntax` is unchanged, so the result must be checked before using it.
int PDU_Service::FindTransferSyntaxOfContext(uint8_t id, UID& transferSyntax) {
  for (uint32_t i = 0; i < AcceptedContexts.Count(); ++i) {
    if (AcceptedContexts[i].PresentationContextID != id) continue;
    transferSyntax = AcceptedContexts[i].TrnSyntax.Value;
    return 1;
  }
  return 0;
}

// When several contexts share the transfer syntax, the first in the accepted list wins, whatever
// its abstract syntax.
uint8_t PDU_Service::FindContextByTransferSyntax(const UID& transferSyntax) {
  for (uint32_t i = 0; i < AcceptedContexts.Count(); ++i)
    if (AcceptedContexts[i].TrnSyntax.Value == transferSyntax) return AcceptedContexts[i].PresentationContextID;
  return 0;
}

void PDU_Service::FillOwnUserInformation(UserInformation& info) {
  // Starts from a default object so that no values from an earlier negotiation, such as role
  // selections, remain beside the three set here.
  info = UserInformation();
  SetImplementationClassUID(info.ImpClass);
  SetImplementationVersionName(info.ImpVersion);
  info.MaxLength.MaximumLengthReceived = AnnouncedMaxLength;
}
