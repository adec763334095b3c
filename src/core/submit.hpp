// Metadata records of the data plane: FRAME_SUBMIT (one unit of work, opening an operation),
// RESULT_PUSH (its terminal result) and RESULT_HINT (an advisory note from the server).
//
// The submit and result records tie their tensor fields to bit 0 of `payload_shape_flags`: a
// payload that is not a tensor must leave them all zero. `validate_payload_shape` holds those
// rules; `parse` runs it last, after the reserved fields, the flag masks and the enumerations,
// and the writers run it again after the flag masks (enumerations are not re-checked on write).
// Reserved fields are not stored: `parse` checks them in the raw bytes, the writers write zero.
//
// Pure functions on values; any thread. Nothing here blocks or can be cancelled.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "core/expected.hpp"

namespace qorv {

inline constexpr std::uint8_t kSubmitFlagsMask = 0x0F;
inline constexpr std::uint32_t kPayloadShapeFlagsMask = 0x7F;
inline constexpr std::uint32_t kPayloadShapeTensor = 0x01;
inline constexpr std::uint8_t kLossToleranceUnbounded = 255;

// FRAME_SUBMIT (72 bytes; the frame body is the payload).
struct FrameSubmitMetadata {
  static constexpr std::size_t size = 72;

  std::uint64_t tile_value_0 = 0;   // tensor tile field
  std::uint16_t tile_value_8 = 0;   // tensor tile field
  std::uint16_t tile_value_10 = 0;  // tensor tile field
  std::uint8_t submit_value_12 = 0;
  std::uint8_t input_profile = 0;    // 0..2; tensor tile field
  std::uint8_t tile_index_mode = 0;  // 0..3
  // byte 15: reserved0
  std::uint32_t submit_value_16 = 0;
  std::uint32_t submit_value_20 = 0;
  std::uint32_t tile_value_24 = 0;  // tensor tile field
  std::uint32_t tile_value_28 = 0;  // tensor tile field
  std::uint32_t tile_value_32 = 0;  // tensor tile field
  // bytes 36-39: reserved1
  std::uint64_t operation_id = 0;  // non-zero
  // bytes 48-51: reserved2
  std::uint8_t submit_mode = 0;  // 0..2
  std::uint8_t submit_flags = 0;
  std::uint8_t loss_tolerance_policy = 0;  // 0..3 or 255
  // byte 55: reserved3
  std::uint64_t submit_value_56 = 0;
  std::uint32_t payload_shape_flags = 0;
  std::uint16_t submit_value_68 = 0;
  // bytes 70-71: reserved4

  bool is_tensor() const noexcept { return (payload_shape_flags & kPayloadShapeTensor) != 0; }

  static expected<FrameSubmitMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // Non-zero operation id; a non-tensor payload clears every tensor tile field.
  expected<void, QorvError> validate_payload_shape() const;
  // Requires 72 bytes in `out`, then the flag masks, then `validate_payload_shape`.
  expected<void, QorvError> write(std::span<std::uint8_t> out) const;
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const FrameSubmitMetadata&, const FrameSubmitMetadata&) = default;
};

inline constexpr std::uint16_t kResultFlagsMask = 0x7;
inline constexpr std::uint16_t kResultFlagStale = 0x1;
inline constexpr std::uint16_t kResultFlagPartial = 0x4;
inline constexpr std::uint8_t kResultAuxFlagsMask = 0x0F;
inline constexpr std::uint8_t kResultClassPartial = 1;
inline constexpr std::uint8_t kResultClassStale = 2;

// RESULT_PUSH (64 bytes; the frame body is the result).
struct ResultPushMetadata {
  static constexpr std::size_t size = 64;

  std::uint16_t result_value_0 = 0;
  std::uint16_t result_flags = 0;  // bit 0 stale, bit 2 partial
  std::uint16_t tile_value_4 = 0;  // tensor coverage field
  std::uint16_t tile_count = 0;    // tensor coverage field
  std::uint16_t result_value_8 = 0;
  // bytes 10-11: reserved0
  std::uint16_t result_value_12 = 0;
  std::uint16_t result_value_14 = 0;
  std::uint16_t result_value_16 = 0;
  // bytes 18-19: reserved1
  std::uint64_t tile_value_20 = 0;  // tensor coverage field
  // bytes 28-35: reserved2; bytes 36-43: reserved3
  std::uint8_t result_class = 0;  // 0..3; 1 partial, 2 stale
  std::uint8_t result_aux_flags = 0;
  // bytes 46-47: reserved4
  std::uint32_t reused_frame_id = 0;  // non-zero exactly for stale results
  std::uint16_t covered_tiles = 0;    // tensor coverage field
  std::uint16_t dropped_tiles = 0;    // tensor coverage field
  std::uint32_t payload_shape_flags = 0;
  std::uint16_t result_value_60 = 0;
  // bytes 62-63: reserved5

  bool is_tensor() const noexcept { return (payload_shape_flags & kPayloadShapeTensor) != 0; }
  bool is_stale() const noexcept {
    return result_class == kResultClassStale || (result_flags & kResultFlagStale) != 0;
  }
  bool is_partial() const noexcept {
    return result_class == kResultClassPartial || (result_flags & kResultFlagPartial) != 0;
  }

  static expected<ResultPushMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  // Stale agrees with `reused_frame_id`; a non-tensor result clears the coverage fields; a tensor
  // result reports dropped tiles when partial and covers exactly `tile_count` tiles.
  expected<void, QorvError> validate_payload_shape() const;
  // Requires 64 bytes in `out`, then the three flag masks, then `validate_payload_shape`.
  expected<void, QorvError> write(std::span<std::uint8_t> out) const;
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const ResultPushMetadata&, const ResultPushMetadata&) = default;
};

// RESULT_HINT (16 bytes, empty body). Parse checks the three enumerations in field order;
// `to_bytes` always succeeds.
struct ResultHintMetadata {
  static constexpr std::size_t size = 16;

  std::uint32_t result_hint_budget_policy = 0;     // 0..4
  std::uint32_t result_hint_congestion_state = 0;  // 0..3
  std::uint32_t result_hint_reason = 0;            // 0..4
  std::uint32_t result_hint_value_12 = 0;

  static expected<ResultHintMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const ResultHintMetadata&, const ResultHintMetadata&) = default;
};

}  // namespace qorv
