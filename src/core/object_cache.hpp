// Metadata records of the object and cache messages (CACHE_PUT, CACHE_ACK, CACHE_INVALIDATE,
// OBJECT_DECLARE, OBJECT_REF, OBJECT_RELEASE, OBJECT_PATCH/OBJECT_DELTA, CACHE_REFERENCE,
// CACHE_MISS) and the cache object kind enumeration.
//
// Same conventions as the control records: plain values with the wire field names, `parse` reads
// the fixed record from the front of a buffer and ignores extra bytes, the combined forms
// (`parse_with_extension`, `parse_with_diagnostics`) need exactly the record plus its declared
// variable part, writers re-check only their own subset and write reserved fields as zero.
// CACHE_PUT and CACHE_ACK share a byte layout but stay two records: their last word is a flags
// word in one and a reserved word in the other.
//
// Pure functions on values; any thread. Nothing here blocks or can be cancelled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/expected.hpp"
#include "core/record_support.hpp"

namespace qorv {

// One of the nine numbered cache object kinds (1..9; the protocol gives them no names). A value of
// this type is always in range; raw wire fields stay plain integers.
class CacheObjectKind {
 public:
  static constexpr std::uint32_t min = 1;
  static constexpr std::uint32_t max = 9;

  // UnknownEnumValue ("cache_object_kind", value) outside 1..9.
  static expected<CacheObjectKind, QorvError> try_from_u32(std::uint32_t value);
  // All or nothing: converts in order and fails on the first value outside 1..9 with that value;
  // no partial list is returned. An empty list converts to an empty list.
  static expected<std::vector<CacheObjectKind>, QorvError> try_from_u32_list(
      std::span<const std::uint32_t> values);

  constexpr std::uint32_t value() const noexcept { return value_; }
  // The kind's bit in a hello's 16-bit `cache_object_bitmap` (kind k is bit k-1).
  constexpr std::uint16_t bitmap_bit() const noexcept {
    return static_cast<std::uint16_t>(1u << (value_ - 1));
  }

  friend constexpr bool operator==(CacheObjectKind, CacheObjectKind) = default;

 private:
  constexpr explicit CacheObjectKind(std::uint32_t value) noexcept : value_(value) {}
  std::uint32_t value_;
};

// CACHE_PUT (20); the body is the payload.
struct CachePutMetadata {
  static constexpr std::size_t size = 40;
  static constexpr std::uint32_t flags_mask = 0x3;

  std::uint32_t cache_value_0 = 0;
  std::uint32_t cache_object_kind = 1;  // 1..9 on parse; the writer does not re-check it
  std::uint64_t cache_value_8 = 0;
  std::uint64_t cache_value_16 = 0;
  std::uint64_t cache_value_24 = 0;
  std::uint32_t cache_value_32 = 0;
  std::uint32_t cache_put_flags = 0;

  // Flags, then `cache_object_kind`.
  static expected<CachePutMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // Re-checks the flag mask only.
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const CachePutMetadata&, const CachePutMetadata&) = default;
};

// CACHE_ACK (21); empty body.
struct CacheAckMetadata {
  static constexpr std::size_t size = 40;
  static constexpr std::uint32_t cache_ack_status_max = 2;

  std::uint32_t cache_value_0 = 0;
  std::uint32_t cache_ack_status = 0;
  std::uint64_t cache_value_8 = 0;
  std::uint64_t cache_value_16 = 0;
  std::uint64_t cache_value_24 = 0;
  std::uint32_t cache_value_32 = 0;

  // "cache_ack.reserved", then `cache_ack_status`.
  static expected<CacheAckMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // Never fails.
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const CacheAckMetadata&, const CacheAckMetadata&) = default;
};

// CACHE_INVALIDATE (22); empty body. The scope says which identity fields may be non-zero:
// scope 0 none, 1 `identity_4`, 2 `identity_4` and `identity_8`, 3 all four.
struct CacheInvalidateMetadata {
  static constexpr std::size_t size = 32;
  static constexpr std::uint32_t scope_max = 3;

  std::uint32_t cache_invalidate_scope = 0;
  std::uint32_t identity_4 = 0;
  std::uint32_t identity_8 = 0;
  std::uint32_t identity_12 = 0;
  std::uint64_t identity_16 = 0;
  std::uint32_t invalidate_value_24 = 0;

  // "cache_invalidate.reserved", `cache_invalidate_scope`, then the identity rule.
  static expected<CacheInvalidateMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // A scope above 3 fails as in `parse` (its identity rule would be undefined); then the identity
  // rule. Identity fields the scope does not allow are written as zero.
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const CacheInvalidateMetadata&, const CacheInvalidateMetadata&) = default;
};

// OBJECT_DECLARE (65); the body is `metadata_len` extension bytes.
struct ObjectDescriptorMetadata {
  static constexpr std::size_t size = 48;
  static constexpr std::uint16_t runtime_object_kind_max = 12;
  static constexpr std::uint8_t runtime_role_max = 7;
  static constexpr std::uint16_t hint_max = 6;

  std::uint64_t object_value_0 = 0;
  std::uint16_t runtime_object_kind = 0;
  std::uint8_t runtime_role = 0;
  std::uint8_t second_runtime_role = 0;  // reported as "runtime_role" when out of range
  std::array<std::uint8_t, 16> object_key{};
  std::uint16_t memory_location_hint = 0;
  std::uint16_t ownership_hint = 0;
  std::uint32_t object_value_32 = 0;
  std::uint32_t metadata_len = 0;

