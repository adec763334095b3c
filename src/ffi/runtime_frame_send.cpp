// `qorv_runtime_frame_send`: one control, object or cache message sent on a session of either
// role, or for one operation. The payload is checked first (before any handle), the handles are
// resolved under the store lock, and the frame goes out through the role's sender on the calling
// thread under the session's asynchronous lock. Any host thread; the store lock is never held
// across the send.
#include "ffi/runtime_frame_send.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "core/control.hpp"
#include "core/header.hpp"
#include "core/object_cache.hpp"
#include "core/submit.hpp"
#include "ffi/descriptors.hpp"
#include "ffi/handle_store.hpp"
#include "ffi/role_objects.hpp"
#include "ffi/status.hpp"
#include "ffi/terminal_reply.hpp"
#include "ffi/transport_runtime.hpp"
#include "runtime/server/server_session.hpp"

using namespace qorv;
using namespace qorv::ffi;

namespace {

// Runtime roles 0 through 7 are accepted; `check_runtime_role` refuses anything at or above this
// limit as an unknown enum value.
constexpr std::uint8_t kRuntimeRoleLimit = 8;
// BACKPRESSURE accepts pressure levels 1 to 3: level 0 fails as a protocol combination and 4 or
// more as an unknown enum value.
constexpr std::uint16_t kPressureLevelLimit = 4;

// Turns a rule's text into the status of an invalid protocol combination, the error every
// non-parser refusal in this file uses.
QorvFfiStatus combination(std::string_view text) noexcept {
  return from_core_error(QorvError::invalid_protocol_combination(text));
}

// `runtime_role` is read as a signed byte, as the senders read it.
QorvFfiStatus check_runtime_role(std::uint8_t role) noexcept {
  // Both sides compare as signed bytes, so 7 passes and 8 through 127 fail; a byte of 128 or more
  // reads as negative (200 reads as -56) and passes, as it does for the senders.
  if (static_cast<std::int8_t>(role) >= static_cast<std::int8_t>(kRuntimeRoleLimit)) {
    return from_core_error(QorvError::unknown_enum_value("runtime_role", role));
  }
  return status_ok();
}

// The parser's error as a status, or success.
template <class T>
QorvFfiStatus parsed(const expected<T, QorvError>& result) noexcept {
  // Only success or failure matters here: the parsed record is dropped, and later checks that need
  // its fields parse the payload themselves.
  return result ? status_ok() : from_core_error(result.error());
}

}  // namespace

