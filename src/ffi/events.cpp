#include "ffi/events.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "ffi/caller_loop.hpp"
#include "ffi/role_objects.hpp"

namespace qorv::ffi {
namespace {

constexpr std::uint8_t kSessionClose = 9;
constexpr std::uint8_t kFrameSubmit = 16;
constexpr std::uint8_t kFrameCancel = 17;
constexpr std::uint8_t kResultPush = 18;
constexpr std::uint8_t kResultDrop = 19;
constexpr std::uint8_t kFlowUpdate = 23;
constexpr std::uint8_t kResultHint = 24;
constexpr std::uint8_t kDeadline = 51;
constexpr std::uint8_t kPartialResult = 56;
constexpr std::uint8_t kResultDropReason = 64;

constexpr std::uint32_t kDefaultBatch = 16;
// A server session whose events have ended for good: a message for the role's own use (such as
// CACHE_PUT) holds the front of its input and no operation removes it.
constexpr QorvFfiStatus kEventsEnded =
    runtime_status(QORV_STATUS_STATE_CONFLICT, QORV_DETAIL_SERVER_EVENTS_ENDED);
constexpr std::uint32_t kFollowUpTimeoutMs = 1;

QorvHandle zero_handle() noexcept { return QorvHandle{0, 0, 0, 0}; }

struct FoundOperation {
  QorvHandle handle;
  std::uint64_t wire_operation_id = 0;
  std::uint32_t frame_id = 0;
  bool server = false;
};

std::optional<FoundOperation> to_found(
    const std::optional<QorvFfiHandleStore::FoundOperation>& entry) {
  if (!entry) return std::nullopt;
  const OperationResource& op = *entry->operation;
  return FoundOperation{entry->handle, op.wire_operation_id, op.frame_id,
                        op.server_operation != nullptr};
}

// The operation of `session` (all five words) with this wire operation id, through the store's
// index of each session's operations.
std::optional<FoundOperation> find_operation(QorvFfiHandleStore& store, const QorvHandle& session,
                                             std::uint64_t wire_operation_id) {
  return to_found(store.find_session_operation(session, wire_operation_id));
}

// The operation of `session` (all five words) whose FRAME_SUBMIT had this frame id.
std::optional<FoundOperation> find_operation_by_frame(QorvFfiHandleStore& store,
                                                      const QorvHandle& session,
                                                      std::uint32_t frame_id) {
  return to_found(store.find_session_operation_by_frame(session, frame_id));
}

void fill_header(QorvEventRecord& record, const runtime::QorvRuntimeEventContext& context) {
  record.has_header = 1;
  record.version = context.version;
  record.wire_format = context.wire_format;
  record.message_type = context.message_type;
  record.flags = context.flags;
  record.header_session_id = context.session_id;
  record.header_frame_id = context.frame_id;
  record.header_word = context.header_word;
  record.trace_id = context.trace_id;
}

QorvEventRecord blank_record() {
  QorvEventRecord record;
  std::memset(&record, 0, sizeof record);
  return record;
}

// The next event a session's role yields.
runtime::Task<runtime::Result<runtime::QorvClientRoleEvent>> read_event(
    runtime::QorvClientSession& session) {
  return session.await_client_event_packet();
}
runtime::Task<runtime::Result<runtime::QorvServerEvent>> read_event(
    runtime::QorvServerSession& session) {
  return session.await_event();
}

// Whether a failed wait leaves the session unable ever to yield another event.
void note_failed_wait(ClientSessionCell&) {}
void note_failed_wait(ServerSessionCell& cell) {
  const auto& inputs = cell.session.pending_inputs();
  if (!inputs.empty() &&
      std::holds_alternative<runtime::PendingServerInput::Retained>(inputs.front().value)) {
    cell.events_ended.store(true, std::memory_order_release);
  }
}

// Under the session's lock: the oldest undelivered event, else the next one the role yields.
template <class Cell, class Event>
runtime::Task<runtime::Result<HeldEvent<Cell, Event>>> next_event(std::shared_ptr<Cell> cell) {
  auto guard = co_await cell->lock.lock();
  if (!cell->undelivered.empty()) {
    Event event = std::move(cell->undelivered.front());
    cell->undelivered.pop_front();
    co_return HeldEvent<Cell, Event>(std::move(guard), std::move(cell), std::move(event));
  }
  auto event = co_await read_event(cell->session);
  if (!event) {
    note_failed_wait(*cell);
    co_return unexpected(std::move(event).error());
  }
  co_return HeldEvent<Cell, Event>(std::move(guard), std::move(cell), std::move(*event));
}

// The builders behind the two record functions. `connection` is the connection handle stored with
// the session, or null: it is then looked up from the session in the same locked pass that builds
// the record, so a client's event costs one store lock.
Mapped<QorvEventRecord> packet_record(QorvFfiRole role, runtime::QorvRuntimeEvent event,
                                      const QorvHandle& session, const QorvHandle* connection);
Mapped<QorvEventRecord> lifecycle_record(const QorvHandle& session, const QorvHandle* connection,
                                         std::uint64_t operation_id, OperationState state);

// The record of one server event; a FRAME_SUBMIT makes its operation handle.
Mapped<QorvEventRecord> server_record(runtime::QorvServerEvent event, const QorvHandle& session,
                                      const QorvHandle& connection) {
  if (auto* lifecycle = std::get_if<runtime::ServerLifecycleEvent>(&event.value)) {
    return lifecycle_record(session, &connection, lifecycle->operation_id, lifecycle->state);
  }
  if (auto* runtime_event = std::get_if<runtime::ServerRuntimeEvent>(&event.value)) {
    return packet_record(QorvFfiRole::Server, std::move(runtime_event->event), session,
                         &connection);
  }
  auto& submit = std::get<runtime::ServerOperationEvent>(event.value);
  return packet_record(QorvFfiRole::Server, std::move(submit.event), session, &connection);
}

// The record of one client event; the session's connection is looked up with the record's lock.
Mapped<QorvEventRecord> client_record(runtime::QorvClientRoleEvent event,
                                      const QorvHandle& session) {
  if (const auto* local = event.local_lifecycle_event()) {
    return lifecycle_record(session, nullptr, local->operation_id, local->state);
  }
  return packet_record(QorvFfiRole::Client, std::move(*event.runtime_event()), session, nullptr);
}

}  // namespace

std::uint32_t event_kind_for(std::uint8_t message_type) noexcept {
  switch (message_type) {
    case kSessionClose:
      return QORV_EVENT_SESSION_CLOSE;
    case kFrameSubmit:
      return QORV_EVENT_FRAME_SUBMIT;
    case kResultPush:
      return QORV_EVENT_RESULT_PUSH;
    case kResultDrop:
    case kResultDropReason:
      return QORV_EVENT_RESULT_DROP;
    case kFlowUpdate:
      return QORV_EVENT_FLOW_UPDATE;
    case kResultHint:
      return QORV_EVENT_RESULT_HINT;
    case kPartialResult:
      return QORV_EVENT_PARTIAL_RESULT;
    case kFrameCancel:
    case 72:
    case 73:
      return QORV_EVENT_CONTROL;
    default:
      if ((message_type >= 48 && message_type <= 55) ||
          (message_type >= 57 && message_type <= 63)) {
        return QORV_EVENT_CONTROL;
      }
      return QORV_EVENT_OTHER;
  }
}

std::uint64_t event_operation_id(const runtime::QorvRuntimeEventMetadata& metadata) noexcept {
  return std::visit(
      [](const auto& record) -> std::uint64_t {
        using R = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<R, FrameSubmitMetadata> ||
                      std::is_same_v<R, ControlRequestMetadata> ||
                      std::is_same_v<R, SchedulingMetadata> ||
                      std::is_same_v<R, SupersedeMetadata> || std::is_same_v<R, BudgetMetadata> ||
                      std::is_same_v<R, ProgressMetadata> ||
                      std::is_same_v<R, PartialResultMetadata> ||
                      std::is_same_v<R, RouteHintMetadata> ||
                      std::is_same_v<R, ResultDropReasonMetadata> ||
                      std::is_same_v<R, ObjectReferenceMetadata> ||
                      std::is_same_v<R, ObjectReleaseMetadata>) {
          return record.operation_id;
        } else {
          return 0;
        }
      },
      metadata.value());
}

