#pragma once
// The P-DATA-TF PDU (type 4) and the message buffer of one association.
//
// Sending: the encoder writes a whole message into MsgBuffer's output; Write cuts it
// into fragments, one per PDU. Receiving: Read moves fragment data onto MsgBuffer's input
// until the last fragment of a message has arrived (MsgStatus 1); the decoder then reads
// the message from MsgBuffer.

#include <cstdint>

#include "encoding/Buffer.h"
#include "ul/LargeValueFinder.h"
#include "ul/ValueReserve.h"

// Message control header bits of a fragment.
const uint8_t kMsgHeaderCommand = 0x01;
const uint8_t kMsgHeaderLast = 0x02;
// Message bytes per fragment when the peer allows at least a 4102-byte PDU length.
const uint32_t kMaxFragmentData = 4096;
// Sent PDUs are gathered into sends of about this many bytes.
const uint32_t kPDataGatherBytes = 1024 * 1024;
// A received message larger than this cannot be counted and is refused.
const uint64_t kMaxMessageBytes = 0xFFFFFFFFu;

// Results of PDataTF::Read.
enum PDataReadResult : int {
  // The stream ended, or a read of it failed, before the PDU's bytes came.
  kPDataCutShort = -1,
  // The bytes came but make no message: a malformed fragment, a PDU or message too long
  // to count, or one there is no memory for.
  kPDataUnusable = 0,
  kPDataRead = 1,
};

class PDataTF {
 public:
  static constexpr uint8_t kPDUType = 0x04;
  PDataTF() = default;
  virtual ~PDataTF() = default;
  PDataTF(const PDataTF&) = delete;
  PDataTF& operator=(const PDataTF&) = delete;

  // Sends all of MsgBuffer's output as fragments of at most kMaxFragmentData bytes (or
  // what MaxSentLength allows; less when PeerMaxLength is lower), each in a PDU of its own, with the outgoing
  // PresentationContextID and MsgHeader (its last-fragment bit set on the last one).
  // MsgBuffer's output is empty afterwards, Length as before. Returns 1; 0 (nothing
  // sent, the message dropped) when PeerMaxLength leaves no room for message bytes, and
  // 0 when a send failed (nothing more of the message was sent). An empty message sends
  // nothing. The PDUs go out in batches of about kPDataGatherBytes, their headers and
  // the message's own bytes gathered by the stream (WritePieces); the bytes on the wire
  // are the same as with one send per PDU. With `endsMessage` false no fragment carries
  // the last-fragment bit: more of the message follows later.
  int Write(Buffer& stream, bool endsMessage = true);
  // Consumes fragments of the current PDU onto MsgBuffer's input, reading a new PDU
  // header (after its type byte) when Length is 0. kPDataRead with MsgStatus 1 at the
  // last fragment of a message (fragments after it stay for the next call), or with
  // MsgStatus 0 when the PDU ended first. A PDU longer than MaxReceivedLength is
  // kPDataUnusable. On a failure (kPDataCutShort, kPDataUnusable)
  // the partial message is dropped and Length is 0. A large value of a data set arrives
  // in an input chunk of its own (see LargeValueFinder).
  PDataReadResult Read(Buffer& stream);
  // Drops the message being received or sent, with the PDU bytes still unconsumed.
  void DiscardMessage();
  // Message bytes Write puts in each fragment but the last; 0 when none fit the peer's
  // PDUs. A message sent in pieces that are multiples of it goes out in the fragments
  // it would have had sent whole.
  uint32_t SentFragmentBytes() const;

  uint8_t ItemType = kPDUType;
  uint8_t Reserved1 = 0;
  // Sending: PDU length of the fragment being written. Receiving: bytes of the current
  // PDU not yet consumed; 0 means the next byte of the stream is a PDU type.
  int32_t Length = 0;
  // The message being sent or received.
  LinkedBuffer MsgBuffer;
  // 1 when the last fragment of the message in MsgBuffer has arrived.
  int32_t MsgStatus = 0;
  // The fragment (PDV) being written or the last one read.
  struct PDVHeader {
    uint32_t Length = 0;
    uint8_t PresentationContextID = 0;
    uint8_t MsgHeader = 0;
  } PDV;
  // Outgoing context ID and control header, set before Write; after a receive the ID of
  // the last fragment read.
  uint8_t PresentationContextID = 0;
  uint8_t MsgHeader = 0;
  // The peer's announced maximum PDU length (0: none); fragments shrink to fit it.
  uint32_t PeerMaxLength = 0;
  // Longest PDU length sent; 0: fragments of kMaxFragmentData bytes.
  uint32_t MaxSentLength = 0;
  // A received PDU longer than this (its PDU length) is refused unread; 0: none is.
  uint32_t MaxReceivedLength = 0;
  // Set false while message bytes are taken as they arrive: large values then get no
  // chunks of their own (their memory would be sized for the whole value).
  bool PlaceValues = true;
  // Where the memory of large values comes from first, when set (not owned); what it
  // cannot give is asked of the system.
  ValueReserve* ValueMemory = nullptr;

 protected:
  // The encoding code (100, 101, 102) of the transfer syntax accepted for a presentation
  // context, 0 when unknown; it lets large values of received data sets be placed.
  virtual int MessageSyntaxCode(uint8_t id);

 private:
  // Empties the message buffer and the counts after a failed receive; returns `result`.
  PDataReadResult DropMessage(PDataReadResult result);
  // Moves `n` fragment bytes from the stream onto the message buffer's input, a large
  // value into an input chunk of its own.
  PDataReadResult GatherFragment(Buffer& stream, uint32_t n);
  // Move up to `n` bytes, plain ones or those of the value under way, and count them in
  // `moved`.
  PDataReadResult GatherPlain(Buffer& stream, uint32_t n, uint32_t fragmentLeft, uint32_t& moved);
  PDataReadResult GatherValue(Buffer& stream, uint32_t n, uint32_t& moved);
  // A chunk for the large value that begins here; false when there is no memory for it.
  bool StartValue();
  // What the message buffer's open input chunk takes, while one is open.
  enum class Into { kNothing, kPlain, kValue };
  bool GatheringInto(Into what) const { return Gathering == what && MsgBuffer.OpenInputRoom() != 0; }
  // No more bytes go into the open input chunk.
  void StopGathering();
  // The message is whole or gone: the next fragment begins a new one.
  void EndGathering();

  LargeValueFinder Finder;
  bool MessageBegun = false;  // fragments of the current message have been gathered
  uint64_t GatheredTo = 0;    // MsgBuffer.InputCount() after the last gathered bytes
  // Plain bytes of this fragment, or the large value under way.
  Into Gathering = Into::kNothing;
};
