/*
 * Builds GnuTLS certificate credentials from DER inputs and sets up per-connection GnuTLS sessions
 * for ngtcp2's crypto helper. `ClientTls::make` loads trust anchors and keeps the server name, and
 * `ServerTls::make` imports a certificate chain and a PKCS#8 key into credentials.
 * `TlsSession::init_client` and `init_server` then create a session, apply the TLS 1.3 priority
 * string, install ngtcp2's hooks, attach the connection reference and the shared credentials.
 * Every failure is reported through `tls_error`.
 */
#include "quic/tls.hpp"

#include <arpa/inet.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace qorv::quic {

using runtime::IoErrorKind;
using runtime::RuntimeError;

namespace {

// TLS 1.3 only, with the cipher suites QUIC defines; no middlebox compatibility mode (QUIC has no
// ChangeCipherSpec).
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305";

// Wraps the span without copying, so the bytes must stay valid while the datum is in use. The
// `const_cast` is needed only because `gnutls_datum_t` holds a non-const pointer.
gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()),
                        static_cast<unsigned int>(bytes.size())};
}

bool is_ip_literal(const std::string& name) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

// Yields text such as "TLS credentials: " followed by GnuTLS's message for `code`.
RuntimeError tls_error(std::string_view what, int code) {
  std::string text(what);
  text += ": ";
  text += gnutls_strerror(code);
  return RuntimeError::io(IoErrorKind::Other, std::move(text));
}

ClientTls::~ClientTls() {
  // `cred_` is null when allocation failed or never ran, so only allocated credentials are freed.
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

expected<std::shared_ptr<const ClientTls>, RuntimeError> ClientTls::make(
    const std::vector<std::vector<std::uint8_t>>& roots, std::string server_name) {
  // Plain `new` is used because the constructor is private, which rules out `make_shared`.
  std::shared_ptr<ClientTls> tls(new ClientTls());
  tls->server_name_ = std::move(server_name);
  if (int rv = gnutls_certificate_allocate_credentials(&tls->cred_); rv < 0) {
    // Reset so that the destructor never frees a handle that failed to allocate.
    tls->cred_ = nullptr;
    return unexpected(tls_error("TLS credentials", rv));
  }
  // An empty `roots` list succeeds and yields credentials with no trust anchors.
  for (const auto& root : roots) {
    const gnutls_datum_t d = datum(root);
    // Returns the number of anchors added; a DER input holds exactly one.
    const int rv = gnutls_certificate_set_x509_trust_mem(tls->cred_, &d, GNUTLS_X509_FMT_DER);
    if (rv < 0) return unexpected(tls_error("trusted root certificate", rv));
    // A call that adds no anchor is reported as a missing certificate instead of passing silently.
    if (rv == 0) {
      return unexpected(tls_error("trusted root certificate", GNUTLS_E_NO_CERTIFICATE_FOUND));
    }
  }
  return std::shared_ptr<const ClientTls>(std::move(tls));
}

ServerTls::~ServerTls() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

expected<std::shared_ptr<const ServerTls>, RuntimeError> ServerTls::make(
    const std::vector<std::vector<std::uint8_t>>& chain, std::span<const std::uint8_t> key) {
  // An empty chain is refused before anything is allocated.
  if (chain.empty()) {
    return unexpected(tls_error("server certificate", GNUTLS_E_NO_CERTIFICATE_FOUND));
  }
  std::shared_ptr<ServerTls> tls(new ServerTls());
  if (int rv = gnutls_certificate_allocate_credentials(&tls->cred_); rv < 0) {
    tls->cred_ = nullptr;
    return unexpected(tls_error("TLS credentials", rv));
  }

  std::vector<gnutls_x509_crt_t> certs;
  gnutls_x509_privkey_t privkey = nullptr;
  // Frees only the local certificate and key objects. It runs on every exit, including success,
  // because the credentials hold their own copies.
  auto cleanup = [&] {
    for (auto c : certs) gnutls_x509_crt_deinit(c);
    if (privkey != nullptr) gnutls_x509_privkey_deinit(privkey);
  };

  for (const auto& der : chain) {
    gnutls_x509_crt_t crt = nullptr;
    if (int rv = gnutls_x509_crt_init(&crt); rv < 0) {
      cleanup();
      return unexpected(tls_error("server certificate", rv));
    }
    // The certificate is stored before import, so a failed import still has it freed by `cleanup`.
    certs.push_back(crt);
    const gnutls_datum_t d = datum(der);
    if (int rv = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER); rv < 0) {
      cleanup();
      return unexpected(tls_error("server certificate", rv));
    }
  }

  if (int rv = gnutls_x509_privkey_init(&privkey); rv < 0) {
    // Cleared so that `cleanup` skips a key handle that never initialised.
    privkey = nullptr;
    cleanup();
    return unexpected(tls_error("server private key", rv));
  }
  // Only unencrypted PKCS#8 is accepted: PKCS#1 or SEC1 keys are refused here rather than guessed.
  const gnutls_datum_t kd = datum(key);
  if (int rv = gnutls_x509_privkey_import_pkcs8(privkey, &kd, GNUTLS_X509_FMT_DER, nullptr,
                                                GNUTLS_PKCS_PLAIN);
      rv < 0) {
    cleanup();
    return unexpected(tls_error("server private key (PKCS#8 DER expected)", rv));
  }
  // Copies the chain and the key, and checks that the key belongs to the leaf certificate.
  if (int rv = gnutls_certificate_set_x509_key(tls->cred_, certs.data(),
                                               static_cast<int>(certs.size()), privkey);
      rv < 0) {
    cleanup();
    return unexpected(tls_error("server certificate and key", rv));
  }
  cleanup();
  return std::shared_ptr<const ServerTls>(std::move(tls));
}

