/*
 * Tests three fixed-size metadata records: FRAME_SUBMIT (72 bytes), RESULT_PUSH (64 bytes) and
 * RESULT_HINT (16 bytes). Sample builders put a distinct value in every field so that parse
 * results pin offsets and widths. Parse tables then break two rules at once to fix the order of
 * the checks on reserved bytes, flag masks, enumerations and cross-field shape rules. Writer tests
 * show that write and to_bytes check destination size, flag masks and shape rules but not
 * enumerations, and that write zeroes reserved bytes in a dirty buffer. Bit 0 of
 * payload_shape_flags marks a tensor payload, which decides whether tile or coverage fields may be
 * nonzero.
 */
#include "core/submit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/byte_builder.hpp"
#include "support/record_testing.hpp"

namespace qorv {
namespace {

using test::ByteBuilder;
using test::Bytes;
using test::Case;
using test::expect_record_rules;
using test::kCombo;
using test::kReserved;
using test::parse_outcome;
using test::run_parse_table;

// A tensor FRAME_SUBMIT with a distinct value in every field.
Bytes tensor_submit() {
  // Reserved bytes 15, 36-39, 48-51, 55 and 70-71 stay zero. submit_flags 0x0F and
  // payload_shape_flags 0x7F fill their allowed masks, and 0x7F includes the tensor bit 0.
  // operation_id is nonzero, and loss_tolerance_policy 255 is an accepted value.
  return ByteBuilder(72)
      .u64(0, 0x0000000100000002ull)
      .u16(8, 0x0808)
      .u16(10, 0x1010)
      .u8(12, 0x12)
      .u8(13, 2)
      .u8(14, 3)
      .u32(16, 0x16161616)
      .u32(20, 0x20202020)
      .u32(24, 0x24242424)
      .u32(28, 0x28282828)
      .u32(32, 0x32323232)
      .u64(40, 0x4040404040404040ull)
      .u8(52, 2)
      .u8(53, 0x0F)
      .u8(54, 255)
      .u64(56, 0x5656565656565656ull)
      .u32(64, 0x7F)
      .u16(68, 0x6868);
}

// A non-tensor FRAME_SUBMIT: every tile field zero.
Bytes plain_submit() {
  // payload_shape_flags 0x7E is the full 0x7F mask without bit 0, so the payload is non-tensor and
  // every tile field, input_profile included, stays zero; operation_id 7 meets the nonzero rule.
  return ByteBuilder(72).u8(12, 0x12).u8(14, 1).u64(40, 7).u8(52, 1).u8(53, 1).u8(54, 3).u32(64,
                                                                                             0x7E);
}

// A tensor, partial, stale RESULT_PUSH with every field set.
Bytes tensor_result() {
  // tile_count 10 equals covered_tiles 7 plus dropped_tiles 3; dropped is nonzero as the partial
  // flag requires; reused_frame_id 77 is nonzero as the stale flag requires; and
  // payload_shape_flags 0x7F sets the tensor bit.
  return ByteBuilder(64)
      .u16(0, 0x0101)
      .u16(2, 0x5)  // stale and partial flags
      .u16(4, 0x0404)
      .u16(6, 10)
      .u16(8, 0x0808)
      .u16(12, 0x1212)
      .u16(14, 0x1414)
      .u16(16, 0x1616)
      .u64(20, 0x2020202020202020ull)
      .u8(44, 1)
      .u8(45, 0x0F)
      .u32(48, 77)
      .u16(52, 7)
      .u16(54, 3)
      .u32(56, 0x7F)
      .u16(60, 0x6060);
}

// Non-tensor, since payload_shape_flags 0x10 leaves bit 0 clear. Class 3 is neither the partial
// class 1 nor the stale class 2, and reused_frame_id is 0, so every coverage field may stay zero.
Bytes plain_result() { return ByteBuilder(64).u16(0, 1).u8(44, 3).u8(45, 2).u32(56, 0x10); }

// Budget 4 and congestion 3 are accepted, while the table below rejects 5 and 4 for them; the last
// word is all ones and is not checked.
Bytes result_hint() { return ByteBuilder(16).u32(0, 4).u32(4, 3).u32(8, 4).u32(12, 0xFFFFFFFF); }

TEST(SubmitRecordsTest, LengthAndRoundTripRulesHold) {
  // expect_record_rules comes from the shared test support. Both the tensor and the non-tensor
  // variants are run, because different shape rules apply to each.
  expect_record_rules<FrameSubmitMetadata>(tensor_submit());
  expect_record_rules<FrameSubmitMetadata>(plain_submit());
  expect_record_rules<ResultPushMetadata>(tensor_result());
  expect_record_rules<ResultPushMetadata>(plain_result());
  expect_record_rules<ResultHintMetadata>(result_hint());
}

// Every field read from the distinct-valued samples: pins each field's offset and width, which a
// round trip alone cannot.
TEST(SubmitRecordsTest, EveryFieldReadsFromItsWireOffset) {
  EXPECT_EQ(*FrameSubmitMetadata::parse(tensor_submit()),
            (FrameSubmitMetadata{.tile_value_0 = 0x0000000100000002ull,
                                 .tile_value_8 = 0x0808,
                                 .tile_value_10 = 0x1010,
                                 .submit_value_12 = 0x12,
                                 .input_profile = 2,
                                 .tile_index_mode = 3,
                                 .submit_value_16 = 0x16161616,
                                 .submit_value_20 = 0x20202020,
                                 .tile_value_24 = 0x24242424,
                                 .tile_value_28 = 0x28282828,
                                 .tile_value_32 = 0x32323232,
                                 .operation_id = 0x4040404040404040ull,
                                 .submit_mode = 2,
                                 .submit_flags = 0x0F,
                                 .loss_tolerance_policy = 255,
                                 .submit_value_56 = 0x5656565656565656ull,
                                 .payload_shape_flags = 0x7F,
                                 .submit_value_68 = 0x6868}));
  EXPECT_EQ(*ResultPushMetadata::parse(tensor_result()),
            (ResultPushMetadata{.result_value_0 = 0x0101,
                                .result_flags = 0x5,
                                .tile_value_4 = 0x0404,
                                .tile_count = 10,
                                .result_value_8 = 0x0808,
                                .result_value_12 = 0x1212,
                                .result_value_14 = 0x1414,
                                .result_value_16 = 0x1616,
                                .tile_value_20 = 0x2020202020202020ull,
                                .result_class = 1,
                                .result_aux_flags = 0x0F,
                                .reused_frame_id = 77,
                                .covered_tiles = 7,
                                .dropped_tiles = 3,
                                .payload_shape_flags = 0x7F,
                                .result_value_60 = 0x6060}));
  EXPECT_EQ(*ResultHintMetadata::parse(result_hint()),
            (ResultHintMetadata{.result_hint_budget_policy = 4,
                                .result_hint_congestion_state = 3,
                                .result_hint_reason = 4,
                                .result_hint_value_12 = 0xFFFFFFFF}));
}

// ---- FRAME_SUBMIT ----

TEST(FrameSubmitTest, ChecksRunInDocumentedOrder) {
  const Bytes t = tensor_submit();
  const Bytes p = plain_submit();
  // Each case sets two violations and expects the earlier one. The order is reserved0 through
  // reserved4, then submit_flags, payload_shape_flags, input_profile, tile_index_mode, submit_mode
  // and loss_tolerance_policy, then the nonzero operation_id, then the tile-field rule.
  // loss_tolerance_policy accepts 3 and 255 but rejects 4 and 254.
  run_parse_table<FrameSubmitMetadata>({
      {"71 bytes", Bytes(71, 0), "source is too short: expected at least 72 bytes, got 71"},
      {"reserved0 first", ByteBuilder(t).u8(15, 1).u32(36, 1),
       kReserved + "frame_submit.reserved0"},
      {"reserved1 before reserved2", ByteBuilder(t).u32(36, 1).u32(48, 1),
       kReserved + "frame_submit.reserved1"},
      {"reserved2 before reserved3", ByteBuilder(t).u8(51, 1).u8(55, 1),
       kReserved + "frame_submit.reserved2"},
      {"reserved3 before flags", ByteBuilder(t).u8(55, 1).u8(53, 0x10),
       kReserved + "frame_submit.reserved3"},
      {"reserved4 before flags", ByteBuilder(t).u16(70, 0x100).u8(53, 0x10),
       kReserved + "frame_submit.reserved4"},
      {"submit flags before shape flags", ByteBuilder(t).u8(53, 0x10).u32(64, 0x80),
       "reserved bits are set: value 0x10, allowed mask 0xf"},
      {"shape flags before enums", ByteBuilder(t).u32(64, 0x80).u8(13, 3),
       "reserved bits are set: value 0x80, allowed mask 0x7f"},
      {"input profile before tile index mode", ByteBuilder(t).u8(13, 3).u8(14, 4),
       "unknown input_profile value: 0x3"},
      {"tile index mode before submit mode", ByteBuilder(t).u8(14, 4).u8(52, 3),
       "unknown tile_index_mode value: 0x4"},
      {"submit mode before loss policy", ByteBuilder(t).u8(52, 3).u8(54, 4),
       "unknown submit_mode value: 0x3"},
      {"loss policy 4", ByteBuilder(t).u8(54, 4), "unknown loss_tolerance_policy value: 0x4"},
      {"loss policy 254", ByteBuilder(t).u8(54, 254), "unknown loss_tolerance_policy value: 0xfe"},
      {"loss policy 255", ByteBuilder(t).u8(54, 255), "ok"},
      {"loss policy 3", ByteBuilder(t).u8(54, 3), "ok"},
      {"enums before shape", ByteBuilder(p).u8(52, 3).u64(40, 0), "unknown submit_mode value: 0x3"},
      {"operation id before tile fields", ByteBuilder(p).u64(40, 0).u8(13, 1),
       kCombo + "FRAME_SUBMIT operation_id must not be zero"},
      {"non-tensor input profile", ByteBuilder(p).u8(13, 1),
       kCombo + "non-tensor FRAME_SUBMIT must clear tensor tile fields"},
      {"tensor input profile", ByteBuilder(p).u8(13, 1).u32(64, 0x7F), "ok"},
  });
}

TEST(FrameSubmitTest, NonTensorRejectsEveryTileField) {
  struct Field {
    const char* name;
    std::size_t offset;
    std::size_t width;
  };
  // Each entry sets the last byte of a tile field, at offset + width - 1, which is its most
  // significant byte since fields are little-endian. For tile_value_0 that is byte 7, showing that
  // the check covers the whole 64-bit width.
  const std::vector<Field> fields = {{"tile_value_0 high byte", 7, 1}, {"tile_value_8", 8, 2},
                                     {"tile_value_10", 10, 2},         {"input_profile", 13, 1},
                                     {"tile_value_24", 24, 4},         {"tile_value_28", 28, 4},
                                     {"tile_value_32", 32, 4}};
  for (const auto& f : fields) {
    Bytes b = plain_submit();
    b[f.offset + f.width - 1] = 1;
    EXPECT_EQ(parse_outcome<FrameSubmitMetadata>(b),
              kCombo + "non-tensor FRAME_SUBMIT must clear tensor tile fields")
        << f.name;
  }
  // The other fields are free on a non-tensor payload.
  Bytes free_fields = ByteBuilder(plain_submit()).u8(12, 0xFF).u32(16, 1).u32(20, 1).u64(56, 1);
  EXPECT_EQ(parse_outcome<FrameSubmitMetadata>(free_fields), "ok");
}

TEST(FrameSubmitTest, WriterChecksDestinationFlagsThenShapeButNotEnums) {
  auto m = *FrameSubmitMetadata::parse(tensor_submit());
  // Unknown enumeration values are written anyway, because neither write nor to_bytes re-checks
  // them.
  m.tile_index_mode = 9;
  m.submit_mode = 200;
  m.loss_tolerance_policy = 100;
  std::array<std::uint8_t, 72> out{};
  EXPECT_TRUE(m.write(out));
  EXPECT_TRUE(m.to_bytes());

  // Two faults at once, a flag outside mask 0x0F and a zero operation_id, to expose the writer's
  // order.
  m.submit_flags = 0x10;
  m.operation_id = 0;
  std::array<std::uint8_t, 71> small{};
  // With both faults present, the too-short destination is still reported first.
  EXPECT_EQ(m.write(small).error(), QorvError::destination_too_short(72, 71));
  EXPECT_EQ(m.write(out).error(), QorvError::reserved_bits_set(0x10, 0x0F));
  m.submit_flags = 0;
  m.payload_shape_flags = 0x80;
  EXPECT_EQ(m.to_bytes().error(), QorvError::reserved_bits_set(0x80, 0x7F));
  // Bit 0 keeps the tensor tile fields valid, so the only fault left is the zero operation_id.
  m.payload_shape_flags = 0x01;
  EXPECT_EQ(m.to_bytes().error(),
            QorvError::invalid_protocol_combination("FRAME_SUBMIT operation_id must not be zero"));
}

TEST(FrameSubmitTest, WriteZeroesReservedFieldsInADirtyBuffer) {
  auto m = *FrameSubmitMetadata::parse(tensor_submit());
  // 80 bytes of 0xFF: the 72 written bytes must match the sample exactly with every reserved range
  // zeroed, and byte 72 must stay 0xFF.
  std::vector<std::uint8_t> dirty(80, 0xFF);
  ASSERT_TRUE(m.write(dirty));
  EXPECT_EQ(dirty[15], 0);
  for (std::size_t i = 36; i < 40; ++i) EXPECT_EQ(dirty[i], 0) << i;
  for (std::size_t i = 48; i < 52; ++i) EXPECT_EQ(dirty[i], 0) << i;
  EXPECT_EQ(dirty[55], 0);
  EXPECT_EQ(dirty[70], 0);
  EXPECT_EQ(dirty[71], 0);
  EXPECT_EQ(dirty[72], 0xFF);
  EXPECT_EQ(Bytes(dirty.begin(), dirty.begin() + 72), tensor_submit());
}

// ---- RESULT_PUSH ----

TEST(ResultPushTest, ChecksRunInDocumentedOrder) {
  const Bytes t = tensor_result();
  // The order traced is length, reserved0 to reserved5, result_flags (mask 0x7), result_aux_flags
  // (mask 0xf), payload_shape_flags (mask 0x7f), result_class, and only then the shape rules. That
  // is why class 4 wins over a reused_frame_id of 0, which would otherwise break the stale rule.
  run_parse_table<ResultPushMetadata>({
      {"63 bytes", Bytes(63, 0), "source is too short: expected at least 64 bytes, got 63"},
      {"reserved0 first", ByteBuilder(t).u16(10, 1).u16(18, 1),
       kReserved + "result_push.reserved0"},
      {"reserved1", ByteBuilder(t).u16(18, 1).u8(35, 1), kReserved + "result_push.reserved1"},
      {"reserved2 high byte", ByteBuilder(t).u8(35, 1).u8(36, 1),
       kReserved + "result_push.reserved2"},
      {"reserved3", ByteBuilder(t).u8(43, 1).u16(46, 1), kReserved + "result_push.reserved3"},
      {"reserved4", ByteBuilder(t).u16(46, 1).u16(62, 1), kReserved + "result_push.reserved4"},
      {"reserved5 before flags", ByteBuilder(t).u16(62, 1).u16(2, 0x8),
       kReserved + "result_push.reserved5"},
      {"result flags before aux", ByteBuilder(t).u16(2, 0x8).u8(45, 0x10),
       "reserved bits are set: value 0x8, allowed mask 0x7"},
      {"aux flags before shape", ByteBuilder(t).u8(45, 0x10).u32(56, 0x80),
       "reserved bits are set: value 0x10, allowed mask 0xf"},
      {"shape flags before class", ByteBuilder(t).u32(56, 0x80).u8(44, 4),
       "reserved bits are set: value 0x80, allowed mask 0x7f"},
      {"class", ByteBuilder(t).u8(44, 4), "unknown result_class value: 0x4"},
      {"class before shape rules", ByteBuilder(t).u8(44, 4).u32(48, 0),
       "unknown result_class value: 0x4"},
  });
}

struct ShapeCase {
  const char* name;
  std::uint8_t result_class;
  std::uint16_t flags;
  std::uint32_t reused;
  bool tensor;
  std::uint16_t tile_count;
  std::uint16_t covered;
  std::uint16_t dropped;
  std::string expected;
};

TEST(ResultPushTest, PayloadShapeRules) {
  const std::string stale = kCombo + "RESULT_PUSH stale semantics and reused_frame_id must agree";
  const std::string coverage_clear =
      kCombo + "non-tensor RESULT_PUSH must clear tensor coverage fields";
  const std::string dropped = kCombo + "partial RESULT_PUSH must report dropped tiles";
  const std::string coverage = kCombo + "RESULT_PUSH coverage must equal tile_count";
  // The rules traced by these cases, checked in this order: stale (class 2 or flag 0x1) must match
  // a nonzero reused_frame_id; a non-tensor payload must have zero tile_count, covered and
  // dropped; a partial tensor (class 1 or flag 0x4) must drop at least one tile; a tensor's
  // covered plus dropped must equal tile_count. The sum is not cut to 16 bits: 0xFFFF + 1 gives
  // 0x10000, not 0.
  const std::vector<ShapeCase> cases = {
      // class, flags, reused, tensor, tile_count, covered, dropped
      {"plain complete", 0, 0, 0, false, 0, 0, 0, "ok"},
      {"stale class without reuse", 2, 0, 0, false, 0, 0, 0, stale},
      {"stale flag with reuse", 0, 1, 7, false, 0, 0, 0, "ok"},
      {"reuse without stale", 0, 0, 7, false, 0, 0, 0, stale},
      {"stale class with reuse", 2, 0, 9, false, 0, 0, 0, "ok"},
      {"stale rule before coverage", 2, 0, 0, false, 3, 0, 0, stale},
      {"non-tensor tile count", 0, 0, 0, false, 1, 0, 0, coverage_clear},
      {"non-tensor covered", 0, 0, 0, false, 0, 1, 0, coverage_clear},
      {"non-tensor partial ok", 1, 4, 0, false, 0, 0, 0, "ok"},
      {"tensor partial with drops", 1, 0, 0, true, 10, 7, 3, "ok"},
      {"tensor partial no drops", 1, 0, 0, true, 10, 10, 0, dropped},
      {"tensor partial flag no drops", 0, 4, 0, true, 10, 10, 0, dropped},
      {"tensor over-covered", 0, 0, 0, true, 10, 11, 0, coverage},
      {"tensor under-covered", 0, 0, 0, true, 10, 5, 4, coverage},
      {"tensor empty", 0, 0, 0, true, 0, 0, 0, "ok"},
      {"tensor sum past 16 bits", 0, 0, 0, true, 0, 0xFFFF, 1, coverage},
      {"tensor full range", 1, 0, 0, true, 0xFFFF, 0xFFFE, 1, "ok"},
      {"drops rule before coverage", 1, 0, 0, true, 10, 11, 0, dropped},
  };
  for (const auto& c : cases) {
    ResultPushMetadata m;
    m.result_class = c.result_class;
    m.result_flags = c.flags;
    m.reused_frame_id = c.reused;
    // Only bit 0 decides tensor or non-tensor, so 1 and 0 stand for the two shapes.
    m.payload_shape_flags = c.tensor ? 1 : 0;
    m.tile_count = c.tile_count;
    m.covered_tiles = c.covered;
    m.dropped_tiles = c.dropped;
    auto r = m.validate_payload_shape();
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.name;
    // parse runs the same rules last.
    std::array<std::uint8_t, 64> raw{};
    // Only the tested fields are stored at their wire offsets and every other byte stays zero, so
    // the reserved, flag and class checks pass and parse reaches the shape rules.
    store_u16(raw, 2, c.flags);
    store_u16(raw, 6, c.tile_count);
    raw[44] = c.result_class;
    store_u32(raw, 48, c.reused);
    store_u16(raw, 52, c.covered);
    store_u16(raw, 54, c.dropped);
    store_u32(raw, 56, c.tensor ? 1u : 0u);
    EXPECT_EQ(parse_outcome<ResultPushMetadata>(Bytes(raw.begin(), raw.end())), c.expected)
        << c.name;
  }
}

TEST(ResultPushTest, NonTensorRejectsEveryCoverageField) {
  // One byte inside each coverage field; 27 is the top byte of the 64-bit tile_value_20 at 20-27.
  const std::vector<std::pair<const char*, std::size_t>> fields = {{"tile_value_4", 4},
                                                                   {"tile_count", 6},
                                                                   {"tile_value_20 high byte", 27},
                                                                   {"covered_tiles", 52},
                                                                   {"dropped_tiles", 54}};
  for (const auto& [name, offset] : fields) {
    Bytes b = plain_result();
    b[offset] = 1;
    EXPECT_EQ(parse_outcome<ResultPushMetadata>(b),
              kCombo + "non-tensor RESULT_PUSH must clear tensor coverage fields")
        << name;
  }
}

TEST(ResultPushTest, WriterChecksDestinationFlagsThenShapeButNotClass) {
  ResultPushMetadata m;
  // Class 9 is unknown, but the writer does not check result_class, so a default record with it
  // still serialises.
  m.result_class = 9;
  EXPECT_TRUE(m.to_bytes());
  std::array<std::uint8_t, 63> small{};
  m.result_flags = 0x8;
  // The undersized destination is reported before the bad result_flags.
  EXPECT_EQ(m.write(small).error(), QorvError::destination_too_short(64, 63));
  EXPECT_EQ(m.to_bytes().error(), QorvError::reserved_bits_set(0x8, 0x7));
  m.result_flags = 0;
  m.result_aux_flags = 0x10;
  EXPECT_EQ(m.to_bytes().error(), QorvError::reserved_bits_set(0x10, 0x0F));
  m.result_aux_flags = 0;
  m.payload_shape_flags = 0x80;
  EXPECT_EQ(m.to_bytes().error(), QorvError::reserved_bits_set(0x80, 0x7F));
  m.payload_shape_flags = 0;
  m.reused_frame_id = 3;
  // reused_frame_id 3 without the stale class or flag breaks the stale rule; only the error kind
  // is asserted.
  EXPECT_EQ(m.to_bytes().error().kind(), QorvErrorKind::InvalidProtocolCombination);

  auto good = *ResultPushMetadata::parse(tensor_result());
  // Exactly 64 bytes of 0xFF, so the equality shows that every reserved byte was zeroed.
  std::vector<std::uint8_t> dirty(64, 0xFF);
  ASSERT_TRUE(good.write(dirty));
  EXPECT_EQ(dirty, tensor_result());
}

// ---- RESULT_HINT ----

TEST(ResultHintTest, EnumerationsInFieldOrder) {
  const Bytes v = result_hint();
  // The three enumerations are checked in field order, and the fourth word may take any value.
  run_parse_table<ResultHintMetadata>({
      {"15 bytes", Bytes(15, 0), "source is too short: expected at least 16 bytes, got 15"},
      {"budget before congestion", ByteBuilder(v).u32(0, 5).u32(4, 4),
       "unknown result_hint_budget_policy value: 0x5"},
      {"congestion before reason", ByteBuilder(v).u32(4, 4).u32(8, 5),
       "unknown result_hint_congestion_state value: 0x4"},
      {"reason", ByteBuilder(v).u32(8, 0xFFFFFFFF), "unknown result_hint_reason value: 0xffffffff"},
      {"last word free", ByteBuilder(v).u32(12, 0xDEADBEEF), "ok"},
  });
  ResultHintMetadata m;
  // The writer accepts an unknown budget policy, as the other records' writers accept unknown
  // enumerations.
  m.result_hint_budget_policy = 99;
  EXPECT_TRUE(m.to_bytes());
}

}  // namespace
}  // namespace qorv
