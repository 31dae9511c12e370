#include "net/Tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

const char* const kTlsProfiles[] = {"bcp195", nullptr};

namespace {

// BCP 195's non-downgrading profile: TLS 1.2 and 1.3 only, and in TLS 1.2 the four
// AES-GCM suites it recommends. TLS 1.3 has no weak suite; ChaCha20 is left out so that
// both ends settle on AES-GCM, which the processor does in hardware.
const char kTls12Suites[] =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";
const char kTls13Suites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
// The key-exchange groups, fastest first, so that the host's configuration (which may
// put P-384, done without a tuned implementation, first) does not slow every handshake
// down by milliseconds.
const char kGroups[] = "X25519:P-256:P-384:P-521";

// The socket under a TLS connection, reached with send and recv. Records are gathered
// on their way out, so that one system call sends many of them rather than one (a
// record carries at most 16 KiB); on their way in OpenSSL reads ahead into a buffer as
// large, straight from the socket. A write to a peer that has gone fails with EPIPE
// instead of ending the process with SIGPIPE, as the plain stream's writes do. The
// socket is non-blocking; a call that would block asks OpenSSL to retry once the socket
// layer has waited.
constexpr size_t kStreamBuffer = size_t{128} * 1024;

struct Stream {
  explicit Stream(int fd) : Fd(fd) {}
  int Fd;
  unsigned char Out[kStreamBuffer];
  size_t OutStart = 0, OutEnd = 0;  // written by OpenSSL, not yet sent
};

Stream& StreamOf(BIO* bio) { return *static_cast<Stream*>(BIO_get_data(bio)); }

enum class Sent { kAll, kBlocked, kFailed };

// Sends what is gathered, as far as the socket takes it now.
Sent SendGathered(Stream& stream) {
  while (stream.OutStart < stream.OutEnd) {
    ssize_t n =
        send(stream.Fd, stream.Out + stream.OutStart, stream.OutEnd - stream.OutStart, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      stream.OutStart += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Sent::kBlocked : Sent::kFailed;
  }
  stream.OutStart = stream.OutEnd = 0;
  return Sent::kAll;
}

int StreamWrite(BIO* bio, const char* bytes, int count) {
  BIO_clear_retry_flags(bio);
  Stream& stream = StreamOf(bio);
  if (stream.OutEnd == kStreamBuffer) {
    if (SendGathered(stream) == Sent::kFailed) return -1;
    if (stream.OutStart != 0) {
      std::memmove(stream.Out, stream.Out + stream.OutStart, stream.OutEnd - stream.OutStart);
      stream.OutEnd -= stream.OutStart;
      stream.OutStart = 0;
    }
    if (stream.OutEnd == kStreamBuffer) {
      BIO_set_retry_write(bio);
      return -1;
    }
  }
  size_t n = static_cast<size_t>(count) < kStreamBuffer - stream.OutEnd ? static_cast<size_t>(count)
                                                                        : kStreamBuffer - stream.OutEnd;
  std::memcpy(stream.Out + stream.OutEnd, bytes, n);
  stream.OutEnd += n;
  return static_cast<int>(n);
}

int StreamRead(BIO* bio, char* bytes, int count) {
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = recv(StreamOf(bio).Fd, bytes, static_cast<size_t>(count), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long StreamControl(BIO* bio, int command, long, void*) {
  Stream& stream = StreamOf(bio);
  switch (command) {
    case BIO_CTRL_FLUSH:
      BIO_clear_retry_flags(bio);
      switch (SendGathered(stream)) {
        case Sent::kAll:
          return 1;
        case Sent::kBlocked:
          BIO_set_retry_write(bio);
          return 0;
        default:
          return -1;
      }
    case BIO_CTRL_WPENDING:
      return static_cast<long>(stream.OutEnd - stream.OutStart);
    default:
      return 0;
  }
}

int StreamCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int StreamDestroy(BIO* bio) {
  delete static_cast<Stream*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* StreamMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "dicomtk stream");
    if (m) {
      BIO_meth_set_write(m, StreamWrite);
      BIO_meth_set_read(m, StreamRead);
      BIO_meth_set_ctrl(m, StreamControl);
      BIO_meth_set_create(m, StreamCreate);
      BIO_meth_set_destroy(m, StreamDestroy);
    }
    return m;
  }();
  return method;
}

// A key that needs a pass phrase is refused rather than asked for on the terminal.
int NoPassPhrase(char*, int, int, void*) { return 0; }

// The first error OpenSSL queued for this thread, as text; "" when none.
std::string QueuedError() {
  unsigned long code = ERR_peek_error();
  if (!code) return std::string();
  // A file that cannot be read says so in the system's words.
  if (ERR_SYSTEM_ERROR(code)) return std::strerror(ERR_GET_REASON(code));
  const char* reason = ERR_reason_error_string(code);
  char text[256];
  if (!reason) {
    ERR_error_string_n(code, text, sizeof text);
    reason = text;
  }
  return reason;
}

std::string FileError(const char* what, const std::string& file) {
  std::string reason = QueuedError();
  ERR_clear_error();
  return std::string("cannot use ") + what + " " + file + (reason.empty() ? "" : ": " + reason);
}

bool IsFolder(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool LoadAuthorities(SSL_CTX* context, const TlsSettings& settings, TlsRole role, std::string& error) {
  if (settings.Authorities.empty()) {
    // The system's hashed folder is read certificate by certificate as they are needed;
    // its bundle file would be parsed whole at every start (tens of milliseconds). The
    // file is taken where the environment names one or there is no folder.
    bool folderOnly = !std::getenv(X509_get_default_cert_file_env()) && IsFolder(X509_get_default_cert_dir());
    if ((folderOnly ? SSL_CTX_set_default_verify_dir(context) : SSL_CTX_set_default_verify_paths(context)) == 1)
      return true;
    error = FileError("the system's trusted certificates", "");
    return false;
  }
  const std::string& path = settings.Authorities;
  bool folder = IsFolder(path);
  if (SSL_CTX_load_verify_locations(context, folder ? nullptr : path.c_str(), folder ? path.c_str() : nullptr) != 1) {
    error = FileError("trusted certificates", path);
    return false;
  }
  // A server names the CAs it trusts to the client, which then picks its matching
  // certificate; only a file lists them.
  if (role == TlsRole::kServer && !folder) {
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(path.c_str())) SSL_CTX_set_client_CA_list(context, names);
  }
  return true;
}

bool LoadOwnCertificate(SSL_CTX* context, const TlsSettings& settings, std::string& error) {
  if (SSL_CTX_use_certificate_chain_file(context, settings.Certificate.c_str()) != 1) {
    error = FileError("certificate", settings.Certificate);
    return false;
  }
  const std::string& key = settings.Key.empty() ? settings.Certificate : settings.Key;
  if (SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = FileError("key", key);
    return false;
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    ERR_clear_error();
    error = "the key " + key + " does not belong to the certificate " + settings.Certificate;
    return false;
  }
  return true;
}

bool IsAddress(const std::string& text) {
  unsigned char address[16];
  return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// The verification results a user can act on, by what they mean; every other one says
// that no trusted CA vouches for the certificate.
const char* VerifyCategory(long result) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "expired";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "name mismatch";
    default:
      return "untrusted";
  }
}

// What an alert from the peer, or a failure of our own, comes to.
struct ReasonCategory {
  int Reason;
  const char* Category;
};

const ReasonCategory kReasonCategories[] = {
    {SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED, "expired"},
    {SSL_R_TLSV1_ALERT_UNKNOWN_CA, "untrusted"},
    {SSL_R_SSLV3_ALERT_BAD_CERTIFICATE, "refused by peer"},
    {SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN, "refused by peer"},
    {SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED, "refused by peer"},
    {SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE, "refused by peer"},
    {SSL_R_TLSV1_ALERT_ACCESS_DENIED, "refused by peer"},
    {SSL_R_TLSV1_ALERT_DECRYPT_ERROR, "refused by peer"},
    {SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED, "no certificate"},
    {SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE, "no certificate"},
    {SSL_R_UNSUPPORTED_PROTOCOL, "protocol"},
    {SSL_R_WRONG_VERSION_NUMBER, "protocol"},
    {SSL_R_VERSION_TOO_LOW, "protocol"},
    {SSL_R_NO_PROTOCOLS_AVAILABLE, "protocol"},
    {SSL_R_TLSV1_ALERT_PROTOCOL_VERSION, "protocol"},
    {SSL_R_NO_SHARED_CIPHER, "protocol"},
    {SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE, "protocol"},
    {SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY, "protocol"},
    {SSL_R_HTTP_REQUEST, "protocol"},
    {SSL_R_HTTPS_PROXY_REQUEST, "protocol"},
    {SSL_R_PACKET_LENGTH_TOO_LONG, "protocol"},
    {SSL_R_RECORD_LENGTH_MISMATCH, "protocol"},
    {SSL_R_UNEXPECTED_MESSAGE, "protocol"},
    {SSL_R_UNEXPECTED_RECORD, "protocol"},
    {SSL_R_UNKNOWN_PROTOCOL, "protocol"},
};

}  // namespace

