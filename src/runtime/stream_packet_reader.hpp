// StreamPacketReader: cuts whole frames out of one incoming byte stream.
//
// Every transport drives the same step, `next_packet(max)`: it either hands out the next whole
// frame, says more bytes are needed, or fails (malformed header, frame over the limit). Bytes come
// in through `scratch()` + `commit(n)` (read straight into the reader's 64 KiB buffer) or `append`.
// A failed step changes nothing. Bytes of taken frames stay in front of `consumed` until either the
// buffer is fully consumed or more than 65,535 consumed bytes have piled up, so a burst of small
// frames is cut without moving memory for each one.
//
// Owned by exactly one transport; not synchronised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "runtime/packet.hpp"
#include "runtime/runtime_error.hpp"

namespace qorv::runtime {

class StreamPacketReader {
 public:
  static constexpr std::size_t kScratchSize = 65536;
  static constexpr std::size_t kCompactThreshold = 65535;

  StreamPacketReader();

  // Takes the frame of `len` bytes that starts at `consumed`; the caller has seen that at least
  // `len` unconsumed bytes are buffered. On failure the reader is unchanged.
  expected<RuntimePacket, RuntimeError> take_packet(std::uint32_t len);

  // One driving step: the next whole frame, `std::nullopt` when more bytes are needed, or an
  // error (the header's Protocol error, or FrameTooLarge when the declared packet length exceeds
  // `max_frame_size`). On failure the reader is unchanged.
  expected<std::optional<RuntimePacket>, RuntimeError> next_packet(std::uint64_t max_frame_size);

  // The 65,536-byte read buffer; after reading n bytes into it, call commit(n).
  std::span<std::uint8_t> scratch() noexcept { return {scratch_.get(), kScratchSize}; }
  void commit(std::size_t n);
  // Appends received bytes (for transports that are handed bytes rather than reading them).
  void append(std::span<const std::uint8_t> bytes);

  std::size_t buffered() const noexcept { return pending_.size() - consumed_; }
  bool empty() const noexcept { return buffered() == 0; }
  std::optional<std::uint32_t> expected_len() const noexcept { return expected_len_; }
  std::size_t consumed() const noexcept { return consumed_; }
  std::size_t pending_size() const noexcept { return pending_.size(); }

 private:
  std::optional<std::uint32_t> expected_len_;
  Bytes pending_;
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::size_t consumed_ = 0;
};

}  // namespace qorv::runtime
