#include "net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/ByteOrder.h"
#include "core/ReportError.h"
#include "net/Tls.h"

namespace {

// Live Socket objects. Linux needs no socket-library start-up, so the count is all there
// is; atomic because server threads construct and destroy engines in parallel.
std::atomic<uint16_t> g_useCount{0};

// Where the system keeps the most connections a listener may have waiting.
const char kBacklogLimitFile[] = "/proc/sys/net/core/somaxconn";
constexpr auto kShortagePause = std::chrono::milliseconds(100);

// What a TLS connection gathers small pieces into before it writes them: one record's
// worth, so that a PDU header and its fragment travel in one record.
constexpr size_t kTlsRecordBytes = size_t{16} * 1024;

// The longest queue of unaccepted connections the system allows: a burst of callers
// then waits for the server instead of being refused. Read once; SOMAXCONN when the
// system does not say.
int ListenBacklog() {
  static const int backlog = [] {
    int limit = 0;
    if (FILE* f = std::fopen(kBacklogLimitFile, "r")) {
      if (std::fscanf(f, "%d", &limit) != 1) limit = 0;
      std::fclose(f);
    }
    return limit > 0 ? limit : SOMAXCONN;
  }();
  return backlog;
}

// A handle of 0 means "none" throughout, so a socket the system numbers 0 (standard
// input was closed) is moved to a higher number.
int KeepOffZero(int fd) {
  if (fd != 0) return fd;
  int moved = fcntl(0, F_DUPFD_CLOEXEC, 1);
  int saved = errno;
  close(0);
  errno = saved;
  return moved;
}

int NewSocket(int family, int type) { return KeepOffZero(socket(family, type | SOCK_CLOEXEC, 0)); }

int SetOption(int fd, int level, int name, int value) { return setsockopt(fd, level, name, &value, sizeof value); }

// We don't want close to block or reset, so the socket lingers in the background.
void LingerOff(int fd) {
  linger off{};
  off.l_onoff = 0;
  off.l_linger = 0;
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

// A PDU written in pieces would otherwise wait for the peer's delayed acknowledgement;
// and a peer writing in pieces would wait for ours. Linux drops quick-ack mode on its
// own, so Receive sets it again whenever it is about to wait for data.
void QuickAck(int fd) { SetOption(fd, IPPROTO_TCP, TCP_QUICKACK, 1); }

void TuneDataSocket(int fd) {
  SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  QuickAck(fd);
}

void SetBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return;
  fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

socklen_t LengthOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Port in network byte order.
void SetPort(sockaddr_storage& address, uint16_t port) {
  if (address.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6&>(address).sin6_port = port;
  else
    reinterpret_cast<sockaddr_in&>(address).sin_port = port;
}

sockaddr_storage IPv4Address(uint32_t address, uint16_t port) {
  sockaddr_storage whole{};
  sockaddr_in& in = reinterpret_cast<sockaddr_in&>(whole);
  in.sin_family = AF_INET;
  in.sin_port = port;
  in.sin_addr.s_addr = address;
  return whole;
}

// An IPv4 peer on a dual-stack socket arrives as ::ffff:a.b.c.d; it is that IPv4 peer.
sockaddr_storage Unmapped(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET6) return address;
  const sockaddr_in6& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return address;
  uint32_t four;
  std::memcpy(&four, in6.sin6_addr.s6_addr + 12, 4);
  return IPv4Address(four, in6.sin6_port);
}

// Milliseconds of a time-out in seconds; -1 (no limit) for 0 or less.
long long WaitOf(int seconds) { return seconds > 0 ? seconds * 1000LL : -1; }

// Waits until fd reports one of `events` (or a hang-up or error, which the next call
// then reveals). milliseconds < 0 waits without limit. 1 when ready, 0 on time-out or a
// failed wait.
int WaitFor(int fd, short events, long long milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
  for (;;) {
    int wait = -1;
    if (milliseconds >= 0) {
      long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) left = 0;
      wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    pollfd p{};
    p.fd = fd;
    p.events = events;
    int n = poll(&p, 1, wait);
    if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) ? 1 : 0;
    if (n < 0 && errno != EINTR) return 0;
    if (n == 0 && (wait == 0 || Clock::now() >= deadline)) return 0;
  }
}

// connect within `seconds` (0: as long as the system tries), finishing a connection that
// a signal interrupted. 0 on success, -1 with errno; `timedOut` tells a time-out.
int ConnectTo(int fd, const sockaddr_storage& address, int seconds, bool& timedOut) {
  timedOut = false;
  if (seconds > 0) SetBlocking(fd, false);
  int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), LengthOf(address));
  if (result != 0 && (errno == EINTR || (seconds > 0 && errno == EINPROGRESS))) {
    result = -1;
    if (!WaitFor(fd, POLLOUT, WaitOf(seconds))) {
      timedOut = true;
      errno = ETIMEDOUT;
    } else {
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0) {
        if (error == 0)
          result = 0;
        else
          errno = error;
      }
    }
  }
  if (seconds > 0) SetBlocking(fd, true);
  return result == 0 ? 0 : -1;
}

