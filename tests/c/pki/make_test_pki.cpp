// Writes a fresh test PKI for the C test programs into the directory given as the only argument:
// ca.der (the root a client trusts), leaf.der (a server certificate for "localhost", 127.0.0.1
// and ::1) and leaf.key (its unencrypted PKCS#8 key). Made at test time; nothing is committed.
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/certificates.hpp"

namespace {

bool write_file(const std::filesystem::path& path, const qorv::test::Der& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto& pki = qorv::test::shared_test_pki();
  if (!write_file(dir / "ca.der", pki.ca.certificate_der) ||
      !write_file(dir / "leaf.der", pki.leaf.certificate_der) ||
      !write_file(dir / "leaf.key", pki.leaf.key.pkcs8_der)) {
    std::fprintf(stderr, "cannot write the test PKI into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
