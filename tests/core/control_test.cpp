/*
 * Tests the fixed-size control metadata records. Each parse checks the input length first, then
 * the flags word against its mask, then reserved fields and enumerated values in a set order. Each
 * to_bytes writer re-checks only part of that, often the flags alone. One table covers every
 * record's flags word at its offset and width. Other tests cover the combined forms (a record
 * followed by exactly its declared diagnostics or body bytes), capability body decoding, the
 * shared layouts of twin records, byte-exact round trips and field offsets. The record_testing
 * helpers turn results into strings, "ok" on success and the error message otherwise.
 */
#include "core/control.hpp"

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
using test::Case;
using test::check_combined_form;
using test::expect_round_trip;
using test::mismatch;
using test::outcome;
using test::parse_outcome;
using test::run_parse_table;
using test::with_tail;

// ---- CANCEL / ABORT and RESULT_DROP_REASON ----

Bytes control_request_bytes() {
  // A valid 32-byte record: operation id at 0, a u64 at 8, a u16 at 16, a role byte at 18, and the
  // flags byte at 19 set to 3 (both allowed bits). The diagnostic length at 20 is zero and bytes
  // 24..31, the reserved word, are zero. ResultDropReasonMetadata parses the same layout.
  return ByteBuilder(32)
      .u64(0, 0x1122334455667788ull)
      .u64(8, 0x99)
      .u16(16, 0x0102)
      .u8(18, 7)
      .u8(19, 3)
      .u32(20, 0);
}

TEST(ControlRequestMetadataTest, ChecksFlagsBeforeReservedWord) {
  const Bytes v = control_request_bytes();
  // When the flags and the reserved word are both bad, the flags error wins. The first and last
  // bytes of 24..31 each trip the reserved check, the role byte is never validated, and the plain
  // parse ignores trailing bytes.
  run_parse_table<ControlRequestMetadata>({
      {"31 bytes", Bytes(v.begin(), v.end() - 1),
       "source is too short: expected at least 32 bytes, got 31"},
      {"flags and reserved", ByteBuilder(v).u8(19, 4).u64(24, 1),
       "reserved bits are set: value 0x4, allowed mask 0x3"},
      {"reserved last byte", ByteBuilder(v).u8(31, 1),
       "reserved field is non-zero: control_request.reserved"},
      {"reserved first byte", ByteBuilder(v).u8(24, 0x80),
       "reserved field is non-zero: control_request.reserved"},
      {"role is not checked", ByteBuilder(v).u8(18, 0xFF), "ok"},
      {"extra bytes ignored", with_tail(v, 9), "ok"},
  });
}

TEST(ResultDropReasonMetadataTest, ChecksFlagsBeforeReservedWordUnderItsOwnName) {
  const Bytes v = control_request_bytes();
  // The same bytes and check order as the CANCEL record, but the reserved error names
  // result_drop_reason.reserved. Byte 28 lies inside the reserved word.
  run_parse_table<ResultDropReasonMetadata>({
      {"flags and reserved", ByteBuilder(v).u8(19, 0x80).u64(24, 1),
       "reserved bits are set: value 0x80, allowed mask 0x3"},
      {"reserved", ByteBuilder(v).u8(28, 1),
       "reserved field is non-zero: result_drop_reason.reserved"},
      {"valid", v, "ok"},
  });
  // Pins the field mapping onto the shared layout, for example drop_reason_code from the u16 at 16
  // and drop_flags from byte 19.
  auto r = ResultDropReasonMetadata::parse(v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->operation_id, 0x1122334455667788ull);
  EXPECT_EQ(r->drop_value_8, 0x99u);
  EXPECT_EQ(r->drop_reason_code, 0x0102);
  EXPECT_EQ(r->runtime_role, 7);
  EXPECT_EQ(r->drop_flags, 3);
}

