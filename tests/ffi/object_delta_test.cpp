/*
 * Checks that an OBJECT_DELTA payload passes only when its size is exactly the 40-byte record plus
 * its declared metadata and payload lengths, and that a shorter record, a size off by one, a
 * length sum past 32 bits, or an unknown flag bit each get their own status.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/bytes.hpp"
#include "ffi/descriptors.hpp"

namespace qorv::ffi {
namespace {

// An OBJECT_DELTA record declaring `metadata_len` and `payload_len`, followed by `extra` bytes.
std::vector<std::uint8_t> delta(std::uint32_t metadata_len, std::uint32_t payload_len,
                                std::size_t extra) {
  // The record is 40 zero bytes with payload_len at offset 28 and metadata_len at 36; the flags at
  // offset 32 stay zero.
  std::vector<std::uint8_t> bytes(40 + extra, 0);
  store_u32(bytes, 28, payload_len);
  store_u32(bytes, 36, metadata_len);
  return bytes;
}

TEST(ObjectDeltaPayloadTest, NeedsExactlyTheRecordAndItsDeclaredParts) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    QorvFfiStatus expected;
  };
  // For example, delta(3, 4, 7) is 47 bytes, which is 40 + 3 + 4, so it passes, while 8 or 6 extra
  // bytes miss by one. With 0xFFFFFFD8 the sum with 40 is exactly 2^32, so it would wrap to 0 in
  // 32 bits.
  const std::vector<Case> cases = {
      {"record alone", delta(0, 0, 0), status_ok()},
      {"both parts", delta(3, 4, 7), status_ok()},
      {"short record", std::vector<std::uint8_t>(39, 0), make_status(1, 0, 0, 0)},
      {"one byte more", delta(3, 4, 8), make_status(4, 8, 0, 0)},
      {"one byte less", delta(3, 4, 6), make_status(4, 8, 0, 0)},
      {"metadata overflows", delta(0xFFFFFFF0, 0, 0), make_status(4, 4, 0, 0)},
      {"payload overflows", delta(0, 0xFFFFFFD8, 0), make_status(4, 4, 0, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_object_delta_payload(c.payload), c.expected) << c.name;
  }
  auto flags = delta(0, 0, 0);
  store_u32(flags, 32, 0x8);  // delta_flags outside 0x7
  EXPECT_EQ(validate_object_delta_payload(flags), make_status(4, 4, 0, 0));
}

}  // namespace
}  // namespace qorv::ffi
