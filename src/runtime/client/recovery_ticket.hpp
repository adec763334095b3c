// QorvSessionRecoveryTicket: what a client keeps to resume a session on a new connection, and its
// "QRTK" byte form (28-byte head, then the resume token).
//
// Owns its token bytes. `from_bytes` runs its checks in a fixed order and reports the first failure
// as RuntimeError::InvalidRecoveryTicket; every length sum is done in 64 bits, so no declared token
// length can wrap around. Plain value type: any thread, no locks, nothing suspends or is cancelled.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/expected.hpp"
#include "runtime/runtime_error.hpp"

namespace qorv::runtime {

struct QorvSessionRecoveryTicket {
  static constexpr std::size_t head_size = 28;
  static constexpr std::uint16_t version = 1;

  std::optional<std::uint64_t> highest_operation_id;
  std::vector<std::uint8_t> resume_token;  // never empty
  std::uint32_t session_id = 0;            // never 0
  std::uint32_t resume_window_ms = 0;

  // Head then token; flags bit 0 exactly when `highest_operation_id` is present.
  std::vector<std::uint8_t> to_bytes() const;
  static expected<QorvSessionRecoveryTicket, RuntimeError> from_bytes(
      std::span<const std::uint8_t> bytes);

  friend bool operator==(const QorvSessionRecoveryTicket&,
                         const QorvSessionRecoveryTicket&) = default;
};

}  // namespace qorv::runtime
