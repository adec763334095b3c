#include "ffi/transport_runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "ffi/handle_store.hpp"
#include "ffi/transport_store.hpp"

namespace qorv::ffi {

namespace {

thread_local TransportRuntime* t_worker_of = nullptr;

[[noreturn]] void fail_process(const char* message) noexcept {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

struct RuntimeSlot {
  std::mutex mutex;
  RuntimeRef runtime;
};

// Never destroyed: worker threads and late callers may still use it while the process exits.
RuntimeSlot& runtime_slot() {
  static auto* slot = new RuntimeSlot;
  return *slot;
}

std::atomic<std::uint64_t> g_runtime_epoch{0};

// The run time this thread last took from the slot, and the epoch it was taken in. While the
// epoch is still current the slot holds that very run time, so a weak reference finds it without
// the slot's lock; a shutdown moves the epoch on, and the next call here goes to the slot. Weak, so
// that an idle thread never keeps a shut-down run time alive.
struct CachedRuntime {
  std::uint64_t epoch = ~std::uint64_t{0};
  std::weak_ptr<TransportRuntime> runtime;
};
thread_local CachedRuntime t_runtime;
std::atomic<std::uint64_t> g_handler_faults{0};

// Counts a handler that let an exception out of a worker's run loop and tells the operator on
// stderr: the first time, then at each power of two, so that a fault that repeats cannot flood
// the log. Allocates nothing: it may run because memory ran out.
void note_handler_fault() noexcept {
  const std::uint64_t count = g_handler_faults.fetch_add(1, std::memory_order_relaxed) + 1;
  if ((count & (count - 1)) == 0) {
    std::fprintf(stderr,
                 "qorv: a run-time task ended with an exception (%llu so far); the workers go on\n",
                 static_cast<unsigned long long>(count));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// One run time.

std::shared_ptr<TransportRuntime> TransportRuntime::start(std::uint64_t epoch) {
  std::shared_ptr<TransportRuntime> rt(new TransportRuntime(epoch));
  // Asio makes a context's services on first use and its shutdown walks them without a lock.
  // Callers make strands, sockets and timers on their own threads, even on a run time whose last
  // worker is shutting it down at that moment: made here, first, the services are only ever
  // looked up afterwards, never added while the shutdown walks them.
  {
    (void)boost::asio::make_strand(rt->context_.get_executor());
    boost::asio::ip::udp::socket socket(rt->context_);
    boost::asio::steady_timer timer(rt->context_);
  }
  rt->work_.emplace(boost::asio::make_work_guard(rt->context_));
  rt->running_ = 2;
  try {
    for (int i = 0; i < 2; ++i) {
      rt->threads_.emplace_back([self = rt] { self->run_worker(); });
    }
  } catch (...) {
    fail_process("transport runtime must initialize");
  }
  return rt;
}

TransportRuntime::~TransportRuntime() {
  // stop() joined or detached every worker before the last reference could go; the waker may be
  // the thread dropping that reference.
  for (auto& t : threads_) {
    if (t.joinable()) t.detach();
  }
  if (waker_.joinable()) waker_.detach();
}

void TransportRuntime::wake_other_worker() noexcept {
  if (t_worker_of != nullptr) t_worker_of->request_wake();
}

void TransportRuntime::request_wake() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (waker_stopping_) return;
    if (!waker_.joinable()) {
      try {
        waker_ = std::thread([self = shared_from_this()] { self->run_waker(); });
      } catch (...) {
        return;
      }
    }
    wake_pending_ = true;
  }
  wake_requested_.notify_one();
}

void TransportRuntime::run_waker() {
  pthread_setname_np(pthread_self(), "qorv-ffi-wake");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_requested_.wait(lock, [&] { return wake_pending_ || waker_stopping_; });
    if (waker_stopping_) return;
    wake_pending_ = false;
    lock.unlock();
    // Posted from outside the run time, the empty task wakes a worker that sleeps: the one not
    // held, which then serves whatever is queued, the reactor's turn included.
    post([] {});
    lock.lock();
  }
}

void TransportRuntime::stop_waker() {
  {
    std::lock_guard lock(mutex_);
    waker_stopping_ = true;
  }
  wake_requested_.notify_all();
  if (waker_.joinable()) waker_.join();
}

void TransportRuntime::run_worker() {
  pthread_setname_np(pthread_self(), kWorkerThreadName);
  t_worker_of = this;
  for (;;) {
    try {
      context_.run();
      break;
    } catch (...) {
      // A handler let an exception escape; the run time keeps serving everything else, and the
      // fault is counted where tests and operators can see it.
      note_handler_fault();
    }
  }
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) last = true;
  }
  if (last) {
    // Nothing may be queued any more: it would never run. A post that counted itself in before
    // this store may still be putting its task in; the shutdown below drops that task too.
    drained_.store(true);
    while (posting_.load() != 0) std::this_thread::yield();
    // Destroys every task still queued or suspended here; their callers see their replies closed.
    context_.shutdown();
    {
      std::lock_guard lock(mutex_);
      running_ = -1;  // fully drained
    }
    workers_left_.notify_all();
  }
  t_worker_of = nullptr;
}