TlsSession::~TlsSession() {
  if (session_ != nullptr) gnutls_deinit(session_);
}

expected<void, RuntimeError> TlsSession::init_client(const std::shared_ptr<const ClientTls>& tls,
                                                     ngtcp2_crypto_conn_ref* conn_ref) {
  // Stored first, so the credentials and name outlive the session even when a later step fails.
  client_ = tls;
  if (int rv = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_TICKETS); rv < 0) {
    // Only a failed `gnutls_init` clears `session_`. After later failures the session stays set
    // and the destructor frees it.
    session_ = nullptr;
    return unexpected(tls_error("TLS session", rv));
  }
  if (int rv = gnutls_priority_set_direct(session_, kPriority, nullptr); rv < 0) {
    return unexpected(tls_error("TLS priority", rv));
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) {
    return unexpected(tls_error("QUIC TLS session", GNUTLS_E_INTERNAL_ERROR));
  }
  // ngtcp2's crypto helper reaches the connection through this session pointer.
  gnutls_session_set_ptr(session_, conn_ref);
  if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, tls->credentials());
      rv < 0) {
    return unexpected(tls_error("TLS credentials", rv));
  }
  const std::string& name = tls->server_name();
  // IP literals get no server name indication, but the name is still checked by
  // `gnutls_session_set_verify_cert` below.
  if (!is_ip_literal(name)) {
    if (int rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, name.data(), name.size());
        rv < 0) {
      return unexpected(tls_error("TLS server name", rv));
    }
  }
  // Chain and name are verified during the handshake; the name pointer stays valid because the
  // session keeps `client_` alive.
  gnutls_session_set_verify_cert(session_, name.c_str(), 0);
  return {};
}

expected<void, RuntimeError> TlsSession::init_server(const std::shared_ptr<const ServerTls>& tls,
                                                     ngtcp2_crypto_conn_ref* conn_ref) {
  server_ = tls;
  // Besides disabling tickets, this stops GnuTLS from sending a session ticket on its own after
  // the handshake.
  if (int rv =
          gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_TICKETS | GNUTLS_NO_AUTO_SEND_TICKET);
      rv < 0) {
    session_ = nullptr;
    return unexpected(tls_error("TLS session", rv));
  }
  if (int rv = gnutls_priority_set_direct(session_, kPriority, nullptr); rv < 0) {
    return unexpected(tls_error("TLS priority", rv));
  }
  if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) {
    return unexpected(tls_error("QUIC TLS session", GNUTLS_E_INTERNAL_ERROR));
  }
  gnutls_session_set_ptr(session_, conn_ref);
  if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, tls->credentials());
      rv < 0) {
    return unexpected(tls_error("TLS credentials", rv));
  }
  // The server never asks the peer for a client certificate.
  gnutls_certificate_server_set_request(session_, GNUTLS_CERT_IGNORE);
  return {};
}

}  // namespace qorv::quic
