// Schema descriptors, typed-payload bindings and the schema registry.
//
// `SchemaDescriptorHeader` (32 bytes) describes one schema under its key (schema id, schema
// version); `TypedPayloadDescriptor` (24 bytes) binds a payload to a schema. Both follow the
// metadata record rules: `parse` reads the first `size` bytes and checks the reserved field, then
// the rest in a fixed order; `write` checks the destination, then the flag mask, and writes the
// reserved field as zero.
//
// `SchemaRegistry` maps keys to descriptors, ordered by id then version. It is plain data with no
// locking: its owner serialises access (const members may run concurrently with each other). A
// failed install, binding check or invalidation leaves it unchanged. Nothing here blocks or can be
// cancelled.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/expected.hpp"

namespace qorv {

inline constexpr std::uint16_t kSchemaFlagsMask = 0x0F;
inline constexpr std::uint16_t kSchemaModeMax = 2;

struct SchemaDescriptorHeader {
  static constexpr std::size_t size = 32;

  std::uint32_t schema_id = 0;
  std::uint32_t schema_version = 0;
  std::uint16_t schema_mode = 0;  // 0..2, enforced by `SchemaRegistry::install`
  std::uint16_t schema_flags = 0;
  std::uint8_t schema_value_12 = 0;
  std::uint8_t schema_value_13 = 0;
  // bytes 14-15: reserved0
  std::uint32_t schema_value_16 = 0;
  std::uint32_t schema_value_20 = 0;
  std::uint64_t schema_hash = 0;  // the descriptor's identity within its key

  // Checks `reserved0`, then the flags.
  static expected<SchemaDescriptorHeader, QorvError> parse(std::span<const std::uint8_t> bytes);
  // Requires 32 bytes in `out`, checks the flags, then writes the first 32 bytes.
  expected<void, QorvError> write(std::span<std::uint8_t> out) const;

  friend bool operator==(const SchemaDescriptorHeader&, const SchemaDescriptorHeader&) = default;
};

inline constexpr std::uint8_t kPayloadFlagsMask = 0x0F;

struct TypedPayloadDescriptor {
  static constexpr std::size_t size = 24;

  std::uint16_t schema_mode = 0;  // 0..2, enforced by `SchemaRegistry::validate_binding`
  std::uint8_t payload_kind = 0;  // exactly one of bits 0-6
  std::uint8_t payload_flags = 0;
  std::uint32_t schema_id = 0;       // 0 when schema_mode is 0
  std::uint32_t schema_version = 0;  // 0 when schema_mode is 0
  std::uint16_t typed_value_12 = 0;
  // bytes 14-15: reserved0
  std::uint64_t typed_value_16 = 0;

  // Checks `reserved0`, then `payload_kind` (UnknownEnumValue "payload_kind"), then the flags.
  static expected<TypedPayloadDescriptor, QorvError> parse(std::span<const std::uint8_t> bytes);
  // Requires 24 bytes in `out`, checks the flags, then writes the first 24 bytes.
  expected<void, QorvError> write(std::span<std::uint8_t> out) const;

  friend bool operator==(const TypedPayloadDescriptor&, const TypedPayloadDescriptor&) = default;
};

// True when `kind` has exactly one bit set among bits 0-6.
constexpr bool is_single_payload_kind(std::uint8_t kind) noexcept {
  return kind != 0 && kind < 0x80 && (kind & (kind - 1)) == 0;
}

enum class SchemaRegistryFailure : std::uint8_t {
  Unknown = 0,
  VersionUnknown = 1,
  HashConflict = 2,
  Incompatible = 3,
  UpdateRejected = 4,
};

// The failure's name ("VersionUnknown").
std::string_view schema_registry_failure_name(SchemaRegistryFailure failure) noexcept;

enum class SchemaInstallOutcome : std::uint8_t {
  Installed = 0,         // new key, no older version of the id
  AlreadyInstalled = 1,  // an identical descriptor (same hash and mode) is present
  Upgraded = 2,          // new key, and an older version of the same id is installed
};

// The standard token delta schema: (4097, 3), mode 2, hash "qorvtok3" read big-endian.
SchemaDescriptorHeader standard_token_delta_schema() noexcept;

class SchemaRegistry {
 public:
  using Key = std::pair<std::uint32_t, std::uint32_t>;  // (schema_id, schema_version)

  // An empty registry into which the standard token delta schema is installed.
  static SchemaRegistry standard();

  // Refuses a mode above 2 (UpdateRejected) and a key already held with another hash or mode
  // (HashConflict); an identical key and hash and mode leave the stored descriptor as it is.
  expected<SchemaInstallOutcome, SchemaRegistryFailure> install(
      const SchemaDescriptorHeader& descriptor);

  // The descriptor installed under exactly this key.
  std::optional<SchemaDescriptorHeader> lookup(std::uint32_t schema_id,
                                               std::uint32_t schema_version) const;

  // Whether `binding` names a schema of this registry in the same mode (mode 0 binds to nothing
  // and must name no schema).
  expected<void, SchemaRegistryFailure> validate_binding(
      const TypedPayloadDescriptor& binding) const;

  // Removes the key; VersionUnknown when it was not installed.
  expected<void, SchemaRegistryFailure> invalidate(std::uint32_t schema_id,
                                                   std::uint32_t schema_version);

  const std::map<Key, SchemaDescriptorHeader>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  // True when some version of `schema_id` is installed; with `below`, only versions below it.
  bool has_version_of(std::uint32_t schema_id,
                      std::optional<std::uint32_t> below = std::nullopt) const;

  std::map<Key, SchemaDescriptorHeader> entries_;
};

}  // namespace qorv
