// Byte builders for tests: little-endian field writers and whole-frame encoders.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "core/bytes.hpp"
#include "core/header.hpp"

namespace qorv::test {

using Bytes = std::vector<std::uint8_t>;

// A zero-filled buffer of `n` bytes with fluent little-endian setters.
class ByteBuilder {
 public:
  explicit ByteBuilder(std::size_t n) : bytes_(n, 0) {}
  explicit ByteBuilder(Bytes start) : bytes_(std::move(start)) {}
  ByteBuilder& u8(std::size_t off, std::uint8_t v) { return store_u8(bytes_, off, v), *this; }
  ByteBuilder& u16(std::size_t off, std::uint16_t v) { return store_u16(bytes_, off, v), *this; }
  ByteBuilder& u32(std::size_t off, std::uint32_t v) { return store_u32(bytes_, off, v), *this; }
  ByteBuilder& u64(std::size_t off, std::uint64_t v) { return store_u64(bytes_, off, v), *this; }
  ByteBuilder& raw(std::size_t off, std::initializer_list<std::uint8_t> v) {
    for (auto b : v) bytes_[off++] = b;
    return *this;
  }
  Bytes build() const { return bytes_; }
  operator Bytes() const { return bytes_; }  // NOLINT: builders read naturally as byte vectors

 private:
  Bytes bytes_;
};

// The 40 header bytes of a valid frame of `type` with the given lengths.
inline Bytes header_bytes(MessageType type, std::uint32_t meta_len, std::uint32_t body_len,
                          std::uint32_t session_id = 0, std::uint32_t frame_id = 0) {
  auto h = CommonHeader::for_message(type, session_id, frame_id);
  h.meta_len = meta_len;
  h.body_len = body_len;
  auto b = *h.to_bytes();
  return Bytes(b.begin(), b.end());
}

// A whole valid frame: header, metadata, body.
inline Bytes frame_bytes(MessageType type, std::span<const std::uint8_t> meta,
                         std::span<const std::uint8_t> body, std::uint32_t session_id = 0,
                         std::uint32_t frame_id = 0) {
  Bytes out = header_bytes(type, static_cast<std::uint32_t>(meta.size()),
                           static_cast<std::uint32_t>(body.size()), session_id, frame_id);
  out.insert(out.end(), meta.begin(), meta.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace qorv::test
