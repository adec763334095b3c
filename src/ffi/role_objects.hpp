// The role objects of the C interface as the handle store keeps them, and the helpers every
// client and server export uses to find them and to run work on them.
//
// Owns: `ClientSessionCell` and `ServerSessionCell` (a role session behind its asynchronous lock,
// with the events a wait took after its caller had stopped waiting), the resolvers that turn a
// handle into a shared role object under the store lock, and `run_on_session`, which runs one
// session operation under the session's lock on the calling thread (`run_on_session_in_bridge`
// for the closes, which keep the blocking bridge).
//
// Threads: the resolvers are called with the handle store locked (they take a
// `QorvFfiHandleStore&`) and only copy shared pointers; `run_on_session` is called on a host
// thread with no lock held and blocks it until the operation ends. A session's lock is taken and
// released on the calling host thread, or on the run time's workers for a bridge call.
//
// Cancellation: a session operation is dropped where it stands when its time-out fires, and
// cancelled when its caller gives up waiting; the lock wait and the role's event waits lose
// nothing when dropped (see the roles for what an abandoned send leaves).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ffi/caller_loop.hpp"
#include "ffi/handle_store.hpp"
#include "ffi/status.hpp"
#include "ffi/transport_runtime.hpp"
#include "qorv/qorv.h"
#include "runtime/async/async_mutex.hpp"
#include "runtime/client/client.hpp"
#include "runtime/client/client_session.hpp"
#include "runtime/events.hpp"
#include "runtime/server/server.hpp"
#include "runtime/server/server_session.hpp"

namespace qorv::ffi {

// A client session entry's object. `lock` is held by every call on the session for its whole
// duration; `undelivered` (guarded by `lock`) holds events that a wait took from the session
// after its caller had given up: the next wait hands them out before reading new ones.
//
// `owner` is the connection's role object as its entry holds it (pinned to its run time): declared
// first, so the session, whose transport holds the connection's strands, goes before it.
struct ClientSessionCell {
  ClientSessionCell(std::shared_ptr<const void> o, runtime::QorvClientSession s)
      : owner(std::move(o)), session(std::move(s)) {}
  std::shared_ptr<const void> owner;
  runtime::async::AsyncMutex lock;
  runtime::QorvClientSession session;
  std::deque<runtime::QorvClientRoleEvent> undelivered;
};

// A server session entry's object; the same rules as `ClientSessionCell`. `events_ended` is set
// (under `lock`, read without it) once the session can never yield another event, so that later
// waits fail at once without entering the run time.
struct ServerSessionCell {
  ServerSessionCell(std::shared_ptr<const void> o, runtime::QorvServerSession s)
      : owner(std::move(o)), session(std::move(s)) {}
  std::shared_ptr<const void> owner;  // as in `ClientSessionCell`
  runtime::async::AsyncMutex lock;
  runtime::QorvServerSession session;
  std::deque<runtime::QorvServerEvent> undelivered;
  std::atomic<bool> events_ended{false};
};

// One event taken from a session, holding the session's lock until it is handed out. Destroyed
// without being taken (its caller gave up, or its task was dropped), it puts the event back at the
// front of the session's undelivered events while the lock is still held, so the next wait hands
// it out before anything newer.
template <class Cell, class Event>
class HeldEvent {
 public:
  HeldEvent() = default;
  HeldEvent(runtime::async::AsyncMutex::Guard guard, std::shared_ptr<Cell> cell, Event event)
      : guard_(std::move(guard)), cell_(std::move(cell)), event_(std::move(event)) {}
  HeldEvent(HeldEvent&& other) noexcept
      : guard_(std::move(other.guard_)),
        cell_(std::move(other.cell_)),
        event_(std::exchange(other.event_, std::nullopt)) {}
  HeldEvent& operator=(HeldEvent&& other) noexcept {
    if (this != &other) {
      keep();
      guard_ = std::move(other.guard_);
      cell_ = std::move(other.cell_);
      event_ = std::exchange(other.event_, std::nullopt);
    }
    return *this;
  }
  ~HeldEvent() { keep(); }

  // The event, releasing the session's lock.
  Event take() && {
    Event event = std::move(*event_);
    event_.reset();
    guard_.unlock();
    return event;
  }

 private:
  void keep() {
    if (event_ && cell_) cell_->undelivered.push_front(std::move(*event_));
    event_.reset();
  }

