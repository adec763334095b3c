// Session calls on the caller's own thread: the fast path of every blocking call that works on one
// open session (event waits, submits, cancels, results, partial results, stale drops, runtime
// frames).
//
// Owns: the caller loop, a private io_context per host thread (made on the thread's first such
// call, run only by that thread, and handed to a later thread once it ends), and `run_here`, which
// runs one session operation on it while the calling thread waits. Work that is ready (a held
// event, a frame the session transport already holds, the checks and table changes of a send, the
// hand-over of a frame to the connection's write lane) runs on the caller's thread with no
// hand-off; so does the sending of the frame when the connection's strand is idle (a caller turn,
// runtime/async/caller_turn.hpp), which holds the strand for that frame alone and leaves
// everything it completes to the run time's workers, so no host callback ever runs here. Work that
// must wait parks where it waits (the session's lock, the session's event queue, a write's reply)
// with the caller loop as the executor to resume on, and the caller's thread sleeps in that loop
// until whoever completes the wait (the driver delivering a frame, the driver answering a write,
// the holder of the session's lock releasing it) wakes it. No task, strand or timer of the shared
// run time is used. A send whose write the connection's strand must answer first looks again for a
// moment (kSendPollWindow), yielding the processor, before its thread sleeps; an event wait
// sleeps at once.
//
// Threads: host threads only; refused on a worker of the run time ({3, 4, 0, 107}) like every
// blocking call. Each host thread has its own loop, so calls on different threads never wait for
// each other except through the session's lock. The loop's thread sleeps on a futex word of its
// own, never inside the io_context: work queued from another thread bumps the word and wakes the
// thread only when it sleeps, so a wake-up costs one system call on each side and leaves no
// mutex in the state that makes its next release a system call too (a condition variable's
// waiter takes its mutex back that way).
//
// Time-out and cancellation: the time-out counts from the start of the call. When it passes, the
// operation is cancelled where it stands (terminal cancellation, which every session operation
// honours at each wait) and the call returns {5, 4, 0, 1}; a value the operation produced as the
// time-out fell is returned, never lost. A shutdown of the run time under the call is noticed
// within `kShutdownPoll` (or at once when it drops the session's connection) and returns
// {0xFFFF, 4, 0, 1}.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "ffi/transport_runtime.hpp"

namespace qorv::ffi {

// How often a caller parked in its loop looks whether the run time was shut down under it.
inline constexpr std::chrono::milliseconds kShutdownPoll{100};
// How long a cancelled operation may take to end before its caller stops waiting for it.
inline constexpr std::chrono::milliseconds kCancelGrace{500};
// How long a send looks again (yielding the processor in between) for the answer to its write
// before its thread sleeps. The answer comes from the connection's strand, which is busy with the
// connection's own I/O when the send could not take it (many sessions on one connection): it
// usually comes within one turn of the strand, while a sleep and the wake-up that ends it cost
// two system calls, a context switch and, on a machine whose other processors are idle, an
// interrupt to another processor. Never used for event waits, which may last any time.
inline constexpr std::chrono::microseconds kSendPollWindow{50};

namespace detail {

// The word a caller loop's thread sleeps on. `notify` may be called from any thread.
class LoopSignal {
 public:
  // The count of notifications so far, read before looking for work.
  std::uint32_t seen() const noexcept { return sequence_.load(std::memory_order_seq_cst); }
  // Counts a notification and wakes the thread if it sleeps.
  void notify() noexcept;
  // Sleeps until a notification after `seen`, `until` or a spurious wake-up.
  void wait(std::uint32_t seen, std::chrono::steady_clock::time_point until) noexcept;

 private:
  std::atomic<std::uint32_t> sequence_{0};
  std::atomic<bool> sleeping_{false};
};

// An io_context executor (`Inner`) whose `execute` from another thread also notifies the loop's
// signal; everything else is the inner executor's.
template <class Inner>
class NotifyingExecutor {
 public:
  NotifyingExecutor(Inner inner, LoopSignal* signal) noexcept
      : inner_(std::move(inner)), signal_(signal) {}

  template <class Property>
  auto require(const Property& p) const -> NotifyingExecutor<
      std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    using Next = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return NotifyingExecutor<Next>(boost::asio::require(inner_, p), signal_);
  }

  template <class Property>
  auto query(const Property& p) const
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class F>
  void execute(F&& f) const {
    const bool from_loop = inner_.running_in_this_thread();
    inner_.execute(std::forward<F>(f));
    if (!from_loop) signal_->notify();
  }

  friend bool operator==(const NotifyingExecutor& a, const NotifyingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.signal_ == b.signal_;
  }
  friend bool operator!=(const NotifyingExecutor& a, const NotifyingExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  LoopSignal* signal_;
};

}  // namespace detail

// One host thread's loop. Never destroyed: a worker that completes a wait parked on it may still
// be notifying it after the waiting call has returned and its thread has ended.
class CallerLoop {
 public:
  using Executor = detail::NotifyingExecutor<boost::asio::io_context::executor_type>;

  Executor executor() noexcept { return Executor(context_.get_executor(), &signal_); }
  boost::asio::io_context& context() noexcept { return context_; }

  // Runs the handlers that are ready; when there were none, sleeps until work is queued from
  // another thread or `until`.
  void run_once_until(std::chrono::steady_clock::time_point until);
  // Runs the handlers that are ready.
  void poll();

