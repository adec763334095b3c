// TLS 1.3 for the QUIC transport: GnuTLS credentials built from DER inputs, and the per-connection
// GnuTLS session wired to ngtcp2's crypto helper.
//
// `ClientTls` trusts exactly the roots it was built from and always verifies the server's chain
// and name; `ServerTls` presents one certificate chain with a PKCS#8 key. Both are immutable once
// built and may be shared by many connections on any thread (GnuTLS credentials are read-only
// after setup). A `TlsSession` belongs to one connection and is used only on that connection's
// strand. Nothing here waits or can be cancelled.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "quic/secret_bytes.hpp"
#include "runtime/runtime_error.hpp"

namespace qorv::quic {

// Client side: the trust anchors and the name to verify.
class ClientTls {
 public:
  ~ClientTls();
  ClientTls(const ClientTls&) = delete;
  ClientTls& operator=(const ClientTls&) = delete;

  // Fails with RuntimeError::Io (kind other) when a root cannot become a trust anchor.
  static expected<std::shared_ptr<const ClientTls>, runtime::RuntimeError> make(
      const std::vector<std::vector<std::uint8_t>>& roots, std::string server_name);

  gnutls_certificate_credentials_t credentials() const noexcept { return cred_; }
  const std::string& server_name() const noexcept { return server_name_; }

 private:
  ClientTls() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::string server_name_;
};

// Server side: one certificate chain and its key.
class ServerTls {
 public:
  ~ServerTls();
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;

  // Fails with RuntimeError::Io (kind other) when the chain or the key is rejected, the key is not
  // unencrypted PKCS#8 DER, or the key does not match the leaf certificate. The error text never
  // contains key material.
  static expected<std::shared_ptr<const ServerTls>, runtime::RuntimeError> make(
      const std::vector<std::vector<std::uint8_t>>& chain, std::span<const std::uint8_t> key);

  gnutls_certificate_credentials_t credentials() const noexcept { return cred_; }

 private:
  ServerTls() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// One connection's GnuTLS session. `conn_ref` must outlive the session; ngtcp2's crypto helper
// reaches the connection through it.
class TlsSession {
 public:
  TlsSession() = default;
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  expected<void, runtime::RuntimeError> init_client(const std::shared_ptr<const ClientTls>& tls,
                                                    ngtcp2_crypto_conn_ref* conn_ref);
  expected<void, runtime::RuntimeError> init_server(const std::shared_ptr<const ServerTls>& tls,
                                                    ngtcp2_crypto_conn_ref* conn_ref);

  gnutls_session_t native() const noexcept { return session_; }

 private:
  gnutls_session_t session_ = nullptr;
  // Keep the credentials (and the verified name, whose pointer GnuTLS keeps) alive.
  std::shared_ptr<const ClientTls> client_;
  std::shared_ptr<const ServerTls> server_;
};

// "<what>: <GnuTLS text>" as a RuntimeError::Io of kind other.
runtime::RuntimeError tls_error(std::string_view what, int code);

}  // namespace qorv::quic
