/*
 * Parses, validates and encodes the three data-plane metadata records at fixed byte offsets. Each
 * `parse` checks the length, loads every stored field from its offset, then checks the reserved
 * bytes, the flag masks, the enumerations and last `validate_payload_shape`, returning the first
 * error met. Each `write` checks the destination length, the flag masks and the payload shape
 * before the anonymous `encode` writes every field and zero to each reserved field. `to_bytes`
 * fills a zeroed array through `write`. RESULT_HINT has no masks or shape rule, so its `to_bytes`
 * encodes without checks.
 */
#include "core/submit.hpp"

#include "core/bytes.hpp"
#include "core/record_support.hpp"

namespace qorv {
namespace {

using record::Check;
using Bytes = std::span<const std::uint8_t>;
using Out = std::span<std::uint8_t>;

// Used by both `parse` and `write`, so both reject the same bits outside each mask; submit flags
// are checked before the payload shape flags, and the first failure is returned.
Check submit_flag_masks(const FrameSubmitMetadata& m) {
  QORV_TRY(record::flag_mask(m.submit_flags, kSubmitFlagsMask));
  QORV_TRY(record::flag_mask(m.payload_shape_flags, kPayloadShapeFlagsMask));
  return {};
}

// Assumes `out` holds at least 72 bytes: callers check with `dest_len` first. The offsets here
// must match those `parse` loads from, or a written record reads back with fields swapped.
void encode(const FrameSubmitMetadata& m, Out out) {
  store_u64(out, 0, m.tile_value_0);
  store_u16(out, 8, m.tile_value_8);
  store_u16(out, 10, m.tile_value_10);
  store_u8(out, 12, m.submit_value_12);
  store_u8(out, 13, m.input_profile);
  store_u8(out, 14, m.tile_index_mode);
  store_u8(out, 15, 0);  // reserved0
  store_u32(out, 16, m.submit_value_16);
  store_u32(out, 20, m.submit_value_20);
  store_u32(out, 24, m.tile_value_24);
  store_u32(out, 28, m.tile_value_28);
  store_u32(out, 32, m.tile_value_32);
  store_u32(out, 36, 0);  // reserved1
  store_u64(out, 40, m.operation_id);
  store_u32(out, 48, 0);  // reserved2
  store_u8(out, 52, m.submit_mode);
  store_u8(out, 53, m.submit_flags);
  store_u8(out, 54, m.loss_tolerance_policy);
  store_u8(out, 55, 0);  // reserved3
  store_u64(out, 56, m.submit_value_56);
  store_u32(out, 64, m.payload_shape_flags);
  store_u16(out, 68, m.submit_value_68);
  store_u16(out, 70, 0);  // reserved4
}

// The three masks of RESULT_PUSH, checked in this order by both `parse` and `write`.
Check result_flag_masks(const ResultPushMetadata& m) {
  QORV_TRY(record::flag_mask(m.result_flags, kResultFlagsMask));
  QORV_TRY(record::flag_mask(m.result_aux_flags, kResultAuxFlagsMask));
  QORV_TRY(record::flag_mask(m.payload_shape_flags, kPayloadShapeFlagsMask));
  return {};
}

// Bytes 28 to 43 are two reserved 64-bit words, both written as zero.
void encode(const ResultPushMetadata& m, Out out) {
  store_u16(out, 0, m.result_value_0);
  store_u16(out, 2, m.result_flags);
  store_u16(out, 4, m.tile_value_4);
  store_u16(out, 6, m.tile_count);
  store_u16(out, 8, m.result_value_8);
  store_u16(out, 10, 0);  // reserved0
  store_u16(out, 12, m.result_value_12);
  store_u16(out, 14, m.result_value_14);
  store_u16(out, 16, m.result_value_16);
  store_u16(out, 18, 0);  // reserved1
  store_u64(out, 20, m.tile_value_20);
  store_u64(out, 28, 0);  // reserved2
  store_u64(out, 36, 0);  // reserved3
  store_u8(out, 44, m.result_class);
  store_u8(out, 45, m.result_aux_flags);
  store_u16(out, 46, 0);  // reserved4
  store_u32(out, 48, m.reused_frame_id);
  store_u16(out, 52, m.covered_tiles);
  store_u16(out, 54, m.dropped_tiles);
  store_u32(out, 56, m.payload_shape_flags);
  store_u16(out, 60, m.result_value_60);
  store_u16(out, 62, 0);  // reserved5
}

// Writes all four 32-bit fields with no checks and no reserved bytes, which is why
// `ResultHintMetadata::to_bytes` cannot fail.
void encode(const ResultHintMetadata& m, Out out) {
  store_u32(out, 0, m.result_hint_budget_policy);
  store_u32(out, 4, m.result_hint_congestion_state);
  store_u32(out, 8, m.result_hint_reason);
  store_u32(out, 12, m.result_hint_value_12);
}

}  // namespace

// ---- FRAME_SUBMIT ----

expected<FrameSubmitMetadata, QorvError> FrameSubmitMetadata::parse(Bytes bytes) {
  // Every load below reads an offset under 72, so once this length check passes, no load can run
  // past the input.
  QORV_TRY(record::min_len(bytes, size));
  FrameSubmitMetadata m;
  m.tile_value_0 = load_u64(bytes, 0);
  m.tile_value_8 = load_u16(bytes, 8);
  m.tile_value_10 = load_u16(bytes, 10);
  m.submit_value_12 = load_u8(bytes, 12);
  m.input_profile = load_u8(bytes, 13);
  m.tile_index_mode = load_u8(bytes, 14);
  m.submit_value_16 = load_u32(bytes, 16);
  m.submit_value_20 = load_u32(bytes, 20);
  m.tile_value_24 = load_u32(bytes, 24);
  m.tile_value_28 = load_u32(bytes, 28);
  m.tile_value_32 = load_u32(bytes, 32);
  m.operation_id = load_u64(bytes, 40);
  m.submit_mode = load_u8(bytes, 52);
  m.submit_flags = load_u8(bytes, 53);
  m.loss_tolerance_policy = load_u8(bytes, 54);
  m.submit_value_56 = load_u64(bytes, 56);
  m.payload_shape_flags = load_u32(bytes, 64);
  m.submit_value_68 = load_u16(bytes, 68);

  // The struct has no field for reserved bytes, so they are checked here in the raw input, after
  // all fields are loaded.
  QORV_TRY(record::reserved_zero(load_u8(bytes, 15), "frame_submit.reserved0"));
  QORV_TRY(record::reserved_zero(load_u32(bytes, 36), "frame_submit.reserved1"));
  QORV_TRY(record::reserved_zero(load_u32(bytes, 48), "frame_submit.reserved2"));
  QORV_TRY(record::reserved_zero(load_u8(bytes, 55), "frame_submit.reserved3"));
  QORV_TRY(record::reserved_zero(load_u16(bytes, 70), "frame_submit.reserved4"));
  QORV_TRY(submit_flag_masks(m));
  // Upper bounds are inclusive: `input_profile` 2 passes and 3 fails.
  QORV_TRY(record::enum_max(m.input_profile, 2, "input_profile"));
  QORV_TRY(record::enum_max(m.tile_index_mode, 3, "tile_index_mode"));
  QORV_TRY(record::enum_max(m.submit_mode, 2, "submit_mode"));
  // 255 is allowed on its own, outside the range 0..3, so the range check is skipped only for that
  // value.
  if (m.loss_tolerance_policy != kLossToleranceUnbounded) {
    QORV_TRY(record::enum_max(m.loss_tolerance_policy, 3, "loss_tolerance_policy"));
  }
  // Runs after all the other checks, so a record that breaks both a mask and the payload shape
  // reports the mask error.
  QORV_TRY(m.validate_payload_shape());
  return m;
}

expected<void, QorvError> FrameSubmitMetadata::validate_payload_shape() const {
  // Because `write` also runs this check, a zero operation id can be neither parsed nor written.
  QORV_TRY(record::require(operation_id != 0, "FRAME_SUBMIT operation_id must not be zero"));
  if (!is_tensor()) {
    // Only these fields must be zero for a non-tensor payload; `tile_index_mode` and the
    // `submit_value_*` fields may hold anything.
    const bool tile_fields_clear = tile_value_0 == 0 && tile_value_8 == 0 && tile_value_10 == 0 &&
                                   tile_value_24 == 0 && tile_value_28 == 0 && tile_value_32 == 0 &&
                                   input_profile == 0;
    QORV_TRY(record::require(tile_fields_clear,
                             "non-tensor FRAME_SUBMIT must clear tensor tile fields"));
  }
  return {};
}

expected<void, QorvError> FrameSubmitMetadata::write(Out out) const {
  // The destination is checked first, so a short buffer is reported before any field error, and
  // nothing is written unless every check passes.
  QORV_TRY(record::dest_len(out, size));
  QORV_TRY(submit_flag_masks(*this));
  QORV_TRY(validate_payload_shape());
  encode(*this, out);
  return {};
}

expected<std::array<std::uint8_t, FrameSubmitMetadata::size>, QorvError>
FrameSubmitMetadata::to_bytes() const {
  // Zeroed first; on failure the array is dropped and only the error is returned.
  std::array<std::uint8_t, size> out{};
  QORV_TRY(write(out));
  return out;
}

// ---- RESULT_PUSH ----

expected<ResultPushMetadata, QorvError> ResultPushMetadata::parse(Bytes bytes) {
  QORV_TRY(record::min_len(bytes, size));
  ResultPushMetadata m;
  m.result_value_0 = load_u16(bytes, 0);
  m.result_flags = load_u16(bytes, 2);
  m.tile_value_4 = load_u16(bytes, 4);
  m.tile_count = load_u16(bytes, 6);
  m.result_value_8 = load_u16(bytes, 8);
  m.result_value_12 = load_u16(bytes, 12);
  m.result_value_14 = load_u16(bytes, 14);
  m.result_value_16 = load_u16(bytes, 16);
  m.tile_value_20 = load_u64(bytes, 20);
  m.result_class = load_u8(bytes, 44);
  m.result_aux_flags = load_u8(bytes, 45);
  m.reused_frame_id = load_u32(bytes, 48);
  m.covered_tiles = load_u16(bytes, 52);
  m.dropped_tiles = load_u16(bytes, 54);
  m.payload_shape_flags = load_u32(bytes, 56);
  m.result_value_60 = load_u16(bytes, 60);

  QORV_TRY(record::reserved_zero(load_u16(bytes, 10), "result_push.reserved0"));
  QORV_TRY(record::reserved_zero(load_u16(bytes, 18), "result_push.reserved1"));
  QORV_TRY(record::reserved_zero(load_u64(bytes, 28), "result_push.reserved2"));
  QORV_TRY(record::reserved_zero(load_u64(bytes, 36), "result_push.reserved3"));
  QORV_TRY(record::reserved_zero(load_u16(bytes, 46), "result_push.reserved4"));
  QORV_TRY(record::reserved_zero(load_u16(bytes, 62), "result_push.reserved5"));
  QORV_TRY(result_flag_masks(m));
  // Only the class is range-checked; the other enumerated bits are covered by the masks above.
  QORV_TRY(record::enum_max(m.result_class, 3, "result_class"));
  QORV_TRY(m.validate_payload_shape());
  return m;
}

expected<void, QorvError> ResultPushMetadata::validate_payload_shape() const {
  // Stale comes from class 2 or flag bit 0. For example, class 0 with flags 0x1 and
  // `reused_frame_id` 0 fails, and so does class 0 with flags 0 and `reused_frame_id` 5.
  QORV_TRY(record::require(is_stale() == (reused_frame_id != 0),
                           "RESULT_PUSH stale semantics and reused_frame_id must agree"));
  // The early return limits the partial and coverage rules below to tensor results.
  if (!is_tensor()) {
    const bool coverage_clear = tile_value_4 == 0 && tile_count == 0 && tile_value_20 == 0 &&
                                covered_tiles == 0 && dropped_tiles == 0;
    QORV_TRY(record::require(coverage_clear,
                             "non-tensor RESULT_PUSH must clear tensor coverage fields"));
    return {};
  }
  // Partial comes from class 1 or flag bit 2; either one needs a non-zero `dropped_tiles`.
  QORV_TRY(record::require(!is_partial() || dropped_tiles != 0,
                           "partial RESULT_PUSH must report dropped tiles"));
  // Summed in 32 bits: two 16-bit counts cannot wrap there, so 0xFFFF + 1 never equals 0.
  const std::uint32_t reported = std::uint32_t{covered_tiles} + std::uint32_t{dropped_tiles};
  // For example, `tile_count` 10 with 7 covered and 3 dropped passes, while 7 covered and 2
  // dropped fails.
  QORV_TRY(record::require(covered_tiles <= tile_count && reported == tile_count,
                           "RESULT_PUSH coverage must equal tile_count"));
  return {};
}

expected<void, QorvError> ResultPushMetadata::write(Out out) const {
  QORV_TRY(record::dest_len(out, size));
  QORV_TRY(result_flag_masks(*this));
  QORV_TRY(validate_payload_shape());
  encode(*this, out);
  return {};
}

expected<std::array<std::uint8_t, ResultPushMetadata::size>, QorvError>
ResultPushMetadata::to_bytes() const {
  // Same as the submit form: the zeroed array is returned only when `write` succeeds.
  std::array<std::uint8_t, size> out{};
  QORV_TRY(write(out));
  return out;
}

// ---- RESULT_HINT ----

expected<ResultHintMetadata, QorvError> ResultHintMetadata::parse(Bytes bytes) {
  QORV_TRY(record::min_len(bytes, size));
  ResultHintMetadata m;
  m.result_hint_budget_policy = load_u32(bytes, 0);
  m.result_hint_congestion_state = load_u32(bytes, 4);
  m.result_hint_reason = load_u32(bytes, 8);
  m.result_hint_value_12 = load_u32(bytes, 12);
  // Checked in field order, so the first out-of-range field gives the error;
  // `result_hint_value_12` is not checked.
  QORV_TRY(record::enum_max(m.result_hint_budget_policy, 4, "result_hint_budget_policy"));
  QORV_TRY(record::enum_max(m.result_hint_congestion_state, 3, "result_hint_congestion_state"));
  QORV_TRY(record::enum_max(m.result_hint_reason, 4, "result_hint_reason"));
  return m;
}

expected<std::array<std::uint8_t, ResultHintMetadata::size>, QorvError>
ResultHintMetadata::to_bytes() const {
  std::array<std::uint8_t, size> out{};
  // No validation runs here, so values that `parse` would reject are encoded as they are.
  encode(*this, out);
  return out;
}

}  // namespace qorv
