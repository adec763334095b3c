/*
 * Reads and writes the fixed-size metadata records of the cache and object messages. Each parse
 * first checks that the buffer holds at least the record's size and reads every field at its fixed
 * offset. It then checks that reserved words are zero, that flag words fit their mask and that
 * enumerations stay within their maximum, and it returns the first failure. Each to_bytes writes
 * into a zero-filled array, so reserved bytes come out zero, and re-checks at most the flags or,
 * for CACHE_INVALIDATE, the scope rule. CACHE_PUT and CACHE_ACK go through one shared 40-byte
 * layout, and each parse_with_ form hands record::parse_with_part the member that holds the length
 * of its variable part.
 */
#include "core/object_cache.hpp"

#include <algorithm>

#include "core/bytes.hpp"

namespace qorv {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Copies N bytes starting at offset into a fresh array. It does no bounds check, so every caller
// runs record::min_len first. For example, load_array<16>(b, 12) takes bytes 12..27 of an
// OBJECT_DECLARE record.
template <std::size_t N>
std::array<std::uint8_t, N> load_array(Bytes b, std::size_t offset) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
  return out;
}

// Inverse of load_array: writes all N bytes of value at offset into an array sized to the record,
// so store_array(out, 8, cache_ref_value_8) fills bytes 8..39 of the 56-byte CACHE_REFERENCE
// record.
template <std::size_t N>
void store_array(std::span<std::uint8_t> b, std::size_t offset,
                 const std::array<std::uint8_t, N>& value) {
  std::copy_n(value.begin(), N, b.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The 40-byte layout of CACHE_PUT and CACHE_ACK. The word at 4 is the object kind or the ack
// status, the word at 36 the put flags or the ack's reserved word; each record checks its own.
struct CacheLayout {
  // Each field is named by its byte offset: 4+4+8+8+8+4+4 bytes fill exactly 40, and
  // read_cache_layout and write_cache_layout use the same offsets.
  std::uint32_t value_0;
  std::uint32_t value_4;
  std::uint64_t value_8;
  std::uint64_t value_16;
  std::uint64_t value_24;
  std::uint32_t value_32;
  std::uint32_t value_36;
};

// Needs b to hold at least 40 bytes; both callers check min_len against their 40-byte size before
// calling.
CacheLayout read_cache_layout(Bytes b) {
  return {load_u32(b, 0),  load_u32(b, 4),  load_u64(b, 8), load_u64(b, 16),
          load_u64(b, 24), load_u32(b, 32), load_u32(b, 36)};
}

// All 40 bytes are written, so the output has no gap; CACHE_ACK's reserved word comes out zero
// only because its caller passes 0 for value_36.
std::array<std::uint8_t, 40> write_cache_layout(const CacheLayout& l) {
  std::array<std::uint8_t, 40> out{};
  store_u32(out, 0, l.value_0);
  store_u32(out, 4, l.value_4);
  store_u64(out, 8, l.value_8);
  store_u64(out, 16, l.value_16);
  store_u64(out, 24, l.value_24);
  store_u32(out, 32, l.value_32);
  store_u32(out, 36, l.value_36);
  return out;
}

// Which identity fields a CACHE_INVALIDATE scope (already known to be 0..3) lets be non-zero.
constexpr bool allows_identity_4(std::uint32_t scope) { return scope >= 1; }
// Scopes nest: scope 2 lets identity_4 and identity_8 be non-zero but still requires identity_12
// and identity_16 to be zero.
constexpr bool allows_identity_8(std::uint32_t scope) { return scope >= 2; }
constexpr bool allows_identity_12_16(std::uint32_t scope) { return scope >= 3; }

// Shared by parse and to_bytes. The scope is range-checked first because the identity rule is only
// defined for 0..3; after that, each identity field must either be allowed by the scope or be
// zero. With scope 1 and identity_8 = 7, the second clause is false and the check fails with the
// identity message.
record::Check check_invalidate(const CacheInvalidateMetadata& m) {
  const auto scope = m.cache_invalidate_scope;
  QORV_TRY(record::enum_max(scope, CacheInvalidateMetadata::scope_max, "cache_invalidate_scope"));
  const bool ok = (allows_identity_4(scope) || m.identity_4 == 0) &&
                  (allows_identity_8(scope) || m.identity_8 == 0) &&
                  (allows_identity_12_16(scope) || (m.identity_12 == 0 && m.identity_16 == 0));
  return record::require(ok, "cache invalidate identity fields must match invalidate_scope");
}

}  // namespace

// ---- CacheObjectKind ----

expected<CacheObjectKind, QorvError> CacheObjectKind::try_from_u32(std::uint32_t value) {
  // Both bounds are inclusive, so 0 fails as well as 10 and above.
  if (value < min || value > max) {
    return unexpected(QorvError::unknown_enum_value("cache_object_kind", value));
  }
  // The private constructor is reached only after this range check, so every CacheObjectKind built
  // here holds 1..9.
  return CacheObjectKind(value);
}

expected<std::vector<CacheObjectKind>, QorvError> CacheObjectKind::try_from_u32_list(
    std::span<const std::uint32_t> values) {
  std::vector<CacheObjectKind> kinds;
  kinds.reserve(values.size());
  for (const std::uint32_t v : values) {
    auto kind = try_from_u32(v);
    // Stops at the first bad value and returns only its error; the kinds already converted are
    // dropped along with the vector.
    if (!kind) return unexpected(std::move(kind).error());
    kinds.push_back(*kind);
  }
  return kinds;
}

// ---- CachePutMetadata ----

expected<CachePutMetadata, QorvError> CachePutMetadata::parse(Bytes b) {
  // Only a minimum length is checked, so a longer buffer parses from its first 40 bytes.
  QORV_TRY(record::min_len(b, size));
  const CacheLayout l = read_cache_layout(b);
  // Flags are checked before the kind, so a record with both a stray flag bit and an unknown kind
  // reports the flags. With mask 0x3, a flags word of 0x4 fails.
  QORV_TRY(record::flag_mask(l.value_36, flags_mask));
  // The converted kind is discarded: the field stays a raw u32, and this call only validates it.
  QORV_TRY(CacheObjectKind::try_from_u32(l.value_4));
  return CachePutMetadata{l.value_0,  l.value_4,  l.value_8, l.value_16,
                          l.value_24, l.value_32, l.value_36};
}

expected<std::array<std::uint8_t, 40>, QorvError> CachePutMetadata::to_bytes() const {
  // Only the flags are re-checked, so a cache_object_kind set to 0 after construction is written
  // unchanged.
  QORV_TRY(record::flag_mask(cache_put_flags, flags_mask));
  return write_cache_layout({cache_value_0, cache_object_kind, cache_value_8, cache_value_16,
                             cache_value_24, cache_value_32, cache_put_flags});
}

// ---- CacheAckMetadata ----

expected<CacheAckMetadata, QorvError> CacheAckMetadata::parse(Bytes b) {
  QORV_TRY(record::min_len(b, size));
  const CacheLayout l = read_cache_layout(b);
  // The reserved word at 36 is checked before the status, so a record that breaks both rules
  // reports the reserved word.
  QORV_TRY(record::reserved_zero(l.value_36, "cache_ack.reserved"));
  // Statuses 0..2 pass and 3 fails.
  QORV_TRY(record::enum_max(l.value_4, cache_ack_status_max, "cache_ack_status"));
  return CacheAckMetadata{l.value_0, l.value_4, l.value_8, l.value_16, l.value_24, l.value_32};
}

expected<std::array<std::uint8_t, 40>, QorvError> CacheAckMetadata::to_bytes() const {
  // Word 36 is written as zero and the status is not re-checked, which is why this never fails.
  return write_cache_layout({cache_value_0, cache_ack_status, cache_value_8, cache_value_16,
                             cache_value_24, cache_value_32, 0});
}

// ---- CacheInvalidateMetadata ----

expected<CacheInvalidateMetadata, QorvError> CacheInvalidateMetadata::parse(Bytes b) {
  QORV_TRY(record::min_len(b, size));
  // The reserved word at 28 is checked before any field is read.
  QORV_TRY(record::reserved_zero(load_u32(b, 28), "cache_invalidate.reserved"));
  // Layout: scope at 0, identity_4 at 4, identity_8 at 8, identity_12 at 12, the 8-byte
  // identity_16 at 16..23, invalidate_value_24 at 24, and reserved bytes at 28..31.
  const CacheInvalidateMetadata m{load_u32(b, 0),  load_u32(b, 4),  load_u32(b, 8),
                                  load_u32(b, 12), load_u64(b, 16), load_u32(b, 24)};
  QORV_TRY(check_invalidate(m));
  return m;
}

expected<std::array<std::uint8_t, 32>, QorvError> CacheInvalidateMetadata::to_bytes() const {
  // Runs the same scope range check and identity rule as parse, so a value that parse would reject
  // is never written.
  QORV_TRY(check_invalidate(*this));
  const auto scope = cache_invalidate_scope;
  // Zero-filled, which leaves the reserved bytes 28..31 zero without an explicit store.
  std::array<std::uint8_t, size> out{};
  store_u32(out, 0, scope);
  store_u32(out, 4, allows_identity_4(scope) ? identity_4 : 0);
  store_u32(out, 8, allows_identity_8(scope) ? identity_8 : 0);
  store_u32(out, 12, allows_identity_12_16(scope) ? identity_12 : 0);
  store_u64(out, 16, allows_identity_12_16(scope) ? identity_16 : 0);
  store_u32(out, 24, invalidate_value_24);
  return out;  // bytes 28..31 reserved
}

// ---- ObjectDescriptorMetadata ----

expected<ObjectDescriptorMetadata, QorvError> ObjectDescriptorMetadata::parse(Bytes b) {
  QORV_TRY(record::min_len(b, size));
  // The reserved 8 bytes at 40..47 are checked before the fields are read.
  QORV_TRY(record::reserved_zero(load_u64(b, 40), "object_descriptor.reserved"));
  // object_key is the 16 bytes at 12..27, the two hints are 16-bit at 28 and 30, and metadata_len
  // sits at 36.
  const ObjectDescriptorMetadata m{load_u64(b, 0),  load_u16(b, 8),        load_u8(b, 10),
                                   load_u8(b, 11),  load_array<16>(b, 12), load_u16(b, 28),
                                   load_u16(b, 30), load_u32(b, 32),       load_u32(b, 36)};
  // Kind allows 0..12, both roles allow 0..7 and both hints allow 0..6. An out-of-range
  // second_runtime_role is reported under the same name as runtime_role.
  QORV_TRY(record::enum_max(m.runtime_object_kind, runtime_object_kind_max, "runtime_object_kind"));
  QORV_TRY(record::enum_max(m.runtime_role, runtime_role_max, "runtime_role"));
  QORV_TRY(record::enum_max(m.second_runtime_role, runtime_role_max, "runtime_role"));
  QORV_TRY(record::enum_max(m.memory_location_hint, hint_max, "memory_location_hint"));
  QORV_TRY(record::enum_max(m.ownership_hint, hint_max, "ownership_hint"));
  return m;
}

expected<WithPart<ObjectDescriptorMetadata>, QorvError>
ObjectDescriptorMetadata::parse_with_extension(Bytes bytes) {
  // record::parse_with_part gets a pointer to metadata_len, the member that gives how many
  // extension bytes follow the 48-byte record.
  return record::parse_with_part(bytes, &ObjectDescriptorMetadata::metadata_len,
                                 "object_descriptor.metadata_bytes");
}

expected<std::array<std::uint8_t, 48>, QorvError> ObjectDescriptorMetadata::to_bytes() const {
  // Nothing is re-checked, including the enumerations, and the zero-filled array supplies the
  // reserved bytes 40..47.
  std::array<std::uint8_t, size> out{};
  store_u64(out, 0, object_value_0);
  store_u16(out, 8, runtime_object_kind);
  store_u8(out, 10, runtime_role);
  store_u8(out, 11, second_runtime_role);
  store_array(out, 12, object_key);
  store_u16(out, 28, memory_location_hint);
  store_u16(out, 30, ownership_hint);
  store_u32(out, 32, object_value_32);
  store_u32(out, 36, metadata_len);
  return out;  // bytes 40..47 reserved
}

// ---- ObjectReferenceMetadata ----

expected<ObjectReferenceMetadata, QorvError> ObjectReferenceMetadata::parse(Bytes b) {
  QORV_TRY(record::min_len(b, size));
  // Fills all 48 bytes with no reserved gap: the 16-byte value at 16..31, the flags at 40 and
  // metadata_len at 44.
  const ObjectReferenceMetadata m{load_u64(b, 0),  load_u64(b, 8),  load_array<16>(b, 16),
                                  load_u32(b, 32), load_u32(b, 36), load_u32(b, 40),
                                  load_u32(b, 44)};
  // This is the only check: flags must fit 0x7, so 0x8 fails.
  QORV_TRY(record::flag_mask(m.reference_flags, flags_mask));
  return m;
}

expected<WithPart<ObjectReferenceMetadata>, QorvError>
ObjectReferenceMetadata::parse_with_extension(Bytes bytes) {
  return record::parse_with_part(bytes, &ObjectReferenceMetadata::metadata_len,
                                 "object_reference.metadata_bytes");
}

expected<std::array<std::uint8_t, 48>, QorvError> ObjectReferenceMetadata::to_bytes() const {
  QORV_TRY(record::flag_mask(reference_flags, flags_mask));
  std::array<std::uint8_t, size> out{};
  store_u64(out, 0, object_value_0);
  store_u64(out, 8, operation_id);
  store_array(out, 16, reference_value_16);
  store_u32(out, 32, reference_value_32);
  store_u32(out, 36, reference_value_36);
  store_u32(out, 40, reference_flags);
  store_u32(out, 44, metadata_len);
  return out;
}

// ---- ObjectReleaseMetadata ----

expected<ObjectReleaseMetadata, QorvError> ObjectReleaseMetadata::parse(Bytes b) {
  QORV_TRY(record::min_len(b, size));
  // Narrow fields: the reason is 16-bit at 16, role and flags are single bytes at 18 and 19, and
  // diagnostic_len sits at 20.
  const ObjectReleaseMetadata m{load_u64(b, 0), load_u64(b, 8), load_u16(b, 16),
                                load_u8(b, 18), load_u8(b, 19), load_u32(b, 20)};
  // The fields are read and the flags checked before the reserved u64 at 24, so a bad flag byte is
  // reported ahead of a non-zero reserved word.
  QORV_TRY(record::flag_mask(m.release_flags, flags_mask));
  QORV_TRY(record::reserved_zero(load_u64(b, 24), "object_release.reserved"));
  // Reason and role both allow 0..7.
  QORV_TRY(record::enum_max(m.object_release_reason, object_release_reason_max,
                            "object_release_reason"));
  QORV_TRY(record::enum_max(m.runtime_role, runtime_role_max, "runtime_role"));
  return m;
}

expected<WithPart<ObjectReleaseMetadata>, QorvError> ObjectReleaseMetadata::parse_with_diagnostics(
    Bytes bytes) {
  return record::parse_with_part(bytes, &ObjectReleaseMetadata::diagnostic_len,
                                 "object_release.diagnostic_bytes");
}

expected<std::array<std::uint8_t, 32>, QorvError> ObjectReleaseMetadata::to_bytes() const {
  // Reason and role are not re-checked, and the zero-filled array leaves bytes 24..31 zero.
  QORV_TRY(record::flag_mask(release_flags, flags_mask));
  std::array<std::uint8_t, size> out{};
  store_u64(out, 0, object_value_0);
  store_u64(out, 8, operation_id);
  store_u16(out, 16, object_release_reason);
  store_u8(out, 18, runtime_role);
  store_u8(out, 19, release_flags);
  store_u32(out, 20, diagnostic_len);
  return out;  // bytes 24..31 reserved
}

// ---- ObjectDeltaMetadata ----

expected<ObjectDeltaMetadata, QorvError> ObjectDeltaMetadata::parse(Bytes b) {
  QORV_TRY(record::min_len(b, size));
  // payload_len sits at 28, the flags at 32 and metadata_len at 36. Beyond the flag mask, no
  // enumerations or reserved bytes are checked.
  const ObjectDeltaMetadata m{load_u64(b, 0),  load_u64(b, 8),  load_u32(b, 16), load_u32(b, 20),
                              load_u32(b, 24), load_u32(b, 28), load_u32(b, 32), load_u32(b, 36)};
  QORV_TRY(record::flag_mask(m.delta_flags, flags_mask));
  return m;
}

expected<WithPart<ObjectDeltaMetadata>, QorvError> ObjectDeltaMetadata::parse_with_extension(
    Bytes bytes) {
  // Only metadata_len is passed, so the combined parse spans the record and its metadata bytes;
  // the payload_len bytes that follow are not part of it.
  return record::parse_with_part(bytes, &ObjectDeltaMetadata::metadata_len,
                                 "object_delta.metadata_bytes");
}

expected<std::array<std::uint8_t, 40>, QorvError> ObjectDeltaMetadata::to_bytes() const {
  // Re-checks the 0x7 flag mask; every byte of the record is then written.
  QORV_TRY(record::flag_mask(delta_flags, flags_mask));
  std::array<std::uint8_t, size> out{};
  store_u64(out, 0, delta_value_0);
  store_u64(out, 8, delta_value_8);
  store_u32(out, 16, delta_value_16);
  store_u32(out, 20, delta_value_20);
  store_u32(out, 24, delta_value_24);
  store_u32(out, 28, payload_len);
  store_u32(out, 32, delta_flags);
  store_u32(out, 36, metadata_len);
  return out;
}

// ---- CacheReferenceMetadata ----

expected<CacheReferenceMetadata, QorvError> CacheReferenceMetadata::parse(Bytes b) {
  QORV_TRY(record::min_len(b, size));
  // The 32-byte value fills 8..39. metadata_len at 44 comes before the flags at 48, the reverse of
  // the delta record.
  const CacheReferenceMetadata m{load_u32(b, 0),       load_u16(b, 4),  load_u16(b, 6),
                                 load_array<32>(b, 8), load_u32(b, 40), load_u32(b, 44),
                                 load_u32(b, 48)};
  // Checks run in this order: flags (mask 0x3), the reserved word at 52, then cache_reuse_scope
  // 0..5.
  QORV_TRY(record::flag_mask(m.cache_ref_flags, flags_mask));
  QORV_TRY(record::reserved_zero(load_u32(b, 52), "cache_reference.reserved"));
  QORV_TRY(record::enum_max(m.cache_reuse_scope, cache_reuse_scope_max, "cache_reuse_scope"));
  return m;
}

expected<WithPart<CacheReferenceMetadata>, QorvError> CacheReferenceMetadata::parse_with_extension(
    Bytes bytes) {
  return record::parse_with_part(bytes, &CacheReferenceMetadata::metadata_len,
                                 "cache_reference.metadata_bytes");
}

expected<std::array<std::uint8_t, 56>, QorvError> CacheReferenceMetadata::to_bytes() const {
  QORV_TRY(record::flag_mask(cache_ref_flags, flags_mask));
  std::array<std::uint8_t, size> out{};
  store_u32(out, 0, cache_ref_value_0);
  store_u16(out, 4, cache_ref_value_4);
  store_u16(out, 6, cache_reuse_scope);
  store_array(out, 8, cache_ref_value_8);
  store_u32(out, 40, cache_ref_value_40);
  store_u32(out, 44, metadata_len);
  store_u32(out, 48, cache_ref_flags);
  return out;  // bytes 52..55 reserved
}

// ---- CacheMissMetadata ----

expected<CacheMissMetadata, QorvError> CacheMissMetadata::parse(Bytes b) {
  QORV_TRY(record::min_len(b, size));
  // The reserved word at 28 is checked before the fields are read; after that, only the reason
  // (0..7) is checked.
  QORV_TRY(record::reserved_zero(load_u32(b, 28), "cache_miss.reserved"));
  // Layout: u32 at 0, a 16-bit value at 4, the reason at 6, 16 bytes at 8..23 and diagnostic_len
  // at 24.
  const CacheMissMetadata m{load_u32(b, 0), load_u16(b, 4), load_u16(b, 6), load_array<16>(b, 8),
                            load_u32(b, 24)};
  QORV_TRY(record::enum_max(m.cache_miss_reason, cache_miss_reason_max, "cache_miss_reason"));
  return m;
}

expected<WithPart<CacheMissMetadata>, QorvError> CacheMissMetadata::parse_with_diagnostics(
    Bytes bytes) {
  return record::parse_with_part(bytes, &CacheMissMetadata::diagnostic_len,
                                 "cache_miss.diagnostic_bytes");
}

expected<std::array<std::uint8_t, 32>, QorvError> CacheMissMetadata::to_bytes() const {
  // Nothing is re-checked, so this never fails, and bytes 28..31 stay zero.
  std::array<std::uint8_t, size> out{};
  store_u32(out, 0, cache_miss_value_0);
  store_u16(out, 4, cache_miss_value_4);
  store_u16(out, 6, cache_miss_reason);
  store_array(out, 8, cache_miss_value_8);
  store_u32(out, 24, diagnostic_len);
  return out;  // bytes 28..31 reserved
}

}  // namespace qorv
