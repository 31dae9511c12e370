/*
 * Turns the -n: text into one settings record, from which each association's injector decides
 * whether to delay, reject, cut, slow down or change a status. ParseFaultSettings fills a record,
 * and Enable points an injector at the global one without copying it. AtRequest numbers the
 * association and settles the choice that AtAccept and AtRelease reuse; MessageArrived must number
 * a message before AtData, FailsMessage and AtResponse judge it. Both counters are atomics shared
 * by all injectors. Waits happen inside the calls, whereas aborts and closes are returned for the
 * caller to carry out.
 */
#include "tool/FaultInjection.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

FaultSettings InjectedFaults;

namespace {

const char kFaultFormat[] = "fault: %s at %s, association %" PRIu64 ", message %" PRIu64 "\n";
const char kBadSettingFormat[] = "-n: setting not understood: %s";

// Shared by every association the process serves.
std::atomic<uint64_t> AssociationsSeen{0};
std::atomic<uint64_t> MessagesSeen{0};

// Status values that are neither warnings nor failures.
constexpr uint16_t kSuccess = 0x0000;
constexpr uint16_t kCancel = 0xFE00;
constexpr uint16_t kPending = 0xFF00;
constexpr uint16_t kPendingWarning = 0xFF01;
// Warnings: 0001 and Bxxx.
constexpr uint16_t kWarning = 0x0001;
constexpr uint16_t kWarningMask = 0xF000;
constexpr uint16_t kWarningClass = 0xB000;

// How many steps a second slow= takes: small enough that a second's bytes do not come
// in one burst, large enough not to wake for every few bytes.
constexpr uint64_t kSlowStepsPerSecond = 50;

struct PointName {
  const char* Name;
  FaultPoint Point;
};

// Read in both directions: ReadPoint finds the point of a setting's word, NameOf the word for a
// report. kNone is absent, so no setting can name it.
const PointName kPointNames[] = {
    {"accept", FaultPoint::kAccept},
    {"data", FaultPoint::kData},
    {"response", FaultPoint::kResponse},
    {"release", FaultPoint::kRelease},
};

const char* NameOf(FaultPoint point) {
  for (const PointName& p : kPointNames)
    if (p.Point == point) return p.Name;
  return "";
}

// Decimal digits only, within [low, high].
bool ReadNumber(const std::string& text, uint64_t low, uint64_t high, uint64_t& value) {
  // strtoull would skip leading spaces and accept a sign, turning -1 into the largest value, so
  // anything but digits is refused first. It also leaves errno alone on success, hence the reset
  // before the ERANGE test.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v < low || v > high) return false;
  value = v;
  return true;
}

// Takes 0x and one to four hexadecimal digits, so the value stays within 0 to 0xFFFF and cannot
// meet -1, the mark for no status. For example, 0xA700 gives 42752.
bool ReadStatus(const std::string& text, int32_t& status) {
  if (text.size() < 3 || text.size() > 6 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  if (text.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos) return false;
  status = static_cast<int32_t>(strtol(text.c_str() + 2, nullptr, 16));
  return true;
}

bool ReadPoint(const std::string& text, FaultPoint& point) {
  for (const PointName& p : kPointNames)
    if (text == p.Name) {
      point = p.Point;
      return true;
    }
  return false;
}

// RESULT/SOURCE/REASON, each a byte.
bool ReadReject(const std::string& text, FaultSettings& s) {
  size_t first = text.find('/');
  // A missing first slash carries npos over, so one test covers both separators. In 1/2/3 they are
  // at 1 and 3; a further slash would fall into the last number and fail its digit check.
  size_t second = first == std::string::npos ? first : text.find('/', first + 1);
  if (second == std::string::npos) return false;
  uint64_t result, source, reason;
  if (!ReadNumber(text.substr(0, first), 0, 255, result) ||
      !ReadNumber(text.substr(first + 1, second - first - 1), 0, 255, source) ||
      !ReadNumber(text.substr(second + 1), 0, 255, reason))
    return false;
  s.Reject = true;
  s.RejectResult = static_cast<uint8_t>(result);
  s.RejectSource = static_cast<uint8_t>(source);
  s.RejectReason = static_cast<uint8_t>(reason);
  return true;
}

bool ReadSetting(const std::string& setting, FaultSettings& s) {
  size_t equals = setting.find('=');
  if (equals == std::string::npos) return false;
  std::string key = setting.substr(0, equals);
  std::string value = setting.substr(equals + 1);
  uint64_t n = 0;
  if (key == "status") return ReadStatus(value, s.Status);
  if (key == "delay" || key == "delay-accept") {
    if (!ReadNumber(value, 0, UINT32_MAX, n)) return false;
    (key == "delay" ? s.DelayMs : s.DelayAcceptMs) = static_cast<uint32_t>(n);
    return true;
  }
  if (key == "reject") return ReadReject(value, s);
  if (key == "abort") return ReadPoint(value, s.Abort);
  if (key == "close") return ReadPoint(value, s.Close);
  if (key == "slow") return ReadNumber(value, 1, UINT64_MAX / 2, s.BytesPerSecond);
  if (key == "every") return ReadNumber(value, 1, UINT64_MAX, s.Every);
  if (key == "after") return ReadNumber(value, 1, UINT64_MAX, s.After);
  return false;
}

void Wait(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Collects into a local record and copies it out after the last setting, so a bad one leaves the
// caller's record untouched. An empty piece is refused as well, be it an empty text or what
// follows a trailing comma. A key given twice keeps its later value.
bool ParseFaultSettings(const char* text, FaultSettings& settings, std::string& error) {
  FaultSettings parsed;
  std::string all(text);
  size_t at = 0;
  for (;;) {
    size_t comma = all.find(',', at);
    std::string setting = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (!ReadSetting(setting, parsed)) {
      char line[256];
      snprintf(line, sizeof line, kBadSettingFormat, setting.c_str());
      error = line;
      return false;
    }
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  parsed.Given = true;
  settings = parsed;
  return true;
}

bool IsFailureStatus(uint16_t status) {
  bool warning = status == kWarning || (status & kWarningMask) == kWarningClass;
  return !warning && status != kSuccess && status != kCancel && status != kPending && status != kPendingWarning;
}

void ReportFault(const char* what, const char* where, uint64_t association, uint64_t message) {
  fprintf(stderr, kFaultFormat, what, where, association, message);
}

void FaultInjector::Enable() {
  Settings = &InjectedFaults;
  Active = InjectedFaults.Given;
}

// Number 0 means nothing has been counted yet; returning before Settings is read also keeps this
// usable on an injector that was never enabled. The two conditions combine on absolute numbers:
// every=3 with after=5 chooses 6, 9, 12, not 5, 8, 11.
bool FaultInjector::Chosen(uint64_t number) const {
  if (number == 0) return false;
  if (Settings->After && number < Settings->After) return false;
  return Settings->Every == 0 || number % Settings->Every == 0;
}

bool FaultInjector::AtRequest(uint8_t& result, uint8_t& source, uint8_t& reason) {
  if (!Active) return false;
  // Counted even when not chosen, since every= and after= depend on the position among all
  // associations.
  Association = ++AssociationsSeen;
  AssociationChosen = Chosen(Association);
  if (!AssociationChosen) return false;
  char what[64];
  if (Settings->BytesPerSecond) {
    SlowChosen = true;
    snprintf(what, sizeof what, "slow %" PRIu64 " B/s", Settings->BytesPerSecond);
    ReportFault(what, "request", Association, 0);
  }
  if (Settings->DelayAcceptMs) {
    snprintf(what, sizeof what, "delay-accept %u ms", Settings->DelayAcceptMs);
    ReportFault(what, "request", Association, 0);
    Wait(Settings->DelayAcceptMs);
  }
  // The three output fields are written only for a reject; otherwise the caller's values stay as
  // they were.
  if (!Settings->Reject) return false;
  result = Settings->RejectResult;
  source = Settings->RejectSource;
  reason = Settings->RejectReason;
  snprintf(what, sizeof what, "reject %u/%u/%u", result, source, reason);
  ReportFault(what, "request", Association, 0);
  return true;
}

FaultAction FaultInjector::Cut(FaultPoint point, bool chosen, uint64_t message) {
  const char* where = NameOf(point);
  if (!Active || !chosen) return FaultAction::kNone;
  // Abort is tested first, so it wins when both settings name the same point.
  if (Settings->Abort == point) {
    ReportFault("abort", where, Association, message);
    return FaultAction::kAbort;
  }
  if (Settings->Close == point) {
    ReportFault("close", where, Association, message);
    return FaultAction::kClose;
  }
  return FaultAction::kNone;
}

FaultAction FaultInjector::AtAccept() { return Cut(FaultPoint::kAccept, AssociationChosen, 0); }

FaultAction FaultInjector::AtRelease() { return Cut(FaultPoint::kRelease, AssociationChosen, 0); }

void FaultInjector::MessageArrived() {
  if (!Active) return;
  Message = ++MessagesSeen;
  DataDecided = false;
}

FaultAction FaultInjector::AtData() {
  // Marked as decided whatever the outcome, so later fragments of the message pass without another
  // look until MessageArrived clears the mark.
  if (DataDecided) return FaultAction::kNone;
  DataDecided = true;
  return Cut(FaultPoint::kData, Chosen(Message), Message);
}

// Foretells what AtResponse will put into the final response. An injected warning such as 0xB000
// is sent but does not count here, because IsFailureStatus excludes it.
bool FaultInjector::FailsMessage() const {
  return Active && Settings->Status >= 0 && Chosen(Message) && IsFailureStatus(static_cast<uint16_t>(Settings->Status));
}

FaultAction FaultInjector::AtResponse(uint16_t& status, bool final) {
  if (!Active || !Chosen(Message)) return FaultAction::kNone;
  char what[64];
  // Applies to each response of a chosen message, not just the final one, and comes before the
  // cut, so an abort or close at this point is delayed too.
  if (Settings->DelayMs) {
    snprintf(what, sizeof what, "delay %u ms", Settings->DelayMs);
    ReportFault(what, "response", Association, Message);
    Wait(Settings->DelayMs);
  }
  FaultAction action = Cut(FaultPoint::kResponse, true, Message);
  // A response that is cut never goes out, so its status is neither changed nor reported; one that
  // is not final keeps its own.
  if (action == FaultAction::kNone && final && Settings->Status >= 0) {
    status = static_cast<uint16_t>(Settings->Status);
    snprintf(what, sizeof what, "status 0x%04X", status);
    ReportFault(what, "response", Association, Message);
  }
  return action;
}

// At 1000 bytes per second a step is 1000 / 50 = 20 bytes. Rates below 50 would round to 0 and
// stall the transfer, so the step is at least 1. The cast cannot lose bits, as step is then no
// larger than count.
uint32_t FaultInjector::Limit(uint32_t count) const {
  uint64_t step = BytesPerSecond() / kSlowStepsPerSecond;
  if (step == 0) step = 1;
  return count < step ? count : static_cast<uint32_t>(step);
}

void FaultInjector::Pace(uint32_t count) {
  uint64_t rate = BytesPerSecond();
  if (rate == 0) return;
  auto now = std::chrono::steady_clock::now();
  // The clock starts with the first bytes moved, not with the association. Measuring the total
  // from there keeps rounding and late wake-ups from adding up: at 1000 bytes per second, 20 bytes
  // are due after 20 ms and 40 after 40 ms.
  if (Moved == 0) Start = now;
  Moved += count;
  // The bytes moved so far are due this long after the start.
  auto due = Start + std::chrono::microseconds(Moved * 1000000 / rate);
  if (due > now) std::this_thread::sleep_until(due);
}
