// Background accept: one detached task per accept handle that waits, with no time limit, for the
// server's next admitted session and parks the outcome where host threads poll, wait for, claim or
// release it.
//
// Owns: `QorvFfiServerAcceptRuntime` (the shared state under a blocking mutex and condition
// variable, and the task's abort handle) and the bodies of the four accept exports.
//
// States: Pending (the task is accepting) -> Accepted (a session to claim) or Failed (a status);
// Accepted -> Claimed by a claim; any state but Claimed -> Released by a release. The task retries
// at once after a failure of one connection (I/O, protocol, frame too large, transport closed,
// unexpected message) while the server's listener set is open; any other failure, or a fault of
// the task itself, is published as Failed. An outcome met after a release is dropped, a session
// discarded without anything being sent.
//
// Threads: the task runs on the run time's workers; the exports on host threads. Lock order: the
// handle store, then the state's mutex (claim, release, closing a connection, shutdown); the task
// and the wait take the state's mutex without the store lock. A wait runs to its deadline unless
// the state leaves Pending. Release aborts the task (the server's accept is cancel-safe: a session
// admitted meanwhile stays queued for the server's next accept).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ffi/handle_store.hpp"
#include "ffi/transport_runtime.hpp"
#include "qorv/qorv.h"
#include "runtime/server/server.hpp"

namespace qorv::ffi {

// A session an accept took for a caller: unless the caller takes it, it goes back to the server's
// queue when dropped, so a session admitted as a caller gave up waiting is kept for the next
// accept instead of being lost.
class AdmittedSession {
 public:
  AdmittedSession() = default;  // holds nothing
  AdmittedSession(runtime::QorvServerSession session, std::weak_ptr<runtime::QorvServer> server)
      : session_(std::move(session)), server_(std::move(server)) {}
  AdmittedSession(AdmittedSession&& other) noexcept
      : session_(std::exchange(other.session_, std::nullopt)), server_(std::move(other.server_)) {}
  AdmittedSession& operator=(AdmittedSession&& other) noexcept {
    if (this != &other) {
      give_back();
      session_ = std::exchange(other.session_, std::nullopt);
      server_ = std::move(other.server_);
    }
    return *this;
  }
  AdmittedSession(const AdmittedSession&) = delete;
  AdmittedSession& operator=(const AdmittedSession&) = delete;
  ~AdmittedSession() { give_back(); }

  // The session, which then no longer goes back.
  runtime::QorvServerSession take() noexcept;

 private:
  void give_back() noexcept;

  std::optional<runtime::QorvServerSession> session_;
  std::weak_ptr<runtime::QorvServer> server_;
};

enum class QorvFfiServerAcceptState : std::uint8_t { Pending, Accepted, Failed, Claimed, Released };

// Whether the background accept retries after this error (a failure of one connection).
bool is_retried_accept_error(const runtime::RuntimeError& error) noexcept;

class QorvFfiServerAcceptRuntime final : public AcceptRuntimeControl {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    QorvFfiServerAcceptState state = QorvFfiServerAcceptState::Pending;
    std::optional<runtime::QorvServerSession> session;  // while Accepted (emptied once Claimed)
    QorvFfiStatus failure{};                            // while Failed
  };

  // Creates the state in Pending and starts the task on the shared run time.
  static std::shared_ptr<QorvFfiServerAcceptRuntime> start(
      std::shared_ptr<runtime::QorvServer> server);

  // What the task runs: one accept, and whether the listener set is closed (after a failure).
  struct AcceptSource {
    std::function<runtime::Task<runtime::Result<runtime::QorvServerSession>>()> accept;
    std::function<bool()> listener_set_closed;
  };
  // `start` over any source (tests give one that fails or faults on cue).
  static std::shared_ptr<QorvFfiServerAcceptRuntime> start_with(AcceptSource source);

  // Waits up to `timeout_ms` (0: 30,000) while Pending, then reports the state: success when a
  // session waits to be claimed. No store lock held.
  QorvFfiStatus wait(std::uint32_t timeout_ms) const;
  // Takes the accepted session (the state becomes Claimed) or reports why not. Called with the
  // store locked.
  Mapped<runtime::QorvServerSession> claim();
  // The same into a session the caller made beforehand; never allocates.
  QorvFfiStatus claim_into(runtime::QorvServerSession& into) noexcept;
  // Undoes a claim whose session could not be stored: the state is Accepted again, holding it.
  // Called with the store locked.
  void unclaim(runtime::QorvServerSession& session) noexcept;
  // Any state but Claimed becomes Released (an unclaimed session is discarded), waiters wake, the
  // task is aborted. Never takes the store lock.
  void release() noexcept override;

  QorvFfiServerAcceptState state() const;
  const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }

  // Stores `outcome` when the state is still Pending and wakes every waiter; otherwise drops it.
  // A session dropped here goes outside the state's lock.
  static void publish(Shared& shared, QorvFfiServerAcceptState state,
                      std::optional<runtime::QorvServerSession> session, QorvFfiStatus failure);

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  // The run time the task was started on. Kept so that it outlives `task_`: a host thread may
  // drop the last reference after a shutdown, and the task's handle still refers to that run
  // time's strands. Declared first, destroyed last.
  RuntimeRef runtime_;
  RoleTaskHandle task_;
};

// The bodies of the exports.
QorvFfiStatus server_accept_begin(const QorvServerAcceptRequest& request, QorvHandle* out);
QorvFfiStatus server_accept_wait(const QorvServerAcceptWaitRequest& request);
QorvFfiStatus server_accept_claim(const QorvServerAcceptRequest& request,
                                  QorvServerAcceptClaimResult* out);
QorvFfiStatus server_accept_release(const QorvHandle& accept);

}  // namespace qorv::ffi
