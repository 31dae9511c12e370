#pragma once
// The logs of -i: lines in words on standard error, each written whole with its time,
// from any thread. At the info level one line per association and per message; at the
// debug level every PDU's type and length too. Off, nothing is looked at or printed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/DICOMObject.h"
#include "core/UID.h"

enum class LogLevel { kOff, kInfo, kDebug };

// The level -i chose; Off without it. Set by the entry point before any thread starts.
extern LogLevel ToolLogLevel;

// The level of an -i option's value: "" (the option alone) and "info" are Info, "debug"
// is Debug, either case. False for anything else.
bool ParseLogLevel(const char* text, LogLevel& level);

// Is a line of `level` printed?
inline bool Logging(LogLevel level) { return ToolLogLevel != LogLevel::kOff && level <= ToolLogLevel; }

// Writes "TIME LEVEL: text" to standard error as one line.
void LogLine(LogLevel level, const std::string& text);

// "127.0.0.1:104" or "[::1]:104" for a socket address (sockaddr_in or sockaddr_in6).
std::string AddressText(const void* address);
// The connected peer of a socket handle in that form; empty when there is none.
std::string PeerOfHandle(int handle);

// A title as stored in a PDU (16 bytes, space padded), without its padding.
std::string TitleText(const char* title);

class PDU_Service;

// "association from PEER, CALLING to CALLED: OUTCOME; accepted NAMES; refused NAME
// (WHY)", from the engine's request and answer (the proposed names when no answer
// went).
void LogAssociation(PDU_Service& engine, const std::string& peer, bool incoming, const std::string& outcome);

// What an association's engine saw go by, in each direction: the PDU headers (logged at
// the debug level, an A-ABORT's reason at the info level) and the data-set bytes; and the requests still waiting for
// their final response, each logged with its outcome when it comes.
class WireLog {
 public:
  // Bytes as they went out or came in, in stream order.
  void Sent(const unsigned char* bytes, size_t count) { Out.Feed(bytes, count, "sent"); }
  void Received(const unsigned char* bytes, size_t count) { In.Feed(bytes, count, "received"); }

  // A fragment of a received data set, `count` bytes, as the engine takes it. (The
  // received stream is counted here rather than as it is read: the engine reads ahead, so
  // a data set can be read before its command is decoded.)
  void ReceivedDataSetFragment(uint32_t count) { ReceivedDataSetBytes += count; }

  // A command set that went out (`sent`) or came in: a request starts a message, its
  // final response logs the message's line.
  void Command(DICOMObject* command, bool sent);

 private:
  // One direction's stream, read as PDUs and, inside P-DATA-TF, as PDVs.
  struct Stream {
    void Feed(const unsigned char* bytes, size_t count, const char* way);
    unsigned char Header[6] = {};  // PDU header, then PDV header
    size_t HeaderGot = 0;
    uint32_t PDURemaining = 0;  // body bytes of the current PDU still to come
    bool InPDU = false;
    uint8_t Type = 0;
    unsigned char Body[4] = {};  // the fixed body of a reject or abort
    size_t BodyGot = 0;
    unsigned char PDVHeader[6] = {};
    size_t PDVHeaderGot = 0;
    uint32_t PDVRemaining = 0;  // value bytes of the current PDV still to come
    bool PDVIsData = false;
    uint64_t DataSetBytes = 0;  // data-set bytes seen so far
  };
  struct Outstanding {
    bool SentByUs;
    uint16_t MessageID;
    uint16_t Field;
    UID SOPClass;
    UID Instance;
    uint64_t BytesAtStart;
    int Pending;
    std::chrono::steady_clock::time_point Start;
  };
  uint64_t DataSetBytes() const { return ReceivedDataSetBytes + Out.DataSetBytes; }
  uint64_t ReceivedDataSetBytes = 0;

  Stream Out;
  Stream In;
  // Requests wait here for their final responses; a peer that never answers cannot make
  // it grow past kMaxOutstanding (the oldest is forgotten).
  static constexpr size_t kMaxOutstanding = 64;
  std::vector<Outstanding> Waiting;
};