TEST(ControlRequestMetadataTest, DiagnosticsFormNeedsExactLength) {
  // A 32-byte CANCEL declaring 4 diagnostic bytes but carrying none.
  const Bytes no_diag = ByteBuilder(control_request_bytes()).u32(20, 4);
  // The combined parse needs exactly 32 plus the declared length. With 4 declared and 0 present it
  // reports a mismatch of 4 against 0, and with four tail bytes it succeeds with a 4-byte part.
  EXPECT_EQ(outcome(ControlRequestMetadata::parse_with_diagnostics(no_diag)),
            mismatch("control_request.diagnostic_bytes", 4, 0));
  auto ok = ControlRequestMetadata::parse_with_diagnostics(with_tail(no_diag, 4));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->part.size(), 4u);
  // The record's own errors win over the length rule.
  EXPECT_EQ(outcome(ControlRequestMetadata::parse_with_diagnostics(
                ByteBuilder(no_diag).u8(19, 4).build())),
            "reserved bits are set: value 0x4, allowed mask 0x3");
}

// The writer checks in the opposite order to the combined parse. A diagnostics length mismatch is
// reported before the bad flags (4 is outside mask 0x3), and only when both are right do 32 + 3 =
// 35 bytes come out.
TEST(ResultDropReasonMetadataTest, DiagnosticsWriterChecksLengthBeforeFlags) {
  ResultDropReasonMetadata m;
  m.operation_id = 9;
  m.drop_reason_code = 1;
  m.runtime_role = 2;
  m.drop_flags = 4;
  m.diagnostic_len = 3;
  const Bytes two = {1, 2};
  EXPECT_EQ(outcome(m.to_vec_with_diagnostics(two)),
            mismatch("result_drop_reason.diagnostic_bytes", 3, 2));
  const Bytes three = {1, 2, 3};
  EXPECT_EQ(outcome(m.to_vec_with_diagnostics(three)),
            "reserved bits are set: value 0x4, allowed mask 0x3");
  m.drop_flags = 1;
  auto out = m.to_vec_with_diagnostics(three);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 35u);
  // Parsing the written bytes gives back an equal record and the same three diagnostic bytes.
  auto back = ResultDropReasonMetadata::parse_with_diagnostics(*out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->record, m);
  EXPECT_EQ(Bytes(back->part.begin(), back->part.end()), three);
}

// ---- Flag-only records: one row per record pinning its mask, offset and width ----

struct FlagCase {
  const char* name;
  std::size_t size;
  std::size_t flags_offset;
  std::size_t flags_width;
  std::uint64_t mask;
  std::string (*parse)(const Bytes&);
  std::string (*write_with_flags)(std::uint64_t);
};

