// The client session's inbound decoder.
//
// Every frame the server sends on a session goes through one path: its row of the message table
// says whether the client takes it at all and how it is shaped (session id, metadata length, empty
// body); the record parses and passes its rules; the body is checked against the length the
// record declares; then the handler for the record makes the session's state changes and builds
// the event. The first failure decides the error, so that order is part of the behaviour.
#include <array>
#include <cstddef>
#include <utility>
#include <variant>

#include "core/capability_tokens.hpp"
#include "core/message_table.hpp"
#include "core/try.hpp"
#include "runtime/client/client_session.hpp"
#include "runtime/frame_shape.hpp"

namespace qorv::runtime {
namespace {

RuntimeError message_error(std::string_view text) { return RuntimeError::unexpected_message(text); }

// The client event a record becomes (terminal results are built apart).
constexpr QorvClientEvent::Kind client_event_kind(MessageType type, EventRecordKind record) {
  using K = QorvClientEvent::Kind;
  using R = EventRecordKind;
  switch (record) {
    case R::PartialResult:
      return K::PartialResult;
    case R::Progress:
      return K::Progress;
    case R::ControlRequest:
      return K::ControlRequest;
    case R::Scheduling:
      return K::Scheduling;
    case R::Supersede:
      return K::Supersede;
    case R::Budget:
      return K::Budget;
    case R::FlowUpdate:
      return K::FlowUpdate;
    case R::Pressure:
      return type == MessageType::Backpressure ? K::Backpressure : K::CreditUpdate;
    case R::ObjectDescriptor:
      return K::ObjectDeclaration;
    case R::ObjectReference:
      return K::ObjectReference;
    case R::ObjectRelease:
      return K::ObjectRelease;
    case R::ObjectDelta:
      return K::ObjectDelta;
    case R::CacheReference:
      return K::CacheReference;
    case R::CacheMiss:
      return K::CacheMiss;
    case R::CacheInvalidate:
      return K::CacheInvalidate;
    case R::Capability:
      return K::Capability;
    case R::RouteHint:
      return K::RouteHint;
    case R::TraceContext:
      return K::TraceContext;
    case R::RecoverableError:
      return K::RecoverableError;
    case R::RetryAfter:
      return K::RetryAfter;
    case R::ResultHint:
      return K::ResultHint;
    default:
      return K::Result;
  }
}

}  // namespace

// The rows' words, but RESULT_DROP's own protocol error for a frame that is not header-only, and
// CACHE_MISS's body spoken of plainly.
const RoleTexts& client_inbound_texts() {
  static constexpr TextOverride kOwn[] = {
      {MessageType::ResultDrop,
       {},
       {},
       "RESULT_DROP is header-only and requires meta_len=0 and body_len=0",
       true},
      {MessageType::CacheMiss, {}, false, {}, false},
  };
  static const RoleTexts texts("client", kOwn);
  return texts;
}

// One frame being decoded, and the handlers that hold each record's state changes.
struct ClientInboundDecoder {
  QorvClientSession& session;
  const CommonHeader& header;
  std::span<const std::uint8_t> metadata;
  std::span<const std::uint8_t> body;
  Bytes* take_body;

  // The frame's trailing bytes: moved out of the frame when the caller lets them go.
  Bytes body_bytes() {
    if (take_body != nullptr) return std::move(*take_body);
    return Bytes(body.begin(), body.end());
  }

  Result<void> local_room() const {
    if (session.local_lifecycle_.size() >= QorvClientSession::local_lifecycle_limit) {
      return unexpected(message_error("client local lifecycle event queue exceeded its limit"));
    }
    return {};
  }

  Result<void> not_terminal(std::uint64_t operation_id, std::string_view text) const {
    const auto it = session.local_terminal_states_.find(operation_id);
    if (it != session.local_terminal_states_.end() && is_terminal(it->second)) {
      return unexpected(message_error(text));
    }
    return {};
  }

  // A non-terminal event: the record, and the trailing bytes where the message's layout keeps them.
  template <class Record>
  Result<QorvClientEvent> event(const Record& record) {
    const MessageRow& row = message_row(header.message_type);
    QorvClientEvent out;
    out.kind = client_event_kind(header.message_type, row.record);
    out.message_type = header.message_type;
    out.record = record;
    if (row.tail != EventTailKind::None) out.trailing = body_bytes();
    return out;
  }

  Result<QorvClientEvent> terminal(std::uint64_t operation_id, QorvRuntimeEventMetadata record,
                                   QorvRuntimeEventTail tail) {
    QorvRuntimeEvent runtime{std::move(tail), std::move(record),
                             QorvRuntimeEventContext::from_header(header)};
    auto result =
        QorvResult::from_runtime(operation_id, QorvClientRoleEvent::runtime(std::move(runtime)));
    if (!result) return unexpected(std::move(result).error());
    QorvClientEvent out;
    out.kind = QorvClientEvent::Kind::Result;
    out.message_type = header.message_type;
    out.result = std::move(*result);
    return out;
  }

