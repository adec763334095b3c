// Metadata records of the runtime control frames (CANCEL and ABORT through RETRY_AFTER) and of
// FLOW_UPDATE.
//
// Each record is a plain value with its wire field names. `parse` reads the fixed record from the
// front of a buffer (extra bytes are ignored) and runs the record's checks in its own order; the
// combined forms (`parse_with_diagnostics`, `parse_with_body`) additionally require the buffer to
// be exactly the record followed by its declared variable part and hand back a view of that part.
// Writers re-check only the rules stated for them (mostly the flag mask) and always write reserved
// fields as zero. Reserved fields are therefore not members: a parsed record has them zero by
// construction.
//
// Twin layouts (CANCEL/ABORT and RESULT_DROP_REASON, SUPERSEDE and TRACE_CONTEXT, BUDGET_UPDATE and
// PARTIAL_RESULT) are separate records with their own field names; they share their byte layout
// code in the implementation only.
//
// Pure functions on values, no allocation except the `to_vec_*` writers; any thread. Nothing here
// blocks or can be cancelled.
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

// CANCEL (48) and ABORT (49).
struct ControlRequestMetadata {
  static constexpr std::size_t size = 32;
  static constexpr std::uint8_t flags_mask = 0x3;

  std::uint64_t operation_id = 0;
  std::uint64_t control_value_8 = 0;
  std::uint16_t control_value_16 = 0;
  std::uint8_t runtime_role = 0;  // 0..7, enforced by the runtime's senders, not here
  std::uint8_t control_flags = 0;
  std::uint32_t diagnostic_len = 0;

  // Flags, then the reserved word at 24..31 ("control_request.reserved").
  static expected<ControlRequestMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // Record followed by exactly `diagnostic_len` bytes ("control_request.diagnostic_bytes").
  static expected<WithPart<ControlRequestMetadata>, QorvError> parse_with_diagnostics(
      std::span<const std::uint8_t> bytes);
  // Re-checks the flag mask.
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const ControlRequestMetadata&, const ControlRequestMetadata&) = default;
};

// PRIORITY_UPDATE (50), DEADLINE (51) and EXPIRE_AT (52).
struct SchedulingMetadata {
  static constexpr std::size_t size = 32;
  static constexpr std::uint32_t flags_mask = 0x3;
  static constexpr std::uint32_t expire_valid = 0x1;  // bit of `scheduling_flags`

  std::uint64_t operation_id = 0;
  std::uint64_t scheduling_value_8 = 0;
  std::uint32_t priority = 0;
  std::uint64_t deadline_unix_ms = 0;  // at the unaligned offset 20
  std::uint32_t scheduling_flags = 0;

  static expected<SchedulingMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const SchedulingMetadata&, const SchedulingMetadata&) = default;
};

// SUPERSEDE (53).
struct SupersedeMetadata {
  static constexpr std::size_t size = 32;
  static constexpr std::uint16_t flags_mask = 0x1;

  std::uint64_t operation_id = 0;
  std::uint64_t supersede_value_8 = 0;
  std::uint32_t supersede_value_16 = 0;
  std::uint32_t supersede_value_20 = 0;
  std::uint16_t supersede_value_24 = 0;
  std::uint16_t supersede_flags = 0;
  std::uint32_t diagnostic_len = 0;

  static expected<SupersedeMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // "supersede.diagnostic_bytes".
  static expected<WithPart<SupersedeMetadata>, QorvError> parse_with_diagnostics(
      std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const SupersedeMetadata&, const SupersedeMetadata&) = default;
};

// BUDGET_UPDATE (54); 40 bytes.
struct BudgetMetadata {
  static constexpr std::size_t size = 40;
  static constexpr std::uint32_t flags_mask = 0x3;

  std::uint64_t operation_id = 0;
  std::uint64_t budget_value_8 = 0;
  std::uint64_t budget_value_16 = 0;
  std::uint32_t budget_value_24 = 0;
  std::uint32_t budget_value_28 = 0;
  std::uint32_t budget_value_32 = 0;
  std::uint32_t budget_flags = 0;

  static expected<BudgetMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const BudgetMetadata&, const BudgetMetadata&) = default;
};

// PROGRESS (55).
struct ProgressMetadata {
  static constexpr std::size_t size = 32;
  static constexpr std::uint16_t percent_max = 10000;
  static constexpr std::uint16_t percent_unknown = 0xFFFF;

  std::uint64_t operation_id = 0;
  std::uint64_t progress_value_8 = 0;
  std::uint16_t progress_value_16 = 0;
  std::uint16_t percent_x100 = 0;  // hundredths of a percent, or `percent_unknown`
  std::uint32_t progress_value_20 = 0;
  std::uint32_t progress_value_24 = 0;
  std::uint32_t body_len = 0;

