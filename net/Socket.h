#pragma once
// The toolkit's TCP stream: one object owns at most one connected data socket and at
// most one listening socket (two, where the system has no dual-stack sockets). Hosts and
// ports are texts: a dotted IPv4 address, an IPv6 address (bracketed or not) or a host
// name; a decimal number or a service name. A connect tries every address a name
// resolves to, in order; a listener takes both families unless bound to one address.
//
// A connection may be plain or secured by TLS (UseTls), chosen per object: the bytes
// handed to Send and taken from Receive are the same either way.
//
// Handles are plain descriptors with 0 meaning none; a descriptor the system hands out
// as 0 is moved to a higher number first, so 0 never stands for a live socket. The
// fields are public because the association engine and the servers move accepted
// handles between objects: whoever takes a handle out clears it here (ReleaseConnection,
// ReleaseListener), after which this object no longer closes it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>

class TlsContext;
class TlsConnection;

class Socket {
 public:
  // Most addresses a host entry keeps of a name.
  static constexpr int kMaxAddresses = 16;
  // The last resolved host, kept by value: every address in the order the lookup gave
  // them (ports 0). AddressCount is 0 when there is no address to connect to (a host
  // text too long for the work buffer). Type and length are those of the first address.
  struct HostEntry {
    int AddressType = AF_INET;
    int AddressLength = 4;
    int AddressCount = 0;
    in_addr Address{};  // the first IPv4 address, network byte order; 0 when none
    sockaddr_storage Addresses[kMaxAddresses]{};
  };
  // The last resolved port.
  struct ServiceEntry {
    uint16_t Port = 0;  // network byte order
  };

  // Longest host text ResolveHost takes; longer ones resolve to no address.
  static constexpr int kMaxHostText = 127;

  Socket();
  // Shuts down both directions of each socket still open, then closes it.
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Writes every byte, waiting while the system cannot take more. 1 when all were
  // written; 0 when not connected, on a send error (a closed peer included: no SIGPIPE)
  // or when no byte could be written for TimeOut seconds (TimeOut 0 or less: no limit).
  virtual int Send(const void* bytes, uint32_t count);
  // Send of `count` pieces in order, gathered into as few system calls as they allow
  // (at most IOV_MAX pieces). The entries of `pieces` are used up on the way.
  virtual int SendPieces(iovec* pieces, int count);
  // One receive of at most `capacity` bytes after waiting up to TimeOut seconds for data
  // (TimeOut 0: without limit; Poll asks without waiting). Returns the count, never 0
  // for a capacity above 0; -1 when not connected, when TimeOut is negative, on
  // time-out (connection kept), on a receive error (connection kept; a TLS session that
  // failed is closed, TlsFailure says why), or when the peer closed the connection
  // (then this object is closed).
  virtual int Receive(void* buffer, uint32_t capacity);
  // Receive into up to IOV_MAX areas, each filled before the next (of at most INT_MAX
  // bytes together): a caller reads what it needs and what follows it in one call.
  virtual int ReceivePieces(iovec* pieces, int count);
  // 1 when connected and data (or the peer's close) is waiting right now, else 0.
  virtual int Poll();
  // Closes a data socket, resolves host and port and connects to each address in turn
  // (each within ConnectTimeOut) until one takes the connection; with TLS the
  // handshake follows, as client of `host`. 1 on success. A failed connect leaves no
  // data socket; LastResult holds the last connect result, LastFailure says whether a
  // time-out or the handshake failed it and ConnectError says why.
  virtual int Connect(const char* host, const char* port);

  // Closes both sockets, then binds a listening socket (address reuse on) with the
  // longest backlog the system allows, on ListenHost when it is set, else on
  // ListenAddress when that is not the wildcard, else on every address of both
  // families. 1 on success; after a failed bind LastResult holds the error code.
  int Listen(const char* port);
  // Waits (without time-out) for the next connection on the listening socket(s); the
  // new connection becomes the data socket and its peer goes to PeerAddress. A data
  // socket still held is closed first. Reports "Connected by address: %08x" at level 3
  // (an IPv4 peer, also one on a dual-stack socket: its address; an IPv6 one: its last
  // four bytes). With TLS the server's handshake follows; when it fails, only that
  // connection is closed (the listener stays) and 0 is returned. On other failures the
  // listening socket is closed and the object is idle.
  int Accept();
  // Closes both sockets (no shutdown; a TLS session says goodbye first, without
  // waiting for the peer's) and clears every flag. Returns 1.
  int Close();
  // Time-out in seconds of every wait for data or for room to send; 0 waits without
  // limit (a negative one fails every receive at once). Returns 1.
  int SetTimeout(int seconds);
  // The system's last error code (errno) of this thread.
  int LastError();

