/*
 * Tests the fixed-layout schema descriptor and typed payload descriptor records, and the schema
 * registry that keys descriptors by id and version. Sample builders give every field a distinct
 * value, and parse is then fed bytes that break two rules at once, so the reported error (or "ok")
 * shows which check runs first. Write is checked for destination size, flag bits and zeroing of
 * reserved bytes. The registry tests run ordered ladders of installs or bindings against
 * SchemaRegistry::standard(), so each step's expected outcome depends on the steps before it.
 */
#include "core/schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/byte_builder.hpp"
#include "support/record_testing.hpp"

namespace qorv {
namespace {

using test::ByteBuilder;
using test::Bytes;
using test::kReserved;
using test::parse_outcome;

// A valid 32-byte descriptor: each field holds a distinct value so a wrong offset shows up, bytes
// 14-15 (reserved0) stay zero, and schema_flags 0x0F sets every bit the allowed mask 0xf permits.
Bytes schema_descriptor() {
  return ByteBuilder(32)
      .u32(0, 0x01020304)
      .u32(4, 0x05060708)
      .u16(8, 2)
      .u16(10, 0x0F)
      .u8(12, 0x12)
      .u8(13, 0x13)
      .u32(16, 0x16161616)
      .u32(20, 0x20202020)
      .u64(24, 0x2424242424242424ull);
}

// A valid 24-byte typed payload descriptor naming the standard schema (mode 2, id 4097, version
// 3); payload_kind 0x40 is a single-bit value, payload_flags 0x0F fills the allowed mask, and
// bytes 14-15 (reserved0) stay zero.
Bytes typed_payload() {
  return ByteBuilder(24)
      .u16(0, 2)
      .u8(2, 0x40)
      .u8(3, 0x0F)
      .u32(4, 4097)
      .u32(8, 3)
      .u16(12, 0x1212)
      .u64(16, 0x1616161616161616ull);
}

// ---- Descriptor records ----

TEST(SchemaDescriptorTest, ChecksRunInDocumentedOrder) {
  const Bytes v = schema_descriptor();
  // Each case breaks two rules where it can and expects the earlier one: length first, then
  // reserved0, then flag bits. Parse does not range-check schema_mode, so 0xFFFF passes.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes(31, 0), "source is too short: expected at least 32 bytes, got 31"},
      {ByteBuilder(v).u16(14, 1).u16(10, 0x10), kReserved + "schema_descriptor.reserved0"},
      {ByteBuilder(v).u16(10, 0x10), "reserved bits are set: value 0x10, allowed mask 0xf"},
      {ByteBuilder(v).u16(8, 0xFFFF), "ok"},  // the mode is the registry's business
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(parse_outcome<SchemaDescriptorHeader>(bytes), expected);
  }
}

TEST(SchemaDescriptorTest, WriteRoundTripsAndZeroesReserved) {
  Bytes longer = schema_descriptor();
  // Eight trailing bytes show that parse reads only the first 32 and ignores the rest.
  longer.insert(longer.end(), 8, 0xEE);
  auto d = SchemaDescriptorHeader::parse(longer);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->schema_hash, 0x2424242424242424ull);
  // A 40-byte buffer of 0xFF: the write must overwrite reserved0 at bytes 14-15 with zero and
  // leave byte 32 onward untouched.
  std::vector<std::uint8_t> dirty(40, 0xFF);
  ASSERT_TRUE(d->write(dirty));
  EXPECT_EQ(Bytes(dirty.begin(), dirty.begin() + 32), schema_descriptor());
  EXPECT_EQ(dirty[32], 0xFF);

  std::array<std::uint8_t, 31> small{};
  auto bad = *d;
  bad.schema_flags = 0x10;
  // The size check runs before the flag check: with both wrong, the 31-byte destination reports
  // destination_too_short(32, 31).
  EXPECT_EQ(bad.write(small).error(), QorvError::destination_too_short(32, 31));
  EXPECT_EQ(bad.write(dirty).error(), QorvError::reserved_bits_set(0x10, 0x0F));
}