  // No flags; the only check is the `percent_x100` range.
  static expected<ProgressMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // "progress.body_bytes".
  static expected<WithPart<ProgressMetadata>, QorvError> parse_with_body(
      std::span<const std::uint8_t> bytes);
  // Re-checks the `percent_x100` range.
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const ProgressMetadata&, const ProgressMetadata&) = default;
};

// PARTIAL_RESULT (56); 40 bytes.
struct PartialResultMetadata {
  static constexpr std::size_t size = 40;
  static constexpr std::uint32_t flags_mask = 0x3;
  static constexpr std::uint32_t object_reference = 0x2;  // bit of `partial_flags`

  std::uint64_t operation_id = 0;
  std::uint64_t partial_value_8 = 0;
  std::uint64_t object_id = 0;
  std::uint32_t partial_value_24 = 0;
  std::uint32_t partial_value_28 = 0;
  std::uint32_t body_len = 0;
  std::uint32_t partial_flags = 0;

  static expected<PartialResultMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // "partial_result.body_bytes".
  static expected<WithPart<PartialResultMetadata>, QorvError> parse_with_body(
      std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;
  // `body` must be exactly `body_len` bytes (checked before the flags); returns record + body.
  expected<std::vector<std::uint8_t>, QorvError> to_vec_with_body(
      std::span<const std::uint8_t> body) const;

  friend bool operator==(const PartialResultMetadata&, const PartialResultMetadata&) = default;
};

// BACKPRESSURE (57) and CREDIT_UPDATE (58).
struct PressureMetadata {
  static constexpr std::size_t size = 32;
  static constexpr std::uint32_t flags_mask = 0x3;

  std::uint64_t pressure_value_0 = 0;
  std::uint64_t pressure_value_8 = 0;
  std::uint16_t pressure_level = 0;  // BACKPRESSURE needs 1..3, enforced by the runtime
  std::uint16_t pressure_value_18 = 0;
  std::uint32_t pressure_value_20 = 0;
  std::uint32_t pressure_flags = 0;

  // Flags, then the reserved word at 28..31 ("pressure.reserved").
  static expected<PressureMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const PressureMetadata&, const PressureMetadata&) = default;
};

// CAPABILITY_NEGOTIATION (59) and DEGRADE_PROFILE (60). The body is a capability token list.
struct CapabilityMetadata {
  static constexpr std::size_t size = 32;
  static constexpr std::uint32_t flags_mask = 0x3;

  std::uint16_t capability_value_0 = 0;
  std::uint16_t capability_count = 0;  // number of tokens in the body
  std::uint32_t capability_value_4 = 0;
  std::uint64_t capability_value_8 = 0;
  std::uint64_t capability_value_16 = 0;
  std::uint32_t body_len = 0;
  std::uint32_t capability_flags = 0;

  static expected<CapabilityMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // "capability.body_bytes"; then the body must decode as `capability_count` tokens (syntax and
  // order only: whether the tokens are registered is the receiver's business).
  static expected<WithPart<CapabilityMetadata>, QorvError> parse_with_body(
      std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const CapabilityMetadata&, const CapabilityMetadata&) = default;
};

// ROUTE_HINT (61) and EXECUTION_HINT (62).
struct RouteHintMetadata {
  static constexpr std::size_t size = 32;
  static constexpr std::uint32_t flags_mask = 0x3;

  std::uint64_t operation_id = 0;
  std::uint32_t route_value_8 = 0;
  std::uint16_t route_value_12 = 0;
  std::uint16_t route_value_14 = 0;
  std::uint64_t route_value_16 = 0;
  std::uint32_t body_len = 0;
  std::uint32_t route_flags = 0;

  static expected<RouteHintMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // "route_hint.body_bytes".
  static expected<WithPart<RouteHintMetadata>, QorvError> parse_with_body(
      std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const RouteHintMetadata&, const RouteHintMetadata&) = default;
};

// TRACE_CONTEXT (63). Same byte layout as SUPERSEDE, wider flag mask.
struct TraceContextMetadata {
  static constexpr std::size_t size = 32;
  static constexpr std::uint16_t flags_mask = 0x3;

  std::uint64_t trace_id = 0;
  std::uint64_t span_id = 0;
  std::uint32_t trace_value_16 = 0;
  std::uint32_t trace_value_20 = 0;
  std::uint16_t trace_value_24 = 0;
  std::uint16_t trace_flags = 0;
  std::uint32_t body_len = 0;

  static expected<TraceContextMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // "trace_context.body_bytes".
  static expected<WithPart<TraceContextMetadata>, QorvError> parse_with_body(
      std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const TraceContextMetadata&, const TraceContextMetadata&) = default;
};

