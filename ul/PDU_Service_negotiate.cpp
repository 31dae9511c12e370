#include "ul/PDU_Service.h"

#include <unistd.h>

#include "core/ReportError.h"
#include "core/UniqueID.h"

namespace {

// Negotiation refusals (level 4) and link events (level 3).
const char kCallingRefused[] = "Calling party not accepted";
const char kCalledRefused[] = "Called party not accepted";
const char kAppContextRefused[] = "AppContext Not-Supported";
const char kNoContextCandidates[] = "No valid presentation contexts/transfer syntax found in %d candidates";
const char kNoContextCount[] = "In %d presentation contexts";
const char kNoContextPossible[] = "#Possible transfer syntaxes: %d";
const char kStillConnected[] = "link is not connected";
const char kInterrogateFailed[] = "InterogateAAssociateRQ failed";
const char kAcceptFailed[] = "link.accept failed";
const char kListenFailed[] = "link.listen failed";

// A-ASSOCIATE-RJ fields: rejected permanently by the service user, for these reasons.
const uint8_t kRejectedPermanent = 1;
const uint8_t kServiceUser = 1;
const uint8_t kReasonAppContext = 2;
const uint8_t kReasonCallingAE = 3;
const uint8_t kReasonCalledAE = 7;
// ...or for now, by the service provider's presentation function: too many associations.
const uint8_t kRejectedTransient = 2;
const uint8_t kServiceProviderPresentation = 3;
const uint8_t kReasonLocalLimitExceeded = 2;
const char kOverLimit[] = "Local limit exceeded";
// ...or permanently by the service provider's ACSE: a protocol version without bit 0.
const uint8_t kServiceProviderACSE = 2;
const uint8_t kReasonProtocolVersion = 2;
const uint16_t kProtocolVersion1 = 0x0001;
const char kVersionRefused[] = "Protocol version not supported";

// Every transfer syntax UID is longer than this; shorter texts are never offered to
// the acceptance policy.
const uint32_t kShortestTransferSyntaxText = 16;

// A NextOddUniqueID8 draw for the next context of a request. Other threads draw from the
// same counter, so a request can meet one of its own IDs again: it then draws once more.
// With every odd ID held there is nothing free to find.
uint8_t FreshContextID(Array<PresentationContext>& proposed) {
  auto held = [&proposed](uint8_t id) {
    for (uint32_t i = 0; i < proposed.Count(); ++i)
      if (proposed[i].PresentationContextID == id) return true;
    return false;
  };
  uint8_t id = NextOddUniqueID8();
  while (proposed.Count() < kMaxPresentationContexts && held(id)) id = NextOddUniqueID8();
  return id;
}

}  // namespace

void PDU_Service::DropQueued() {
  DiscardAll();
  DiscardMessage();
  PDataTF::Length = 0;
}

void PDU_Service::CloseLink() {
  link.Close();
  DropQueued();
}

void PDU_Service::CloseConnection() {
  int fd = link.ReleaseConnection();
  if (fd > 0) close(fd);
  DropQueued();
}

void PDU_Service::ResetForConnection() {
  DropQueued();
  AAssociateRQ::PresContexts.Clear();
  AAssociateAC::PresContexts.Clear();
  AcceptedContexts.Clear();
  PeerMaxLength = 0;
}

void PDU_Service::SendAbort(uint8_t source, uint8_t reason) {
  AAbortRQ::Source = source;
  AAbortRQ::Reason = reason;
  if (IsConnected()) AAbortRQ::Write(*this);
}

void PDU_Service::AbortAndClose() {
  if (State != UlState::kSta13 && State != UlState::kSta13Quiet) SendAbort(kAbortSourceUser, kAbortReasonNone);
  AwaitClose(UlState::kSta13Quiet);
}

void PDU_Service::ProviderAbort(UlEvent event) {
  SendAbort(kAbortSourceProvider, ProviderAbortReason(event));
  AwaitClose(UlState::kSta13Quiet);
}

bool PDU_Service::DeadlinePassed() const {
  return AssociationDeadlineRuns && std::chrono::steady_clock::now() >= AssociationDeadline;
}

UlEvent PDU_Service::FailedReadEvent() const {
  if (!IsConnected()) return UlEvent::kClosed;
  if (DeadlinePassed() || link.LastFailure == Socket::kFailureTimedOut) return UlEvent::kTimerExpired;
  // The bytes came, but not as the PDU they claim to be.
  return UlEvent::kInvalid;
}

