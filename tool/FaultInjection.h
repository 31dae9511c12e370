#pragma once
// Fault injection (-n:SETTING,...): the servers and the gateway misbehave on demand, so
// that a sender can be tested against an archive that answers with failures, waits,
// refuses, aborts, hangs up or crawls. The settings are parsed once; every association
// served holds a FaultInjector that decides, at each point of the protocol, whether a
// fault is due, and says so on standard error in the one line of ReportFault.

#include <chrono>
#include <cstdint>
#include <string>

// Where an abort or a close is injected.
enum class FaultPoint { kNone, kAccept, kData, kResponse, kRelease };

// What the engine does at a point instead of going on.
enum class FaultAction { kNone, kAbort, kClose };

struct FaultSettings {
  bool Given = false;
  // The status every chosen response carries instead of its own; -1 for none.
  int32_t Status = -1;
  uint32_t DelayMs = 0;
  uint32_t DelayAcceptMs = 0;
  bool Reject = false;
  uint8_t RejectResult = 0;
  uint8_t RejectSource = 0;
  uint8_t RejectReason = 0;
  FaultPoint Abort = FaultPoint::kNone;
  FaultPoint Close = FaultPoint::kNone;
  uint64_t BytesPerSecond = 0;
  // Only every Every-th association or message (0: each), only from the After-th on.
  uint64_t Every = 0;
  uint64_t After = 0;
};

// The settings of -n:, written by the command line before any server starts.
extern FaultSettings InjectedFaults;

// Parses "SETTING,SETTING,..." into `settings` (marked Given). False, with `error`
// naming the setting that was not understood, for anything else.
bool ParseFaultSettings(const char* text, FaultSettings& settings, std::string& error);

// Is a failure: not success, a warning (0001, Bxxx), pending or cancel.
bool IsFailureStatus(uint16_t status);

// Standard error, one line: "fault: WHAT at WHERE, association A, message M" (message 0:
// the fault belongs to the association, not to one of its messages).
void ReportFault(const char* what, const char* where, uint64_t association, uint64_t message);

// The fault decisions of one association. Associations and messages (the requests
// received) are numbered across the process, so that every=/after= count them all,
// whichever thread serves them.
class FaultInjector {
 public:
  // Makes the decisions of InjectedFaults when -n: was given; until then, and without
  // -n:, nothing is ever injected.
  void Enable();
  bool Enabled() const { return Active; }

  // The request was read: numbers the association and waits delay-accept. True, with
  // the reject's fields, when the request is to be rejected.
  bool AtRequest(uint8_t& result, uint8_t& source, uint8_t& reason);
  // Right after the A-ASSOCIATE-AC.
  FaultAction AtAccept();
  // A request command arrived: numbers the message.
  void MessageArrived();
  // A data-set fragment of the message in hand arrived (decided once per message).
  FaultAction AtData();
  // Before a response goes out: waits delay=, puts the injected status into `status`
  // of a final response (`final`), and tells whether the response is replaced by an
  // abort or a close.
  FaultAction AtResponse(uint16_t& status, bool final);
  // Will the final response to the message in hand carry an injected failure status?
  // (A server that keeps objects then keeps nothing.)
  bool FailsMessage() const;
  // The peer asked for release.
  FaultAction AtRelease();
  // The rate the connection is held to (bytes per second); 0 for no limit.
  uint64_t BytesPerSecond() const { return SlowChosen ? Settings->BytesPerSecond : 0; }

  // Holds a connection of BytesPerSecond() to that rate: Limit cuts a transfer of
  // `count` bytes to the size of one step, Pace waits until `count` more bytes are due.
  uint32_t Limit(uint32_t count) const;
  void Pace(uint32_t count);

 private:
  bool Chosen(uint64_t number) const;
  FaultAction Cut(FaultPoint point, bool chosen, uint64_t message);

  const FaultSettings* Settings = nullptr;
  bool Active = false;
  uint64_t Association = 0;
  bool AssociationChosen = false;
  bool SlowChosen = false;
  uint64_t Message = 0;
  bool DataDecided = false;
  // The token bucket of slow=: bytes moved since Start.
  std::chrono::steady_clock::time_point Start{};
  uint64_t Moved = 0;
};
