// The shared asynchronous run time of the C interface and the blocking bridge over it.
//
// Owns: the process-wide run-time slot (one io_context run by two worker threads named
// "qorv-ffi-transp", built on first use, emptied by a shutdown), `run_async_mapped` (one blocking
// wait of an exported call: a detached task under a time-out, the calling thread blocked on a
// one-result reply), `spawn_role_task` (a long-lived task that can be aborted),
// `status_from_runtime_error` and `transport_runtime_shutdown`.
//
// Threads: any host thread may call anything here. A blocking wait on one of the run time's own
// worker threads would wait for work only those threads can run, so `run_async_mapped` refuses it
// at once ({3, 4, 0, 107}, QORV_DETAIL_ON_LIBRARY_THREAD); the shutdown may run there and hands
// the joining of the workers to a thread of its own.
//
// Cancellation: the bridge drops its operation when the time-out fires (the operation is cancelled
// through its coroutine's cancellation slot; a result that completed in the same instant is kept);
// a shutdown drops every task still queued or suspended on the stopped run time, and their callers
// see the reply closed ({0xFFFF, 4, 0, 1}, QORV_DETAIL_TASK_LOST). Role tasks are aborted through
// their handle.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/expected.hpp"
#include "ffi/status.hpp"
#include "qorv/qorv.h"
#include "runtime/async/one_shot.hpp"
#include "runtime/async/race.hpp"
#include "runtime/async/timeout.hpp"
#include "runtime/runtime_error.hpp"
#include "runtime/transport.hpp"

namespace qorv::ffi {

// The name every worker thread carries (Linux allows 15 characters).
inline constexpr const char* kWorkerThreadName = "qorv-ffi-transp";
inline constexpr std::uint32_t kDefaultTimeoutMs = 30'000;
inline constexpr std::chrono::milliseconds kShutdownGrace{1000};
// How long past its own time-out a caller waits when the workers are too busy to run its task.
inline constexpr std::chrono::milliseconds kCallerSlack{1000};

inline constexpr QorvFfiStatus kStatusOk{0, 0, 0, 0};
inline constexpr QorvFfiStatus kStatusTimedOut =
    runtime_status(QORV_STATUS_NOT_READY, QORV_DETAIL_TIMED_OUT);
inline constexpr QorvFfiStatus kStatusTaskLost =
    runtime_status(QORV_STATUS_INTERNAL, QORV_DETAIL_TASK_LOST);
inline constexpr QorvFfiStatus kStatusOnWorkerThread =
    runtime_status(QORV_STATUS_STATE_CONFLICT, QORV_DETAIL_ON_LIBRARY_THREAD);

template <class T>
using Mapped = expected<T, QorvFfiStatus>;

// One run time: an io_context and its two worker threads.
class TransportRuntime : public std::enable_shared_from_this<TransportRuntime> {
 public:
  // Builds the context and starts the workers. `epoch` is the shutdown count at building time.
  static std::shared_ptr<TransportRuntime> start(std::uint64_t epoch);
  ~TransportRuntime();
  TransportRuntime(const TransportRuntime&) = delete;
  TransportRuntime& operator=(const TransportRuntime&) = delete;

  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  std::uint64_t epoch() const noexcept { return epoch_; }

  // Queues `fn` to run on a worker. False (and `fn` destroyed on this thread) once the run time has
  // stopped and dropped its tasks: nothing queued then would ever run. Takes no lock of its own: a
  // post counts itself in before it looks at `drained_`, and the last worker to leave raises
  // `drained_` and then waits for the posts under way before it drops what is queued, so a task is
  // either refused here or dropped with the rest, never left behind in a dead context.
  template <class F>
  bool post(F&& fn) {
    Posting posting(posting_);
    if (drained_.load()) return false;
    boost::asio::post(context_, std::forward<F>(fn));
    return true;
  }

  // Runs `release` (dropping an object whose destructor may post to this context, such as a
  // listener or a connection) so that its posts never meet the last worker's drop of the queued
  // tasks, which walks the strands without a lock: counted in like a post while the run time still
  // runs (the last worker then waits for it), or, once the drop has begun, after it has finished
  // (up to `kShutdownGrace`; a worker stuck in a handler may hold it longer). On a worker, at once.
  template <class F>
  void release_outside_drop(F&& release) {
    if (on_worker_thread()) {
      release();
      return;
    }
    {
      Posting posting(posting_);
      if (!drained_.load()) {
        release();
        return;
      }
    }
    wait_drained();
    release();
  }