  // ---- checks between a record's rules and its body ----
  template <class Record>
  Result<void> before_body(const Record&) {
    return {};
  }
  Result<void> before_body(const TraceContextMetadata& record) {
    QORV_TRY(session.require_trace_context_frame(header.frame_id));
    if (header.trace_id != 0 && header.trace_id != record.trace_id) {
      return unexpected(
          message_error("client TRACE_CONTEXT header trace id does not match metadata"));
    }
    return {};
  }

  // ---- handlers: the state changes, once the frame's shape and record are known good ----
  template <class Record>
  Result<QorvClientEvent> on(const Record& record) {
    return event(record);
  }

  // RESULT_DROP: header only.
  Result<QorvClientEvent> on(std::monostate) {
    auto op = session.complete_operation_by_frame(header.frame_id);
    if (!op) return unexpected(std::move(op).error());
    return terminal(*op, QorvRuntimeEventMetadata(), QorvRuntimeEventTail::none());
  }

  Result<QorvClientEvent> on(const ResultPushMetadata& record) {
    auto op = session.complete_operation_by_frame(header.frame_id);
    if (!op) return unexpected(std::move(op).error());
    return terminal(*op, record, QorvRuntimeEventTail::body(body_bytes()));
  }

  Result<QorvClientEvent> on(const ResultDropReasonMetadata& record) {
    QORV_TRY(session.complete_operation(record.operation_id, header.frame_id));
    return terminal(record.operation_id, record, QorvRuntimeEventTail::diagnostic(body_bytes()));
  }

  Result<QorvClientEvent> on(const FlowUpdateMetadata& record) {
    if (auto valid = session.lifecycle_.validate_flow_update(header, record); !valid) {
      return unexpected(RuntimeError::protocol(std::move(valid).error()));
    }
    return event(record);
  }

  Result<QorvClientEvent> on(const ControlRequestMetadata& record) {
    QORV_TRY(session.require_operation_frame(record.operation_id, header.frame_id));
    if (record.operation_id != 0) {
      QORV_TRY(local_room());
      QORV_TRY(session.complete_local_operation(record.operation_id,
                                                header.message_type == MessageType::Cancel
                                                    ? OperationState::Cancelled
                                                    : OperationState::Failed));
    }
    return event(record);
  }

  Result<QorvClientEvent> on(const SupersedeMetadata& record) {
    QORV_TRY(session.require_operation_frame(record.operation_id, header.frame_id));
    QORV_TRY(local_room());
    QORV_TRY(session.complete_local_operation(record.operation_id, OperationState::Superseded));
    return event(record);
  }

  Result<QorvClientEvent> on(const ProgressMetadata& record) {
    QORV_TRY(session.require_operation_frame(record.operation_id, header.frame_id));
    QORV_TRY(
        not_terminal(record.operation_id, "client received PROGRESS for a terminal operation"));
    return event(record);
  }

  Result<QorvClientEvent> on(const PartialResultMetadata& record) {
    QORV_TRY(session.require_operation_frame(record.operation_id, header.frame_id));
    QORV_TRY(not_terminal(record.operation_id,
                          "client received PARTIAL_RESULT for a terminal operation"));
    return event(record);
  }

  Result<QorvClientEvent> on(const CapabilityMetadata& record) {
    if (auto tokens = decode_registered_capability_tokens(body, record.capability_count, {});
        !tokens) {
      return unexpected(RuntimeError::protocol(std::move(tokens).error()));
    }
    return event(record);
  }

  // Records whose frame id must be the frame of the operation they name.
  template <class Record>
  Result<QorvClientEvent> on_operation_frame(const Record& record) {
    QORV_TRY(session.require_operation_frame(record.operation_id, header.frame_id));
    return event(record);
  }
  Result<QorvClientEvent> on(const SchedulingMetadata& r) { return on_operation_frame(r); }
  Result<QorvClientEvent> on(const BudgetMetadata& r) { return on_operation_frame(r); }
  Result<QorvClientEvent> on(const RouteHintMetadata& r) { return on_operation_frame(r); }
  Result<QorvClientEvent> on(const ObjectReferenceMetadata& r) { return on_operation_frame(r); }
  Result<QorvClientEvent> on(const ObjectReleaseMetadata& r) { return on_operation_frame(r); }

  // The one path every message the client takes goes through.
  template <std::uint8_t Code>
  static Result<QorvClientEvent> decode(ClientInboundDecoder& d) {
    return decode_frame<Code, QorvClientEvent>(d, client_inbound_texts()[Code], d.header,
                                               d.session.session_id_, d.metadata, d.body.size());
  }
};

namespace {

using ClientDecodeFn = Result<QorvClientEvent> (*)(ClientInboundDecoder&);

constexpr auto kClientDecoders =
    message_dispatch_table<ClientDecodeFn>([](auto code) -> ClientDecodeFn {
      if constexpr (client_decodes(decltype(code)::value)) {
        return &ClientInboundDecoder::decode<decltype(code)::value>;
      } else {
        return nullptr;
      }
    });

}  // namespace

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
  const ClientDecodeFn decode = kClientDecoders[to_u8(frame.header.message_type)];
  if (decode == nullptr) {
    return unexpected(message_error("client expected a runtime result or control event"));
  }
  ClientInboundDecoder decoder{*this, frame.header, frame.metadata, frame.body, take_body};
  return decode(decoder);
}

}  // namespace qorv::runtime
