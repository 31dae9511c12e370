#pragma once
// The forwarding gateway: a listener that hands every accepted connection to a relay
// thread of its own, which opens a matching association to one fixed remote node and
// relays every request and response between the two. Outwards it proposes every abstract
// syntax the peer may send on; each request travels on the context of its own SOP class,
// each response returns on its request's context. The gateway letter adds one
// alteration: the print-management classes (p, which send everything on the first),
// patient-identity repair (f, F), or C-MOVE destinations redirected to the gateway with a
// return gateway (b).
//
// GatewayListen itself is declared with the other modes in Modes.h.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/DICOMObject.h"
#include "net/Socket.h"
#include "tool/Modes.h"

// Process-wide settings of the b modes. Written before any thread starts, then only
// read; ReturnStarted is the one value relays change, by an atomic test-and-set.
//
// The title that replaces C-MOVE destinations; empty turns the replacement off.
extern char GatewayTitle[17];
// Port the return gateway listens on; empty turns the return gateway off.
extern char ReturnListenPort[kGatewayTextCapacity];
// Port the return gateway connects to, on the host named in the destination title.
extern char ReturnRemotePort[kGatewayTextCapacity];
// 1 once a return gateway has been started; never cleared.
extern std::atomic<int> ReturnStarted;
// Non-zero (-y): each relay negotiates upstream with exactly the caller's contexts
// before it answers the caller, and answers each context as the remote did.
extern int TransparentGateway;

// Stack sizes of the threads the gateway starts.
constexpr size_t kRelayStackSize = 0x80000;          // one relay
constexpr size_t kReturnListenerStackSize = 0x8000;  // the return gateway's listener

// The block handed from a listener to each of its relay threads; every relay gets its
// own copy, taken when its connection was accepted.
struct GatewayParameters {
  char ListenPort[kGatewayTextCapacity];
  char RemoteHost[kGatewayTextCapacity];
  char RemotePort[kGatewayTextCapacity];
  int32_t TraceLevel;
  // The accepted connection, owned by the relay; 0: the relay accepts on ListenPort.
  int32_t SocketHandle;
  // One of e E p P f F b B.
  int32_t Letter;
  // 1 for the return gateway: it accepts on the remote node's terms and connects on the
  // callers' (TransportSide::kReturnListen and ReturnRemote); 0 for the gateway itself.
  int32_t Mirrored;
};

// Fills a block (no socket yet). 0, and a line on standard error naming the text, when
// a text does not fit its 63 characters.
int FillGatewayParameters(GatewayParameters& block, const char* listenPort, const char* host, const char* port,
                          int traceLevel, int letter);

// Opens the gateway's listening socket on `port`; 0, after the gateway's "failed to
// listen" line, when it cannot.
int OpenGatewayListener(Socket& listener, const char* port);
// Accepts on `listener` (already listening) and hands each connection to a relay thread
// with its own copy of `block`; returns 0 once an accept fails.
int GatewayServe(Socket& listener, const GatewayParameters& block);

// The body of one relay thread: serves the association on block.SocketHandle (which it
// owns and closes) until either side ends it. Returns 1 when the incoming association
// was accepted, else 0; the listener does not use the result.
int GatewayRelay(const GatewayParameters& block);

// The repair of the f modes, printing on standard output: a missing Patient's Name
// becomes "NO NAME" and a NUL, a missing or too short Patient ID "00000000", and a
// Patient ID of 10 characters from "00" or of 8 from "0" above 1000000 loses its
// leading zeros. Returns 1; 0 without an object.
int FixPatientIdentity(DICOMObject* data);
