/*
 * Generates test certificates and keys at run time with GnuTLS and returns them only as DER bytes.
 * Key and Crt own one GnuTLS handle each and free it on scope exit, so a throwing check() cannot
 * leak them. fill_common sets the fields a CA and a leaf share, and the public functions add their
 * own constraints and usages before signing. A leaf is signed by re-importing its CA from the
 * TestCa's DER certificate and PKCS#8 key, so a CA needs no live handles between calls.
 */
#include "support/certificates.hpp"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace qorv::test {

namespace {

// GnuTLS reports failure as a negative code. Any non-negative value passes, so calls that return a
// count or a flag are not treated as errors.
void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

// Copies the buffer GnuTLS allocated and releases it at once. This lets the caller reuse the same
// datum for the next export, as exported() does.
Der to_der(gnutls_datum_t& d) {
  Der out(d.data, d.data + d.size);
  gnutls_free(d.data);
  return out;
}

struct Key {
  gnutls_x509_privkey_t key = nullptr;
  // The switch picks the algorithm and size; ECDSA and Ed25519 pass their curve through
  // GNUTLS_CURVE_TO_BITS rather than a bit count.
  explicit Key(KeyKind kind) {
    check(gnutls_x509_privkey_init(&key), "privkey_init");
    switch (kind) {
      case KeyKind::EcdsaP256:
        check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                           GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
              "generate ECDSA");
        break;
      case KeyKind::Rsa2048:
        check(gnutls_x509_privkey_generate(key, GNUTLS_PK_RSA, 2048, 0), "generate RSA");
        break;
      case KeyKind::Ed25519:
        check(gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519,
                                           GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519), 0),
              "generate Ed25519");
        break;
    }
  }
  // Copying is deleted because two copies would deinit the same handle.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { gnutls_x509_privkey_deinit(key); }

  // Exports the key twice from the same datum: first as unencrypted PKCS#8, then in the
  // algorithm's own DER form.
  TestKey exported() const {
    TestKey out;
    gnutls_datum_t d{};
    check(
        gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &d),
        "export PKCS#8");
    out.pkcs8_der = to_der(d);
    check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_DER, &d), "export key");
    out.raw_der = to_der(d);
    return out;
  }
};

struct Crt {
  gnutls_x509_crt_t crt = nullptr;
  Crt() { check(gnutls_x509_crt_init(&crt), "crt_init"); }
  Crt(const Crt&) = delete;
  Crt& operator=(const Crt&) = delete;
  ~Crt() { gnutls_x509_crt_deinit(crt); }
  Der exported() const {
    gnutls_datum_t d{};
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d), "export certificate");
    return to_der(d);
  }
};

void fill_common(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key, const std::string& cn,
                 unsigned serial_number) {
  check(gnutls_x509_crt_set_version(crt, 3), "set_version");
  // Writes the serial as four big-endian bytes with the lowest bit forced on, so the serial is
  // never zero.
  const unsigned char serial[4] = {static_cast<unsigned char>(serial_number >> 24),
                                   static_cast<unsigned char>(serial_number >> 16),
                                   static_cast<unsigned char>(serial_number >> 8),
                                   static_cast<unsigned char>(serial_number | 1)};
  check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "set_serial");
  // Activation starts an hour back, so a verifier whose clock runs slightly behind still accepts
  // the certificate. Expiry is ten 365-day years ahead.
  const time_t now = std::time(nullptr);
  check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, now + 10L * 365 * 24 * 3600), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                      static_cast<unsigned>(cn.size())),
        "set CN");
  check(gnutls_x509_crt_set_key(crt, key), "set_key");
  unsigned char id[64];
  std::size_t id_len = sizeof id;
  // The key id is derived from the public key, so set_key must come first. It also becomes the
  // subject key id that signed leaves point back to.
  check(gnutls_x509_crt_get_key_id(crt, 0, id, &id_len), "key id");
  check(gnutls_x509_crt_set_subject_key_id(crt, id, id_len), "subject key id");
}