// The decimal number at the start of a text, as atoi reads it (blanks, a sign, digits):
// whether it is non-zero, and its value when that is a port number (1 to 65535). Digits
// past any width are still read, so a long number never overflows.
struct LeadingNumber {
  bool NonZero = false;
  uint16_t Port = 0;  // 0 when the number is no port number
};

LeadingNumber ReadLeadingNumber(const char* text) {
  LeadingNumber result;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  uint32_t value = 0;
  bool tooLarge = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (*p != '0') result.NonZero = true;
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    if (value > 0xFFFF) {
      tooLarge = true;
      value = 0xFFFF + 1;  // stays above the range for every further digit
    }
  }
  if (!negative && !tooLarge) result.Port = static_cast<uint16_t>(value);
  return result;
}

// An IPv6 address literal, bare or in brackets ("::1", "[::1]").
bool ParseIPv6(const char* text, in6_addr& address) {
  size_t n = std::strlen(text);
  if (n > 2 && text[0] == '[' && text[n - 1] == ']') {
    char bare[INET6_ADDRSTRLEN + 1];
    if (n - 2 >= sizeof bare) return false;
    std::memcpy(bare, text + 1, n - 2);
    bare[n - 2] = 0;
    return inet_pton(AF_INET6, bare, &address) == 1;
  }
  return inet_pton(AF_INET6, text, &address) == 1;
}

// Accept failures that belong to one connection (Linux reports the new connection's
// network errors from accept) rather than to the listener.
bool AcceptRetriesAtOnce(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Shortages that pass once other descriptors or memory are given back.
bool AcceptRetriesAfterPause(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Does the text name an IPv4 address itself (255.255.255.255 included)?
bool IsDottedAddress(const char* text) {
  in_addr address{};
  return text && inet_aton(text, &address) != 0;
}

// A listening stream socket of `family` bound to `address`, or 0 with LastResult's
// errno in `error`. `v6only` applies to IPv6 sockets: -1 leaves the system's choice.
int BoundListener(const sockaddr_storage& address, int v6only, int& error) {
  int fd = NewSocket(address.ss_family, SOCK_STREAM);
  if (fd < 0) {
    error = errno;
    return 0;
  }
  LingerOff(fd);
  // Repeating servers listen again on the same port while the last connection may
  // still be in TIME_WAIT; without this the bind would fail.
  SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (address.ss_family == AF_INET6 && v6only >= 0 && SetOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, v6only) != 0) {
    error = errno;
    close(fd);
    return -1;  // the system does not let us choose
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), LengthOf(address)) != 0) {
    error = errno;
    close(fd);
    return 0;
  }
  error = 0;
  return fd;
}

}  // namespace

Socket::Socket() { g_useCount.fetch_add(1); }

Socket::~Socket() {
  if (Session) Session->Shutdown();
  Session.reset();
  if (Socketfd) {
    shutdown(Socketfd, SHUT_RDWR);
    close(Socketfd);
  }
  if (ListenSocketfd) {
    shutdown(ListenSocketfd, SHUT_RDWR);
    close(ListenSocketfd);
  }
  if (ListenSocketfd2) close(ListenSocketfd2);
  g_useCount.fetch_sub(1);
}

uint16_t Socket::UseCount() { return g_useCount.load(); }

void Socket::UseTls(std::shared_ptr<const TlsContext> context) { Tls = std::move(context); }

