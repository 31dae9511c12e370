#pragma once
// The repeat form of the servers (-se, -ss and -sc without -1): one listening socket for
// the life of the process and a thread for every connection, so that no peer, however
// slow or silent, keeps the others waiting. A connection first completes its TLS
// handshake, if any, and delivers its whole A-ASSOCIATE-RQ (within the association
// time-out: PDU_Service::kServerAssociationTimeOut seconds unless -w says) while holding
// nothing the others need; then it waits its turn among at most ServerConcurrency
// associations served at once (in the order the requests became whole), and is
// negotiated and served.
//
// A step that prints writes each of its messages or dumps as one block (one stdio call,
// or flockfile around the lines), so that the blocks of associations served at the same
// time never mix.

#include "tool/ToolEngine.h"

// Printed, with the port, when a server cannot listen on ListenPort.
extern const char kCannotListenFormat[];

// One step of an association on `engine`, which holds it.
using AssociationStep = void (*)(ToolEngine& engine);

// Serves every connection on ListenPort: `serve` once the association is negotiated,
// then, with its turn given to the next (waiting for the peer to go must not hold up
// the others), `end` when there is one and the engine's release and close. `prepare`,
// when there is one, readies each engine before its request is negotiated (a policy of
// acceptance of its own). With `refuseBeyondLimit` a request that finds ServerConcurrency
// associations being served is rejected (local limit exceeded) instead of waiting. Returns 0 only when it cannot listen
// (it has then printed kCannotListenFormat); associations still being served end with the process.
int ServeRepeatedly(AssociationStep serve, AssociationStep end, AssociationStep prepare = nullptr,
                    bool refuseBeyondLimit = false);