TEST(TypedPayloadDescriptorTest, ChecksRunInDocumentedOrder) {
  const Bytes v = typed_payload();
  // The order traced by these cases is length, reserved0, payload_kind, payload_flags. Kind 3 (two
  // bits), 0x80 and 0 are all rejected, and schema_mode is left to validate_binding.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes(23, 0), "source is too short: expected at least 24 bytes, got 23"},
      {ByteBuilder(v).u16(14, 0x100).u8(2, 3), kReserved + "typed_payload_descriptor.reserved0"},
      {ByteBuilder(v).u8(2, 3).u8(3, 0x10), "unknown payload_kind value: 0x3"},
      {ByteBuilder(v).u8(2, 128), "unknown payload_kind value: 0x80"},
      {ByteBuilder(v).u8(2, 0), "unknown payload_kind value: 0x0"},
      {ByteBuilder(v).u8(3, 0x10), "reserved bits are set: value 0x10, allowed mask 0xf"},
      {ByteBuilder(v).u16(0, 9), "ok"},  // the mode is checked by the binding
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(parse_outcome<TypedPayloadDescriptor>(bytes), expected);
  }
  // Each single-bit kind from 0x01 (bit 0) through 0x40 (bit 6) parses, whereas bit 7 (0x80) was
  // rejected above.
  for (int bit = 0; bit < 7; ++bit) {
    EXPECT_EQ(parse_outcome<TypedPayloadDescriptor>(
                  ByteBuilder(v).u8(2, static_cast<std::uint8_t>(1u << bit))),
              "ok")
        << bit;
  }
}

TEST(TypedPayloadDescriptorTest, WriteRoundTripsAndChecksFlagsOnly) {
  auto d = *TypedPayloadDescriptor::parse(typed_payload());
  std::vector<std::uint8_t> dirty(24, 0xFF);
  ASSERT_TRUE(d.write(dirty));
  EXPECT_EQ(dirty, typed_payload());
  d.payload_kind = 3;  // not re-checked on write
  EXPECT_TRUE(d.write(dirty));
  // A flag violation is still caught on write, and only after the size check, as in the schema
  // descriptor's writer.
  d.payload_flags = 0x10;
  std::array<std::uint8_t, 23> small{};
  EXPECT_EQ(d.write(small).error(), QorvError::destination_too_short(24, 23));
  EXPECT_EQ(d.write(dirty).error(), QorvError::reserved_bits_set(0x10, 0x0F));
}

// Every field read from the distinct-valued samples (bytes past the record ignored): pins each
// field's offset and width, which a round trip alone cannot.
TEST(SchemaDescriptorTest, EveryFieldReadsFromItsWireOffset) {
  // Designated initializers compare the whole record, so every field must match the value
  // ByteBuilder put at its offset.
  EXPECT_EQ(*SchemaDescriptorHeader::parse(schema_descriptor()),
            (SchemaDescriptorHeader{.schema_id = 0x01020304,
                                    .schema_version = 0x05060708,
                                    .schema_mode = 2,
                                    .schema_flags = 0x0F,
                                    .schema_value_12 = 0x12,
                                    .schema_value_13 = 0x13,
                                    .schema_value_16 = 0x16161616,
                                    .schema_value_20 = 0x20202020,
                                    .schema_hash = 0x2424242424242424ull}));
  Bytes longer = typed_payload();
  longer.insert(longer.end(), 8, 0xEE);
  EXPECT_EQ(*TypedPayloadDescriptor::parse(longer),
            (TypedPayloadDescriptor{.schema_mode = 2,
                                    .payload_kind = 0x40,
                                    .payload_flags = 0x0F,
                                    .schema_id = 4097,
                                    .schema_version = 3,
                                    .typed_value_12 = 0x1212,
                                    .typed_value_16 = 0x1616161616161616ull}));
}

TEST(StandardSchemaTest, DescriptorHasTheExactBytes) {
  std::array<std::uint8_t, 32> out{};
  // standard_token_delta_schema() is written into exactly 32 bytes, with every multi-byte field
  // little-endian.
  ASSERT_TRUE(standard_token_delta_schema().write(out));
  const Bytes expected = {
      0x01, 0x10, 0x00, 0x00,                      // schema_id 4097
      0x03, 0x00, 0x00, 0x00,                      // schema_version 3
      0x02, 0x00,                                  // schema_mode 2
      0x00, 0x00,                                  // schema_flags
      0x01, 0x01,                                  // schema_value_12, schema_value_13
      0x00, 0x00,                                  // reserved0
      0x00, 0x00, 0x00, 0x00,                      // schema_value_16
      0x00, 0x00, 0x02, 0x00,                      // schema_value_20 131072
      '3',  'k',  'o',  't',  'v', 'r', 'o', 'q',  // "qorvtok3" big-endian, stored little-endian
  };
  EXPECT_EQ(Bytes(out.begin(), out.end()), expected);
  // The in-memory hash equals the 64-bit value whose little-endian bytes fill offsets 24-31 above.
  EXPECT_EQ(standard_token_delta_schema().schema_hash, 0x716F7276746F6B33ull);
}

// ---- Registry ----

