// The state of one operation (a submitted frame in flight) and the names error texts print for it.
// Codes 4 and above are terminal. Pure values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qorv {

enum class OperationState : std::uint8_t {
  Accepted = 0,
  Running = 1,
  Partial = 2,
  WaitingTool = 3,
  Superseded = 4,
  Cancelled = 5,
  Failed = 6,
  Completed = 7,
};

constexpr bool is_terminal(OperationState s) noexcept { return static_cast<std::uint8_t>(s) >= 4; }

constexpr std::string_view operation_state_name(OperationState s) noexcept {
  switch (s) {
    case OperationState::Accepted:
      return "Accepted";
    case OperationState::Running:
      return "Running";
    case OperationState::Partial:
      return "Partial";
    case OperationState::WaitingTool:
      return "WaitingTool";
    case OperationState::Superseded:
      return "Superseded";
    case OperationState::Cancelled:
      return "Cancelled";
    case OperationState::Failed:
      return "Failed";
    case OperationState::Completed:
      return "Completed";
  }
  return "Unknown";
}

constexpr std::optional<OperationState> operation_state_from_u8(std::uint8_t code) noexcept {
  if (code > 7) return std::nullopt;
  return static_cast<OperationState>(code);
}

}  // namespace qorv
