#include "runtime/stream_packet_reader.hpp"

#include <algorithm>

namespace qorv::runtime {

StreamPacketReader::StreamPacketReader() : scratch_(new std::uint8_t[kScratchSize]()) {}

void StreamPacketReader::commit(std::size_t n) {
  append(std::span<const std::uint8_t>(scratch_.get(), std::min(n, kScratchSize)));
}

void StreamPacketReader::append(std::span<const std::uint8_t> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

expected<RuntimePacket, RuntimeError> StreamPacketReader::take_packet(std::uint32_t len) {
  const auto frame = std::span<const std::uint8_t>(pending_).subspan(consumed_, len);
  auto view = CommonHeader::parse_packet(frame);
  if (!view) return unexpected(RuntimeError::protocol(std::move(view).error()));
  auto packet =
      RuntimePacket::from_parts(view->header, Bytes(view->metadata.begin(), view->metadata.end()),
                                Bytes(view->body.begin(), view->body.end()));
  if (!packet) return unexpected(RuntimeError::protocol(std::move(packet).error()));

  consumed_ += len;
  expected_len_.reset();
  if (consumed_ == pending_.size()) {
    pending_.clear();
    consumed_ = 0;
  } else if (consumed_ > kCompactThreshold) {
    pending_.erase(pending_.begin(), pending_.begin() + consumed_);
    consumed_ = 0;
  }
  return std::move(*packet);
}

expected<std::optional<RuntimePacket>, RuntimeError> StreamPacketReader::next_packet(
    std::uint64_t max_frame_size) {
  if (!expected_len_ && buffered() >= CommonHeader::size) {
    auto header = CommonHeader::parse(std::span<const std::uint8_t>(pending_).subspan(consumed_));
    if (!header) return unexpected(RuntimeError::protocol(std::move(header).error()));
    auto len = CommonHeader::packet_len(*header);
    if (!len) return unexpected(RuntimeError::protocol(std::move(len).error()));
    if (*len > max_frame_size)
      return unexpected(RuntimeError::frame_too_large(*len, max_frame_size));
    expected_len_ = *len;
  }
  if (expected_len_ && buffered() >= *expected_len_) {
    auto packet = take_packet(*expected_len_);
    if (!packet) return unexpected(std::move(packet).error());
    return std::optional<RuntimePacket>(std::move(*packet));
  }
  return std::optional<RuntimePacket>();
}

}  // namespace qorv::runtime