std::shared_ptr<TlsContext> TlsContext::Create(const TlsSettings& settings, TlsRole role, std::string& error) {
  error.clear();
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(role == TlsRole::kServer ? TLS_server_method() : TLS_client_method());
  if (!context) {
    error = "TLS is not available: " + QueuedError();
    ERR_clear_error();
    return nullptr;
  }
  std::shared_ptr<TlsContext> made(new TlsContext(context, role, role == TlsRole::kClient && settings.VerifyServer));
  SSL_CTX_set_default_passwd_cb(context, NoPassPhrase);
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(context, kTls12Suites) != 1 || SSL_CTX_set_ciphersuites(context, kTls13Suites) != 1 ||
      SSL_CTX_set1_groups_list(context, kGroups) != 1) {
    error = "the TLS profile is not available: " + QueuedError();
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                   SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Writes may end after any record, and the rest follows from wherever it then lies.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_read_buffer_len(context, kStreamBuffer);
  if (role == TlsRole::kServer) {
    SSL_CTX_set_dh_auto(context, 1);
    // Our clients never resume a session: the tickets would only cost both ends time.
    SSL_CTX_set_num_tickets(context, 0);
  } else {
    SSL_CTX_set_client_cert_cb(context, TlsConnection::NoteCertificateRequest);
  }

  bool ownCertificate = !settings.Certificate.empty();
  if (role == TlsRole::kServer && !ownCertificate) {
    error = "a TLS server needs its certificate and key (cert=FILE,key=FILE)";
    return nullptr;
  }
  if (ownCertificate && !LoadOwnCertificate(context, settings, error)) return nullptr;

  bool verifies = role == TlsRole::kServer ? settings.RequirePeerCertificate : settings.VerifyServer;
  if (verifies) {
    if (!LoadAuthorities(context, settings, role, error)) return nullptr;
    int mode = SSL_VERIFY_PEER;
    if (role == TlsRole::kServer) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(context, mode, nullptr);
  } else {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  }
  return made;
}

