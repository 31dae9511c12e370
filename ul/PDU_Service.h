#pragma once
// The association engine: one object per association, on either side. It is at once
// the byte stream of the association (its medium is the socket `link`, big-endian for
// PDUs), every PDU (one request, one answer, one reject, one release request and
// answer, one abort, one P-DATA-TF), the list of abstract syntaxes to propose, the table
// of accepted presentation contexts, and the host of the data-set codecs and file
// operations. Policy is chosen through the virtual acceptance operations.
//
// Destroying a connected engine first asks its peer for release (CloseAssociation).

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/Array.h"
#include "core/DICOMObject.h"
#include "core/UID.h"
#include "files/FileCodec.h"
#include "net/Socket.h"
#include "ul/AAssociate.h"
#include "ul/FixedPDUs.h"
#include "ul/PDataTF.h"
#include "ul/PresentationContext.h"
#include "ul/UIDItems.h"
#include "ul/UpperLayerStates.h"
#include "ul/UserInformation.h"

class PDU_Service : public FileCodec,
                    public AAssociateRQ,
                    public AAssociateAC,
                    public AAssociateRJ,
                    public AReleaseRQ,
                    public AReleaseRP,
                    public AAbortRQ,
                    public PDataTF {
 public:
  // The maximum PDU length the engine announces in every request and accepting answer.
  static constexpr uint32_t kEngineMaxLength = 16384;
  // Seconds a server gives a new connection to deliver its whole A-ASSOCIATE-RQ: a peer
  // that connects and stays silent, or sends a byte now and then, is dropped after this
  // however often its reads succeed.
  static constexpr int kServerAssociationTimeOut = 30;

  PDU_Service();
  ~PDU_Service() override;

  // The waits of an association: the connect, the association's establishment and
  // release (the TLS handshake, request, answer and release answer), and everything
  // between (DIMSE).
  enum class Wait { kConnect, kAssociation, kDimse };

  // The medium: the socket.
  int ReadMedium(unsigned char* bytes, uint32_t count) override;
  int WriteMedium(const unsigned char* bytes, uint32_t count) override;
  int ReadMediumAhead(unsigned char* bytes, uint32_t count, unsigned char* ahead, uint32_t aheadCount) override;
  int WritePieces(iovec* pieces, int count) override;

  // Acceptance policy (the plain engine accepts everything but transfer syntaxes other
  // than implicit VR little endian). Titles are the 16 stored bytes and a terminator.
  virtual int AcceptCallingAE(const char* title);
  virtual int AcceptCalledAE(const char* title);
  virtual int AcceptApplicationContext(ApplicationContext& item);
  // Never called by the engine; offered to applications.
  virtual int AcceptAssociationRequest(AAssociateRQ& request, AAssociateAC& answer);
  virtual int AcceptAbstractSyntax(AbstractSyntax& item);
  // Appends the transfer syntaxes to propose for one context ("1.2.840.10008.1.2").
  virtual int AddTransferSyntaxes(PresentationContext& context);
  virtual int SetImplementationClassUID(ImplementationClass& item);
  virtual int SetImplementationVersionName(ImplementationVersion& item);
  // Decodes one received message for a presentation context.
  virtual int ParseRawVRIntoDCM(uint8_t id, Buffer& source, DICOMObject* target);
  // Chooses the presentation context for an outgoing message and encodes it into
  // `target`; the context's ID, or 0.
  virtual uint8_t EncodeMessage(DICOMObject* object, Buffer& target, const UID& abstractSyntax, int isData);
  // Encodes a data set on the first accepted context of the preference order; its ID or 0.
  virtual uint8_t EncodeAnyContext(DICOMObject* object, Buffer& target);
  // Is a proposed transfer syntax acceptable? Marks it accepted when it is.
  virtual int AcceptTransferSyntax(TransferSyntax& item);
  // Appends an abstract syntax to propose unless the same UID text is there.
  virtual int AddAbstractSyntax(const UID& uid);
  int AddAbstractSyntax(const char* uid);
  // Proposes `added` on the terms of the context proposed for `existing`.
  virtual int CloneProposedContext(const UID& existing, const UID& added);
  virtual int SetApplicationContext(const UID& uid);
  int SetApplicationContext(const char* uid);
  // The request's titles (cut at 16 characters, padded).
  virtual int SetCallingAE(const char* title);
  virtual int SetCalledAE(const char* title);
  // The answer's titles into a 17-byte area.
  virtual int GetAnswerCallingAE(char* out);
  virtual int GetAnswerCalledAE(char* out);
  // Accepting: the roles granted for an SCP/SCU role selection the requestor proposed
  // for a class it has an accepted context for, put in `answer`; false answers none,
  // leaving the requestor the default roles. The plain engine answers none.
  virtual bool AnswerRoleSelection(const RoleSelection& proposed, RoleSelection& answer);
  // The value of "#Possible transfer syntaxes: %d" when no context is accepted.
  virtual int PossibleTransferSyntaxCount();
  // Told when a wait ran out (`seconds`: its limit), once for each read, write or
  // connect it failed; the plain engine says nothing.
  virtual void WaitRanOut(Wait wait, int seconds);
  // Told when the TLS handshake of a connection failed (`reason`: the socket's
  // TlsFailure text); the plain engine says nothing.
  virtual void HandshakeFailed(const char* reason);

  // File meta information uses the engine's own implementation texts (filled through
  // SetImplementationClassUID and SetImplementationVersionName).
  UID ImplementationClassUIDText() override;
  UID ImplementationVersionNameText() override;

  int ClearAbstractSyntaxes();

  // Establishing (1 on success). A request proposes one context per abstract syntax;
  // with none, or more than kMaxPresentationContexts, it fails before connecting.
  int RequestAssociation(const char* host, const char* port);
  // Listens, accepts and negotiates one association. A connection whose TLS handshake
  // fails is closed and the next one accepted.
  int AcceptAssociation(const char* port);
  int AcceptOnSocket(int handle);
  // AcceptOnSocket in two steps, so that a server can wait between them: taking over the
  // connection and reading its request (the connection is closed when that fails), then
  // negotiating it (the link is closed when refused). 1 on success.
  int ReadRequestOnSocket(int handle);
  int AnswerRequest();
  // Instead of AnswerRequest: refuses the request as beyond a local limit (rejected
  // transient, by the service provider's presentation function) and closes the link.
  void RefuseRequestAsOverLimit();
  // Seconds the whole A-ASSOCIATE-RQ may take to arrive when the engine accepts, on top
  // of the link's time-out for each read; 0 sets no such limit.
  // Seconds each step of making or ending the association may take as a whole, on top
  // of the link's time-out for each read: on a handed-over connection the TLS handshake
  // and the A-ASSOCIATE-RQ together; after an accept of the engine's own, and for a
  // requestor, the handshake, then the request and its answer; the release answer.
  // 0 sets no such limit. It is also the wait for the peer's close after the engine's
  // last PDU (a release answer, a reject, an abort); kServerAssociationTimeOut when 0.
  int AssociationTimeOut = 0;
  // The maximum PDU length announced in every request and accepting answer.
  uint32_t AnnouncedMaxLength = kEngineMaxLength;
  // -1 when listening fails, else AcceptOnListener's result.
  int ListenForAssociations(const char* port);
  // Accepts on a listening handle until one association is accepted (a connection whose
  // TLS handshake fails is closed and the next one taken); the handle (belonging to the
  // caller again) on success, 0 when an accept fails.
  int AcceptOnListener(int handle);
  // Negotiates the request already read; writes the reject or the answer.
  int InterogateAAssociateRQ();

  // Ends the association and closes: an established one is released (a release
  // collision answered as the state table says); after an answer to the peer's release,
  // a reject or an abort the peer's close is awaited for the association time-out.
  // Returns 1.
  int CloseAssociation();

  // Message transfer on the established association.
  int SendCommand(DICOMObject* object, const UID& abstractSyntax);
  int SendDataSet(DICOMObject* object, const UID& abstractSyntax);
  // Sends a command on the accepted context `id` itself, as a response goes out on the
  // context of its request; 0 when that context was not accepted or the send failed.
  int SendCommandOnContext(DICOMObject* object, uint8_t id);
  // Reads PDUs until one whole message has arrived and decodes it into `object`.
  int ReceiveMessage(DICOMObject* object);
  // Pass-through of a message without decoding it. ReceiveMessagePiece reads the next
  // PDU of the message under way and appends its message bytes to `out` (the caller's
  // vector); `id` is the context of its fragments, `last` is set once the message is
  // whole. 0 when the message can no longer be finished (the link is then handled as by
  // ReceiveMessage); `out` keeps what came before.
  int ReceiveMessagePiece(std::vector<unsigned char>& out, uint8_t& id, bool& last);
  // Reads until the first bytes of the next message are there (or all of it), keeping
  // them for ReceiveMessagePiece or ReceiveMessage; 0 as ReceiveMessagePiece. The
  // message's large values then get no chunks of their own.
  int AwaitMessage();
  // Sends `count` data-set bytes (still the caller's) on context `id` as fragments of at
  // most kMaxFragmentData bytes; only with `last` does the final one end the message.
  int SendDataSetPiece(const unsigned char* bytes, uint32_t count, uint8_t id, bool last);
  // The transfer syntax a data set for `abstractSyntax` is sent in (SendDataSet's
  // choice), with its context's ID; 0 when none is accepted.
  uint8_t DataSetContext(const UID& abstractSyntax, UID& transferSyntax);
  // A-ABORT from the service user, then the close: the peer drops whatever message is
  // under way.
  void Abort() { AbortAndClose(); }

  // The ID of the first proposed context with that abstract syntax, or 0.
  uint8_t FindProposedContext(const UID& abstractSyntax);
  // The ID of a proposed context with that abstract syntax that was accepted with that
  // transfer syntax, or 0.
  uint8_t FindAcceptedContext(const UID& abstractSyntax, const UID& transferSyntax);
  int FindTransferSyntaxOfContext(uint8_t id, UID& transferSyntax);
  uint8_t FindContextByTransferSyntax(const UID& transferSyntax);

  bool IsConnected() const { return link.Connected != 0; }
  // Where the association stands in the upper layer's state machine.
  UlState AssociationState() const { return State; }

  // Points where an application may step into the protocol (the tool injects faults
  // there, and logs). `command` is the outgoing command set at CommandOut, else nullptr.
  // 1 goes on as usual; 0 when the hook has answered (a reject) or ended the association
  // itself. Refused comes after the engine's own refusal went out (its result is not
  // looked at).
  enum class ProtocolPoint { kRequestRead, kAccepted, kRefused, kDataSetFragment, kCommandOut, kReleaseRequested };
  virtual int AtProtocolPoint(ProtocolPoint point, DICOMObject* command);

  // SCP/SCU role selections a request proposes (none unless set; a C-GET requestor
  // takes the SCP role for the storage classes it retrieves).
  std::vector<RoleSelection> ProposedRoles;

  Array<AbstractSyntax> AbstractSyntaxes;
  Array<PresentationContextAccept> AcceptedContexts;
  Socket link;

 protected:
  // Closes both sockets (no release) and drops everything queued for the old peer.
  void CloseLink();
  // Closes only the data socket (the listener stays) and drops what was queued.
  void CloseConnection();
  // Drops every byte queued in either direction, here and in the message buffer, and
  // forgets any PDU or message begun.
  void DropQueued();
  // A fresh start for a new connection: nothing queued, no context lists left over.
  void ResetForConnection();
  // Reads the PDU type byte and an A-ASSOCIATE-RQ from the link; 0 when the request
  // cannot be read (the connection is then closed, a listener kept).
  int ReadAssociateRequest();
  // Reads the type byte that starts every PDU; false when it did not come (time-out or
  // the peer's close).
  bool ReadPDUType(uint8_t& type);
  // A-ABORT from the service user, then the peer's close is awaited (AwaitClose); in a
  // state that waits for the close already, only that.
  void AbortAndClose();
  // A-ABORT from the service provider for an `event` the state does not expect (AA-8),
  // then the peer's close is awaited.
  void ProviderAbort(UlEvent event);
  // Writes an A-ABORT of `source` and `reason` (the link stays).
  void SendAbort(uint8_t source, uint8_t reason);
  // Enters `state` (kSta13 or kSta13Quiet) and waits for the peer's close, at most the
  // association time-out, acting on what arrives meanwhile; then closes the connection
  // (a listener stays) and the engine is idle.
  void AwaitClose(UlState state);
  // The event of a failed read: the peer's close, or a time-out.
  UlEvent FailedReadEvent() const;
  // After a PDU's type byte: reads an A-RELEASE-RQ, -RP or A-ABORT into its object;
  // kInvalid when its length is not 4, kClosed or kTimerExpired when it did not come.
  UlEvent ReadFixedPDU(UlEvent event);
  // After a PDU's type byte: consumes the rest of it; false when it did not all come.
  bool SkipPDU();
  // Accepts the next connection on the link's listener (one whose TLS handshake fails
  // is told and closed, and the next one taken) and starts the association deadline;
  // 0 when the accept itself failed.
  int AcceptConnection();
  // The association's deadline (AssociationTimeOut, or `seconds`, from now) starts, or
  // stops.
  void StartAssociationDeadline();
  void StartAssociationDeadline(int seconds);
  void StopAssociationDeadline() { AssociationDeadlineRuns = false; }
  // While a request or an answer is read under AssociationTimeOut: false once its time
  // is up; otherwise the link's time-out for the next read may be cut to what is left
  // of it, and `perRead` is the time-out to restore after the read (0 when it was not
  // cut).
  bool NarrowToAssociationDeadline(int& perRead);
  void RestoreReadTimeOut(int perRead);
  // After a read or write of the link failed: a time-out is told to WaitRanOut, a TLS
  // refusal while establishing to HandshakeFailed.
  void TellFailedTransfer(int perRead);
  // After a connect or accept failed: a time-out or a failed handshake is told.
  void TellLinkFailure();

 protected:
  int MessageSyntaxCode(uint8_t id) override;
  // Encodes with the writer of a transfer-syntax code (100, 101, 102); 0 for others.
  int EncodeWithCode(DICOMObject* object, Buffer& target, int code);

 private:
  // RequestAssociation's work, while the engine is establishing.
  int Request(const char* host, const char* port);
  // The answer's role selections: AnswerRoleSelection's, once per class, for each
  // received for one of the classes accepted.
  void AnswerRoles(const std::vector<const UID*>& acceptedClasses);
  int SendMessage(DICOMObject* object, const UID& abstractSyntax, int isData);
  // Sends what MsgBuffer holds as P-DATA-TF PDUs (PDataTF::Write); 1, or 0 when it could
  // not go out (after a failed send with nothing left queued).
  int WriteMessage(bool endsMessage);
  // A send to the link failed: part of a PDU may have left, so the link is closed; 0.
  // What is still queued is the callers' to drop, once the output is no longer walked.
  int LinkSendFailed();
  // Decodes the message gathered in the message buffer, detached from the link.
  int DecodeMessage(DICOMObject* object);
  // Reads one PDU towards the message being received (continuing a P-DATA-TF PDU begun);
  // 1 when it was a P-DATA-TF (MsgStatus tells whether the message is whole), 0 when no
  // message can come (the link handled).
  int ReadMessagePDU();
  // PDataTF::Read on the link; 1 when it read. After a failed read: A-ABORT when the PDU
  // arrived but cannot be used, and the link is closed either way; 0.
  int ReadFragments();
  // Records the transfer syntax of a received message in its (0002,0010).
  void RecordTransferSyntax(DICOMObject* target, const UID& transferSyntax);
  int Reject(uint8_t result, uint8_t source, uint8_t reason, const char* report);
  void FillOwnUserInformation(UserInformation& info);

  // When the request or answer being read must be whole; AssociationDeadlineRuns while it
  // is read.
  std::chrono::steady_clock::time_point AssociationDeadline{};
  bool AssociationDeadlineRuns = false;
  // While the association is established or released: what a time-out then is.
  bool Establishing = false;
  // While the peer's close is awaited: a time-out is no failure to tell.
  bool QuietWaits = false;
  UlState State = UlState::kSta1;
  // The engine asked for this association (else it accepted it).
  bool Requestor = false;
  // The release procedure of CloseAssociation: A-RELEASE-RQ, then the answer awaited
  // (a collision answered), then the close.
  void Release();
  // Reads the A-ASSOCIATE-AC whose type byte was read; 1 when it accepts a context (the
  // association established), else 0 (released, aborted or closed).
  int TakeAnswer(uint8_t type);
  // After an answer that accepted no context: waits for the peer's release (or abort,
  // or close) and answers it.
  void AwaitPeerRelease();
  // The deadline runs and is past.
  bool DeadlinePassed() const;
  // A time-out or TLS refusal was told and nothing has been read since: the reads that
  // follow it on the same link are not told again.
  bool FailureTold = false;
};