namespace {

// A record's payload, stored in the buffer table before the store lock is taken (the buffers have
// locks of their own), so that the copy and the allocations stay out of the store's turn. Removed
// again unless the record that names it is handed out.
class StoredPayload {
 public:
  StoredPayload() = default;
  StoredPayload(const StoredPayload&) = delete;
  StoredPayload& operator=(const StoredPayload&) = delete;
  ~StoredPayload() {
    if (buffer_) process_buffers().remove(buffer_->handle);
  }

  // Stores `bytes` under a new buffer handle (the buffer table makes room or throws).
  void store(std::vector<std::uint8_t> bytes) {
    buffer_ = process_buffers().insert_new(std::move(bytes));
  }
  bool has_value() const noexcept { return buffer_.has_value(); }
  // The buffer, now the record's.
  QorvOwnedBuffer release() noexcept { return *std::exchange(buffer_, std::nullopt); }

 private:
  std::optional<QorvOwnedBuffer> buffer_;
};

// The connection a record names: the one given, or the session's, looked up on the store the
// caller holds locked.
Mapped<QorvHandle> record_connection(QorvFfiHandleStore& store, const QorvHandle& session,
                                     QorvFfiRole role, const QorvHandle* given) {
  if (given != nullptr) return *given;
  return session_connection(store, session, role);
}

Mapped<QorvEventRecord> packet_record(QorvFfiRole role, runtime::QorvRuntimeEvent event,
                                      const QorvHandle& session, const QorvHandle* given) {
  const runtime::QorvRuntimeEventContext context = event.context;
  const std::uint8_t type = context.message_type;
  const bool server = role == QorvFfiRole::Server;
  const std::uint32_t kind = event_kind_for(type);
  std::uint64_t operation_id = event_operation_id(event.metadata);
  if (server && type == kFrameSubmit && operation_id == 0) {
    // The server's decoder refuses a FRAME_SUBMIT without an operation id; this cannot happen.
    std::abort();
  }

  auto payload = std::move(event).into_payload();
  // A payload that cannot be read is told at once when the connection is given; when it is to be
  // looked up, a session or connection that is gone is told first.
  if (given != nullptr && !payload) return unexpected(from_core_error(payload.error()));

  // Made before the store is locked; each goes again when the record is not handed out.
  std::shared_ptr<runtime::QorvServerOperation> server_operation;
  if (server && type == kFrameSubmit) {
    // The operation keeps ids and the header context; the record and body go to the host.
    server_operation = std::make_shared<runtime::QorvServerOperation>(
        runtime::QorvRuntimeEvent{{}, {}, context}, operation_id, context.frame_id);
  }
  StoredPayload stored;
  if (payload && !payload->empty()) stored.store(std::move(*payload));

  QorvEventRecord record = blank_record();
  QorvHandle connection = zero_handle();
  {
    auto store = handle_store();
    auto named = record_connection(*store, session, role, given);
    if (!named) return unexpected(named.error());
    if (!payload) return unexpected(from_core_error(payload.error()));
    connection = *named;
    // The session and its connection are resolved again here: one closed by another thread since
    // the wait began must not be given an operation entry that no sweep would ever reach.
    auto live = store->get<SessionResource>(session, QORV_HANDLE_SESSION);
    if (!live) return unexpected(handle_status(QORV_HANDLE_SESSION));
    if (!store->get<ConnectionResource>(connection, QORV_HANDLE_CONNECTION)) {
      return unexpected(handle_status(QORV_HANDLE_CONNECTION));
    }
    QorvHandle operation = zero_handle();
    if (server_operation) {
      const QorvHandle handle = make_handle(
          QORV_HANDLE_OPERATION, store->next_handle_id(QORV_HANDLE_OPERATION), session.generation);
      const QorvFfiStatus inserted = store->insert(
          handle,
          OperationResource{operation_id, session, context.frame_id, std::move(server_operation)});
      if (!is_ok(inserted)) return unexpected(inserted);
      operation = handle;
    } else if (operation_id != 0) {
      auto found = find_operation(*store, session, operation_id);
      if (found) {
        operation = found->handle;
      } else if (!(server && type == kDeadline)) {
        return unexpected(handle_status(QORV_HANDLE_OPERATION));
      }
    } else if (context.frame_id != 0) {
      auto found = find_operation_by_frame(*store, session, context.frame_id);
      if (found) {
        operation = found->handle;
        if (!server) operation_id = found->wire_operation_id;
      }
    }
    const bool has_operation = operation.kind != 0;
    if (!server && !has_operation &&
        (kind == QORV_EVENT_RESULT_PUSH || kind == QORV_EVENT_RESULT_DROP ||
         kind == QORV_EVENT_PARTIAL_RESULT)) {
      return unexpected(handle_status(QORV_HANDLE_OPERATION));
    }
    if (!server && has_operation &&
        (type == kResultPush || type == kResultDrop || type == kResultDropReason)) {
      store->remove(operation, QORV_HANDLE_OPERATION);
    }
    if (stored.has_value()) record.payload = stored.release();
    record.operation = operation;
  }
  record.event_kind = kind;
  fill_header(record, context);
  record.connection = connection;
  record.session = session;
  record.connection_id = connection.id;
  record.session_id = context.session_id;
  record.operation_id = operation_id;
  record.frame_id = context.frame_id;
  return record;
}

Mapped<QorvEventRecord> lifecycle_record(const QorvHandle& session, const QorvHandle* given,
                                         std::uint64_t operation_id, OperationState state) {
  // The buffer is stored first: once the operation's end is recorded (which may free its
  // handle), nothing is left to fail.
  StoredPayload stored;
  stored.store({static_cast<std::uint8_t>(state)});
  QorvEventRecord record = blank_record();
  QorvHandle connection = zero_handle();
  {
    auto store = handle_store();
    auto named = record_connection(*store, session, QorvFfiRole::Client, given);
    if (!named) return unexpected(named.error());
    connection = *named;
    auto s = store->get<SessionResource>(session, QORV_HANDLE_SESSION);
    if (!s) return unexpected(handle_status(QORV_HANDLE_SESSION));
    record.session_id = (*s)->wire_session_id;
    auto found = find_operation(*store, session, operation_id);
    if (found) {
      record.operation = found->handle;
      record.frame_id = found->frame_id;
      if (found->server && store->record_operation_end_reported(session, found->handle)) {
        record.operation = zero_handle();
      }
    }
    record.payload = stored.release();
  }
  record.event_kind = QORV_EVENT_LIFECYCLE;
  record.connection = connection;
  record.session = session;
  record.connection_id = connection.id;
  record.operation_id = operation_id;
  return record;
}

// A session resolved for a wait: its cell and, on a server, its connection (or why that failed).
template <class Cell>
struct ResolvedSession {
  std::shared_ptr<Cell> cell;
  Mapped<QorvHandle> connection = zero_handle();
};

// The session a thread last waited on, kept from one wait to the next: a host thread usually
// waits on one session again and again, and each resolution under the store lock is one more
// meeting with every other host thread. It is used only while the store's session epoch is the
// one it was resolved under (no session or connection removed since), and it holds its cell
// weakly, so a session closed meanwhile is never kept alive here.
template <class Cell>
class LastResolvedSession {
 public:
  Mapped<ResolvedSession<Cell>> find(const QorvHandle& session) {
    if (epoch_ != 0 && session == session_ && epoch_ == process_session_epoch()) {
      if (auto cell = cell_.lock()) return ResolvedSession<Cell>{std::move(cell), connection_};
    }
    epoch_ = 0;
    ResolvedSession<Cell> found;
    std::uint64_t epoch = 0;
    {
      auto store = handle_store();
      epoch = store->session_epoch();
      Mapped<std::shared_ptr<Cell>> cell = unexpected(status_ok());
      if constexpr (std::is_same_v<Cell, ServerSessionCell>) {
        cell = resolve_server_session(*store, session);
        if (cell) found.connection = session_connection(*store, session, QorvFfiRole::Server);
      } else {
        cell = resolve_client_session(*store, session);
      }
      if (!cell) return unexpected(cell.error());
      found.cell = std::move(*cell);
    }
    if (found.connection) {
      session_ = session;
      cell_ = found.cell;
      connection_ = *found.connection;
      epoch_ = epoch;
    }
    return found;
  }

