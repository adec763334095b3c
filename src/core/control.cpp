/*
 * Parses and writes the fixed-size little-endian metadata records of the control frames. Each
 * parse checks the minimum length, loads fields at fixed offsets, then checks flags, enums,
 * reserved bytes or ranges. Each to_bytes checks its constraints first and then stores into a
 * zeroed array. Records with the same shape share one of three private layouts (32-byte
 * operation/drop, 32-byte tagged, 40-byte wide), so each pair accepts exactly the same bytes. The
 * parse_with_* and to_vec_with_* variants pass a pointer to the trailing-length member to generic
 * record helpers.
 */
#include "core/control.hpp"

#include "core/bytes.hpp"
#include "core/capability_tokens.hpp"

namespace qorv {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The 32-byte layout of CANCEL/ABORT and RESULT_DROP_REASON: one parser and one writer serve both,
// only the field names and the reserved word's name differ.
struct OperationDropLayout {
  // Wire offsets follow member order: 0..7, 8..15, 16..17, 18, 19 and 20..23. Bytes 24..31 are
  // reserved and have no member.
  std::uint64_t value_0;
  std::uint64_t value_8;
  std::uint16_t value_16;
  std::uint8_t runtime_role;
  std::uint8_t flags;
  std::uint32_t diagnostic_len;
};
// One 8-bit flag mask shared by CANCEL/ABORT and RESULT_DROP_REASON.
constexpr std::uint8_t kOperationDropFlags = 0x3;

// The length check comes before any load because the load helpers index the span without bounds
// checks; bytes beyond 32 are not examined here. The reserved word is checked last, under the name
// the caller passes, so each record reports its own field name.
expected<OperationDropLayout, QorvError> parse_operation_drop(Bytes b, std::string_view reserved) {
  QORV_TRY(record::min_len(b, 32));
  const OperationDropLayout l{load_u64(b, 0), load_u64(b, 8), load_u16(b, 16),
                              load_u8(b, 18), load_u8(b, 19), load_u32(b, 20)};
  QORV_TRY(record::flag_mask(l.flags, kOperationDropFlags));
  QORV_TRY(record::reserved_zero_bytes(b, 24, 8, reserved));
  return l;
}

// Flags are checked before anything is stored, so a bad flag produces an error and no bytes.
expected<std::array<std::uint8_t, 32>, QorvError> write_operation_drop(
    const OperationDropLayout& l) {
  QORV_TRY(record::flag_mask(l.flags, kOperationDropFlags));
  // Value-initialised, so the unstored bytes 24..31 stay zero, which parse_operation_drop requires
  // when the record is read back.
  std::array<std::uint8_t, 32> out{};
  store_u64(out, 0, l.value_0);
  store_u64(out, 8, l.value_8);
  store_u16(out, 16, l.value_16);
  store_u8(out, 18, l.runtime_role);
  store_u8(out, 19, l.flags);
  store_u32(out, 20, l.diagnostic_len);
  return out;  // bytes 24..31 reserved
}

// The 32-byte layout of SUPERSEDE and TRACE_CONTEXT; the flag masks differ.
struct TaggedLayout {
  // Wire order: 0..7, 8..15, 16..19, 20..23, 24..25, flags at 26..27 and the trailing part length
  // at 28..31. All 32 bytes are used, so there is no reserved check.
  std::uint64_t value_0;
  std::uint64_t value_8;
  std::uint32_t value_16;
  std::uint32_t value_20;
  std::uint16_t value_24;
  std::uint16_t flags;
  std::uint32_t part_len;
};

// Unlike the other layouts, the mask comes from the caller, because SUPERSEDE and TRACE_CONTEXT
// allow different flag bits.
expected<TaggedLayout, QorvError> parse_tagged(Bytes b, std::uint16_t mask) {
  QORV_TRY(record::min_len(b, 32));
  const TaggedLayout l{load_u64(b, 0),  load_u64(b, 8),  load_u32(b, 16), load_u32(b, 20),
                       load_u16(b, 24), load_u16(b, 26), load_u32(b, 28)};
  QORV_TRY(record::flag_mask(l.flags, mask));
  return l;
}

expected<std::array<std::uint8_t, 32>, QorvError> write_tagged(const TaggedLayout& l,
                                                               std::uint16_t mask) {
  QORV_TRY(record::flag_mask(l.flags, mask));
  std::array<std::uint8_t, 32> out{};
  store_u64(out, 0, l.value_0);
  store_u64(out, 8, l.value_8);
  store_u32(out, 16, l.value_16);
  store_u32(out, 20, l.value_20);
  store_u16(out, 24, l.value_24);
  store_u16(out, 26, l.flags);
  store_u32(out, 28, l.part_len);
  return out;
}

// The 40-byte layout of BUDGET_UPDATE and PARTIAL_RESULT: one parser and one writer, so the two
// records accept exactly the same inputs.
struct WideLayout {
  // Three 64-bit words at 0, 8 and 16, then 32-bit words at 24, 28 and 32, and flags at 36,
  // filling all 40 bytes.
  std::uint64_t value_0;
  std::uint64_t value_8;
  std::uint64_t value_16;
  std::uint32_t value_24;
  std::uint32_t value_28;
  std::uint32_t value_32;
  std::uint32_t flags;
};
// One mask shared by BudgetMetadata and PartialResultMetadata, so both accept identical flag
// values.
constexpr std::uint32_t kWideFlags = 0x3;

expected<WideLayout, QorvError> parse_wide(Bytes b) {
  QORV_TRY(record::min_len(b, 40));
  const WideLayout l{load_u64(b, 0),  load_u64(b, 8),  load_u64(b, 16), load_u32(b, 24),
                     load_u32(b, 28), load_u32(b, 32), load_u32(b, 36)};
  QORV_TRY(record::flag_mask(l.flags, kWideFlags));
  return l;
}

expected<std::array<std::uint8_t, 40>, QorvError> write_wide(const WideLayout& l) {
  QORV_TRY(record::flag_mask(l.flags, kWideFlags));
  std::array<std::uint8_t, 40> out{};
  store_u64(out, 0, l.value_0);
  store_u64(out, 8, l.value_8);
  store_u64(out, 16, l.value_16);
  store_u32(out, 24, l.value_24);
  store_u32(out, 28, l.value_28);
  store_u32(out, 32, l.value_32);
  store_u32(out, 36, l.flags);
  return out;
}

// Accepts any value up to percent_max, or exactly percent_unknown, and rejects everything between
// the two. Both ProgressMetadata::parse and to_bytes call it, so a percent that parse would reject
// is not written.
record::Check check_percent(std::uint16_t percent_x100) {
  return record::require(percent_x100 <= ProgressMetadata::percent_max ||
                             percent_x100 == ProgressMetadata::percent_unknown,
                         "progress.percent_x100 must be 0..10000 or 0xffff");
}

}  // namespace