void Socket::CloseData() {
  if (Session) Session->Shutdown();
  Session.reset();
  if (Socketfd) close(Socketfd);
  Socketfd = 0;
  Connected = 0;
}

void Socket::CloseListener() {
  if (ListenSocketfd) close(ListenSocketfd);
  if (ListenSocketfd2) close(ListenSocketfd2);
  ListenSocketfd = 0;
  ListenSocketfd2 = 0;
  Listened = 0;
}

int Socket::Close() {
  CloseListener();
  CloseData();
  Datagram = 0;
  return 1;
}

int Socket::SetTimeout(int seconds) {
  TimeOut = seconds;
  return 1;
}

int Socket::LastError() { return errno; }

Socket::HostEntry* Socket::ResolveHost(const char* text) {
  Host = HostEntry();
  // Longer texts do not fit the work buffer; they resolve to no address, so a connect
  // to them fails rather than to a cut-down name.
  if (!text || std::strlen(text) > static_cast<size_t>(kMaxHostText)) return &Host;
  char work[kMaxHostText + 1];
  std::memcpy(work, text, std::strlen(text) + 1);

  auto add = [this](const sockaddr_storage& address) {
    for (int i = 0; i < Host.AddressCount; ++i)
      if (std::memcmp(&Host.Addresses[i], &address, sizeof address) == 0) return;
    if (Host.AddressCount == kMaxAddresses) return;
    if (Host.AddressCount == 0) {
      Host.AddressType = address.ss_family;
      Host.AddressLength = address.ss_family == AF_INET6 ? 16 : 4;
    }
    if (address.ss_family == AF_INET && Host.Address.s_addr == 0)
      Host.Address = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    Host.Addresses[Host.AddressCount++] = address;
  };
  in6_addr six{};
  if (ParseIPv6(work, six)) {
    sockaddr_storage whole{};
    sockaddr_in6& in6 = reinterpret_cast<sockaddr_in6&>(whole);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = six;
    add(whole);
    return &Host;
  }
  if (ReadLeadingNumber(work).NonZero && std::strchr(work, '.')) {
    add(IPv4Address(inet_addr(work), 0));
    return &Host;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(work, nullptr, &hints, &found) == 0 && found) {
    for (const addrinfo* a = found; a; a = a->ai_next) {
      if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
      sockaddr_storage whole{};
      std::memcpy(&whole, a->ai_addr, a->ai_addrlen);
      SetPort(whole, 0);
      add(whole);
    }
  }
  if (found) freeaddrinfo(found);
  if (Host.AddressCount) return &Host;
  // Not a name we know: maybe a dotted address after all; if not, 255.255.255.255
  // and the connect fails.
  add(IPv4Address(inet_addr(work), 0));
  return &Host;
}

Socket::ServiceEntry* Socket::ResolvePort(const char* text) {
  if (!text || !*text) return nullptr;
  LeadingNumber number = ReadLeadingNumber(text);
  if (number.Port) {
    Service.Port = htons(number.Port);
    return &Service;
  }
  // A number outside the port range is no port: cut to 16 bits it would name another.
  if (number.NonZero) return nullptr;
  // A service name. A text that is a number through and through names no service;
  // getaddrinfo would take it as a port of its own.
  char* end = nullptr;
  std::strtoul(text, &end, 10);
  if (end != text && *end == '\0') return nullptr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(nullptr, text, &hints, &found) != 0 || !found) {
    if (found) freeaddrinfo(found);
    return nullptr;
  }
  Service.Port = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_port;
  freeaddrinfo(found);
  return &Service;
}

// A new socket of `type` bound to ListenHost (its first address) or ListenAddress and
// the port; 0 on failure.
int Socket::OpenBound(int type, const char* port) {
  ServiceEntry* service = ResolvePort(port);
  if (!service) return 0;
  sockaddr_storage address = IPv4Address(ListenAddress, service->Port);
  if (ListenHost[0]) {
    uint16_t chosen = service->Port;
    HostEntry* entry = ResolveHost(ListenHost);
    // A text that names no address resolves to the no-address value, which is nothing
    // to listen on.
    if (entry->AddressCount == 0 || (entry->AddressType == AF_INET && entry->Address.s_addr == INADDR_NONE)) return 0;
    address = entry->Addresses[0];
    SetPort(address, chosen);
  }
  Peer = address;
  PeerAddress = address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address) : sockaddr_in();
  int error = 0;
  int fd;
  if (type == SOCK_STREAM) {
    fd = BoundListener(address, -1, error);
  } else {
    fd = NewSocket(address.ss_family, type);
    if (fd < 0) return 0;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), LengthOf(address)) != 0) {
      error = errno;
      close(fd);
      fd = 0;
    }
  }
  LastResult = error;
  return fd;
}

