#include "ul/UpperLayerStates.h"

#include "ul/AAssociate.h"
#include "ul/FixedPDUs.h"
#include "ul/PDataTF.h"

namespace {

using S = UlState;
using E = UlEvent;
using A = UlAction;

struct Transition {
  UlState State;
  UlEvent Event;
  UlAction Action;
};

// clang-format off
const Transition kTransitions[] = {
  // Connection open, no request yet: anything but a request is the service user's abort.
  {S::kSta2,  E::kAssociateRQ,  A::kAE6},
  {S::kSta2,  E::kAssociateAC,  A::kAA1},
  {S::kSta2,  E::kAssociateRJ,  A::kAA1},
  {S::kSta2,  E::kPData,        A::kAA1},
  {S::kSta2,  E::kReleaseRQ,    A::kAA1},
  {S::kSta2,  E::kReleaseRP,    A::kAA1},
  {S::kSta2,  E::kAbort,        A::kAA2},
  {S::kSta2,  E::kClosed,       A::kAA4},
  {S::kSta2,  E::kTimerExpired, A::kAA2},
  {S::kSta2,  E::kUnrecognized, A::kAA1},
  {S::kSta2,  E::kInvalid,      A::kAA1},
  // Our request sent, the answer awaited.
  {S::kSta5,  E::kAssociateAC,  A::kAE3},
  {S::kSta5,  E::kAssociateRJ,  A::kAE4},
  {S::kSta5,  E::kAbort,        A::kAA3},
  {S::kSta5,  E::kClosed,       A::kAA4},
  {S::kSta5,  E::kTimerExpired, A::kAA1},
  // Established.
  {S::kSta6,  E::kPData,        A::kDT2},
  {S::kSta6,  E::kReleaseRQ,    A::kAR2},
  {S::kSta6,  E::kAbort,        A::kAA3},
  {S::kSta6,  E::kClosed,       A::kAA4},
  // Our release request sent, the answer awaited.
  {S::kSta7,  E::kReleaseRP,    A::kAR3},
  {S::kSta7,  E::kReleaseRQ,    A::kAR8},
  {S::kSta7,  E::kPData,        A::kAR6},
  {S::kSta7,  E::kAbort,        A::kAA3},
  {S::kSta7,  E::kClosed,       A::kAA4},
  {S::kSta7,  E::kTimerExpired, A::kAA1},
  // Release collision, acceptor: the answer to ours awaited, the peer's answered after it.
  {S::kSta10, E::kReleaseRP,    A::kAR10},
  {S::kSta10, E::kAbort,        A::kAA3},
  {S::kSta10, E::kClosed,       A::kAA4},
  {S::kSta10, E::kTimerExpired, A::kAA1},
  // Release collision, requestor: the peer's answered, the answer to ours awaited.
  {S::kSta11, E::kReleaseRP,    A::kAR3},
  {S::kSta11, E::kAbort,        A::kAA3},
  {S::kSta11, E::kClosed,       A::kAA4},
  {S::kSta11, E::kTimerExpired, A::kAA1},
  // Waiting for the close: every PDU but an abort (and a request) is ignored.
  {S::kSta13, E::kAssociateAC,  A::kAA6},
  {S::kSta13, E::kAssociateRJ,  A::kAA6},
  {S::kSta13, E::kAssociateRQ,  A::kAA7},
  {S::kSta13, E::kPData,        A::kAA6},
  {S::kSta13, E::kReleaseRQ,    A::kAA6},
  {S::kSta13, E::kReleaseRP,    A::kAA6},
  {S::kSta13, E::kAbort,        A::kAA2},
  {S::kSta13, E::kClosed,       A::kAA2},
  {S::kSta13, E::kTimerExpired, A::kAA2},
  {S::kSta13, E::kUnrecognized, A::kAA7},
  {S::kSta13, E::kInvalid,      A::kAA6},
  // Waiting for the close after our answer or abort: whatever comes is dropped.
  {S::kSta13Quiet, E::kAssociateAC,  A::kAA6},
  {S::kSta13Quiet, E::kAssociateRJ,  A::kAA6},
  {S::kSta13Quiet, E::kAssociateRQ,  A::kAA6},
  {S::kSta13Quiet, E::kPData,        A::kAA6},
  {S::kSta13Quiet, E::kReleaseRQ,    A::kAA6},
  {S::kSta13Quiet, E::kReleaseRP,    A::kAA6},
  {S::kSta13Quiet, E::kAbort,        A::kAA2},
  {S::kSta13Quiet, E::kClosed,       A::kAA2},
  {S::kSta13Quiet, E::kTimerExpired, A::kAA2},
  {S::kSta13Quiet, E::kUnrecognized, A::kAA6},
  {S::kSta13Quiet, E::kInvalid,      A::kAA6},
};
// clang-format on

struct TypeEvent {
  uint8_t Type;
  UlEvent Event;
};

// clang-format off
const TypeEvent kTypeEvents[] = {
  {AAssociateRQ::kPDUType, E::kAssociateRQ},
  {AAssociateAC::kPDUType, E::kAssociateAC},
  {AAssociateRJ::kPDUType, E::kAssociateRJ},
  {PDataTF::kPDUType,      E::kPData},
  {AReleaseRQ::kPDUType,   E::kReleaseRQ},
  {AReleaseRP::kPDUType,   E::kReleaseRP},
  {AAbortRQ::kPDUType,     E::kAbort},
};
// clang-format on

}  // namespace

UlAction ActionFor(UlState state, UlEvent event) {
  for (const Transition& row : kTransitions)
    if (row.State == state && row.Event == event) return row.Action;
  // What the state has no row for, the peer should not have sent.
  return UlAction::kAA8;
}

uint8_t ProviderAbortReason(UlEvent event) {
  switch (event) {
    case UlEvent::kUnrecognized:
      return kAbortReasonUnrecognizedPDU;
    case UlEvent::kInvalid:
      return kAbortReasonInvalidParameter;
    default:
      return kAbortReasonUnexpectedPDU;
  }
}

UlEvent EventOfPDUType(uint8_t type) {
  for (const TypeEvent& row : kTypeEvents)
    if (row.Type == type) return row.Event;
  return UlEvent::kUnrecognized;
}