  runtime::async::AsyncMutex::Guard guard_;  // declared first: released after the event is kept
  std::shared_ptr<Cell> cell_;
  std::optional<Event> event_;
};

// ---- resolvers: call with the store locked ----

// A kind-1 entry holding a client (server) connection: its shared role object, or {2, 5, 0, 1}.
inline Mapped<std::shared_ptr<runtime::QorvClient>> resolve_client_connection(
    QorvFfiHandleStore& store, const QorvHandle& handle) {
  auto c = store.get<ConnectionResource>(handle, QORV_HANDLE_CONNECTION);
  if (!c || (*c)->role != QorvFfiRole::Client) {
    return unexpected(handle_status(QORV_HANDLE_CONNECTION));
  }
  return std::static_pointer_cast<runtime::QorvClient>((*c)->object);
}

inline Mapped<std::shared_ptr<runtime::QorvServer>> resolve_server_connection(
    QorvFfiHandleStore& store, const QorvHandle& handle) {
  auto c = store.get<ConnectionResource>(handle, QORV_HANDLE_CONNECTION);
  if (!c || (*c)->role != QorvFfiRole::Server) {
    return unexpected(handle_status(QORV_HANDLE_CONNECTION));
  }
  return std::static_pointer_cast<runtime::QorvServer>((*c)->object);
}

// A kind-2 entry holding a client (server) session: its cell, or {2, 5, 0, 2}.
inline Mapped<std::shared_ptr<ClientSessionCell>> resolve_client_session(QorvFfiHandleStore& store,
                                                                         const QorvHandle& handle) {
  auto s = store.get<SessionResource>(handle, QORV_HANDLE_SESSION);
  if (!s || (*s)->role != QorvFfiRole::Client) {
    return unexpected(handle_status(QORV_HANDLE_SESSION));
  }
  return std::static_pointer_cast<ClientSessionCell>((*s)->session);
}

inline Mapped<std::shared_ptr<ServerSessionCell>> resolve_server_session(QorvFfiHandleStore& store,
                                                                         const QorvHandle& handle) {
  auto s = store.get<SessionResource>(handle, QORV_HANDLE_SESSION);
  if (!s || (*s)->role != QorvFfiRole::Server) {
    return unexpected(handle_status(QORV_HANDLE_SESSION));
  }
  return std::static_pointer_cast<ServerSessionCell>((*s)->session);
}

inline std::uint32_t wire_session_id(const runtime::QorvClientSession& s) { return s.session_id(); }
inline std::uint32_t wire_session_id(const runtime::QorvServerSession& s) { return s.session_id(); }

// Inserts a session entry under `handle` ({3, 5, 0, 2} when its key is in use). The session must
// still belong to the object that `connection` names: when that connection was closed meanwhile,
// or a run-time shutdown emptied the store and the host stored a new connection under the same
// handle, the session is refused with {2, 5, 0, 1}, since no sweep of that connection would reach
// it and its executors belong to another run time.
template <class Cell>
QorvFfiStatus insert_session(QorvFfiHandleStore& store, const QorvHandle& handle,
                             std::shared_ptr<Cell> cell, const QorvHandle& connection) {
  constexpr QorvFfiRole role =
      std::is_same_v<Cell, ClientSessionCell> ? QorvFfiRole::Client : QorvFfiRole::Server;
  auto owner = store.get<ConnectionResource>(connection, QORV_HANDLE_CONNECTION);
  if (!owner || (*owner)->role != role || (*owner)->object != cell->owner) {
    return handle_status(QORV_HANDLE_CONNECTION);
  }
  const std::uint32_t wire_id = wire_session_id(cell->session);
  return store.insert(handle, SessionResource{role, std::move(cell), connection, wire_id});
}

// ---- running work on a session ----

namespace detail {

// `body(*cell)` under the session's lock, taken in turn behind the callers already queued. A
// caller that waited for the lock while the run time of `epoch` was shut down gets it only when the
// shutdown has ended the call ahead of it: it then does nothing (no frame goes out on a connection
// being dropped), and its failure is reported as the lost task it is.
template <class Cell, class Body>
auto locked_session_call(std::shared_ptr<Cell> cell, Body body, std::uint64_t epoch)
    -> decltype(body(*cell)) {
  auto guard = co_await cell->lock.lock();
  if (current_runtime_epoch() != epoch) {
    co_return unexpected(runtime::RuntimeError::io(runtime::IoErrorKind::Other,
                                                   "run time shut down under the call"));
  }
  co_return co_await body(*cell);
}

// What both bridges run: `locked_session_call` for the run time `rt`, as a maker of the operation.
template <class Cell, class Body>
auto locked_session_op(const RuntimeRef& rt, std::shared_ptr<Cell> cell, Body body) {
  return [cell = std::move(cell), body = std::move(body), epoch = rt->epoch()]() mutable {
    return locked_session_call(std::move(cell), std::move(body), epoch);
  };
}

}  // namespace detail

// Runs `body(cell)` (a coroutine yielding expected<T, RuntimeError>) under the session's
// asynchronous lock on the calling thread (see caller_loop.hpp), with `timeout_ms` (0: 30,000 ms)
// counted from the call. The lock is taken inside the time-out, so a call queued behind a long
// event wait times out rather than waiting past its limit. These calls send, so a wait looks again
// for kSendPollWindow before it sleeps.
template <class Cell, class Body>
auto run_on_session(std::shared_ptr<Cell> cell, Body body, std::uint32_t timeout_ms) {
  RuntimeRef rt = transport_runtime();
  return run_here(rt, detail::locked_session_op(rt, std::move(cell), std::move(body)), timeout_ms,
                  kSendPollWindow);
}

// `run_on_session` through the blocking bridge, on the run time's workers: for the calls that end
// a session, which keep the bridge.
template <class Cell, class Body>
auto run_on_session_in_bridge(std::shared_ptr<Cell> cell, Body body, std::uint32_t timeout_ms) {
  RuntimeRef rt = transport_runtime();
  return run_async_mapped(rt, detail::locked_session_op(rt, std::move(cell), std::move(body)),
                          timeout_ms);
}

}  // namespace qorv::ffi