SchemaDescriptorHeader descriptor(std::uint32_t id, std::uint32_t version, std::uint16_t mode,
                                  std::uint64_t hash) {
  // Only the key, mode and hash are set; every other field keeps what SchemaDescriptorHeader's
  // default construction gives it.
  SchemaDescriptorHeader d;
  d.schema_id = id;
  d.schema_version = version;
  d.schema_mode = mode;
  d.schema_hash = hash;
  return d;
}

// Maps an install result to one string so a ladder can compare successes and failures alike.
// Errors print through schema_registry_failure_name, and "?" catches an outcome value outside the
// three enumerators.
std::string install_outcome(SchemaRegistry& r, const SchemaDescriptorHeader& d) {
  auto o = r.install(d);
  if (!o) return std::string(schema_registry_failure_name(o.error()));
  switch (*o) {
    case SchemaInstallOutcome::Installed:
      return "Installed";
    case SchemaInstallOutcome::AlreadyInstalled:
      return "AlreadyInstalled";
    case SchemaInstallOutcome::Upgraded:
      return "Upgraded";
  }
  return "?";
}

TEST(SchemaRegistryTest, InstallOutcomeLadder) {
  const auto standard = standard_token_delta_schema();
  const std::uint64_t h = standard.schema_hash;
  struct Step {
    const char* name;
    SchemaDescriptorHeader d;
    std::string expected;
  };
  // Same id, version, mode and hash as the standard entry but a different schema_value_20; the
  // ladder expects AlreadyInstalled, and the final lookup shows that the stored copy is kept.
  auto reinstalled_other_fields = standard;
  reinstalled_other_fields.schema_value_20 = 7;
  // Steps run in order against one registry. Traced: an existing (id, version) key with equal mode
  // and hash is AlreadyInstalled; an unequal hash or mode is HashConflict; mode 3 is
  // UpdateRejected before the key is compared; a version above every stored one for that id is
  // Upgraded; a lower version, or the first version of a new id, is Installed. Ids and versions of
  // 0 are accepted.
  const std::vector<Step> steps = {
      {"standard again", standard, "AlreadyInstalled"},
      {"same key other fields", reinstalled_other_fields, "AlreadyInstalled"},
      {"same key other hash", descriptor(4097, 3, 2, h + 1), "HashConflict"},
      {"same key other mode", descriptor(4097, 3, 1, h), "HashConflict"},
      {"mode before key", descriptor(4097, 3, 3, h + 1), "UpdateRejected"},
      {"newer version", descriptor(4097, 4, 2, 1), "Upgraded"},
      {"older version", descriptor(4097, 2, 2, 1), "Installed"},
      {"between versions", descriptor(4097, 1, 0, 1), "Installed"},
      {"newest again", descriptor(4097, 9, 0, 1), "Upgraded"},
      {"other id", descriptor(7, 1, 1, 1), "Installed"},
      {"other id newer", descriptor(7, 2, 1, 1), "Upgraded"},
      {"version 0 of new id", descriptor(8, 0, 0, 0), "Installed"},
      {"id 0", descriptor(0, 5, 0, 0), "Installed"},
  };
  auto registry = SchemaRegistry::standard();
  for (const auto& s : steps) EXPECT_EQ(install_outcome(registry, s.d), s.expected) << s.name;
  // The stored standard descriptor was left as it was.
  EXPECT_EQ(registry.lookup(4097, 3), standard);
  // Nine keys: 4097 at versions 3, 4, 2, 1 and 9, id 7 at versions 1 and 2, (8, 0) and (0, 5). The
  // conflicting, rejected and already-installed steps added none.
  EXPECT_EQ(registry.size(), 9u);
}

TEST(SchemaRegistryTest, FailedInstallLeavesRegistryUnchanged) {
  auto registry = SchemaRegistry::standard();
  // A copy of the entries taken before the failing calls, compared afterwards to show that neither
  // failure left a partial change.
  const auto before = registry.entries();
  // Mode 3 on a new id fails, and the next call hits the standard key with a different hash.
  EXPECT_FALSE(registry.install(descriptor(5, 1, 3, 0)));
  EXPECT_FALSE(registry.install(descriptor(4097, 3, 2, 0)));
  EXPECT_EQ(registry.entries(), before);
}

struct BindingCase {
  const char* name;
  std::uint16_t mode;
  std::uint32_t id;
  std::uint32_t version;
  std::string expected;
};

