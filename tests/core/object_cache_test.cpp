/*
 * Exercises the parsers and writers of the cache and object records, and pins the order in which
 * each parse checks length, reserved fields, flag masks and enumerations, since only the first
 * failure is reported. Inputs start from distinct() filler so that every byte can be told apart,
 * and ByteBuilder then overwrites fields at fixed offsets. run_parse_table pairs each named input
 * with its expected outcome text, with "ok" for success. Writer checks follow most tables and show
 * which rules the writer also enforces. Combined-form and round-trip tests then cover trailing
 * declared lengths and byte-exact write-back.
 */
#include "core/object_cache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/byte_builder.hpp"
#include "support/record_testing.hpp"

namespace qorv {
namespace {

using test::ByteBuilder;
using test::Bytes;
using test::check_combined_form;
using test::expect_round_trip;
using test::mismatch;
using test::outcome;
using test::run_parse_table;
using test::too_short;
using test::with_tail;

// Fills n bytes with 0x40 + i, so each offset carries its own value (offset 12 holds 0x4C) and a
// field read from the wrong place shows up. Values stay below 0x100 for any n up to 192, well
// above the 56 bytes used here.
Bytes distinct(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(0x40 + i);
  return b;
}

// ---- CacheObjectKind ----

TEST(CacheObjectKindTest, AcceptsOneThroughNine) {
  // Covers both ends of the accepted range 1..9 and one value inside it, plus the neighbours 0 and
  // 10 and the largest u32.
  for (std::uint32_t v : {0u, 1u, 5u, 9u, 10u, 0xFFFFFFFFu}) {
    auto k = CacheObjectKind::try_from_u32(v);
    if (v >= 1 && v <= 9) {
      ASSERT_TRUE(k) << v;
      EXPECT_EQ(k->value(), v);
      // Kind v owns bit v - 1 of a bitmap: kind 1 is 0x1, kind 5 is 0x10 and kind 9 is 0x100.
      EXPECT_EQ(k->bitmap_bit(), 1u << (v - 1));
    } else {
      // outcome turns the failed result into its message text, which is compared with the message
      // built for the same value.
      EXPECT_EQ(outcome(k), QorvError::unknown_enum_value("cache_object_kind", v).message()) << v;
    }
  }
}

TEST(CacheObjectKindTest, ListConversionIsAllOrNothing) {
  const std::vector<std::uint32_t> good = {1, 3, 9};
  auto ok = CacheObjectKind::try_from_u32_list(good);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[2].value(), 9u);

  // A single 0 among valid kinds fails the whole list, and the value is printed in hex, here 0x0.
  const std::vector<std::uint32_t> zero_inside = {1, 0, 3};
  EXPECT_EQ(outcome(CacheObjectKind::try_from_u32_list(zero_inside)),
            "unknown cache_object_kind value: 0x0");
  // The first bad value is reported, not the largest or the last.
  const std::vector<std::uint32_t> two_bad = {2, 10, 0};
  EXPECT_EQ(CacheObjectKind::try_from_u32_list(two_bad).error(),
            QorvError::unknown_enum_value("cache_object_kind", 10));