// RESULT_DROP_REASON (64). Same byte layout as CANCEL/ABORT.
struct ResultDropReasonMetadata {
  static constexpr std::size_t size = 32;
  static constexpr std::uint8_t flags_mask = 0x3;

  std::uint64_t operation_id = 0;
  std::uint64_t drop_value_8 = 0;
  std::uint16_t drop_reason_code = 0;
  std::uint8_t runtime_role = 0;
  std::uint8_t drop_flags = 0;
  std::uint32_t diagnostic_len = 0;

  // Flags, then the reserved word at 24..31 ("result_drop_reason.reserved").
  static expected<ResultDropReasonMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // "result_drop_reason.diagnostic_bytes".
  static expected<WithPart<ResultDropReasonMetadata>, QorvError> parse_with_diagnostics(
      std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;
  // `diagnostics` must be exactly `diagnostic_len` bytes (checked before the flags).
  expected<std::vector<std::uint8_t>, QorvError> to_vec_with_diagnostics(
      std::span<const std::uint8_t> diagnostics) const;

  friend bool operator==(const ResultDropReasonMetadata&,
                         const ResultDropReasonMetadata&) = default;
};

// ERROR_RECOVERABLE (72).
struct RecoverableErrorMetadata {
  static constexpr std::size_t size = 32;
  static constexpr std::uint8_t flags_mask = 0x3;
  static constexpr std::uint32_t error_scope_max = 2;

  std::uint32_t recoverable_value_0 = 0;
  std::uint32_t error_scope = 0;
  std::uint16_t recoverable_value_8 = 0;
  std::uint8_t recoverable_value_10 = 0;
  std::uint8_t recoverable_flags = 0;
  std::uint32_t recoverable_value_12 = 0;
  std::uint32_t recoverable_value_16 = 0;
  std::uint32_t recoverable_value_20 = 0;  // the header frame id when the record is sent
  std::uint32_t recoverable_value_24 = 0;
  std::uint32_t diagnostic_len = 0;

  // Flags, then `error_scope` 0..2.
  static expected<RecoverableErrorMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // "recoverable_error.diagnostic_bytes".
  static expected<WithPart<RecoverableErrorMetadata>, QorvError> parse_with_diagnostics(
      std::span<const std::uint8_t> bytes);
  // Re-checks the flag mask only (not `error_scope`).
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const RecoverableErrorMetadata&,
                         const RecoverableErrorMetadata&) = default;
};

// RETRY_AFTER (73).
struct RetryAfterMetadata {
  static constexpr std::size_t size = 32;
  static constexpr std::uint8_t flags_mask = 0x3;

  std::uint64_t retry_value_0 = 0;
  std::uint64_t retry_value_8 = 0;
  std::uint32_t retry_value_16 = 0;
  std::uint32_t retry_value_20 = 0;
  std::uint16_t retry_value_24 = 0;
  std::uint8_t retry_value_26 = 0;
  std::uint8_t retry_flags = 0;
  std::uint32_t diagnostic_len = 0;

  static expected<RetryAfterMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // "retry_after.diagnostic_bytes".
  static expected<WithPart<RetryAfterMetadata>, QorvError> parse_with_diagnostics(
      std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const RetryAfterMetadata&, const RetryAfterMetadata&) = default;
};

// FLOW_UPDATE (23). Which scope values must be zero and when the operation id is required are
// routing rules checked against the frame header by the connection lifecycle, not by `parse`.
struct FlowUpdateMetadata {
  static constexpr std::size_t size = 32;
  static constexpr std::uint32_t flags_mask = 0xF;
  static constexpr std::uint32_t retry_after_valid = 0x2;  // bit of `flow_flags`
  static constexpr std::uint8_t scope_connection = 0;
  static constexpr std::uint8_t scope_session = 1;
  static constexpr std::uint8_t scope_operation = 2;
  static constexpr std::uint8_t update_reason_max = 4;
  static constexpr std::uint8_t backpressure_level_max = 3;

  std::uint8_t scope_kind = 0;
  std::uint8_t update_reason = 0;
  std::uint8_t backpressure_level = 0;
  std::uint16_t connection_scope_value = 0;
  std::uint16_t session_scope_value = 0;
  std::uint16_t operation_scope_value = 0;
  std::uint64_t operation_id = 0;  // at the unaligned offset 12
  std::uint32_t retry_after_ms = 0;
  std::uint32_t flow_value_24 = 0;
  std::uint32_t flow_flags = 0;

  // "flow_update.reserved0", "flow_update.reserved1", `flow_flags`, then `scope_kind`,
  // `update_reason`, `backpressure_level`.
  static expected<FlowUpdateMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // Re-checks `flow_flags` only.
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const FlowUpdateMetadata&, const FlowUpdateMetadata&) = default;
};

}  // namespace qorv