UlEvent PDU_Service::ReadFixedPDU(UlEvent event) {
  uint32_t length = 0;
  bool read = false;
  switch (event) {
    case UlEvent::kReleaseRQ:
      read = AReleaseRQ::Read(*this) != 0;
      length = AReleaseRQ::Length;
      break;
    case UlEvent::kReleaseRP:
      read = AReleaseRP::Read(*this) != 0;
      length = AReleaseRP::Length;
      break;
    case UlEvent::kAbort:
      read = AAbortRQ::Read(*this) != 0;
      length = AAbortRQ::Length;
      break;
    default:
      return event;
  }
  if (!read) {
    UlEvent failed = FailedReadEvent();
    return failed == UlEvent::kInvalid ? UlEvent::kClosed : failed;
  }
  return length == kFixedPDULength ? event : UlEvent::kInvalid;
}

bool PDU_Service::SkipPDU() {
  uint8_t reserved = 0;
  uint32_t length = 0;
  return TryReadUInt8(reserved) && TryReadUInt32(length) && Skip(length);
}

void PDU_Service::AwaitClose(UlState state) {
  State = state;
  // The link closes itself whole when it reads the peer's close: a listener held here is
  // kept out of it meanwhile, for the next connection.
  int listener = link.Listened ? link.ReleaseListener() : 0;
  if (IsConnected()) {
    // The peer closes once it has our last PDU; a peer that does not is closed on after
    // the association time-out, and that is no failure to tell.
    int seconds = AssociationTimeOut > 0 ? AssociationTimeOut : kServerAssociationTimeOut;
    int perRead = link.TimeOut;
    if (perRead == 0) link.SetTimeout(seconds);
    bool establishing = Establishing;
    Establishing = true;
    QuietWaits = true;
    StartAssociationDeadline(seconds);
    DiscardMessage();
    PDataTF::Length = 0;
    for (bool waiting = true; waiting && IsConnected();) {
      uint8_t type = 0;
      UlEvent event = UlEvent::kClosed;
      bool read = ReadPDUType(type);
      if (read) {
        event = EventOfPDUType(type);
        // An abort ends the wait, whatever follows it.
        if (event != UlEvent::kAbort) read = SkipPDU();
      }
      if (!read) event = FailedReadEvent() == UlEvent::kTimerExpired ? UlEvent::kTimerExpired : UlEvent::kClosed;
      switch (ActionFor(State, event)) {
        case UlAction::kAA6:
          break;
        case UlAction::kAA7:
          SendAbort(kAbortSourceProvider, ProviderAbortReason(event));
          State = UlState::kSta13Quiet;
          break;
        default:
          waiting = false;
          break;
      }
    }
    StopAssociationDeadline();
    QuietWaits = false;
    Establishing = establishing;
    if (perRead == 0) link.SetTimeout(0);
  }
  if (listener) {
    CloseConnection();
    link.AdoptListener(listener);
  } else {
    CloseLink();
  }
  State = UlState::kSta1;
}

bool PDU_Service::ReadPDUType(uint8_t& type) { return TryReadUInt8(type); }

int PDU_Service::ReadAssociateRequest() {
  // The caller started the deadline (the ARTIM timer) when the connection came.
  Establishing = true;
  Requestor = false;
  State = UlState::kSta2;
  uint8_t type = 0;
  UlEvent event = ReadPDUType(type) ? EventOfPDUType(type) : FailedReadEvent();
  if (event == UlEvent::kAssociateRQ) {
    AAssociateRQ::ItemType = type;
    if (!AAssociateRQ::Read(*this)) event = FailedReadEvent();
  }
  Establishing = false;
  UlAction action = ActionFor(UlState::kSta2, event);
  if (action == UlAction::kAE6) {
    StopAssociationDeadline();
    return 1;
  }
  if (action == UlAction::kAA1) {
    AbortAndClose();
  } else {
    // The peer's abort or close, or the time-out: nothing to send.
    StopAssociationDeadline();
    CloseConnection();
    State = UlState::kSta1;
  }
  return 0;
}

int PDU_Service::RequestAssociation(const char* host, const char* port) {
  Establishing = true;
  int accepted = Request(host, port);
  StopAssociationDeadline();
  Establishing = false;
  return accepted;
}