// Listeners on every address of both families: one dual-stack socket, or an IPv6-only
// socket and an IPv4 one (ListenSocketfd2) where the system cannot make dual-stack
// ones, or an IPv4 one alone where it has no IPv6. The main socket, or 0.
int Socket::OpenWildcardListeners(const char* port) {
  ServiceEntry* service = ResolvePort(port);
  if (!service) return 0;
  sockaddr_storage four = IPv4Address(INADDR_ANY, service->Port);
  sockaddr_storage six{};
  sockaddr_in6& in6 = reinterpret_cast<sockaddr_in6&>(six);
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_any;
  in6.sin6_port = service->Port;
  Peer = four;
  PeerAddress = reinterpret_cast<const sockaddr_in&>(four);

  int error = 0;
  int fd = BoundListener(six, SeparateFamilies ? 1 : 0, error);
  if (fd < 0 && !SeparateFamilies) {
    SeparateFamilies = 1;
    fd = BoundListener(six, 1, error);
  }
  if (fd < 0) fd = 0;
  if (fd == 0 && error != EAFNOSUPPORT) {
    LastResult = error;
    return 0;
  }
  if (fd != 0 && !SeparateFamilies) {
    LastResult = 0;
    return fd;
  }
  // IPv4 beside the IPv6-only socket, or alone.
  int fd4 = BoundListener(four, -1, error);
  LastResult = error;
  if (fd4 <= 0) {
    if (fd) close(fd);
    return 0;
  }
  if (fd == 0) return fd4;
  if (listen(fd4, ListenBacklog()) != 0) {
    LastResult = errno;
    close(fd4);
    close(fd);
    return 0;
  }
  ListenSocketfd2 = fd4;
  return fd;
}

// A new socket of `type` connected to host and port (a stream socket tries every
// address in turn, a datagram socket the first); 0 on failure.
int Socket::OpenConnected(int type, const char* host, const char* port) {
  HostEntry* entry = ResolveHost(host);
  ServiceEntry* service = ResolvePort(port);
  ConnectError = 0;
  if (!service) {
    if (type == SOCK_DGRAM) std::fputs("Could not resolve port\n", stderr);
    ConnectError = kPortNotResolved;
    return 0;
  }
  if (entry->AddressCount == 0) {
    ConnectError = kHostNotResolved;
    return 0;
  }
  int tries = type == SOCK_STREAM ? entry->AddressCount : (entry->AddressCount ? 1 : 0);
  for (int i = 0; i < tries; ++i) {
    sockaddr_storage address = entry->Addresses[i];
    SetPort(address, service->Port);
    Peer = address;
    PeerAddress = address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address) : sockaddr_in();
    int fd = NewSocket(address.ss_family, type);
    if (fd < 0) {
      LastResult = -1;
      ConnectError = errno;
      continue;
    }
    if (type == SOCK_STREAM) {
      LingerOff(fd);
      TuneDataSocket(fd);
    }
    bool timedOut = false;
    LastResult = ConnectTo(fd, address, type == SOCK_STREAM ? ConnectTimeOut : 0, timedOut);
    if (LastResult == 0) return fd;
    LastFailure = timedOut ? kFailureTimedOut : kFailureOther;
    // A name that resolved to nothing was tried as the no-address value; saying so
    // explains the failure better than the connect's error does.
    bool unresolved = address.ss_family == AF_INET &&
                      reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == INADDR_NONE &&
                      !IsDottedAddress(host);
    ConnectError = unresolved ? kHostNotResolved : (timedOut ? ETIMEDOUT : errno);
    close(fd);
  }
  return 0;
}