// ---- ControlRequestMetadata ----

expected<ControlRequestMetadata, QorvError> ControlRequestMetadata::parse(Bytes bytes) {
  auto l = parse_operation_drop(bytes, "control_request.reserved");
  // The error is moved out and rewrapped because the layout's expected type differs from the
  // record's.
  if (!l) return unexpected(std::move(l).error());
  return ControlRequestMetadata{l->value_0,      l->value_8, l->value_16,
                                l->runtime_role, l->flags,   l->diagnostic_len};
}

expected<WithPart<ControlRequestMetadata>, QorvError>
ControlRequestMetadata::parse_with_diagnostics(Bytes bytes) {
  // parse_with_part receives a pointer to the member that holds the trailing length, so one
  // generic routine serves every record with a trailing part. The string names that part in its
  // errors.
  return record::parse_with_part(bytes, &ControlRequestMetadata::diagnostic_len,
                                 "control_request.diagnostic_bytes");
}

expected<std::array<std::uint8_t, 32>, QorvError> ControlRequestMetadata::to_bytes() const {
  // Argument order sets the wire offsets: operation_id at 0, control_value_8 at 8,
  // control_value_16 at 16, runtime_role at 18, control_flags at 19 and diagnostic_len at 20.
  return write_operation_drop({operation_id, control_value_8, control_value_16, runtime_role,
                               control_flags, diagnostic_len});
}

