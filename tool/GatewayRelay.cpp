// One relay of the forwarding gateway: the association a peer opened (incoming) and the
// matching one to the remote node (outgoing), with every request passed on and every
// response passed back, printed at the relay's trace level.

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/UID.h"
#include "core/VR.h"
#include "core/WellKnown.h"
#include "dimse/CommandSet.h"
#include "dimse/QueryRetrieve.h"
#include "tool/AssociationDump.h"
#include "tool/DetachedThread.h"
#include "tool/Dump.h"
#include "tool/Gateway.h"
#include "tool/Log.h"
#include "tool/Settings.h"
#include "tool/ToolEngine.h"

namespace {

// Proposed in the p modes, in this order; every request then travels on the first, the
// meta class that carries the others' messages.
const char* const kPrintClasses[] = {
    "1.2.840.10008.5.1.1.9", "1.2.840.10008.1.1",     "1.2.840.10008.5.1.1.18",  "1.2.840.10008.5.1.1.1",
    "1.2.840.10008.5.1.1.2", "1.2.840.10008.5.1.1.4", "1.2.840.10008.5.1.1.4.1", "1.2.840.10008.5.1.1.16",
};

// From here on the command fields are the N- services: one response each.
constexpr uint16_t kFirstNService = 0x0100;

struct CommandName {
  uint16_t Field;
  const char* Name;
};

const CommandName kCommandNames[] = {
    {Command::kCStoreRQ, "CSTORE"},   {Command::kCGetRQ, "CGET"},       {Command::kCFindRQ, "CFIND"},
    {Command::kCMoveRQ, "CMOVE"},     {Command::kCEchoRQ, "CECHO"},     {Command::kNEventReportRQ, "NREPORT"},
    {Command::kNGetRQ, "NGET"},       {Command::kNSetRQ, "NSET"},       {Command::kNActionRQ, "NACTION"},
    {Command::kNCreateRQ, "NCREATE"}, {Command::kNDeleteRQ, "NDELETE"}, {Command::kCCancelRQ, "CCANCEL"},
};

// A first request whose command field is not in the table.
const char kUnknownName[] = "UNKNOWN";

// The trace texts; the number in "(%d)" is always kTraceNumber.
constexpr int kTraceNumber = 1;
const char kBanner[] = "\n\n********************************************************\n";
const char kCommandHeader[] = "--------------- command for request (%d) -----------------\n";
const char kDataHeader[] = "--------------- data for %s request (%d) -----------------\n";
const char kResponseCommandHeader[] = "--------------- response (command) (%d) -----------------\n";
const char kResponseDataHeader[] = "--------------- response (data) (%d) -----------------\n";
const char kForwardingRequest[] = "Forwarding %s-RQ %d\n";
const char kWaiting[] = "Waiting for %s-RSP\n";
const char kForwardingResponse[] = "Forwarding %s-RSP\n";
const char kForwardingResponseData[] = "Forwarding %s-RSP data field\n";
const char kStartReturn[] = "Start return connection  to %s\n";

// The engine notes in every object it decodes the transfer syntax the message came in,
// as (0002,0010). The note is no part of the message: a relayed command or data set
// carrying it is invalid at the other side, and an image stored there keeps it.
bool IsTransferSyntaxNote(const VR* v) { return Tag::kTransferSyntaxUID.Is(v->Group, v->Element); }

void DropTransferSyntaxNote(DICOMObject& object) {
  VR probe(Tag::kTransferSyntaxUID.Group, Tag::kTransferSyntaxUID.Element, 0, false);
  object.DeleteVR(&probe);
}

// What a transparent relay answers its caller when the remote cannot be reached:
// rejected for now (2), by the service provider's presentation side (3), temporary
// congestion (1).
struct RejectFields {
  uint8_t Result, Source, Reason;
};
constexpr RejectFields kRemoteUnavailable = {2, 3, 1};

// The return gateway relays without alteration.
constexpr int kReturnLetter = 'e';

// (0000,0600) is an AE title: at most 16 characters are kept.
constexpr uint32_t kTitleCapacity = 16;

const char* FindCommandName(uint16_t field) {
  for (const CommandName& c : kCommandNames)
    if (c.Field == field) return c.Name;
  return nullptr;
}

bool IsPrintMode(int letter) { return letter == 'p' || letter == 'P'; }
bool IsRedirectMode(int letter) { return letter == 'b' || letter == 'B'; }
bool FixesEveryRequest(int letter) { return letter == 'f'; }
bool FixesStoreRequests(int letter) { return letter == 'F'; }
// The modes that forward data sets as they are.
bool KeepsDataSets(int letter) {
  return letter == 'e' || letter == 'E' || IsPrintMode(letter) || IsRedirectMode(letter);
}

// (0000,0600) holding GatewayTitle, padded with a space to even length; none when memory
// runs out.
VR* MakeGatewayDestination() {
  size_t n = strlen(GatewayTitle);
  VR* v = new (std::nothrow) VR(CommandTag::kGroup, CommandTag::kMoveDestination, static_cast<uint32_t>(n), true);
  if (!v) return nullptr;
  if (v->Length && !v->Data) {
    delete v;
    return nullptr;
  }
  if (v->Length) {
    memset(v->Data, ' ', v->Length);
    memcpy(v->Data, GatewayTitle, n);
  }
  v->VRCode = VRCodeOf('A', 'E');
  return v;
}

// The host named in a destination title such as "A127.0.0.1": from the second character
// on when that is a digit, else from the third when that is one; the title's padding is
// not part of it. Empty when neither is a digit.
void HostOfTitle(const char (&title)[kTitleCapacity + 1], char (&host)[kTitleCapacity + 1]) {
  const char* start = "";
  if (isdigit(static_cast<unsigned char>(title[1])))
    start = title + 1;
  else if (isdigit(static_cast<unsigned char>(title[2])))
    start = title + 2;
  size_t n = strlen(start);
  while (n > 0 && start[n - 1] == ' ') --n;
  memcpy(host, start, n);
  host[n] = 0;
}

// What the return gateway's thread is handed: its settings and the listener that already
// listens (whole: where the system has no dual-stack sockets it holds two), so that the
// C-MOVE which started it goes out only once its destination can connect.
struct ReturnListener {
  GatewayParameters Block;
  Socket Listener;
};

void* ReturnListenerThread(void* argument) {
  std::unique_ptr<ReturnListener> start(static_cast<ReturnListener*>(argument));
  GatewayServe(start->Listener, start->Block);
  return nullptr;
}

// Starts the process's one return gateway towards the host of `title`, unless one runs.
void StartReturnGateway(const char (&title)[kTitleCapacity + 1]) {
  if (!ReturnListenPort[0]) return;
  int expected = 0;
  if (!ReturnStarted.compare_exchange_strong(expected, 1)) return;
  printf(kStartReturn, title);
  fflush(stdout);
  char host[kTitleCapacity + 1];
  HostOfTitle(title, host);
  std::unique_ptr<ReturnListener> start(new (std::nothrow) ReturnListener);
  if (!start) return;
  if (!FillGatewayParameters(start->Block, ReturnListenPort, host, ReturnRemotePort, ReturnTraceLevel, kReturnLetter))
    return;
  start->Block.Mirrored = 1;
  if (!OpenGatewayListener(start->Listener, ReturnListenPort)) return;
  if (StartDetachedThread(ReturnListenerThread, start.get(), kReturnListenerStackSize))
    static_cast<void>(start.release());  // the thread owns it now
}

// A relay mostly waits a few microseconds for the other side's next bytes. A sleep in
// the system costs each such wait a wake-up that can take longer than the wait itself:
// the relay first looks for the bytes for a moment, and only then sleeps.
constexpr auto kLookBeforeSleep = std::chrono::microseconds(100);

void LookForInput(const Socket& link, bool look) {
  if (!look) return;
  // A secured link's bytes can wait inside its session, where no poll sees them.
  if (!link.Connected || link.Socketfd <= 0 || link.UsesTls()) return;
  pollfd wanted{link.Socketfd, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + kLookBeforeSleep;
  while (poll(&wanted, 1, 0) == 0 && std::chrono::steady_clock::now() < until) {
  }
}

// The remote node's side of a relay. While Holding, the PDUs it writes wait in memory
// and leave together, so that a command goes out with the first PDUs of its data set and
// the PDUs of a data set passed on leave together as far as they arrived together.
// The bytes, their order and the PDU boundaries are those of sending each at once; only
// their grouping into system calls changes. Whatever waits leaves before anything else
// is written or read on this engine, before the peer's side reads (PeerEngine), and at
// the end of each request (SendHeld).
class RemoteEngine : public ToolEngine {
 public:
  using ToolEngine::ToolEngine;
  ~RemoteEngine() override { static_cast<void>(SendHeld()); }
  RemoteEngine(const RemoteEngine&) = delete;
  RemoteEngine& operator=(const RemoteEngine&) = delete;

  // Set for a request's messages; off while the wire is logged, which then follows the
  // sends as they are asked for.
  bool Holding = false;
  // Set while the relay waits for a response: the bytes are looked for before sleeping.
  bool LookFirst = false;

  // Sends what waits; 1, or 0 when that send failed (the link is then closed). Nothing
  // goes to a link that has closed meanwhile.
  int SendHeld() {
    if (SendingHeld) return 1;
    int sent = 1;
    if (!Held.empty() && !IsConnected()) {
      sent = 0;
    } else if (!Held.empty()) {
      // Straight to the medium: this may run inside the stream's own Flush (an abort
      // written after held bytes), which a flush from here would free under it.
      SendingHeld = true;
      sent = ToolEngine::WriteMedium(Held.data(), static_cast<uint32_t>(Held.size()));
      SendingHeld = false;
    }
    Held.clear();
    PrintForwarded(sent);
    return sent;
  }

  // The line that tells a request went out ("Forwarding NAME-RQ SENT"), for a command
  // just sent: it is printed once the command has left, or now when it did not wait.
  // Its number is 0 when the command, or the first send of it with what waited along,
  // failed.
  void TellForwarded(const char* name, int sent) {
    ForwardedName = name;
    ForwardedSent = sent;
    if (Held.empty()) PrintForwarded(1);
  }

  int WritePieces(iovec* pieces, int count) override {
    // Output the stream still holds was written after what waits: the order stays.
    if (!Holding || OutputCount() != 0 || Logging(LogLevel::kInfo)) {
      if (!SendHeld()) return 0;
      return ToolEngine::WritePieces(pieces, count);
    }
    for (int i = 0; i < count; ++i) {
      const unsigned char* bytes = static_cast<const unsigned char*>(pieces[i].iov_base);
      try {
        Held.insert(Held.end(), bytes, bytes + pieces[i].iov_len);
      } catch (const std::bad_alloc&) {
        // No room to wait: what waits goes now, and these pieces after it.
        if (!SendHeld()) return 0;
        return ToolEngine::WritePieces(pieces + i, count - i);
      }
    }
    return Held.size() < kHeldBytes ? 1 : SendHeld();
  }

  int WriteMedium(const unsigned char* bytes, uint32_t count) override {
    if (!SendHeld()) return 0;
    return ToolEngine::WriteMedium(bytes, count);
  }

  // A response can only come once the request has gone.
  int ReadMedium(unsigned char* bytes, uint32_t count) override {
    static_cast<void>(SendHeld());
    LookForInput(link, LookFirst);
    return ToolEngine::ReadMedium(bytes, count);
  }
  int ReadMediumAhead(unsigned char* bytes, uint32_t count, unsigned char* ahead, uint32_t aheadCount) override {
    static_cast<void>(SendHeld());
    LookForInput(link, LookFirst);
    return ToolEngine::ReadMediumAhead(bytes, count, ahead, aheadCount);
  }

 private:
  // Bytes from which what waits is sent at once.
  static constexpr size_t kHeldBytes = size_t{256} * 1024;
  std::vector<unsigned char> Held;
  bool SendingHeld = false;
  // The forwarding line still due; none when nullptr.
  const char* ForwardedName = nullptr;
  int ForwardedSent = 0;

  void PrintForwarded(int sent) {
    if (!ForwardedName) return;
    fprintf(stderr, kForwardingRequest, ForwardedName, sent ? ForwardedSent : 0);
    ForwardedName = nullptr;
  }
};

// The peer's side of a relay. A response goes back on the very context its request came
// on, also where the peer proposed that abstract syntax on more than one context.
class PeerEngine : public ToolEngine {
 public:
  using ToolEngine::ToolEngine;

  // The remote side: what it holds leaves before the relay waits for the peer.
  RemoteEngine* Remote = nullptr;
  // Set while the relay waits for the next request or the start of its data set: the
  // bytes are looked for before sleeping. (Inside a data set they flow.)
  bool LookFirst = false;

  int ReadMedium(unsigned char* bytes, uint32_t count) override {
    if (Remote) static_cast<void>(Remote->SendHeld());
    LookForInput(link, LookFirst);
    return ToolEngine::ReadMedium(bytes, count);
  }
  int ReadMediumAhead(unsigned char* bytes, uint32_t count, unsigned char* ahead, uint32_t aheadCount) override {
    if (Remote) static_cast<void>(Remote->SendHeld());
    LookForInput(link, LookFirst);
    return ToolEngine::ReadMediumAhead(bytes, count, ahead, aheadCount);
  }

  // The context of the request being answered; 0 leaves the choice to the engine.
  uint8_t AnswerContext = 0;

  // `abstractSyntax` is that of AnswerContext.
  uint8_t EncodeMessage(DICOMObject* object, Buffer& target, const UID& abstractSyntax, int isData) override {
    uint8_t id = ToolEngine::EncodeMessage(object, target, abstractSyntax, isData);
    if (!id || !AnswerContext || id == AnswerContext) return id;
    // A context of the same transfer syntax takes the same bytes.
    UID chosen;
    UID answer;
    if (FindTransferSyntaxOfContext(id, chosen) && FindTransferSyntaxOfContext(AnswerContext, answer) &&
        chosen == answer)
      return AnswerContext;
    return id;
  }

  // Transparent: answers the request read (ReadRequestOnSocket) as `remote` answered
  // the same contexts, one for one in proposal order. Results 0, 3 and 4 pass as they
  // are; any other refusal of a context is answered as transfer syntaxes not supported.
  int AnswerAs(ToolEngine& remote) {
    Mirror.clear();
    Array<PresentationContext>& asked = remote.AAssociateRQ::PresContexts;
    Array<PresentationContextAccept>& answered = remote.AAssociateAC::PresContexts;
    for (uint32_t i = 0; i < asked.Count(); ++i) {
      PresentationContextAccept answer;
      answer.Result = kTransferSyntaxesNotSupported;
      for (uint32_t j = 0; j < answered.Count(); ++j)
        if (answered[j].PresentationContextID == asked[i].PresentationContextID) answer = answered[j];
      Mirror.push_back(answer);
    }
    NextMirrored = 0;
    Mirroring = true;
    int accepted = AnswerRequest();
    Mirroring = false;
    return accepted;
  }

  int AcceptTransferSyntax(TransferSyntax& item) override {
    if (!Mirroring) return ToolEngine::AcceptTransferSyntax(item);
    if (NextMirrored >= Mirror.size()) return 0;
    const PresentationContextAccept& answer = Mirror[NextMirrored];
    if (answer.Result != kContextAccepted || item.Value != answer.TrnSyntax.Value) return 0;
    item.Accepted = 1;
    return 1;
  }

  // Asked once per context, after its transfer syntaxes.
  int AcceptAbstractSyntax(AbstractSyntax& item) override {
    if (!Mirroring) return ToolEngine::AcceptAbstractSyntax(item);
    if (NextMirrored >= Mirror.size()) return 0;
    return Mirror[NextMirrored++].Result != kAbstractSyntaxNotSupported;
  }

  // The abstract syntax of the proposed context `id`; empty when there is none.
  UID AbstractSyntaxOfContext(uint8_t id) {
    Array<PresentationContext>& proposed = AAssociateRQ::PresContexts;
    for (uint32_t i = 0; i < proposed.Count(); ++i)
      if (proposed[i].PresentationContextID == id) return proposed[i].AbsSyntax.Value;
    return UID();
  }

  // Answers the request read with A-ASSOCIATE-RJ and closes the connection.
  void RejectAndClose(const RejectFields& fields) {
    AAssociateRJ& reject = *this;
    reject.Result = fields.Result;
    reject.Source = fields.Source;
    reject.Reason = fields.Reason;
    reject.Write(*this);
    CloseLink();
  }

  // The position of the proposed context `id` among the proposed ones; -1 when none.
  int IndexOfContext(uint8_t id) {
    Array<PresentationContext>& proposed = AAssociateRQ::PresContexts;
    for (uint32_t i = 0; i < proposed.Count(); ++i)
      if (proposed[i].PresentationContextID == id) return static_cast<int>(i);
    return -1;
  }

 private:
  std::vector<PresentationContextAccept> Mirror;
  size_t NextMirrored = 0;
  bool Mirroring = false;
};

class Relay {
 public:
  explicit Relay(const GatewayParameters& block)
      : block_(block),
        incoming_(block.Mirrored ? TransportSide::kReturnListen : TransportSide::kListen),
        outgoing_(block.Mirrored ? TransportSide::kReturnRemote : TransportSide::kRemote) {
    incoming_.Remote = &outgoing_;
  }

  int Run();

 private:
  bool AcceptIncoming();
  // -y: reads the caller's request, negotiates the same contexts with the remote, then
  // answers the caller as the remote answered. false when the caller was refused.
  bool AcceptTransparently();
  // -y: the remote's context for the caller's context `id` (0 for none).
  uint8_t RemoteContext(uint8_t id);
  // Steps of one request: received on the incoming side, sent on the outgoing one.
  // false ends the relay.
  bool ForwardRequest(bool first);
  void MoveIntoForwarded();
  void PrepareOutgoing();
  // The outgoing abstract syntax of the request in hand, once the remote has answered.
  UID OutgoingSyntax();
  bool ReadRequestData();
  // Is the request's data set needed whole here (shown or altered)? Otherwise it is
  // passed on as it arrives.
  bool NeedsWholeDataSet() const;
  // Sends the request's data set to the remote while it arrives, when both contexts
  // share a transfer syntax; else reads it whole and sends it. false ends the relay.
  bool ForwardRequestData(bool readAlready);
  // The data set's bytes passed on as they arrive. The last fragment waits until the
  // whole message has come: a request whose data set breaks off is aborted at the
  // remote, which then stores nothing.
  bool PassDataSet(uint8_t outgoingContext);
  // Every response to the request, back to the peer. false ends the relay.
  bool RelayResponses();
  // Ends both associations (release); the relay then ends.
  bool CloseBoth();
  void Dump(DICOMObject& object) {
    DumpObject(&object);
    fflush(stdout);
  }

  const GatewayParameters& block_;
  PeerEngine incoming_;
  RemoteEngine outgoing_;
  DICOMCommandObject request_;
  DICOMCommandObject forwarded_;
  DICOMCommandObject response_;
  DICOMDataObject requestData_;
  DICOMDataObject responseData_;
  // The request in hand: its SOP class (0000,0002) (empty without one), the abstract
  // syntax of the incoming context it came on, and the one it travels on outwards.
  UID requestClass_;
  UID incomingSyntax_;
  UID abstractSyntax_;
  char destination_[kTitleCapacity + 1] = {};
  const char* name_ = nullptr;
  uint16_t field_ = 0;
  bool dataFollows_ = false;
  // The incoming context the request's command came on.
  uint8_t requestContext_ = 0;
};

bool Relay::AcceptTransparently() {
  if (!incoming_.ReadRequestOnSocket(block_.SocketHandle)) return false;
  std::vector<PlannedContext> plan;
  Array<PresentationContext>& asked = incoming_.AAssociateRQ::PresContexts;
  for (uint32_t i = 0; i < asked.Count(); ++i) {
    PlannedContext context;
    context.AbstractSyntax = asked[i].AbsSyntax.Value;
    for (uint32_t j = 0; j < asked[i].TrnSyntax.Count(); ++j)
      context.TransferSyntaxes.push_back(asked[i].TrnSyntax[j].Value);
    plan.push_back(context);
  }
  outgoing_.PrepareExactRequest(incoming_.AAssociateRQ::CallingApTitle, incoming_.AAssociateRQ::CalledApTitle, plan);
  RequestFailure failure = outgoing_.Request(block_.RemoteHost, block_.RemotePort);
  // An answer that refused every context is passed on the same way.
  bool answered = outgoing_.AAssociateAC::PresContexts.Count() != 0;
  if (failure == RequestFailure::kNone || (failure == RequestFailure::kRejected && answered))
    return incoming_.AnswerAs(outgoing_) != 0;
  // The caller hears the remote's reject; without one, that the remote cannot be had now.
  const AAssociateRJ& theirs = outgoing_;
  bool rejected = failure == RequestFailure::kRejected;
  outgoing_.PrintReject();
  incoming_.RejectAndClose(rejected ? RejectFields{theirs.Result, theirs.Source, theirs.Reason} : kRemoteUnavailable);
  return false;
}

uint8_t Relay::RemoteContext(uint8_t id) {
  int index = incoming_.IndexOfContext(id);
  Array<PresentationContext>& proposed = outgoing_.AAssociateRQ::PresContexts;
  if (index < 0 || static_cast<uint32_t>(index) >= proposed.Count()) return 0;
  return proposed[static_cast<uint32_t>(index)].PresentationContextID;
}

bool Relay::AcceptIncoming() {
  incoming_.Injector.Enable();
  if (block_.SocketHandle && TransparentGateway) return AcceptTransparently();
  if (block_.SocketHandle) return incoming_.AcceptOnSocket(block_.SocketHandle) != 0;
  return incoming_.AcceptAssociation(block_.ListenPort) != 0;
}

int Relay::Run() {
  if (!AcceptIncoming()) return 0;
  if (block_.TraceLevel > 0) {
    fputs(kBanner, stdout);
    DumpAssociateRQBrief(static_cast<AAssociateRQ&>(incoming_));
    fflush(stdout);
  }
  bool first = true;
  for (;;) {
    request_.Reset();
    incoming_.LookFirst = true;
    bool received = incoming_.ReceiveMessage(&request_) != 0;
    incoming_.LookFirst = false;
    if (!received) break;
    requestContext_ = incoming_.PDataTF::PresentationContextID;
    incomingSyntax_ = incoming_.AbstractSyntaxOfContext(requestContext_);
    incoming_.AnswerContext = requestContext_;
    if (!ForwardRequest(first)) break;
    first = false;
    // A C-CANCEL is answered by the final response of the request it cancels.
    if (field_ == Command::kCCancelRQ) continue;
    if (!RelayResponses()) break;
  }
  return 1;
}

void Relay::MoveIntoForwarded() {
  forwarded_.Reset();
  requestClass_ = UID();
  while (VR* v = request_.Pop()) {
    if (v->Element == 0 || IsTransferSyntaxNote(v)) {
      delete v;
      continue;
    }
    if (v->Group == CommandTag::kGroup && v->Element == CommandTag::kAffectedSOPClassUID) {
      char text[sizeof(UID::Text)];
      uint32_t n = v->Data ? (v->Length < sizeof text - 1 ? v->Length : sizeof text - 1) : 0;
      if (n) memcpy(text, v->Data, n);
      text[n] = 0;
      requestClass_.Assign(text);
    }
    if (v->Group == CommandTag::kGroup && v->Element == CommandTag::kMoveDestination) {
      uint32_t n = v->Length < kTitleCapacity ? v->Length : kTitleCapacity;
      memset(destination_, 0, sizeof destination_);
      if (v->Data) memcpy(destination_, v->Data, n);
      if (IsRedirectMode(block_.Letter) && GatewayTitle[0]) {
        delete v;
        v = MakeGatewayDestination();
        if (!v) continue;
      }
    }
    if (!forwarded_.Push(v)) delete v;
  }
}

void Relay::PrepareOutgoing() {
  char calling[17];
  char called[17];
  incoming_.GetAnswerCallingAE(calling);
  incoming_.GetAnswerCalledAE(called);
  outgoing_.PrepareRequest(calling, called, {});
  if (IsPrintMode(block_.Letter)) {
    for (const char* uid : kPrintClasses) outgoing_.AddAbstractSyntax(uid);
    return;
  }
  // Every class the peer may send, in its order: each of its accepted contexts.
  Array<PresentationContext>& proposed = incoming_.AAssociateRQ::PresContexts;
  UID accepted;
  for (uint32_t i = 0; i < proposed.Count(); ++i)
    if (incoming_.FindTransferSyntaxOfContext(proposed[i].PresentationContextID, accepted))
      outgoing_.AddAbstractSyntax(proposed[i].AbsSyntax.Value);
}

UID Relay::OutgoingSyntax() {
  if (IsPrintMode(block_.Letter)) return UID(kPrintClasses[0]);
  // A request without a class of its own (C-CANCEL, most N- requests), or of a class
  // that has no context of its own here (a meta class's member), goes the way it came.
  return outgoing_.HasAcceptedContext(requestClass_) ? requestClass_ : incomingSyntax_;
}

bool Relay::NeedsWholeDataSet() const {
  int shownFrom = field_ == Command::kCStoreRQ ? 3 : 1;
  return block_.TraceLevel > shownFrom || !KeepsDataSets(block_.Letter);
}

bool Relay::ReadRequestData() {
  requestData_.Reset();
  // Forwarding what could be read of it would store a truncated object at the remote.
  if (!incoming_.ReceiveMessage(&requestData_)) return false;
  int shownFrom = field_ == Command::kCStoreRQ ? 3 : 1;
  if (block_.TraceLevel > shownFrom) {
    printf(kDataHeader, name_, kTraceNumber);
    Dump(requestData_);
  }
  if (FixesEveryRequest(block_.Letter) || (FixesStoreRequests(block_.Letter) && field_ == Command::kCStoreRQ)) {
    FixPatientIdentity(&requestData_);
    fflush(stdout);
  }
  return true;
}

bool Relay::ForwardRequest(bool first) {
  if (block_.TraceLevel > 0) {
    printf(kCommandHeader, kTraceNumber);
    Dump(request_);
  }
  field_ = CommandFieldOf(&request_);
  dataFollows_ = AnnouncesDataSet(&request_);
  MoveIntoForwarded();
  bool transparent = TransparentGateway && outgoing_.IsConnected();
  if (first && !transparent) PrepareOutgoing();

  if (const char* name = FindCommandName(field_))
    name_ = name;
  else if (!name_)
    name_ = kUnknownName;
  if (field_ == Command::kCMoveRQ && IsRedirectMode(block_.Letter)) StartReturnGateway(destination_);

  // The request goes on only once its data set has begun to arrive.
  bool readAlready = dataFollows_ && NeedsWholeDataSet();
  if (readAlready && !ReadRequestData()) return CloseBoth();
  if (dataFollows_ && !readAlready) {
    // The data set mostly follows its command at once.
    incoming_.LookFirst = true;
    bool begun = incoming_.AwaitMessage() != 0;
    incoming_.LookFirst = false;
    if (!begun) return CloseBoth();
  }

  // Transparent: each message goes on the remote's copy of its context, each answer
  // back on the context it answers.
  outgoing_.SendContext = transparent ? RemoteContext(requestContext_) : 0;
  incoming_.SendContext = transparent ? requestContext_ : 0;
  if (first && !transparent && outgoing_.Request(block_.RemoteHost, block_.RemotePort) != RequestFailure::kNone) {
    DumpAssociateRQ(static_cast<AAssociateRQ&>(outgoing_));
    fflush(stdout);
    outgoing_.PrintReject();
    return false;
  }

  abstractSyntax_ = OutgoingSyntax();
  // The command waits for the first PDUs of its data set, to leave with them.
  outgoing_.Holding = true;
  int sent = outgoing_.SendCommand(&forwarded_, abstractSyntax_);
  outgoing_.TellForwarded(name_, sent);
  bool forwarded = sent && (!dataFollows_ || ForwardRequestData(readAlready));
  outgoing_.Holding = false;
  // Without the request on its way no response can come.
  if (!outgoing_.SendHeld() || !forwarded) return CloseBoth();
  if (block_.TraceLevel > 0 && field_ != Command::kCCancelRQ) fprintf(stderr, kWaiting, name_);
  return true;
}

bool Relay::ForwardRequestData(bool readAlready) {
  if (!readAlready) {
    UID incomingSyntax;
    UID outgoingSyntax;
    uint8_t context = outgoing_.SendContext;
    if (context)
      outgoing_.FindTransferSyntaxOfContext(context, outgoingSyntax);
    else
      context = outgoing_.DataSetContext(abstractSyntax_, outgoingSyntax);
    if (context && incoming_.FindTransferSyntaxOfContext(requestContext_, incomingSyntax) &&
        incomingSyntax == outgoingSyntax)
      return PassDataSet(context);
    if (!ReadRequestData()) return false;
  }
  DropTransferSyntaxNote(requestData_);
  return outgoing_.SendDataSet(&requestData_, abstractSyntax_) != 0;
}

bool Relay::PassDataSet(uint8_t outgoingContext) {
  // The message's bytes not yet sent: at most one fragment more than one PDU brings.
  std::vector<unsigned char> pending;
  for (bool last = false; !last;) {
    uint8_t id = 0;
    // A data set travels on its command's context.
    if (!incoming_.ReceiveMessagePiece(pending, id, last) || id != requestContext_) {
      outgoing_.Abort();
      return false;
    }
    if (last || pending.size() <= kMaxFragmentData) continue;
    uint32_t now = static_cast<uint32_t>(pending.size() - kMaxFragmentData);
    if (!outgoing_.SendDataSetPiece(pending.data(), now, outgoingContext, false)) return false;
    pending.erase(pending.begin(), pending.begin() + now);
  }
  // An empty data set sends nothing, as SendDataSet does.
  if (pending.empty()) return true;
  return outgoing_.SendDataSetPiece(pending.data(), static_cast<uint32_t>(pending.size()), outgoingContext, true) != 0;
}

bool Relay::RelayResponses() {
  for (;;) {
    response_.Reset();
    outgoing_.LookFirst = true;
    bool received = outgoing_.ReceiveMessage(&response_) != 0;
    outgoing_.LookFirst = false;
    if (!received) return false;
    if (block_.TraceLevel > 1) {
      printf(kResponseCommandHeader, kTraceNumber);
      Dump(response_);
    }
    if (block_.TraceLevel > 0) fprintf(stderr, kForwardingResponse, name_);

    uint16_t field = CommandFieldOf(&response_);
    uint16_t status = response_.GetUInt16(CommandTag::kGroup, CommandTag::kStatus);
    bool dataFollows = AnnouncesDataSet(&response_);
    if (field != static_cast<uint16_t>(field_ | Command::kResponseBit)) return CloseBoth();
    DropTransferSyntaxNote(response_);
    if (!incoming_.SendCommand(&response_, incomingSyntax_)) return CloseBoth();

    // The data set of a failed or warning response still belongs to the peer.
    if (dataFollows) {
      responseData_.Reset();
      if (!outgoing_.ReceiveMessage(&responseData_)) return CloseBoth();
      if (block_.TraceLevel > 2) {
        printf(kResponseDataHeader, kTraceNumber);
        Dump(responseData_);
      }
      if (block_.TraceLevel > 0) fprintf(stderr, kForwardingResponseData, name_);
      DropTransferSyntaxNote(responseData_);
      if (!incoming_.SendDataSet(&responseData_, incomingSyntax_)) return CloseBoth();
    }

    if (status != kStatusSuccess && !IsPendingStatus(status)) return CloseBoth();
    if (field_ >= kFirstNService || status == kStatusSuccess) return true;
  }
}

bool Relay::CloseBoth() {
  outgoing_.CloseAssociation();
  incoming_.CloseAssociation();
  return false;
}

}  // namespace

int GatewayRelay(const GatewayParameters& block) {
  std::unique_ptr<Relay> relay(new (std::nothrow) Relay(block));
  if (!relay) {
    // Nobody else will close the connection handed to us.
    if (block.SocketHandle > 0) close(block.SocketHandle);
    return 0;
  }
  return relay->Run();
}
