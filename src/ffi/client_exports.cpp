// The client role's exports: connect over a stored transport connection, open and resume sessions,
// read a session's recovery ticket, submit, cancel and close. Each checks its arguments in a fixed
// order, resolves its handles under the store lock, runs the network work with the fixed
// 30,000 ms time-out (none of these requests carries one) and stores what it made.
//
// Any host thread may call these; the store lock is held for table work only, never across a
// wait. Submit, cancel and the ticket run on the calling thread under the session's asynchronous
// lock (`run_on_session`); connect, open, resume and close run in the blocking bridge.
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/handshake.hpp"
#include "core/object_cache.hpp"
#include "core/submit.hpp"
#include "ffi/handle_store.hpp"
#include "ffi/role_objects.hpp"
#include "ffi/status.hpp"
#include "ffi/transport_runtime.hpp"
#include "ffi/transport_store.hpp"
#include "runtime/client/client.hpp"
#include "runtime/client/client_session.hpp"
#include "runtime/client/recovery_ticket.hpp"

using namespace qorv;
using namespace qorv::ffi;
using qorv::runtime::QorvClient;
using qorv::runtime::QorvClientConfig;
using qorv::runtime::QorvClientSession;
using qorv::runtime::QorvSessionRecoveryTicket;
using qorv::runtime::Result;
using qorv::runtime::RuntimeError;
using qorv::runtime::SubmitQueueing;
using qorv::runtime::Task;

namespace {

constexpr std::uint32_t kSubmitFlagLimit = 0x40;

// The checks a session open request's own fields must pass before any handle is looked at, and
// the client configuration they make.
Mapped<QorvClientConfig> to_client_config(const QorvSessionOpenRequest& request) {
  if (request.session_handle_id == 0 || request.session_handle_generation == 0) {
    return unexpected(argument_status(QORV_DETAIL_OPEN_REQUEST));
  }
  if (request.session_flags > 1 || request.reserved != 0 ||
      request.requested_in_flight_limit == 0) {
    return unexpected(argument_status(QORV_DETAIL_OPEN_REQUEST));
  }
  if (request.session_flags == 0 && request.resume_token_capacity != 0) {
    return unexpected(argument_status(QORV_DETAIL_OPEN_REQUEST));
  }
  const std::uint32_t* kinds = request.cache_object_kinds;
  const std::uint32_t kind_count = request.cache_object_kind_count;
  if (kind_count != 0 && kinds == nullptr) {
    return unexpected(argument_status(QORV_DETAIL_CACHE_KINDS_NULL));
  }
  if (request.session_priority_class > 2) {
    return unexpected(from_core_error(
        QorvError::unknown_enum_value("session_priority_class", request.session_priority_class)));
  }
  auto converted = CacheObjectKind::try_from_u32_list(
      kind_count == 0 ? std::span<const std::uint32_t>{} : std::span(kinds, kind_count));
  if (!converted) return unexpected(from_core_error(converted.error()));

  QorvClientConfig config;
  config.cache_object_kinds = std::move(*converted);
  config.requested_session_id = request.requested_session_id;
  config.schema_id = request.schema_id;
  config.schema_version = request.schema_version;
  config.open_value_16 = request.open_value_16;
  config.open_value_24 = request.open_value_24;
  config.resume_token_capacity = request.resume_token_capacity;
  config.profile_id = request.profile_id;
  config.requested_in_flight_limit = request.requested_in_flight_limit;
  config.session_flags = request.session_flags;
  config.session_priority_class = request.session_priority_class;
  return config;
}

Mapped<std::shared_ptr<QorvClient>> resolve_connection_locked(const QorvHandle& connection) {
  auto store = handle_store();
  return resolve_client_connection(*store, connection);
}

Mapped<std::shared_ptr<ClientSessionCell>> resolve_session_locked(const QorvHandle& session) {
  auto store = handle_store();
  return resolve_client_session(*store, session);
}

// Stores a session that the wire already holds. When its handle key is in use the session has no
// owner: it is closed with SESSION_CLOSE, so the server does not keep it either, and the key
// conflict is the result whatever the close gives.
QorvFfiStatus store_opened_session(QorvSessionOpenRequest request,
                                   std::shared_ptr<const QorvClient> client,
                                   QorvClientSession session) {
  const QorvHandle handle = make_handle(QORV_HANDLE_SESSION, request.session_handle_id,
                                        request.session_handle_generation);
  auto cell = std::make_shared<ClientSessionCell>(std::move(client), std::move(session));
  QorvFfiStatus inserted;
  {
    auto store = handle_store();
    inserted = insert_session(*store, handle, cell, request.connection);
  }
  if (is_ok(inserted)) return inserted;
  (void)run_on_session_in_bridge(
      std::move(cell), [](ClientSessionCell& c) { return c.session.close_in_place(); }, 0);
  return inserted;
}

// The open in the bridge: the session, or the failure's status.
Mapped<QorvClientSession> open_in_bridge(std::shared_ptr<QorvClient> client,
                                         QorvClientConfig config,
                                         std::optional<QorvSessionRecoveryTicket> ticket) {
  return run_async_mapped(
      transport_runtime(),
      [client = std::move(client), config = std::move(config),
       ticket = std::move(ticket)]() mutable -> Task<Result<QorvClientSession>> {
        if (ticket) return client->resume_session_with(std::move(*ticket), std::move(config));
        return client->open_session_with(std::move(config));
      },
      0);
}

QorvSessionRecoveryOutcome outcome_record(const SessionRecoveryOutcome& outcome) {
  const bool has_window = outcome.kind == SessionRecoveryOutcome::ResumeEnabled ||
                          outcome.kind == SessionRecoveryOutcome::Resumed;
  return QorvSessionRecoveryOutcome{static_cast<std::uint32_t>(outcome.kind),
                                    has_window ? outcome.resume_window_ms : 0};
}

bool is_resume_refusal(const QorvFfiStatus& status) {
  return status.code == QORV_STATUS_REJECTED && status.family == QORV_FAMILY_SESSION_OPEN &&
         status.value == kSessionErrorResumeRefused;
}

// Removes an operation handle again when the call leaves by an exception; a removal never fails.
class OperationRollback {
 public:
  explicit OperationRollback(const QorvHandle& operation) noexcept
      : operation_(operation), exceptions_(std::uncaught_exceptions()) {}
  OperationRollback(const OperationRollback&) = delete;
  OperationRollback& operator=(const OperationRollback&) = delete;
  ~OperationRollback() {
    if (std::uncaught_exceptions() > exceptions_) {
      (void)handle_store()->remove(operation_, QORV_HANDLE_OPERATION);
    }
  }