// ---- SchedulingMetadata ----

expected<SchedulingMetadata, QorvError> SchedulingMetadata::parse(Bytes b) {
  // Fields sit at 0, 8, 16 (32-bit), 20 (64-bit) and 28. The 64-bit field at 20 is not 8-aligned,
  // which the byte-wise loads handle.
  QORV_TRY(record::min_len(b, size));
  const SchedulingMetadata m{load_u64(b, 0), load_u64(b, 8), load_u32(b, 16), load_u64(b, 20),
                             load_u32(b, 28)};
  QORV_TRY(record::flag_mask(m.scheduling_flags, flags_mask));
  return m;
}

expected<std::array<std::uint8_t, 32>, QorvError> SchedulingMetadata::to_bytes() const {
  QORV_TRY(record::flag_mask(scheduling_flags, flags_mask));
  // The return type fixes size at 32, because a std::array of another length would not convert to
  // it.
  std::array<std::uint8_t, size> out{};
  store_u64(out, 0, operation_id);
  store_u64(out, 8, scheduling_value_8);
  store_u32(out, 16, priority);
  store_u64(out, 20, deadline_unix_ms);
  store_u32(out, 28, scheduling_flags);
  return out;
}

// ---- SupersedeMetadata ----

expected<SupersedeMetadata, QorvError> SupersedeMetadata::parse(Bytes bytes) {
  // The class's own flags_mask is the only point where SUPERSEDE differs from TRACE_CONTEXT.
  auto l = parse_tagged(bytes, flags_mask);
  if (!l) return unexpected(std::move(l).error());
  return SupersedeMetadata{l->value_0,  l->value_8, l->value_16, l->value_20,
                           l->value_24, l->flags,   l->part_len};
}

expected<WithPart<SupersedeMetadata>, QorvError> SupersedeMetadata::parse_with_diagnostics(
    Bytes bytes) {
  return record::parse_with_part(bytes, &SupersedeMetadata::diagnostic_len,
                                 "supersede.diagnostic_bytes");
}

expected<std::array<std::uint8_t, 32>, QorvError> SupersedeMetadata::to_bytes() const {
  // supersede_flags goes into the 16-bit flag slot at 26, and diagnostic_len goes into the part
  // length at 28.
  return write_tagged({operation_id, supersede_value_8, supersede_value_16, supersede_value_20,
                       supersede_value_24, supersede_flags, diagnostic_len},
                      flags_mask);
}

// ---- BudgetMetadata ----

expected<BudgetMetadata, QorvError> BudgetMetadata::parse(Bytes bytes) {
  auto l = parse_wide(bytes);
  if (!l) return unexpected(std::move(l).error());
  return BudgetMetadata{l->value_0,  l->value_8,  l->value_16, l->value_24,
                        l->value_28, l->value_32, l->flags};
}

expected<std::array<std::uint8_t, 40>, QorvError> BudgetMetadata::to_bytes() const {
  // budget_value_32 fills the slot at 32, and budget_flags fills the flags word at 36.
  return write_wide({operation_id, budget_value_8, budget_value_16, budget_value_24,
                     budget_value_28, budget_value_32, budget_flags});
}

// ---- ProgressMetadata ----

expected<ProgressMetadata, QorvError> ProgressMetadata::parse(Bytes b) {
  // Offsets are 0, 8, 16 (16-bit), percent_x100 at 18, then 20, 24 and body_len at 28. No flag
  // mask applies; the percent range is the only field check.
  QORV_TRY(record::min_len(b, size));
  const ProgressMetadata m{load_u64(b, 0),  load_u64(b, 8),  load_u16(b, 16), load_u16(b, 18),
                           load_u32(b, 20), load_u32(b, 24), load_u32(b, 28)};
  QORV_TRY(check_percent(m.percent_x100));
  return m;
}