  // Resolves a host text; never fails. Returns this object's host entry.
  HostEntry* ResolveHost(const char* text);
  // Resolves a port text: a number from 1 to 65535 at its start is the port, any other
  // non-zero number is none (never its low 16 bits), and a text without a non-zero
  // number is a service name. The service entry, or nullptr when there is no such port.
  ServiceEntry* ResolvePort(const char* text);

  // Datagram pair: a UDP socket bound to ListenAddress and the port, or connected to
  // host and port; Send and Receive then work on it. 1 on success.
  int BindDatagram(const char* port);
  int ConnectDatagram(const char* host, const char* port);

  // Takes over a connected handle accepted elsewhere (a different data socket held here
  // is closed first). With TLS the server's handshake follows, and when it fails the
  // handle is closed. 1 when the handle is a live (and, with TLS, secured) one, else 0
  // and not connected.
  int AdoptConnection(int fd);
  // Hands the data socket to the caller, who closes it from then on; 0 when none. A TLS
  // session on it ends here, without notice to the peer.
  int ReleaseConnection();
  // Takes over a listening handle (a different one held here is closed first).
  int AdoptListener(int fd);
  // Hands the listening socket to the caller; 0 when none. A second listener
  // (ListenSocketfd2) stays here, for the same handle adopted back (another handle
  // adopted closes it).
  int ReleaseListener();

  // TLS for the connections this object makes or takes from now on: the context's role
  // decides which end of the handshake it plays. nullptr: plain TCP (the default).
  // Datagram sockets are always plain.
  void UseTls(std::shared_ptr<const TlsContext> context);
  bool UsesTls() const { return Tls != nullptr; }
  // Why TLS failed the connection ("CATEGORY: detail", see TlsConnection): its
  // handshake, or a later alert of the peer's; "" while it has not.
  const std::string& TlsFailure() const { return TlsReason; }

  // What failed the last Connect, Accept, AdoptConnection, Send or Receive, beyond its
  // result: nothing particular, a time-out, or TLS (TlsFailure says why).
  enum FailureKind { kFailureOther = 0, kFailureTimedOut = 1, kFailureTls = 2 };

  // Live Socket objects in the process.
  static uint16_t UseCount();

  int32_t LastResult = 0;  // last connect or bind result; errno after a failed bind
  // Why the last Connect or ConnectDatagram failed: the system's error code, or one of
  // the negative values below; 0 after a success.
  static constexpr int kPortNotResolved = -1;
  static constexpr int kHostNotResolved = -2;
  int ConnectError = 0;
  int Socketfd = 0;        // data socket, 0 when none
  int ListenSocketfd = 0;  // listening socket, 0 when none
  int32_t Datagram = 0;    // 1 while the data socket is a UDP socket
  int32_t Connected = 0;   // 1 while the data socket is usable
  int32_t Listened = 0;    // 1 while the listening socket is usable
  HostEntry Host;
  ServiceEntry Service;
  int32_t TimeOut = 300;
  // Seconds a connect may wait for each address; 0 leaves it to the system.
  int32_t ConnectTimeOut = 0;
  // Seconds the whole TLS handshake may take; 0: TimeOut.
  int32_t HandshakeTimeOut = 0;
  int32_t LastFailure = kFailureOther;
  // Connect and bind target; the peer after Accept. An IPv6 peer leaves it zero (with
  // family AF_INET6); Peer holds every peer whole.
  sockaddr_in PeerAddress{};
  sockaddr_storage Peer{};
  // Local address Listen and BindDatagram bind to, network byte order. The wildcard by
  // default; tests bind to the loopback address.
  uint32_t ListenAddress = INADDR_ANY;
  // An address or host name Listen binds to instead (its first address); "" for none.
  char ListenHost[kMaxHostText + 1] = "";
  // 1: a wildcard listener is an IPv6-only socket with an IPv4 one beside it, as where
  // the system cannot make dual-stack sockets (set by Listen when it finds so).
  int32_t SeparateFamilies = 0;
  int ListenSocketfd2 = 0;  // that IPv4 listener, 0 when none

 private:
  void CloseData();
  void CloseListener();
  int OpenBound(int type, const char* port);
  int OpenWildcardListeners(const char* port);
  int OpenConnected(int type, const char* host, const char* port);
  // The handshake on the data socket just connected or taken; false (the socket closed)
  // when it failed. `peerName`: the host a client checks.
  bool SecureConnection(const char* peerName);
  int AcceptOn(int listener);
  int TlsSend(iovec* pieces, int count, long long wait);
  int TlsReceive(iovec* pieces, int count);
  // After a TLS read or write did not go through: the failure, and when the session
  // `failed` (rather than the stream ending) its reason.
  void TellTlsFailure(bool failed);

  int ReleasedListener = 0;  // the handle ReleaseListener last handed out
  std::shared_ptr<const TlsContext> Tls;
  std::unique_ptr<TlsConnection> Session;  // while a secured connection is held
  std::string TlsReason;
};
