// Capability tokens: the short names carried in the body of CAPABILITY_NEGOTIATION and
// DEGRADE_PROFILE frames, and the fixed list of tokens this runtime accepts.
//
// A token list is `capability_count` entries back to back, each a 16-bit little-endian length
// n >= 1 followed by n bytes from the set a-z 0-9 - . _, in strictly ascending byte order. The
// decoder hands back views into the caller's body (no copies; only error texts copy a token), so
// the body must outlive the list. However long the body, the decoder keeps at most
// `capability_count` views: entries past the count are still checked but not stored.
//
// Pure functions with no shared state; any thread. Nothing here blocks or can be cancelled.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/expected.hpp"

namespace qorv {

// Views into the decoded body, in wire order.
using CapabilityTokenList = std::vector<std::string_view>;

// The 18 tokens the runtime accepts.
inline constexpr std::array<std::string_view, 18> kRegisteredCapabilityTokens = {
    "object.cost",
    "object.delta",
    "object.lifecycle",
    "object.ownership",
    "cache.reference",
    "control.supersede",
    "control.cancel_abort",
    "control.budget_update",
    "control.credit_backpressure",
    "control.trace_context",
    "control.priority_update",
    "control.degrade_profile",
    "control.deadline_expire",
    "control.capability_costs",
    "control.progress_partial",
    "control.recoverable_error",
    "control.result_drop_reason",
    "control.route_execution_hint",
};

// True when `c` belongs to the token character set (a-z, 0-9, '-', '.', '_').
constexpr bool is_capability_token_byte(std::uint8_t c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool is_strict_utf8(std::span<const std::uint8_t> bytes) noexcept;

// Decodes a token list of exactly `capability_count` entries. Errors, first failure wins:
// InvalidCapabilityTokenBody for the framing and order rules, InvalidCapabilityToken (with the
// token text) for a byte outside the set, FieldLengthMismatch ("capability_count") when the body
// holds another number of well-formed entries than declared (checked only after every entry).
expected<CapabilityTokenList, QorvError> decode_capability_tokens(
    std::span<const std::uint8_t> body, std::uint16_t capability_count);

// Non-empty and only bytes of the set, else InvalidCapabilityToken carrying a copy of `token`.
expected<void, QorvError> validate_capability_token(std::string_view token);

// Whether `token` is one of the 18 registered tokens (exact byte comparison).
bool is_preview4_capability_token(std::string_view token) noexcept;

// Every entry of `extras` must itself be a valid token (checked before any of `tokens`); then each
// token must be registered or equal to an entry of `extras`, else UnknownCapabilityToken naming the
// first that is neither.
expected<void, QorvError> validate_registered_capability_tokens(
    std::span<const std::string_view> tokens, std::span<const std::string_view> extras);

// `decode_capability_tokens`, then `validate_registered_capability_tokens` on the result.
expected<CapabilityTokenList, QorvError> decode_registered_capability_tokens(
    std::span<const std::uint8_t> body, std::uint16_t capability_count,
    std::span<const std::string_view> extras);

}  // namespace qorv