 private:
  QorvHandle session_{};
  std::weak_ptr<Cell> cell_;
  QorvHandle connection_{};
  std::uint64_t epoch_ = 0;  // 0: nothing kept
};

template <class Cell>
LastResolvedSession<Cell>& last_resolved() {
  thread_local LastResolvedSession<Cell> last;
  return last;
}

}  // namespace

Mapped<QorvEventRecord> build_packet_record(QorvFfiRole role, runtime::QorvRuntimeEvent event,
                                            const QorvHandle& session,
                                            const QorvHandle& connection) {
  return packet_record(role, std::move(event), session, &connection);
}

Mapped<QorvEventRecord> build_lifecycle_record(const QorvHandle& session,
                                               const QorvHandle& connection,
                                               std::uint64_t operation_id, OperationState state) {
  return lifecycle_record(session, &connection, operation_id, state);
}

QorvFfiStatus await_events(QorvFfiRole role, const QorvAwaitEventsRequest& request,
                           QorvEventRecord* events, std::uint32_t capacity, std::uint32_t* count) {
  if (count == nullptr) return argument_status(QORV_DETAIL_AWAIT_COUNT);
  if (events == nullptr || capacity == 0) return argument_status(QORV_DETAIL_AWAIT_EVENTS);
  if (request.reserved != 0) return argument_status(QORV_DETAIL_AWAIT_RESERVED);
  *count = 0;
  const std::uint32_t batch =
      std::min(capacity, request.max_events == 0 ? kDefaultBatch : request.max_events);
  const QorvHandle session = request.session;
  const bool server = role == QorvFfiRole::Server;

  // Declared before the session cells so that it goes after them: a shutdown during the wait may
  // leave this call holding the last reference to the run time, and a session destroyed after its
  // run time would touch the strands of an io_context that is gone.
  RuntimeRef rt;
  std::shared_ptr<ClientSessionCell> client_cell;
  std::shared_ptr<ServerSessionCell> server_cell;
  // A server's records all name the connection found here; a client's look theirs up as they
  // are built.
  Mapped<QorvHandle> server_connection = zero_handle();
  if (server) {
    auto found = last_resolved<ServerSessionCell>().find(session);
    if (!found) return found.error();
    server_cell = std::move(found->cell);
    server_connection = found->connection;
  } else {
    auto found = last_resolved<ClientSessionCell>().find(session);
    if (!found) return found.error();
    client_cell = std::move(found->cell);
  }
  // The first failure told the host why; every later wait on a session whose events have ended
  // fails at once, on the caller's thread, with a status the host can tell from a passing failure,
  // instead of queueing behind the session's lock to fail again.
  if (server && server_cell->events_ended.load(std::memory_order_acquire)) return kEventsEnded;
  if (!server_connection) return server_connection.error();
  const QorvHandle connection = *server_connection;

  rt = transport_runtime();
  for (std::uint32_t i = 0; i < batch; ++i) {
    const std::uint32_t timeout = i == 0 ? request.timeout_ms : kFollowUpTimeoutMs;
    Mapped<QorvEventRecord> record = unexpected(status_ok());
    if (server) {
      auto held = run_here(
          rt,
          [cell = server_cell] {
            return next_event<ServerSessionCell, runtime::QorvServerEvent>(cell);
          },
          timeout);
      if (!held) {
        if (i >= 1 && held.error().code == QORV_STATUS_NOT_READY) return status_ok();
        return held.error();
      }
      runtime::QorvServerEvent event = std::move(*held).take();
      record = server_record(std::move(event), session, connection);
    } else {
      auto held = run_here(
          rt,
          [cell = client_cell] {
            return next_event<ClientSessionCell, runtime::QorvClientRoleEvent>(cell);
          },
          timeout);
      if (!held) {
        if (i >= 1 && held.error().code == QORV_STATUS_NOT_READY) return status_ok();
        return held.error();
      }
      runtime::QorvClientRoleEvent event = std::move(*held).take();
      record = client_record(std::move(event), session);
    }
    if (!record) return record.error();
    std::memcpy(&events[i], &*record, sizeof(QorvEventRecord));
    *count = i + 1;
  }
  return status_ok();
}

