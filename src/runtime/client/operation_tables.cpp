// The client session's operation tables and its terminal results.
#include <algorithm>

#include "runtime/client/client_session.hpp"

namespace qorv::runtime {

namespace {

constexpr std::string_view kUnknownOperation =
    "client runtime event references an unknown operation";
constexpr std::string_view kFrameMismatch =
    "client runtime event frame id does not match its operation";

RuntimeError message_error(std::string_view text) { return RuntimeError::unexpected_message(text); }

}  // namespace

// Clamps both bounds: an in-flight limit of 0 becomes 1, and a used-range bound below
// StridedIds::kMostAddedByInsert is raised to it. The pre-submit DEADLINE reservations take the
// in-flight value as given.
QorvClientSession::QorvClientSession(
    std::uint32_t id, std::unique_ptr<FramedTransport> session_transport,
    ConnectionLifecycle session_lifecycle, std::uint16_t in_flight,
    std::optional<QorvSessionRecoveryTicket> ticket,
    std::shared_ptr<ClientConnectionLifecycle> connection_lifecycle,
    std::uint32_t max_used_operation_ranges)
    : recovery_ticket_(std::move(ticket)),
      lifecycle_(std::move(session_lifecycle)),
      transport_(std::move(session_transport)),
      session_id_(id),
      // Room for the most one insert adds, so that an empty record always takes the next id.
      max_used_operation_ranges_(std::max<std::uint32_t>(
          max_used_operation_ranges, static_cast<std::uint32_t>(StridedIds::kMostAddedByInsert))),
      pre_submit_deadlines_(in_flight),
      in_flight_limit_(std::max<std::uint16_t>(1, in_flight)),
      connection_lifecycle_(std::move(connection_lifecycle)) {}

// Returns a raised copy and leaves the stored ticket unchanged. Zero means nothing has been
// submitted, so the ticket keeps its own value; otherwise the larger value wins. For example, a
// ticket at 7 with 12 submitted yields 12, and a ticket with no highest id and 5 submitted yields
// 5.
std::optional<QorvSessionRecoveryTicket> QorvClientSession::recovery_ticket() const {
  if (!recovery_ticket_) return std::nullopt;
  QorvSessionRecoveryTicket copy = *recovery_ticket_;
  if (highest_submitted_operation_id_ != 0) {
    copy.highest_operation_id =
        std::max(copy.highest_operation_id.value_or(0), highest_submitted_operation_id_);
  }
  return copy;
}

// ---- tables ----

Result<std::uint32_t> QorvClientSession::correlated_frame_id(std::uint64_t operation_id) const {
  // Operation id 0 names no operation and correlates with frame 0 rather than being refused.
  if (operation_id == 0) return 0u;
  const auto frame = operation_frames_.frame_of(operation_id);
  if (!frame) return unexpected(message_error(kUnknownOperation));
  return *frame;
}

Result<void> QorvClientSession::require_operation_frame(std::uint64_t operation_id,
                                                        std::uint32_t frame_id) const {
  // With no operation only frame 0 matches; any other frame id is a mismatch.
  if (operation_id == 0) {
    if (frame_id != 0) return unexpected(message_error(kFrameMismatch));
    return {};
  }
  // A non-zero id must be live and bound to exactly this frame.
  const auto bound = operation_frames_.frame_of(operation_id);
  if (!bound) return unexpected(message_error(kUnknownOperation));
  if (*bound != frame_id) return unexpected(message_error(kFrameMismatch));
  return {};
}

Result<void> QorvClientSession::complete_operation(std::uint64_t operation_id,
                                                   std::uint32_t frame_id) {
  // Both checks run before anything is removed, so a refused completion leaves all three tables as
  // they were. Success drops the binding together with any local terminal state and any pending
  // terminal control.
  const auto bound = operation_frames_.frame_of(operation_id);
  if (!bound) return unexpected(message_error(kUnknownOperation));
  if (*bound != frame_id) return unexpected(message_error(kFrameMismatch));
  operation_frames_.unbind_operation(operation_id);
  local_terminal_states_.erase(operation_id);
  pending_terminal_controls_.erase(operation_id);
  return {};
}

Result<std::uint64_t> QorvClientSession::complete_operation_by_frame(std::uint32_t frame_id) {
  // unbind_frame looks the frame up and removes its binding in one step; the operation it returns
  // then loses its state entries as in complete_operation.
  const auto unbound = operation_frames_.unbind_frame(frame_id);
  if (!unbound) {
    return unexpected(message_error("client terminal event references an unknown frame"));
  }
  const std::uint64_t operation_id = *unbound;
  local_terminal_states_.erase(operation_id);
  pending_terminal_controls_.erase(operation_id);
  return operation_id;
}

Result<void> QorvClientSession::complete_local_operation(std::uint64_t operation_id,
                                                         OperationState state) {
  if (operation_id == 0) {
    return unexpected(RuntimeError::protocol(QorvError::invalid_operation_relationship(
        "operation lifecycle event requires a non-zero operation_id")));
  }
  if (!operation_frames_.contains_operation(operation_id)) {
    return unexpected(message_error(kUnknownOperation));
  }
  // Only one local ending per operation: a second one is refused as an invalid transition from the
  // state already recorded to the new one.
  if (const auto it = local_terminal_states_.find(operation_id);
      it != local_terminal_states_.end()) {
    return unexpected(
        RuntimeError::protocol(QorvError::invalid_operation_transition(it->second, state)));
  }
  // Both records or neither: the event is queued first and taken back when the state cannot be.
  local_lifecycle_.push_back(QorvClientRoleEvent::local_lifecycle(operation_id, state));
  try {
    local_terminal_states_.emplace(operation_id, state);
  } catch (...) {
    local_lifecycle_.pop_back();
    throw;
  }
  return {};
}

Result<void> QorvClientSession::require_trace_context_frame(std::uint32_t frame_id) const {
  // Frame 0 carries a trace context for no operation and is accepted. Otherwise the frame must
  // belong to a live operation whose locally recorded state, if any, is not terminal.
  if (frame_id == 0) return {};
  const auto operation_id = operation_frames_.operation_of(frame_id);
  if (!operation_id) {
    return unexpected(message_error("client TRACE_CONTEXT references an unknown operation frame"));
  }
  const auto state = local_terminal_states_.find(*operation_id);
  if (state != local_terminal_states_.end() && is_terminal(state->second)) {
    return unexpected(message_error("client TRACE_CONTEXT references a terminal operation"));
  }
  return {};
}

Result<void> QorvClientSession::require_outbound_trace_context_frame(std::uint32_t frame_id) const {
  if (auto r = require_trace_context_frame(frame_id); !r) return r;
  if (frame_id == 0) return {};
  // The dereference holds because the check above already refused a non-zero frame id with no live
  // operation. An operation whose CANCEL or ABORT still waits for its result counts as terminal
  // for outbound frames.
  if (pending_terminal_controls_.contains(*operation_frames_.operation_of(frame_id))) {
    return unexpected(message_error("client TRACE_CONTEXT references a terminal operation"));
  }
  return {};
}

Result<void> QorvClientSession::require_outbound_nonterminal_operation(
    std::uint64_t operation_id, std::string_view text) const {
  // Refuses with the caller's own text when the operation has a terminal local state or a terminal
  // control still pending.
  const auto state = local_terminal_states_.find(operation_id);
  if ((state != local_terminal_states_.end() && is_terminal(state->second)) ||
      pending_terminal_controls_.contains(operation_id)) {
    return unexpected(message_error(text));
  }
  return {};
}

// ---- terminal results ----

expected<QorvResult, RuntimeError> QorvResult::from_runtime(std::uint64_t operation_id,
                                                            QorvClientRoleEvent event) {
  if (operation_id == 0) {
    return unexpected(message_error("terminal result requires a non-zero operation id"));
  }
  // Every shape mismatch below returns this same error.
  const auto mismatch = [] {
    return unexpected(
        message_error("runtime terminal evidence does not match a terminal result message"));
  };
  const QorvRuntimeEvent* runtime = event.runtime_event();
  if (runtime == nullptr) return mismatch();
  using Tail = QorvRuntimeEventTail::Kind;
  // Each terminal message type needs its own record and tail. RESULT_PUSH needs a
  // ResultPushMetadata record with a body, RESULT_DROP needs no record and no tail, and
  // RESULT_DROP_REASON needs a ResultDropReasonMetadata record with a diagnostic. Both drop forms
  // map to kind_dropped, and any other message type is refused.
  std::uint8_t kind = 0;
  switch (static_cast<MessageType>(runtime->context.message_type)) {
    case MessageType::ResultPush:
      if (!runtime->metadata.get_if<ResultPushMetadata>() || runtime->tail.kind() != Tail::Body) {
        return mismatch();
      }
      kind = kind_result;
      break;
    case MessageType::ResultDrop:
      if (!runtime->metadata.is_none() || runtime->tail.kind() != Tail::None) return mismatch();
      kind = kind_dropped;
      break;
    case MessageType::ResultDropReason:
      if (!runtime->metadata.get_if<ResultDropReasonMetadata>() ||
          runtime->tail.kind() != Tail::Diagnostic) {
        return mismatch();
      }
      kind = kind_dropped;
      break;
    default:
      return mismatch();
  }
  // The wrapped event is kept whole, so the result's event is the terminal frame's runtime event
  // itself.
  return QorvResult{std::move(event), operation_id, kind};
}

}  // namespace qorv::runtime