  // "object_descriptor.reserved", then the five enumerations in field order. No flags.
  static expected<ObjectDescriptorMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // "object_descriptor.metadata_bytes".
  static expected<WithPart<ObjectDescriptorMetadata>, QorvError> parse_with_extension(
      std::span<const std::uint8_t> bytes);
  // Never fails.
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const ObjectDescriptorMetadata&,
                         const ObjectDescriptorMetadata&) = default;
};

// OBJECT_REF (66); the body is `metadata_len` bytes.
struct ObjectReferenceMetadata {
  static constexpr std::size_t size = 48;
  static constexpr std::uint32_t flags_mask = 0x7;

  std::uint64_t object_value_0 = 0;
  std::uint64_t operation_id = 0;
  std::array<std::uint8_t, 16> reference_value_16{};
  std::uint32_t reference_value_32 = 0;
  std::uint32_t reference_value_36 = 0;
  std::uint32_t reference_flags = 0;
  std::uint32_t metadata_len = 0;

  static expected<ObjectReferenceMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // "object_reference.metadata_bytes".
  static expected<WithPart<ObjectReferenceMetadata>, QorvError> parse_with_extension(
      std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const ObjectReferenceMetadata&, const ObjectReferenceMetadata&) = default;
};

// OBJECT_RELEASE (67); the body is `diagnostic_len` diagnostic bytes.
struct ObjectReleaseMetadata {
  static constexpr std::size_t size = 32;
  static constexpr std::uint8_t flags_mask = 0x3;
  static constexpr std::uint16_t object_release_reason_max = 7;
  static constexpr std::uint8_t runtime_role_max = 7;

  std::uint64_t object_value_0 = 0;
  std::uint64_t operation_id = 0;
  std::uint16_t object_release_reason = 0;
  std::uint8_t runtime_role = 0;
  std::uint8_t release_flags = 0;
  std::uint32_t diagnostic_len = 0;

  // Flags, "object_release.reserved", `object_release_reason`, `runtime_role`.
  static expected<ObjectReleaseMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // "object_release.diagnostic_bytes".
  static expected<WithPart<ObjectReleaseMetadata>, QorvError> parse_with_diagnostics(
      std::span<const std::uint8_t> bytes);
  // Re-checks the flag mask only.
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const ObjectReleaseMetadata&, const ObjectReleaseMetadata&) = default;
};

// OBJECT_PATCH (68) and OBJECT_DELTA (69). The frame body is `metadata_len` metadata bytes
// followed by `payload_len` payload bytes; `parse_with_extension` covers the record and the
// metadata part only.
struct ObjectDeltaMetadata {
  static constexpr std::size_t size = 40;
  static constexpr std::uint32_t flags_mask = 0x7;

  std::uint64_t delta_value_0 = 0;
  std::uint64_t delta_value_8 = 0;
  std::uint32_t delta_value_16 = 0;
  std::uint32_t delta_value_20 = 0;
  std::uint32_t delta_value_24 = 0;
  std::uint32_t payload_len = 0;
  std::uint32_t delta_flags = 0;
  std::uint32_t metadata_len = 0;

  static expected<ObjectDeltaMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // Exactly 40 + `metadata_len` bytes ("object_delta.metadata_bytes").
  static expected<WithPart<ObjectDeltaMetadata>, QorvError> parse_with_extension(
      std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const ObjectDeltaMetadata&, const ObjectDeltaMetadata&) = default;
};

// CACHE_REFERENCE (70); the body is `metadata_len` bytes.
struct CacheReferenceMetadata {
  static constexpr std::size_t size = 56;
  static constexpr std::uint32_t flags_mask = 0x3;
  static constexpr std::uint16_t cache_reuse_scope_max = 5;

  std::uint32_t cache_ref_value_0 = 0;
  std::uint16_t cache_ref_value_4 = 0;
  std::uint16_t cache_reuse_scope = 0;
  std::array<std::uint8_t, 32> cache_ref_value_8{};
  std::uint32_t cache_ref_value_40 = 0;
  std::uint32_t metadata_len = 0;
  std::uint32_t cache_ref_flags = 0;

  // Flags, "cache_reference.reserved", `cache_reuse_scope`.
  static expected<CacheReferenceMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // "cache_reference.metadata_bytes".
  static expected<WithPart<CacheReferenceMetadata>, QorvError> parse_with_extension(
      std::span<const std::uint8_t> bytes);
  // Re-checks the flag mask only.
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const CacheReferenceMetadata&, const CacheReferenceMetadata&) = default;
};

// CACHE_MISS (71); the body is `diagnostic_len` diagnostic bytes.
struct CacheMissMetadata {
  static constexpr std::size_t size = 32;
  static constexpr std::uint16_t cache_miss_reason_max = 7;

  std::uint32_t cache_miss_value_0 = 0;
  std::uint16_t cache_miss_value_4 = 0;
  std::uint16_t cache_miss_reason = 0;
  std::array<std::uint8_t, 16> cache_miss_value_8{};
  std::uint32_t diagnostic_len = 0;

  // "cache_miss.reserved", then `cache_miss_reason`. No flags.
  static expected<CacheMissMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // "cache_miss.diagnostic_bytes".
  static expected<WithPart<CacheMissMetadata>, QorvError> parse_with_diagnostics(
      std::span<const std::uint8_t> bytes);
  // Never fails.
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const CacheMissMetadata&, const CacheMissMetadata&) = default;
};

}  // namespace qorv
