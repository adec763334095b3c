#include "runtime/stream_packet_reader.hpp"

#include <algorithm>

namespace qorv::runtime {

std::span<std::uint8_t> StreamPacketReader::scratch() {
  if (!scratch_) scratch_.reset(new std::uint8_t[kScratchSize]());
  return {scratch_.get(), kScratchSize};
}

void StreamPacketReader::commit(std::size_t n) {
  if (!scratch_) return;
  append(std::span<const std::uint8_t>(scratch_.get(), std::min(n, kScratchSize)));
}

void StreamPacketReader::append(std::span<const std::uint8_t> bytes) {
  if (direct_) {
    const std::size_t body_start = consumed_ + prefix_len_;
    if (pending_.size() < body_start) {
      const std::size_t n = std::min(bytes.size(), body_start - pending_.size());
      pending_.insert(pending_.end(), bytes.begin(),
                      bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
    }
    append_body(bytes);
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

void StreamPacketReader::next_segment(std::size_t arriving) {
  const bool first = segment_len_ == 0;
  const std::size_t remaining = body_len_ - body_received_;
  if (first && remaining <= 2 * std::min(arriving, remaining)) {
    // At least half of the body is here: the whole body in one piece, which becomes the frame's
    // body as it is. A large one reuses a buffer a consumer or the sender gave back, when the
    // pool has one.
    segment_len_ = remaining;
    body_ = BufferPool::acquire(segment_len_);
    return;
  }
  // Room ahead of the bytes received: as much as they are (from a small start), at most a step.
  const std::size_t ahead = std::clamp(body_received_, kBodyStart, kBodyStep);
  if (!first && remaining <= ahead) {
    // The rest fits in the room: the body goes on in one buffer of its whole size, holding the
    // bytes received so far, which becomes the frame's body (so only they are copied once more).
    gather(body_len_);
    segment_len_ = body_len_;
    return;
  }
  const std::size_t next_len = std::min(remaining, ahead);
  // Pooled storage of exactly the segment's size (never more, so memory stays within its bound),
  // given back once the body is in one piece. Taken, with room to set the full segment aside,
  // before anything changes: a refusal leaves the body as it was.
  if (!first && segments_.size() == segments_.capacity()) {
    segments_.reserve(std::max<std::size_t>(4, 2 * segments_.capacity()));
  }
  Bytes next = BufferPool::acquire(next_len, next_len);
  if (!first) {
    segments_capacity_ += body_.capacity();
    segments_.push_back(std::move(body_));
  }
  segment_len_ = next_len;
  body_ = std::move(next);
}

void StreamPacketReader::gather(std::size_t capacity) {
  // The segments are offered back to the pool once copied, where the next large body's segments
  // find them. Offered, not released: they never push out the frame-sized buffers the pool may
  // hold (bodies a consumer or the sender gave back), which the next large frame and the next
  // large write need more.
  Bytes whole = BufferPool::acquire(capacity);
  for (Bytes& segment : segments_) {
    whole.insert(whole.end(), segment.begin(), segment.end());
    BufferPool::offer(segment);
  }
  whole.insert(whole.end(), body_.begin(), body_.end());
  BufferPool::offer(body_);
  segments_.clear();
  segments_capacity_ = 0;
  body_ = std::move(whole);
}

void StreamPacketReader::append_body(std::span<const std::uint8_t>& bytes) {
  while (!bytes.empty() && body_received_ < body_len_) {
    if (body_.size() == segment_len_) next_segment(bytes.size());
    const std::size_t n = std::min(bytes.size(), segment_len_ - body_.size());
    body_.insert(body_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    body_received_ += n;
    bytes = bytes.subspan(n);
  }
}

void StreamPacketReader::start_direct_body(const CommonHeader& header) {
  prefix_len_ = CommonHeader::size + header.meta_len;
  // The declared size was checked against the transport's frame limit before this point; memory
  // for the body is reserved only as its bytes arrive.
  body_len_ = header.body_len;
  body_received_ = 0;
  segment_len_ = 0;
  body_ = Bytes();
  const std::size_t body_start = consumed_ + prefix_len_;
  if (pending_.size() > body_start) {
    // The frame is incomplete, so everything buffered past its prefix is its body. Copied first
    // and cut from the receive buffer after: a refusal drops the copy, the bytes stay where they
    // were.
    auto rest = std::span<const std::uint8_t>(pending_).subspan(body_start);
    try {
      append_body(rest);
    } catch (...) {
      drop_body();
      throw;
    }
    pending_.resize(body_start);
  }
  direct_ = true;
}

void StreamPacketReader::drop_body() noexcept {
  body_ = Bytes();
  segments_.clear();
  segments_capacity_ = 0;
  segment_len_ = 0;
  body_len_ = 0;
  body_received_ = 0;
}

void StreamPacketReader::after_take() {
  expected_len_.reset();
  if (consumed_ == pending_.size()) {
    pending_.clear();
    consumed_ = 0;
    if (pending_.capacity() > kRetainedCapacity) Bytes().swap(pending_);
  } else if (consumed_ > kCompactThreshold) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
    if (pending_.capacity() > kRetainedCapacity && pending_.size() <= kRetainedCapacity / 2) {
      pending_.shrink_to_fit();
    }
  }
}

expected<RuntimePacket, RuntimeError> StreamPacketReader::take_direct() {
  const auto prefix = std::span<const std::uint8_t>(pending_).subspan(consumed_, prefix_len_);
  auto header = CommonHeader::parse(prefix);
  if (!header) return unexpected(RuntimeError::protocol(std::move(header).error()));
  auto len = CommonHeader::packet_len(*header);
  if (!len) return unexpected(RuntimeError::protocol(std::move(len).error()));
  // Checked here rather than left to from_parts, which would release the body on failure.
  if (*len != prefix_len_ + body_received_) {
    return unexpected(RuntimeError::protocol(
        QorvError::packet_length_mismatch(*len, prefix_len_ + body_received_)));
  }
  // What allocates comes first: a refusal leaves the body in place. A body in several pieces
  // became one buffer before its last bytes came; this holds only for a transport that stopped
  // short of the end of a body it then asks for (the pieces are joined whole or not at all).
  Bytes metadata(prefix.begin() + CommonHeader::size, prefix.end());
  if (!segments_.empty()) gather(body_received_);
  Bytes body = std::move(body_);
  body_ = Bytes();
  segment_len_ = 0;
  body_len_ = 0;
  body_received_ = 0;
  auto packet = RuntimePacket::from_parts(*header, std::move(metadata), std::move(body));
  direct_ = false;
  if (!packet) return unexpected(RuntimeError::protocol(std::move(packet).error()));
  consumed_ += prefix_len_;
  after_take();
  return std::move(*packet);
}

expected<RuntimePacket, RuntimeError> StreamPacketReader::take_packet(std::uint32_t len) {
  if (direct_) return take_direct();
  const auto frame = std::span<const std::uint8_t>(pending_).subspan(consumed_, len);
  auto view = CommonHeader::parse_packet(frame);
  if (!view) return unexpected(RuntimeError::protocol(std::move(view).error()));
  auto packet =
      RuntimePacket::from_parts(view->header, Bytes(view->metadata.begin(), view->metadata.end()),
                                Bytes(view->body.begin(), view->body.end()));
  if (!packet) return unexpected(RuntimeError::protocol(std::move(packet).error()));

  consumed_ += len;
  after_take();
  return std::move(*packet);
}

std::optional<MessageType> StreamPacketReader::next_message_type() const {
  if (pending_.size() - consumed_ < CommonHeader::size) return std::nullopt;
  auto header = CommonHeader::parse(std::span<const std::uint8_t>(pending_).subspan(consumed_));
  if (!header) return std::nullopt;
  return header->message_type;
}

expected<void, RuntimeError> StreamPacketReader::accept_header(std::uint64_t max_frame_size) {
  if (expected_len_ || buffered() < CommonHeader::size) return {};
  auto header = CommonHeader::parse(std::span<const std::uint8_t>(pending_).subspan(consumed_));
  if (!header) return unexpected(RuntimeError::protocol(std::move(header).error()));
  auto len = CommonHeader::packet_len(*header);
  if (!len) return unexpected(RuntimeError::protocol(std::move(len).error()));
  if (*len > max_frame_size) return unexpected(RuntimeError::frame_too_large(*len, max_frame_size));
  // The header counts as accepted only once its body has its place.
  if (buffered() < *len) start_direct_body(*header);
  expected_len_ = *len;
  return {};
}

expected<std::optional<RuntimePacket>, RuntimeError> StreamPacketReader::next_packet(
    std::uint64_t max_frame_size) {
  const bool accepted_before = expected_len_.has_value();
  if (auto accepted = accept_header(max_frame_size); !accepted) {
    return unexpected(std::move(accepted).error());
  }
  if (expected_len_ && buffered() >= *expected_len_) {
    // A header accepted by this call is of a frame buffered whole (its bytes stayed in the receive
    // buffer), so a refused take leaves the reader as it found it once the header is let go.
    auto packet = [&] {
      try {
        return take_packet(*expected_len_);
      } catch (...) {
        if (!accepted_before) expected_len_.reset();
        throw;
      }
    }();
    if (!packet) return unexpected(std::move(packet).error());
    return std::optional<RuntimePacket>(std::move(*packet));
  }
  return std::optional<RuntimePacket>();
}

}  // namespace qorv::runtime
