// RuntimePacket: one whole frame in memory (header, metadata bytes, body bytes).
//
// Every frame the runtime sends is built with `make`, which makes the header's two lengths equal to
// the vectors' sizes; received frames are rebuilt with `from_parts`. Plain value type; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/expected.hpp"
#include "core/header.hpp"

namespace qorv::runtime {

using Bytes = std::vector<std::uint8_t>;

struct RuntimePacket {
  CommonHeader header;
  Bytes metadata;
  Bytes body;

  // `RuntimePacket::new`: sets meta_len and body_len from the vectors; fails with
  // MessageLengthOverflow when the frame would not fit 32 bits (vectors are released).
  static expected<RuntimePacket, QorvError> make(CommonHeader header, Bytes metadata, Bytes body);
  // Keeps the header's declared lengths; only the totals must agree.
  static expected<RuntimePacket, QorvError> from_parts(CommonHeader header, Bytes metadata,
                                                       Bytes body);
  // The whole frame: header, metadata, body; one allocation at the final size.
  expected<Bytes, QorvError> to_bytes() const;
  // Appends the whole frame to `out` (for writers that batch frames into one buffer).
  expected<void, QorvError> append_to(Bytes& out) const;

  // 40 + metadata + body, as held.
  std::uint64_t wire_size() const noexcept {
    return CommonHeader::size + metadata.size() + body.size();
  }

  friend bool operator==(const RuntimePacket&, const RuntimePacket&) = default;
};

}  // namespace qorv::runtime
