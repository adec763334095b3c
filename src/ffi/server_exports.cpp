// The server role's exports: bind, accept, results, partial results, stale-result drops and the
// session close, and the exported faces of the background accept and the policy bridge.
//
// Each export checks its arguments in a fixed order, resolves its handles under the store lock
// (copying shared references only) and runs its network work under the session's asynchronous
// lock: the sends on the calling thread, the close through the blocking bridge. A terminal reply
// (a result, or a RESULT_DROP_REASON naming the operation) goes through `send_terminal_reply`,
// which records it as soon as its frame is queued, so that a caller who stopped waiting leaves no
// operation handle behind, and which refuses a second one.
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/control.hpp"
#include "core/submit.hpp"
#include "ffi/background_accept.hpp"
#include "ffi/handle_store.hpp"
#include "ffi/role_objects.hpp"
#include "ffi/server_policy.hpp"
#include "ffi/terminal_reply.hpp"
#include "ffi/transport_runtime.hpp"
#include "ffi/transport_store.hpp"
#include "qorv/qorv.h"
#include "runtime/server/session_registry.hpp"

namespace qorv::ffi {
namespace {

using runtime::QorvServer;
using runtime::QorvServerOperation;
using runtime::QorvServerSession;
using runtime::Result;
using runtime::Task;

constexpr std::uint32_t kSendTimeoutMs = 30'000;
// The profile ids a CLIENT_HELLO bitmap can carry.
constexpr std::uint16_t kMaxProfileId = 32;

QorvFfiStatus bind_server(const QorvServerBindRequest& request, QorvHandle* out) {
  if (out == nullptr) return argument_status(QORV_DETAIL_BIND_OUT);
  const QorvFfiStatus bad = argument_status(QORV_DETAIL_BIND_REQUEST);
  if (request.id == 0 || request.generation == 0 || request.reserved != 0 ||
      request.profile_count == 0) {
    return bad;
  }
  if (request.max_in_flight == 0 || request.open_ack_value_16 > request.max_in_flight) return bad;
  // A longer token could never be issued: every resumable admission would fail.
  if (request.resume_token_len > runtime::kMaxResumeTokenLen) return bad;
  if (request.profiles == nullptr) return argument_status(QORV_DETAIL_BIND_PROFILES);
  if (request.cache_object_kind_count != 0 && request.cache_object_kinds == nullptr) {
    return argument_status(QORV_DETAIL_CACHE_KINDS_NULL);
  }

  std::vector<std::uint16_t> profiles(request.profiles, request.profiles + request.profile_count);
  // A profile the hello bitmap cannot carry would fail every hello on every connection.
  for (std::uint16_t id : profiles) {
    if (id == 0 || id > kMaxProfileId) return bad;
  }
  std::vector<CacheObjectKind> kinds;
  kinds.reserve(request.cache_object_kind_count);
  for (std::uint32_t i = 0; i < request.cache_object_kind_count; ++i) {
    auto kind = CacheObjectKind::try_from_u32(request.cache_object_kinds[i]);
    if (!kind) return from_core_error(kind.error());
    kinds.push_back(*kind);
  }

  runtime::QorvServerConfig config = runtime::QorvServerConfig::defaults();
  if (request.schema_registry.kind != 0) {
    auto store = handle_store();
    auto registry =
        store->get<SchemaRegistryResource>(request.schema_registry, QORV_HANDLE_SCHEMA_REGISTRY);
    if (!registry) return handle_status(QORV_HANDLE_SCHEMA_REGISTRY);
    config.schema_registry = (*registry)->registry;
  }
  config.profiles = std::move(profiles);
  config.cache_object_kinds = std::move(kinds);
  config.server_hello_value_40 = request.server_hello_value_40;
  config.server_hello_value_44 = request.server_hello_value_44;
  config.resume_token_len = request.resume_token_len;
  config.max_in_flight = request.max_in_flight;
  config.open_ack_value_16 = request.open_ack_value_16;
  config.open_ack_value_20 = request.open_ack_value_20;
  config.resume_window_ms = request.resume_window_ms;
  std::shared_ptr<QorvFfiServerPolicy> policy;
  if (request.policy_begin != nullptr) {
    // Copied out first: the packed record's pointers may sit on unaligned addresses.
    const QorvServerPolicyBeginCallback begin = request.policy_begin;
    void* const user_data = request.policy_user_data;
    policy = std::make_shared<QorvFfiServerPolicy>(begin, user_data);
    config.policy = policy;
  }

  auto listener = role_listener(request.listener);
  if (!listener) return listener.error();
  // The server's tasks run on the listener's run time; the server keeps it alive.
  RuntimeRef runtime = (*listener)->listener()->runtime();
  auto server = pin_to_runtime(
      std::move(runtime), QorvServer::from_boxed_listener(std::move(*listener), std::move(config)));

  const QorvHandle key = make_handle(QORV_HANDLE_CONNECTION, request.id, request.generation);
  {
    auto store = handle_store();
    const QorvFfiStatus inserted =
        store->insert(key, ConnectionResource{QorvFfiRole::Server, server, policy});
    if (!is_ok(inserted)) return inserted;
    Mapped<void> consumed;
    try {
      consumed = consume_role_listener(request.listener);
    } catch (...) {
      // The listener stays the host's: the new entry goes back out.
      store->remove(key, QORV_HANDLE_CONNECTION);
      throw;
    }
    if (!consumed) {
      store->remove(key, QORV_HANDLE_CONNECTION);
      return consumed.error();
    }
  }
  *out = key;
  return status_ok();
}

Task<Result<AdmittedSession>> accept_next(std::shared_ptr<QorvServer> server) {
  auto accepted = co_await server->accept_with_options(0);
  if (!accepted) co_return unexpected(std::move(accepted).error());
  co_return AdmittedSession(std::move(*accepted), server);
}

QorvFfiStatus accept_session(const QorvServerAcceptRequest& request, QorvHandle* out) {
  if (out == nullptr || request.new_id == 0 || request.new_generation == 0) {
    return argument_status(QORV_DETAIL_SERVER_ACCEPT_REQUEST);
  }
  const QorvHandle connection = request.handle;
  std::shared_ptr<QorvServer> server;
  {
    auto store = handle_store();
    auto resolved = resolve_server_connection(*store, connection);
    if (!resolved) return resolved.error();
    server = std::move(*resolved);
  }
  auto accepted = run_async_mapped(
      transport_runtime(), [server]() mutable { return accept_next(server); }, request.timeout_ms);
  if (!accepted) return accepted.error();

  const QorvHandle key = make_handle(QORV_HANDLE_SESSION, request.new_id, request.new_generation);
  auto cell = std::make_shared<ServerSessionCell>(server, accepted->take());
  {
    auto store = handle_store();
    // The connection handle may have gone while the accept waited: a session entry under it would
    // be reached by no sweep.
    const QorvFfiStatus inserted = insert_session(*store, key, std::move(cell), connection);
    // A key in use: the refused entry takes the admitted session with it, sending nothing.
    if (!is_ok(inserted)) return inserted;
  }
  *out = key;
  return status_ok();
}

// A server operation handle with what a send needs: the shared operation, its session's cell and
// the owner session handle as stored.
struct ResolvedOperation {
  std::shared_ptr<const QorvServerOperation> operation;
  std::shared_ptr<ServerSessionCell> cell;
  QorvHandle owner{};
};

// What a send learns of its operation handle in one pass under the store lock: the wire operation
// id of any operation entry, then whether it is a server operation whose session and connection
// still resolve. Sends that check their arguments against the wire id tell a bad handle first and
// the rest after those checks.
struct OperationLookup {
  Mapped<std::uint64_t> wire_id = std::uint64_t{0};
  Mapped<ResolvedOperation> resolved = ResolvedOperation{};
};

OperationLookup look_up_server_operation(const QorvHandle& operation) {
  OperationLookup lookup;
  auto store = handle_store();
  auto op = store->get<OperationResource>(operation, QORV_HANDLE_OPERATION);
  // An operation whose terminal reply is on its way is no live operation any more: its handle
  // only waits for its lifecycle event to be delivered.
  if (!op || !store->awaits_terminal_reply(operation)) {
    lookup.wire_id = unexpected(handle_status(QORV_HANDLE_OPERATION));
    lookup.resolved = unexpected(handle_status(QORV_HANDLE_OPERATION));
    return lookup;
  }
  lookup.wire_id = (*op)->wire_operation_id;
  if ((*op)->server_operation == nullptr) {
    lookup.resolved = unexpected(handle_status(QORV_HANDLE_OPERATION));
    return lookup;
  }
  const QorvHandle owner = (*op)->owner_session;
  auto cell = resolve_server_session(*store, owner);
  if (!cell) {
    lookup.resolved = unexpected(cell.error());
    return lookup;
  }
  auto connection = session_connection(*store, owner, QorvFfiRole::Server);
  if (!connection) {
    lookup.resolved = unexpected(connection.error());
    return lookup;
  }
  ResolvedOperation& resolved = *lookup.resolved;
  resolved.operation = std::static_pointer_cast<const QorvServerOperation>((*op)->server_operation);
  resolved.cell = std::move(*cell);
  resolved.owner = owner;
  return lookup;
}

Mapped<ResolvedOperation> resolve_server_operation(const QorvHandle& operation) {
  return std::move(look_up_server_operation(operation).resolved);
}

QorvFfiStatus send_result(const QorvHandle& operation, const std::uint8_t* data,
                          std::uint32_t len) {
  if (data == nullptr && len != 0) return argument_status(QORV_DETAIL_NULL_WITH_LENGTH);
  if (len < ResultPushMetadata::size) return argument_status(QORV_DETAIL_RESULT_SHORT);
  auto record = ResultPushMetadata::parse(std::span<const std::uint8_t>(data, len));
  if (!record) return from_core_error(record.error());
  std::vector<std::uint8_t> body(data + ResultPushMetadata::size, data + len);

  auto resolved = resolve_server_operation(operation);
  if (!resolved) return resolved.error();
  auto operation_ptr = resolved->operation;
  return send_terminal_reply(
      std::move(resolved->cell), resolved->owner, operation,
      [op = std::move(operation_ptr), record = *record, body = std::move(body)](
          QorvServerSession& session, TerminalSendReport& report) {
        return op->send_result(session, record, body, &report.frame_queued, &report.expired);
      },
      kSendTimeoutMs);
}

QorvFfiStatus write_await_status(QorvAwaitEventResult* out, QorvFfiStatus status) {
  out->status = status;
  out->has_event = 0;
  std::memset(&out->event, 0, sizeof out->event);
  return status;
}

QorvFfiStatus send_partial_result(const QorvPartialResultRequest& request) {
  if (request.body == nullptr && request.body_len != 0) {
    return argument_status(QORV_DETAIL_NULL_WITH_LENGTH);
  }
  OperationLookup lookup = look_up_server_operation(request.operation);
  const auto& wire_id = lookup.wire_id;
  if (!wire_id) return wire_id.error();
  const std::span<const std::uint8_t> raw(request.metadata, sizeof request.metadata);
  PartialResultMetadata record;
  record.operation_id = load_u64(raw, 0);
  record.partial_value_8 = load_u64(raw, 8);
  record.object_id = load_u64(raw, 16);
  record.partial_value_24 = load_u32(raw, 24);
  record.partial_value_28 = load_u32(raw, 28);
  record.body_len = load_u32(raw, 32);
  record.partial_flags = load_u32(raw, 36);
  if (record.operation_id != *wire_id) return argument_status(QORV_DETAIL_PARTIAL_RESULT_OPERATION);
  const auto refuse = [](std::string_view reason) {
    return from_core_error(QorvError::invalid_protocol_combination(reason));
  };
  if (record.operation_id == 0) return refuse("PARTIAL_RESULT requires a non-zero operation_id");
  const bool object_reference =
      (record.partial_flags & PartialResultMetadata::object_reference) != 0;
  if (object_reference && record.object_id == 0) {
    return refuse("PARTIAL_RESULT object-ref flag requires object_id");
  }
  if (!object_reference && record.object_id == 0 && record.body_len == 0) {
    return refuse("PARTIAL_RESULT requires inline body bytes or object_id");
  }
  const std::span<const std::uint8_t> given =
      request.body_len == 0 ? std::span<const std::uint8_t>()
                            : std::span<const std::uint8_t>(request.body, request.body_len);
  if (auto encoded = record.to_vec_with_body(given); !encoded) {
    return from_core_error(encoded.error());
  }
  std::vector<std::uint8_t> body(given.begin(), given.end());

  auto& resolved = lookup.resolved;
  if (!resolved) return resolved.error();
  auto op = resolved->operation;
  auto sent = run_on_session(
      std::move(resolved->cell),
      [op = std::move(op), record, body = std::move(body)](ServerSessionCell& cell) {
        return op->send_partial_result(cell.session, record, body);
      },
      kSendTimeoutMs);
  if (!sent) return sent.error();
  return status_ok();
}

QorvFfiStatus drop_stale_result(const QorvDropStaleResultRequest& request) {
  if (request.diagnostics == nullptr && request.diagnostics_len != 0) {
    return argument_status(QORV_DETAIL_NULL_WITH_LENGTH);
  }
  OperationLookup lookup = look_up_server_operation(request.operation);
  const auto& wire_id = lookup.wire_id;
  if (!wire_id) return wire_id.error();
  if (request.operation_id != *wire_id) return argument_status(QORV_DETAIL_DROP_OPERATION);
  const auto refuse = [](std::string_view reason) {
    return from_core_error(QorvError::invalid_protocol_combination(reason));
  };
  if (request.operation_id == 0) {
    return refuse("RESULT_DROP_REASON requires a non-zero operation_id");
  }
  if (request.drop_reason_code == 0) {
    return refuse("RESULT_DROP_REASON requires a non-zero drop_reason_code");
  }
  if (request.runtime_role >= 8) {
    return from_core_error(QorvError::unknown_enum_value(
        "runtime_role",
        static_cast<std::uint64_t>(static_cast<std::uint8_t>(request.runtime_role))));
  }
  ResultDropReasonMetadata record;
  record.operation_id = request.operation_id;
  record.drop_value_8 = request.drop_value_8;
  record.drop_reason_code = request.drop_reason_code;
  record.runtime_role = static_cast<std::uint8_t>(request.runtime_role);
  record.drop_flags = request.drop_flags;
  record.diagnostic_len = request.diagnostic_len;
  const std::span<const std::uint8_t> given =
      request.diagnostics_len == 0
          ? std::span<const std::uint8_t>()
          : std::span<const std::uint8_t>(request.diagnostics, request.diagnostics_len);
  if (auto encoded = record.to_vec_with_diagnostics(given); !encoded) {
    return from_core_error(encoded.error());
  }
  std::vector<std::uint8_t> diagnostics(given.begin(), given.end());

  auto& resolved = lookup.resolved;
  if (!resolved) return resolved.error();
  auto operation_ptr = resolved->operation;
  // A drop that went out is the operation's terminal reply: its handle is freed as for a result.
  return send_terminal_reply(
      std::move(resolved->cell), resolved->owner, request.operation,
      [op = std::move(operation_ptr), record, diagnostics = std::move(diagnostics)](
          QorvServerSession& session, TerminalSendReport& report) {
        return op->send_result_drop(session, record, diagnostics, &report.frame_queued);
      },
      kSendTimeoutMs);
}

QorvFfiStatus close_server_session(const QorvHandle& session) {
  std::shared_ptr<ServerSessionCell> cell;
  {
    auto store = handle_store();
    auto resolved = resolve_server_session(*store, session);
    if (!resolved) return resolved.error();
    cell = std::move(*resolved);
  }
  auto closed = run_on_session_in_bridge(
      std::move(cell), [](ServerSessionCell& c) { return c.session.close_in_place(); },
      kSendTimeoutMs);
  if (!closed) return closed.error();
  // Already swept by another thread (its connection closed meanwhile): nothing is left to free.
  handle_store()->close_session(session);
  return status_ok();
}

}  // namespace
}  // namespace qorv::ffi

