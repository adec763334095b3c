/*
 * Runs one server accept as a background task and lets foreign callers wait for, claim or release
 * its outcome through handles. `start` or `start_with` spawns `accept_task`, which retries some
 * accept errors and publishes Accepted with a session, or Failed with a status, into a `Shared`
 * block guarded by its mutex and condition variable. `publish` moves only a Pending state; from
 * there `claim_into` and `unclaim` move Accepted to Claimed and back, and `release` makes any
 * state but Claimed Released. `LastWord` makes sure a Failed outcome is published if the task ends
 * without one. The exports map these calls onto entries in the handle store.
 */
#include "ffi/background_accept.hpp"

#include <chrono>
#include <utility>

#include "ffi/role_objects.hpp"

namespace qorv::ffi {
namespace {

using State = QorvFfiServerAcceptState;

// Returned by `wait` and `claim_into` while the accept is still Pending.
constexpr QorvFfiStatus kStillPending =
    runtime_status(QORV_STATUS_NOT_READY, QORV_DETAIL_ACCEPT_PENDING);

// Publishes Failed {0xFFFF, 4, 0, 1} unless the task published an outcome: whether the task ends
// by a fault of its own or is dropped unstarted or mid-wait, a waiter never waits for nothing.
class LastWord {
 public:
  // Holds `Shared` by shared pointer, so the block outlives the runtime object for as long as the
  // task holds this.
  explicit LastWord(std::shared_ptr<QorvFfiServerAcceptRuntime::Shared> shared)
      : shared_(std::move(shared)) {}
  LastWord(const LastWord&) = delete;
  LastWord& operator=(const LastWord&) = delete;
  // Runs when the last owner drops it, which is the task's lambda or coroutine frame. `publish`
  // ignores this Failed unless the state is still Pending.
  ~LastWord() {
    if (!said_) {
      QorvFfiServerAcceptRuntime::publish(*shared_, State::Failed, std::nullopt, kStatusTaskLost);
    }
  }
  void said() noexcept { said_ = true; }
  QorvFfiServerAcceptRuntime::Shared& shared() noexcept { return *shared_; }

