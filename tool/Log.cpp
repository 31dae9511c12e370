/*
 * Prints timestamped lines on standard error and turns an association's traffic into them. Bytes
 * of both directions pass through a Stream's Feed, which follows PDU and PDV boundaries across
 * calls and counts data-set bytes. Command stores each request with the byte total and time at
 * that moment; the matching final response takes it out again and prints one line from the
 * differences. LogAssociation builds its line from the request and answer held in the engine.
 * Command, LogAssociation and LogLine do not test ToolLogLevel, so the choice to log at all is
 * their caller's.
 */
#include "tool/Log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <strings.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "dimse/CommandSet.h"
#include "dimse/QueryRetrieve.h"
#include "dimse/StatusWords.h"
#include "tool/ToolEngine.h"
#include "ul/AssociationWords.h"

LogLevel ToolLogLevel = LogLevel::kOff;

namespace {

const char* LevelWord(LogLevel level) { return level == LogLevel::kDebug ? "debug" : "info"; }

// PDU and PDV headers: type, reserved, 4-byte length; 4-byte length, context ID,
// message control header (bit 0: command, bit 1: last fragment).
constexpr size_t kPDUHeader = 6;
constexpr size_t kPDVHeader = 6;
constexpr uint8_t kPDataType = 0x04;
constexpr uint8_t kRejectType = 0x03;
constexpr uint8_t kAbortType = 0x07;
constexpr unsigned char kCommandFragment = 0x01;

// Each byte is widened before its shift, because a byte promoted to int could be shifted into the
// sign bit. Bytes 00 00 40 00 give 16384.
uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Trailing zero bytes and spaces are cut, since a UID value may carry padding to an even length
// that would otherwise end up in the log line.
std::string UIDText(const UID& uid) {
  std::string text(uid.Chars() ? uid.Chars() : "", uid.CharCount());
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// On false, `level` keeps the value it had. `text` must not be null, as its first character is
// read at once.
bool ParseLogLevel(const char* text, LogLevel& level) {
  if (!*text || strcasecmp(text, "info") == 0) {
    level = LogLevel::kInfo;
    return true;
  }
  if (strcasecmp(text, "debug") == 0) {
    level = LogLevel::kDebug;
    return true;
  }
  return false;
}

void LogLine(LogLevel level, const std::string& text) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[40];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // The date and time take 19 characters, which leaves 21 of the 40 for the milliseconds; 45678
  // microseconds become ".045".
  snprintf(stamp + n, sizeof stamp - n, ".%03d", static_cast<int>(now.tv_usec / 1000));
  std::string line = std::string(stamp) + " " + LevelWord(level) + ": " + text + "\n";
  // One lock for the whole process keeps lines of different threads from mixing. The time is taken
  // before the lock, so two lines written close together can appear slightly out of time order.
  static std::mutex writing;
  std::lock_guard<std::mutex> lock(writing);
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

std::string AddressText(const void* address) {
  const sockaddr* a = static_cast<const sockaddr*>(address);
  char text[INET6_ADDRSTRLEN] = "";
  if (a->sa_family == AF_INET) {
    const sockaddr_in* v4 = static_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (a->sa_family == AF_INET6) {
    const sockaddr_in6* v6 = static_cast<const sockaddr_in6*>(address);
    // An IPv4 caller of a dual-stack listener shows as the IPv4 address it is.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      // A mapped address is ::ffff:a.b.c.d, so the IPv4 address is the last 4 of its 16 bytes.
      inet_ntop(AF_INET, v6->sin6_addr.s6_addr + 12, text, sizeof text);
      return std::string(text) + ":" + std::to_string(ntohs(v6->sin6_port));
    }
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    // The brackets keep the port's colon apart from those of the address.
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return "an unknown address";
}

std::string PeerOfHandle(int handle) {
  // sockaddr_storage has room for either address family, so getpeername cannot cut an IPv6 peer
  // short.
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (handle <= 0 || getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return std::string();
  return AddressText(&peer);
}

std::string TitleText(const char* title) {
  // A title that fills all 16 bytes has no terminator, so the length search must stop there.
  std::string text(title, strnlen(title, 16));
  size_t end = text.find_last_not_of(' ');
  // A title of spaces alone finds no last character and is erased from position 0, which leaves it
  // empty.
  text.erase(end == std::string::npos ? 0 : end + 1);
  size_t begin = text.find_first_not_of(' ');
  return begin == std::string::npos ? std::string() : text.substr(begin);
}

// A state machine over the byte stream: calls may end anywhere, even inside a header, so all
// progress is kept in members. Each round of the loop completes a header or consumes body bytes,
// and one call may cover several PDUs.
void WireLog::Stream::Feed(const unsigned char* bytes, size_t count, const char* way) {
  while (count > 0) {
    if (!InPDU) {
      // Takes only what the header still lacks: with 4 bytes kept from the last call, 2 more are
      // read and the rest is left for the body.
      size_t take = std::min(count, kPDUHeader - HeaderGot);
      std::copy(bytes, bytes + take, Header + HeaderGot);
      HeaderGot += take;
      bytes += take;
      count -= take;
      if (HeaderGot < kPDUHeader) return;
      HeaderGot = 0;
      Type = Header[0];
      // The length starts at index 2, after the type and the reserved byte, and counts the body
      // without this header.
      PDURemaining = BigEndian32(Header + 2);
      InPDU = true;
      // What an earlier PDU left behind must go, or its body bytes and PDV position would be
      // applied to this one.
      BodyGot = 0;
      PDVHeaderGot = 0;
      PDVRemaining = 0;
      if (Logging(LogLevel::kDebug))
        LogLine(LogLevel::kDebug, std::string(way) + " " + PDUTypeName(Type) + " (type " + std::to_string(Type) +
                                      "), " + std::to_string(PDURemaining) + " bytes");
    }
    if (PDURemaining > 0) {
      size_t take = std::min<size_t>(count, PDURemaining);
      if (Type == kPDataType) {
        // The PDVs of the part taken.
        size_t left = take;
        const unsigned char* p = bytes;
        while (left > 0) {
          if (PDVRemaining == 0) {
            size_t h = std::min(left, kPDVHeader - PDVHeaderGot);
            std::copy(p, p + h, PDVHeader + PDVHeaderGot);
            PDVHeaderGot += h;
            p += h;
            left -= h;
            // The PDV header goes on in a later call; what was copied stays in PDVHeader.
            if (PDVHeaderGot < kPDVHeader) break;
            PDVHeaderGot = 0;
            uint32_t length = BigEndian32(PDVHeader);
            // The PDV length includes the context ID and the control header, both already read: a
            // length of 102 leaves 100 value bytes. The test for 2 keeps a shorter length from
            // wrapping round to a huge count.
            PDVRemaining = length >= 2 ? length - 2 : 0;
            PDVIsData = (PDVHeader[5] & kCommandFragment) == 0;
            continue;
          }
          size_t v = std::min<size_t>(left, PDVRemaining);
          if (PDVIsData) DataSetBytes += v;
          PDVRemaining -= static_cast<uint32_t>(v);
          p += v;
          left -= v;
        }
      } else if (Type == kRejectType || Type == kAbortType) {
        // Only the first four body bytes are kept; further ones are still consumed below, so the
        // stream stays in step.
        for (size_t i = 0; i < take && BodyGot < sizeof Body; ++i) Body[BodyGot++] = bytes[i];
      }
      PDURemaining -= static_cast<uint32_t>(take);
      bytes += take;
      count -= take;
    }
    // Also reached right after the header when a PDU has no body. Reasons are printed only if all
    // four body bytes came, so words are never made from old or absent values.
    if (PDURemaining == 0) {
      InPDU = false;
      if (Type == kAbortType && BodyGot == sizeof Body && Logging(LogLevel::kInfo))
        LogLine(LogLevel::kInfo, std::string(way) + " A-ABORT: " + AbortWords(Body[2], Body[3]));
      if (Type == kRejectType && BodyGot == sizeof Body && Logging(LogLevel::kDebug))
        LogLine(LogLevel::kDebug, std::string(way) + " A-ASSOCIATE-RJ: " + RejectWords(Body[1], Body[2], Body[3]));
    }
  }
}

void WireLog::Command(DICOMObject* command, bool sent) {
  if (!command || !command->GetVR(CommandTag::kGroup, CommandTag::kCommandField)) return;
  uint16_t field = CommandFieldOf(command);
  // A cancel has no response of its own, so an entry for it would wait in vain and take up a
  // place.
  if (field == Command::kCCancelRQ) return;
  if ((field & Command::kResponseBit) == 0) {
    // Some requests name their class as the requested one instead of the affected one, so that is
    // the fallback.
    UID sopClass = UIDValueOf(command->GetVR(CommandTag::kGroup, CommandTag::kAffectedSOPClassUID));
    if (sopClass.CharCount() == 0)
      sopClass = UIDValueOf(command->GetVR(CommandTag::kGroup, CommandTag::kRequestedSOPClassUID));
    UID instance = UIDValueOf(command->GetVR(CommandTag::kGroup, CommandTag::kAffectedSOPInstanceUID));
    // Entries are appended in order, so the first is the oldest.
    if (Waiting.size() >= kMaxOutstanding) Waiting.erase(Waiting.begin());
    Waiting.push_back({sent, command->GetUInt16(CommandTag::kGroup, CommandTag::kMessageID), field, sopClass, instance,
                       DataSetBytes(), 0, std::chrono::steady_clock::now()});
    return;
  }
  // A response travels the other way from its request.
  uint16_t answered = command->GetUInt16(CommandTag::kGroup, CommandTag::kMessageIDBeingRespondedTo);
  // Each side numbers its own messages, so the same ID can be waiting in both directions; the
  // direction and the command field settle which request is meant.
  auto request = std::find_if(Waiting.begin(), Waiting.end(), [&](const Outstanding& o) {
    return o.SentByUs != sent && o.MessageID == answered && (o.Field | Command::kResponseBit) == field;
  });
  if (request == Waiting.end()) return;
  uint16_t status = command->GetUInt16(CommandTag::kGroup, CommandTag::kStatus);
  // A pending response is only counted; the request stays until its final status.
  if (IsPendingStatus(status)) {
    ++request->Pending;
    return;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - request->Start);
  std::string line = CommandName(request->Field);
  line.resize(line.size() - 3);  // the operation, without "-RQ"
  // The words describe the request: when the response was sent, the request was received.
  line += std::string(sent ? " (received)" : " (sent)") + " of " + SOPClassName(request->SOPClass);
  if (request->Instance.CharCount() != 0) line += ", instance " + UIDText(request->Instance);
  // The byte total is shared by the association, so data of messages that overlap this one is
  // counted in as well.
  line += ", " + std::to_string(DataSetBytes() - request->BytesAtStart) + " bytes";
  if (request->Pending) line += ", " + std::to_string(request->Pending) + " pending";
  line += ": " + StatusWords(status) + ", " + std::to_string(ms.count()) + " ms";
  // Erasing invalidates `request`, so the line has to be complete by now.
  Waiting.erase(request);
  LogLine(LogLevel::kInfo, line);
}

void LogAssociation(PDU_Service& engine, const std::string& peer, bool incoming, const std::string& outcome) {
  AAssociateRQ& request = engine;
  AAssociateAC& answer = engine;
  std::string line = std::string("association ") + (incoming ? "from " : "to ") + peer + ", " +
                     TitleText(request.CallingApTitle) + " to " + TitleText(request.CalledApTitle) + ": " + outcome;
  // A class proposed on several contexts is named once: accepted when any of them was.
  std::vector<std::string> accepted, proposed;
  std::vector<std::pair<std::string, uint8_t>> refused;
  auto has = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (uint32_t i = 0; i < request.PresContexts.Count(); ++i) {
    PresentationContext& context = request.PresContexts[i];
    std::string name = SOPClassName(context.AbsSyntax.Value);
    if (!has(proposed, name)) proposed.push_back(name);
    // An answer is paired with its proposal by context ID, and the class name comes from the
    // proposal.
    for (uint32_t j = 0; j < answer.PresContexts.Count(); ++j) {
      PresentationContextAccept& given = answer.PresContexts[j];
      if (given.PresentationContextID != context.PresentationContextID) continue;
      if (given.Result == kContextAccepted && !has(accepted, name)) accepted.push_back(name);
      if (given.Result != kContextAccepted) refused.emplace_back(name, given.Result);
      break;
    }
  }
  auto list = [](const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
  };
  // A class refused on one context but accepted on another is left out here. The same class with
  // the same reason is listed once, with different reasons once for each.
  std::vector<std::string> refusedOnly;
  for (const auto& r : refused)
    if (!has(accepted, r.first) && !has(refusedOnly, r.first + " (" + ContextResultWords(r.second) + ")"))
      refusedOnly.push_back(r.first + " (" + ContextResultWords(r.second) + ")");
  if (answer.PresContexts.Count() == 0)
    line += "; proposed " + list(proposed);
  else
    line += "; accepted " + (accepted.empty() ? std::string("no context") : list(accepted)) +
            (refusedOnly.empty() ? std::string() : "; refused " + list(refusedOnly));
  LogLine(LogLevel::kInfo, line);
}
