// The client session's operation tables, its terminal results and its inbound decoder.
#include <algorithm>

#include "core/capability_tokens.hpp"
#include "runtime/client/client_session.hpp"

namespace qorv::runtime {

namespace {

constexpr std::string_view kUnknownOperation =
    "client runtime event references an unknown operation";
constexpr std::string_view kFrameMismatch =
    "client runtime event frame id does not match its operation";
constexpr std::string_view kLocalLimit = "client local lifecycle event queue exceeded its limit";

RuntimeError message_error(std::string_view text) { return RuntimeError::unexpected_message(text); }
RuntimeError combination_error(std::string_view text) {
  return RuntimeError::protocol(QorvError::invalid_protocol_combination(text));
}

// A runtime role byte is read as a signed 8-bit value: only 8 to 127 are refused.
Result<void> check_runtime_role(std::uint8_t role) {
  if (static_cast<std::int8_t>(role) >= 8) {
    return unexpected(RuntimeError::protocol(QorvError::unknown_enum_value("runtime_role", role)));
  }
  return {};
}

Result<void> check_body(std::span<const std::uint8_t> body, std::uint64_t declared,
                        std::string_view text) {
  if (body.size() != declared) return unexpected(message_error(text));
  return {};
}

template <class Record>
Result<Record> parse_record(std::span<const std::uint8_t> metadata) {
  auto parsed = Record::parse(metadata);
  if (!parsed) return unexpected(RuntimeError::protocol(std::move(parsed).error()));
  return std::move(*parsed);
}

}  // namespace

QorvClientSession::QorvClientSession(
    std::uint32_t id, std::unique_ptr<FramedTransport> session_transport,
    ConnectionLifecycle session_lifecycle, std::uint16_t in_flight,
    std::optional<QorvSessionRecoveryTicket> ticket,
    std::shared_ptr<ClientConnectionLifecycle> connection_lifecycle)
    : recovery_ticket_(std::move(ticket)),
      lifecycle(std::move(session_lifecycle)),
      transport(std::move(session_transport)),
      session_id(id),
      pre_submit_deadlines(in_flight),
      in_flight_limit(std::max<std::uint16_t>(1, in_flight)),
      connection_lifecycle_(std::move(connection_lifecycle)) {}

std::optional<QorvSessionRecoveryTicket> QorvClientSession::recovery_ticket() const {
  if (!recovery_ticket_) return std::nullopt;
  QorvSessionRecoveryTicket copy = *recovery_ticket_;
  if (highest_submitted_operation_id != 0) {
    copy.highest_operation_id =
        std::max(copy.highest_operation_id.value_or(0), highest_submitted_operation_id);
  }
  return copy;
}

// ---- tables ----

Result<std::uint32_t> QorvClientSession::correlated_frame_id(std::uint64_t operation_id) const {
  if (operation_id == 0) return 0u;
  const auto frame = operation_frames.frame_of(operation_id);
  if (!frame) return unexpected(message_error(kUnknownOperation));
  return *frame;
}

Result<void> QorvClientSession::require_operation_frame(std::uint64_t operation_id,
                                                        std::uint32_t frame_id) const {
  if (operation_id == 0) {
    if (frame_id != 0) return unexpected(message_error(kFrameMismatch));
    return {};
  }
  const auto bound = operation_frames.frame_of(operation_id);
  if (!bound) return unexpected(message_error(kUnknownOperation));
  if (*bound != frame_id) return unexpected(message_error(kFrameMismatch));
  return {};
}

Result<void> QorvClientSession::complete_operation(std::uint64_t operation_id,
                                                   std::uint32_t frame_id) {
  const auto bound = operation_frames.frame_of(operation_id);
  if (!bound) return unexpected(message_error(kUnknownOperation));
  if (*bound != frame_id) return unexpected(message_error(kFrameMismatch));
  operation_frames.unbind_operation(operation_id);
  local_terminal_states.erase(operation_id);
  pending_terminal_controls.erase(operation_id);
  return {};
}

Result<std::uint64_t> QorvClientSession::complete_operation_by_frame(std::uint32_t frame_id) {
  const auto unbound = operation_frames.unbind_frame(frame_id);
  if (!unbound) {
    return unexpected(message_error("client terminal event references an unknown frame"));
  }
  const std::uint64_t operation_id = *unbound;
  local_terminal_states.erase(operation_id);
  pending_terminal_controls.erase(operation_id);
  return operation_id;
}

Result<void> QorvClientSession::complete_local_operation(std::uint64_t operation_id,
                                                         OperationState state) {
  if (operation_id == 0) {
    return unexpected(RuntimeError::protocol(QorvError::invalid_operation_relationship(
        "operation lifecycle event requires a non-zero operation_id")));
  }
  if (!operation_frames.contains_operation(operation_id)) {
    return unexpected(message_error(kUnknownOperation));
  }
  if (const auto it = local_terminal_states.find(operation_id); it != local_terminal_states.end()) {
    return unexpected(
        RuntimeError::protocol(QorvError::invalid_operation_transition(it->second, state)));
  }
  local_terminal_states.emplace(operation_id, state);
  local_lifecycle.push_back(QorvClientRoleEvent::local_lifecycle(operation_id, state));
  return {};
}

Result<void> QorvClientSession::require_trace_context_frame(std::uint32_t frame_id) const {
  if (frame_id == 0) return {};
  const auto operation_id = operation_frames.operation_of(frame_id);
  if (!operation_id) {
    return unexpected(message_error("client TRACE_CONTEXT references an unknown operation frame"));
  }
  const auto state = local_terminal_states.find(*operation_id);
  if (state != local_terminal_states.end() && is_terminal(state->second)) {
    return unexpected(message_error("client TRACE_CONTEXT references a terminal operation"));
  }
  return {};
}

Result<void> QorvClientSession::require_outbound_trace_context_frame(std::uint32_t frame_id) const {
  if (auto r = require_trace_context_frame(frame_id); !r) return r;
  if (frame_id == 0) return {};
  if (pending_terminal_controls.contains(*operation_frames.operation_of(frame_id))) {
    return unexpected(message_error("client TRACE_CONTEXT references a terminal operation"));
  }
  return {};
}

Result<void> QorvClientSession::require_outbound_nonterminal_operation(
    std::uint64_t operation_id, std::string_view text) const {
  const auto state = local_terminal_states.find(operation_id);
  if ((state != local_terminal_states.end() && is_terminal(state->second)) ||
      pending_terminal_controls.contains(operation_id)) {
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
  const auto mismatch = [] {
    return unexpected(
        message_error("runtime terminal evidence does not match a terminal result message"));
  };
  const QorvRuntimeEvent* runtime = event.runtime_event();
  if (runtime == nullptr) return mismatch();
  using Tail = QorvRuntimeEventTail::Kind;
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
  return QorvResult{std::move(event), operation_id, kind};
}

// ---- decoder ----

Result<QorvClientEvent> QorvClientSession::decode_event_packet(const RuntimePacket& frame) {
  return decode_event(frame, nullptr);
}

Result<QorvClientEvent> QorvClientSession::decode_event_packet_taking_body(RuntimePacket& frame) {
  return decode_event(frame, &frame.body);
}

// With `take_body` (the frame's own body), the event's trailing bytes are moved out of the frame;
// that happens last, once every check that reads `body` is done.
Result<QorvClientEvent> QorvClientSession::decode_event(const RuntimePacket& frame,
                                                        Bytes* take_body) {
  using K = QorvClientEvent::Kind;
  const CommonHeader& h = frame.header;
  const std::span<const std::uint8_t> meta = frame.metadata;
  const std::span<const std::uint8_t> body = frame.body;
  const MessageType type = h.message_type;
  const auto body_bytes = [&]() -> Bytes {
    if (take_body != nullptr) return std::move(*take_body);
    return Bytes(body.begin(), body.end());
  };

  const auto equal_session = [&](std::string_view text) -> Result<void> {
    if (h.session_id != session_id) return unexpected(message_error(text));
    return {};
  };
  const auto zero_or_equal_session = [&](std::string_view text) -> Result<void> {
    if (h.session_id != 0 && h.session_id != session_id) return unexpected(message_error(text));
    return {};
  };
  const auto meta_exact = [&](std::size_t n, std::string_view text) -> Result<void> {
    if (meta.size() != n) return unexpected(message_error(text));
    return {};
  };
  const auto meta_exact_no_body = [&](std::size_t n, std::string_view text) -> Result<void> {
    if (meta.size() != n || !body.empty()) return unexpected(message_error(text));
    return {};
  };
  const auto local_room = [&]() -> Result<void> {
    if (local_lifecycle.size() >= local_lifecycle_limit) {
      return unexpected(message_error(kLocalLimit));
    }
    return {};
  };
  const auto not_terminal = [&](std::uint64_t op, std::string_view text) -> Result<void> {
    const auto it = local_terminal_states.find(op);
    if (it != local_terminal_states.end() && is_terminal(it->second)) {
      return unexpected(message_error(text));
    }
    return {};
  };
  const auto event = [&](K kind, auto record, bool keep_body) -> Result<QorvClientEvent> {
    QorvClientEvent out;
    out.kind = kind;
    out.message_type = type;
    out.record = std::move(record);
    if (keep_body) out.trailing = body_bytes();
    return out;
  };
  const auto terminal = [&](std::uint64_t op, QorvRuntimeEventMetadata record,
                            QorvRuntimeEventTail tail) -> Result<QorvClientEvent> {
    QorvRuntimeEvent runtime{std::move(tail), std::move(record),
                             QorvRuntimeEventContext::from_header(h)};
    auto result = QorvResult::from_runtime(op, QorvClientRoleEvent::runtime(std::move(runtime)));
    if (!result) return unexpected(std::move(result).error());
    QorvClientEvent out;
    out.kind = K::Result;
    out.message_type = type;
    out.result = std::move(*result);
    return out;
  };
#define QORV_CHECK(expr)                            \
  do {                                              \
    if (auto check_ = (expr); !check_) {            \
      return unexpected(std::move(check_).error()); \
    }                                               \
  } while (0)
#define QORV_PARSE(var, Record)                                          \
  auto var##_parsed = parse_record<Record>(meta);                        \
  if (!var##_parsed) return unexpected(std::move(var##_parsed).error()); \
  const Record var = std::move(*var##_parsed)

  switch (type) {
    case MessageType::ResultPush: {
      QORV_CHECK(equal_session("client received result for another session"));
      QORV_CHECK(meta_exact(ResultPushMetadata::size,
                            "client received malformed RESULT_PUSH metadata length"));
      QORV_PARSE(rec, ResultPushMetadata);
      auto op = complete_operation_by_frame(h.frame_id);
      if (!op) return unexpected(std::move(op).error());
      return terminal(*op, rec, QorvRuntimeEventTail::body(body_bytes()));
    }
    case MessageType::ResultDrop: {
      QORV_CHECK(equal_session("client received drop for another session"));
      if (h.meta_len != 0 || h.body_len != 0 || !meta.empty() || !body.empty()) {
        return unexpected(
            combination_error("RESULT_DROP is header-only and requires meta_len=0 and body_len=0"));
      }
      auto op = complete_operation_by_frame(h.frame_id);
      if (!op) return unexpected(std::move(op).error());
      return terminal(*op, QorvRuntimeEventMetadata(), QorvRuntimeEventTail::none());
    }
    case MessageType::ResultDropReason: {
      QORV_CHECK(equal_session("client received drop reason for another session"));
      QORV_CHECK(meta_exact(ResultDropReasonMetadata::size,
                            "client received malformed RESULT_DROP_REASON metadata length"));
      QORV_PARSE(rec, ResultDropReasonMetadata);
      if (rec.operation_id == 0) {
        return unexpected(combination_error("RESULT_DROP_REASON requires a non-zero operation_id"));
      }
      if (rec.drop_reason_code == 0) {
        return unexpected(
            combination_error("RESULT_DROP_REASON requires a non-zero drop_reason_code"));
      }
      QORV_CHECK(check_runtime_role(rec.runtime_role));
      QORV_CHECK(check_body(body, rec.diagnostic_len,
                            "client received RESULT_DROP_REASON body length mismatch"));
      QORV_CHECK(complete_operation(rec.operation_id, h.frame_id));
      return terminal(rec.operation_id, rec, QorvRuntimeEventTail::diagnostic(body_bytes()));
    }
    case MessageType::CacheInvalidate: {
      QORV_CHECK(equal_session("client received cache invalidate for another session"));
      QORV_CHECK(meta_exact_no_body(CacheInvalidateMetadata::size,
                                    "client received malformed CACHE_INVALIDATE lengths"));
      QORV_PARSE(rec, CacheInvalidateMetadata);
      return event(K::CacheInvalidate, rec, false);
    }
    case MessageType::FlowUpdate: {
      QORV_CHECK(meta_exact_no_body(FlowUpdateMetadata::size,
                                    "client received malformed FLOW_UPDATE lengths"));
      QORV_PARSE(rec, FlowUpdateMetadata);
      if (auto r = lifecycle.validate_flow_update(h, rec); !r) {
        return unexpected(RuntimeError::protocol(std::move(r).error()));
      }
      return event(K::FlowUpdate, rec, false);
    }
    case MessageType::ResultHint: {
      QORV_CHECK(equal_session("client received result hint for another session"));
      QORV_CHECK(meta_exact_no_body(ResultHintMetadata::size,
                                    "client received malformed RESULT_HINT payload"));
      QORV_PARSE(rec, ResultHintMetadata);
      return event(K::ResultHint, rec, false);
    }
    case MessageType::Cancel:
    case MessageType::Abort: {
      QORV_CHECK(equal_session("client received control for another session"));
      QORV_CHECK(meta_exact(ControlRequestMetadata::size,
                            "client received malformed runtime control metadata length"));
      QORV_PARSE(rec, ControlRequestMetadata);
      QORV_CHECK(check_runtime_role(rec.runtime_role));
      QORV_CHECK(check_body(body, rec.diagnostic_len,
                            "client received runtime control diagnostic body length mismatch"));
      QORV_CHECK(require_operation_frame(rec.operation_id, h.frame_id));
      if (rec.operation_id != 0) {
        QORV_CHECK(local_room());
        QORV_CHECK(complete_local_operation(rec.operation_id, type == MessageType::Cancel
                                                                  ? OperationState::Cancelled
                                                                  : OperationState::Failed));
      }
      return event(K::ControlRequest, rec, true);
    }
    case MessageType::PriorityUpdate:
    case MessageType::Deadline:
    case MessageType::ExpireAt: {
      QORV_CHECK(equal_session("client received scheduling update for another session"));
      QORV_CHECK(meta_exact_no_body(SchedulingMetadata::size,
                                    "client received malformed scheduling metadata length"));
      QORV_PARSE(rec, SchedulingMetadata);
      if (type != MessageType::PriorityUpdate && rec.deadline_unix_ms == 0) {
        return unexpected(combination_error("DEADLINE and EXPIRE_AT require deadline_unix_ms"));
      }
      QORV_CHECK(require_operation_frame(rec.operation_id, h.frame_id));
      return event(K::Scheduling, rec, false);
    }
    case MessageType::Supersede: {
      QORV_CHECK(equal_session("client received supersede for another session"));
      QORV_CHECK(meta_exact(SupersedeMetadata::size,
                            "client received malformed SUPERSEDE metadata length"));
      QORV_PARSE(rec, SupersedeMetadata);
      QORV_CHECK(check_body(body, rec.diagnostic_len,
                            "client received SUPERSEDE diagnostic body length mismatch"));
      QORV_CHECK(require_operation_frame(rec.operation_id, h.frame_id));
      QORV_CHECK(local_room());
      QORV_CHECK(complete_local_operation(rec.operation_id, OperationState::Superseded));
      return event(K::Supersede, rec, true);
    }
    case MessageType::BudgetUpdate: {
      QORV_CHECK(equal_session("client received budget update for another session"));
      QORV_CHECK(meta_exact_no_body(BudgetMetadata::size,
                                    "client received malformed BUDGET_UPDATE lengths"));
      QORV_PARSE(rec, BudgetMetadata);
      QORV_CHECK(require_operation_frame(rec.operation_id, h.frame_id));
      return event(K::Budget, rec, false);
    }
    case MessageType::Progress: {
      QORV_CHECK(equal_session("client received progress for another session"));
      QORV_CHECK(
          meta_exact(ProgressMetadata::size, "client received malformed PROGRESS metadata length"));
      QORV_PARSE(rec, ProgressMetadata);
      if (rec.operation_id == 0) {
        return unexpected(combination_error("PROGRESS requires a non-zero operation_id"));
      }
      QORV_CHECK(check_body(body, rec.body_len, "client received PROGRESS body length mismatch"));
      QORV_CHECK(require_operation_frame(rec.operation_id, h.frame_id));
      QORV_CHECK(
          not_terminal(rec.operation_id, "client received PROGRESS for a terminal operation"));
      return event(K::Progress, rec, true);
    }
    case MessageType::PartialResult: {
      QORV_CHECK(equal_session("client received partial result for another session"));
      QORV_CHECK(meta_exact(PartialResultMetadata::size,
                            "client received malformed PARTIAL_RESULT metadata length"));
      QORV_PARSE(rec, PartialResultMetadata);
      if (rec.operation_id == 0) {
        return unexpected(combination_error("PARTIAL_RESULT requires a non-zero operation_id"));
      }
      if (rec.object_id == 0 &&
          (rec.partial_flags & PartialResultMetadata::object_reference) != 0) {
        return unexpected(combination_error("PARTIAL_RESULT object-ref flag requires object_id"));
      }
      if (rec.object_id == 0 && rec.body_len == 0) {
        return unexpected(
            combination_error("PARTIAL_RESULT requires inline body bytes or object_id"));
      }
      QORV_CHECK(
          check_body(body, rec.body_len, "client received PARTIAL_RESULT body length mismatch"));
      QORV_CHECK(require_operation_frame(rec.operation_id, h.frame_id));
      QORV_CHECK(not_terminal(rec.operation_id,
                              "client received PARTIAL_RESULT for a terminal operation"));
      return event(K::PartialResult, rec, true);
    }
    case MessageType::Backpressure:
    case MessageType::CreditUpdate: {
      QORV_CHECK(zero_or_equal_session("client received pressure update for another session"));
      QORV_CHECK(
          meta_exact(PressureMetadata::size, "client received malformed pressure metadata length"));
      QORV_PARSE(rec, PressureMetadata);
      if (type == MessageType::Backpressure) {
        if (rec.pressure_level == 0) {
          return unexpected(combination_error("BACKPRESSURE requires non-zero pressure_level"));
        }
        if (rec.pressure_level >= 4) {
          return unexpected(RuntimeError::protocol(
              QorvError::unknown_enum_value("pressure_level", rec.pressure_level)));
        }
        return event(K::Backpressure, rec, false);
      }
      return event(K::CreditUpdate, rec, false);
    }
    case MessageType::CapabilityNegotiation:
    case MessageType::DegradeProfile: {
      QORV_CHECK(zero_or_equal_session("client received capability update for another session"));
      QORV_CHECK(meta_exact(CapabilityMetadata::size,
                            "client received malformed capability metadata length"));
      QORV_PARSE(rec, CapabilityMetadata);
      QORV_CHECK(check_body(body, rec.body_len, "client received capability body length mismatch"));
      if (auto tokens = decode_registered_capability_tokens(body, rec.capability_count, {});
          !tokens) {
        return unexpected(RuntimeError::protocol(std::move(tokens).error()));
      }
      return event(K::Capability, rec, true);
    }
    case MessageType::RouteHint:
    case MessageType::ExecutionHint: {
      QORV_CHECK(zero_or_equal_session("client received route hint for another session"));
      QORV_CHECK(meta_exact(RouteHintMetadata::size,
                            "client received malformed route hint metadata length"));
      QORV_PARSE(rec, RouteHintMetadata);
      QORV_CHECK(check_body(body, rec.body_len, "client received route hint body length mismatch"));
      QORV_CHECK(require_operation_frame(rec.operation_id, h.frame_id));
      return event(K::RouteHint, rec, true);
    }
    case MessageType::TraceContext: {
      QORV_CHECK(zero_or_equal_session("client received trace context for another session"));
      QORV_CHECK(meta_exact(TraceContextMetadata::size,
                            "client received malformed TRACE_CONTEXT metadata length"));
      QORV_PARSE(rec, TraceContextMetadata);
      if (rec.trace_id == 0 || rec.span_id == 0) {
        return unexpected(
            combination_error("TRACE_CONTEXT requires non-zero trace_id and span_id"));
      }
      QORV_CHECK(require_trace_context_frame(h.frame_id));
      if (h.trace_id != 0 && h.trace_id != rec.trace_id) {
        return unexpected(
            message_error("client TRACE_CONTEXT header trace id does not match metadata"));
      }
      QORV_CHECK(
          check_body(body, rec.body_len, "client received TRACE_CONTEXT body length mismatch"));
      return event(K::TraceContext, rec, true);
    }
    case MessageType::ObjectDeclare: {
      QORV_CHECK(equal_session("client received object declaration for another session"));
      QORV_CHECK(meta_exact(ObjectDescriptorMetadata::size,
                            "client received malformed OBJECT_DECLARE metadata length"));
      QORV_PARSE(rec, ObjectDescriptorMetadata);
      QORV_CHECK(check_body(body, rec.metadata_len,
                            "client received OBJECT_DECLARE body length mismatch"));
      return event(K::ObjectDeclaration, rec, true);
    }
    case MessageType::ObjectRef: {
      QORV_CHECK(equal_session("client received object reference for another session"));
      QORV_CHECK(meta_exact(ObjectReferenceMetadata::size,
                            "client received malformed OBJECT_REF metadata length"));
      QORV_PARSE(rec, ObjectReferenceMetadata);
      QORV_CHECK(
          check_body(body, rec.metadata_len, "client received OBJECT_REF body length mismatch"));
      QORV_CHECK(require_operation_frame(rec.operation_id, h.frame_id));
      return event(K::ObjectReference, rec, true);
    }
    case MessageType::ObjectRelease: {
      QORV_CHECK(equal_session("client received object release for another session"));
      QORV_CHECK(meta_exact(ObjectReleaseMetadata::size,
                            "client received malformed OBJECT_RELEASE metadata length"));
      QORV_PARSE(rec, ObjectReleaseMetadata);
      QORV_CHECK(check_body(body, rec.diagnostic_len,
                            "client received OBJECT_RELEASE body length mismatch"));
      QORV_CHECK(require_operation_frame(rec.operation_id, h.frame_id));
      return event(K::ObjectRelease, rec, true);
    }
    case MessageType::ObjectPatch:
    case MessageType::ObjectDelta: {
      QORV_CHECK(equal_session("client received object delta for another session"));
      QORV_CHECK(meta_exact(ObjectDeltaMetadata::size,
                            "client received malformed object delta metadata length"));
      QORV_PARSE(rec, ObjectDeltaMetadata);
      const std::uint64_t declared =
          std::min<std::uint64_t>(std::uint64_t{rec.metadata_len} + rec.payload_len, UINT32_MAX);
      QORV_CHECK(check_body(body, declared, "client received object delta body length mismatch"));
      return event(K::ObjectDelta, rec, true);
    }
    case MessageType::CacheReference: {
      QORV_CHECK(equal_session("client received cache reference for another session"));
      QORV_CHECK(meta_exact(CacheReferenceMetadata::size,
                            "client received malformed CACHE_REFERENCE metadata length"));
      QORV_PARSE(rec, CacheReferenceMetadata);
      QORV_CHECK(check_body(body, rec.metadata_len,
                            "client received CACHE_REFERENCE body length mismatch"));
      return event(K::CacheReference, rec, true);
    }
    case MessageType::CacheMiss: {
      QORV_CHECK(equal_session("client received cache miss for another session"));
      QORV_CHECK(meta_exact(CacheMissMetadata::size,
                            "client received malformed CACHE_MISS metadata length"));
      QORV_PARSE(rec, CacheMissMetadata);
      QORV_CHECK(
          check_body(body, rec.diagnostic_len, "client received CACHE_MISS body length mismatch"));
      return event(K::CacheMiss, rec, true);
    }
    case MessageType::ErrorRecoverable: {
      QORV_CHECK(zero_or_equal_session("client received recoverable error for another session"));
      QORV_CHECK(meta_exact(RecoverableErrorMetadata::size,
                            "client received malformed ERROR_RECOVERABLE metadata length"));
      QORV_PARSE(rec, RecoverableErrorMetadata);
      QORV_CHECK(check_body(body, rec.diagnostic_len,
                            "client received ERROR_RECOVERABLE diagnostic body length mismatch"));
      return event(K::RecoverableError, rec, true);
    }
    case MessageType::RetryAfter: {
      QORV_CHECK(zero_or_equal_session("client received retry-after for another session"));
      QORV_CHECK(meta_exact(RetryAfterMetadata::size,
                            "client received malformed RETRY_AFTER metadata length"));
      QORV_PARSE(rec, RetryAfterMetadata);
      QORV_CHECK(check_body(body, rec.diagnostic_len,
                            "client received RETRY_AFTER diagnostic body length mismatch"));
      return event(K::RetryAfter, rec, true);
    }
    default:
      return unexpected(message_error("client expected a runtime result or control event"));
  }
#undef QORV_PARSE
#undef QORV_CHECK
}

}  // namespace qorv::runtime