 private:
  std::shared_ptr<QorvFfiServerAcceptRuntime::Shared> shared_;
  bool said_ = false;
};

runtime::Task<void> accept_task(QorvFfiServerAcceptRuntime::AcceptSource source,
                                std::shared_ptr<LastWord> word) {
  try {
    for (;;) {
      // An abort from `release` is expected to leave through this suspension, into the catch
      // below.
      auto accepted = co_await source.accept();
      if (accepted) {
        QorvFfiServerAcceptRuntime::publish(word->shared(), State::Accepted, std::move(*accepted),
                                            {});
        word->said();
        co_return;
      }
      // A listed error kind is retried only while the listener set is open. Once it closes, even a
      // retried kind ends the accept as Failed with that error's status.
      if (!source.listener_set_closed() && is_retried_accept_error(accepted.error())) continue;
      QorvFfiServerAcceptRuntime::publish(word->shared(), State::Failed, std::nullopt,
                                          status_from_runtime_error(accepted.error()));
      word->said();
      co_return;
    }
  } catch (...) {
    // Aborted by a release (the state is Released and keeps nothing), or a fault of the task:
    // `word` publishes Failed, which a released state drops.
  }
}

}  // namespace

// The session goes back to the server only while the server is alive; otherwise it is dropped
// here. A second call does nothing.
void AdmittedSession::give_back() noexcept {
  if (!session_) return;
  if (auto server = server_.lock()) server->return_session(std::move(*session_));
  session_.reset();
}

// Returns an empty session once the held one has been taken or given back.
runtime::QorvServerSession AdmittedSession::take() noexcept {
  if (!session_) return runtime::QorvServerSession();
  runtime::QorvServerSession session = std::move(*session_);
  session_.reset();
  return session;
}

// Only these five kinds keep the accept loop going; every other kind ends the accept.
bool is_retried_accept_error(const runtime::RuntimeError& error) noexcept {
  using K = runtime::RuntimeErrorKind;
  switch (error.kind()) {
    case K::Io:
    case K::Protocol:
    case K::FrameTooLarge:
    case K::TransportClosed:
    case K::UnexpectedMessage:
      return true;
    default:
      return false;
  }
}

std::shared_ptr<QorvFfiServerAcceptRuntime> QorvFfiServerAcceptRuntime::start(
    std::shared_ptr<runtime::QorvServer> server) {
  AcceptSource source;
  // Both lambdas capture the server's shared pointer, so the server lives as long as the task's
  // source.
  source.accept = [server] { return server->accept(); };
  source.listener_set_closed = [server] { return server->is_listener_set_closed(); };
  return start_with(std::move(source));
}

std::shared_ptr<QorvFfiServerAcceptRuntime> QorvFfiServerAcceptRuntime::start_with(
    AcceptSource source) {
  auto runtime = std::make_shared<QorvFfiServerAcceptRuntime>();
  // The `LastWord` shares the runtime's `Shared`, so whatever the task publishes is seen by `wait`
  // and `claim_into` on this runtime.
  auto word = std::make_shared<LastWord>(runtime->shared_);
  runtime->runtime_ = transport_runtime();
  runtime->task_ = spawn_role_task_impl(
      runtime->runtime_, [source = std::move(source), word = std::move(word)]() mutable {
        return accept_task(std::move(source), std::move(word));
      });
  return runtime;
}

// Only the first outcome from Pending is kept. A session that is not stored is destroyed when the
// parameter goes out of scope, after the lock is released. Waiters are woken in both cases.
void QorvFfiServerAcceptRuntime::publish(Shared& shared, State state,
                                         std::optional<runtime::QorvServerSession> session,
                                         QorvFfiStatus failure) {
  {
    std::lock_guard lock(shared.mutex);
    if (shared.state != State::Pending) {
      // Released (or already decided): the outcome is dropped below, outside the lock.
    } else {
      shared.state = state;
      shared.session = std::move(session);
      shared.failure = failure;
      session.reset();
    }
  }
  shared.changed.notify_all();
}

QorvFfiStatus QorvFfiServerAcceptRuntime::wait(std::uint32_t timeout_ms) const {
  // A time-out of 0 means `kDefaultTimeoutMs`.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(timeout_ms == 0 ? kDefaultTimeoutMs : timeout_ms);
  std::unique_lock lock(shared_->mutex);
  // Waits to the deadline: an early wake-up with the state still Pending waits again.
  shared_->changed.wait_until(lock, deadline, [&] { return shared_->state != State::Pending; });
  // Claimed and Released give the same conflict status here: there is nothing left to wait for.
  switch (shared_->state) {
    case State::Pending:
      return kStillPending;
    case State::Accepted:
      return status_ok();
    case State::Failed:
      return shared_->failure;
    case State::Claimed:
    case State::Released:
      break;
  }
  return handle_conflict_status(QORV_DETAIL_ACCEPT_RELEASED);
}

Mapped<runtime::QorvServerSession> QorvFfiServerAcceptRuntime::claim() {
  runtime::QorvServerSession session;
  const QorvFfiStatus claimed = claim_into(session);
  if (!is_ok(claimed)) return unexpected(claimed);
  return session;
}

// Failed keeps its state and returns the same failure each time. Claimed and Released return the
// conflict status for a gone accept.
QorvFfiStatus QorvFfiServerAcceptRuntime::claim_into(runtime::QorvServerSession& into) noexcept {
  std::lock_guard lock(shared_->mutex);
  switch (shared_->state) {
    case State::Pending:
      return kStillPending;
    case State::Accepted:
      // Moved by assignment, which allocates nothing; the emptied session stays in place, so
      // that `unclaim` can move the session back the same way.
      into = std::move(*shared_->session);
      shared_->state = State::Claimed;
      return status_ok();
    case State::Failed:
      return shared_->failure;
    case State::Claimed:
    case State::Released:
      break;
  }
  return handle_conflict_status(QORV_DETAIL_ACCEPT_GONE);
}

void QorvFfiServerAcceptRuntime::unclaim(runtime::QorvServerSession& session) noexcept {
  {
    std::lock_guard lock(shared_->mutex);
    // Returns without touching `session` unless the accept is Claimed and still has its slot, so
    // the caller keeps the session in the other cases.
    if (shared_->state != State::Claimed || !shared_->session) return;
    *shared_->session = std::move(session);
    // Back to Accepted, so a later wait returns success and a later claim can take the session
    // again.
    shared_->state = State::Accepted;
  }
  shared_->changed.notify_all();
}

// A Claimed accept keeps its state, since its session has already left. The state is set before
// `task_.abort()`, so the Failed that `LastWord` then publishes is dropped.
void QorvFfiServerAcceptRuntime::release() noexcept {
  std::optional<runtime::QorvServerSession> discarded;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->state != State::Claimed) {
      shared_->state = State::Released;
      discarded = std::move(shared_->session);
      shared_->session.reset();
    }
  }
  shared_->changed.notify_all();
  task_.abort();
  // An unclaimed session goes here, outside the state's lock; nothing is sent for it.
}