TlsContext::~TlsContext() { SSL_CTX_free(Native_); }

std::unique_ptr<TlsConnection> TlsConnection::Open(const TlsContext& context, int fd, const char* peerName) {
  SSL* native = SSL_new(context.Native());
  if (!native) {
    ERR_clear_error();
    return nullptr;
  }
  std::unique_ptr<TlsConnection> connection(new TlsConnection(native));
  BIO* stream = StreamMethod() ? BIO_new(StreamMethod()) : nullptr;
  Stream* buffers = stream ? new (std::nothrow) Stream(fd) : nullptr;
  if (!buffers) {
    BIO_free(stream);
    ERR_clear_error();
    return nullptr;
  }
  BIO_set_data(stream, buffers);
  SSL_set_bio(native, stream, stream);  // the connection owns it from here
  connection->Stream_ = stream;
  if (context.Role() == TlsRole::kServer) {
    SSL_set_accept_state(native);
    return connection;
  }
  SSL_set_connect_state(native);
  SSL_set_app_data(native, connection.get());
  std::string name = peerName ? peerName : "";
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  bool address = IsAddress(name);
  // Servers pick their certificate by the name asked for; an address is no name.
  if (!name.empty() && !address) SSL_set_tlsext_host_name(native, name.c_str());
  if (context.ChecksServer()) {
    X509_VERIFY_PARAM* check = SSL_get0_param(native);
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int set = address ? X509_VERIFY_PARAM_set1_ip_asc(check, name.c_str())
                      : X509_VERIFY_PARAM_set1_host(check, name.c_str(), 0);
    if (set != 1) {
      ERR_clear_error();
      return nullptr;
    }
  }
  return connection;
}

TlsConnection::~TlsConnection() { SSL_free(Native_); }

