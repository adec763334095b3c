/*
 * Reads and writes the two fixed-size schema records with the shared record checks, and keeps the
 * schema registry as an ordered map from (id, version) to descriptor. Parsing loads every field,
 * then checks the reserved field and the flags (and, for a binding, the payload kind), so the
 * first failing check decides the error. `install` checks the mode, then any existing entry under
 * the key, then uses the lowest installed version of the id to tell a fresh install from an
 * upgrade. `validate_binding` settles mode 0 first, then the exact key, then whether only the
 * version is missing.
 */
#include "core/schema.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/bytes.hpp"
#include "core/record_support.hpp"

namespace qorv {
namespace {

// Eight ASCII characters read as a big-endian 64-bit number.
constexpr std::uint64_t big_endian_tag(const char (&text)[9]) noexcept {
  // The first character ends up in the top byte and the eighth in the bottom byte; the ninth array
  // element, the string's terminator, is never read.
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(text[i]);
  return v;
}

}  // namespace

// ---- SchemaDescriptorHeader ----

expected<SchemaDescriptorHeader, QorvError> SchemaDescriptorHeader::parse(
    std::span<const std::uint8_t> bytes) {
  // The length check comes first so every load below stays inside `bytes`; `schema_mode` is not
  // range-checked here, only by `install`.
  QORV_TRY(record::min_len(bytes, size));
  SchemaDescriptorHeader d;
  d.schema_id = load_u32(bytes, 0);
  d.schema_version = load_u32(bytes, 4);
  d.schema_mode = load_u16(bytes, 8);
  d.schema_flags = load_u16(bytes, 10);
  d.schema_value_12 = load_u8(bytes, 12);
  d.schema_value_13 = load_u8(bytes, 13);
  d.schema_value_16 = load_u32(bytes, 16);
  d.schema_value_20 = load_u32(bytes, 20);
  d.schema_hash = load_u64(bytes, 24);
  // The reserved field is checked before the flags, so a record wrong in both fails as
  // reserved-field-non-zero.
  QORV_TRY(record::reserved_zero(load_u16(bytes, 14), "schema_descriptor.reserved0"));
  QORV_TRY(record::flag_mask(d.schema_flags, kSchemaFlagsMask));
  return d;
}

expected<void, QorvError> SchemaDescriptorHeader::write(std::span<std::uint8_t> out) const {
  QORV_TRY(record::dest_len(out, size));
  // Both checks run before any store, so a refused record leaves `out` untouched.
  QORV_TRY(record::flag_mask(schema_flags, kSchemaFlagsMask));
  store_u32(out, 0, schema_id);
  store_u32(out, 4, schema_version);
  store_u16(out, 8, schema_mode);
  store_u16(out, 10, schema_flags);
  store_u8(out, 12, schema_value_12);
  store_u8(out, 13, schema_value_13);
  // The reserved bytes are written as zero whatever `out` held.
  store_u16(out, 14, 0);  // reserved0
  store_u32(out, 16, schema_value_16);
  store_u32(out, 20, schema_value_20);
  store_u64(out, 24, schema_hash);
  return {};
}

// ---- TypedPayloadDescriptor ----

expected<TypedPayloadDescriptor, QorvError> TypedPayloadDescriptor::parse(
    std::span<const std::uint8_t> bytes) {
  QORV_TRY(record::min_len(bytes, size));
  TypedPayloadDescriptor d;
  d.schema_mode = load_u16(bytes, 0);
  d.payload_kind = load_u8(bytes, 2);
  d.payload_flags = load_u8(bytes, 3);
  d.schema_id = load_u32(bytes, 4);
  d.schema_version = load_u32(bytes, 8);
  d.typed_value_12 = load_u16(bytes, 12);
  d.typed_value_16 = load_u64(bytes, 16);
  QORV_TRY(record::reserved_zero(load_u16(bytes, 14), "typed_payload_descriptor.reserved0"));
  // Exactly one of bits 0-6 must be set: 0x04 passes, while 0x06 (two bits), 0x80 (bit 7) and 0
  // fail.
  if (!is_single_payload_kind(d.payload_kind)) {
    return unexpected(QorvError::unknown_enum_value("payload_kind", d.payload_kind));
  }
  QORV_TRY(record::flag_mask(d.payload_flags, kPayloadFlagsMask));
  return d;
}

expected<void, QorvError> TypedPayloadDescriptor::write(std::span<std::uint8_t> out) const {
  QORV_TRY(record::dest_len(out, size));
  QORV_TRY(record::flag_mask(payload_flags, kPayloadFlagsMask));
  store_u16(out, 0, schema_mode);
  store_u8(out, 2, payload_kind);
  store_u8(out, 3, payload_flags);
  store_u32(out, 4, schema_id);
  store_u32(out, 8, schema_version);
  store_u16(out, 12, typed_value_12);
  store_u16(out, 14, 0);  // reserved0
  store_u64(out, 16, typed_value_16);
  return {};
}

// ---- Registry ----

std::string_view schema_registry_failure_name(SchemaRegistryFailure failure) noexcept {
  switch (failure) {
    case SchemaRegistryFailure::Unknown:
      return "Unknown";
    case SchemaRegistryFailure::VersionUnknown:
      return "VersionUnknown";
    case SchemaRegistryFailure::HashConflict:
      return "HashConflict";
    case SchemaRegistryFailure::Incompatible:
      return "Incompatible";
    case SchemaRegistryFailure::UpdateRejected:
      return "UpdateRejected";
  }
  // Reached only for a value outside the enumeration, which prints the same as `Unknown`.
  return "Unknown";
}

SchemaDescriptorHeader standard_token_delta_schema() noexcept {
  SchemaDescriptorHeader d;
  d.schema_id = 4097;
  d.schema_version = 3;
  d.schema_mode = 2;
  d.schema_flags = 0;
  d.schema_value_12 = 1;
  d.schema_value_13 = 1;
  d.schema_value_16 = 0;
  d.schema_value_20 = 131072;
  d.schema_hash = big_endian_tag("qorvtok3");
  return d;
}

SchemaRegistry SchemaRegistry::standard() {
  SchemaRegistry registry;
  // On an empty registry this install can only return `Installed`.
  if (!registry.install(standard_token_delta_schema())) {
    // Cannot happen: the descriptor is a constant of this file. A failure is a broken build.
    std::fputs("standard token delta schema is valid\n", stderr);
    std::abort();
  }
  return registry;
}

bool SchemaRegistry::has_version_of(std::uint32_t schema_id,
                                    std::optional<std::uint32_t> below) const {
  // Version 0 sorts first, so this lands on the lowest installed version of the id, or on a later
  // id when there is none.
  const auto first = entries_.lower_bound(Key{schema_id, 0});
  if (first == entries_.end() || first->first.first != schema_id) return false;
  // With versions 2 and 5 installed, `below` 3 gives true (2 < 3) and `below` 2 gives false.
  return !below || first->first.second < *below;
}

expected<SchemaInstallOutcome, SchemaRegistryFailure> SchemaRegistry::install(
    const SchemaDescriptorHeader& descriptor) {
  // The mode is checked before the key, so a mode-3 descriptor is refused even when its key is
  // held.
  if (descriptor.schema_mode > kSchemaModeMax) {
    return unexpected(SchemaRegistryFailure::UpdateRejected);
  }
  const Key key{descriptor.schema_id, descriptor.schema_version};
  if (const auto it = entries_.find(key); it != entries_.end()) {
    // Only the hash and the mode are compared; other differing fields still count as already
    // installed, and the stored copy is kept.
    if (it->second.schema_hash != descriptor.schema_hash ||
        it->second.schema_mode != descriptor.schema_mode) {
      return unexpected(SchemaRegistryFailure::HashConflict);
    }
    return SchemaInstallOutcome::AlreadyInstalled;
  }
  // The lowest installed version of the id is the first in key order; any smaller version makes
  // this an upgrade. Older versions stay installed.
  const auto outcome = has_version_of(descriptor.schema_id, descriptor.schema_version)
                           ? SchemaInstallOutcome::Upgraded
                           : SchemaInstallOutcome::Installed;
  // Nothing is stored until every check has passed, so a failure leaves the map unchanged.
  entries_.emplace(key, descriptor);
  return outcome;
}

std::optional<SchemaDescriptorHeader> SchemaRegistry::lookup(std::uint32_t schema_id,
                                                             std::uint32_t schema_version) const {
  const auto it = entries_.find(Key{schema_id, schema_version});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

expected<void, SchemaRegistryFailure> SchemaRegistry::validate_binding(
    const TypedPayloadDescriptor& binding) const {
  if (binding.schema_mode > kSchemaModeMax) {
    return unexpected(SchemaRegistryFailure::UpdateRejected);
  }
  // Mode 0 names no schema: any nonzero id or version is `Incompatible`.
  if (binding.schema_mode == 0) {
    if (binding.schema_id == 0 && binding.schema_version == 0) return {};
    return unexpected(SchemaRegistryFailure::Incompatible);
  }
  // A nonzero mode with id 0 is `Unknown` without a lookup.
  if (binding.schema_id == 0) return unexpected(SchemaRegistryFailure::Unknown);
  if (const auto it = entries_.find(Key{binding.schema_id, binding.schema_version});
      it != entries_.end()) {
    if (it->second.schema_mode == binding.schema_mode) return {};
    return unexpected(SchemaRegistryFailure::Incompatible);
  }
  // The id exists under other versions, so the version alone is missing.
  if (has_version_of(binding.schema_id)) {
    return unexpected(SchemaRegistryFailure::VersionUnknown);
  }
  return unexpected(SchemaRegistryFailure::Unknown);
}

expected<void, SchemaRegistryFailure> SchemaRegistry::invalidate(std::uint32_t schema_id,
                                                                 std::uint32_t schema_version) {
  // Removes only this exact key; other versions of the same id stay installed.
  if (entries_.erase(Key{schema_id, schema_version}) == 0) {
    return unexpected(SchemaRegistryFailure::VersionUnknown);
  }
  return {};
}

}  // namespace qorv