QorvFfiStatus client_await_event(const QorvHandle& session, QorvAwaitEventResult* out) {
  if (out == nullptr) return argument_status(QORV_DETAIL_AWAIT_EVENT_OUT);
  QorvAwaitEventsRequest request;
  std::memset(&request, 0, sizeof request);
  request.session = session;
  request.max_events = 1;
  QorvEventRecord record = blank_record();
  std::uint32_t count = 0;
  const QorvFfiStatus status = await_events(QorvFfiRole::Client, request, &record, 1, &count);
  out->status = status;
  out->has_event = count == 1 ? 1 : 0;
  if (count != 1) record = blank_record();
  std::memcpy(&out->event, &record, sizeof record);
  return status;
}

}  // namespace qorv::ffi

extern "C" {

QORV_API QorvFfiStatus qorv_client_await_events(QorvAwaitEventsRequest request,
                                                QorvEventRecord* events, uint32_t capacity,
                                                uint32_t* count) noexcept try {
  return qorv::ffi::await_events(qorv::ffi::QorvFfiRole::Client, request, events, capacity, count);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_server_await_events(QorvAwaitEventsRequest request,
                                                QorvEventRecord* events, uint32_t capacity,
                                                uint32_t* count) noexcept try {
  return qorv::ffi::await_events(qorv::ffi::QorvFfiRole::Server, request, events, capacity, count);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_client_await_event(QorvHandle session,
                                               QorvAwaitEventResult* out) noexcept try {
  return qorv::ffi::client_await_event(session, out);
} catch (...) {
  return qorv::ffi::fault_status_into(out);
}

}  // extern "C"
