#pragma once
// The certificates of the TLS tests, made by tests/interop/support/certificates.py
// (which says what each is) once per test program, in a temporary folder removed when
// the program ends. And a peer that speaks nothing but TLS 1.0, which no setting of ours
// reaches.
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "net/Tls.h"

class TestCertificates {
 public:
  // The folder, or "" when the certificates could not be made (no python3 or openssl):
  // the tests that need them skip then.
  static const std::string& Folder() {
    static const std::string folder = Make();
    return folder;
  }
  static std::string File(const std::string& name) { return Folder() + "/" + name; }

  // Settings of a server with the certificate NAME (NAME.pem, NAME.key).
  static TlsSettings Server(const std::string& name) {
    TlsSettings s;
    s.Certificate = File(name + ".pem");
    s.Key = File(name + ".key");
    return s;
  }
  // Settings of a client that trusts the test CA.
  static TlsSettings Client() {
    TlsSettings s;
    s.Authorities = File("ca.pem");
    return s;
  }

 private:
  static std::string Make() {
    char pattern[] = "/tmp/dicomtk-certificates-XXXXXX";
    if (!mkdtemp(pattern)) return std::string();
    std::string folder = pattern;
    std::string command =
        "python3 " DICOMTK_SOURCE_DIR "/tests/interop/support/certificates.py " + folder + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      std::filesystem::remove_all(folder);
      return std::string();
    }
    static std::string removed;
    removed = folder;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed, ignored);
    });
    return folder;
  }
};

#define SKIP_WITHOUT_CERTIFICATES() \
  if (TestCertificates::Folder().empty()) GTEST_SKIP() << "no test certificates (python3 and openssl needed)"

// The end of a TLS 1.0 handshake on a connected socket, client or server (with the
// server certificate), run once: what OpenSSL's own end of it came to (1 for a done
// handshake). It speaks TLS 1.0 alone, at the lowest security level that still has it.
inline int OldTlsHandshake(int fd, bool server) {
  SSL_CTX* context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!context) return -1;
  SSL_CTX_set_security_level(context, 0);
  SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_VERSION);
  SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
  if (server) {
    SSL_CTX_use_certificate_chain_file(context, TestCertificates::File("server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(context, TestCertificates::File("server.key").c_str(), SSL_FILETYPE_PEM);
  }
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  int result = server ? SSL_accept(ssl) : SSL_connect(ssl);
  SSL_free(ssl);
  SSL_CTX_free(context);
  return result;
}