 private:
  QorvHandle operation_;
  int exceptions_;
};

// The coroutines of the exports live out here: coroutine lambdas inside extern "C" functions get
// clashing symbol names from this compiler.
Task<Result<std::shared_ptr<QorvClient>>> build_client(std::unique_ptr<RoleTransport> transport) {
  co_return QorvClient::from_boxed_transport(std::move(transport));
}

Task<Result<std::vector<std::uint8_t>>> encoded_ticket(ClientSessionCell& cell) {
  auto ticket = cell.session.recovery_ticket();
  if (!ticket) {
    co_return unexpected(
        RuntimeError::invalid_recovery_ticket("session did not negotiate recovery"));
  }
  co_return ticket->to_bytes();
}

}  // namespace

extern "C" {

QORV_API QorvFfiStatus qorv_client_connect(QorvClientConnectRequest request,
                                           QorvHandle* out) noexcept try {
  if (out == nullptr || request.id == 0 || request.generation == 0 || request.reserved != 0) {
    return argument_status(QORV_DETAIL_CLIENT_CONNECT_REQUEST);
  }
  const QorvHandle transport = request.transport;
  auto borrowed = role_transport(transport);
  if (!borrowed) return borrowed.error();

  // Building the client sends nothing and starts no task; it runs in the bridge like every other
  // step of the role, so a call from a worker thread is refused the same way.
  // The client's tasks run on the transport's run time; the client keeps it alive.
  RuntimeRef runtime = (*borrowed)->connection()->runtime();
  auto built = run_async_mapped(
      transport_runtime(),
      [borrowed = std::move(*borrowed)]() mutable { return build_client(std::move(borrowed)); }, 0);
  if (!built) return built.error();

  const QorvHandle handle = make_handle(QORV_HANDLE_CONNECTION, request.id, request.generation);
  {
    auto store = handle_store();
    const QorvFfiStatus inserted = store->insert(
        handle, ConnectionResource{QorvFfiRole::Client,
                                   pin_to_runtime(std::move(runtime), std::move(*built))});
    if (!is_ok(inserted)) return inserted;
    // The transport leaves its store only now, so a connect that fails before this point leaves
    // the transport handle usable. A fault there takes the new entry back out.
    Mapped<void> consumed;
    try {
      consumed = consume_role_transport(transport);
    } catch (...) {
      (void)store->remove(handle, QORV_HANDLE_CONNECTION);
      throw;
    }
    if (!consumed) {
      (void)store->remove(handle, QORV_HANDLE_CONNECTION);
      return consumed.error();
    }
  }
  *out = handle;
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_client_open_session(QorvSessionOpenRequest request,
                                                QorvHandle* out) noexcept try {
  if (out == nullptr) return argument_status(QORV_DETAIL_OPEN_OUT);
  auto config = to_client_config(request);
  if (!config) return config.error();
  auto client = resolve_connection_locked(request.connection);
  if (!client) return client.error();

  auto session = open_in_bridge(*client, std::move(*config), std::nullopt);
  if (!session) return session.error();
  const QorvFfiStatus stored = store_opened_session(request, *client, std::move(*session));
  if (!is_ok(stored)) return stored;
  *out = make_handle(QORV_HANDLE_SESSION, request.session_handle_id,
                     request.session_handle_generation);
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_session_open(QorvSessionOpenRequest request, QorvHandle* out) noexcept
    try {
  return qorv_client_open_session(request, out);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_client_resume_session(QorvSessionResumeRequest request,
                                                  QorvHandle* out_session,
                                                  QorvSessionRecoveryOutcome* out_outcome) noexcept
    try {
  if (out_session == nullptr || out_outcome == nullptr) {
    return argument_status(QORV_DETAIL_RESUME_OUT);
  }
  const std::uint8_t* ticket_bytes = request.ticket;
  const std::uint32_t ticket_len = request.ticket_len;
  if (ticket_bytes == nullptr && ticket_len != 0) {
    return argument_status(QORV_DETAIL_NULL_WITH_LENGTH);
  }
  auto ticket = QorvSessionRecoveryTicket::from_bytes(
      ticket_len == 0 ? std::span<const std::uint8_t>{} : std::span(ticket_bytes, ticket_len));
  if (!ticket) return argument_status(QORV_DETAIL_RESUME_TICKET);

  QorvSessionOpenRequest open = request.open;
  if (open.session_handle_id == 0 || open.session_handle_generation == 0) {
    return argument_status(QORV_DETAIL_OPEN_REQUEST);
  }
  if (open.reserved != 0 || open.requested_in_flight_limit == 0) {
    return argument_status(QORV_DETAIL_OPEN_REQUEST);
  }
  if (open.cache_object_kind_count != 0 && open.cache_object_kinds == nullptr) {
    return argument_status(QORV_DETAIL_CACHE_KINDS_NULL);
  }
  // A resumption always asks for the ticket's session with resumption allowed, whatever the host
  // put in these fields.
  open.requested_session_id = ticket->session_id;
  open.session_flags = 1;
  open.reserved = 0;
  auto config = to_client_config(open);
  if (!config) return config.error();
  auto client = resolve_connection_locked(open.connection);
  if (!client) return client.error();

  auto session = open_in_bridge(*client, std::move(*config), std::move(*ticket));
  if (!session) {
    // A refused resumption is still an answer about resumption: the host learns it as the
    // outcome as well as through the status.
    if (is_resume_refusal(session.error())) {
      *out_outcome = QorvSessionRecoveryOutcome{QORV_RECOVERY_RESUME_REJECTED, 0};
    }
    return session.error();
  }
  // The outcome the acknowledgement gave: Resumed, or ResumeEnabled when the server made a new
  // session instead (it did not know the token), each with the window it acknowledged.
  const QorvSessionRecoveryOutcome outcome = outcome_record(session->recovery_outcome());
  const QorvFfiStatus stored = store_opened_session(open, *client, std::move(*session));
  if (!is_ok(stored)) return stored;
  *out_session =
      make_handle(QORV_HANDLE_SESSION, open.session_handle_id, open.session_handle_generation);
  *out_outcome = outcome;
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_client_session_recovery_ticket(QorvHandle session,
                                                           QorvHandle* out_handle,
                                                           QorvBufferView* out_view) noexcept try {
  if (out_handle == nullptr || out_view == nullptr) {
    return argument_status(QORV_DETAIL_RECOVERY_TICKET_OUT);
  }
  auto cell = resolve_session_locked(session);
  if (!cell) return cell.error();
  auto bytes = run_on_session(
      std::move(*cell), [](ClientSessionCell& c) { return encoded_ticket(c); }, 0);
  if (!bytes) return bytes.error();
  auto stored = store_owned_buffer(std::move(*bytes));
  if (!stored) return stored.error();
  *out_handle = stored->handle;
  *out_view = QorvBufferView{stored->data, stored->len};
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_client_submit(QorvSubmitRequest request, QorvHandle* out) noexcept try {
  const std::uint64_t operation_id = request.operation_id;
  const std::uint32_t frame_id = request.frame_id;
  if (out == nullptr || operation_id == 0 || frame_id == 0) {
    return argument_status(QORV_DETAIL_SUBMIT_REQUEST);
  }
  const std::uint8_t* frame = request.frame;
  const std::uint32_t frame_len = request.frame_len;
  if (frame == nullptr && frame_len != 0) return argument_status(QORV_DETAIL_NULL_WITH_LENGTH);
  if (frame_len < FrameSubmitMetadata::size) return argument_status(QORV_DETAIL_SUBMIT_FRAME_SHORT);
  auto record = FrameSubmitMetadata::parse(std::span(frame, FrameSubmitMetadata::size));
  if (!record) return from_core_error(record.error());
  if (record->operation_id != operation_id) return argument_status(QORV_DETAIL_SUBMIT_OPERATION_ID);
  if (request.flags >= kSubmitFlagLimit) {
    return from_core_error(QorvError::reserved_bits_set(request.flags, kSubmitFlagLimit - 1));
  }
  runtime::Bytes payload(frame + FrameSubmitMetadata::size, frame + frame_len);

  const QorvHandle session = request.session;
  std::shared_ptr<ClientSessionCell> cell;
  QorvHandle operation{};
  {
    auto store = handle_store();
    auto resolved = resolve_client_session(*store, session);
    if (!resolved) return resolved.error();
    cell = std::move(*resolved);
    if (store->has_session_operation(session, operation_id)) {
      return argument_status(QORV_DETAIL_SUBMIT_OPERATION_IN_USE);
    }
    operation = make_handle(QORV_HANDLE_OPERATION, store->next_handle_id(QORV_HANDLE_OPERATION),
                            session.generation);
    const QorvFfiStatus inserted =
        store->insert(operation, OperationResource{operation_id, session, frame_id, nullptr});
    if (!is_ok(inserted)) return inserted;
  }

  // A fault before the frame was handed to the run time takes the new operation handle back out.
  const OperationRollback rollback(operation);
  auto queueing = std::make_shared<SubmitQueueing>();
  auto submitted = run_on_session(
      std::move(cell),
      [record = *record, payload = std::move(payload), frame_id, flags = request.flags,
       header_word = request.header_word, trace_id = request.trace_id,
       queueing](ClientSessionCell& c) mutable {
        return c.session.submit(record, std::move(payload), frame_id, flags, header_word, trace_id,
                                queueing);
      },
      0);
  if (!submitted) {
    // A submit that timed out after its frame was queued: the frame still goes out and its
    // result must find the handle, so the handle stays. Withdrawing makes sure a submit that
    // has not queued its frame yet never will.
    const bool keep = submitted.error() == kStatusTimedOut && !queueing->withdraw();
    if (keep) {
      // The host needs the handle to recognise the result: it is written with the time-out.
      *out = operation;
    } else {
      auto store = handle_store();
      (void)store->remove(operation, QORV_HANDLE_OPERATION);
    }
    return submitted.error();
  }
  *out = operation;
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_submit(QorvSubmitRequest request, QorvHandle* out) noexcept try {
  return qorv_client_submit(request, out);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_client_cancel(QorvHandle session, uint32_t frame_id) noexcept try {
  if (frame_id == 0) return argument_status(QORV_DETAIL_CANCEL_FRAME_ID);
  auto cell = resolve_session_locked(session);
  if (!cell) return cell.error();
  auto cancelled = run_on_session(
      std::move(*cell),
      [frame_id](ClientSessionCell& c) { return c.session.cancel_frame(frame_id); }, 0);
  if (!cancelled) return cancelled.error();
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_client_close(QorvHandle session) noexcept try {
  auto cell = resolve_session_locked(session);
  if (!cell) return cell.error();
  auto closed = run_on_session_in_bridge(
      std::move(*cell), [](ClientSessionCell& c) { return c.session.close_in_place(); }, 0);
  if (!closed) return closed.error();
  // The session is closed on the wire; a handle another thread swept meanwhile leaves nothing
  // to free, and the close still succeeded.
  auto store = handle_store();
  (void)store->close_session(session);
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_session_close(QorvHandle session) noexcept try {
  return qorv_client_close(session);
} catch (...) {
  return qorv::ffi::fault_status();
}

}  // extern "C"