bool Socket::SecureConnection(const char* peerName) {
  Session.reset();
  std::unique_ptr<TlsConnection> session = TlsConnection::Open(*Tls, Socketfd, peerName);
  if (!session) {
    TlsReason = "failed: no memory for the TLS connection";
    LastFailure = kFailureTls;
    CloseData();
    return false;
  }
  // Every TLS wait is one of poll's; the socket itself never blocks.
  SetBlocking(Socketfd, false);
  using Clock = std::chrono::steady_clock;
  const int limit = HandshakeTimeOut > 0 ? HandshakeTimeOut : TimeOut;
  const auto deadline = Clock::now() + std::chrono::seconds(limit > 0 ? limit : 0);
  for (;;) {
    TlsConnection::Status status = session->Handshake();
    if (status == TlsConnection::Status::kDone) {
      Session = std::move(session);
      return true;
    }
    if (status == TlsConnection::Status::kWantRead || status == TlsConnection::Status::kWantWrite) {
      long long left = -1;
      if (limit > 0) {
        left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
      }
      short events = status == TlsConnection::Status::kWantRead ? POLLIN : POLLOUT;
      if (WaitFor(Socketfd, events, left)) continue;
      session->TimedOut(limit);
    }
    TlsReason = session->FailureReason();
    LastFailure = kFailureTls;
    CloseData();
    return false;
  }
}

int Socket::Connect(const char* host, const char* port) {
  CloseData();
  Datagram = 0;
  TlsReason.clear();
  LastFailure = kFailureOther;
  int fd = OpenConnected(SOCK_STREAM, host, port);
  if (!fd) return 0;
  Socketfd = fd;
  Connected = 1;
  if (Tls && !SecureConnection(host)) return 0;
  return 1;
}

int Socket::Listen(const char* port) {
  // A second listener would be lost if the first stayed open.
  CloseData();
  CloseListener();
  Datagram = 0;
  bool oneAddress = ListenHost[0] || ListenAddress != INADDR_ANY;
  int fd = oneAddress ? OpenBound(SOCK_STREAM, port) : OpenWildcardListeners(port);
  if (!fd) return 0;
  if (listen(fd, ListenBacklog()) != 0) {
    close(fd);
    CloseListener();
    return 0;
  }
  ListenSocketfd = fd;
  Listened = 1;
  return 1;
}

// accept on `listener`: the new connection's handle (> 0), or -1 with errno.
int Socket::AcceptOn(int listener) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  int fd = KeepOffZero(accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
  if (fd <= 0) return -1;
  Peer = Unmapped(peer);
  PeerAddress = Peer.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(Peer) : sockaddr_in();
  return fd;
}

int Socket::Accept() {
  if (!Listened || !ListenSocketfd) return 0;
  // The servers take each connection out before accepting the next; one still held
  // here would otherwise be lost open.
  CloseData();
  Datagram = 0;
  TlsReason.clear();
  LastFailure = kFailureOther;
  for (;;) {
    int listener = ListenSocketfd;
    if (ListenSocketfd2) {
      // Two families on two sockets: whichever has a caller first.
      pollfd both[2] = {{ListenSocketfd, POLLIN, 0}, {ListenSocketfd2, POLLIN, 0}};
      if (poll(both, 2, -1) < 0) {
        if (errno == EINTR) continue;
        Close();
        return 0;
      }
      if (!both[0].revents) listener = ListenSocketfd2;
    }
    int fd = AcceptOn(listener);
    if (fd > 0) {
      TuneDataSocket(fd);
      Socketfd = fd;
      Connected = 1;
      // The address as stored: its four bytes read as a little-endian word (the last
      // four of an IPv6 address).
      const unsigned char* b = Peer.ss_family == AF_INET6
                                   ? reinterpret_cast<const sockaddr_in6&>(Peer).sin6_addr.s6_addr + 12
                                   : reinterpret_cast<const unsigned char*>(&PeerAddress.sin_addr.s_addr);
      uint32_t word = LoadLE32(b);
      ReportError(3, "Connected by address: %08x", static_cast<int>(word));
      if (Tls && !SecureConnection(nullptr)) return 0;
      return 1;
    }
    int error = errno;
    if (AcceptRetriesAtOnce(error) || (ListenSocketfd2 && error == EAGAIN)) continue;
    if (AcceptRetriesAfterPause(error)) {
      std::this_thread::sleep_for(kShortagePause);
      continue;
    }
    Close();
    return 0;
  }
}