  // An empty input is not an error; it yields an empty list.
  auto empty = CacheObjectKind::try_from_u32_list({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// ---- CACHE_PUT and CACHE_ACK ----

TEST(CachePutMetadataTest, ChecksFlagsThenKind) {
  // Base record: 40 filler bytes with kind 1 at offset 4 and flags 3 at offset 36, which is the
  // full allowed mask 0x3.
  const Bytes v = ByteBuilder(distinct(40)).u32(4, 1).u32(36, 3);
  // A row with two faults shows which check runs first: flags 4 together with kind 0 reports only
  // the flags. One byte short is reported as too_short(40).
  run_parse_table<CachePutMetadata>({
      {"39 bytes", Bytes(v.begin(), v.end() - 1), too_short(40)},
      {"kind 1", v, "ok"},
      {"kind 9", ByteBuilder(v).u32(4, 9), "ok"},
      {"kind 0", ByteBuilder(v).u32(4, 0), "unknown cache_object_kind value: 0x0"},
      {"kind 10", ByteBuilder(v).u32(4, 10), "unknown cache_object_kind value: 0xa"},
      {"flags before kind", ByteBuilder(v).u32(36, 4).u32(4, 0),
       "reserved bits are set: value 0x4, allowed mask 0x3"},
  });
  // The writer re-checks the flags only.
  CachePutMetadata m;
  // Kind 0 would fail parse but passes the writer.
  m.cache_object_kind = 0;
  EXPECT_EQ(outcome(m.to_bytes()), "ok");
  m.cache_put_flags = 4;
  EXPECT_EQ(outcome(m.to_bytes()), "reserved bits are set: value 0x4, allowed mask 0x3");
}

TEST(CacheAckMetadataTest, ChecksReservedThenStatus) {
  // Base ack record: status 2 at offset 4 and a zero reserved word at offset 36.
  const Bytes v = ByteBuilder(distinct(40)).u32(4, 2).u32(36, 0);
  // Reserved is checked before status. At offset 36 even the value 2, which the put record's flag
  // mask would allow there, counts as a non-zero reserved field.
  run_parse_table<CacheAckMetadata>({
      {"status 2", v, "ok"},
      {"status 3", ByteBuilder(v).u32(4, 3), "unknown cache_ack_status value: 0x3"},
      {"reserved before status", ByteBuilder(v).u32(36, 1).u32(4, 5),
       "reserved field is non-zero: cache_ack.reserved"},
      {"flag-like bits are reserved here", ByteBuilder(v).u32(36, 2),
       "reserved field is non-zero: cache_ack.reserved"},
  });
  CacheAckMetadata m;
  // Status 7 is written without any check against the status enumeration.
  m.cache_ack_status = 7;
  EXPECT_EQ(outcome(m.to_bytes()), "ok");
}

// ---- CACHE_INVALIDATE ----

// Which identity fields each scope lets be non-zero, as (identity_4, identity_8, identity_12,
// identity_16).
constexpr bool kAllowed[4][4] = {
    {false, false, false, false},
    {true, false, false, false},
    {true, true, false, false},
    {true, true, true, true},
};
// Byte offsets of identity_4, identity_8, identity_12 and identity_16 in the 32-byte invalidate
// record. The scope word is at 0, value_24 at 24 and the reserved word at 28.
constexpr std::size_t kIdentityOffset[4] = {4, 8, 12, 16};
// Shared text of the error that both parse and the writer give when a non-zero identity field lies
// outside what the scope allows.
const char* const kIdentityRule =
    "invalid protocol combination: cache invalidate identity fields must match invalidate_scope";

// Sets one identity field at a time for every scope 0..3 and compares the result with kAllowed.
// Its rows grow with scope: 0 allows none, 1 allows identity_4, 2 adds identity_8 and 3 allows all
// four.
TEST(CacheInvalidateMetadataTest, IdentityMatrixInParse) {
  for (std::uint32_t scope = 0; scope < 4; ++scope) {
    for (std::size_t field = 0; field < 4; ++field) {
      ByteBuilder b(32);
      b.u32(0, scope).u32(24, 0xFFFFFFFF);  // invalidate_value_24 is never constrained
      if (field == 3) {
        // identity_16 is 64 bits wide, so a value in its high half shows the check covers all
        // eight bytes and not just the low word.
        b.u64(kIdentityOffset[field], 0x8000000000000000ull);  // only the top bit
      } else {
        b.u32(kIdentityOffset[field], 5);
      }
      EXPECT_EQ(outcome(CacheInvalidateMetadata::parse(b.build())),
                kAllowed[scope][field] ? "ok" : kIdentityRule)
          << "scope " << scope << " field " << field;
    }
  }
}

// Runs the same matrix through the writer. Every record it accepts must parse back equal, so
// writer and parser agree field by field.
TEST(CacheInvalidateMetadataTest, IdentityMatrixInWriter) {
  for (std::uint32_t scope = 0; scope < 4; ++scope) {
    for (std::size_t field = 0; field < 4; ++field) {
      CacheInvalidateMetadata m;
      m.cache_invalidate_scope = scope;
      m.invalidate_value_24 = 0xFFFFFFFF;
      switch (field) {
        case 0:
          m.identity_4 = 5;
          break;
        case 1:
          m.identity_8 = 5;
          break;
        case 2:
          m.identity_12 = 5;
          break;
        default:
          m.identity_16 = 5;
          break;
      }
      auto out = m.to_bytes();
      ASSERT_EQ(outcome(out), kAllowed[scope][field] ? "ok" : kIdentityRule)
          << "scope " << scope << " field " << field;
      // Only accepted records are parsed back, because a refused one has no bytes.
      if (out) {
        auto back = CacheInvalidateMetadata::parse(*out);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, m);
      }
    }
  }
}

TEST(CacheInvalidateMetadataTest, ChecksReservedThenScopeThenIdentity) {
  // Base: scope 2 with identity_4 = 1 and identity_8 = 2 in an otherwise zero record, which is
  // valid because scope 2 allows both.
  const Bytes v = ByteBuilder(32).u32(0, 2).u32(4, 1).u32(8, 2);
  // Rows with two faults fix the order as reserved, then scope, then identity. Clearing identity_8
  // in the scope 0 row leaves identity_4 as the only offender.
  run_parse_table<CacheInvalidateMetadata>({
      {"scope 2 with identity_8", ByteBuilder(v).u32(8, 5), "ok"},
      {"scope 2 with identity_12", ByteBuilder(v).u32(12, 5), kIdentityRule},
      {"scope 0 with identity_4", ByteBuilder(v).u32(0, 0).u32(8, 0), kIdentityRule},
      {"scope 3 accepts anything", ByteBuilder(distinct(32)).u32(0, 3).u32(28, 0), "ok"},
      {"scope 1 with nothing", ByteBuilder(32).u32(0, 1), "ok"},
      {"scope 4", ByteBuilder(v).u32(0, 4), "unknown cache_invalidate_scope value: 0x4"},
      {"reserved before scope", ByteBuilder(v).u32(0, 4).u32(28, 1),
       "reserved field is non-zero: cache_invalidate.reserved"},
      {"scope before identity", ByteBuilder(v).u32(0, 9).u32(16, 1),
       "unknown cache_invalidate_scope value: 0x9"},
  });
}

// The writer refuses out-of-range scopes with the same error that parse gives for those bytes, the
// largest u32 included.
TEST(CacheInvalidateMetadataTest, WriterRefusesScopeAboveThreeLikeParse) {
  for (std::uint32_t scope : {4u, 0xFFFFFFFFu}) {
    CacheInvalidateMetadata m;
    m.cache_invalidate_scope = scope;  // no identity at all: the scope alone is refused
    EXPECT_EQ(m.to_bytes().error(), QorvError::unknown_enum_value("cache_invalidate_scope", scope));
    Bytes wire = ByteBuilder(32).u32(0, scope);
    EXPECT_EQ(CacheInvalidateMetadata::parse(wire).error(), m.to_bytes().error());
  }
}

// ---- OBJECT_DECLARE ----

Bytes descriptor_bytes() {
  // A descriptor at the highest enumeration values this file accepts: kind 12 at offset 8, two
  // roles of 7 at 10 and 11, memory hint 6 at 28 and ownership 6 at 30. Bytes 36 to 47 are zeroed,
  // which clears the reserved byte 47 and the word at 36 that the combined-form test passes.
  return ByteBuilder(distinct(48))
      .u16(8, 12)
      .u8(10, 7)
      .u8(11, 7)
      .u16(28, 6)
      .u16(30, 6)
      .u32(36, 0)
      .u64(40, 0);
}

// Each two-fault row sets the field checked earlier plus the next one, fixing the order reserved,
// kind, role, second role, memory hint, ownership. The second role is reported under the
// runtime_role name.
TEST(ObjectDescriptorMetadataTest, ChecksReservedThenEnumerationsInFieldOrder) {
  const Bytes v = descriptor_bytes();
  run_parse_table<ObjectDescriptorMetadata>({
      {"47 bytes", Bytes(v.begin(), v.end() - 1), too_short(48)},
      {"every top value", v, "ok"},
      {"reserved before kind", ByteBuilder(v).u8(47, 1).u16(8, 13),
       "reserved field is non-zero: object_descriptor.reserved"},
      {"kind before role", ByteBuilder(v).u16(8, 13).u8(10, 8),
       "unknown runtime_object_kind value: 0xd"},
      {"role before second role", ByteBuilder(v).u8(10, 8).u8(11, 9),
       "unknown runtime_role value: 0x8"},
      {"second role reported as runtime_role", ByteBuilder(v).u8(11, 8).u16(28, 7),
       "unknown runtime_role value: 0x8"},
      {"memory hint before ownership", ByteBuilder(v).u16(28, 7).u16(30, 7),
       "unknown memory_location_hint value: 0x7"},
      {"ownership 7", ByteBuilder(v).u16(30, 7), "unknown ownership_hint value: 0x7"},
  });
  // The writer validates nothing.
  ObjectDescriptorMetadata m;
  // Values far outside both enumerations are still written.
  m.runtime_object_kind = 99;
  m.second_runtime_role = 200;
  EXPECT_EQ(outcome(m.to_bytes()), "ok");
}

// ---- OBJECT_REF, OBJECT_DELTA ----

TEST(ObjectReferenceMetadataTest, ChecksThreeBitFlags) {
  // Flags at offset 40 take a three-bit mask, so 7 passes and 8 fails, and the writer applies the
  // same mask.
  const Bytes v = ByteBuilder(distinct(48)).u32(40, 7);
  run_parse_table<ObjectReferenceMetadata>({
      {"flags 7", v, "ok"},
      {"flags 8", ByteBuilder(v).u32(40, 8), "reserved bits are set: value 0x8, allowed mask 0x7"},
  });
  ObjectReferenceMetadata m;
  m.reference_flags = 0xF;
  EXPECT_EQ(outcome(m.to_bytes()), "reserved bits are set: value 0xf, allowed mask 0x7");
}

TEST(ObjectDeltaMetadataTest, ExtensionCoversMetadataPartOnly) {
  // A 40-byte record declaring 4 metadata bytes (and a payload length that plays no part here)
  // parses only when exactly 44 bytes are given.
  const Bytes rec = ByteBuilder(40).u32(28, 100).u32(36, 4);
  // With a declared metadata length of 4, only a tail of 4 passes. A tail of 104 would fit the
  // metadata plus the payload length of 100 and is still refused, so the payload is never part of
  // this combined form.
  for (std::size_t tail : {0u, 3u, 4u, 5u, 104u}) {
    const Bytes b = with_tail(rec, tail);
    // mismatch builds the message naming the field, the declared 4 and the tail actually given.
    EXPECT_EQ(outcome(ObjectDeltaMetadata::parse_with_extension(b)),
              tail == 4 ? "ok" : mismatch("object_delta.metadata_bytes", 4, tail))
        << tail;
  }
  // delta_flags sits at offset 32 with mask 0x7, and both parse and the writer refuse 8.
  EXPECT_EQ(outcome(ObjectDeltaMetadata::parse(ByteBuilder(rec).u32(32, 8).build())),
            "reserved bits are set: value 0x8, allowed mask 0x7");
  ObjectDeltaMetadata m;
  m.delta_flags = 8;
  EXPECT_EQ(outcome(m.to_bytes()), "reserved bits are set: value 0x8, allowed mask 0x7");
}

// ---- OBJECT_RELEASE ----

TEST(ObjectReleaseMetadataTest, ChecksFlagsReservedReasonRole) {
  // Base release record: reason 7 (u16 at 16), role 7 at 18, flags 3 at 19 and a zero 64-bit word
  // at 24 that holds reserved bytes.
  const Bytes v = ByteBuilder(distinct(32)).u16(16, 7).u8(18, 7).u8(19, 3).u64(24, 0);
  // The rows stack faults so that the report order reads flags, reserved, reason, role.
  run_parse_table<ObjectReleaseMetadata>({
      {"top values", v, "ok"},
      {"flags first", ByteBuilder(v).u8(19, 4).u8(24, 1).u16(16, 9),
       "reserved bits are set: value 0x4, allowed mask 0x3"},
      {"reserved second", ByteBuilder(v).u8(24, 1).u16(16, 9),
       "reserved field is non-zero: object_release.reserved"},
      {"reason before role", ByteBuilder(v).u16(16, 8).u8(18, 8),
       "unknown object_release_reason value: 0x8"},
      {"role", ByteBuilder(v).u8(18, 8), "unknown runtime_role value: 0x8"},
  });
  ObjectReleaseMetadata m;
  // Out-of-range reason and role are written unchecked; only release_flags is masked, as in parse.
  m.object_release_reason = 50;
  m.runtime_role = 50;
  EXPECT_EQ(outcome(m.to_bytes()), "ok");
  m.release_flags = 4;
  EXPECT_EQ(outcome(m.to_bytes()), "reserved bits are set: value 0x4, allowed mask 0x3");
}

// ---- CACHE_REFERENCE, CACHE_MISS ----

TEST(CacheReferenceMetadataTest, ChecksFlagsReservedScope) {
  // Base: scope 5 (u16 at 6), flags 3 at 48 and a zero reserved word at 52 in a 56-byte record.
  const Bytes v = ByteBuilder(distinct(56)).u16(6, 5).u32(48, 3).u32(52, 0);
  // The order shown is flags, then reserved, then scope, and 6 is the first scope refused.
  run_parse_table<CacheReferenceMetadata>({
      {"55 bytes", Bytes(v.begin(), v.end() - 1), too_short(56)},
      {"top values", v, "ok"},
      {"flags first", ByteBuilder(v).u32(48, 4).u32(52, 1).u16(6, 6),
       "reserved bits are set: value 0x4, allowed mask 0x3"},
      {"reserved before scope", ByteBuilder(v).u32(52, 1).u16(6, 6),
       "reserved field is non-zero: cache_reference.reserved"},
      {"scope 6", ByteBuilder(v).u16(6, 6), "unknown cache_reuse_scope value: 0x6"},
  });
  CacheReferenceMetadata m;
  // Scope 40 is written unchecked, while the flags keep their 0x3 mask.
  m.cache_reuse_scope = 40;
  EXPECT_EQ(outcome(m.to_bytes()), "ok");
  m.cache_ref_flags = 4;
  EXPECT_EQ(outcome(m.to_bytes()), "reserved bits are set: value 0x4, allowed mask 0x3");
}

TEST(CacheMissMetadataTest, ChecksReservedThenReason) {
  // Base: reason 7 (u16 at 6) and a zero reserved word at 28.
  const Bytes v = ByteBuilder(distinct(32)).u16(6, 7).u32(28, 0);
  run_parse_table<CacheMissMetadata>({
      {"reason 7", v, "ok"},
      {"reason 8", ByteBuilder(v).u16(6, 8), "unknown cache_miss_reason value: 0x8"},
      {"reserved before reason", ByteBuilder(v).u32(28, 1).u16(6, 8),
       "reserved field is non-zero: cache_miss.reserved"},
  });
  CacheMissMetadata m;
  // Reason 1000 is written unchecked.
  m.cache_miss_reason = 1000;
  EXPECT_EQ(outcome(m.to_bytes()), "ok");
}

// ---- Combined forms and round trips ----

TEST(ObjectCacheRecordsTest, CombinedFormsRequireExactlyRecordPlusDeclaredLength) {
  // Each call gives a parser of a record followed by trailing bytes, a valid base record, an
  // offset, the name used in the length-mismatch message and a part length of 4. For the delta
  // record, 36 is the offset where the earlier test stores the declared metadata length. The
  // release and miss records take diagnostic bytes instead of metadata.
  constexpr std::uint32_t kPartLen = 4;
  check_combined_form<ObjectDescriptorMetadata>(
      [](std::span<const std::uint8_t> b) {
        return ObjectDescriptorMetadata::parse_with_extension(b);
      },
      descriptor_bytes(), 36, "object_descriptor.metadata_bytes", kPartLen);
  check_combined_form<ObjectReferenceMetadata>(
      [](std::span<const std::uint8_t> b) {
        return ObjectReferenceMetadata::parse_with_extension(b);
      },
      ByteBuilder(distinct(48)).u32(40, 1), 44, "object_reference.metadata_bytes", kPartLen);
  check_combined_form<ObjectDeltaMetadata>(
      [](std::span<const std::uint8_t> b) { return ObjectDeltaMetadata::parse_with_extension(b); },
      ByteBuilder(distinct(40)).u32(32, 7), 36, "object_delta.metadata_bytes", kPartLen);
  check_combined_form<CacheReferenceMetadata>(
      [](std::span<const std::uint8_t> b) {
        return CacheReferenceMetadata::parse_with_extension(b);
      },
      ByteBuilder(distinct(56)).u16(6, 2).u32(48, 0).u32(52, 0), 44,
      "cache_reference.metadata_bytes", kPartLen);
  // The base is zero-filled, so every byte outside reason and role is clear.
  check_combined_form<ObjectReleaseMetadata>(
      [](std::span<const std::uint8_t> b) {
        return ObjectReleaseMetadata::parse_with_diagnostics(b);
      },
      ByteBuilder(32).u16(16, 3).u8(18, 1), 20, "object_release.diagnostic_bytes", kPartLen);
  check_combined_form<CacheMissMetadata>(
      [](std::span<const std::uint8_t> b) { return CacheMissMetadata::parse_with_diagnostics(b); },
      ByteBuilder(distinct(32)).u16(6, 1).u32(28, 0), 24, "cache_miss.diagnostic_bytes", kPartLen);
}

TEST(ObjectCacheRecordsTest, CombinedFormReportsRecordErrorBeforeLength) {
  // The reserved word at 28 is 1, and 9 at offset 24 does not match the empty tail. Parse still
  // reports the reserved field, so record checks run before the length comparison.
  const Bytes bad = ByteBuilder(32).u16(6, 1).u32(24, 9).u32(28, 1);  // reserved, wrong length
  EXPECT_EQ(outcome(CacheMissMetadata::parse_with_diagnostics(bad)),
            "reserved field is non-zero: cache_miss.reserved");
}

TEST(ObjectCacheRecordsTest, ParsedRecordsWriteBackTheirExactBytes) {
  // Each base keeps enumerations in range and reserved fields zero while the rest stays filler.
  // Byte-exact write-back therefore shows that every filler byte is carried through a field.
  expect_round_trip<CachePutMetadata>(ByteBuilder(distinct(40)).u32(4, 9).u32(36, 2).build());
  expect_round_trip<CacheAckMetadata>(ByteBuilder(distinct(40)).u32(4, 1).u32(36, 0).build());
  expect_round_trip<CacheInvalidateMetadata>(
      ByteBuilder(distinct(32)).u32(0, 3).u32(28, 0).build());
  // A second invalidate case over zeros, with identity_4 and identity_8 under scope 2 and value_24
  // set to 9.
  expect_round_trip<CacheInvalidateMetadata>(
      ByteBuilder(32).u32(0, 2).u32(4, 7).u32(8, 8).u32(24, 9).build());
  expect_round_trip<ObjectDescriptorMetadata>(descriptor_bytes());
  expect_round_trip<ObjectReferenceMetadata>(ByteBuilder(distinct(48)).u32(40, 5).build());
  expect_round_trip<ObjectReleaseMetadata>(
      ByteBuilder(distinct(32)).u16(16, 2).u8(18, 6).u8(19, 1).u64(24, 0).build());
  expect_round_trip<ObjectDeltaMetadata>(ByteBuilder(distinct(40)).u32(32, 4).build());
  expect_round_trip<CacheReferenceMetadata>(
      ByteBuilder(distinct(56)).u16(6, 4).u32(48, 1).u32(52, 0).build());
  expect_round_trip<CacheMissMetadata>(ByteBuilder(distinct(32)).u16(6, 3).u32(28, 0).build());
}

TEST(ObjectCacheRecordsTest, ByteArraysLandAtTheirOffsets) {
  auto d = ObjectDescriptorMetadata::parse(descriptor_bytes());
  ASSERT_TRUE(d);
  // object_key starts at offset 12, and its 16th byte comes from offset 27.
  EXPECT_EQ(d->object_key[0], 0x40 + 12);
  EXPECT_EQ(d->object_key[15], 0x40 + 27);
  auto r = CacheReferenceMetadata::parse(
      ByteBuilder(distinct(56)).u16(6, 4).u32(48, 1).u32(52, 0).build());
  ASSERT_TRUE(r);
  // cache_ref_value_8 covers offsets 8 through 39, and cache_ref_value_40 equals what load_u32
  // reads from the same filler at offset 40.
  EXPECT_EQ(r->cache_ref_value_8[0], 0x40 + 8);
  EXPECT_EQ(r->cache_ref_value_8[31], 0x40 + 39);
  EXPECT_EQ(r->cache_ref_value_40, load_u32(distinct(56), 40));
}

}  // namespace
}  // namespace qorv