QorvFfiServerAcceptState QorvFfiServerAcceptRuntime::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

// ---- exports ----

QorvFfiStatus server_accept_begin(const QorvServerAcceptRequest& request, QorvHandle* out) {
  // `timeout_ms` must be 0 here, and the new handle needs a non-zero id and generation.
  if (out == nullptr || request.new_id == 0 || request.new_generation == 0 ||
      request.timeout_ms != 0) {
    return argument_status(QORV_DETAIL_ACCEPT_BEGIN_REQUEST);
  }
  *out = QorvHandle{};
  const QorvHandle connection = request.handle;
  const QorvHandle key =
      make_handle(QORV_HANDLE_SERVER_ACCEPT, request.new_id, request.new_generation);
  {
    auto store = handle_store();
    auto server = resolve_server_connection(*store, connection);
    if (!server) return server.error();
    // Allows at most one accept per server connection and rejects a new id already used by another
    // accept entry.
    if (store->has_accept_for(connection) ||
        store->entries().contains(QorvFfiHandleStore::Key{QORV_HANDLE_SERVER_ACCEPT, key.id})) {
      return handle_conflict_status(QORV_DETAIL_ACCEPT_BEGIN_IN_USE);
    }
    auto runtime = QorvFfiServerAcceptRuntime::start(std::move(*server));
    // Kept because `runtime` is moved into the insert, yet a failed insert must still stop the
    // task.
    std::shared_ptr<QorvFfiServerAcceptRuntime> kept = runtime;
    QorvFfiStatus inserted;
    try {
      inserted = store->insert(key, AcceptRuntimeResource{std::move(runtime), connection});
    } catch (...) {
      // No entry holds the accept: its task must not run on for nobody.
      kept->release();
      throw;
    }
    if (!is_ok(inserted)) {
      kept->release();
      return inserted;
    }
  }
  *out = key;
  return status_ok();
}

QorvFfiStatus server_accept_wait(const QorvServerAcceptWaitRequest& request) {
  if (request.reserved != 0) return argument_status(QORV_DETAIL_ACCEPT_WAIT_RESERVED);
  std::shared_ptr<AcceptRuntimeControl> control;
  {
    auto store = handle_store();
    auto accept = store->get<AcceptRuntimeResource>(request.handle, QORV_HANDLE_SERVER_ACCEPT);
    if (!accept) return accept.error();
    // Copied out of the store block, so the possibly long wait below runs without holding the
    // store.
    control = (*accept)->runtime;
  }
  // An entry whose runtime is of another type is reported as a bad accept handle.
  auto runtime = std::dynamic_pointer_cast<QorvFfiServerAcceptRuntime>(control);
  if (!runtime) return handle_status(QORV_HANDLE_SERVER_ACCEPT);
  // A wait here would hold a worker of the run time (inside a policy callback) for its whole
  // time-out, and the admissions it waits for need those very workers: refused at once, like every
  // other wait on a worker thread.
  if (TransportRuntime::on_worker_thread()) return kStatusOnWorkerThread;
  return runtime->wait(request.timeout_ms);
}

