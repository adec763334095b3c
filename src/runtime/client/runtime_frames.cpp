// The client session's outbound runtime frames: every control, object and cache message a host may
// send on a session, parsed from its payload, checked against the session's state, re-encoded by
// its record's writer and written with the session's header.
#include <algorithm>

#include "core/bytes.hpp"
#include "core/capability_tokens.hpp"
#include "runtime/client/client_session.hpp"

namespace qorv::runtime {

namespace {

RuntimeError message_error(std::string_view text) { return RuntimeError::unexpected_message(text); }
RuntimeError combination_error(std::string_view text) {
  return RuntimeError::protocol(QorvError::invalid_protocol_combination(text));
}

Result<void> check_runtime_role(std::uint8_t role) {
  if (static_cast<std::int8_t>(role) >= 8) {
    return unexpected(RuntimeError::protocol(QorvError::unknown_enum_value("runtime_role", role)));
  }
  return {};
}

Result<void> check_len(std::size_t present, std::uint64_t declared, std::string_view text) {
  if (present != declared) return unexpected(message_error(text));
  return {};
}

template <class T>
Result<T> lift(expected<T, QorvError> value) {
  if (!value) return unexpected(RuntimeError::protocol(std::move(value).error()));
  return std::move(*value);
}

template <std::size_t N>
Result<Bytes> encode(expected<std::array<std::uint8_t, N>, QorvError> bytes) {
  if (!bytes) return unexpected(RuntimeError::protocol(std::move(bytes).error()));
  return Bytes(bytes->begin(), bytes->end());
}

Bytes copy(std::span<const std::uint8_t> part) { return Bytes(part.begin(), part.end()); }

// What a runtime frame changes in the session once its write is queued.
enum class Effect : std::uint8_t { None, PendingControl, Supersede, PreSubmitDeadline };

struct Prepared {
  CommonHeader header;
  Bytes metadata;
  Bytes body;
  Effect effect = Effect::None;
  std::uint64_t operation_id = 0;
  OperationState state = OperationState::Accepted;
  SchedulingMetadata deadline;  // PreSubmitDeadline only
};

#define QORV_CHECK(expr)                            \
  do {                                              \
    if (auto check_ = (expr); !check_) {            \
      return unexpected(std::move(check_).error()); \
    }                                               \
  } while (0)
#define QORV_ASSIGN(var, expr)                                           \
  auto var##_result = (expr);                                            \
  if (!var##_result) return unexpected(std::move(var##_result).error()); \
  auto var = std::move(*var##_result)

}  // namespace

Task<Result<void>> QorvClientSession::write_runtime_packet(MessageType type, std::uint32_t frame_id,
                                                           Bytes metadata, Bytes body) {
  auto packet = RuntimePacket::make(CommonHeader::for_message(type, session_id, frame_id),
                                    std::move(metadata), std::move(body));
  if (!packet) co_return unexpected(RuntimeError::protocol(std::move(packet).error()));
  co_return co_await transport->write_packet(*packet);
}

namespace {

// Every check of one runtime frame that needs no write, in its order; the session is only read.
Result<Prepared> prepare_runtime_frame(const QorvClientSession& s,
                                       std::span<const std::uint8_t> payload,
                                       std::uint32_t request_frame_id, MessageType type) {
  Prepared out;
  const auto header = [&](std::uint32_t frame_id) {
    out.header = CommonHeader::for_message(type, s.session_id, frame_id);
  };
  const auto frame_of = [&](std::uint64_t op) { return s.correlated_frame_id(op); };
  // The last step every frame shares: its record re-encoded as metadata, the variable part (if
  // any) as body, under a header naming `frame_id`.
  const auto finish = [&](const auto& rec, std::uint32_t frame_id,
                          std::span<const std::uint8_t> body) -> Result<Prepared> {
    QORV_ASSIGN(meta, encode(rec.to_bytes()));
    header(frame_id);
    out.metadata = std::move(meta);
    out.body = copy(body);
    return std::move(out);
  };
  // The common shape of a record followed by the variable part whose length it declares in
  // `declared`: parse both, check that length, name the header's frame from the record.
  const auto record_and_part = [&](auto parsed, auto declared, std::string_view mismatch,
                                   auto frame_for) -> Result<Prepared> {
    QORV_ASSIGN(with, lift(std::move(parsed)));
    QORV_CHECK(check_len(with.part.size(), with.record.*declared, mismatch));
    QORV_ASSIGN(frame, frame_for(with.record));
    return finish(with.record, frame, with.part);
  };
  const auto no_frame = [](const auto&) -> Result<std::uint32_t> { return 0U; };
  const auto operation_frame = [&](const auto& rec) { return frame_of(rec.operation_id); };

  switch (type) {
    case MessageType::CachePut: {
      if (payload.size() < CachePutMetadata::size) {
        return unexpected(message_error("client CACHE_PUT payload is shorter than metadata"));
      }
      QORV_ASSIGN(rec, lift(CachePutMetadata::parse(payload.first(CachePutMetadata::size))));
      const auto rest = payload.subspan(CachePutMetadata::size);
      // The declared payload length is the upper half of the record's 64-bit value at 24.
      QORV_CHECK(
          check_len(rest.size(), load_u32(payload, 28), "client CACHE_PUT body length mismatch"));
      return finish(rec, 0, rest);
    }
    case MessageType::CacheAck: {
      QORV_ASSIGN(rec, lift(CacheAckMetadata::parse(payload)));
      return finish(rec, 0, {});
    }
    case MessageType::CacheInvalidate: {
      QORV_ASSIGN(rec, lift(CacheInvalidateMetadata::parse(payload)));
      return finish(rec, 0, {});
    }
    case MessageType::FlowUpdate: {
      QORV_ASSIGN(rec, lift(FlowUpdateMetadata::parse(payload)));
      std::uint32_t header_session = s.session_id;
      switch (rec.scope_kind) {
        case FlowUpdateMetadata::scope_connection:
          header_session = 0;
          if (rec.session_scope_value != 0 || rec.operation_scope_value != 0 ||
              rec.operation_id != 0) {
            return unexpected(combination_error(
                "connection-scope FLOW_UPDATE requires header.session_id=0 and non-connection "
                "fields cleared"));
          }
          break;
        case FlowUpdateMetadata::scope_session:
          if (s.session_id == 0 || rec.connection_scope_value != 0 ||
              rec.operation_scope_value != 0 || rec.operation_id != 0) {
            return unexpected(combination_error(
                "session-scope FLOW_UPDATE requires header.session_id!=0 and non-session fields "
                "cleared"));
          }
          break;
        default:
          if (s.session_id == 0 || rec.operation_id == 0) {
            return unexpected(combination_error(
                "operation-scope FLOW_UPDATE requires header.session_id!=0 and operation_id!=0"));
          }
          break;
      }
      if (rec.retry_after_ms != 0 &&
          (rec.flow_flags & FlowUpdateMetadata::retry_after_valid) == 0) {
        return unexpected(
            combination_error("FLOW_UPDATE retry_after_ms requires retry_after_valid flag"));
      }
      QORV_ASSIGN(meta, encode(rec.to_bytes()));
      out.header = CommonHeader::for_message(type, header_session, 0);
      out.metadata = std::move(meta);
      return out;
    }
    case MessageType::Cancel:
    case MessageType::Abort: {
      QORV_ASSIGN(with, lift(ControlRequestMetadata::parse_with_diagnostics(payload)));
      const auto& rec = with.record;
      QORV_CHECK(check_runtime_role(rec.runtime_role));
      QORV_CHECK(check_len(with.part.size(), rec.diagnostic_len,
                           "client runtime control diagnostic body length mismatch"));
      const OperationState target =
          type == MessageType::Cancel ? OperationState::Cancelled : OperationState::Failed;
      std::uint32_t frame_id = 0;
      if (rec.operation_id != 0) {
        QORV_ASSIGN(frame, frame_of(rec.operation_id));
        frame_id = frame;
        // No cap of its own: only live operations are pending, so the in-flight limit bounds
        // the table, and a live operation can always be cancelled once.
        const auto pending = s.pending_terminal_controls.find(rec.operation_id);
        if (pending != s.pending_terminal_controls.end()) {
          return unexpected(RuntimeError::protocol(
              QorvError::invalid_operation_transition(pending->second, target)));
        }
        if (const auto local = s.local_terminal_states.find(rec.operation_id);
            local != s.local_terminal_states.end()) {
          return unexpected(RuntimeError::protocol(
              QorvError::invalid_operation_transition(local->second, target)));
        }
        out.effect = Effect::PendingControl;
        out.operation_id = rec.operation_id;
        out.state = target;
      }
      return finish(rec, frame_id, with.part);
    }
    case MessageType::PriorityUpdate:
    case MessageType::Deadline:
    case MessageType::ExpireAt: {
      QORV_ASSIGN(rec, lift(SchedulingMetadata::parse(payload)));
      if (type != MessageType::PriorityUpdate && rec.deadline_unix_ms == 0) {
        return unexpected(combination_error("DEADLINE and EXPIRE_AT require deadline_unix_ms"));
      }
      QORV_ASSIGN(meta, encode(rec.to_bytes()));
      out.metadata = std::move(meta);
      if (const auto live = s.operation_frames.frame_of(rec.operation_id)) {
        if (request_frame_id != *live) {
          return unexpected(
              message_error("client scheduling frame id does not match its operation"));
        }
        header(*live);
        return out;
      }
      if (type != MessageType::Deadline) {
        return unexpected(RuntimeError::protocol(QorvError::operation_unknown(rec.operation_id)));
      }
      // A DEADLINE ahead of its FRAME_SUBMIT: it reserves the frame and operation ids it names.
      if (request_frame_id == 0 || request_frame_id < s.next_frame_id) {
        return unexpected(
            message_error("client frame id must not be zero, reused, or moved backward"));
      }
      if (rec.operation_id == 0 || s.used_operation_ids.contains(rec.operation_id)) {
        return unexpected(message_error("client operation id must not be zero or reused"));
      }
      header(request_frame_id);
      out.effect = Effect::PreSubmitDeadline;
      out.operation_id = rec.operation_id;
      out.deadline = rec;
      return out;
    }
    case MessageType::Supersede: {
      QORV_ASSIGN(with, lift(SupersedeMetadata::parse_with_diagnostics(payload)));
      const auto& rec = with.record;
      QORV_CHECK(check_len(with.part.size(), rec.diagnostic_len,
                           "client supersede diagnostic body length mismatch"));
      if (s.local_lifecycle.size() >= QorvClientSession::local_lifecycle_limit) {
        return unexpected(message_error("client local lifecycle event queue exceeded its limit"));
      }
      QORV_ASSIGN(frame, frame_of(rec.operation_id));
      out.effect = Effect::Supersede;
      out.operation_id = rec.operation_id;
      return finish(rec, frame, with.part);
    }
    case MessageType::BudgetUpdate: {
      QORV_ASSIGN(rec, lift(BudgetMetadata::parse(payload)));
      QORV_ASSIGN(frame, frame_of(rec.operation_id));
      return finish(rec, frame, {});
    }
    case MessageType::Progress: {
      QORV_ASSIGN(with, lift(ProgressMetadata::parse_with_body(payload)));
      const auto& rec = with.record;
      if (rec.operation_id == 0) {
        return unexpected(combination_error("PROGRESS requires a non-zero operation_id"));
      }
      QORV_CHECK(check_len(with.part.size(), rec.body_len, "client PROGRESS body length mismatch"));
      QORV_ASSIGN(frame, frame_of(rec.operation_id));
      QORV_CHECK(s.require_outbound_nonterminal_operation(
          rec.operation_id, "client PROGRESS references a terminal operation"));
      return finish(rec, frame, with.part);
    }
    case MessageType::PartialResult: {
      QORV_ASSIGN(with, lift(PartialResultMetadata::parse_with_body(payload)));
      const auto& rec = with.record;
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
          check_len(with.part.size(), rec.body_len, "client PARTIAL_RESULT body length mismatch"));
      QORV_ASSIGN(frame, frame_of(rec.operation_id));
      QORV_CHECK(s.require_outbound_nonterminal_operation(
          rec.operation_id, "client PARTIAL_RESULT references a terminal operation"));
      return finish(rec, frame, with.part);
    }
    case MessageType::Backpressure:
    case MessageType::CreditUpdate: {
      QORV_ASSIGN(rec, lift(PressureMetadata::parse(payload)));
      if (type == MessageType::Backpressure) {
        if (rec.pressure_level == 0) {
          return unexpected(combination_error("BACKPRESSURE requires non-zero pressure_level"));
        }
        if (rec.pressure_level >= 4) {
          return unexpected(RuntimeError::protocol(
              QorvError::unknown_enum_value("pressure_level", rec.pressure_level)));
        }
      }
      return finish(rec, 0, {});
    }
    case MessageType::CapabilityNegotiation:
    case MessageType::DegradeProfile: {
      QORV_ASSIGN(with, lift(CapabilityMetadata::parse_with_body(payload)));
      const auto& rec = with.record;
      QORV_CHECK(
          check_len(with.part.size(), rec.body_len, "client capability body length mismatch"));
      QORV_CHECK(lift(decode_registered_capability_tokens(with.part, rec.capability_count, {})));
      return finish(rec, 0, with.part);
    }
    case MessageType::RouteHint:
    case MessageType::ExecutionHint:
      return record_and_part(RouteHintMetadata::parse_with_body(payload),
                             &RouteHintMetadata::body_len, "client route hint body length mismatch",
                             operation_frame);
    case MessageType::TraceContext: {
      QORV_ASSIGN(with, lift(TraceContextMetadata::parse_with_body(payload)));
      const auto& rec = with.record;
      if (rec.trace_id == 0 || rec.span_id == 0) {
        return unexpected(
            combination_error("TRACE_CONTEXT requires non-zero trace_id and span_id"));
      }
      QORV_CHECK(
          check_len(with.part.size(), rec.body_len, "client trace context body length mismatch"));
      QORV_CHECK(s.require_outbound_trace_context_frame(request_frame_id));
      auto done = finish(rec, request_frame_id, with.part);
      if (done) done->header.trace_id = rec.trace_id;
      return done;
    }
    case MessageType::ResultDropReason: {
      QORV_ASSIGN(with, lift(ResultDropReasonMetadata::parse_with_diagnostics(payload)));
      const auto& rec = with.record;
      if (rec.operation_id == 0) {
        return unexpected(combination_error("RESULT_DROP_REASON requires a non-zero operation_id"));
      }
      if (rec.drop_reason_code == 0) {
        return unexpected(
            combination_error("RESULT_DROP_REASON requires a non-zero drop_reason_code"));
      }
      QORV_CHECK(check_runtime_role(rec.runtime_role));
      QORV_CHECK(check_len(with.part.size(), rec.diagnostic_len,
                           "client RESULT_DROP_REASON diagnostic body length mismatch"));
      QORV_ASSIGN(frame, frame_of(rec.operation_id));
      return finish(rec, frame, with.part);
    }
    case MessageType::ObjectDeclare:
      return record_and_part(ObjectDescriptorMetadata::parse_with_extension(payload),
                             &ObjectDescriptorMetadata::metadata_len,
                             "client OBJECT_DECLARE body length mismatch", no_frame);
    case MessageType::ObjectRef:
      return record_and_part(ObjectReferenceMetadata::parse_with_extension(payload),
                             &ObjectReferenceMetadata::metadata_len,
                             "client OBJECT_REF body length mismatch", operation_frame);
    case MessageType::ObjectRelease:
      return record_and_part(ObjectReleaseMetadata::parse_with_diagnostics(payload),
                             &ObjectReleaseMetadata::diagnostic_len,
                             "client OBJECT_RELEASE diagnostic body length mismatch",
                             operation_frame);
    case MessageType::ObjectPatch:
    case MessageType::ObjectDelta: {
      QORV_ASSIGN(rec, lift(ObjectDeltaMetadata::parse(payload)));
      const auto rest = payload.subspan(ObjectDeltaMetadata::size);
      const std::uint64_t declared =
          std::min<std::uint64_t>(std::uint64_t{rec.payload_len} + rec.metadata_len, UINT32_MAX);
      QORV_CHECK(check_len(rest.size(), declared, "client object delta body length mismatch"));
      return finish(rec, 0, rest);
    }
    case MessageType::CacheReference:
      return record_and_part(CacheReferenceMetadata::parse_with_extension(payload),
                             &CacheReferenceMetadata::metadata_len,
                             "client CACHE_REFERENCE body length mismatch", no_frame);
    case MessageType::CacheMiss:
      return record_and_part(CacheMissMetadata::parse_with_diagnostics(payload),
                             &CacheMissMetadata::diagnostic_len,
                             "client CACHE_MISS diagnostic body length mismatch", no_frame);
    case MessageType::ErrorRecoverable:
      return record_and_part(
          RecoverableErrorMetadata::parse_with_diagnostics(payload),
          &RecoverableErrorMetadata::diagnostic_len,
          "client recoverable error diagnostic body length mismatch",
          [](const auto& rec) -> Result<std::uint32_t> { return rec.recoverable_value_20; });
    case MessageType::RetryAfter:
      return record_and_part(RetryAfterMetadata::parse_with_diagnostics(payload),
                             &RetryAfterMetadata::diagnostic_len,
                             "client retry-after diagnostic body length mismatch", no_frame);
    default:
      return unexpected(message_error("client runtime frame direction is unsupported"));
  }
}

#undef QORV_ASSIGN
#undef QORV_CHECK

bool is_client_runtime_frame(std::uint8_t code) {
  return (code >= 20 && code <= 23) || (code >= 48 && code <= 73);
}

}  // namespace

Task<Result<void>> QorvClientSession::send_runtime_frame(std::span<const std::uint8_t> payload,
                                                         std::uint32_t frame_id,
                                                         std::uint8_t message_type) {
  if (!is_client_runtime_frame(message_type)) {
    co_return unexpected(message_error("client runtime frame direction is unsupported"));
  }
  auto prepared =
      prepare_runtime_frame(*this, payload, frame_id, static_cast<MessageType>(message_type));
  if (!prepared) co_return unexpected(std::move(prepared).error());
  auto packet = RuntimePacket::make(prepared->header, std::move(prepared->metadata),
                                    std::move(prepared->body));
  if (!packet) co_return unexpected(RuntimeError::protocol(std::move(packet).error()));

  const std::uint64_t op = prepared->operation_id;
  const OperationState state = prepared->state;
  const std::uint32_t header_frame = packet->header.frame_id;
  switch (prepared->effect) {
    case Effect::None: {
      auto apply = [] {};
      auto undo = [] {};
      co_return co_await write_with_effects(std::move(*packet), apply, undo);
    }
    case Effect::PendingControl: {
      auto apply = [&] { pending_terminal_controls[op] = state; };
      auto undo = [&] { pending_terminal_controls.erase(op); };
      co_return co_await write_with_effects(std::move(*packet), apply, undo);
    }
    case Effect::Supersede:
      co_return co_await write_ending_operation(std::move(*packet), op, OperationState::Superseded);
    case Effect::PreSubmitDeadline: {
      // Reserved right before the write is queued (nothing suspends in between), so a call
      // abandoned earlier leaves no reservation behind.
      co_await throw_if_abandoned();
      if (auto reserved =
              pre_submit_deadlines.reserve(header_frame, prepared->deadline, current_unix_ms());
          !reserved) {
        co_return unexpected(std::move(reserved).error());
      }
      auto apply = [] {};
      auto undo = [&] { pre_submit_deadlines.discard(op, header_frame); };
      co_return co_await write_with_effects(std::move(*packet), apply, undo);
    }
  }
  co_return unexpected(RuntimeError::internal("unknown runtime frame effect"));
}

}  // namespace qorv::runtime