expected<WithPart<ProgressMetadata>, QorvError> ProgressMetadata::parse_with_body(Bytes bytes) {
  return record::parse_with_part(bytes, &ProgressMetadata::body_len, "progress.body_bytes");
}

expected<std::array<std::uint8_t, 32>, QorvError> ProgressMetadata::to_bytes() const {
  // The check runs before any store, matching parse.
  QORV_TRY(check_percent(percent_x100));
  std::array<std::uint8_t, size> out{};
  store_u64(out, 0, operation_id);
  store_u64(out, 8, progress_value_8);
  store_u16(out, 16, progress_value_16);
  store_u16(out, 18, percent_x100);
  store_u32(out, 20, progress_value_20);
  store_u32(out, 24, progress_value_24);
  store_u32(out, 28, body_len);
  return out;
}

// ---- PartialResultMetadata ----

expected<PartialResultMetadata, QorvError> PartialResultMetadata::parse(Bytes bytes) {
  auto l = parse_wide(bytes);
  if (!l) return unexpected(std::move(l).error());
  return PartialResultMetadata{l->value_0,  l->value_8,  l->value_16, l->value_24,
                               l->value_28, l->value_32, l->flags};
}

expected<WithPart<PartialResultMetadata>, QorvError> PartialResultMetadata::parse_with_body(
    Bytes bytes) {
  return record::parse_with_part(bytes, &PartialResultMetadata::body_len,
                                 "partial_result.body_bytes");
}

expected<std::array<std::uint8_t, 40>, QorvError> PartialResultMetadata::to_bytes() const {
  // object_id goes to 16 and body_len to 32, the slot BudgetMetadata uses for budget_value_32. The
  // shared layout carries both records.
  return write_wide({operation_id, partial_value_8, object_id, partial_value_24, partial_value_28,
                     body_len, partial_flags});
}

expected<std::vector<std::uint8_t>, QorvError> PartialResultMetadata::to_vec_with_body(
    Bytes body) const {
  // body_len is passed along with body, so the generic helper sees both the declared length and
  // the bytes supplied, and reports problems as partial_result.body_bytes.
  return record::to_vec_with_part(*this, body_len, body, "partial_result.body_bytes");
}

// ---- PressureMetadata ----

expected<PressureMetadata, QorvError> PressureMetadata::parse(Bytes b) {
  // Offsets are 0, 8, pressure_level at 16, 18, 20 and flags at 24. The record keeps no member for
  // the word at 28.
  QORV_TRY(record::min_len(b, size));
  const PressureMetadata m{load_u64(b, 0),  load_u64(b, 8),  load_u16(b, 16),
                           load_u16(b, 18), load_u32(b, 20), load_u32(b, 24)};
  QORV_TRY(record::flag_mask(m.pressure_flags, flags_mask));
  // The reserved word is read straight from the span. to_bytes never stores it, so the zeroed
  // array leaves it zero.
  QORV_TRY(record::reserved_zero(load_u32(b, 28), "pressure.reserved"));
  return m;
}

expected<std::array<std::uint8_t, 32>, QorvError> PressureMetadata::to_bytes() const {
  QORV_TRY(record::flag_mask(pressure_flags, flags_mask));
  std::array<std::uint8_t, size> out{};
  store_u64(out, 0, pressure_value_0);
  store_u64(out, 8, pressure_value_8);
  store_u16(out, 16, pressure_level);
  store_u16(out, 18, pressure_value_18);
  store_u32(out, 20, pressure_value_20);
  store_u32(out, 24, pressure_flags);
  return out;  // bytes 28..31 reserved
}

// ---- CapabilityMetadata ----

