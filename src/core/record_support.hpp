// Shared building blocks of the fixed-size metadata records.
//
// Every record parses the same way: a minimum-length check, then its own reserved-field, flag and
// enumeration checks in its own order, then its reason-text rules; the first failure decides. These
// helpers make each of those checks one line, so a record's `parse` reads like its table:
//
//   QORV_TRY(record::min_len(bytes, size));
//   QORV_TRY(record::reserved_zero(load_u8(bytes, 3), "server_hello_ack.reserved0"));
//   QORV_TRY(record::flag_mask(flags, 0x1));
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/expected.hpp"
#include "core/try.hpp"

namespace qorv {

// What the combined forms return: the record and a view of its variable part inside the caller's
// buffer (valid as long as that buffer is).
template <class R>
struct WithPart {
  R record;
  std::span<const std::uint8_t> part;
};

}  // namespace qorv

namespace qorv::record {

using Check = expected<void, QorvError>;

inline Check min_len(std::span<const std::uint8_t> bytes, std::size_t n) {
  if (bytes.size() < n) return unexpected(QorvError::source_too_short(n, bytes.size()));
  return {};
}

inline Check dest_len(std::span<const std::uint8_t> out, std::size_t n) {
  if (out.size() < n) return unexpected(QorvError::destination_too_short(n, out.size()));
  return {};
}

inline Check reserved_zero(std::uint64_t value, std::string_view field) {
  if (value != 0) return unexpected(QorvError::reserved_field_non_zero(field));
  return {};
}

// True when every byte of bytes[offset, offset + len) is zero (for wide reserved regions).
inline bool all_zero(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    if (bytes[offset + i] != 0) return false;
  }
  return true;
}

inline Check reserved_zero_bytes(std::span<const std::uint8_t> bytes, std::size_t offset,
                                 std::size_t len, std::string_view field) {
  if (!all_zero(bytes, offset, len)) return unexpected(QorvError::reserved_field_non_zero(field));
  return {};
}

inline Check flag_mask(std::uint64_t value, std::uint64_t allowed_mask) {
  if ((value & ~allowed_mask) != 0) {
    return unexpected(QorvError::reserved_bits_set(value, allowed_mask));
  }
  return {};
}

inline Check enum_max(std::uint64_t value, std::uint64_t max, std::string_view field) {
  if (value > max) return unexpected(QorvError::unknown_enum_value(field, value));
  return {};
}

inline Check require(bool ok, std::string_view reason) {
  if (!ok) return unexpected(QorvError::invalid_protocol_combination(reason));
  return {};
}

// For the combined forms (`parse_with_body` and friends): `bytes` must be exactly the fixed record
// of `n` bytes followed by `declared` bytes of its variable part. The sum is done in 64 bits so a
// declared length of 0xFFFFFFFF cannot wrap. Returns the variable part.
inline expected<std::span<const std::uint8_t>, QorvError> exact_tail(
    std::span<const std::uint8_t> bytes, std::size_t n, std::uint64_t declared,
    std::string_view field) {
  const std::uint64_t actual = bytes.size() - n;  // caller has checked bytes.size() >= n
  if (actual != declared) {
    return unexpected(QorvError::field_length_mismatch(field, declared, actual));
  }
  return bytes.subspan(n);
}

// The combined form shared by every record with a variable part: `R::parse` on the first
// `R::size` bytes, then the exact-length rule against the length field `declared_len`.
template <class R, class L>
expected<WithPart<R>, QorvError> parse_with_part(std::span<const std::uint8_t> bytes,
                                                 L R::*declared_len, std::string_view field) {
  auto parsed = R::parse(bytes);
  if (!parsed) return unexpected(std::move(parsed).error());
  auto part = exact_tail(bytes, R::size, (*parsed).*declared_len, field);
  if (!part) return unexpected(std::move(part).error());
  return WithPart<R>{std::move(*parsed), *part};
}

// The writer counterpart: the part must be exactly as long as the record declares (checked before
// anything the record's own writer checks), then the record's `to_bytes` runs and the part
// follows it in one vector.
template <class R>
expected<std::vector<std::uint8_t>, QorvError> to_vec_with_part(const R& rec,
                                                                std::uint64_t declared,
                                                                std::span<const std::uint8_t> part,
                                                                std::string_view field) {
  if (part.size() != declared) {
    return unexpected(QorvError::field_length_mismatch(field, declared, part.size()));
  }
  auto fixed = rec.to_bytes();
  if (!fixed) return unexpected(std::move(fixed).error());
  std::vector<std::uint8_t> out;
  out.reserve(R::size + part.size());
  out.insert(out.end(), fixed->begin(), fixed->end());
  out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace qorv::record