int Socket::Send(const void* bytes, uint32_t count) {
  iovec piece{const_cast<void*>(bytes), count};
  return SendPieces(&piece, 1);
}

int Socket::SendPieces(iovec* pieces, int count) {
  if (!Connected || !Socketfd) return 0;
  // A peer that stops reading must not hold us for ever: each wait for room is bounded
  // by the time-out, as every wait for data is (0: no limit, as there).
  const long long wait = WaitOf(TimeOut);
  while (count > 0 && pieces->iov_len == 0) ++pieces, --count;
  if (Session) return TlsSend(pieces, count, wait);
  while (count > 0) {
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(Socketfd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // Past the pieces sent whole, into the one sent in part.
      size_t sent = static_cast<size_t>(n);
      while (count > 0 && sent >= pieces->iov_len) {
        sent -= pieces->iov_len;
        ++pieces;
        --count;
      }
      if (count > 0) {
        pieces->iov_base = static_cast<char*>(pieces->iov_base) + sent;
        pieces->iov_len -= sent;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      LastFailure = kFailureOther;
      return 0;
    }
    if (!WaitFor(Socketfd, POLLOUT, wait)) {
      LastFailure = kFailureTimedOut;
      return 0;
    }
  }
  return 1;
}

// Small pieces are gathered into records of up to kTlsRecordBytes; a large piece goes
// from where it lies. The records are sent together once all are written.
int Socket::TlsSend(iovec* pieces, int count, long long wait) {
  unsigned char gathered[kTlsRecordBytes];
  size_t held = 0;
  auto await = [&](TlsConnection::Status status) {
    if (status != TlsConnection::Status::kWantWrite && status != TlsConnection::Status::kWantRead) {
      TellTlsFailure(status == TlsConnection::Status::kFailed);
      return false;
    }
    if (WaitFor(Socketfd, status == TlsConnection::Status::kWantWrite ? POLLOUT : POLLIN, wait)) return true;
    LastFailure = kFailureTimedOut;
    return false;
  };
  auto write = [&](const unsigned char* from, size_t n) {
    while (n != 0) {
      size_t written = 0;
      TlsConnection::Status status = Session->Write(from, n, written);
      if (status == TlsConnection::Status::kDone) {
        from += written;
        n -= written;
      } else if (!await(status)) {
        return false;
      }
    }
    return true;
  };
  for (int i = 0; i < count; ++i) {
    const unsigned char* at = static_cast<const unsigned char*>(pieces[i].iov_base);
    size_t left = pieces[i].iov_len;
    while (left != 0) {
      if (held == 0 && left >= kTlsRecordBytes) {
        if (!write(at, left)) return 0;
        break;
      }
      size_t n = left < kTlsRecordBytes - held ? left : kTlsRecordBytes - held;
      std::memcpy(gathered + held, at, n);
      held += n;
      at += n;
      left -= n;
      if (held == kTlsRecordBytes) {
        if (!write(gathered, held)) return 0;
        held = 0;
      }
    }
  }
  if (held != 0 && !write(gathered, held)) return 0;
  for (;;) {
    TlsConnection::Status status = Session->Flush();
    if (status == TlsConnection::Status::kDone) return 1;
    // Records that cannot be sent are a broken stream, unless the session knows better.
    if (status == TlsConnection::Status::kFailed) {
      TellTlsFailure(true);
      return 0;
    }
    if (!await(status)) return 0;
  }
}

int Socket::Receive(void* buffer, uint32_t capacity) {
  size_t most = capacity > INT_MAX ? static_cast<size_t>(INT_MAX) : capacity;
  iovec piece{buffer, most};
  return ReceivePieces(&piece, 1);
}

int Socket::ReceivePieces(iovec* pieces, int count) {
  if (!Connected || !Socketfd) return -1;
  // A negative time-out is no time-out the wait can take: nothing is reported readable.
  if (TimeOut < 0) return -1;
  // Asking for nothing is not a sign that the peer has gone.
  size_t capacity = 0;
  for (int i = 0; i < count; ++i) capacity += pieces[i].iov_len;
  if (capacity == 0) return 0;
  if (Session) return TlsReceive(pieces, count);
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = static_cast<size_t>(count);
  // Data already waiting is taken at once; only an empty socket costs a wait.
  for (;;) {
    ssize_t n = recvmsg(Socketfd, &message, MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      Close();
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      LastFailure = kFailureOther;
      return -1;
    }
    // About to wait: what was read so far is acknowledged now, so that a peer holding
    // back the rest of a PDU until then does not wait for our delayed acknowledgement.
    if (!Datagram) QuickAck(Socketfd);
    if (!WaitFor(Socketfd, POLLIN, WaitOf(TimeOut))) {
      LastFailure = kFailureTimedOut;
      return -1;
    }
  }
}

// Fills the areas in turn with what the session has; waits only while nothing came yet.
// A session that broke cannot go on: the connection is closed.
int Socket::TlsReceive(iovec* pieces, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    unsigned char* at = static_cast<unsigned char*>(pieces[i].iov_base);
    size_t room = pieces[i].iov_len;
    while (room != 0) {
      if (total != 0 && !Session->HasPending()) return static_cast<int>(total);
      size_t got = 0;
      TlsConnection::Status status = Session->Read(at, room, got);
      if (status == TlsConnection::Status::kDone) {
        total += got;
        at += got;
        room -= got;
        continue;
      }
      if (total != 0) return static_cast<int>(total);
      if (status == TlsConnection::Status::kWantRead || status == TlsConnection::Status::kWantWrite) {
        if (status == TlsConnection::Status::kWantRead) QuickAck(Socketfd);
        if (WaitFor(Socketfd, status == TlsConnection::Status::kWantRead ? POLLIN : POLLOUT, WaitOf(TimeOut))) continue;
        LastFailure = kFailureTimedOut;
        return -1;
      }
      TellTlsFailure(status == TlsConnection::Status::kFailed);
      Close();
      return -1;
    }
  }
  return static_cast<int>(total);
}