namespace qorv::ffi {

// Each case runs the parser form for its type, and the form's own error is reported first. Only
// after a successful parse are the per-type field rules checked, in the order written, so a
// payload with two faults reports the earlier one.
QorvFfiStatus validate_runtime_frame_payload(std::uint8_t message_type,
                                             std::span<const std::uint8_t> payload) {
  switch (message_type) {
    case to_u8(MessageType::CacheInvalidate):
      return parsed(CacheInvalidateMetadata::parse(payload));
    case to_u8(MessageType::FlowUpdate):
      return parsed(FlowUpdateMetadata::parse(payload));
    case to_u8(MessageType::ResultHint):
      return parsed(ResultHintMetadata::parse(payload));
    case to_u8(MessageType::Cancel):
    case to_u8(MessageType::Abort): {
      auto with = ControlRequestMetadata::parse_with_diagnostics(payload);
      if (!with) return from_core_error(with.error());
      return check_runtime_role(with->record.runtime_role);
    }
    case to_u8(MessageType::PriorityUpdate):
    case to_u8(MessageType::Deadline):
    case to_u8(MessageType::ExpireAt): {
      auto record = SchedulingMetadata::parse(payload);
      if (!record) return from_core_error(record.error());
      // PRIORITY_UPDATE shares the scheduling record but may leave the deadline at zero; DEADLINE
      // and EXPIRE_AT may not.
      if (message_type != to_u8(MessageType::PriorityUpdate) && record->deadline_unix_ms == 0) {
        return combination("DEADLINE and EXPIRE_AT require deadline_unix_ms");
      }
      return status_ok();
    }
    case to_u8(MessageType::Supersede):
      return parsed(SupersedeMetadata::parse_with_diagnostics(payload));
    case to_u8(MessageType::BudgetUpdate):
      return parsed(BudgetMetadata::parse(payload));
    case to_u8(MessageType::Progress): {
      auto with = ProgressMetadata::parse_with_body(payload);
      if (!with) return from_core_error(with.error());
      if (with->record.operation_id == 0) {
        return combination("PROGRESS requires a non-zero operation_id");
      }
      return status_ok();
    }
    case to_u8(MessageType::PartialResult): {
      auto with = PartialResultMetadata::parse_with_body(payload);
      if (!with) return from_core_error(with.error());
      const PartialResultMetadata& r = with->record;
      if (r.operation_id == 0) {
        return combination("PARTIAL_RESULT requires a non-zero operation_id");
      }
      // With the object-reference flag set, an object id is required and the body length is not
      // checked. Without the flag, either one is enough: object_id 5 with body_len 0 passes, and
      // both at zero fails.
      if ((r.partial_flags & PartialResultMetadata::object_reference) != 0) {
        if (r.object_id == 0)
          return combination("PARTIAL_RESULT object-ref flag requires object_id");
      } else if (r.object_id == 0 && r.body_len == 0) {
        return combination("PARTIAL_RESULT requires inline body bytes or object_id");
      }
      return status_ok();
    }
    case to_u8(MessageType::Backpressure): {
      auto record = PressureMetadata::parse(payload);
      if (!record) return from_core_error(record.error());
      if (record->pressure_level == 0) {
        return combination("BACKPRESSURE requires non-zero pressure_level");
      }
      if (record->pressure_level >= kPressureLevelLimit) {
        return from_core_error(
            QorvError::unknown_enum_value("pressure_level", record->pressure_level));
      }
      return status_ok();
    }
    // CREDIT_UPDATE uses the same record as BACKPRESSURE but is only parsed: any pressure level,
    // including 0, passes.
    case to_u8(MessageType::CreditUpdate):
      return parsed(PressureMetadata::parse(payload));
    case to_u8(MessageType::CapabilityNegotiation):
    case to_u8(MessageType::DegradeProfile):
      return parsed(CapabilityMetadata::parse_with_body(payload));
    case to_u8(MessageType::RouteHint):
    case to_u8(MessageType::ExecutionHint):
      return parsed(RouteHintMetadata::parse_with_body(payload));
    case to_u8(MessageType::TraceContext): {
      auto with = TraceContextMetadata::parse_with_body(payload);
      if (!with) return from_core_error(with.error());
      if (with->record.trace_id == 0 || with->record.span_id == 0) {
        return combination("TRACE_CONTEXT requires non-zero trace_id and span_id");
      }
      return status_ok();
    }
    case to_u8(MessageType::ResultDropReason): {
      auto with = ResultDropReasonMetadata::parse_with_diagnostics(payload);
      if (!with) return from_core_error(with.error());
      const ResultDropReasonMetadata& r = with->record;
      if (r.operation_id == 0) {
        return combination("RESULT_DROP_REASON requires a non-zero operation_id");
      }
      if (r.drop_reason_code == 0) {
        return combination("RESULT_DROP_REASON requires a non-zero drop_reason_code");
      }
      return check_runtime_role(r.runtime_role);
    }
    case to_u8(MessageType::ObjectDeclare):
      return parsed(ObjectDescriptorMetadata::parse_with_extension(payload));
    case to_u8(MessageType::ObjectRef):
      return parsed(ObjectReferenceMetadata::parse_with_extension(payload));
    case to_u8(MessageType::ObjectRelease):
      return parsed(ObjectReleaseMetadata::parse_with_diagnostics(payload));
    case to_u8(MessageType::ObjectPatch):
    case to_u8(MessageType::ObjectDelta):
      return validate_object_delta_payload(payload);
    case to_u8(MessageType::CacheReference):
      return parsed(CacheReferenceMetadata::parse_with_extension(payload));
    case to_u8(MessageType::CacheMiss):
      return parsed(CacheMissMetadata::parse_with_diagnostics(payload));
    case to_u8(MessageType::ErrorRecoverable):
      return parsed(RecoverableErrorMetadata::parse_with_diagnostics(payload));
    case to_u8(MessageType::RetryAfter):
      return parsed(RetryAfterMetadata::parse_with_diagnostics(payload));
    // Reached by every message type that `is_valid_message_type` accepts but this switch does not
    // list, so those types can never be sent through this export.
    default:
      return combination(
          "runtime frame send requires a preview4 control, object, or cache message");
  }
}

}  // namespace qorv::ffi

