// QorvServerSession: construction, the event wait, the inbound decoder and the lookups over the
// session's operation tables.
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/capability_tokens.hpp"
#include "runtime/server/server_event.hpp"
#include "runtime/server/server_session.hpp"

namespace qorv::runtime {
namespace {

constexpr std::string_view kPendingLimit = "server session exceeded the pending input limit";
constexpr std::string_view kFrameMismatch =
    "server runtime event frame id does not match its operation";
constexpr std::string_view kSessionTransportClosed = "session transport is closed";

unexpected<RuntimeError> unexpected_msg(std::string_view text) {
  return unexpected(RuntimeError::unexpected_message(text));
}
unexpected<RuntimeError> protocol(QorvError error) {
  return unexpected(RuntimeError::protocol(std::move(error)));
}
unexpected<RuntimeError> protocol_text(std::string_view text) {
  return protocol(QorvError::invalid_protocol_combination(text));
}

constexpr std::string_view kInFlightLimit =
    "server received FRAME_SUBMIT beyond the session's in-flight limit";

bool is_dedicated_role_message(MessageType type) {
  switch (type) {
    case MessageType::Reserved3:
    case MessageType::CachePut:
    case MessageType::CacheAck:
    case MessageType::Reserved27:
    case MessageType::Reserved32:
    case MessageType::Reserved33:
      return true;
    default:
      return false;
  }
}

// `runtime_role` is read as a signed byte: 0x80..0xFF pass as negative values.
Result<void> check_runtime_role(std::uint8_t role) {
  if (static_cast<std::int8_t>(role) >= 8) {
    return protocol(QorvError::unknown_enum_value("runtime_role", role));
  }
  return {};
}

template <class R>
Result<R> parse_record(std::span<const std::uint8_t> metadata) {
  auto parsed = R::parse(metadata);
  if (!parsed) return protocol(std::move(parsed).error());
  return std::move(*parsed);
}

}  // namespace

Result<FlowUpdateMetadata> check_flow_update_frame(const RuntimePacket& frame,
                                                   const ConnectionLifecycle& lifecycle) {
  if (frame.metadata.size() != FlowUpdateMetadata::size || !frame.body.empty()) {
    return unexpected_msg("server received malformed FLOW_UPDATE lengths");
  }
  auto record = parse_record<FlowUpdateMetadata>(frame.metadata);
  if (!record) return record;
  if (auto valid = lifecycle.validate_flow_update(frame.header, *record); !valid) {
    return protocol(std::move(valid).error());
  }
  return record;
}

Result<RecoverableErrorMetadata> check_recoverable_error_frame(const RuntimePacket& frame) {
  if (frame.metadata.size() != RecoverableErrorMetadata::size) {
    return unexpected_msg("server received malformed ERROR_RECOVERABLE metadata length");
  }
  auto record = parse_record<RecoverableErrorMetadata>(frame.metadata);
  if (!record) return record;
  if (record->diagnostic_len != frame.body.size()) {
    return unexpected_msg("server received ERROR_RECOVERABLE diagnostic body length mismatch");
  }
  return record;
}

QorvServerSession::QorvServerSession(QorvServerSessionInit init)
    : session_id_(init.session_id),
      owner_connection_id_(init.owner_connection_id),
      transport_id_(init.transport_id),
      transport_kind_(init.transport ? init.transport->transport_kind()
                                     : RuntimeTransportKind::Quic),
      transport_(std::move(init.transport)),
      registry_(std::move(init.registry)),
      open_request_(init.open_request),
      cache_object_kinds_(std::move(init.cache_object_kinds)),
      server_hello_value_40_(init.server_hello_value_40),
      server_hello_value_44_(init.server_hello_value_44),
      lifecycle_(std::move(init.lifecycle)),
      max_in_flight_(init.max_in_flight == 0 ? std::uint16_t{1} : init.max_in_flight),
      reservations_(init.open_request.requested_in_flight_limit) {}

RuntimeError QorvServerSession::closed_error() const {
  return RuntimeError::transport_closed(transport_kind_, std::string(kSessionTransportClosed));
}

Task<Result<QorvServerEvent>> QorvServerSession::await_event() {
  if (!pending_inputs_.empty()) {
    auto& front = pending_inputs_.front();
    if (!std::holds_alternative<PendingServerInput::Lifecycle>(front.value)) {
      co_return unexpected_msg("server event pump is blocked by a dedicated role message");
    }
    const auto lifecycle = std::get<PendingServerInput::Lifecycle>(front.value);
    pending_inputs_.pop_front();
    co_return QorvServerEvent{QorvServerEvent::Lifecycle{lifecycle.operation_id, lifecycle.state}};
  }
  if (!transport_) co_return unexpected(closed_error());
  auto read = co_await transport_->read_packet();
  if (!read) co_return unexpected(std::move(read).error());
  RuntimePacket packet = std::move(*read);
  // An expired reservation poisons the session, but never its close: a SESSION_CLOSE still
  // decodes, so the host can end the session.
  if (packet.header.message_type != MessageType::SessionClose) {
    if (auto expired = reservations_.reject_expired(current_unix_ms()); !expired) {
      co_return unexpected(std::move(expired).error());
    }
  }
  if (is_dedicated_role_message(packet.header.message_type)) {
    if (auto kept = retain_pending_input(std::move(packet)); !kept) {
      co_return unexpected(std::move(kept).error());
    }
    co_return unexpected_msg("server event pump received a dedicated role message");
  }
  co_return decode_server_event(std::move(packet));
}

Result<void> QorvServerSession::queue_lifecycle(std::uint64_t operation_id, OperationState state) {
  if (pending_inputs_.size() >= kMaxPendingServerInputs) return unexpected_msg(kPendingLimit);
  if (operation_id == 0) {
    return protocol(QorvError::invalid_operation_relationship(
        "operation lifecycle event requires a non-zero operation_id"));
  }
  pending_inputs_.push_back(PendingServerInput{PendingServerInput::Lifecycle{operation_id, state}});
  return {};
}

Result<void> QorvServerSession::retain_pending_input(RuntimePacket packet) {
  if (pending_inputs_.size() >= kMaxPendingServerInputs) return unexpected_msg(kPendingLimit);
  pending_inputs_.push_back(PendingServerInput{std::move(packet)});
  return {};
}

std::optional<std::uint64_t> QorvServerSession::bound_operation(std::uint32_t frame_id) const {
  if (auto live = operation_frames_.operation_of(frame_id)) return live;
  return ended_frame_operations_.find(frame_id);
}

std::optional<std::uint32_t> QorvServerSession::bound_frame(std::uint64_t operation_id) const {
  if (auto live = operation_frames_.frame_of(operation_id)) return live;
  if (auto frame = ended_operation_frames_.find(operation_id)) {
    return static_cast<std::uint32_t>(*frame);
  }
  return std::nullopt;
}

void QorvServerSession::settle_binding(std::uint64_t operation_id) {
  if (operations_.is_live(operation_id)) {
    const auto frame = ended_operation_frames_.find(operation_id);
    if (!frame) return;
    ended_operation_frames_.erase(operation_id);
    ended_frame_operations_.erase(*frame);
    operation_frames_.bind(operation_id, static_cast<std::uint32_t>(*frame));
    return;
  }
  const auto frame = operation_frames_.unbind_operation(operation_id);
  if (!frame) return;
  ended_operation_frames_.insert(operation_id, *frame);
  ended_frame_operations_.insert(*frame, operation_id);
}

Result<std::uint32_t> QorvServerSession::correlated_frame_id(std::uint64_t operation_id) const {
  if (operation_id == 0) return 0u;
  const auto frame = bound_frame(operation_id);
  if (!frame) return protocol(QorvError::operation_unknown(operation_id));
  return *frame;
}

Result<std::uint64_t> QorvServerSession::operation_id_for_frame(std::uint32_t frame_id) const {
  const auto op = bound_operation(frame_id);
  if (!op) return unexpected_msg("server frame id is not bound to an operation");
  return *op;
}

Result<void> QorvServerSession::require_operation_frame(std::uint64_t operation_id,
                                                        std::uint32_t frame_id) const {
  if (operation_id == 0) {
    if (frame_id != 0) return unexpected_msg(kFrameMismatch);
    return {};
  }
  const auto bound = bound_frame(operation_id);
  if (!bound) return protocol(QorvError::operation_unknown(operation_id));
  if (*bound != frame_id) return unexpected_msg(kFrameMismatch);
  return {};
}

Result<void> QorvServerSession::require_trace_context_frame(std::uint32_t frame_id) const {
  if (frame_id == 0) return {};
  const auto bound = bound_operation(frame_id);
  if (!bound) return unexpected_msg("server TRACE_CONTEXT references an unknown operation frame");
  const auto state = operations_.state(*bound);
  if (!state) return unexpected_msg("server TRACE_CONTEXT references an unknown operation");
  if (is_terminal(*state)) {
    return unexpected_msg("server TRACE_CONTEXT references a terminal operation");
  }
  return {};
}

Result<void> QorvServerSession::require_nonterminal_operation(
    std::uint64_t operation_id, std::string_view unknown_text,
    std::string_view terminal_text) const {
  const auto state = operations_.state(operation_id);
  if (!state) return unexpected_msg(unknown_text);
  if (is_terminal(*state)) return unexpected_msg(terminal_text);
  return {};
}

Result<void> QorvServerSession::require_operation_completion(std::uint64_t operation_id) const {
  const auto state = operations_.state(operation_id);
  if (!state) return protocol(QorvError::operation_unknown(operation_id));
  switch (*state) {
    case OperationState::Accepted:
    case OperationState::Running:
    case OperationState::Partial:
      return {};
    default:
      return protocol(QorvError::invalid_operation_transition(*state, OperationState::Completed));
  }
}

namespace {

bool server_transition_allowed(OperationState from, OperationState to) {
  using S = OperationState;
  switch (from) {
    case S::Accepted:
    case S::WaitingTool:
      return to == S::Running || to == S::Superseded || to == S::Cancelled || to == S::Failed;
    case S::Running:
    case S::Partial:
      return to == S::Partial || to == S::WaitingTool || to == S::Superseded ||
             to == S::Cancelled || to == S::Failed || to == S::Completed;
    default:
      return false;
  }
}

}  // namespace

Result<void> QorvServerSession::require_operation_transition(std::uint64_t operation_id,
                                                             OperationState to) const {
  const auto state = operations_.state(operation_id);
  if (!state) return protocol(QorvError::operation_unknown(operation_id));
  if (!server_transition_allowed(*state, to)) {
    return protocol(QorvError::invalid_operation_transition(*state, to));
  }
  return {};
}

Result<bool> QorvServerSession::operation_transition_required(std::uint64_t operation_id,
                                                              OperationState to) const {
  const auto state = operations_.state(operation_id);
  if (!state) return protocol(QorvError::operation_unknown(operation_id));
  if (is_terminal(*state)) return false;
  if (!server_transition_allowed(*state, to)) {
    return protocol(QorvError::invalid_operation_transition(*state, to));
  }
  return true;
}

Result<void> QorvServerSession::remove_from_registry() {
  if (!registry_) return {};
  registry_->with_lock([&](SessionRegistry::Map& records) {
    auto it = records.find(session_id_);
    if (it != records.end() && it->second.owner_connection_id == owner_connection_id_) {
      records.erase(it);
    }
  });
  return {};
}

Result<void> QorvServerSession::update_registry_last_operation(std::uint64_t operation_id) {
  if (!registry_) return {};
  registry_->with_lock([&](SessionRegistry::Map& records) {
    auto it = records.find(session_id_);
    if (it != records.end() && it->second.last_operation_id < operation_id) {
      it->second.last_operation_id = operation_id;
    }
  });
  return {};
}

Result<QorvServerEvent> QorvServerSession::decode_submit(RuntimePacket& packet) {
  const auto& h = packet.header;
  auto record = parse_record<FrameSubmitMetadata>(packet.metadata);
  if (!record) return unexpected(std::move(record).error());
  if (bound_operation(h.frame_id)) {
    return unexpected_msg("server received duplicate FRAME_SUBMIT frame id");
  }
  // The in-flight limit the session's SESSION_OPEN_ACK granted. Checked before the DEADLINE
  // reservation is taken, so a refused submit changes nothing.
  if (operations_.size() >= max_in_flight_) return unexpected_msg(kInFlightLimit);
  const std::uint64_t op = record->operation_id;
  auto reserved = reservations_.take_for_submit(op, h.frame_id, current_unix_ms());
  if (!reserved) return unexpected(std::move(reserved).error());
  OperationRecord entry;
  entry.session_id = session_id_;
  entry.operation_id = op;
  if (auto r = operations_.register_operation(entry); !r) return protocol(std::move(r).error());
  if (*reserved) {
    auto applied =
        operations_.apply_scheduling_update(session_id_, MessageType::Deadline, **reserved);
    if (!applied) return protocol(std::move(applied).error());
  }
  operation_frames_.bind(op, h.frame_id);
  if (auto r = update_registry_last_operation(op); !r) return unexpected(std::move(r).error());
  const auto context = QorvRuntimeEventContext::from_header(h);
  auto event = runtime_event_from_server(context, {*record, std::move(packet.body)});
  return QorvServerEvent{QorvServerEvent::Operation{std::move(event), op, h.frame_id}};
}

Result<void> QorvServerSession::apply_scheduling(const CommonHeader& h,
                                                 const SchedulingMetadata& record) {
  const std::uint64_t op = record.operation_id;
  if (const auto bound = bound_frame(op)) {
    if (*bound != h.frame_id) return unexpected_msg(kFrameMismatch);
    auto applied = operations_.apply_scheduling_update(session_id_, h.message_type, record);
    if (!applied) return protocol(std::move(applied).error());
    return {};
  }
  if (h.message_type != MessageType::Deadline) return protocol(QorvError::operation_unknown(op));
  if (bound_operation(h.frame_id)) {
    return unexpected_msg("server received pre-submit DEADLINE for a reused frame id");
  }
  return reservations_.reserve(h.frame_id, record, current_unix_ms());
}

Result<QorvServerEvent> QorvServerSession::decode_server_event(RuntimePacket packet) {
  const CommonHeader h = packet.header;
  const auto type = h.message_type;
  const auto meta = std::span<const std::uint8_t>(packet.metadata);
  const std::size_t body_len = packet.body.size();

  auto equal = [&](std::string_view text) -> Result<void> {
    if (h.session_id != session_id_) return unexpected_msg(text);
    return {};
  };
  auto zero_or_equal = [&](std::string_view text) -> Result<void> {
    if (h.session_id != 0 && h.session_id != session_id_) return unexpected_msg(text);
    return {};
  };
  auto meta_exact = [&](std::size_t n, std::string_view text) -> Result<void> {
    if (meta.size() != n) return unexpected_msg(text);
    return {};
  };
  auto meta_empty_body = [&](std::size_t n, std::string_view text) -> Result<void> {
    if (meta.size() != n || body_len != 0) return unexpected_msg(text);
    return {};
  };
  auto body_declared = [&](std::uint64_t declared, std::string_view text) -> Result<void> {
    if (declared != body_len) return unexpected_msg(text);
    return {};
  };
  auto limit = [&]() -> Result<void> {
    if (pending_inputs_.size() >= kMaxPendingServerInputs) return unexpected_msg(kPendingLimit);
    return {};
  };
  auto runtime_event = [&](QorvRuntimeEventMetadata metadata) -> Result<QorvServerEvent> {
    auto event = runtime_event_from_server(QorvRuntimeEventContext::from_header(h),
                                           {std::move(metadata), std::move(packet.body)});
    return QorvServerEvent{QorvServerEvent::Runtime{std::move(event)}};
  };

#define QORV_CHECK(expr)                                 \
  do {                                                   \
    if (auto qorv_check_ = (expr); !qorv_check_)         \
      return unexpected(std::move(qorv_check_).error()); \
  } while (0)
#define QORV_PARSE(var, Record)                                          \
  auto var##_parsed = parse_record<Record>(meta);                        \
  if (!var##_parsed) return unexpected(std::move(var##_parsed).error()); \
  const Record var = *var##_parsed

  switch (type) {
    case MessageType::SessionClose: {
      QORV_CHECK(equal("server received close for another session"));
      QORV_PARSE(record, SessionCloseMetadata);
      if (auto r = lifecycle_.begin_session_close(h, record); !r) {
        return protocol(std::move(r).error());
      }
      pending_close_ = record;
      return runtime_event(record);
    }
    case MessageType::FrameSubmit: {
      QORV_CHECK(equal("server received submit for another session"));
      QORV_CHECK(meta_exact(72, "server received malformed FRAME_SUBMIT metadata length"));
      return decode_submit(packet);
    }
    case MessageType::FrameCancel: {
      QORV_CHECK(equal("server received cancel for another session"));
      QORV_CHECK(meta_empty_body(0, "server received malformed FRAME_CANCEL lengths"));
      auto op = operation_id_for_frame(h.frame_id);
      if (!op) return unexpected(std::move(op).error());
      QORV_CHECK(limit());
      auto cancelled = operations_.cancel(CancelRequest{session_id_, *op, CancelScope::Target});
      if (!cancelled) return protocol(std::move(cancelled).error());
      for (auto id : *cancelled) settle_binding(id);
      for (auto id : *cancelled) QORV_CHECK(queue_lifecycle(id, OperationState::Cancelled));
      return runtime_event(QorvRuntimeEventMetadata());
    }
    case MessageType::CacheInvalidate: {
      QORV_CHECK(equal("server received cache invalidate for another session"));
      QORV_CHECK(meta_empty_body(32, "server received malformed CACHE_INVALIDATE lengths"));
      QORV_PARSE(record, CacheInvalidateMetadata);
      return runtime_event(record);
    }
    case MessageType::FlowUpdate: {
      auto record = check_flow_update_frame(packet, lifecycle_);
      if (!record) return unexpected(std::move(record).error());
      return runtime_event(*record);
    }
    case MessageType::Cancel:
    case MessageType::Abort: {
      QORV_CHECK(equal("server received control for another session"));
      QORV_CHECK(meta_exact(32, "server received malformed runtime control lengths"));
      QORV_PARSE(record, ControlRequestMetadata);
      QORV_CHECK(check_runtime_role(record.runtime_role));
      QORV_CHECK(body_declared(record.diagnostic_len,
                               "server received runtime control diagnostic body length mismatch"));
      QORV_CHECK(require_operation_frame(record.operation_id, h.frame_id));
      const std::uint64_t op = record.operation_id;
      if (op != 0) {
        QORV_CHECK(limit());
        if (type == MessageType::Cancel) {
          auto cancelled = operations_.cancel(CancelRequest{session_id_, op, CancelScope::Target});
          if (!cancelled) return protocol(std::move(cancelled).error());
          if (cancelled->empty()) {
            return unexpected_msg("server cancel did not transition an active operation");
          }
          settle_binding(op);
          QORV_CHECK(queue_lifecycle(op, OperationState::Cancelled));
        } else {
          if (auto r = operations_.abort(op); !r) return protocol(std::move(r).error());
          settle_binding(op);
          QORV_CHECK(queue_lifecycle(op, OperationState::Failed));
        }
      }
      return runtime_event(record);
    }
    case MessageType::PriorityUpdate:
    case MessageType::Deadline:
    case MessageType::ExpireAt: {
      QORV_CHECK(equal("server received scheduling update for another session"));
      QORV_CHECK(meta_empty_body(32, "server received malformed scheduling metadata length"));
      QORV_PARSE(record, SchedulingMetadata);
      if (type != MessageType::PriorityUpdate && record.deadline_unix_ms == 0) {
        return protocol_text("DEADLINE and EXPIRE_AT require deadline_unix_ms");
      }
      QORV_CHECK(apply_scheduling(h, record));
      return runtime_event(record);
    }
    case MessageType::Supersede: {
      QORV_CHECK(equal("server received supersede for another session"));
      QORV_CHECK(meta_exact(32, "server received malformed SUPERSEDE metadata length"));
      QORV_PARSE(record, SupersedeMetadata);
      QORV_CHECK(body_declared(record.diagnostic_len,
                               "server received SUPERSEDE diagnostic body length mismatch"));
      QORV_CHECK(require_operation_frame(record.operation_id, h.frame_id));
      QORV_CHECK(limit());
      if (auto r = operations_.transition(record.operation_id, OperationState::Superseded); !r) {
        return protocol(std::move(r).error());
      }
      settle_binding(record.operation_id);
      QORV_CHECK(queue_lifecycle(record.operation_id, OperationState::Superseded));
      return runtime_event(record);
    }
    case MessageType::BudgetUpdate: {
      QORV_CHECK(equal("server received budget update for another session"));
      QORV_CHECK(meta_empty_body(40, "server received malformed BUDGET_UPDATE lengths"));
      QORV_PARSE(record, BudgetMetadata);
      QORV_CHECK(require_operation_frame(record.operation_id, h.frame_id));
      return runtime_event(record);
    }
    case MessageType::Progress: {
      QORV_CHECK(equal("server received progress for another session"));
      QORV_CHECK(meta_exact(32, "server received malformed PROGRESS metadata length"));
      QORV_PARSE(record, ProgressMetadata);
      if (record.operation_id == 0)
        return protocol_text("PROGRESS requires a non-zero operation_id");
      QORV_CHECK(body_declared(record.body_len, "server received PROGRESS body length mismatch"));
      QORV_CHECK(require_operation_frame(record.operation_id, h.frame_id));
      QORV_CHECK(require_nonterminal_operation(
          record.operation_id, "server received PROGRESS for an unknown operation",
          "server received PROGRESS for a terminal operation"));
      return runtime_event(record);
    }
    case MessageType::PartialResult: {
      QORV_CHECK(equal("server received partial result for another session"));
      QORV_CHECK(meta_exact(40, "server received malformed PARTIAL_RESULT metadata length"));
      QORV_PARSE(record, PartialResultMetadata);
      if (record.operation_id == 0) {
        return protocol_text("PARTIAL_RESULT requires a non-zero operation_id");
      }
      if ((record.partial_flags & PartialResultMetadata::object_reference) != 0 &&
          record.object_id == 0) {
        return protocol_text("PARTIAL_RESULT object-ref flag requires object_id");
      }
      if (record.object_id == 0 && record.body_len == 0) {
        return protocol_text("PARTIAL_RESULT requires inline body bytes or object_id");
      }
      QORV_CHECK(
          body_declared(record.body_len, "server received PARTIAL_RESULT body length mismatch"));
      QORV_CHECK(require_operation_frame(record.operation_id, h.frame_id));
      QORV_CHECK(require_nonterminal_operation(
          record.operation_id, "server received PARTIAL_RESULT for an unknown operation",
          "server received PARTIAL_RESULT for a terminal operation"));
      return runtime_event(record);
    }
    case MessageType::Backpressure:
    case MessageType::CreditUpdate: {
      QORV_CHECK(zero_or_equal("server received pressure update for another session"));
      QORV_CHECK(meta_empty_body(32, "server received malformed pressure metadata length"));
      QORV_PARSE(record, PressureMetadata);
      if (type == MessageType::Backpressure) {
        if (record.pressure_level == 0) {
          return protocol_text("BACKPRESSURE requires non-zero pressure_level");
        }
        if (record.pressure_level >= 4) {
          return protocol(QorvError::unknown_enum_value("pressure_level", record.pressure_level));
        }
      }
      return runtime_event(record);
    }
    case MessageType::CapabilityNegotiation:
    case MessageType::DegradeProfile: {
      QORV_CHECK(zero_or_equal("server received capability update for another session"));
      QORV_CHECK(meta_exact(32, "server received malformed capability metadata length"));
      QORV_PARSE(record, CapabilityMetadata);
      QORV_CHECK(body_declared(record.body_len, "server received capability body length mismatch"));
      if (auto tokens =
              decode_registered_capability_tokens(packet.body, record.capability_count, {});
          !tokens) {
        return protocol(std::move(tokens).error());
      }
      return runtime_event(record);
    }
    case MessageType::RouteHint:
    case MessageType::ExecutionHint: {
      QORV_CHECK(zero_or_equal("server received route hint for another session"));
      QORV_CHECK(meta_exact(32, "server received malformed route hint metadata length"));
      QORV_PARSE(record, RouteHintMetadata);
      QORV_CHECK(body_declared(record.body_len, "server received route hint body length mismatch"));
      QORV_CHECK(require_operation_frame(record.operation_id, h.frame_id));
      return runtime_event(record);
    }
    case MessageType::TraceContext: {
      QORV_CHECK(zero_or_equal("server received trace context for another session"));
      QORV_CHECK(meta_exact(32, "server received malformed TRACE_CONTEXT metadata length"));
      QORV_PARSE(record, TraceContextMetadata);
      if (record.trace_id == 0 || record.span_id == 0) {
        return protocol_text("TRACE_CONTEXT requires non-zero trace_id and span_id");
      }
      QORV_CHECK(require_trace_context_frame(h.frame_id));
      if (h.trace_id != 0 && h.trace_id != record.trace_id) {
        return unexpected_msg("server TRACE_CONTEXT header trace id does not match metadata");
      }
      QORV_CHECK(
          body_declared(record.body_len, "server received TRACE_CONTEXT body length mismatch"));
      return runtime_event(record);
    }
    case MessageType::ResultDropReason: {
      QORV_CHECK(equal("server received drop reason for another session"));
      QORV_CHECK(meta_exact(32, "server received malformed RESULT_DROP_REASON metadata length"));
      QORV_PARSE(record, ResultDropReasonMetadata);
      if (record.operation_id == 0) {
        return protocol_text("RESULT_DROP_REASON requires a non-zero operation_id");
      }
      if (record.drop_reason_code == 0) {
        return protocol_text("RESULT_DROP_REASON requires a non-zero drop_reason_code");
      }
      QORV_CHECK(check_runtime_role(record.runtime_role));
      QORV_CHECK(body_declared(record.diagnostic_len,
                               "server received RESULT_DROP_REASON body length mismatch"));
      QORV_CHECK(require_operation_frame(record.operation_id, h.frame_id));
      return runtime_event(record);
    }
    case MessageType::ObjectDeclare: {
      QORV_CHECK(equal("server received object declaration for another session"));
      QORV_CHECK(meta_exact(48, "server received malformed OBJECT_DECLARE metadata length"));
      QORV_PARSE(record, ObjectDescriptorMetadata);
      QORV_CHECK(body_declared(record.metadata_len,
                               "server received OBJECT_DECLARE body length mismatch"));
      return runtime_event(record);
    }
    case MessageType::ObjectRef: {
      QORV_CHECK(equal("server received object reference for another session"));
      QORV_CHECK(meta_exact(48, "server received malformed OBJECT_REF metadata length"));
      QORV_PARSE(record, ObjectReferenceMetadata);
      QORV_CHECK(
          body_declared(record.metadata_len, "server received OBJECT_REF body length mismatch"));
      QORV_CHECK(require_operation_frame(record.operation_id, h.frame_id));
      return runtime_event(record);
    }
    case MessageType::ObjectRelease: {
      QORV_CHECK(equal("server received object release for another session"));
      QORV_CHECK(meta_exact(32, "server received malformed OBJECT_RELEASE metadata length"));
      QORV_PARSE(record, ObjectReleaseMetadata);
      QORV_CHECK(body_declared(record.diagnostic_len,
                               "server received OBJECT_RELEASE body length mismatch"));
      QORV_CHECK(require_operation_frame(record.operation_id, h.frame_id));
      return runtime_event(record);
    }
    case MessageType::ObjectPatch:
    case MessageType::ObjectDelta: {
      QORV_CHECK(equal("server received object delta for another session"));
      QORV_CHECK(meta_exact(40, "server received malformed object delta metadata length"));
      QORV_PARSE(record, ObjectDeltaMetadata);
      const std::uint64_t sum =
          std::min<std::uint64_t>(std::uint64_t{record.metadata_len} + record.payload_len,
                                  std::numeric_limits<std::uint32_t>::max());
      QORV_CHECK(body_declared(sum, "server received object delta body length mismatch"));
      return runtime_event(record);
    }
    case MessageType::CacheReference: {
      QORV_CHECK(equal("server received cache reference for another session"));
      QORV_CHECK(meta_exact(56, "server received malformed CACHE_REFERENCE metadata length"));
      QORV_PARSE(record, CacheReferenceMetadata);
      QORV_CHECK(body_declared(record.metadata_len,
                               "server received CACHE_REFERENCE body length mismatch"));
      return runtime_event(record);
    }
    case MessageType::CacheMiss: {
      QORV_CHECK(equal("server received cache miss for another session"));
      QORV_CHECK(meta_exact(32, "server received malformed CACHE_MISS metadata length"));
      QORV_PARSE(record, CacheMissMetadata);
      QORV_CHECK(body_declared(record.diagnostic_len,
                               "server received CACHE_MISS diagnostic body length mismatch"));
      return runtime_event(record);
    }
    case MessageType::ErrorRecoverable: {
      QORV_CHECK(zero_or_equal("server received recoverable error for another session"));
      auto record = check_recoverable_error_frame(packet);
      if (!record) return unexpected(std::move(record).error());
      return runtime_event(*record);
    }
    case MessageType::RetryAfter: {
      QORV_CHECK(zero_or_equal("server received retry-after for another session"));
      QORV_CHECK(meta_exact(32, "server received malformed RETRY_AFTER metadata length"));
      QORV_PARSE(record, RetryAfterMetadata);
      QORV_CHECK(body_declared(record.diagnostic_len,
                               "server received RETRY_AFTER diagnostic body length mismatch"));
      return runtime_event(record);
    }
    default:
      return unexpected_msg("server expected a submit, control, object, cache, or close event");
  }
#undef QORV_PARSE
#undef QORV_CHECK
}

std::shared_ptr<const QorvServerOperation> QorvServerOperation::from_event(
    QorvServerEvent::Operation event) {
  return std::make_shared<const QorvServerOperation>(std::move(event.event), event.operation_id,
                                                     event.frame_id);
}

}  // namespace qorv::runtime
