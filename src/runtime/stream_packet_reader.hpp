// StreamPacketReader: cuts whole frames out of one incoming byte stream.
//
// Every transport drives the same step, `next_packet(max)`: it either hands out the next whole
// frame, says more bytes are needed, or fails (malformed header, frame over the limit). Bytes come
// in through `scratch()` + `commit(n)` (read straight into the reader's 64 KiB buffer, made on
// first use) or `append`. A failed step changes nothing, nor does one that throws for want of
// memory. An `append` (or `commit`) that throws keeps every count true but may have taken some of
// its bytes, and its caller cannot tell how many: the stream is then given up. Bytes of taken
// frames stay in front of `consumed` until either the buffer is fully consumed or more than
// 65,535 consumed bytes have piled up, so a burst of small frames is cut without moving memory for
// each one.
//
// Memory: once a frame's header is accepted while the frame is still incomplete, its body is
// gathered apart from the receive buffer, and memory for it is reserved only as its bytes arrive,
// so a header that declares a huge frame and is followed by a few bytes holds about those bytes
// whatever rate they come at. The body is gathered in segments, each reserved when the bytes
// reach it: the first `kBodyStart` bytes long, each next one as long as the body received so far,
// up to `kBodyStep`. Once the rest of the body fits in the next segment's room, the bytes so far
// move into one buffer of the body's whole size, which the rest fills and which becomes the
// frame's body. So a body never holds more than `kBodyStep` bytes, nor more than the bytes already
// received (`kBodyStart` at first), ahead of what arrived, and its bytes are copied at most twice
// (once on arrival, the earlier ones once more). A body whose bytes arrive with at least half of
// it at once is reserved whole at its declared size from the start. Segments from 128 KiB up come
// from the buffer pool and go back to it (when it has room for them beside what it holds) for the
// next large body. The receive buffer gives its memory back when it empties holding more than
// `kRetainedCapacity`, so one large frame does not pin a frame-sized buffer for the life of the
// stream. `reserved()` is what a transport counts against a budget for unfinished frames.
//
// Owned by exactly one transport; not synchronised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "runtime/packet.hpp"
#include "runtime/runtime_error.hpp"

namespace qorv::runtime {

class StreamPacketReader {
 public:
  static constexpr std::size_t kScratchSize = 65536;
  static constexpr std::size_t kCompactThreshold = 65535;
  // Capacity the receive buffer keeps when it empties: one scratch read's worth, so steady
  // traffic of small frames reuses it without touching the allocator, while a buffer grown past
  // it (by frames that arrived whole in large reads) is freed.
  static constexpr std::size_t kRetainedCapacity = kScratchSize;
  // The most memory an incomplete frame's body reserves ahead of its received bytes.
  static constexpr std::size_t kBodyStep = 1u << 20;
  // What a body reserves before any of its bytes has arrived (its first segment).
  static constexpr std::size_t kBodyStart = 4096;

  StreamPacketReader() = default;

  // Takes the frame of `len` bytes that starts at `consumed`; the caller has seen that at least
  // `len` unconsumed bytes are buffered. On failure the reader is unchanged.
  expected<RuntimePacket, RuntimeError> take_packet(std::uint32_t len);

  // One driving step: the next whole frame, `std::nullopt` when more bytes are needed, or an
  // error (the header's Protocol error, or FrameTooLarge when the declared packet length exceeds
  // `max_frame_size`). On failure the reader is unchanged.
  expected<std::optional<RuntimePacket>, RuntimeError> next_packet(std::uint64_t max_frame_size);
  // next_packet's first half alone: once a whole header is buffered and none is accepted yet,
  // checks it and gets ready for the frame's body (see Memory above), so that a transport can put
  // the body's bytes in place as they arrive, before anyone asks for the frame. Does nothing
  // before that; on failure the reader is unchanged.
  expected<void, RuntimeError> accept_header(std::uint64_t max_frame_size);

  // The 65,536-byte read buffer, allocated on first use; after reading n bytes into it, call
  // commit(n). Transports that are handed bytes (append) never pay for it.
  std::span<std::uint8_t> scratch();
  void commit(std::size_t n);
  // Appends received bytes (for transports that are handed bytes rather than reading them).
  void append(std::span<const std::uint8_t> bytes);

  // Received bytes not yet handed out, wherever they are held.
  std::size_t buffered() const noexcept { return pending_.size() - consumed_ + body_received_; }
  bool empty() const noexcept { return buffered() == 0; }
  std::optional<std::uint32_t> expected_len() const noexcept { return expected_len_; }
  // The message type in the header of the next frame, once its 40 bytes are buffered and parse;
  // lets a transport pick the limit for that frame before it accepts the header.
  std::optional<MessageType> next_message_type() const;
  std::size_t consumed() const noexcept { return consumed_; }
  std::size_t pending_size() const noexcept { return pending_.size(); }
  // Heap bytes the reader holds for received data (buffers' capacities, scratch included).
  std::size_t capacity() const noexcept {
    return pending_.capacity() + body_.capacity() + segments_capacity_ +
           (scratch_ ? kScratchSize : 0);
  }
  // Heap bytes reserved for received bytes not yet handed out (the receive buffer and the body
  // being gathered); 0 while nothing is buffered, so buffers kept for the frames to come and the
  // scratch buffer are not counted.
  std::size_t reserved() const noexcept {
    if (empty()) return 0;
    return pending_.capacity() + body_.capacity() + segments_capacity_;
  }

 private:
  // Moves the incomplete frame's body bytes out of `pending_` into `body_` (see above).
  void start_direct_body(const CommonHeader& header);
  // Adds the leading bytes of `bytes` that belong to the body being gathered; drops them from
  // `bytes`.
  void append_body(std::span<const std::uint8_t>& bytes);
  // Sets the full segment aside and reserves the next one, or the rest of the body (see Memory);
  // `arriving` bytes of the body are at hand.
  void next_segment(std::size_t arriving);
  // Copies the body's pieces into one buffer of `capacity` bytes, which becomes `body_`; whole or,
  // when the buffer cannot be had, not at all.
  void gather(std::size_t capacity);
  // Lets go of the body being gathered and its counts.
  void drop_body() noexcept;
  expected<RuntimePacket, RuntimeError> take_direct();
  void after_take();

  std::optional<std::uint32_t> expected_len_;
  Bytes pending_;
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::size_t consumed_ = 0;
  // Set while the body of the frame at `consumed_` is gathered in `body_`: its header and
  // metadata (`prefix_len_` bytes) stay in `pending_`, the body bytes go to `body_`, and bytes
  // after the frame are appended to `pending_` behind the prefix once the body is complete.
  bool direct_ = false;
  std::size_t prefix_len_ = 0;
  std::size_t body_len_ = 0;
  std::size_t body_received_ = 0;
  // The segment being filled (the whole body when it fits one), its planned length, the full
  // segments before it and their capacities.
  Bytes body_;
  std::size_t segment_len_ = 0;
  std::vector<Bytes> segments_;
  std::size_t segments_capacity_ = 0;
};

}  // namespace qorv::runtime