void TransportRuntime::wait_drained() {
  std::unique_lock lock(mutex_);
  workers_left_.wait_for(lock, kShutdownGrace, [&] { return running_ < 0; });
}

void TransportRuntime::stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    work_.reset();
  }
  context_.stop();
  bool all_left = false;
  {
    std::unique_lock lock(mutex_);
    all_left = workers_left_.wait_for(lock, grace, [&] { return running_ < 0; });
  }
  for (auto& t : threads_) {
    if (all_left) {
      t.join();
    } else {
      // A worker stuck in a handler finishes on its own and drops the tasks then.
      t.detach();
    }
  }
  stop_waker();
}

bool TransportRuntime::on_worker_thread() noexcept { return t_worker_of != nullptr; }

std::uint64_t TransportRuntime::handler_faults() noexcept {
  return g_handler_faults.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// The slot.

RuntimeRef transport_runtime() {
  // The slot's lock is taken only on a thread's first call in an epoch; a run time caught by a
  // shutdown between the two loads here is one "obtained before the shutdown" and loses its tasks.
  if (t_runtime.epoch == g_runtime_epoch.load(std::memory_order_acquire)) {
    if (RuntimeRef rt = t_runtime.runtime.lock()) return rt;
  }
  auto& slot = runtime_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.runtime) {
    slot.runtime = TransportRuntime::start(g_runtime_epoch.load(std::memory_order_acquire));
  }
  // The epoch only moves under this lock, so it is the slot's run time's own.
  t_runtime.epoch = slot.runtime->epoch();
  t_runtime.runtime = slot.runtime;
  return slot.runtime;
}

std::uint64_t current_runtime_epoch() noexcept {
  return g_runtime_epoch.load(std::memory_order_acquire);
}

RuntimeRef take_runtime_for_shutdown() {
  auto& slot = runtime_slot();
  std::lock_guard lock(slot.mutex);
  RuntimeRef taken = std::move(slot.runtime);
  slot.runtime.reset();
  // Counted while the slot is locked: a run time built from now on carries the new epoch, every
  // earlier one an older epoch.
  g_runtime_epoch.fetch_add(1, std::memory_order_acq_rel);
  return taken;
}

void transport_runtime_shutdown() {
  // 1. Every handle of the handle store.
  invalidate_all_ffi_handles();
  // 2 and 3. Empty the transport store and take the run time out of its slot; what they held is
  // dropped here, with no lock held.
  ShutdownTake taken = empty_transport_store_for_shutdown();
  taken.resources.clear();
  if (!taken.runtime) return;
  // 4. Stop the run time with its grace period. A worker cannot wait for itself to stop: there
  // the stopping goes to a thread of its own.
  if (TransportRuntime::on_worker_thread()) {
    try {
      std::thread([rt = std::move(taken.runtime)] { rt->stop(kShutdownGrace); }).detach();
    } catch (...) {
      fail_process("transport runtime must initialize");
    }
    return;
  }
  taken.runtime->stop(kShutdownGrace);
}