int PDU_Service::Request(const char* host, const char* port) {
  PDataTF::Length = 0;
  Requestor = true;
  // Each context needs an ID of its own: more than there are would repeat some, and a
  // list cut short would leave out syntaxes the caller counts on. Refused unconnected.
  if (AbstractSyntaxes.Count() == 0 || AbstractSyntaxes.Count() > kMaxPresentationContexts) return 0;
  if (IsConnected()) CloseLink();
  ResetForConnection();

  for (uint32_t i = 0; i < AbstractSyntaxes.Count(); ++i) {
    PresentationContext context;
    context.SetAbstractSyntax(AbstractSyntaxes[i].Value);
    AddTransferSyntaxes(context);
    context.PresentationContextID = FreshContextID(AAssociateRQ::PresContexts);
    AAssociateRQ::AddPresentationContext(context);
  }
  FillOwnUserInformation(AAssociateRQ::UserInfo);
  AAssociateRQ::UserInfo.Roles = ProposedRoles;
  AAssociateRQ::ProtocolVersion = 1;

  link.HandshakeTimeOut = AssociationTimeOut;
  if (!link.Connect(host, port)) {
    TellLinkFailure();
    return 0;
  }
  StartAssociationDeadline();
  if (!AAssociateRQ::Write(*this)) {
    CloseLink();
    return 0;
  }

  State = UlState::kSta5;
  uint8_t type = 0;
  UlEvent event = ReadPDUType(type) ? EventOfPDUType(type) : FailedReadEvent();
  switch (ActionFor(UlState::kSta5, event)) {
    case UlAction::kAE3:
      return TakeAnswer(type);
    case UlAction::kAE4:
      // A reject stays in the engine for the caller to print.
      AAssociateRJ::Read(*this);
      CloseLink();
      State = UlState::kSta1;
      return 0;
    case UlAction::kAA1:
      AbortAndClose();
      return 0;
    case UlAction::kAA3:
    case UlAction::kAA4:
      CloseLink();
      State = UlState::kSta1;
      return 0;
    default:
      ProviderAbort(event);
      return 0;
  }
}

int PDU_Service::TakeAnswer(uint8_t type) {
  AAssociateAC::ItemType = type;
  if (!AAssociateAC::Read(*this)) {
    UlEvent failed = FailedReadEvent();
    if (failed == UlEvent::kInvalid)
      ProviderAbort(failed);
    else if (failed == UlEvent::kTimerExpired)
      AbortAndClose();
    else
      CloseLink();
    State = UlState::kSta1;
    return 0;
  }
  State = UlState::kSta6;
  AcceptedContexts.Clear();
  Array<PresentationContextAccept>& answered = AAssociateAC::PresContexts;
  for (uint32_t i = 0; i < answered.Count(); ++i)
    if (answered[i].Result == kContextAccepted) AcceptedContexts.Add(answered[i]);
  PeerMaxLength = AAssociateAC::UserInfo.MaxLength.MaximumLengthReceived;
  if (AcceptedContexts.Count() == 0) {
    // Established, but for nothing: released at once.
    Release();
    return 0;
  }
  return 1;
}

// Accepts the next connection on the link's listener; a connection whose handshake
// failed is told and closed, and the next one taken. 0 when the accept itself failed.
int PDU_Service::AcceptConnection() {
  link.HandshakeTimeOut = AssociationTimeOut;
  while (!link.Accept()) {
    if (!link.Listened) return 0;
    TellLinkFailure();
  }
  StartAssociationDeadline();
  return 1;
}

int PDU_Service::AcceptAssociation(const char* port) {
  if (IsConnected()) CloseLink();
  ResetForConnection();
  if (!link.Listen(port)) return 0;
  if (!AcceptConnection()) return 0;
  if (!ReadAssociateRequest()) return 0;
  if (!InterogateAAssociateRQ()) {
    CloseLink();
    return 0;
  }
  return 1;
}

int PDU_Service::AcceptOnSocket(int handle) { return ReadRequestOnSocket(handle) && AnswerRequest(); }

int PDU_Service::ReadRequestOnSocket(int handle) {
  if (IsConnected()) {
    ReportError(3, kStillConnected, 0);
    CloseLink();
  }
  ResetForConnection();
  // The handshake, too, is part of what the request may take.
  StartAssociationDeadline();
  link.HandshakeTimeOut = AssociationTimeOut;
  if (!link.AdoptConnection(handle)) {
    StopAssociationDeadline();
    TellLinkFailure();
    return 0;
  }
  return ReadAssociateRequest();
}

