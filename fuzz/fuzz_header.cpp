// Fuzzes the frame header: arbitrary bytes through parse and parse_packet. A header that parses
// must write back to exactly the 40 bytes it came from, and parse_packet's views must tile the
// buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto header = qorv::CommonHeader::parse(bytes);
  if (header) {
    auto written = header->to_bytes();
    if (!written || std::memcmp(written->data(), data, 40) != 0) std::abort();
  }
  auto packet = qorv::CommonHeader::parse_packet(bytes);
  if (packet) {
    if (!header) std::abort();
    if (40 + packet->metadata.size() + packet->body.size() != size) std::abort();
    if (packet->metadata.size() != packet->header.meta_len) std::abort();
  }
  return 0;
}
