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

namespace {

// Live Socket objects. Linux needs no socket-library start-up, so the count is all there
// is; atomic because server threads construct and destroy engines in parallel.
std::atomic<uint16_t> g_useCount{0};

// Where the system keeps the most connections a listener may have waiting.
const char kBacklogLimitFile[] = "/proc/sys/net/core/somaxconn";
constexpr auto kShortagePause = std::chrono::milliseconds(100);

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

int NewSocket(int type) { return KeepOffZero(socket(AF_INET, type | SOCK_CLOEXEC, 0)); }

void SetOption(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof value);
}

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

// Waits until fd reports one of `events` (or a hang-up or error, which the next call
// then reveals). milliseconds < 0 waits without limit. 1 when ready, 0 on time-out or a
// failed wait.
int WaitFor(int fd, short events, long long milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
  for (;;) {
    int wait = -1;
    if (milliseconds >= 0) {
      long long left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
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

// connect, finishing a connection that a signal interrupted. 0 on success, -1 with errno.
int ConnectTo(int fd, const sockaddr_in& address) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  if (errno != EINTR) return -1;
  if (!WaitFor(fd, POLLOUT, -1)) return -1;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
  if (error == 0) return 0;
  errno = error;
  return -1;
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

}  // namespace

Socket::Socket() { g_useCount.fetch_add(1); }

Socket::~Socket() {
  if (Socketfd) {
    shutdown(Socketfd, SHUT_RDWR);
    close(Socketfd);
  }
  if (ListenSocketfd) {
    shutdown(ListenSocketfd, SHUT_RDWR);
    close(ListenSocketfd);
  }
  g_useCount.fetch_sub(1);
}

uint16_t Socket::UseCount() { return g_useCount.load(); }

void Socket::CloseData() {
  if (Socketfd) close(Socketfd);
  Socketfd = 0;
  Connected = 0;
}

void Socket::CloseListener() {
  if (ListenSocketfd) close(ListenSocketfd);
  ListenSocketfd = 0;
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

  Host.AddressCount = 1;
  if (ReadLeadingNumber(work).NonZero && std::strchr(work, '.')) {
    Host.Address.s_addr = inet_addr(work);
    return &Host;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(work, nullptr, &hints, &found) == 0 && found) {
    Host.Address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return &Host;
  }
  if (found) freeaddrinfo(found);
  // Not a name we know: maybe a dotted address after all; if not, 255.255.255.255
  // and the connect fails.
  Host.Address.s_addr = inet_addr(work);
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

// A new socket of `type` bound to ListenAddress and the port; 0 on failure.
int Socket::OpenBound(int type, const char* port) {
  ServiceEntry* service = ResolvePort(port);
  if (!service) return 0;
  int fd = NewSocket(type);
  if (fd < 0) return 0;
  if (type == SOCK_STREAM) {
    LingerOff(fd);
    // Repeating servers listen again on the same port while the last connection may
    // still be in TIME_WAIT; without this the bind would fail.
    SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  }
  PeerAddress = sockaddr_in();
  PeerAddress.sin_family = AF_INET;
  PeerAddress.sin_port = service->Port;
  PeerAddress.sin_addr.s_addr = ListenAddress;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&PeerAddress), sizeof PeerAddress) != 0) {
    LastResult = errno;
    close(fd);
    return 0;
  }
  LastResult = 0;
  return fd;
}

// A new socket of `type` connected to host and port; 0 on failure.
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
  int fd = NewSocket(type);
  if (fd < 0) {
    ConnectError = errno;
    return 0;
  }
  if (type == SOCK_STREAM) {
    LingerOff(fd);
    TuneDataSocket(fd);
  }
  PeerAddress = sockaddr_in();
  PeerAddress.sin_family = AF_INET;
  PeerAddress.sin_port = service->Port;
  PeerAddress.sin_addr = entry->Address;
  LastResult = ConnectTo(fd, PeerAddress);
  if (LastResult != 0) {
    // A name that resolved to nothing was tried as the no-address value; saying so
    // explains the failure better than the connect's error does.
    ConnectError = (entry->Address.s_addr == INADDR_NONE && !IsDottedAddress(host)) ? kHostNotResolved : errno;
    close(fd);
    return 0;
  }
  return fd;
}

int Socket::Connect(const char* host, const char* port) {
  CloseData();
  Datagram = 0;
  int fd = OpenConnected(SOCK_STREAM, host, port);
  if (!fd) return 0;
  Socketfd = fd;
  Connected = 1;
  return 1;
}

int Socket::Listen(const char* port) {
  // A second listener would be lost if the first stayed open.
  CloseData();
  CloseListener();
  Datagram = 0;
  int fd = OpenBound(SOCK_STREAM, port);
  if (!fd) return 0;
  if (listen(fd, ListenBacklog()) != 0) {
    close(fd);
    return 0;
  }
  ListenSocketfd = fd;
  Listened = 1;
  return 1;
}

int Socket::Accept() {
  if (!Listened || !ListenSocketfd) return 0;
  // The servers take each connection out before accepting the next; one still held
  // here would otherwise be lost open.
  CloseData();
  Datagram = 0;
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = KeepOffZero(
        accept4(ListenSocketfd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    if (fd > 0) {
      TuneDataSocket(fd);
      Socketfd = fd;
      PeerAddress = peer;
      Connected = 1;
      // The address as stored: its four bytes read as a little-endian word.
      uint32_t word = LoadLE32(reinterpret_cast<const unsigned char*>(&peer.sin_addr.s_addr));
      ReportError(3, "Connected by address: %08x", static_cast<int>(word));
      return 1;
    }
    int error = errno;
    if (AcceptRetriesAtOnce(error)) continue;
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
  const long long wait = TimeOut > 0 ? TimeOut * 1000LL : -1;
  while (count > 0 && pieces->iov_len == 0) ++pieces, --count;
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
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    if (!WaitFor(Socketfd, POLLOUT, wait)) return 0;
  }
  return 1;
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
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // About to wait: what was read so far is acknowledged now, so that a peer holding
    // back the rest of a PDU until then does not wait for our delayed acknowledgement.
    if (!Datagram) QuickAck(Socketfd);
    if (!WaitFor(Socketfd, POLLIN, TimeOut == 0 ? -1 : TimeOut * 1000LL)) return -1;
  }
}

int Socket::Poll() {
  if (!Connected || !Socketfd) return 0;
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
  if (fd <= 0) {
    Socketfd = 0;
    Connected = 0;
    return 0;
  }
  TuneDataSocket(fd);
  Socketfd = fd;
  Connected = 1;
  return 1;
}

int Socket::ReleaseConnection() {
  int fd = Socketfd;
  Socketfd = 0;
  Connected = 0;
  Datagram = 0;
  return fd;
}

int Socket::AdoptListener(int fd) {
  if (ListenSocketfd != fd) CloseListener();
  ListenSocketfd = fd > 0 ? fd : 0;
  Listened = fd > 0 ? 1 : 0;
  return Listened;
}

int Socket::ReleaseListener() {
  int fd = ListenSocketfd;
  ListenSocketfd = 0;
  Listened = 0;
  return fd;
}
