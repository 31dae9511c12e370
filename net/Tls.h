#pragma once
// TLS for the socket, on OpenSSL: the settings of one side of a program (the connections
// it opens, or those it accepts), the context made from them once and shared by every
// connection of that side, and one secured connection.
//
// There is one profile, BCP 195's non-downgrading one: TLS 1.2 with the AES-GCM suites it
// names (ECDHE and DHE key exchange, RSA certificates) and TLS 1.3 with its AES-GCM
// suites. Nothing reaches SSLv3, TLS 1.0 or 1.1, a null or export cipher, compression or
// renegotiation.
//
// OpenSSL's types stay out of this header: the socket layer's users never see them.

#include <cstddef>
#include <memory>
#include <string>

struct bio_st;
struct evp_pkey_st;
struct ssl_ctx_st;
struct ssl_st;
struct x509_st;

// What one side is told to do; the files are PEM.
struct TlsSettings {
  std::string Certificate;  // our certificate (a chain file may follow it with its CAs)
  std::string Key;          // its private key, not encrypted (empty: in the certificate's file)
  // Trusted CAs: a file, or a folder of hashed certificates (c_rehash); empty: the
  // system's store.
  std::string Authorities;
  // Accepting side: the peer must present a certificate that the CAs vouch for.
  bool RequirePeerCertificate = false;
  // Opening side: the server's certificate and its name (the host text connected to)
  // are checked; off, any certificate is taken.
  bool VerifyServer = true;
};

// Which end of the handshake a side plays.
enum class TlsRole { kClient, kServer };

// The names a settings text may give as profile; the first is the default.
extern const char* const kTlsProfiles[];

class TlsContext {
 public:
  // A context for `role`; nullptr, with what went wrong in `error` (one line, no line
  // end), when a file cannot be read or used or a server has no certificate and key.
  static std::shared_ptr<TlsContext> Create(const TlsSettings& settings, TlsRole role, std::string& error);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  TlsRole Role() const { return Role_; }
  // Does a client of this context check the server's certificate and name?
  bool ChecksServer() const { return ChecksServer_; }
  ssl_ctx_st* Native() const { return Native_; }

 private:
  TlsContext(ssl_ctx_st* native, TlsRole role, bool checksServer)
      : Native_(native), Role_(role), ChecksServer_(checksServer) {}
  ssl_ctx_st* Native_;
  TlsRole Role_;
  bool ChecksServer_;
};

// One secured connection over a socket it does not own. Every call works without
// blocking and says what it waits for; the socket layer does the waiting. Not shared
// between threads.
class TlsConnection {
 public:
  enum class Status {
    kDone,       // the step is complete (Read and Write: some bytes moved)
    kWantRead,   // call again once the socket is readable
    kWantWrite,  // call again once the socket can take more
    kClosed,     // the peer ended the connection (its close_notify, or the end of the stream)
    kFailed,     // the connection is unusable
  };

  // A connection on `fd` playing the context's role; a client whose context checks the
  // server expects `peerName` (a host name or an IP address, brackets allowed) in its
  // certificate and names it to the server. nullptr when OpenSSL has no memory.
  static std::unique_ptr<TlsConnection> Open(const TlsContext& context, int fd, const char* peerName);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // One step of the handshake. After Failed, FailureReason says why.
  Status Handshake();
  // At most `capacity` bytes of the peer's data into `into`; `got` holds the count.
  // After Failed (of Read or Write), FailureReason says why: with TLS 1.3 a server's
  // refusal of our certificate comes only after the handshake.
  Status Read(void* into, size_t capacity, size_t& got);
  // Up to `count` bytes (at least one record's worth when more are given); `written`
  // holds how many went.
  Status Write(const void* from, size_t count, size_t& written);
  // Written bytes are gathered (see Tls.cpp) until a call finds the buffer full, or
  // this: it sends what the socket takes now (Done once all went; after Failed,
  // FailureReason may say why).
  Status Flush();
  // Are there bytes of the peer's already read from the socket, so that a wait for the
  // socket would not see them?
  bool HasPending() const;
  // Says goodbye (close_notify) without waiting for the peer's answer.
  void Shutdown();

  // Why the connection failed ("" when the stream under it broke after the handshake):
  // "CATEGORY: detail", the category one of "expired",
  // "untrusted", "name mismatch", "protocol", "no certificate", "refused by peer",
  // "closed", "time-out" or "failed".
  const std::string& FailureReason() const { return Reason_; }
  // Sets the reason of a handshake that ran out of time.
  void TimedOut(int seconds);

  // OpenSSL's question to a client without a certificate of its own whether it has
  // one to give: it is noted (see AfterTransfer), and none is given.
  static int NoteCertificateRequest(ssl_st* native, x509_st** certificate, evp_pkey_st** key);

 private:
  explicit TlsConnection(ssl_st* native) : Native_(native) {}
  Status StatusOf(int result);
  // The reason of a failure; "" for a stream that broke after the handshake.
  std::string ClassifyFailure(bool handshaking);
  // What a read's or write's status comes to, with its reason.
  Status AfterTransfer(Status status);
  ssl_st* Native_;
  bio_st* Stream_ = nullptr;  // the connection's socket stream, owned by Native_
  std::string Reason_;
  // The error OpenSSL queued for the last failed call, kept for the reason: a broken
  // stream's error is taken off the queue at once.
  unsigned long LastQueued_ = 0;
  bool CertificateAsked_ = false;  // the server asked for a certificate we did not have
  bool ReceivedAny_ = false;       // the peer's data has come
};