int PDU_Service::AnswerRequest() {
  if (InterogateAAssociateRQ()) return 1;
  ReportError(3, kInterrogateFailed, 0);
  CloseLink();
  return 0;
}

void PDU_Service::RefuseRequestAsOverLimit() {
  Reject(kRejectedTransient, kServiceProviderPresentation, kReasonLocalLimitExceeded, kOverLimit);
  CloseLink();
}

int PDU_Service::AcceptOnListener(int handle) {
  if (IsConnected()) CloseLink();
  link.AdoptListener(handle);
  for (;;) {
    ResetForConnection();
    if (!AcceptConnection()) {
      ReportError(3, kAcceptFailed, 0);
      return 0;
    }
    if (!ReadAssociateRequest()) return 0;
    if (InterogateAAssociateRQ()) break;
    // Refused: that caller is answered; wait for the next on the same listener.
    CloseConnection();
  }
  return link.ReleaseListener();
}

int PDU_Service::ListenForAssociations(const char* port) {
  if (!link.Listen(port)) {
    ReportError(3, kListenFailed, 0);
    return -1;
  }
  return AcceptOnListener(link.ReleaseListener());
}

int PDU_Service::Reject(uint8_t result, uint8_t source, uint8_t reason, const char* report) {
  AAssociateRJ::Result = result;
  AAssociateRJ::Source = source;
  AAssociateRJ::Reason = reason;
  AAssociateRJ::Write(*this);
  ReportError(4, report, 0);
  AtProtocolPoint(ProtocolPoint::kRefused, nullptr);
  AwaitClose(UlState::kSta13);
  return 0;
}

int PDU_Service::InterogateAAssociateRQ() {
  if (!AtProtocolPoint(ProtocolPoint::kRequestRead, nullptr)) return 0;
  if (!(AAssociateRQ::ProtocolVersion & kProtocolVersion1))
    return Reject(kRejectedPermanent, kServiceProviderACSE, kReasonProtocolVersion, kVersionRefused);
  if (!AcceptCallingAE(AAssociateRQ::CallingApTitle))
    return Reject(kRejectedPermanent, kServiceUser, kReasonCallingAE, kCallingRefused);
  if (!AcceptCalledAE(AAssociateRQ::CalledApTitle))
    return Reject(kRejectedPermanent, kServiceUser, kReasonCalledAE, kCalledRefused);
  if (!AcceptApplicationContext(AAssociateRQ::AppContext))
    return Reject(kRejectedPermanent, kServiceUser, kReasonAppContext, kAppContextRefused);

  AAssociateAC::SetCalledAE(AAssociateRQ::CalledApTitle);
  AAssociateAC::SetCallingAE(AAssociateRQ::CallingApTitle);
  AAssociateAC::AppContext = AAssociateRQ::AppContext;
  AAssociateAC::UserInfo = AAssociateRQ::UserInfo;
  AAssociateAC::ProtocolVersion = 1;
  AAssociateAC::PresContexts.Clear();
  AcceptedContexts.Clear();
  PeerMaxLength = AAssociateRQ::UserInfo.MaxLength.MaximumLengthReceived;

  // One answered context for all: a refused context carries the transfer syntax that
  // the last acceptance left in it (receivers do not look at it).
  PresentationContextAccept answered;
  int candidates = 0;
  int accepted = 0;
  std::vector<const UID*> acceptedClasses;
  Array<PresentationContext>& proposed = AAssociateRQ::PresContexts;
  for (uint32_t i = 0; i < proposed.Count(); ++i) {
    PresentationContext& context = proposed[i];
    answered.PresentationContextID = context.PresentationContextID;
    answered.Result = kTransferSyntaxesNotSupported;
    candidates += static_cast<int>(context.TrnSyntax.Count());
    for (uint32_t j = 0; j < context.TrnSyntax.Count(); ++j) {
      TransferSyntax& offered = context.TrnSyntax[j];
      if (offered.Value.CharCount() <= kShortestTransferSyntaxText) continue;
      if (!AcceptTransferSyntax(offered)) continue;
      answered.TrnSyntax = offered;
      answered.Result = kContextAccepted;
      break;
    }
    if (!AcceptAbstractSyntax(context.AbsSyntax)) answered.Result = kAbstractSyntaxNotSupported;
    if (answered.Result == kContextAccepted) {
      AcceptedContexts.Add(answered);
      acceptedClasses.push_back(&context.AbsSyntax.Value);
      ++accepted;
    }
    AAssociateAC::AddPresentationContextAccept(answered);
  }

  if (accepted == 0) {
    ReportError(4, kNoContextCandidates, candidates);
    ReportError(4, kNoContextCount, static_cast<int>(proposed.Count()));
    ReportError(4, kNoContextPossible, PossibleTransferSyntaxCount());
    if (AAssociateAC::Write(*this)) {
      State = UlState::kSta6;
      AtProtocolPoint(ProtocolPoint::kRefused, nullptr);
      AwaitPeerRelease();
    }
    return 0;
  }
  FillOwnUserInformation(AAssociateAC::UserInfo);
  AnswerRoles(acceptedClasses);
  if (!AAssociateAC::Write(*this)) return 0;
  State = UlState::kSta6;
  return AtProtocolPoint(ProtocolPoint::kAccepted, nullptr);
}