  // Stops the context and waits up to `grace` for the workers to leave it. The last worker to leave
  // drops every task still queued or suspended. Not on a worker thread of this run time.
  void stop(std::chrono::milliseconds grace);

  // True on a worker thread of any run time of this process.
  static bool on_worker_thread() noexcept;

  // Called on a worker just before it runs host code that may block (the policy callback): wakes
  // the run time's other worker, so that the connections' I/O, timers and queued work go on while
  // this one is held. Only a post from a thread outside the run time wakes an idle worker, so the
  // wake is posted by a small thread of the run time's own ("qorv-ffi-wake"), made on first use.
  // Does nothing off a worker. Best effort: without memory for that thread the other worker wakes
  // at the next post from a host thread.
  static void wake_other_worker() noexcept;

  // How many times, over every run time of this process, a handler let an exception out of a
  // worker's run loop (each is also reported on stderr, the first and then at powers of two).
  static std::uint64_t handler_faults() noexcept;

 private:
  // Concurrency hint 1: a worker that takes a handler while more wait behind it (always so while
  // the reactor's own turn is queued) does not wake the other worker to take them, and what a
  // handler posts stays on its worker. With the default hint every datagram woke the idle worker
  // only for it to find nothing to do: about 2.5 context switches and 6 futex calls more per
  // request/response round trip through the C calls. Locking stays on (this is not the unsafe
  // hint), so both workers run the context, and a post from any other thread wakes an idle one
  // (though not always: two posts in quick succession may wake one worker for both). What the hint
  // gives up is the other worker taking over what is queued behind a handler that runs long: the
  // handlers here are short, and code that may hold a worker for long (the host's policy
  // callback) wakes the other worker first (`wake_other_worker`).
  class Context : public boost::asio::io_context {
   public:
    Context() : boost::asio::io_context(1) {}
    using boost::asio::io_context::shutdown;
  };

  // Counts a post (or a release) under way while it lives.
  struct Posting {
    std::atomic<int>& count;
    explicit Posting(std::atomic<int>& c) noexcept : count(c) { count.fetch_add(1); }
    ~Posting() { count.fetch_sub(1); }
    Posting(const Posting&) = delete;
    Posting& operator=(const Posting&) = delete;
  };

  explicit TransportRuntime(std::uint64_t epoch) : epoch_(epoch) {}
  void run_worker();
  void request_wake() noexcept;
  void run_waker();
  // Ends the waker thread and joins it (it never blocks for long: it only posts).
  void stop_waker();
  // Waits (up to kShutdownGrace) until the last worker has dropped the queued tasks.
  void wait_drained();

  Context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable workers_left_;
  int running_ = 0;
  // Sequentially consistent, both: a post reads `drained_` after counting itself in, the last
  // worker reads `posting_` after raising `drained_`; one of the two sees the other.
  std::atomic<bool> drained_{false};
  std::atomic<int> posting_{0};
  // The waker thread and its requests, under `mutex_`.
  std::thread waker_;
  std::condition_variable wake_requested_;
  bool wake_pending_ = false;
  bool waker_stopping_ = false;
  const std::uint64_t epoch_;
};

using RuntimeRef = std::shared_ptr<TransportRuntime>;

// The run time in the slot, built first when the slot is empty. Takes the slot's lock only on a
// thread's first call after a build or a shutdown: otherwise an epoch check and a weak reference
// the thread keeps find the run time.
RuntimeRef transport_runtime();

// Ties `object` to the run time its executors belong to: the pointer returned owns both and
// destroys the object before it lets the run time go. Asio strands and timers reach into their
// io_context when they are destroyed, so a role object must never outlive its run time's
// io_context, even when a shutdown has emptied the stores while a late call still holds it.
template <class T>
std::shared_ptr<T> pin_to_runtime(RuntimeRef runtime, std::shared_ptr<T> object) {
  struct Pinned {
    RuntimeRef runtime;  // declared first: goes last
    std::shared_ptr<T> object;
    // A host thread may drop the last reference while a shutdown drops the run time's tasks.
    ~Pinned() {
      if (runtime) runtime->release_outside_drop([this] { object.reset(); });
    }
  };
  if (!object) return object;
  T* const raw = object.get();
  auto pinned = std::make_shared<Pinned>(std::move(runtime), std::move(object));
  return std::shared_ptr<T>(std::move(pinned), raw);
}
// The number of shutdowns so far. A run time whose epoch differs has been (or is being) shut down;
// the transport store refuses objects made on it. Read under the transport-store lock.
std::uint64_t current_runtime_epoch() noexcept;
// Takes the run time out of its slot and counts a shutdown (called with the transport-store lock
// held, so that no insert sees the old epoch once the store was emptied).
RuntimeRef take_runtime_for_shutdown();

// The table of runtime errors to statuses.
QorvFfiStatus status_from_runtime_error(const runtime::RuntimeError& error) noexcept;

// The body of `qorv_transport_runtime_shutdown`. Each of its steps (handles, transport store, run
// time) allocates before it changes anything; a failed allocation stops it between steps, and
// calling it again finishes the work.
void transport_runtime_shutdown();

namespace detail {

// The one-result reply of a bridge call. The task's end (`ReplySender`) fills or closes it; the
// caller waits on it, and marks it abandoned when it stops waiting.
// How a caller that gives up reaches its task: the task runs on `strand`, bound to `signal`, so a
// terminal cancellation emitted there drops the task's operation where it stands (every operation
// run through the bridge is cancel-safe) instead of letting it run on to its own time-out.
struct TaskCancel {
  explicit TaskCancel(boost::asio::any_io_executor ex) : strand(boost::asio::make_strand(ex)) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal signal;
};

template <class T>
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Mapped<T>> value;
  bool closed = false;
  bool abandoned = false;
};

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  // Dropped without a result (the task was dropped): the caller sees the reply closed.
  ~ReplySender() { finish(std::nullopt); }

