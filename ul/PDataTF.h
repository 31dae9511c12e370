#pragma once
// The P-DATA-TF PDU (type 4) and the message buffer of one association.
//
// Sending: the encoder writes a whole message into MsgBuffer's output; Write cuts it
// into fragments, one per PDU. Receiving: Read moves fragment data onto MsgBuffer's input
// until the last fragment of a message has arrived (MsgStatus 1); the decoder then reads
// the message from MsgBuffer.

#include <cstdint>

#include "encoding/Buffer.h"

// Message control header bits of a fragment.
const uint8_t kMsgHeaderCommand = 0x01;
const uint8_t kMsgHeaderLast = 0x02;
// Message bytes per fragment when the peer allows at least a 4102-byte PDU length.
const uint32_t kMaxFragmentData = 4096;
// Sent PDUs are gathered into flushes of about this many bytes.
const uint32_t kPDataGatherBytes = 64 * 1024;
// A received message larger than this cannot be counted and is refused.
const uint64_t kMaxMessageBytes = 0xFFFFFFFFu;

class PDataTF {
 public:
  static constexpr uint8_t kPDUType = 0x04;
  PDataTF() = default;
  virtual ~PDataTF() = default;
  PDataTF(const PDataTF&) = delete;
  PDataTF& operator=(const PDataTF&) = delete;

  // Sends all of MsgBuffer's output as fragments of at most kMaxFragmentData bytes (less
  // when PeerMaxLength is below 4102), each in a PDU of its own, with the outgoing
  // PresentationContextID and MsgHeader (its last-fragment bit set on the last one).
  // MsgBuffer's output is empty afterwards, Length as before. Returns 1; 0 (nothing
  // sent, the message dropped) when PeerMaxLength leaves no room for message bytes. An
  // empty message sends nothing. The PDUs are flushed in batches of about
  // kPDataGatherBytes; the bytes on the wire are the same as with one send per PDU.
  int Write(Buffer& stream);
  // Consumes fragments of the current PDU onto MsgBuffer's input, reading a new PDU
  // header (after its type byte) when Length is 0. Returns 1 with MsgStatus 1 at the
  // last fragment of a message (fragments after it stay for the next call), or 1 with
  // MsgStatus 0 when the PDU ended first. Returns 0 when a read failed or a fragment is
  // malformed; the partial message is then dropped and Length is 0.
  int Read(Buffer& stream);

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

 private:
  // Empties the message buffer and the counts after a failed receive.
  int DropMessage();
};
