/*
 * Turns the transport options into the process-wide Transport settings and hands them to engines
 * and listening sockets. The Take functions check an option's value completely before they store
 * it. PrepareTransport then makes the TLS contexts for the sides a mode uses, and ApplyTransport
 * copies settings and contexts into one engine. That order matters: an engine set up before
 * PrepareTransport gets no TLS, and options taken later do not reach engines already set up.
 */
#include "tool/Transport.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

TransportSettings Transport;

namespace {

const char kTlsSettingFormat[] = "%s: unknown TLS setting: %s\n";
const char kTlsValueFormat[] = "%s: %s needs a value (%s=...)\n";
const char kTlsProfileFormat[] = "%s: unknown TLS profile: %s (known: %s)\n";
const char kTimeOutFormat[] = "%s: value is not one to three time-outs in seconds\n";
const char kPDULengthFormat[] = "%s: value is not a PDU length from %u to %u\n";
const char kAddressFormat[] = "%s: value is no address of at most %d characters\n";
const char kTlsFailedFormat[] = "TLS: %s\n";
const char kHandshakeFailedFormat[] = "TLS handshake failed: %s\n";

// PrintWaitRanOut uses the result as a format with the seconds as its one argument, so each text
// must hold exactly one %d.
const char* WaitRanOutFormat(PDU_Service::Wait wait) {
  switch (wait) {
    case PDU_Service::Wait::kConnect:
      return "connect time-out: no connection within %d s\n";
    case PDU_Service::Wait::kAssociation:
      return "association time-out: no association exchange within %d s\n";
    case PDU_Service::Wait::kDimse:
    default:
      return "DIMSE time-out: no message exchange within %d s\n";
  }
}

// A decimal number from 0 to INT_MAX, digits only.
bool ReadNumber(const std::string& text, int& number) {
  // strtol would skip leading blanks and take a sign, so the first character must be a digit: " 5"
  // and "+5" fail.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  // strtol sets errno on overflow but never clears it.
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  // "12x" fails at the x. The INT_MAX test catches values such as 3000000000 where long has 64
  // bits. On failure number keeps its value.
  if (*end != '\0' || errno == ERANGE || value < 0 || value > INT_MAX) return false;
  number = static_cast<int>(value);
  return true;
}

// Keeps empty parts: "10,,30" gives three parts, the middle one empty, and an empty value gives
// one empty part.
std::vector<std::string> Split(const char* value, char separator) {
  std::vector<std::string> parts;
  std::string part;
  for (const char* p = value; *p; ++p) {
    if (*p == separator) {
      parts.push_back(part);
      part.clear();
    } else {
      part += *p;
    }
  }
  parts.push_back(part);
  return parts;
}

// One TLS setting: its name, whether it takes a value, and what it does to a side.
struct TlsSettingRow {
  const char* Name;
  bool TakesValue;
  void (*Apply)(TlsSettings& settings, const std::string& value);
};

// TakeTlsOption looks a key up here by its exact name; limits on a setting's value are checked
// there, not in the row.
const TlsSettingRow kTlsSettings[] = {
    {"cert", true, [](TlsSettings& s, const std::string& v) { s.Certificate = v; }},
    {"key", true, [](TlsSettings& s, const std::string& v) { s.Key = v; }},
    {"ca", true, [](TlsSettings& s, const std::string& v) { s.Authorities = v; }},
    {"verify", true,
     [](TlsSettings& s, const std::string&) {
       // Both flags are set because one side's settings can make a client context as well as a
       // server context, as the return gateway does.
       s.RequirePeerCertificate = true;
       s.VerifyServer = true;
     }},
    {"noverify", false,
     [](TlsSettings& s, const std::string&) {
       s.RequirePeerCertificate = false;
       s.VerifyServer = false;
     }},
    // Checked for its value below; the one profile needs nothing set.
    {"profile", true, [](TlsSettings&, const std::string&) {}},
};

bool IsKnownProfile(const std::string& name) {
  for (const char* const* p = kTlsProfiles; *p; ++p)
    if (name == *p) return true;
  return false;
}

std::string KnownProfiles() {
  std::string known;
  for (const char* const* p = kTlsProfiles; *p; ++p) known += (known.empty() ? "" : ", ") + std::string(*p);
  return known;
}

// A side prefix ("listen." or "remote.", or the bare word) and the rest of the setting.
struct SidedSetting {
  bool Listen = true;
  bool Remote = true;
  std::string Text;
};

// "remote.key=k" gives the remote side with "key=k", and "listen" the listen side with empty text.
// "key=k" stays with both sides, as does "listener", whose next character is no dot.
SidedSetting SideOf(const std::string& setting) {
  SidedSetting sided;
  sided.Text = setting;
  for (const char* side : {"listen", "remote"}) {
    size_t n = std::strlen(side);
    if (setting.compare(0, n, side) != 0 || (setting.size() > n && setting[n] != '.')) continue;
    // The first letter is enough to tell the two words apart.
    sided.Listen = side[0] == 'l';
    sided.Remote = !sided.Listen;
    sided.Text = setting.size() > n ? setting.substr(n + 1) : std::string();
  }
  return sided;
}

// Returns null after printing the reason; side only names the context in that message.
std::shared_ptr<TlsContext> MakeContext(const TlsSettings& settings, TlsRole role, const char* side) {
  std::string error;
  std::shared_ptr<TlsContext> context = TlsContext::Create(settings, role, error);
  if (!context) fprintf(stderr, kTlsFailedFormat, (std::string(side) + ": " + error).c_str());
  return context;
}

}  // namespace

