// AsyncMutex: a mutual-exclusion lock for coroutines that may be held across co_await.
//
// Contract:
// - `lock()` suspends until the lock is handed over and yields a `Guard`; waiters are served in the
//   order they started waiting (FIFO). `try_lock()` never waits and succeeds only when the lock is
//   free (which also means nobody is queued).
// - Unlocking hands the lock straight to the first waiter, so a late `try_lock` cannot overtake a
//   queued waiter.
// - A waiting `lock()` may be abandoned through the awaiting coroutine's cancellation slot: it
//   throws operation_aborted and leaves the queue; a lock handed over in the same instant is not
//   lost: the coroutine resumes owning it.
// - `Guard` is movable and releases the lock when destroyed (or on `unlock()`); it keeps the lock's
//   state alive, so it may outlive the AsyncMutex object.
// Thread safety: any thread; the internal std::mutex is held only for queue bookkeeping.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/async/parked.hpp"
#include "runtime/async/task.hpp"

namespace qorv::runtime::async {

class AsyncMutex {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const noexcept { return static_cast<bool>(state_); }
    explicit operator bool() const noexcept { return owns_lock(); }

    // Releases the lock now (handing it to the next waiter, if any); no-op on an empty guard.
    void unlock() {
      if (auto state = std::move(state_)) AsyncMutex::release(std::move(state));
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  std::optional<Guard> try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
  }

  Task<Guard> lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    auto state = state_;
    auto executor = co_await boost::asio::this_coro::executor;
    // Built as named objects: g++ 12 destroys lambda temporaries inside a co_await expression
    // twice.
    auto park = [state](Parked& parked, boost::asio::cancellation_slot slot) {
      auto node = std::make_shared<Waiter>();
      if (slot.is_connected()) {
        slot.assign([state, node](boost::asio::cancellation_type_t type) {
          if (!detail::is_cancel_request(type)) return;
          {
            std::lock_guard lock(state->mutex);
            if (!node->queued) return;  // already handed the lock, or cancelled
            state->waiters.erase(node->position);
            node->queued = false;
          }
          node->parked.complete(boost::system::error_code(boost::asio::error::operation_aborted),
                                Guard());
        });
      }
      std::unique_lock lock(state->mutex);
      if (!state->locked) {
        state->locked = true;
        lock.unlock();
        // Still inside the wait's set-up, on the waiter's own thread: it resumes in place.
        parked.complete_here(boost::system::error_code{}, Guard(state));
        return;
      }
      // The list's node is made before the operation is taken, so a failed allocation leaves it
      // with `suspend`, which resumes the waiter with the failure.
      state->waiters.push_back(node);
      node->position = std::prev(state->waiters.end());
      node->parked = std::move(parked);
      node->queued = true;
    };
    auto wait = detail::suspend<boost::system::error_code, Guard>(executor, std::move(park));
    Guard guard = detail::resumed(co_await std::move(wait));
    co_return guard;
  }

  // How many `lock()` calls are queued right now (a snapshot, for tests and diagnostics).
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

  // Whether the lock is held right now (a snapshot, for tests and diagnostics).
  bool is_locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
  }

 private:
  using Parked = detail::Parked<boost::system::error_code, Guard>;
  struct Waiter {
    Parked parked;
    bool queued = false;
    std::list<std::shared_ptr<Waiter>>::iterator position;
  };
  struct State {
    std::mutex mutex;
    bool locked = false;
    std::list<std::shared_ptr<Waiter>> waiters;
  };

  static void release(std::shared_ptr<State> state) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(state->mutex);
      if (state->waiters.empty()) {
        state->locked = false;
        return;
      }
      next = std::move(state->waiters.front());
      state->waiters.pop_front();
      next->queued = false;
    }
    // Ownership passes to `next` while `locked` stays set.
    next->parked.complete(boost::system::error_code{}, Guard(std::move(state)));
  }

  std::shared_ptr<State> state_;
};

}  // namespace qorv::runtime::async