expected<CapabilityMetadata, QorvError> CapabilityMetadata::parse(Bytes b) {
  // capability_count is at 2, body_len at 24 and flags at 28; the count later drives the token
  // decoder.
  QORV_TRY(record::min_len(b, size));
  const CapabilityMetadata m{load_u16(b, 0),  load_u16(b, 2),  load_u32(b, 4), load_u64(b, 8),
                             load_u64(b, 16), load_u32(b, 24), load_u32(b, 28)};
  QORV_TRY(record::flag_mask(m.capability_flags, flags_mask));
  return m;
}

expected<WithPart<CapabilityMetadata>, QorvError> CapabilityMetadata::parse_with_body(Bytes bytes) {
  // The header and trailing body are split first, so the token decoder sees exactly the declared
  // body bytes.
  auto parsed =
      record::parse_with_part(bytes, &CapabilityMetadata::body_len, "capability.body_bytes");
  if (!parsed) return parsed;
  // Only the token syntax is checked here; the decoded list is not needed by the caller.
  auto tokens = decode_capability_tokens(parsed->part, parsed->record.capability_count);
  // A token error replaces the parsed record. Because the header's capability_count drives
  // decoding, a count that disagrees with the body fails as FieldLengthMismatch.
  if (!tokens) return unexpected(std::move(tokens).error());
  return parsed;
}

expected<std::array<std::uint8_t, 32>, QorvError> CapabilityMetadata::to_bytes() const {
  QORV_TRY(record::flag_mask(capability_flags, flags_mask));
  std::array<std::uint8_t, size> out{};
  store_u16(out, 0, capability_value_0);
  store_u16(out, 2, capability_count);
  store_u32(out, 4, capability_value_4);
  store_u64(out, 8, capability_value_8);
  store_u64(out, 16, capability_value_16);
  store_u32(out, 24, body_len);
  store_u32(out, 28, capability_flags);
  return out;
}

// ---- RouteHintMetadata ----

expected<RouteHintMetadata, QorvError> RouteHintMetadata::parse(Bytes b) {
  QORV_TRY(record::min_len(b, size));
  // Offsets are 0, 8 (32-bit), 12 and 14 (16-bit), 16 (64-bit), body_len at 24 and flags at 28.
  const RouteHintMetadata m{load_u64(b, 0),  load_u32(b, 8),  load_u16(b, 12), load_u16(b, 14),
                            load_u64(b, 16), load_u32(b, 24), load_u32(b, 28)};
  QORV_TRY(record::flag_mask(m.route_flags, flags_mask));
  return m;
}

expected<WithPart<RouteHintMetadata>, QorvError> RouteHintMetadata::parse_with_body(Bytes bytes) {
  return record::parse_with_part(bytes, &RouteHintMetadata::body_len, "route_hint.body_bytes");
}

expected<std::array<std::uint8_t, 32>, QorvError> RouteHintMetadata::to_bytes() const {
  QORV_TRY(record::flag_mask(route_flags, flags_mask));
  std::array<std::uint8_t, size> out{};
  store_u64(out, 0, operation_id);
  store_u32(out, 8, route_value_8);
  store_u16(out, 12, route_value_12);
  store_u16(out, 14, route_value_14);
  store_u64(out, 16, route_value_16);
  store_u32(out, 24, body_len);
  store_u32(out, 28, route_flags);
  return out;
}

// ---- TraceContextMetadata ----

expected<TraceContextMetadata, QorvError> TraceContextMetadata::parse(Bytes bytes) {
  auto l = parse_tagged(bytes, flags_mask);
  if (!l) return unexpected(std::move(l).error());
  return TraceContextMetadata{l->value_0,  l->value_8, l->value_16, l->value_20,
                              l->value_24, l->flags,   l->part_len};
}

expected<WithPart<TraceContextMetadata>, QorvError> TraceContextMetadata::parse_with_body(
    Bytes bytes) {
  return record::parse_with_part(bytes, &TraceContextMetadata::body_len,
                                 "trace_context.body_bytes");
}