bool TakeTlsOption(const char* value, const char* name) {
  // Changes go into a copy, so an error in a later setting leaves Transport as it was. Starting
  // from the current values lets several -z options add up.
  TransportSettings taken = Transport;
  // "-z" alone turns TLS on for both sides with every default.
  std::vector<std::string> settings = *value ? Split(value, ',') : std::vector<std::string>{""};
  for (const std::string& setting : settings) {
    SidedSetting sided = SideOf(setting);
    // Naming a side in any setting turns TLS on there: "remote.ca=f" alone leaves the listen side
    // plain.
    if (sided.Listen) taken.Listen.Enabled = true;
    if (sided.Remote) taken.Remote.Enabled = true;
    if (sided.Text.empty()) continue;
    size_t equals = sided.Text.find('=');
    // Without an equals sign find gives npos, and substr then takes the whole text as the key.
    std::string key = sided.Text.substr(0, equals);
    // Cut at the first equals sign, so a value may contain further ones, but no comma, which
    // separates settings.
    std::string given = equals == std::string::npos ? std::string() : sided.Text.substr(equals + 1);
    const TlsSettingRow* row = nullptr;
    for (const TlsSettingRow& r : kTlsSettings)
      if (key == r.Name) row = &r;
    // "noverify" is refused with any equals sign, and "verify" takes only "peer". A bare "verify"
    // therefore ends here and not at the missing value below.
    if (!row || (!row->TakesValue && equals != std::string::npos) || (key == "verify" && given != "peer")) {
      fprintf(stderr, kTlsSettingFormat, name, setting.c_str());
      return false;
    }
    if (row->TakesValue && given.empty()) {
      fprintf(stderr, kTlsValueFormat, name, key.c_str(), key.c_str());
      return false;
    }
    if (key == "profile" && !IsKnownProfile(given)) {
      fprintf(stderr, kTlsProfileFormat, name, given.c_str(), KnownProfiles().c_str());
      return false;
    }
    // Settings apply from left to right, so the later of two for the same side wins.
    if (sided.Listen) row->Apply(taken.Listen.Settings, given);
    if (sided.Remote) row->Apply(taken.Remote.Settings, given);
  }
  Transport = taken;
  return true;
}

// The values are connect, association and DIMSE seconds. "10" sets all three to 10; "10,30" sets
// the first two and leaves DIMSE not given; "10,30,60" sets each.
bool TakeTimeOutOption(const char* value, const char* name) {
  std::vector<std::string> parts = Split(value, ',');
  int seconds[3] = {};
  // Checked before the loop, which would otherwise write past the three entries of seconds.
  bool good = parts.size() <= 3;
  for (size_t i = 0; good && i < parts.size(); ++i) good = ReadNumber(parts[i], seconds[i]);
  if (!good) {
    fprintf(stderr, kTimeOutFormat, name);
    return false;
  }
  if (parts.size() == 1) seconds[1] = seconds[2] = seconds[0];
  // Set for every value accepted, which is why TimeOutsGiven can test this field alone.
  Transport.ConnectSeconds = seconds[0];
  Transport.AssociationSeconds = seconds[1];
  Transport.DimseSeconds = parts.size() == 3 || parts.size() == 1 ? seconds[2] : kTimeOutNotGiven;
  return true;
}

