// Frames and datagrams the QUIC tests send, and one frame's round trip through an echoing peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/header.hpp"
#include "runtime/async/task.hpp"
#include "runtime/packet.hpp"

namespace qorv::test {

// A FRAME_SUBMIT of session 1 with an 8-byte variable part and a body of `body_len` bytes whose
// contents depend on the frame id.
inline runtime::RuntimePacket submit_frame(std::size_t body_len, std::uint32_t frame_id) {
  runtime::Bytes body(body_len);
  for (std::size_t i = 0; i < body_len; ++i) body[i] = static_cast<std::uint8_t>(i * 13 + frame_id);
  return *runtime::RuntimePacket::make(
      CommonHeader::for_message(MessageType::FrameSubmit, 1, frame_id), runtime::Bytes(8, 7),
      std::move(body));
}

// A datagram an endpoint answers without taking anything in: an Initial-sized long header of the
// unknown version 0x1a2a3a4a with 8-byte connection ids, answered with a version negotiation.
inline std::vector<std::uint8_t> version_probe() {
  std::vector<std::uint8_t> pkt(1200, 0);
  pkt[0] = 0xc0;
  pkt[1] = 0x1a, pkt[2] = 0x2a, pkt[3] = 0x3a, pkt[4] = 0x4a;
  pkt[5] = 8;
  for (int i = 0; i < 8; ++i) pkt[6 + i] = static_cast<std::uint8_t>(0x10 + i);
  pkt[14] = 8;
  for (int i = 0; i < 8; ++i) pkt[15 + i] = static_cast<std::uint8_t>(0x20 + i);
  return pkt;
}

// Writes `sent` on `transport` and reads it back from a peer that echoes it: the error the host
// saw, if any.
template <class Transport>
runtime::Task<std::optional<std::string>> round_trip(Transport& transport,
                                                     runtime::RuntimePacket sent) {
  auto written = co_await transport.write_packet(sent);
  if (!written) co_return written.error().message();
  auto got = co_await transport.read_packet();
  if (!got) co_return got.error().message();
  if (!(*got == sent)) co_return std::string("the frame came back damaged");
  co_return std::nullopt;
}

}  // namespace qorv::test