// Writes the low `width` bytes of v little-endian at offset, matching how ByteBuilder lays out the
// flags words.
void put(Bytes& b, std::size_t offset, std::size_t width, std::uint64_t v) {
  for (std::size_t i = 0; i < width; ++i) b[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Builds the expected message from the library's own error, so the test follows its wording and
// hex formatting.
std::string flags_error(std::uint64_t value, std::uint64_t mask) {
  QorvError e = QorvError::reserved_bits_set(value, mask);
  return e.message();
}

TEST(ControlRecordsTest, EachFlagMaskAcceptsItsBitsAndRejectsTheNextOne) {
  const std::vector<FlagCase> cases = {
      {"control_request", 32, 19, 1, 0x3, parse_outcome<ControlRequestMetadata>,
       [](std::uint64_t f) {
         // Every other field stays at its default, so the writer's result is expected to depend on
         // the flags alone.
         ControlRequestMetadata m;
         m.control_flags = static_cast<std::uint8_t>(f);
         return outcome(m.to_bytes());
       }},
      {"scheduling", 32, 28, 4, 0x3, parse_outcome<SchedulingMetadata>,
       [](std::uint64_t f) {
         SchedulingMetadata m;
         m.scheduling_flags = static_cast<std::uint32_t>(f);
         return outcome(m.to_bytes());
       }},
      {"supersede", 32, 26, 2, 0x1, parse_outcome<SupersedeMetadata>,
       [](std::uint64_t f) {
         SupersedeMetadata m;
         m.supersede_flags = static_cast<std::uint16_t>(f);
         return outcome(m.to_bytes());
       }},
      {"budget", 40, 36, 4, 0x3, parse_outcome<BudgetMetadata>,
       [](std::uint64_t f) {
         BudgetMetadata m;
         m.budget_flags = static_cast<std::uint32_t>(f);
         return outcome(m.to_bytes());
       }},
      {"partial_result", 40, 36, 4, 0x3, parse_outcome<PartialResultMetadata>,
       [](std::uint64_t f) {
         PartialResultMetadata m;
         m.partial_flags = static_cast<std::uint32_t>(f);
         return outcome(m.to_bytes());
       }},
      {"pressure", 32, 24, 4, 0x3, parse_outcome<PressureMetadata>,
       [](std::uint64_t f) {
         PressureMetadata m;
         m.pressure_flags = static_cast<std::uint32_t>(f);
         return outcome(m.to_bytes());
       }},
      {"capability", 32, 28, 4, 0x3, parse_outcome<CapabilityMetadata>,
       [](std::uint64_t f) {
         CapabilityMetadata m;
         m.capability_flags = static_cast<std::uint32_t>(f);
         return outcome(m.to_bytes());
       }},
      {"route_hint", 32, 28, 4, 0x3, parse_outcome<RouteHintMetadata>,
       [](std::uint64_t f) {
         RouteHintMetadata m;
         m.route_flags = static_cast<std::uint32_t>(f);
         return outcome(m.to_bytes());
       }},
      {"trace_context", 32, 26, 2, 0x3, parse_outcome<TraceContextMetadata>,
       [](std::uint64_t f) {
         TraceContextMetadata m;
         m.trace_flags = static_cast<std::uint16_t>(f);
         return outcome(m.to_bytes());
       }},
      {"result_drop_reason", 32, 19, 1, 0x3, parse_outcome<ResultDropReasonMetadata>,
       [](std::uint64_t f) {
         ResultDropReasonMetadata m;
         m.drop_flags = static_cast<std::uint8_t>(f);
         return outcome(m.to_bytes());
       }},
      {"recoverable_error", 32, 11, 1, 0x3, parse_outcome<RecoverableErrorMetadata>,
       [](std::uint64_t f) {
         RecoverableErrorMetadata m;
         m.recoverable_flags = static_cast<std::uint8_t>(f);
         return outcome(m.to_bytes());
       }},
      {"retry_after", 32, 27, 1, 0x3, parse_outcome<RetryAfterMetadata>,
       [](std::uint64_t f) {
         RetryAfterMetadata m;
         m.retry_flags = static_cast<std::uint8_t>(f);
         return outcome(m.to_bytes());
       }},
      {"flow_update", 32, 28, 4, 0xF, parse_outcome<FlowUpdateMetadata>,
       [](std::uint64_t f) {
         FlowUpdateMetadata m;
         m.flow_flags = static_cast<std::uint32_t>(f);
         return outcome(m.to_bytes());
       }},
  };
  for (const auto& c : cases) {
    // Each listed mask has the form 2^k - 1, so mask + 1 is the lowest bit outside it.
    const std::uint64_t next_bit = c.mask + 1;
    // The highest bit the field can hold, for example 0x80 for a 1-byte word or 0x80000000 for a
    // 4-byte word.
    const std::uint64_t top_bit = std::uint64_t{1} << (8 * c.flags_width - 1);
    // Five probes per record. For flow_update (mask 0xF, width 4) they are 0, 0xF, 0x10, 0x1F and
    // 0x80000000, and only the first two are accepted.
    for (std::uint64_t f : {std::uint64_t{0}, c.mask, next_bit, next_bit | c.mask, top_bit}) {
      Bytes b(c.size, 0);
      put(b, c.flags_offset, c.flags_width, f);
      const std::string want = (f & ~c.mask) == 0 ? "ok" : flags_error(f, c.mask);
      EXPECT_EQ(c.parse(b), want) << c.name << " parse flags " << f;
      // The writer must accept and refuse exactly the same flags values as the parser.
      EXPECT_EQ(c.write_with_flags(f), want) << c.name << " to_bytes flags " << f;
    }
    // One byte short of the record size fails on length before any field is read.
    Bytes short_input(c.size - 1, 0);
    EXPECT_EQ(c.parse(short_input), "source is too short: expected at least " +
                                        std::to_string(c.size) + " bytes, got " +
                                        std::to_string(c.size - 1))
        << c.name;
  }
}

// ---- Records with more than a flag check ----

TEST(PressureMetadataTest, ChecksFlagsThenReservedWord) {
  // Level is a u16 at 16, flags a u32 at 24 set to 1, and the reserved word a u32 at 28. The flags
  // are checked before the reserved word, and a level of 0xFFFF passes.
  const Bytes v = ByteBuilder(32).u16(16, 3).u32(24, 1);
  run_parse_table<PressureMetadata>({
      {"flags and reserved", ByteBuilder(v).u32(24, 4).u32(28, 5),
       "reserved bits are set: value 0x4, allowed mask 0x3"},
      {"flags ok, reserved 5", ByteBuilder(v).u32(28, 5),
       "reserved field is non-zero: pressure.reserved"},
      {"reserved top byte", ByteBuilder(v).u8(31, 1),
       "reserved field is non-zero: pressure.reserved"},
      {"level is not checked", ByteBuilder(v).u16(16, 0xFFFF), "ok"},
  });
}

TEST(RecoverableErrorMetadataTest, ChecksScopeOnlyAfterFlags) {
  // error_scope is a u32 at 4 and the flags byte sits at 11. Scope 2 is accepted and 3 is not, and
  // a flags error hides a bad scope.
  const Bytes v = ByteBuilder(32).u32(4, 2).u32(20, 77);
  run_parse_table<RecoverableErrorMetadata>({
      {"flags and scope", ByteBuilder(v).u8(11, 4).u32(4, 3),
       "reserved bits are set: value 0x4, allowed mask 0x3"},
      {"scope 2", v, "ok"},
      {"scope 3", ByteBuilder(v).u32(4, 3), "unknown error_scope value: 0x3"},
      {"scope max", ByteBuilder(v).u32(4, 0xFFFFFFFF), "unknown error_scope value: 0xffffffff"},
  });
  // The writer re-checks the flags only.
  RecoverableErrorMetadata m;
  // A scope of 9 would fail the parser, but the writer accepts it.
  m.error_scope = 9;
  EXPECT_EQ(outcome(m.to_bytes()), "ok");
}

TEST(ProgressMetadataTest, PercentRangeInParseAndWriter) {
  const std::string bad =
      "invalid protocol combination: progress.percent_x100 must be 0..10000 "
      "or 0xffff";
  // percent_x100 is a u16 at 18. Values 0..10000 are accepted and 0xFFFF is also allowed, so 10001
  // and 0xFFFE are just outside the two accepted ranges. The parser and the writer must agree on
  // each row.
  const std::vector<std::pair<std::uint16_t, bool>> rows = {
      {0, true}, {10000, true}, {0xFFFF, true}, {10001, false}, {0xFFFE, false}};
  for (const auto& [percent, ok] : rows) {
    const Bytes b = ByteBuilder(32).u16(18, percent);
    EXPECT_EQ(outcome(ProgressMetadata::parse(b)), ok ? "ok" : bad) << percent;
    ProgressMetadata m;
    m.percent_x100 = percent;
    EXPECT_EQ(outcome(m.to_bytes()), ok ? "ok" : bad) << percent;
  }
  // No flags word: every other byte is free.
  Bytes any(32, 0xFF);
  EXPECT_EQ(outcome(ProgressMetadata::parse(any)), "ok");
}

TEST(FlowUpdateMetadataTest, ChecksReservedThenFlagsThenEnumerations) {
  // Each enumeration holds its highest accepted value: scope_kind 2 at byte 0, update_reason 4 at
  // byte 1 and backpressure_level 3 at byte 2. Byte 3 (reserved0) and the u16 at 10 (reserved1)
  // are zero, and the flags at 28 hold the full mask 0xF.
  const Bytes v = ByteBuilder(32)
                      .u8(0, 2)
                      .u8(1, 4)
                      .u8(2, 3)
                      .u16(4, 0x0404)
                      .u16(6, 0x0606)
                      .u16(8, 0x0808)
                      .u64(12, 0x0C0C0C0C0C0C0C0Cull)
                      .u32(20, 500)
                      .u32(24, 0x18)
                      .u32(28, 0xF);
  // Each row sets two faults and expects the earlier check to win. The order is reserved0,
  // reserved1, flags, scope, reason, then level, and each enumeration fails one above its top
  // value.
  run_parse_table<FlowUpdateMetadata>({
      {"valid at every top value", v, "ok"},
      {"reserved0 before scope", ByteBuilder(v).u8(3, 1).u8(0, 9),
       "reserved field is non-zero: flow_update.reserved0"},
      {"reserved0 before reserved1", ByteBuilder(v).u8(3, 1).u16(10, 1),
       "reserved field is non-zero: flow_update.reserved0"},
      {"reserved1 before flags", ByteBuilder(v).u16(10, 0x100).u32(28, 0x10),
       "reserved field is non-zero: flow_update.reserved1"},
      {"flags before scope", ByteBuilder(v).u32(28, 0x10).u8(0, 9),
       "reserved bits are set: value 0x10, allowed mask 0xf"},
      {"scope before reason", ByteBuilder(v).u8(0, 3).u8(1, 5), "unknown scope_kind value: 0x3"},
      {"reason before level", ByteBuilder(v).u8(1, 5).u8(2, 4), "unknown update_reason value: 0x5"},
      {"level", ByteBuilder(v).u8(2, 4), "unknown backpressure_level value: 0x4"},
  });
  auto m = FlowUpdateMetadata::parse(v);
  ASSERT_TRUE(m);
  // operation_id comes from the u64 at 12 and retry_after_ms from the u32 at 20.
  EXPECT_EQ(m->operation_id, 0x0C0C0C0C0C0C0C0Cull);
  EXPECT_EQ(m->retry_after_ms, 500u);
  // The writer re-checks `flow_flags` only.
  FlowUpdateMetadata w = *m;
  w.scope_kind = 9;
  w.update_reason = 9;
  w.backpressure_level = 9;
  EXPECT_EQ(outcome(w.to_bytes()), "ok");
  w.flow_flags = 0x10;
  EXPECT_EQ(outcome(w.to_bytes()), "reserved bits are set: value 0x10, allowed mask 0xf");
}

TEST(PartialResultMetadataTest, BodyWriterChecksLengthBeforeFlags) {
  PartialResultMetadata m;
  m.operation_id = 4;
  m.object_id = 5;
  m.body_len = 3;
  m.partial_flags = 8;
  const Bytes short_body = {1, 2};
  // A body that is too short or too long is reported as a length mismatch before the bad flags (8
  // is outside mask 0x3).
  EXPECT_EQ(outcome(m.to_vec_with_body(short_body)), mismatch("partial_result.body_bytes", 3, 2));
  const Bytes long_body = {1, 2, 3, 4};
  EXPECT_EQ(outcome(m.to_vec_with_body(long_body)), mismatch("partial_result.body_bytes", 3, 4));
  const Bytes body = {1, 2, 3};
  EXPECT_EQ(outcome(m.to_vec_with_body(body)),
            "reserved bits are set: value 0x8, allowed mask 0x3");
  // object_reference is an allowed flag, so the write succeeds and parses back to an equal record
  // and the same body.
  m.partial_flags = PartialResultMetadata::object_reference;
  auto out = m.to_vec_with_body(body);
  ASSERT_TRUE(out);
  auto back = PartialResultMetadata::parse_with_body(*out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->record, m);
  EXPECT_EQ(Bytes(back->part.begin(), back->part.end()), body);
}

TEST(BudgetMetadataTest, AcceptsExactlyWhatPartialResultAccepts) {
  // Every flags value up to 0x1FF, with other fields varied, gives the same verdict and the same
  // bytes back from both twins.
  for (std::uint32_t flags = 0; flags < 0x200; ++flags) {
    const Bytes b = ByteBuilder(40)
                        .u64(0, flags * 3ull)
                        .u64(16, ~std::uint64_t{flags})
                        .u32(32, flags * 7)
                        .u32(36, flags);
    auto budget = BudgetMetadata::parse(b);
    auto partial = PartialResultMetadata::parse(b);
    ASSERT_EQ(outcome(budget), outcome(partial)) << flags;
    if (budget) {
      // The twins read the same 40 bytes under different names: the u64 at 16 is object_id or
      // budget_value_16, and the u32 at 32 is body_len or budget_value_32.
      EXPECT_EQ(*budget->to_bytes(), *partial->to_bytes()) << flags;
      EXPECT_EQ(partial->object_id, budget->budget_value_16);
      EXPECT_EQ(partial->body_len, budget->budget_value_32);
    }
  }
}

// ---- CAPABILITY_NEGOTIATION / DEGRADE_PROFILE ----

Bytes capability_frame(std::uint16_t count, std::uint32_t body_len, const Bytes& body,
                       std::uint32_t flags = 0) {
  // A 32-byte capability record: a u16 at 0, the token count as a u16 at 2, the body length as a
  // u32 at 24 and the flags at 28, followed by the given body bytes.
  Bytes b = ByteBuilder(32).u16(0, 0xABCD).u16(2, count).u32(24, body_len).u32(28, flags);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

TEST(CapabilityMetadataTest, BodyFormChecksFlagsThenLengthThenTokens) {
  const Bytes one_a = {0x01, 0x00, 'a'};
  // The body form checks the flags first, then that the body length is exact, then the tokens
  // through the token decoder, including its count mismatch and ordering errors.
  const std::vector<Case> cases = {
      // Only the token syntax is validated: "a" is not a registered token, and that is fine.
      {"unregistered token passes", capability_frame(1, 3, one_a), "ok"},
      {"flags before length", capability_frame(1, 4, one_a, 4),
       "reserved bits are set: value 0x4, allowed mask 0x3"},
      {"length before tokens", capability_frame(1, 3, {0x01, 0x00}),
       mismatch("capability.body_bytes", 3, 2)},
      {"bad token byte", capability_frame(1, 3, {0x01, 0x00, 'A'}), "invalid capability token: A"},
      {"count mismatch", capability_frame(2, 3, one_a), mismatch("capability_count", 2, 1)},
      {"zero count with empty body", capability_frame(0, 0, {}), "ok"},
      {"tokens out of order", capability_frame(2, 6, {0x01, 0x00, 'b', 0x01, 0x00, 'a'}),
       "invalid capability token body: capability tokens must use canonical byte order"},
      {"two registered tokens",
       capability_frame(2, 2 + 15 + 2 + 17,
                        [] {
                          Bytes t;
                          for (std::string s : {"cache.reference", "control.supersede"}) {
                            t.push_back(static_cast<std::uint8_t>(s.size()));
                            t.push_back(0);
                            t.insert(t.end(), s.begin(), s.end());
                          }
                          return t;
                        }()),
       "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(CapabilityMetadata::parse_with_body(c.bytes)), c.expected) << c.name;
  }
  // The plain parser never looks at the body.
  EXPECT_EQ(outcome(CapabilityMetadata::parse(capability_frame(1, 3, {0x01, 0x00, 'A'}))), "ok");
}

// ---- Combined forms at their boundaries ----

TEST(ControlRecordsTest, CombinedFormsRequireExactlyRecordPlusDeclaredLength) {
  // Each call gives a valid record, the byte offset of its declared-length field, the field name
  // expected in the mismatch error and the part length. For example, 20 is where
  // control_request_bytes keeps the diagnostic length.
  constexpr std::uint32_t kPartLen = 5;
  check_combined_form<ControlRequestMetadata>(
      [](std::span<const std::uint8_t> b) {
        return ControlRequestMetadata::parse_with_diagnostics(b);
      },
      control_request_bytes(), 20, "control_request.diagnostic_bytes", kPartLen);
  check_combined_form<ResultDropReasonMetadata>(
      [](std::span<const std::uint8_t> b) {
        return ResultDropReasonMetadata::parse_with_diagnostics(b);
      },
      control_request_bytes(), 20, "result_drop_reason.diagnostic_bytes", kPartLen);
  check_combined_form<SupersedeMetadata>(
      [](std::span<const std::uint8_t> b) { return SupersedeMetadata::parse_with_diagnostics(b); },
      ByteBuilder(32).u64(0, 1).u16(26, 1), 28, "supersede.diagnostic_bytes", kPartLen);
  check_combined_form<ProgressMetadata>(
      [](std::span<const std::uint8_t> b) { return ProgressMetadata::parse_with_body(b); },
      ByteBuilder(32).u16(18, 5000), 28, "progress.body_bytes", kPartLen);
  check_combined_form<PartialResultMetadata>(
      [](std::span<const std::uint8_t> b) { return PartialResultMetadata::parse_with_body(b); },
      ByteBuilder(40).u64(16, 3).u32(36, 2), 32, "partial_result.body_bytes", kPartLen);
  check_combined_form<RouteHintMetadata>(
      [](std::span<const std::uint8_t> b) { return RouteHintMetadata::parse_with_body(b); },
      ByteBuilder(32).u32(28, 3), 24, "route_hint.body_bytes", kPartLen);
  check_combined_form<TraceContextMetadata>(
      [](std::span<const std::uint8_t> b) { return TraceContextMetadata::parse_with_body(b); },
      ByteBuilder(32).u64(0, 1).u64(8, 2).u16(26, 3), 28, "trace_context.body_bytes", kPartLen);
  check_combined_form<RecoverableErrorMetadata>(
      [](std::span<const std::uint8_t> b) {
        return RecoverableErrorMetadata::parse_with_diagnostics(b);
      },
      ByteBuilder(32).u32(4, 1), 28, "recoverable_error.diagnostic_bytes", kPartLen);
  check_combined_form<RetryAfterMetadata>(
      [](std::span<const std::uint8_t> b) { return RetryAfterMetadata::parse_with_diagnostics(b); },
      ByteBuilder(32).u8(27, 3), 28, "retry_after.diagnostic_bytes", kPartLen);
}

TEST(CapabilityMetadataTest, BodyLengthBoundariesAndNoWrap) {
  const Bytes token = {0x01, 0x00, 'x'};
  EXPECT_EQ(outcome(CapabilityMetadata::parse_with_body(capability_frame(1, 3, token))), "ok");
  Bytes one_over = capability_frame(1, 3, token);
  one_over.push_back(0);
  // A single extra byte past the declared 3 is a mismatch of 3 against 4. Trailing bytes are
  // accepted only by the plain parse.
  EXPECT_EQ(outcome(CapabilityMetadata::parse_with_body(one_over)),
            mismatch("capability.body_bytes", 3, 4));
  // A declared length of 0xFFFFFFFF is reported as a mismatch against 0 actual bytes. The 32-byte
  // record plus that length must not wrap into an accepted size.
  EXPECT_EQ(outcome(CapabilityMetadata::parse_with_body(capability_frame(1, 0xFFFFFFFF, {}))),
            mismatch("capability.body_bytes", 0xFFFFFFFF, 0));
}

// ---- Byte-exact round trips with every field distinct ----

TEST(ControlRecordsTest, ParsedRecordsWriteBackTheirExactBytes) {
  // Every byte differs, 0x10 upward, so a field read or written at the wrong offset changes the
  // bytes that come back.
  Bytes distinct32(32);
  for (std::size_t i = 0; i < 32; ++i) distinct32[i] = static_cast<std::uint8_t>(0x10 + i);
  Bytes distinct40(40);
  for (std::size_t i = 0; i < 40; ++i) distinct40[i] = static_cast<std::uint8_t>(0x10 + i);

  // The validated bytes are overwritten with accepted values: flags 2 and a zero reserved word at
  // 24..31. The distinct pattern would fail those checks.
  expect_round_trip<ControlRequestMetadata>(ByteBuilder(distinct32).u8(19, 2).u64(24, 0).build());
  expect_round_trip<ResultDropReasonMetadata>(ByteBuilder(distinct32).u8(19, 1).u64(24, 0).build());
  expect_round_trip<SchedulingMetadata>(ByteBuilder(distinct32).u32(28, 3).build());
  expect_round_trip<SupersedeMetadata>(ByteBuilder(distinct32).u16(26, 1).build());
  expect_round_trip<TraceContextMetadata>(ByteBuilder(distinct32).u16(26, 2).build());
  expect_round_trip<BudgetMetadata>(ByteBuilder(distinct40).u32(36, 3).build());
  expect_round_trip<PartialResultMetadata>(ByteBuilder(distinct40).u32(36, 2).build());
  expect_round_trip<ProgressMetadata>(ByteBuilder(distinct32).u16(18, 1234).build());
  expect_round_trip<PressureMetadata>(ByteBuilder(distinct32).u32(24, 1).u32(28, 0).build());
  expect_round_trip<CapabilityMetadata>(ByteBuilder(distinct32).u32(28, 3).build());
  expect_round_trip<RouteHintMetadata>(ByteBuilder(distinct32).u32(28, 1).build());
  expect_round_trip<RecoverableErrorMetadata>(ByteBuilder(distinct32).u32(4, 2).u8(11, 3).build());
  expect_round_trip<RetryAfterMetadata>(ByteBuilder(distinct32).u8(27, 3).build());
  // The enumerations, both reserved fields and the flags (0xA within mask 0xF) are set to accepted
  // values, and every other byte keeps its distinct pattern.
  expect_round_trip<FlowUpdateMetadata>(
      ByteBuilder(distinct32).u8(0, 1).u8(1, 3).u8(2, 2).u8(3, 0).u16(10, 0).u32(28, 0xA).build());
}

TEST(ControlRecordsTest, FieldsLandAtTheirOffsets) {
  // The scheduling record has a u32 priority at 16 followed by an unaligned u64 deadline at 20.
  // The flags word at 28 holds expire_valid, which the expected bytes write as 1.
  SchedulingMetadata s;
  s.operation_id = 0x0102030405060708ull;
  s.scheduling_value_8 = 0x1112131415161718ull;
  s.priority = 0x21222324;
  s.deadline_unix_ms = 0x3132333435363738ull;
  s.scheduling_flags = SchedulingMetadata::expire_valid;
  const Bytes want = ByteBuilder(32)
                         .u64(0, s.operation_id)
                         .u64(8, s.scheduling_value_8)
                         .u32(16, s.priority)
                         .u64(20, s.deadline_unix_ms)
                         .u32(28, 1);
  auto got = s.to_bytes();
  ASSERT_TRUE(got);
  EXPECT_EQ(Bytes(got->begin(), got->end()), want);

  // trace_value_24 occupies only the u16 at 24, the flags the u16 at 26 and body_len the u32 at
  // 28.
  TraceContextMetadata t;
  t.trace_id = 0xAA;
  t.span_id = 0xBB;
  t.trace_value_24 = 0xCCDD;
  t.trace_flags = 3;
  t.body_len = 0x11223344;
  auto tb = t.to_bytes();
  ASSERT_TRUE(tb);
  EXPECT_EQ(Bytes(tb->begin(), tb->end()), ByteBuilder(32)
                                               .u64(0, 0xAA)
                                               .u64(8, 0xBB)
                                               .u16(24, 0xCCDD)
                                               .u16(26, 3)
                                               .u32(28, 0x11223344)
                                               .build());
}

}  // namespace
}  // namespace qorv