expected<std::array<std::uint8_t, 32>, QorvError> TraceContextMetadata::to_bytes() const {
  // trace_id goes to 0, span_id to 8, trace_flags to the 16-bit slot at 26 and body_len to 28.
  return write_tagged(
      {trace_id, span_id, trace_value_16, trace_value_20, trace_value_24, trace_flags, body_len},
      flags_mask);
}

// ---- ResultDropReasonMetadata ----

expected<ResultDropReasonMetadata, QorvError> ResultDropReasonMetadata::parse(Bytes bytes) {
  // It shares the CANCEL/ABORT layout and differs only in the reserved field's error name.
  auto l = parse_operation_drop(bytes, "result_drop_reason.reserved");
  if (!l) return unexpected(std::move(l).error());
  return ResultDropReasonMetadata{l->value_0,      l->value_8, l->value_16,
                                  l->runtime_role, l->flags,   l->diagnostic_len};
}

expected<WithPart<ResultDropReasonMetadata>, QorvError>
ResultDropReasonMetadata::parse_with_diagnostics(Bytes bytes) {
  return record::parse_with_part(bytes, &ResultDropReasonMetadata::diagnostic_len,
                                 "result_drop_reason.diagnostic_bytes");
}

expected<std::array<std::uint8_t, 32>, QorvError> ResultDropReasonMetadata::to_bytes() const {
  // drop_reason_code goes into the 16-bit slot at 16.
  return write_operation_drop(
      {operation_id, drop_value_8, drop_reason_code, runtime_role, drop_flags, diagnostic_len});
}

expected<std::vector<std::uint8_t>, QorvError> ResultDropReasonMetadata::to_vec_with_diagnostics(
    Bytes diagnostics) const {
  // diagnostic_len is passed with the diagnostics, so the helper can relate the declared length to
  // the bytes supplied.
  return record::to_vec_with_part(*this, diagnostic_len, diagnostics,
                                  "result_drop_reason.diagnostic_bytes");
}

// ---- RecoverableErrorMetadata ----

expected<RecoverableErrorMetadata, QorvError> RecoverableErrorMetadata::parse(Bytes b) {
  QORV_TRY(record::min_len(b, size));
  // There are ten fields: error_scope is 32-bit at 4, flags are a single byte at 11 and
  // diagnostic_len is at 28.
  const RecoverableErrorMetadata m{
      load_u32(b, 0),  load_u32(b, 4),  load_u16(b, 8),  load_u8(b, 10),  load_u8(b, 11),
      load_u32(b, 12), load_u32(b, 16), load_u32(b, 20), load_u32(b, 24), load_u32(b, 28)};
  QORV_TRY(record::flag_mask(m.recoverable_flags, flags_mask));
  // The flags are checked before error_scope, so with both invalid the flag error is reported.
  QORV_TRY(record::enum_max(m.error_scope, error_scope_max, "error_scope"));
  return m;
}

expected<WithPart<RecoverableErrorMetadata>, QorvError>
RecoverableErrorMetadata::parse_with_diagnostics(Bytes bytes) {
  return record::parse_with_part(bytes, &RecoverableErrorMetadata::diagnostic_len,
                                 "recoverable_error.diagnostic_bytes");
}

expected<std::array<std::uint8_t, 32>, QorvError> RecoverableErrorMetadata::to_bytes() const {
  // Only the flags are checked before writing.
  QORV_TRY(record::flag_mask(recoverable_flags, flags_mask));
  std::array<std::uint8_t, size> out{};
  store_u32(out, 0, recoverable_value_0);
  store_u32(out, 4, error_scope);
  store_u16(out, 8, recoverable_value_8);
  store_u8(out, 10, recoverable_value_10);
  store_u8(out, 11, recoverable_flags);
  store_u32(out, 12, recoverable_value_12);
  store_u32(out, 16, recoverable_value_16);
  store_u32(out, 20, recoverable_value_20);
  store_u32(out, 24, recoverable_value_24);
  store_u32(out, 28, diagnostic_len);
  return out;
}

// ---- RetryAfterMetadata ----