TEST(SchemaRegistryTest, BindingLadder) {
  // Traced against the standard registry: mode 3 is UpdateRejected before anything else; mode 0
  // passes with id and version both 0 but is Incompatible when either is set; id 0 is Unknown; an
  // unknown id is Unknown; a known id at an unknown version is VersionUnknown; and a known key
  // whose installed mode (2 for the standard entry) differs from the binding's mode is
  // Incompatible.
  const std::vector<BindingCase> cases = {
      {"standard mode 2", 2, 4097, 3, "ok"},
      {"standard mode 1", 1, 4097, 3, "Incompatible"},
      {"unknown version", 2, 4097, 9, "VersionUnknown"},
      {"unknown id", 2, 7, 1, "Unknown"},
      {"mode 0 naming a schema", 0, 4097, 0, "Incompatible"},
      {"mode 0 with version only", 0, 0, 3, "Incompatible"},
      {"mode 0 naming nothing", 0, 0, 0, "ok"},
      {"mode 3 before everything", 3, 0, 0, "UpdateRejected"},
      {"id 0 in mode 1", 1, 0, 3, "Unknown"},
  };
  const auto registry = SchemaRegistry::standard();
  for (const auto& c : cases) {
    TypedPayloadDescriptor b;
    b.schema_mode = c.mode;
    b.payload_kind = 0x10;  // the registry does not look at kind or flags
    b.payload_flags = 0xFF;
    b.schema_id = c.id;
    b.schema_version = c.version;
    auto r = registry.validate_binding(b);
    EXPECT_EQ(r ? std::string("ok") : std::string(schema_registry_failure_name(r.error())),
              c.expected)
        << c.name;
  }
}

TEST(SchemaRegistryTest, BindingToIdZeroIsUnknownEvenWhenInstalled) {
  SchemaRegistry registry;
  // Installing id 0 succeeds, so the Unknown below comes from validate_binding itself, not from a
  // missing entry; the binding's schema_id is never assigned and keeps its default.
  ASSERT_TRUE(registry.install(descriptor(0, 3, 1, 0)));
  TypedPayloadDescriptor b;
  b.schema_mode = 1;
  b.schema_version = 3;
  EXPECT_EQ(registry.validate_binding(b).error(), SchemaRegistryFailure::Unknown);
}

TEST(SchemaRegistryTest, EmptyRegistryKnowsNoSchema) {
  // A default-constructed registry starts empty, unlike SchemaRegistry::standard(), so even the
  // standard key is Unknown.
  SchemaRegistry registry;
  TypedPayloadDescriptor b;
  b.schema_mode = 2;
  b.schema_id = 4097;
  b.schema_version = 3;
  EXPECT_EQ(registry.validate_binding(b).error(), SchemaRegistryFailure::Unknown);
  EXPECT_FALSE(registry.lookup(4097, 3));
}

TEST(SchemaRegistryTest, InvalidateRemovesOnlyTheKey) {
  auto registry = SchemaRegistry::standard();
  // A second version of 4097 is installed first so that the id survives the invalidation.
  ASSERT_TRUE(registry.install(descriptor(4097, 4, 2, 1)));
  EXPECT_TRUE(registry.invalidate(4097, 3));
  EXPECT_FALSE(registry.lookup(4097, 3));
  EXPECT_TRUE(registry.lookup(4097, 4));
  // Invalidating a key that is already gone reports VersionUnknown, and so does an id the registry
  // never held; invalidate returns Unknown in neither case.
  EXPECT_EQ(registry.invalidate(4097, 3).error(), SchemaRegistryFailure::VersionUnknown);
  EXPECT_EQ(registry.invalidate(1, 1).error(), SchemaRegistryFailure::VersionUnknown);
  // With the key gone, a binding to it now reports the surviving version's id as known.
  TypedPayloadDescriptor b;
  b.schema_mode = 2;
  b.schema_id = 4097;
  b.schema_version = 3;
  EXPECT_EQ(registry.validate_binding(b).error(), SchemaRegistryFailure::VersionUnknown);
}

TEST(SchemaRegistryTest, FailuresPrintByName) {
  // These strings are what install_outcome and the binding ladder compare against, so changing an
  // enumerator's printed name breaks those tests too.
  EXPECT_EQ(schema_registry_failure_name(SchemaRegistryFailure::Unknown), "Unknown");
  EXPECT_EQ(schema_registry_failure_name(SchemaRegistryFailure::VersionUnknown), "VersionUnknown");
  EXPECT_EQ(schema_registry_failure_name(SchemaRegistryFailure::HashConflict), "HashConflict");
  EXPECT_EQ(schema_registry_failure_name(SchemaRegistryFailure::Incompatible), "Incompatible");
  EXPECT_EQ(schema_registry_failure_name(SchemaRegistryFailure::UpdateRejected), "UpdateRejected");
}

}  // namespace
}  // namespace qorv