Der import_and_sign_leaf(const TestCa& ca, const std::vector<std::string>& dns_names,
                         const std::vector<std::string>& ips, gnutls_x509_privkey_t key) {
  Crt ca_crt;
  // gnutls_datum_t takes a non-const pointer. The import only reads the bytes, which stay owned by
  // the TestCa.
  gnutls_datum_t cd{const_cast<unsigned char*>(ca.certificate_der.data()),
                    static_cast<unsigned>(ca.certificate_der.size())};
  check(gnutls_x509_crt_import(ca_crt.crt, &cd, GNUTLS_X509_FMT_DER), "import CA");
  gnutls_x509_privkey_t ca_key = nullptr;
  check(gnutls_x509_privkey_init(&ca_key), "privkey_init");
  gnutls_datum_t kd{const_cast<unsigned char*>(ca.key.pkcs8_der.data()),
                    static_cast<unsigned>(ca.key.pkcs8_der.size())};
  check(gnutls_x509_privkey_import_pkcs8(ca_key, &kd, GNUTLS_X509_FMT_DER, nullptr,
                                         GNUTLS_PKCS_PLAIN),
        "import CA key");

  Crt leaf;
  // Shared by every leaf in the process. The CA takes serial 1, the first leaf 3, and each later
  // leaf the next number.
  static unsigned serial = 2;
  // The common name is the first DNS name, or a fixed name when no DNS name is given.
  fill_common(leaf.crt, key, dns_names.empty() ? "qorv test server" : dns_names.front(), ++serial);
  // CA flag off with no path length, and the key purpose limits the leaf to TLS server use.
  check(gnutls_x509_crt_set_basic_constraints(leaf.crt, 0, -1), "constraints");
  check(gnutls_x509_crt_set_key_usage(leaf.crt,
                                      GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT),
        "key usage");
  check(gnutls_x509_crt_set_key_purpose_oid(leaf.crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
  for (const auto& name : dns_names) {
    check(gnutls_x509_crt_set_subject_alt_name(leaf.crt, GNUTLS_SAN_DNSNAME, name.data(),
                                               static_cast<unsigned>(name.size()),
                                               GNUTLS_FSAN_APPEND),
          "DNS SAN");
  }
  for (const auto& ip : ips) {
    unsigned char buf[16];
    unsigned len = 0;
    if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
      len = 4;
    } else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
      len = 16;
    } else {
      throw std::runtime_error("bad IP address " + ip);
    }
    check(gnutls_x509_crt_set_subject_alt_name(leaf.crt, GNUTLS_SAN_IPADDRESS, buf, len,
                                               GNUTLS_FSAN_APPEND),
          "IP SAN");
  }
  unsigned char id[64];
  std::size_t id_len = sizeof id;
  // Reads the CA's subject key id, set by fill_common, so the leaf's authority key id matches it.
  check(gnutls_x509_crt_get_subject_key_id(ca_crt.crt, id, &id_len, nullptr), "CA key id");
  check(gnutls_x509_crt_set_authority_key_id(leaf.crt, id, id_len), "authority key id");
  // The result is kept aside so the CA key is released before check() can throw on a failed
  // signature.
  const int rv = gnutls_x509_crt_sign2(leaf.crt, ca_crt.crt, ca_key, GNUTLS_DIG_SHA256, 0);
  gnutls_x509_privkey_deinit(ca_key);
  check(rv, "sign leaf");
  return leaf.exported();
}

}  // namespace

TestKey make_test_key(KeyKind kind) { return Key(kind).exported(); }

// Self-signed: the certificate is both subject and issuer, with CA flag on and unlimited path
// length. Its key may only sign certificates and CRLs.
TestCa make_test_ca(const std::string& common_name, KeyKind kind) {
  Key key(kind);
  Crt crt;
  fill_common(crt.crt, key.key, common_name, 1);
  check(gnutls_x509_crt_set_basic_constraints(crt.crt, 1, -1), "constraints");
  check(gnutls_x509_crt_set_key_usage(crt.crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
        "key usage");
  check(gnutls_x509_crt_sign2(crt.crt, crt.crt, key.key, GNUTLS_DIG_SHA256, 0), "self-sign");
  return TestCa{crt.exported(), key.exported()};
}

TestLeaf make_test_leaf(const TestCa& ca, const std::vector<std::string>& dns_names,
                        const std::vector<std::string>& ip_addresses, KeyKind kind) {
  Key key(kind);
  Der cert = import_and_sign_leaf(ca, dns_names, ip_addresses, key.key);
  return TestLeaf{std::move(cert), key.exported()};
}

const TestPki& shared_test_pki() {
  // A function-local static is initialised once, on the first call; concurrent first calls wait
  // for it. Every later call returns the same CA and leaf.
  static const TestPki pki = [] {
    TestPki p;
    p.ca = make_test_ca();
    p.leaf = make_test_leaf(p.ca, {"localhost"}, {"127.0.0.1", "::1"});
    return p;
  }();
  return pki;
}

}  // namespace qorv::test