void Socket::TellTlsFailure(bool failed) {
  // A session that failed without a reason of its own broke with the stream under it.
  if (!failed || Session->FailureReason().empty()) {
    LastFailure = kFailureOther;
    return;
  }
  TlsReason = Session->FailureReason();
  LastFailure = kFailureTls;
}

int Socket::Poll() {
  if (!Connected || !Socketfd) return 0;
  if (Session && Session->HasPending()) return 1;
  return WaitFor(Socketfd, POLLIN, 0);
}

int Socket::BindDatagram(const char* port) {
  Close();
  int fd = OpenBound(SOCK_DGRAM, port);
  if (!fd) return 0;
  Socketfd = fd;
  Connected = 1;
  Datagram = 1;
  return 1;
}

int Socket::ConnectDatagram(const char* host, const char* port) {
  Close();
  int fd = OpenConnected(SOCK_DGRAM, host, port);
  if (!fd) return 0;
  Socketfd = fd;
  Connected = 1;
  Datagram = 1;
  return 1;
}

int Socket::AdoptConnection(int fd) {
  if (Socketfd != fd) CloseData();
  Datagram = 0;
  TlsReason.clear();
  LastFailure = kFailureOther;
  if (fd <= 0) {
    Socketfd = 0;
    Connected = 0;
    return 0;
  }
  TuneDataSocket(fd);
  Socketfd = fd;
  Connected = 1;
  if (Tls && !Session && !SecureConnection(nullptr)) return 0;
  return 1;
}

int Socket::ReleaseConnection() {
  Session.reset();
  int fd = Socketfd;
  Socketfd = 0;
  Connected = 0;
  Datagram = 0;
  return fd;
}

int Socket::AdoptListener(int fd) {
  if (ListenSocketfd != fd && ListenSocketfd) close(ListenSocketfd);
  // The second listener belongs with the one it was opened with.
  if (fd != ListenSocketfd && fd != ReleasedListener && ListenSocketfd2) {
    close(ListenSocketfd2);
    ListenSocketfd2 = 0;
  }
  ListenSocketfd = fd > 0 ? fd : 0;
  Listened = fd > 0 ? 1 : 0;
  return Listened;
}

int Socket::ReleaseListener() {
  int fd = ListenSocketfd;
  ReleasedListener = fd;
  ListenSocketfd = 0;
  Listened = 0;
  return fd;
}
