#include "runtime/packet.hpp"

namespace qorv::runtime {

namespace {
constexpr std::uint64_t kU32Max = 0xFFFFFFFFull;
}

expected<RuntimePacket, QorvError> RuntimePacket::make(CommonHeader header, Bytes metadata,
                                                       Bytes body) {
  // Sizes are checked before they are narrowed into the 32-bit header fields.
  if (metadata.size() > kU32Max || body.size() > kU32Max) {
    return unexpected(QorvError::message_length_overflow());
  }
  header.meta_len = static_cast<std::uint32_t>(metadata.size());
  header.body_len = static_cast<std::uint32_t>(body.size());
  auto len = CommonHeader::packet_len(header);
  if (!len) return unexpected(std::move(len).error());
  return RuntimePacket{header, std::move(metadata), std::move(body)};
}

expected<RuntimePacket, QorvError> RuntimePacket::from_parts(CommonHeader header, Bytes metadata,
                                                             Bytes body) {
  auto len = CommonHeader::packet_len(header);
  if (!len) return unexpected(std::move(len).error());
  const std::uint64_t actual = CommonHeader::size + std::uint64_t{metadata.size()} + body.size();
  if (actual != *len) return unexpected(QorvError::packet_length_mismatch(*len, actual));
  return RuntimePacket{header, std::move(metadata), std::move(body)};
}

expected<void, QorvError> RuntimePacket::append_to(Bytes& out) const {
  auto len = CommonHeader::packet_len(header);
  if (!len) return unexpected(std::move(len).error());
  const std::size_t start = out.size();
  out.reserve(start + *len);
  out.resize(start + CommonHeader::size);
  if (auto r = header.write(std::span(out).subspan(start)); !r) {
    out.resize(start);
    return unexpected(std::move(r).error());
  }
  out.insert(out.end(), metadata.begin(), metadata.end());
  out.insert(out.end(), body.begin(), body.end());
  return {};
}

expected<Bytes, QorvError> RuntimePacket::to_bytes() const {
  Bytes out;
  if (auto r = append_to(out); !r) return unexpected(std::move(r).error());
  return out;
}

}  // namespace qorv::runtime
