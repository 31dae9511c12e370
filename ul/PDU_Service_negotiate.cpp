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

// The one A-ABORT the engine sends.
const uint8_t kAbortSource = 3;
const uint8_t kAbortReason = 1;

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

void PDU_Service::AbortAndClose() {
  AAbortRQ::Source = kAbortSource;
  AAbortRQ::Reason = kAbortReason;
  if (IsConnected()) AAbortRQ::Write(*this);
  CloseLink();
}

bool PDU_Service::ReadPDUType(uint8_t& type) { return TryReadUInt8(type); }

int PDU_Service::ReadAssociateRequest() {
  // The caller started the deadline when the connection came.
  Establishing = true;
  uint8_t type = 0;
  // The type is not checked: whatever comes is read as a request.
  bool read = ReadPDUType(type);
  if (read) {
    AAssociateRQ::ItemType = type;
    read = AAssociateRQ::Read(*this) != 0;
  }
  StopAssociationDeadline();
  Establishing = false;
  if (read) return 1;
  // A request cut short or refused for its size leaves the stream inside a PDU.
  CloseConnection();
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

  uint8_t type = 0;
  if (!ReadPDUType(type)) {
    CloseLink();
    return 0;
  }
  if (type == AAssociateAC::kPDUType) {
    AAssociateAC::ItemType = type;
    // An answer that cannot be read leaves the stream inside it: nothing to go on with.
    if (!AAssociateAC::Read(*this)) {
      CloseLink();
      return 0;
    }
    AcceptedContexts.Clear();
    Array<PresentationContextAccept>& answered = AAssociateAC::PresContexts;
    for (uint32_t i = 0; i < answered.Count(); ++i)
      if (answered[i].Result == kContextAccepted) AcceptedContexts.Add(answered[i]);
    if (AcceptedContexts.Count() == 0) {
      CloseLink();
      return 0;
    }
    PeerMaxLength = AAssociateAC::UserInfo.MaxLength.MaximumLengthReceived;
    return 1;
  }
  // A reject stays in the engine for the caller to print.
  if (type == AAssociateRJ::kPDUType) AAssociateRJ::Read(*this);
  CloseLink();
  return 0;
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
  return 0;
}

int PDU_Service::InterogateAAssociateRQ() {
  if (!AtProtocolPoint(ProtocolPoint::kRequestRead, nullptr)) return 0;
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
    AAssociateAC::Write(*this);
    AtProtocolPoint(ProtocolPoint::kRefused, nullptr);
    return 0;
  }
  FillOwnUserInformation(AAssociateAC::UserInfo);
  AnswerRoles(acceptedClasses);
  return AAssociateAC::Write(*this) && AtProtocolPoint(ProtocolPoint::kAccepted, nullptr);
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
    Establishing = true;
    StartAssociationDeadline();
    AReleaseRQ::Write(*this);
    // The answer is read only so that the peer has finished before the close.
    unsigned char answer[10];
    if (IsConnected()) ReadBytes(answer, sizeof answer);
    StopAssociationDeadline();
    Establishing = false;
  }
  CloseLink();
  return 1;
}