expected<RetryAfterMetadata, QorvError> RetryAfterMetadata::parse(Bytes b) {
  QORV_TRY(record::min_len(b, size));
  // The 8-bit retry_flags byte is at 27, right after an 8-bit value at 26, and diagnostic_len is
  // at 28.
  const RetryAfterMetadata m{load_u64(b, 0),  load_u64(b, 8), load_u32(b, 16), load_u32(b, 20),
                             load_u16(b, 24), load_u8(b, 26), load_u8(b, 27),  load_u32(b, 28)};
  QORV_TRY(record::flag_mask(m.retry_flags, flags_mask));
  return m;
}

expected<WithPart<RetryAfterMetadata>, QorvError> RetryAfterMetadata::parse_with_diagnostics(
    Bytes bytes) {
  return record::parse_with_part(bytes, &RetryAfterMetadata::diagnostic_len,
                                 "retry_after.diagnostic_bytes");
}

expected<std::array<std::uint8_t, 32>, QorvError> RetryAfterMetadata::to_bytes() const {
  QORV_TRY(record::flag_mask(retry_flags, flags_mask));
  std::array<std::uint8_t, size> out{};
  store_u64(out, 0, retry_value_0);
  store_u64(out, 8, retry_value_8);
  store_u32(out, 16, retry_value_16);
  store_u32(out, 20, retry_value_20);
  store_u16(out, 24, retry_value_24);
  store_u8(out, 26, retry_value_26);
  store_u8(out, 27, retry_flags);
  store_u32(out, 28, diagnostic_len);
  return out;
}

// ---- FlowUpdateMetadata ----

expected<FlowUpdateMetadata, QorvError> FlowUpdateMetadata::parse(Bytes b) {
  QORV_TRY(record::min_len(b, size));
  // The reserved byte 3 and bytes 10..11 are checked before the fields are loaded and before any
  // flag or enum check, so a non-zero reserved byte is reported first.
  QORV_TRY(record::reserved_zero(load_u8(b, 3), "flow_update.reserved0"));
  QORV_TRY(record::reserved_zero(load_u16(b, 10), "flow_update.reserved1"));
  // scope_kind, update_reason and backpressure_level are single bytes at 0, 1 and 2. Three 16-bit
  // scope values follow at 4, 6 and 8, then operation_id at 12, retry_after_ms at 20, a value at
  // 24 and flags at 28.
  const FlowUpdateMetadata m{load_u8(b, 0),   load_u8(b, 1),  load_u8(b, 2),   load_u16(b, 4),
                             load_u16(b, 6),  load_u16(b, 8), load_u64(b, 12), load_u32(b, 20),
                             load_u32(b, 24), load_u32(b, 28)};
  QORV_TRY(record::flag_mask(m.flow_flags, flags_mask));
  // scope_operation serves as the upper bound for scope_kind.
  QORV_TRY(record::enum_max(m.scope_kind, scope_operation, "scope_kind"));
  QORV_TRY(record::enum_max(m.update_reason, update_reason_max, "update_reason"));
  QORV_TRY(record::enum_max(m.backpressure_level, backpressure_level_max, "backpressure_level"));
  return m;
}

expected<std::array<std::uint8_t, 32>, QorvError> FlowUpdateMetadata::to_bytes() const {
  // The enum fields are not checked here, only the flags; the zeroed array keeps both reserved
  // areas zero.
  QORV_TRY(record::flag_mask(flow_flags, flags_mask));
  std::array<std::uint8_t, size> out{};
  store_u8(out, 0, scope_kind);
  store_u8(out, 1, update_reason);
  store_u8(out, 2, backpressure_level);
  store_u16(out, 4, connection_scope_value);
  store_u16(out, 6, session_scope_value);
  store_u16(out, 8, operation_scope_value);
  store_u64(out, 12, operation_id);
  store_u32(out, 20, retry_after_ms);
  store_u32(out, 24, flow_value_24);
  store_u32(out, 28, flow_flags);
  return out;  // byte 3 and bytes 10..11 reserved
}

}  // namespace qorv