  bool abandoned() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->abandoned;
  }
  void send(Mapped<T> value) { finish(std::move(value)); }

 private:
  void finish(std::optional<Mapped<T>> value) {
    if (!slot_) return;
    auto slot = std::move(slot_);
    std::optional<Mapped<T>> unwanted;
    {
      std::lock_guard lock(slot->mutex);
      if (slot->closed) return;
      if (slot->abandoned) {
        unwanted = std::move(value);  // destroyed below, outside the lock
      } else {
        slot->value = std::move(value);
      }
      slot->closed = true;
    }
    slot->ready.notify_one();  // one caller waits on a reply
  }
  std::shared_ptr<ReplySlot<T>> slot_;
};

// Completes with true after `timeout`; throws operation_aborted when cancelled first.
runtime::Task<bool> sleep_for(std::chrono::milliseconds timeout);

}  // namespace detail

namespace detail {

template <class R>
struct result_traits;
template <class T, class E>
struct result_traits<expected<T, E>> {
  using value_type = T;
  using error_type = E;
};

// An operation's result as the status-mapped value an exported call returns.
template <class T, class R, class MapError>
Mapped<T> map_result(R&& result, MapError& map_error) {
  if (!result) return unexpected(map_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return Mapped<T>();
  } else {
    return Mapped<T>(std::move(*result));
  }
}

}  // namespace detail

