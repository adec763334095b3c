// QorvServerSession and QorvServerOperation: everything a server session writes after admission.
#include <boost/asio/this_coro.hpp>
#include <limits>

#include "core/capability_tokens.hpp"
#include "runtime/server/server_session.hpp"

namespace qorv::runtime {
namespace {

constexpr std::string_view kPendingLimit = "server session exceeded the pending input limit";

unexpected<RuntimeError> unexpected_msg(std::string_view text) {
  return unexpected(RuntimeError::unexpected_message(text));
}
unexpected<RuntimeError> protocol(QorvError error) {
  return unexpected(RuntimeError::protocol(std::move(error)));
}
unexpected<RuntimeError> protocol_text(std::string_view text) {
  return protocol(QorvError::invalid_protocol_combination(text));
}

Result<void> check_runtime_role(std::uint8_t role) {
  if (static_cast<std::int8_t>(role) >= 8) {
    return protocol(QorvError::unknown_enum_value("runtime_role", role));
  }
  return {};
}

// The record's wire bytes by its own writer (which re-validates it).
template <class R>
Result<Bytes> encode(const R& record) {
  auto fixed = record.to_bytes();
  if (!fixed) return protocol(std::move(fixed).error());
  return Bytes(fixed->begin(), fixed->end());
}

Result<RuntimePacket> build(MessageType type, std::uint32_t session_id, std::uint32_t frame_id,
                            std::uint64_t trace_id, Bytes metadata,
                            std::span<const std::uint8_t> body) {
  auto header = CommonHeader::for_message(type, session_id, frame_id);
  header.trace_id = trace_id;
  auto packet = RuntimePacket::make(header, std::move(metadata), Bytes(body.begin(), body.end()));
  if (!packet) return protocol(std::move(packet).error());
  return std::move(*packet);
}

#define QORV_CO_CHECK(expr)                                 \
  do {                                                      \
    if (auto qorv_check_ = (expr); !qorv_check_) {          \
      co_return unexpected(std::move(qorv_check_).error()); \
    }                                                       \
  } while (0)

}  // namespace

// ---- writing ----

template <class Undo>
Task<Result<void>> QorvServerSession::write_committed(RuntimePacket packet, Undo undo,
                                                      bool* frame_queued) {
  if (!transport_) {
    undo();
    co_return unexpected(closed_error());
  }
  // The frame must reach the connection even when the call was abandoned just before: a
  // cancellation already requested must not throw before the write is queued.
  const bool throw_was = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  // If this wait is abandoned the frame is already queued and goes out; the effects stay. The
  // frame is handed over, not copied.
  // The write hands the frame to the connection before its first wait: from here on only a
  // failure the connection reports takes it back, and a wait abandoned (an exception) leaves it
  // queued.
  if (frame_queued != nullptr) *frame_queued = true;
  Result<void> written = co_await transport_->write_packet_owned(std::move(packet));
  co_await boost::asio::this_coro::throw_if_cancelled(throw_was);
  if (!written) {
    if (frame_queued != nullptr) *frame_queued = false;
    undo();
  }
  co_return written;
}

Task<Result<void>> QorvServerSession::write_runtime_packet(MessageType type, std::uint32_t frame_id,
                                                           Bytes metadata, Bytes body) {
  auto packet = build(type, session_id_, frame_id, 0, std::move(metadata), body);
  if (!packet) co_return unexpected(std::move(packet).error());
  co_return co_await write_committed(std::move(*packet), [] {});
}

Task<Result<void>> QorvServerSession::write_result_drop_reason(
    const ResultDropReasonMetadata& record, std::span<const std::uint8_t> diagnostics) {
  auto frame = correlated_frame_id(record.operation_id);
  if (!frame) co_return unexpected(std::move(frame).error());
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(MessageType::ResultDropReason, *frame, std::move(*meta),
                                          Bytes(diagnostics.begin(), diagnostics.end()));
}

Result<QorvServerSession::Committed> QorvServerSession::commit_transition(
    std::uint64_t operation_id, OperationState to, bool complete) {
  const auto record = operations_.operation(operation_id);
  if (!record) return protocol(QorvError::operation_unknown(operation_id));
  if (pending_inputs_.size() >= kMaxPendingServerInputs) return unexpected_msg(kPendingLimit);
  Committed committed{*record, false};
  auto moved =
      complete ? operations_.complete(operation_id) : operations_.transition(operation_id, to);
  if (!moved) return protocol(std::move(moved).error());
  settle_binding(operation_id);
  if (auto queued = queue_lifecycle(operation_id, to); !queued) {
    operations_.restore(committed.before);
    settle_binding(operation_id);
    return unexpected(std::move(queued).error());
  }
  committed.queued = true;
  return committed;
}

void QorvServerSession::undo_transition(const Committed& committed) {
  if (committed.queued && !pending_inputs_.empty()) pending_inputs_.pop_back();
  operations_.restore(committed.before);
  settle_binding(committed.before.operation_id);
}

// ---- close ----

Task<Result<void>> QorvServerSession::close_in_place() {
  if (auto pending = std::exchange(pending_close_, std::nullopt)) {
    SessionCloseAckMetadata ack;
    ack.close_status = 2;
    ack.highest_operation_id = pending->highest_operation_id;
    const auto header = CommonHeader::for_message(MessageType::SessionCloseAck, session_id_, 0);
    if (auto applied = lifecycle_.apply_session_close_ack(header, ack); !applied) {
      co_return protocol(std::move(applied).error());
    }
    auto meta = encode(ack);
    if (!meta) co_return unexpected(std::move(meta).error());
    auto written =
        co_await write_runtime_packet(MessageType::SessionCloseAck, 0, std::move(*meta), {});
    if (!written) co_return written;
  }
  QORV_CO_CHECK(remove_from_registry());
  // The session is over: letting the transport go tells the connection to forget this id, and
  // frames the client still sends for it are then dropped there.
  if (transport_) {
    auto transport = std::move(transport_);
    co_await transport->close();
  }
  co_return Result<void>{};
}

// ---- per-kind senders ----

Task<Result<void>> QorvServerSession::send_control_request(
    MessageType type, const ControlRequestMetadata& record,
    std::span<const std::uint8_t> diagnostics) {
  if (type != MessageType::Cancel && type != MessageType::Abort) {
    co_return protocol_text("control request metadata requires CANCEL or ABORT");
  }
  QORV_CO_CHECK(check_runtime_role(record.runtime_role));
  if (record.diagnostic_len != diagnostics.size()) {
    co_return unexpected_msg("server runtime control diagnostic body length mismatch");
  }
  auto frame = correlated_frame_id(record.operation_id);
  if (!frame) co_return unexpected(std::move(frame).error());
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  auto packet = build(type, session_id_, *frame, 0, std::move(*meta), diagnostics);
  if (!packet) co_return unexpected(std::move(packet).error());
  const std::uint64_t op = record.operation_id;
  if (op == 0) co_return co_await write_committed(std::move(*packet), [] {});
  const auto target =
      type == MessageType::Cancel ? OperationState::Cancelled : OperationState::Failed;
  QORV_CO_CHECK(require_operation_transition(op, target));
  auto committed = commit_transition(op, target, false);
  if (!committed) co_return unexpected(std::move(committed).error());
  co_return co_await write_committed(std::move(*packet),
                                     [this, c = *committed] { undo_transition(c); });
}

Task<Result<void>> QorvServerSession::send_scheduling(MessageType type,
                                                      const SchedulingMetadata& record) {
  if (type != MessageType::PriorityUpdate && type != MessageType::Deadline &&
      type != MessageType::ExpireAt) {
    co_return protocol_text("scheduling metadata requires PRIORITY_UPDATE, DEADLINE, or EXPIRE_AT");
  }
  if (type != MessageType::PriorityUpdate && record.deadline_unix_ms == 0) {
    co_return protocol_text("DEADLINE and EXPIRE_AT require deadline_unix_ms");
  }
  auto frame = correlated_frame_id(record.operation_id);
  if (!frame) co_return unexpected(std::move(frame).error());
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(type, *frame, std::move(*meta), {});
}

Task<Result<void>> QorvServerSession::send_capability(MessageType type,
                                                      const CapabilityMetadata& record,
                                                      std::span<const std::uint8_t> tokens) {
  if (type != MessageType::CapabilityNegotiation && type != MessageType::DegradeProfile) {
    co_return unexpected_msg(
        "server capability send requires CAPABILITY_NEGOTIATION or DEGRADE_PROFILE");
  }
  if (record.body_len != tokens.size()) {
    co_return unexpected_msg("server capability body length mismatch");
  }
  if (auto decoded = decode_registered_capability_tokens(tokens, record.capability_count, {});
      !decoded) {
    co_return protocol(std::move(decoded).error());
  }
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(type, 0, std::move(*meta),
                                          Bytes(tokens.begin(), tokens.end()));
}

Task<Result<void>> QorvServerSession::send_route_hint(MessageType type,
                                                      const RouteHintMetadata& record,
                                                      std::span<const std::uint8_t> body) {
  if (type != MessageType::RouteHint && type != MessageType::ExecutionHint) {
    co_return unexpected_msg("server route hint send requires ROUTE_HINT or EXECUTION_HINT");
  }
  if (record.body_len != body.size()) {
    co_return unexpected_msg("server route hint body length mismatch");
  }
  auto frame = correlated_frame_id(record.operation_id);
  if (!frame) co_return unexpected(std::move(frame).error());
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(type, *frame, std::move(*meta),
                                          Bytes(body.begin(), body.end()));
}

Task<Result<void>> QorvServerSession::send_object_declare(const ObjectDescriptorMetadata& record,
                                                          std::span<const std::uint8_t> extension) {
  if (record.metadata_len != extension.size()) {
    co_return unexpected_msg("server OBJECT_DECLARE body length mismatch");
  }
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(MessageType::ObjectDeclare, 0, std::move(*meta),
                                          Bytes(extension.begin(), extension.end()));
}

Task<Result<void>> QorvServerSession::send_object_ref(const ObjectReferenceMetadata& record,
                                                      std::span<const std::uint8_t> extension) {
  if (record.metadata_len != extension.size()) {
    co_return unexpected_msg("server OBJECT_REF body length mismatch");
  }
  auto frame = correlated_frame_id(record.operation_id);
  if (!frame) co_return unexpected(std::move(frame).error());
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(MessageType::ObjectRef, *frame, std::move(*meta),
                                          Bytes(extension.begin(), extension.end()));
}

Task<Result<void>> QorvServerSession::send_object_release(
    const ObjectReleaseMetadata& record, std::span<const std::uint8_t> diagnostics) {
  if (record.diagnostic_len != diagnostics.size()) {
    co_return unexpected_msg("server OBJECT_RELEASE body length mismatch");
  }
  auto frame = correlated_frame_id(record.operation_id);
  if (!frame) co_return unexpected(std::move(frame).error());
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(MessageType::ObjectRelease, *frame, std::move(*meta),
                                          Bytes(diagnostics.begin(), diagnostics.end()));
}

Task<Result<void>> QorvServerSession::send_object_delta(MessageType type,
                                                        const ObjectDeltaMetadata& record,
                                                        std::span<const std::uint8_t> body) {
  if (type != MessageType::ObjectPatch && type != MessageType::ObjectDelta) {
    co_return unexpected_msg("server object delta send requires OBJECT_PATCH or OBJECT_DELTA");
  }
  const std::uint64_t declared =
      std::min<std::uint64_t>(std::uint64_t{record.metadata_len} + record.payload_len,
                              std::numeric_limits<std::uint32_t>::max());
  if (declared != body.size()) co_return unexpected_msg("server object delta body length mismatch");
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(type, 0, std::move(*meta),
                                          Bytes(body.begin(), body.end()));
}

Task<Result<void>> QorvServerSession::send_cache_reference(
    const CacheReferenceMetadata& record, std::span<const std::uint8_t> extension) {
  if (record.metadata_len != extension.size()) {
    co_return unexpected_msg("server CACHE_REFERENCE body length mismatch");
  }
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(MessageType::CacheReference, 0, std::move(*meta),
                                          Bytes(extension.begin(), extension.end()));
}

Task<Result<void>> QorvServerSession::send_cache_miss(const CacheMissMetadata& record,
                                                      std::span<const std::uint8_t> diagnostics) {
  if (record.diagnostic_len != diagnostics.size()) {
    co_return unexpected_msg("server CACHE_MISS body length mismatch");
  }
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(MessageType::CacheMiss, 0, std::move(*meta),
                                          Bytes(diagnostics.begin(), diagnostics.end()));
}

Task<Result<void>> QorvServerSession::send_operation_progress_for_binding(
    const ProgressMetadata& record, std::span<const std::uint8_t> body) {
  if (record.operation_id == 0)
    co_return protocol_text("PROGRESS requires a non-zero operation_id");
  if (record.body_len != body.size())
    co_return unexpected_msg("server PROGRESS body length mismatch");
  QORV_CO_CHECK(require_nonterminal_operation(record.operation_id,
                                              "server PROGRESS references an unknown operation",
                                              "server PROGRESS references a terminal operation"));
  auto frame = correlated_frame_id(record.operation_id);
  if (!frame) co_return unexpected(std::move(frame).error());
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(MessageType::Progress, *frame, std::move(*meta),
                                          Bytes(body.begin(), body.end()));
}

Task<Result<void>> QorvServerSession::send_operation_partial_result_for_binding(
    const PartialResultMetadata& record, std::span<const std::uint8_t> body) {
  if (record.operation_id == 0) {
    co_return protocol_text("PARTIAL_RESULT requires a non-zero operation_id");
  }
  if ((record.partial_flags & PartialResultMetadata::object_reference) != 0 &&
      record.object_id == 0) {
    co_return protocol_text("PARTIAL_RESULT object-ref flag requires object_id");
  }
  if (record.body_len == 0 && record.object_id == 0) {
    co_return protocol_text("PARTIAL_RESULT requires inline body bytes or object_id");
  }
  if (record.body_len != body.size()) {
    co_return unexpected_msg("server PARTIAL_RESULT body length mismatch");
  }
  QORV_CO_CHECK(require_nonterminal_operation(
      record.operation_id, "server PARTIAL_RESULT references an unknown operation",
      "server PARTIAL_RESULT references a terminal operation"));
  auto frame = correlated_frame_id(record.operation_id);
  if (!frame) co_return unexpected(std::move(frame).error());
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(MessageType::PartialResult, *frame, std::move(*meta),
                                          Bytes(body.begin(), body.end()));
}

Task<Result<void>> QorvServerSession::send_operation_result_for_binding(
    std::uint32_t frame_id, const ResultPushMetadata& record, std::span<const std::uint8_t> body,
    bool* frame_queued) {
  auto bound = operation_id_for_frame(frame_id);
  if (!bound) co_return unexpected(std::move(bound).error());
  const std::uint64_t op = *bound;
  // The queue limit is tested before anything changes, so an expired operation can never end
  // Superseded with no lifecycle event and no reply.
  if (pending_inputs_.size() >= kMaxPendingServerInputs) co_return unexpected_msg(kPendingLimit);
  auto expired = operations_.expire_if_stale(op, current_unix_ms());
  if (!expired) co_return protocol(std::move(expired).error());

  if (!*expired) {
    QORV_CO_CHECK(require_operation_completion(op));
    auto meta = encode(record);
    if (!meta) co_return unexpected(std::move(meta).error());
    auto packet = build(MessageType::ResultPush, session_id_, frame_id, 0, std::move(*meta), body);
    if (!packet) co_return unexpected(std::move(packet).error());
    auto committed = commit_transition(op, OperationState::Completed, true);
    if (!committed) co_return unexpected(std::move(committed).error());
    co_return co_await write_committed(
        std::move(*packet), [this, c = *committed] { undo_transition(c); }, frame_queued);
  }

  // Expired: the operation is Superseded whatever happens to the drop frame, so its lifecycle
  // event is queued first and stays.
  const OperationScheduling scheduling = **expired;
  settle_binding(op);
  QORV_CO_CHECK(queue_lifecycle(op, OperationState::Superseded));
  if ((scheduling.scheduling_flags & 0x2u) != 0) {
    ResultDropReasonMetadata drop;
    drop.operation_id = op;
    drop.drop_value_8 = scheduling.scheduling_value_8;
    drop.drop_reason_code = 1;
    drop.runtime_role = 2;
    auto written = co_await write_result_drop_reason(drop, {});
    if (!written) co_return written;
  }
  co_return protocol(QorvError::invalid_operation_transition(OperationState::Superseded,
                                                             OperationState::Completed));
}

Task<Result<void>> QorvServerSession::send_operation_result_drop_for_binding(
    const ResultDropReasonMetadata& record, std::span<const std::uint8_t> diagnostics,
    bool* frame_queued) {
  const std::uint64_t op = record.operation_id;
  if (op == 0) co_return protocol_text("RESULT_DROP_REASON requires a non-zero operation_id");
  if (record.drop_reason_code == 0) {
    co_return protocol_text("RESULT_DROP_REASON requires a non-zero drop_reason_code");
  }
  QORV_CO_CHECK(check_runtime_role(record.runtime_role));
  if (record.diagnostic_len != diagnostics.size()) {
    co_return unexpected_msg("server RESULT_DROP_REASON diagnostic body length mismatch");
  }
  auto needed = operation_transition_required(op, OperationState::Superseded);
  if (!needed) co_return unexpected(std::move(needed).error());
  if (*needed && pending_inputs_.size() >= kMaxPendingServerInputs) {
    co_return unexpected_msg(kPendingLimit);
  }
  auto frame = correlated_frame_id(op);
  if (!frame) co_return unexpected(std::move(frame).error());
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  auto packet =
      build(MessageType::ResultDropReason, session_id_, *frame, 0, std::move(*meta), diagnostics);
  if (!packet) co_return unexpected(std::move(packet).error());
  if (!*needed)
    co_return co_await write_committed(
        std::move(*packet), [] {}, frame_queued);
  auto committed = commit_transition(op, OperationState::Superseded, false);
  if (!committed) co_return unexpected(std::move(committed).error());
  co_return co_await write_committed(
      std::move(*packet), [this, c = *committed] { undo_transition(c); }, frame_queued);
}

// ---- the operation handle ----

Result<void> QorvServerOperation::require_session(const QorvServerSession& session) const {
  const auto bound = session.bound_operation(frame_id_);
  if (!bound) return unexpected_msg("server frame id is not bound to an operation");
  if (session_id() != session.session_id() || *bound != operation_id_) {
    return unexpected_msg("server operation does not belong to this session");
  }
  return {};
}

namespace {
Task<Result<void>> refused(RuntimeError error) { co_return unexpected(std::move(error)); }
}  // namespace

// Not a coroutine of its own: the check needs no wait, and every result would otherwise pay for
// one more coroutine frame around the session's.
Task<Result<void>> QorvServerOperation::send_result(QorvServerSession& session,
                                                    const ResultPushMetadata& record,
                                                    std::span<const std::uint8_t> body,
                                                    bool* frame_queued) const {
  if (auto bound = require_session(session); !bound) return refused(std::move(bound).error());
  return session.send_operation_result_for_binding(frame_id_, record, body, frame_queued);
}

Task<Result<void>> QorvServerOperation::send_partial_result(
    QorvServerSession& session, const PartialResultMetadata& record,
    std::span<const std::uint8_t> body) const {
  QORV_CO_CHECK(require_session(session));
  if (record.operation_id != operation_id_) {
    co_return unexpected_msg("server operation metadata operation id mismatch");
  }
  co_return co_await session.send_operation_partial_result_for_binding(record, body);
}

Task<Result<void>> QorvServerOperation::send_progress(QorvServerSession& session,
                                                      const ProgressMetadata& record,
                                                      std::span<const std::uint8_t> body) const {
  QORV_CO_CHECK(require_session(session));
  if (record.operation_id != operation_id_) {
    co_return unexpected_msg("server operation metadata operation id mismatch");
  }
  co_return co_await session.send_operation_progress_for_binding(record, body);
}

Task<Result<void>> QorvServerOperation::send_result_drop(QorvServerSession& session,
                                                         const ResultDropReasonMetadata& record,
                                                         std::span<const std::uint8_t> diagnostics,
                                                         bool* frame_queued) const {
  QORV_CO_CHECK(require_session(session));
  if (record.operation_id != operation_id_) {
    co_return unexpected_msg("server operation metadata operation id mismatch");
  }
  co_return co_await session.send_operation_result_drop_for_binding(record, diagnostics,
                                                                    frame_queued);
}

// ---- the runtime-frame dispatcher ----

namespace {

template <class R>
Result<R> parse_plain(std::span<const std::uint8_t> payload) {
  auto parsed = R::parse(payload);
  if (!parsed) return protocol(std::move(parsed).error());
  return std::move(*parsed);
}

template <class R, class F>
auto parse_part(std::span<const std::uint8_t> payload, F parse) -> Result<WithPart<R>> {
  auto parsed = parse(payload);
  if (!parsed) return protocol(std::move(parsed).error());
  return std::move(*parsed);
}

Result<void> check_flow_scope(const FlowUpdateMetadata& r, std::uint32_t session_id) {
  switch (r.scope_kind) {
    case FlowUpdateMetadata::scope_connection:
      if (r.session_scope_value != 0 || r.operation_scope_value != 0 || r.operation_id != 0) {
        return protocol_text(
            "connection-scope FLOW_UPDATE requires header.session_id=0 and non-connection fields "
            "cleared");
      }
      break;
    case FlowUpdateMetadata::scope_session:
      if (session_id == 0 || r.connection_scope_value != 0 || r.operation_scope_value != 0 ||
          r.operation_id != 0) {
        return protocol_text(
            "session-scope FLOW_UPDATE requires header.session_id!=0 and non-session fields "
            "cleared");
      }
      break;
    default:
      if (session_id == 0 || r.operation_id == 0) {
        return protocol_text(
            "operation-scope FLOW_UPDATE requires header.session_id!=0 and operation_id!=0");
      }
      break;
  }
  if (r.retry_after_ms != 0 && (r.flow_flags & FlowUpdateMetadata::retry_after_valid) == 0) {
    return protocol_text("FLOW_UPDATE retry_after_ms requires retry_after_valid flag");
  }
  return {};
}

}  // namespace

Task<Result<void>> send_server_runtime_frame(QorvServerSession& session,
                                             const QorvServerOperation* operation,
                                             std::uint32_t frame_id, std::uint8_t message_type,
                                             std::span<const std::uint8_t> payload) {
  const bool dispatched =
      message_type >= 22 && message_type <= 73 && (message_type <= 24 || message_type >= 48);
  if (!dispatched) co_return unexpected_msg("server runtime frame direction is unsupported");
  const auto type = static_cast<MessageType>(message_type);
  const std::uint32_t sid = session.session_id();

  switch (type) {
    case MessageType::CacheInvalidate: {
      auto r = parse_plain<CacheInvalidateMetadata>(payload);
      if (!r) co_return unexpected(std::move(r).error());
      auto meta = encode(*r);
      if (!meta) co_return unexpected(std::move(meta).error());
      co_return co_await session.write_runtime_packet(type, 0, std::move(*meta), {});
    }
    case MessageType::FlowUpdate: {
      auto r = parse_plain<FlowUpdateMetadata>(payload);
      if (!r) co_return unexpected(std::move(r).error());
      QORV_CO_CHECK(check_flow_scope(*r, sid));
      auto meta = encode(*r);
      if (!meta) co_return unexpected(std::move(meta).error());
      const std::uint32_t header_session =
          r->scope_kind == FlowUpdateMetadata::scope_connection ? 0 : sid;
      auto packet = build(type, header_session, 0, 0, std::move(*meta), {});
      if (!packet) co_return unexpected(std::move(packet).error());
      co_return co_await session.write_committed(std::move(*packet), [] {});
    }
    case MessageType::ResultHint: {
      auto r = parse_plain<ResultHintMetadata>(payload);
      if (!r) co_return unexpected(std::move(r).error());
      auto meta = encode(*r);
      if (!meta) co_return unexpected(std::move(meta).error());
      co_return co_await session.write_runtime_packet(type, 0, std::move(*meta), {});
    }
    case MessageType::Cancel:
    case MessageType::Abort: {
      auto r = parse_part<ControlRequestMetadata>(payload,
                                                  ControlRequestMetadata::parse_with_diagnostics);
      if (!r) co_return unexpected(std::move(r).error());
      co_return co_await session.send_control_request(type, r->record, r->part);
    }
    case MessageType::PriorityUpdate:
    case MessageType::Deadline:
    case MessageType::ExpireAt: {
      auto r = parse_plain<SchedulingMetadata>(payload);
      if (!r) co_return unexpected(std::move(r).error());
      co_return co_await session.send_scheduling(type, *r);
    }
    case MessageType::Supersede: {
      auto r = parse_part<SupersedeMetadata>(payload, SupersedeMetadata::parse_with_diagnostics);
      if (!r) co_return unexpected(std::move(r).error());
      const auto& rec = r->record;
      if (rec.diagnostic_len != r->part.size()) {
        co_return unexpected_msg("server SUPERSEDE diagnostic body length mismatch");
      }
      auto frame = session.correlated_frame_id(rec.operation_id);
      if (!frame) co_return unexpected(std::move(frame).error());
      QORV_CO_CHECK(
          session.require_operation_transition(rec.operation_id, OperationState::Superseded));
      if (session.pending_inputs().size() >= kMaxPendingServerInputs) {
        co_return unexpected_msg(kPendingLimit);
      }
      auto meta = encode(rec);
      if (!meta) co_return unexpected(std::move(meta).error());
      auto packet = build(type, sid, *frame, 0, std::move(*meta), r->part);
      if (!packet) co_return unexpected(std::move(packet).error());
      auto committed =
          session.commit_transition(rec.operation_id, OperationState::Superseded, false);
      if (!committed) co_return unexpected(std::move(committed).error());
      co_return co_await session.write_committed(
          std::move(*packet), [&session, c = *committed] { session.undo_transition(c); });
    }
    case MessageType::BudgetUpdate: {
      auto r = parse_plain<BudgetMetadata>(payload);
      if (!r) co_return unexpected(std::move(r).error());
      auto frame = session.correlated_frame_id(r->operation_id);
      if (!frame) co_return unexpected(std::move(frame).error());
      auto meta = encode(*r);
      if (!meta) co_return unexpected(std::move(meta).error());
      co_return co_await session.write_runtime_packet(type, *frame, std::move(*meta), {});
    }
    case MessageType::Progress: {
      auto r = parse_part<ProgressMetadata>(payload, ProgressMetadata::parse_with_body);
      if (!r) co_return unexpected(std::move(r).error());
      if (!operation) co_return unexpected_msg("server PROGRESS requires an operation handle");
      co_return co_await operation->send_progress(session, r->record, r->part);
    }
    case MessageType::PartialResult: {
      auto r = parse_part<PartialResultMetadata>(payload, PartialResultMetadata::parse_with_body);
      if (!r) co_return unexpected(std::move(r).error());
      if (!operation)
        co_return unexpected_msg("server PARTIAL_RESULT requires an operation handle");
      co_return co_await operation->send_partial_result(session, r->record, r->part);
    }
    case MessageType::Backpressure:
    case MessageType::CreditUpdate: {
      auto r = parse_plain<PressureMetadata>(payload);
      if (!r) co_return unexpected(std::move(r).error());
      if (type == MessageType::Backpressure) {
        if (r->pressure_level == 0) {
          co_return protocol_text("BACKPRESSURE requires non-zero pressure_level");
        }
        if (r->pressure_level >= 4) {
          co_return protocol(QorvError::unknown_enum_value("pressure_level", r->pressure_level));
        }
      }
      auto meta = encode(*r);
      if (!meta) co_return unexpected(std::move(meta).error());
      co_return co_await session.write_runtime_packet(type, 0, std::move(*meta), {});
    }
    case MessageType::CapabilityNegotiation:
    case MessageType::DegradeProfile: {
      auto r = parse_part<CapabilityMetadata>(payload, CapabilityMetadata::parse_with_body);
      if (!r) co_return unexpected(std::move(r).error());
      co_return co_await session.send_capability(type, r->record, r->part);
    }
    case MessageType::RouteHint:
    case MessageType::ExecutionHint: {
      auto r = parse_part<RouteHintMetadata>(payload, RouteHintMetadata::parse_with_body);
      if (!r) co_return unexpected(std::move(r).error());
      co_return co_await session.send_route_hint(type, r->record, r->part);
    }
    case MessageType::TraceContext: {
      auto r = parse_part<TraceContextMetadata>(payload, TraceContextMetadata::parse_with_body);
      if (!r) co_return unexpected(std::move(r).error());
      const auto& rec = r->record;
      if (rec.trace_id == 0 || rec.span_id == 0) {
        co_return protocol_text("TRACE_CONTEXT requires non-zero trace_id and span_id");
      }
      if (rec.body_len != r->part.size()) {
        co_return unexpected_msg("server trace context body length mismatch");
      }
      QORV_CO_CHECK(session.require_trace_context_frame(frame_id));
      auto meta = encode(rec);
      if (!meta) co_return unexpected(std::move(meta).error());
      auto packet = build(type, sid, frame_id, rec.trace_id, std::move(*meta), r->part);
      if (!packet) co_return unexpected(std::move(packet).error());
      co_return co_await session.write_committed(std::move(*packet), [] {});
    }
    case MessageType::ResultDropReason: {
      auto r = parse_part<ResultDropReasonMetadata>(
          payload, ResultDropReasonMetadata::parse_with_diagnostics);
      if (!r) co_return unexpected(std::move(r).error());
      if (!operation) {
        co_return unexpected_msg("server RESULT_DROP_REASON requires an operation handle");
      }
      co_return co_await operation->send_result_drop(session, r->record, r->part);
    }
    case MessageType::ObjectDeclare: {
      auto r = parse_part<ObjectDescriptorMetadata>(payload,
                                                    ObjectDescriptorMetadata::parse_with_extension);
      if (!r) co_return unexpected(std::move(r).error());
      co_return co_await session.send_object_declare(r->record, r->part);
    }
    case MessageType::ObjectRef: {
      auto r = parse_part<ObjectReferenceMetadata>(payload,
                                                   ObjectReferenceMetadata::parse_with_extension);
      if (!r) co_return unexpected(std::move(r).error());
      co_return co_await session.send_object_ref(r->record, r->part);
    }
    case MessageType::ObjectRelease: {
      auto r =
          parse_part<ObjectReleaseMetadata>(payload, ObjectReleaseMetadata::parse_with_diagnostics);
      if (!r) co_return unexpected(std::move(r).error());
      co_return co_await session.send_object_release(r->record, r->part);
    }
    case MessageType::ObjectPatch:
    case MessageType::ObjectDelta: {
      auto r = parse_plain<ObjectDeltaMetadata>(payload);
      if (!r) co_return unexpected(std::move(r).error());
      co_return co_await session.send_object_delta(type, *r,
                                                   payload.subspan(ObjectDeltaMetadata::size));
    }
    case MessageType::CacheReference: {
      auto r =
          parse_part<CacheReferenceMetadata>(payload, CacheReferenceMetadata::parse_with_extension);
      if (!r) co_return unexpected(std::move(r).error());
      co_return co_await session.send_cache_reference(r->record, r->part);
    }
    case MessageType::CacheMiss: {
      auto r = parse_part<CacheMissMetadata>(payload, CacheMissMetadata::parse_with_diagnostics);
      if (!r) co_return unexpected(std::move(r).error());
      co_return co_await session.send_cache_miss(r->record, r->part);
    }
    case MessageType::ErrorRecoverable: {
      auto r = parse_part<RecoverableErrorMetadata>(
          payload, RecoverableErrorMetadata::parse_with_diagnostics);
      if (!r) co_return unexpected(std::move(r).error());
      if (r->record.diagnostic_len != r->part.size()) {
        co_return unexpected_msg("server recoverable error diagnostic body length mismatch");
      }
      auto meta = encode(r->record);
      if (!meta) co_return unexpected(std::move(meta).error());
      co_return co_await session.write_runtime_packet(type, r->record.recoverable_value_20,
                                                      std::move(*meta),
                                                      Bytes(r->part.begin(), r->part.end()));
    }
    case MessageType::RetryAfter: {
      auto r = parse_part<RetryAfterMetadata>(payload, RetryAfterMetadata::parse_with_diagnostics);
      if (!r) co_return unexpected(std::move(r).error());
      if (r->record.diagnostic_len != r->part.size()) {
        co_return unexpected_msg("server retry-after diagnostic body length mismatch");
      }
      auto meta = encode(r->record);
      if (!meta) co_return unexpected(std::move(meta).error());
      co_return co_await session.write_runtime_packet(type, 0, std::move(*meta),
                                                      Bytes(r->part.begin(), r->part.end()));
    }
    default:
      co_return unexpected_msg("server runtime frame direction is unsupported");
  }
}

}  // namespace qorv::runtime
