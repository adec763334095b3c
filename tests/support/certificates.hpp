// Certificates for tests, made at run time with GnuTLS: a self-signed CA and leaf certificates it
// signs, with DER exports of certificates and keys (PKCS#8, and PKCS#1 for RSA keys). No key
// material is ever committed. Plain functions; any thread (GnuTLS is thread-safe for these calls).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qorv::test {

using Der = std::vector<std::uint8_t>;

enum class KeyKind { EcdsaP256, Rsa2048, Ed25519 };

struct TestKey {
  Der pkcs8_der;  // unencrypted PKCS#8
  Der raw_der;    // the algorithm's own form: PKCS#1 for RSA, SEC1 for ECDSA
};

struct TestCa {
  Der certificate_der;
  TestKey key;
};

struct TestLeaf {
  Der certificate_der;
  TestKey key;
};

// A self-signed CA valid from one hour ago for ten years.
TestCa make_test_ca(const std::string& common_name = "qorv test CA",
                    KeyKind kind = KeyKind::EcdsaP256);

// A server certificate signed by `ca`, valid for the given DNS names and IP addresses (text form,
// "127.0.0.1", "::1").
TestLeaf make_test_leaf(const TestCa& ca, const std::vector<std::string>& dns_names,
                        const std::vector<std::string>& ip_addresses = {},
                        KeyKind kind = KeyKind::EcdsaP256);

// A fresh key with no certificate (to test mismatched keys).
TestKey make_test_key(KeyKind kind = KeyKind::EcdsaP256);

// A CA, and a leaf for "localhost", 127.0.0.1 and ::1, made once per process.
struct TestPki {
  TestCa ca;
  TestLeaf leaf;
};
const TestPki& shared_test_pki();

}  // namespace qorv::test