QorvFfiStatus server_accept_claim(const QorvServerAcceptRequest& request,
                                  QorvServerAcceptClaimResult* out) {
  // The same argument rules as `server_accept_begin`.
  if (out == nullptr || request.new_id == 0 || request.new_generation == 0 ||
      request.timeout_ms != 0) {
    return argument_status(QORV_DETAIL_ACCEPT_CLAIM_REQUEST);
  }
  *out = QorvServerAcceptClaimResult{};
  const QorvHandle session_key =
      make_handle(QORV_HANDLE_SESSION, request.new_id, request.new_generation);
  runtime::TransportId transport_id{};
  {
    auto store = handle_store();
    // The new session id is checked before any session leaves the accept.
    if (store->entries().contains(QorvFfiHandleStore::Key{QORV_HANDLE_SESSION, request.new_id})) {
      return handle_conflict_status(QORV_DETAIL_ACCEPT_CLAIM_IN_USE);
    }
    auto accept = store->get<AcceptRuntimeResource>(request.handle, QORV_HANDLE_SERVER_ACCEPT);
    if (!accept) return accept.error();
    auto runtime = std::dynamic_pointer_cast<QorvFfiServerAcceptRuntime>((*accept)->runtime);
    if (!runtime) return handle_status(QORV_HANDLE_SERVER_ACCEPT);
    const QorvHandle connection = (*accept)->server_connection;
    auto server = resolve_server_connection(*store, connection);
    if (!server) return server.error();
    // The cell is made before the session leaves the accept, and a failed insert hands the
    // session back: a fault leaves the accept claimable, as it was.
    auto cell =
        std::make_shared<ServerSessionCell>(std::move(*server), runtime::QorvServerSession());
    const QorvFfiStatus claimed = runtime->claim_into(cell->session);
    if (!is_ok(claimed)) return claimed;
    // Read here, while the cell still holds the session, for the result written at the end.
    transport_id = cell->session.transport_id();
    QorvFfiStatus inserted;
    try {
      inserted = insert_session(*store, session_key, cell, connection);
    } catch (...) {
      runtime->unclaim(cell->session);
      throw;
    }
    if (!is_ok(inserted)) return inserted;
    // The accept entry is removed only after the session entry exists; if the removal fails, the
    // new session entry is removed again and that error is returned.
    const QorvFfiStatus removed = store->remove(request.handle, QORV_HANDLE_SERVER_ACCEPT);
    if (!is_ok(removed)) {
      store->remove(session_key, QORV_HANDLE_SESSION);
      return removed;
    }
  }
  out->session = session_key;
  // The transport id is narrowed to 32 bits for the result.
  out->transport_id = static_cast<std::uint32_t>(transport_id);
  out->reserved = 0;
  return status_ok();
}

QorvFfiStatus server_accept_release(const QorvHandle& accept) {
  std::shared_ptr<AcceptRuntimeControl> released;
  {
    auto store = handle_store();
    auto& entries = store->entries();
    auto it = entries.find(QorvFfiHandleStore::Key{accept.kind, accept.id});
    if (it == entries.end()) return handle_status(QORV_HANDLE_SERVER_ACCEPT);
    auto* resource = std::get_if<AcceptRuntimeResource>(&it->second.resource);
    // The entry is found by kind and id first; the kind, a non-zero id and generation, a matching
    // generation and the resource type are then all required.
    if (accept.kind != QORV_HANDLE_SERVER_ACCEPT || accept.id == 0 || accept.generation == 0 ||
        accept.generation != it->second.generation || resource == nullptr) {
      return handle_status(QORV_HANDLE_SERVER_ACCEPT);
    }
    released = resource->runtime;
    // Released before the entry is erased, so the task is stopped even if another copy of the
    // runtime pointer lives on.
    if (released) released->release();
    entries.erase(it);
  }
  return status_ok();
}

}  // namespace qorv::ffi