bool TakePDULengthOption(const char* value, const char* name) {
  int length = 0;
  // Both limits are allowed. ReadNumber yields no negative number, so the casts keep the value.
  if (!ReadNumber(value, length) || static_cast<uint32_t>(length) < kSmallestPDULength ||
      static_cast<uint32_t>(length) > kLargestPDULength) {
    fprintf(stderr, kPDULengthFormat, name, kSmallestPDULength, kLargestPDULength);
    return false;
  }
  Transport.MaxPDULength = static_cast<uint32_t>(length);
  return true;
}

bool TakeListenAddressOption(const char* value, const char* name) {
  // An empty value is refused because an empty ListenAddress already means every address.
  if (!*value || std::strlen(value) > static_cast<size_t>(Socket::kMaxHostText)) {
    fprintf(stderr, kAddressFormat, name, Socket::kMaxHostText);
    return false;
  }
  Transport.ListenAddress = value;
  return true;
}

// Makes each context once and keeps it on later calls, so settings changed afterwards do not alter
// it. The first failure ends the call; contexts made before it stay.
bool PrepareTransport(bool opens, bool accepts, bool returns) {
  TransportSettings& t = Transport;
  if (opens && t.Remote.Enabled && !t.Remote.Context) {
    t.Remote.Context = MakeContext(t.Remote.Settings, TlsRole::kClient, "remote side");
    if (!t.Remote.Context) return false;
  }
  if (accepts && t.Listen.Enabled && !t.Listen.Context) {
    t.Listen.Context = MakeContext(t.Listen.Settings, TlsRole::kServer, "listen side");
    if (!t.Listen.Context) return false;
  }
  // The roles are swapped here: the remote side's settings make a server context, and below the
  // listen side's make a client context.
  if (returns && t.Remote.Enabled && !t.ReturnListenContext) {
    t.ReturnListenContext = MakeContext(t.Remote.Settings, TlsRole::kServer, "return gateway, remote side");
    if (!t.ReturnListenContext) return false;
  }
  if (returns && t.Listen.Enabled && !t.ReturnRemoteContext) {
    t.ReturnRemoteContext = MakeContext(t.Listen.Settings, TlsRole::kClient, "return gateway, listen side");
    if (!t.ReturnRemoteContext) return false;
  }
  return true;
}

// Settings not given leave the engine's own values alone. A time-out of 0 counts as given and is
// passed on.
void ApplyTransport(PDU_Service& engine, TransportSide side) {
  const TransportSettings& t = Transport;
  bool accepts = side == TransportSide::kListen || side == TransportSide::kReturnListen;
  std::shared_ptr<TlsContext> context;
  switch (side) {
    case TransportSide::kRemote:
      context = t.Remote.Context;
      break;
    case TransportSide::kListen:
      context = t.Listen.Context;
      break;
    case TransportSide::kReturnListen:
      context = t.ReturnListenContext;
      break;
    case TransportSide::kReturnRemote:
      context = t.ReturnRemoteContext;
      break;
  }
  // The context is null when TLS is off for this side, and the link then stays plain TCP.
  if (context) engine.link.UseTls(context);
  if (t.ConnectSeconds != kTimeOutNotGiven) engine.link.ConnectTimeOut = t.ConnectSeconds;
  if (t.DimseSeconds != kTimeOutNotGiven) engine.link.SetTimeout(t.DimseSeconds);
  if (t.AssociationSeconds != kTimeOutNotGiven)
    engine.AssociationTimeOut = t.AssociationSeconds;
  else if (accepts)
    engine.AssociationTimeOut = PDU_Service::kServerAssociationTimeOut;
  if (t.MaxPDULength) {
    engine.AnnouncedMaxLength = t.MaxPDULength;
    engine.MaxSentLength = t.MaxPDULength;
    engine.MaxReceivedLength = t.MaxPDULength;
  }
  if (accepts) ApplyListenAddress(engine.link);
}

void ApplyListenAddress(Socket& listener) {
  // Cuts the text to the array and always ends it with NUL; an empty address clears the host.
  std::snprintf(listener.ListenHost, sizeof listener.ListenHost, "%s", Transport.ListenAddress.c_str());
}

void PrintWaitRanOut(PDU_Service::Wait wait, int seconds) {
  if (Transport.TimeOutsGiven()) fprintf(stderr, WaitRanOutFormat(wait), seconds);
}

void PrintHandshakeFailed(const char* reason) { fprintf(stderr, kHandshakeFailedFormat, reason); }
