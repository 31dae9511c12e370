#pragma once
// The upper layer's state machine as data: for each state an association can wait in and
// each event that can happen there, the action the engine takes. The engine reads one
// PDU (or meets a close or a time-out), names it as an Event, looks up its action here
// and carries it out; a pair the table does not list is a PDU the state does not expect.
//
// The engine is synchronous, so the states it only passes through on its way (an answer
// being made, a connection being opened, a release answer being sent) are no rows of
// their own: their actions end in the state the engine then waits in.

#include <cstdint>

enum class UlState {
  kSta1,   // idle, no connection
  kSta2,   // connection open, waiting for an A-ASSOCIATE-RQ (ARTIM running)
  kSta5,   // A-ASSOCIATE-RQ sent, waiting for the answer
  kSta6,   // established
  kSta7,   // A-RELEASE-RQ sent, waiting for the answer
  kSta10,  // release collision, acceptor: waiting for the answer to ours
  kSta11,  // release collision, requestor: ours answered, waiting for the answer to ours
  kSta13,  // an A-ASSOCIATE-RJ sent: waiting for the peer's close (ARTIM running)
  // Our A-RELEASE-RP or A-ABORT sent: waiting for the peer's close (ARTIM running), and
  // nothing more goes out.
  kSta13Quiet,
};

enum class UlEvent {
  kAssociateAC,   // A-ASSOCIATE-AC PDU
  kAssociateRJ,   // A-ASSOCIATE-RJ PDU
  kAssociateRQ,   // A-ASSOCIATE-RQ PDU
  kPData,         // P-DATA-TF PDU
  kReleaseRQ,     // A-RELEASE-RQ PDU
  kReleaseRP,     // A-RELEASE-RP PDU
  kAbort,         // A-ABORT PDU
  kClosed,        // the peer closed the connection (or it broke)
  kTimerExpired,  // the ARTIM timer, or the wait for an answer, ran out
  kUnrecognized,  // a PDU of no known type
  kInvalid,       // a known PDU whose fields cannot be right
};

enum class UlAction {
  kAE3,   // the request accepted: established
  kAE4,   // the request rejected: close
  kAE6,   // a request to examine: answer it (accept or reject)
  kDT2,   // message data: take it
  kAR2,   // the peer asks for release: answer it, wait for the close
  kAR3,   // our release answered: close
  kAR6,   // data while our release is under way: dropped
  kAR8,   // release collision: answer the peer (requestor) or await its answer (acceptor)
  kAR10,  // collision, acceptor: ours answered; answer the peer's, wait for the close
  kAA1,   // A-ABORT from the service user, wait for the close
  kAA2,   // close
  kAA3,   // the peer aborted: close
  kAA4,   // the connection went: nothing to send
  kAA6,   // ignore the PDU
  kAA7,   // A-ABORT from the service provider, go on waiting for the close
  kAA8,   // A-ABORT from the service provider, wait for the close
};

// The action of `event` in `state`; the pairs without a row are AA-8.
UlAction ActionFor(UlState state, UlEvent event);

// A-ABORT source and reason values.
const uint8_t kAbortSourceUser = 0;
const uint8_t kAbortSourceProvider = 2;
const uint8_t kAbortReasonNone = 0;
const uint8_t kAbortReasonUnrecognizedPDU = 1;
const uint8_t kAbortReasonUnexpectedPDU = 2;
const uint8_t kAbortReasonInvalidParameter = 6;

// The reason a provider's A-ABORT (AA-7, AA-8) gives for `event`.
uint8_t ProviderAbortReason(UlEvent event);

// The event of a received PDU type byte (kUnrecognized for no known type).
UlEvent EventOfPDUType(uint8_t type);
