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
// run time is used.
//
// Threads: host threads only; refused on a worker of the run time ({3, 4, 0, 107}) like every
// blocking call. Each host thread has its own loop, so calls on different threads never wait for
// each other except through the session's lock.
//
// Time-out and cancellation: the time-out counts from the start of the call. When it passes, the
// operation is cancelled where it stands (terminal cancellation, which every session operation
// honours at each wait) and the call returns {5, 4, 0, 1}; a value the operation produced as the
// time-out fell is returned, never lost. A shutdown of the run time under the call is noticed
// within `kShutdownPoll` (or at once when it drops the session's connection) and returns
// {0xFFFF, 4, 0, 1}.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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

// The calling thread's loop.
boost::asio::io_context& caller_context();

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
void run_loop_until(boost::asio::io_context& context, Done done,
                    std::chrono::steady_clock::time_point until) {
  while (!done() && std::chrono::steady_clock::now() < until) {
    if (context.stopped()) context.restart();
    context.run_one_until(until);
  }
}

}  // namespace detail

// Runs the operation `make_op()` (a coroutine yielding expected<T, E>) on the calling thread under
// a time-out (`timeout_ms`, 0 meaning 30,000 ms, counted from this call), mapping errors through
// `map_error`. Statuses as for `run_async_mapped`: time-out {5, 4, 0, 1}; run time shut down under
// the call {0xFFFF, 4, 0, 1}; called on a worker thread {3, 4, 0, 107}. `rt` is the run time the
// operation's objects belong to.
template <class MakeOp, class MapError>
auto run_here(const RuntimeRef& rt, MakeOp make_op, std::uint32_t timeout_ms, MapError map_error)
    -> Mapped<typename detail::result_traits<
        typename std::invoke_result_t<MakeOp&>::value_type>::value_type> {
  using R = typename std::invoke_result_t<MakeOp&>::value_type;
  using T = typename detail::result_traits<R>::value_type;
  using Clock = std::chrono::steady_clock;
  if (TransportRuntime::on_worker_thread()) return unexpected(kStatusOnWorkerThread);
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(timeout_ms == 0 ? kDefaultTimeoutMs : timeout_ms);
  auto& context = caller_context();
  auto work = boost::asio::make_work_guard(context);
  auto outcome = std::make_shared<detail::HereOutcome<R>>();
  // A caller that stops waiting for a cancelled operation leaves it to end on a later turn of this
  // thread's loop.
  auto cancel = std::make_shared<boost::asio::cancellation_signal>();
  auto slot = cancel->slot();
  // The spawned function holds `cancel` (whose slot the operation is bound to) until the spawned
  // coroutine is gone, past the completion handler.
  boost::asio::co_spawn(
      context,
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
    detail::run_loop_until(context, done, std::min(deadline, now + kShutdownPoll));
  }
  if (!outcome->done) {
    // Dropped where it stands; it ends at its next turn in this loop.
    cancel->emit(boost::asio::cancellation_type::terminal);
    detail::run_loop_until(context, done, Clock::now() + kCancelGrace);
    // The request reaches the operation through a handler queued on this loop, which uses the
    // signal: it runs now, while the signal lives.
    context.poll();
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
auto run_here(const RuntimeRef& rt, MakeOp make_op, std::uint32_t timeout_ms) {
  return run_here(rt, std::move(make_op), timeout_ms,
                  [](const runtime::RuntimeError& e) { return status_from_runtime_error(e); });
}

}  // namespace qorv::ffi