 private:
  // One thread runs a loop at a time: the scheduler may skip the locking that several threads
  // running it at once would need.
  boost::asio::io_context context_{1};
  detail::LoopSignal signal_;
};

// The calling thread's loop.
CallerLoop& caller_loop();

namespace detail {

template <class R>
struct HereOutcome {
  bool done = false;
  std::optional<R> value;
  std::exception_ptr fault;
};

template <class R>
runtime::Task<void> run_into(runtime::Task<R> op, std::shared_ptr<HereOutcome<R>> out) {
  out->value.emplace(co_await std::move(op));
}

// Runs the caller loop until `done()` or `until`, whichever comes first.
template <class Done>
void run_loop_until(CallerLoop& loop, Done done, std::chrono::steady_clock::time_point until) {
  while (!done() && std::chrono::steady_clock::now() < until) loop.run_once_until(until);
}

}  // namespace detail

// Runs the operation `make_op()` (a coroutine yielding expected<T, E>) on the calling thread under
// a time-out (`timeout_ms`, 0 meaning 30,000 ms, counted from this call), mapping errors through
// `map_error`. With a `poll_window`, an operation that must wait first yields the processor and
// looks again for up to that long before the thread sleeps (see kSendPollWindow). Statuses as for
// `run_async_mapped`: time-out {5, 4, 0, 1}; run time shut down under the call {0xFFFF, 4, 0, 1};
// called on a worker thread {3, 4, 0, 107}. `rt` is the run time the operation's objects belong to.
template <class MakeOp, class MapError>
auto run_here(const RuntimeRef& rt, MakeOp make_op, std::uint32_t timeout_ms, MapError map_error,
              std::chrono::microseconds poll_window = {})
    -> Mapped<typename detail::result_traits<
        typename std::invoke_result_t<MakeOp&>::value_type>::value_type> {
  using R = typename std::invoke_result_t<MakeOp&>::value_type;
  using T = typename detail::result_traits<R>::value_type;
  using Clock = std::chrono::steady_clock;
  if (TransportRuntime::on_worker_thread()) return unexpected(kStatusOnWorkerThread);
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(timeout_ms == 0 ? kDefaultTimeoutMs : timeout_ms);
  auto& loop = caller_loop();
  auto work = boost::asio::make_work_guard(loop.context());
  auto outcome = std::make_shared<detail::HereOutcome<R>>();
  // A caller that stops waiting for a cancelled operation leaves it to end on a later turn of this
  // thread's loop.
  auto cancel = std::make_shared<boost::asio::cancellation_signal>();
  auto slot = cancel->slot();
  // The spawned function holds `cancel` (whose slot the operation is bound to) until the spawned
  // coroutine is gone, past the completion handler.
  boost::asio::co_spawn(
      loop.executor(),
      [cancel, op = make_op(), outcome]() mutable {
        return detail::run_into(std::move(op), outcome);
      },
      boost::asio::bind_cancellation_slot(slot, [outcome](std::exception_ptr fault) {
        outcome->fault = fault;
        outcome->done = true;
      }));
  const auto done = [&] { return outcome->done; };

  bool timed_out = false;
  bool lost = false;
  if (poll_window.count() > 0) {
    // A short wait for work the run time is doing now: give the processor away and look again,
    // rather than sleep and be woken.
    const auto poll_until = std::min(deadline, Clock::now() + poll_window);
    while (!outcome->done && Clock::now() < poll_until) {
      sched_yield();
      loop.poll();
    }
  }
  while (!outcome->done) {
    if (rt->epoch() != current_runtime_epoch()) {
      lost = true;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    detail::run_loop_until(loop, done, std::min(deadline, now + kShutdownPoll));
  }
  if (!outcome->done) {
    // Dropped where it stands; it ends at its next turn in this loop.
    cancel->emit(boost::asio::cancellation_type::terminal);
    detail::run_loop_until(loop, done, Clock::now() + kCancelGrace);
    // The request reaches the operation through a handler queued on this loop, which uses the
    // signal: it runs now, while the signal lives.
    loop.poll();
  }
  // A fault inside the operation (a failed allocation, say) goes on to the export's barrier, which
  // reports it as such; one while the run time shuts down, or after the call gave up, is the end
  // of its task.
  if (!outcome->value && outcome->fault && !timed_out && !lost &&
      rt->epoch() == current_runtime_epoch()) {
    std::rethrow_exception(outcome->fault);
  }
  // Nothing produced: cancelled by the time-out or the shutdown.
  if (!outcome->value) return unexpected(timed_out ? kStatusTimedOut : kStatusTaskLost);
  R& result = *outcome->value;
  // A failure met while the run time was being shut down is the shutdown's doing.
  if (!result && (lost || rt->epoch() != current_runtime_epoch())) {
    return unexpected(kStatusTaskLost);
  }
  return detail::map_result<T>(std::move(result), map_error);
}

template <class MakeOp>
auto run_here(const RuntimeRef& rt, MakeOp make_op, std::uint32_t timeout_ms,
              std::chrono::microseconds poll_window = {}) {
  return run_here(
      rt, std::move(make_op), timeout_ms,
      [](const runtime::RuntimeError& e) { return status_from_runtime_error(e); }, poll_window);
}

}  // namespace qorv::ffi