TlsConnection::Status TlsConnection::StatusOf(int result) {
  int error = SSL_get_error(Native_, result);
  LastQueued_ = 0;
  switch (error) {
    case SSL_ERROR_NONE:
      return Status::kDone;
    case SSL_ERROR_WANT_READ:
      return Status::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Status::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Status::kClosed;
    case SSL_ERROR_SYSCALL:
      // The stream ended or broke under the record layer.
      LastQueued_ = ERR_peek_error();
      ERR_clear_error();
      return errno == 0 || errno == ECONNRESET || errno == EPIPE ? Status::kClosed : Status::kFailed;
    default:
      LastQueued_ = ERR_peek_error();
      return Status::kFailed;
  }
}

TlsConnection::Status TlsConnection::Handshake() {
  ERR_clear_error();
  errno = 0;
  Status status = StatusOf(SSL_do_handshake(Native_));
  if (status == Status::kFailed || status == Status::kClosed) {
    Reason_ = ClassifyFailure(true);
    ERR_clear_error();
    // The alert that tells the peer why is on its way, if the socket takes it.
    SendGathered(StreamOf(Stream_));
    return Status::kFailed;
  }
  return status;
}

TlsConnection::Status TlsConnection::Flush() {
  switch (SendGathered(StreamOf(Stream_))) {
    case Sent::kAll:
      return Status::kDone;
    case Sent::kBlocked:
      return Status::kWantWrite;
    default:
      return AfterTransfer(Status::kFailed);
  }
}

void TlsConnection::TimedOut(int seconds) {
  Reason_ = "time-out: no handshake within " + std::to_string(seconds) + " s";
}

std::string TlsConnection::ClassifyFailure(bool handshaking) {
  long verified = SSL_get_verify_result(Native_);
  if (verified != X509_V_OK)
    return std::string(VerifyCategory(verified)) + ": " + X509_verify_cert_error_string(verified);
  unsigned long code = LastQueued_ ? LastQueued_ : ERR_peek_error();
  if (code == 0) {
    // The peer went without a word: in a handshake most likely because it does not speak
    // TLS; later the stream broke, which is no failure of TLS.
    return handshaking ? "closed: the peer closed the connection during the handshake" : std::string();
  }
  const char* text = ERR_reason_error_string(code);
  std::string detail = text ? text : "unknown error";
  int reason = ERR_GET_REASON(code);
  for (const ReasonCategory& r : kReasonCategories)
    if (r.Reason == reason) return std::string(r.Category) + ": " + detail;
  return "failed: " + detail;
}

TlsConnection::Status TlsConnection::Read(void* into, size_t capacity, size_t& got) {
  got = 0;
  ERR_clear_error();
  errno = 0;
  int result = SSL_read_ex(Native_, into, capacity, &got);
  if (result == 1) {
    ReceivedAny_ = true;
    return Status::kDone;
  }
  Status status = AfterTransfer(StatusOf(result));
  if (status == Status::kFailed) SendGathered(StreamOf(Stream_));
  return status;
}

TlsConnection::Status TlsConnection::AfterTransfer(Status status) {
  if (status == Status::kFailed) Reason_ = ClassifyFailure(false);
  ERR_clear_error();
  // A TLS 1.3 server refuses a missing client certificate after the handshake; when it
  // closes on our first message its refusal may never arrive (the reset of the unread
  // message overtakes it), but that it asked for a certificate is known. A server that
  // has said anything since took us without one.
  if ((status == Status::kClosed || status == Status::kFailed) && Reason_.empty() && CertificateAsked_ &&
      !ReceivedAny_) {
    Reason_ = "no certificate: the server asked for a client certificate, none was given, and it closed";
    return Status::kFailed;
  }
  return status;
}

int TlsConnection::NoteCertificateRequest(ssl_st* native, x509_st**, evp_pkey_st**) {
  if (TlsConnection* connection = static_cast<TlsConnection*>(SSL_get_app_data(native)))
    connection->CertificateAsked_ = true;
  return 0;  // none: the handshake goes on without one
}

TlsConnection::Status TlsConnection::Write(const void* from, size_t count, size_t& written) {
  written = 0;
  ERR_clear_error();
  errno = 0;
  int result = SSL_write_ex(Native_, from, count, &written);
  if (result == 1) return Status::kDone;
  return AfterTransfer(StatusOf(result));
}

bool TlsConnection::HasPending() const { return SSL_has_pending(Native_) == 1; }

void TlsConnection::Shutdown() {
  // Only once the handshake is done is there a session to end.
  if (SSL_is_init_finished(Native_)) SSL_shutdown(Native_);
  ERR_clear_error();
  SendGathered(StreamOf(Stream_));
}
