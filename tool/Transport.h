#pragma once
// The transport settings of the tool's modes: TLS (-z), time-outs (-w), the PDU length
// (-u) and the listen address (-b). They are plain process-wide values like the other
// settings (Settings.h): whatever reads a command line sets them with the Take...
// functions before any mode starts, then PrepareTransport makes what they need, and
// every engine and listener of the modes takes them from here. With none of the options
// given, everything stays as in the base: plain TCP, the engine's own waits and PDU
// length, every address.
//
// A program has two sides: the connections it opens (the clients, the gateway towards
// its remote node: "remote") and those it accepts (the servers, the gateway's callers:
// "listen"). -z settings apply to both sides unless prefixed with one of them.

#include <cstdint>
#include <memory>
#include <string>

#include "net/Socket.h"
#include "net/Tls.h"
#include "ul/PDU_Service.h"

enum class TransportSide {
  kRemote,        // connections opened
  kListen,        // connections accepted
  kReturnListen,  // the gateway's return gateway accepts from the remote node's side...
  kReturnRemote,  // ...and opens towards the side of the gateway's callers
};

struct TlsSide {
  bool Enabled = false;
  TlsSettings Settings;
  std::shared_ptr<TlsContext> Context;  // made by PrepareTransport
};

// A time-out the command line did not give.
constexpr int kTimeOutNotGiven = -1;
// The range of -u.
constexpr uint32_t kSmallestPDULength = 1024;
constexpr uint32_t kLargestPDULength = 16 * 1024 * 1024;

struct TransportSettings {
  TlsSide Remote;
  TlsSide Listen;
  // The return gateway plays the sides the other way round: it accepts what the remote
  // side speaks and opens what the callers speak (made only for the b gateway).
  std::shared_ptr<TlsContext> ReturnListenContext;
  std::shared_ptr<TlsContext> ReturnRemoteContext;
  // Seconds, or kTimeOutNotGiven.
  int ConnectSeconds = kTimeOutNotGiven;
  int AssociationSeconds = kTimeOutNotGiven;
  int DimseSeconds = kTimeOutNotGiven;
  // The maximum PDU length announced, sent and accepted; 0 when not given.
  uint32_t MaxPDULength = 0;
  // Where servers and the gateway listen; "" for every address.
  std::string ListenAddress;

  bool TimeOutsGiven() const { return ConnectSeconds != kTimeOutNotGiven; }
};

extern TransportSettings Transport;

// The option values, from the option's fourth character on; `name` is the option as
// written ("-z") for the messages. Each returns false, after a line on standard error
// naming the option, for a value it cannot take (the settings then stay as they were).
bool TakeTlsOption(const char* value, const char* name);
bool TakeTimeOutOption(const char* value, const char* name);
bool TakePDULengthOption(const char* value, const char* name);
bool TakeListenAddressOption(const char* value, const char* name);

// Makes the TLS contexts of the sides a mode uses (`opens`: it makes connections;
// `accepts`: it takes them; `returns`: it may start a return gateway). False, after a
// line on standard error ("TLS: ..."), when one cannot be made.
bool PrepareTransport(bool opens, bool accepts, bool returns);

// Gives an engine the settings of one side: TLS, the time-outs given (an accepting side
// waits kServerAssociationTimeOut for a request without -w), the PDU length, and for
// an accepting side the listen address.
void ApplyTransport(PDU_Service& engine, TransportSide side);
// Gives a listening socket the listen address.
void ApplyListenAddress(Socket& listener);

// The lines the tool prints when a wait ran out (with -w only) and when a handshake
// failed.
void PrintWaitRanOut(PDU_Service::Wait wait, int seconds);
void PrintHandshakeFailed(const char* reason);