// ---------------------------------------------------------------------------------------------
// Errors to statuses.

QorvFfiStatus status_from_runtime_error(const runtime::RuntimeError& error) noexcept {
  using K = runtime::RuntimeErrorKind;
  switch (error.kind()) {
    case K::Io:
    case K::FrameIdOverflow:
    case K::Internal:
      return runtime_status(QORV_STATUS_INTERNAL, QORV_DETAIL_IO_FAILURE);
    case K::Protocol:
      return from_core_error(*error.protocol_error());
    case K::RouteConfiguration:
    case K::DuplicateClientProviderTransport:
    case K::DuplicateServerProviderTransport:
    case K::DuplicateClientProviderId:
    case K::DuplicateServerProviderId:
    case K::ServerRouteRejected:
    case K::UnsupportedTransport:
    case K::FrameTooLarge:
    case K::InvalidRecoveryTicket:
      return runtime_status(QORV_STATUS_INVALID_ARGUMENT, QORV_DETAIL_REFUSED_INPUT);
    case K::TransportSelection:
    case K::NoServerListener:
    case K::ClientProviderUnavailable:
    case K::TransportClosed:
    case K::UnexpectedMessage:
      return runtime_status(QORV_STATUS_STATE_CONFLICT, QORV_DETAIL_PEER_UNAVAILABLE);
    case K::ServerAcceptTimeout:
      return kStatusTimedOut;
    case K::SessionOpenRejected:
      return make_status(QORV_STATUS_REJECTED, QORV_FAMILY_SESSION_OPEN,
                         static_cast<std::uint32_t>(error.first()), QORV_DETAIL_OPEN_REJECTED);
  }
  return runtime_status(QORV_STATUS_INTERNAL, QORV_DETAIL_IO_FAILURE);
}

// ---------------------------------------------------------------------------------------------
// Timers and role tasks.

namespace detail {

runtime::Task<bool> sleep_for(std::chrono::milliseconds timeout) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, timeout);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return true;
}

}  // namespace detail

void RoleTaskHandle::abort() noexcept {
  if (!state_) return;
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->finished || state->abort_requested) {
      state->abort_requested = true;
      return;
    }
    state->abort_requested = true;
  }
  // The signal belongs to the task's strand, where the task installed its handler. Releases call
  // this while a store is being edited and must not fail: when even this small post finds no
  // memory, the task is left to end on its own (a background accept publishes into a released
  // state, which drops what it brings).
  try {
    boost::asio::post(*state->strand,
                      [state] { state->signal.emit(boost::asio::cancellation_type::terminal); });
  } catch (...) {
  }
}

bool RoleTaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

RoleTaskHandle spawn_role_task_impl(const RuntimeRef& rt,
                                    std::move_only_function<runtime::Task<void>()> make_task) {
  RoleTaskHandle handle;
  handle.state_ = std::make_shared<RoleTaskHandle::State>();
  auto state = handle.state_;
  state->strand.emplace(boost::asio::make_strand(rt->executor()));
  auto start = [state, make_task = std::move(make_task)]() mutable {
    {
      std::lock_guard lock(state->mutex);
      if (state->abort_requested) {
        state->finished = true;
        return;
      }
    }
    auto body = [make_task = std::move(make_task)]() mutable -> runtime::Task<void> {
      try {
        co_await make_task();
      } catch (...) {
        // Aborted, or ended by a fault of its own: either way the task is over.
      }
    };
    boost::asio::co_spawn(
        *state->strand, std::move(body),
        boost::asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
          std::lock_guard lock(state->mutex);
          state->finished = true;
        }));
  };
  if (!rt->post(boost::asio::bind_executor(*state->strand, std::move(start)))) {
    std::lock_guard lock(state->mutex);
    state->finished = true;
  }
  return handle;
}

}  // namespace qorv::ffi