void PDU_Service::AwaitPeerRelease() {
  // Whatever the peer sends on the refused contexts is dropped; its release request is
  // answered (and the close awaited) by the reads.
  while (IsConnected() && ReadMessagePDU())
    if (MsgStatus) DiscardMessage();
  // A peer that stays silent for the read's time-out is aborted.
  if (IsConnected()) AbortAndClose();
}

bool PDU_Service::AnswerRoleSelection(const RoleSelection&, RoleSelection&) { return false; }

void PDU_Service::AnswerRoles(const std::vector<const UID*>& acceptedClasses) {
  std::vector<RoleSelection>& answers = AAssociateAC::UserInfo.Roles;
  answers.clear();
  for (const RoleSelection& proposed : AAssociateRQ::UserInfo.ReceivedRoles) {
    bool offered = false, answeredBefore = false;
    for (const UID* c : acceptedClasses) offered = offered || *c == proposed.SOPClassUID;
    for (const RoleSelection& a : answers) answeredBefore = answeredBefore || a.SOPClassUID == proposed.SOPClassUID;
    RoleSelection answer;
    if (offered && !answeredBefore && AnswerRoleSelection(proposed, answer)) answers.push_back(answer);
  }
}

int PDU_Service::CloseAssociation() {
  if (IsConnected()) {
    if (State == UlState::kSta13 || State == UlState::kSta13Quiet)
      AwaitClose(State);
    else
      Release();
  }
  CloseLink();
  State = UlState::kSta1;
  return 1;
}

void PDU_Service::Release() {
  Establishing = true;
  StartAssociationDeadline();
  DiscardMessage();
  PDataTF::Length = 0;
  if (!AReleaseRQ::Write(*this)) {
    StopAssociationDeadline();
    Establishing = false;
    CloseLink();
    State = UlState::kSta1;
    return;
  }
  State = UlState::kSta7;
  for (bool waiting = true; waiting;) {
    uint8_t type = 0;
    UlEvent event = ReadPDUType(type) ? ReadFixedPDU(EventOfPDUType(type)) : FailedReadEvent();
    switch (ActionFor(State, event)) {
      case UlAction::kAR6:
        // The peer's data crossed our request: dropped.
        if (!SkipPDU()) {
          CloseLink();
          waiting = false;
        }
        break;
      case UlAction::kAR8:
        // Both asked. The requestor answers first, the acceptor once it has its answer.
        if (Requestor) {
          waiting = AReleaseRP::Write(*this) != 0;
          State = UlState::kSta11;
        } else {
          State = UlState::kSta10;
        }
        break;
      case UlAction::kAR10:
        if (AReleaseRP::Write(*this)) AwaitClose(UlState::kSta13Quiet);
        waiting = false;
        break;
      case UlAction::kAA1:
        AbortAndClose();
        waiting = false;
        break;
      case UlAction::kAA8:
        ProviderAbort(event);
        waiting = false;
        break;
      default:
        // Answered, aborted or closed.
        waiting = false;
        break;
    }
  }
  StopAssociationDeadline();
  Establishing = false;
  CloseLink();
  State = UlState::kSta1;
}
