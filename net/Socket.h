#pragma once
// The toolkit's TCP stream: one object owns at most one connected data socket and at
// most one listening socket. Hosts and ports are texts (dotted IPv4 address or host name;
// decimal number or service name). IPv4 only.
//
// Handles are plain descriptors with 0 meaning none; a descriptor the system hands out
// as 0 is moved to a higher number first, so 0 never stands for a live socket. The
// fields are public because the association engine and the servers move accepted
// handles between objects: whoever takes a handle out clears it here (ReleaseConnection,
// ReleaseListener), after which this object no longer closes it.

#include <netinet/in.h>
#include <sys/uio.h>

#include <cstdint>

class Socket {
 public:
  // The last resolved host: at most one IPv4 address, kept by value. AddressCount is 0
  // when there is no address to connect to (a host text too long for the work buffer).
  struct HostEntry {
    int AddressType = AF_INET;
    int AddressLength = 4;
    int AddressCount = 0;
    in_addr Address{};  // network byte order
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
  // time-out (connection kept), on a receive error (connection kept), or when the peer
  // closed the connection (then this object is closed).
  virtual int Receive(void* buffer, uint32_t capacity);
  // Receive into up to IOV_MAX areas, each filled before the next (of at most INT_MAX
  // bytes together): a caller reads what it needs and what follows it in one call.
  virtual int ReceivePieces(iovec* pieces, int count);
  // 1 when connected and data (or the peer's close) is waiting right now, else 0.
  virtual int Poll();
  // Closes a data socket, resolves host and port and connects; 1 on success. A failed
  // connect leaves no data socket; LastResult holds the connect result and ConnectError
  // says why.
  virtual int Connect(const char* host, const char* port);

  // Closes both sockets, then binds a listening socket (ListenAddress, the port,
  // address reuse on) with the longest backlog the system allows. 1 on success; after a
  // failed bind LastResult holds the error code.
  int Listen(const char* port);
  // Waits (without time-out) for the next connection on the listening socket; the new
  // connection becomes the data socket and its peer goes to PeerAddress. A data socket
  // still held is closed first. Reports "Connected by address: %08x" at level 3. On
  // failure the listening socket is closed and the object is idle.
  int Accept();
  // Closes both sockets (no shutdown) and clears every flag. Returns 1.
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
  // is closed first). 1 when the handle is a live one (> 0), else 0 and not connected.
  int AdoptConnection(int fd);
  // Hands the data socket to the caller, who closes it from then on; 0 when none.
  int ReleaseConnection();
  // Takes over a listening handle (a different one held here is closed first).
  int AdoptListener(int fd);
  // Hands the listening socket to the caller; 0 when none.
  int ReleaseListener();

  // Live Socket objects in the process.
  static uint16_t UseCount();

  int32_t LastResult = 0;    // last connect or bind result; errno after a failed bind
  // Why the last Connect or ConnectDatagram failed: the system's error code, or one of
  // the negative values below; 0 after a success.
  static constexpr int kPortNotResolved = -1;
  static constexpr int kHostNotResolved = -2;
  int ConnectError = 0;
  int Socketfd = 0;          // data socket, 0 when none
  int ListenSocketfd = 0;    // listening socket, 0 when none
  int32_t Datagram = 0;      // 1 while the data socket is a UDP socket
  int32_t Connected = 0;     // 1 while the data socket is usable
  int32_t Listened = 0;      // 1 while the listening socket is usable
  HostEntry Host;
  ServiceEntry Service;
  int32_t TimeOut = 300;
  sockaddr_in PeerAddress{};  // connect and bind target; the peer after Accept
  // Local address Listen and BindDatagram bind to, network byte order. The wildcard by
  // default; tests bind to the loopback address.
  uint32_t ListenAddress = INADDR_ANY;

 private:
  void CloseData();
  void CloseListener();
  int OpenBound(int type, const char* port);
  int OpenConnected(int type, const char* host, const char* port);
};