// Runs the operation `make_op()` (a coroutine yielding expected<T, E>) on `rt` under a time-out
// (`timeout_ms`, 0 meaning 30,000 ms) while the calling thread waits; errors go through
// `map_error`. Time-out: {5, 4, 0, 1}; task dropped by a shutdown: {0xFFFF, 4, 0, 1}; called on a
// worker thread: {3, 4, 0, 107}. The caller stops waiting one second after its time-out even when
// no worker ever ran the task. `make_op` runs on a worker; the operation must honour cancellation.
// A failed allocation throws only before the task is queued: nothing has started then, and no task
// is left behind to finish for a caller that has gone.
template <class MakeOp, class MapError>
auto run_async_mapped(const RuntimeRef& rt, MakeOp make_op, std::uint32_t timeout_ms,
                      MapError map_error)
    -> Mapped<typename detail::result_traits<
        typename std::invoke_result_t<MakeOp&>::value_type>::value_type> {
  using R = typename std::invoke_result_t<MakeOp&>::value_type;
  using T = typename detail::result_traits<R>::value_type;
  if (TransportRuntime::on_worker_thread()) return unexpected(kStatusOnWorkerThread);
  const auto started = std::chrono::steady_clock::now();
  const std::chrono::milliseconds timeout(timeout_ms == 0 ? kDefaultTimeoutMs : timeout_ms);
  auto slot = std::make_shared<detail::ReplySlot<T>>();

  auto task = [sender = detail::ReplySender<T>(slot), make_op = std::move(make_op),
               map_error = std::move(map_error), timeout]() mutable -> runtime::Task<void> {
    if (sender.abandoned()) co_return;
    try {
      // The time-out counts from the task's first run.
      auto op = make_op();
      auto wait = runtime::async::run_with_timeout(std::move(op), timeout);
      auto outcome = co_await std::move(wait);
      if (outcome) {
        sender.send(detail::map_result<T>(std::move(*outcome), map_error));
      } else {
        sender.send(unexpected(kStatusTimedOut));
      }
    } catch (...) {
      // A fault inside the operation: the caller learns that its task was lost.
    }
  };
  auto cancel = std::make_shared<detail::TaskCancel>(rt->executor());
  const bool queued = rt->post(
      boost::asio::bind_executor(cancel->strand, [cancel, task = std::move(task)]() mutable {
        // The spawned function keeps `cancel` (whose signal the task is bound to) alive as long
        // as the task runs.
        auto cancel_slot = cancel->signal.slot();
        boost::asio::co_spawn(
            cancel->strand, [cancel, task = std::move(task)]() mutable { return task(); },
            boost::asio::bind_cancellation_slot(cancel_slot, boost::asio::detached));
      }));
  if (!queued) return unexpected(kStatusTaskLost);

  std::unique_lock lock(slot->mutex);
  if (!slot->ready.wait_until(lock, started + timeout + kCallerSlack,
                              [&] { return slot->closed; })) {
    slot->abandoned = true;
    lock.unlock();
    // The caller gives up: the task's operation is dropped where it stands rather than running on
    // for a caller that is gone. A value it produced in the same instant goes to the abandoned
    // slot, whose owner type decides what becomes of it (an event wait keeps it for the next wait).
    // Once the task is queued nothing here throws: a cancellation that cannot be queued (no memory)
    // leaves the task to end at its own time-out, and the abandoned slot keeps its outcome from
    // the caller either way.
    try {
      rt->post(boost::asio::bind_executor(cancel->strand, [cancel] {
        cancel->signal.emit(boost::asio::cancellation_type::terminal);
      }));
    } catch (...) {
    }
    return unexpected(kStatusTimedOut);
  }
  if (!slot->value) return unexpected(kStatusTaskLost);
  // A failure met while the run time was being shut down (a connection dropped by the emptied
  // store, an operation cut short) is the shutdown's doing: the call's task was lost.
  if (!slot->value->has_value() && rt->epoch() != current_runtime_epoch()) {
    return unexpected(kStatusTaskLost);
  }
  return std::move(*slot->value);
}

template <class MakeOp>
auto run_async_mapped(const RuntimeRef& rt, MakeOp make_op, std::uint32_t timeout_ms) {
  return run_async_mapped(rt, std::move(make_op), timeout_ms, [](const runtime::RuntimeError& e) {
    return status_from_runtime_error(e);
  });
}

// `async::detach_on_cancel` with the error a runtime operation reports when it was dropped before
// it finished (its run time shut down under it).
template <class T>
runtime::Task<runtime::Result<T>> detach_on_cancel(runtime::Task<runtime::Result<T>> op) {
  auto detached = runtime::async::detach_on_cancel(std::move(op));
  auto result = co_await std::move(detached);
  if (!result) co_return unexpected(runtime::RuntimeError::internal("operation ended early"));
  co_return std::move(*result);
}

// Aborts a task started by `spawn_role_task`; copies share the task.
class RoleTaskHandle {
 public:
  RoleTaskHandle() = default;
  // Asks the task to stop at its next suspension point (its pending wait is cancelled); no effect
  // once it has ended. Any thread; never throws.
  void abort() noexcept;
  bool finished() const;

 private:
  friend RoleTaskHandle spawn_role_task_impl(const RuntimeRef&,
                                             std::move_only_function<runtime::Task<void>()>);
  struct State {
    std::mutex mutex;
    boost::asio::cancellation_signal signal;
    std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;
    bool finished = false;
    bool abort_requested = false;
  };
  std::shared_ptr<State> state_;
};

RoleTaskHandle spawn_role_task_impl(const RuntimeRef& rt,
                                    std::move_only_function<runtime::Task<void>()> make_task);

// Starts `make_task()` as a detached task with no time-out on the shared run time.
template <class MakeTask>
RoleTaskHandle spawn_role_task(MakeTask make_task) {
  return spawn_role_task_impl(transport_runtime(),
                              std::move_only_function<runtime::Task<void>()>(std::move(make_task)));
}

}  // namespace qorv::ffi