namespace {

// What the store lookups of one send hand to the network step.
struct SendTarget {
  // Starts as Client, but `resolve_target` always sets it from the connection entry before
  // returning success.
  QorvFfiRole role = QorvFfiRole::Client;
  std::shared_ptr<void> session;           // a ClientSessionCell or a ServerSessionCell
  // Stays null for a session handle and for an operation entry without a server operation; the
  // server branch passes that null on to the sender.
  std::shared_ptr<void> server_operation;  // for an operation handle of a server operation
  // Left zeroed for a session handle; the terminal reply path reads it only for an operation
  // handle.
  QorvHandle owner_session{};              // an operation handle's session, as stored
};

// Follows the chain from operation to session to connection under the caller's store lock. The
// status names the first link that failed to resolve, and the role always comes from the
// connection entry.
Mapped<SendTarget> resolve_target(QorvFfiHandleStore& store, const QorvHandle& handle,
                                  std::uint8_t message_type) {
  QorvHandle session_handle = handle;
  SendTarget target;
  if (handle.kind == QORV_HANDLE_OPERATION) {
    auto operation = store.get<OperationResource>(handle, QORV_HANDLE_OPERATION);
    if (!operation) return unexpected(handle_status(QORV_HANDLE_OPERATION));
    // A server operation gets one terminal reply: once it was recorded, a drop through the handle
    // names no live operation.
    if (message_type == to_u8(MessageType::ResultDropReason) &&
        (*operation)->server_operation != nullptr && !store.awaits_terminal_reply(handle)) {
      return unexpected(handle_status(QORV_HANDLE_OPERATION));
    }
    session_handle = (*operation)->owner_session;
    if (session_handle.kind != QORV_HANDLE_SESSION) {
      return unexpected(handle_status(QORV_HANDLE_SESSION));
    }
    target.owner_session = session_handle;
  }
  auto session = store.get<SessionResource>(session_handle, QORV_HANDLE_SESSION);
  if (!session) return unexpected(handle_status(QORV_HANDLE_SESSION));
  const QorvHandle connection_handle = (*session)->connection;
  if (connection_handle.kind != QORV_HANDLE_CONNECTION) {
    return unexpected(handle_status(QORV_HANDLE_CONNECTION));
  }
  auto connection = store.get<ConnectionResource>(connection_handle, QORV_HANDLE_CONNECTION);
  if (!connection) return unexpected(handle_status(QORV_HANDLE_CONNECTION));
  const QorvFfiRole role = (*connection)->role;
  // This is checked before the session's role is compared, so a RESULT_HINT on a client connection
  // reports the combination error and not a handle error.
  if (message_type == to_u8(MessageType::ResultHint) && role == QorvFfiRole::Client) {
    return unexpected(combination("RESULT_HINT is sent from server to client"));
  }
  // A connection and a session of different roles name nothing this call can send on.
  if ((*session)->role != role) return unexpected(handle_status(QORV_HANDLE_SESSION));
  target.role = role;
  target.session = (*session)->session;
  // The operation is read again while the same store lock is still held, so this lookup finds the
  // entry that the first lookup checked.
  if (handle.kind == QORV_HANDLE_OPERATION) {
    auto operation = store.get<OperationResource>(handle, QORV_HANDLE_OPERATION);
    if (!operation) return unexpected(operation.error());
    target.server_operation = (*operation)->server_operation;
  }
  return target;
}

}  // namespace