using namespace qorv::ffi;

extern "C" {

QORV_API QorvFfiStatus qorv_server_bind(QorvServerBindRequest request, QorvHandle* out) noexcept
    try {
  return bind_server(request, out);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_server_accept(QorvServerAcceptRequest request, QorvHandle* out) noexcept
    try {
  return accept_session(request, out);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_server_send_result(QorvHandle operation, const uint8_t* data,
                                               uint32_t len) noexcept try {
  return send_result(operation, data, len);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_server_send_partial_result(QorvPartialResultRequest request,
                                                       QorvAwaitEventResult* out) noexcept try {
  if (out == nullptr) return argument_status(QORV_DETAIL_PARTIAL_RESULT_OUT);
  return write_await_status(out, send_partial_result(request));
} catch (...) {
  return qorv::ffi::fault_status_into(out);
}

QORV_API QorvFfiStatus qorv_server_drop_stale_result(QorvDropStaleResultRequest request,
                                                     QorvAwaitEventResult* out) noexcept try {
  if (out == nullptr) return argument_status(QORV_DETAIL_DROP_OUT);
  return write_await_status(out, drop_stale_result(request));
} catch (...) {
  return qorv::ffi::fault_status_into(out);
}

QORV_API QorvFfiStatus qorv_server_close(QorvHandle session) noexcept try {
  return close_server_session(session);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_server_accept_begin(QorvServerAcceptRequest request,
                                                QorvHandle* out) noexcept try {
  return server_accept_begin(request, out);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_server_accept_wait(QorvServerAcceptWaitRequest request) noexcept try {
  return server_accept_wait(request);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_server_accept_claim(QorvServerAcceptRequest request,
                                                QorvServerAcceptClaimResult* out) noexcept try {
  return server_accept_claim(request, out);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_server_accept_release(QorvHandle accept) noexcept try {
  return server_accept_release(accept);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_server_policy_complete(QorvServerPolicyCompleteRequest request) noexcept
    try {
  return complete_server_policy_request(request);
} catch (...) {
  return qorv::ffi::fault_status();
}

}  // extern "C"