extern "C" {

// Checks the arguments, then the payload, then the handle kind, then resolves the handles. Any
// failure returns before the store is locked or anything is sent.
QORV_API QorvFfiStatus qorv_runtime_frame_send(QorvRuntimeFrameSendRequest request) noexcept try {
  const std::uint8_t* data = request.payload;
  const std::uint32_t len = request.payload_len;
  if (data == nullptr && len != 0) return argument_status(QORV_DETAIL_NULL_WITH_LENGTH);
  // The message type is checked before it is narrowed, so a value such as 0x105 is refused and
  // does not wrap to 0x05.
  if (request.message_type > 0xFF) return argument_status(QORV_DETAIL_FRAME_MESSAGE_TYPE);
  const auto message_type = static_cast<std::uint8_t>(request.message_type);
  if (!is_valid_message_type(message_type)) {
    return from_core_error(QorvError::unknown_message_type(message_type));
  }
  // A zero length gives an empty span, so a null pointer with length 0 never builds a span from
  // null.
  const std::span<const std::uint8_t> view =
      len == 0 ? std::span<const std::uint8_t>{} : std::span(data, len);
  if (const QorvFfiStatus valid = validate_runtime_frame_payload(message_type, view);
      !is_ok(valid)) {
    return valid;
  }
  const QorvHandle handle = request.handle;
  // Only session and operation handles can carry a frame. Any other kind, including a zeroed
  // handle, is refused with that kind's handle status.
  if (handle.kind != QORV_HANDLE_SESSION && handle.kind != QORV_HANDLE_OPERATION) {
    return handle_status(handle.kind);
  }

  // The bytes are copied into a vector that moves into the send closure, so the send does not read
  // the host's buffer.
  std::vector<std::uint8_t> payload(view.begin(), view.end());
  // The store guard lives only inside this lambda, so it is released before `run_on_session` takes
  // the session's asynchronous lock.
  Mapped<SendTarget> target = [&] {
    auto store = handle_store();
    return resolve_target(*store, handle, message_type);
  }();
  if (!target) return target.error();

  const std::uint32_t frame_id = request.frame_id;
  if (target->role == QorvFfiRole::Server) {
    auto operation =
        std::static_pointer_cast<const runtime::QorvServerOperation>(target->server_operation);
    auto cell = std::static_pointer_cast<ServerSessionCell>(target->session);
    // A server's RESULT_DROP_REASON through an operation handle is that operation's terminal
    // reply: recorded once queued, and refused for a handle that already has one.
    if (operation != nullptr && message_type == to_u8(MessageType::ResultDropReason)) {
      return send_terminal_reply(
          std::move(cell), target->owner_session, handle,
          [operation = std::move(operation), payload = std::move(payload), frame_id, message_type](
              runtime::QorvServerSession& session, TerminalSendReport& report) {
            return runtime::send_server_runtime_frame(session, operation.get(), frame_id,
                                                      message_type, payload, &report.frame_queued);
          },
          0);
    }
    // A time-out of 0 selects the 30,000 ms default of `run_on_session`, counted from this call
    // and including the wait for the session lock.
    Mapped<void> sent = run_on_session(
        std::move(cell),
        [operation = std::move(operation), payload = std::move(payload), frame_id,
         message_type](ServerSessionCell& c) {
          return runtime::send_server_runtime_frame(c.session, operation.get(), frame_id,
                                                    message_type, payload);
        },
        0);
    if (!sent) return sent.error();
    return status_ok();
  }
  // A client frame is sent on the session alone: when the handle names a client operation, only
  // its session is used and the operation adds nothing to the send.
  Mapped<void> sent = run_on_session(
      std::static_pointer_cast<ClientSessionCell>(target->session),
      [payload = std::move(payload), frame_id, message_type](ClientSessionCell& c) {
        return c.session.send_runtime_frame(payload, frame_id, message_type);
      },
      0);
  if (!sent) return sent.error();
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

}  // extern "C"
