#include "ffi/caller_loop.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <vector>

#include "runtime/async/parked.hpp"

namespace qorv::ffi {
namespace detail {

void LoopSignal::notify() noexcept {
  sequence_.fetch_add(1, std::memory_order_seq_cst);
  // Paired with the sleeper's store of `sleeping_` and its second look at `sequence_`: either it
  // sees the new count and does not sleep, or this sees it asleep (or about to be) and wakes it.
  if (sleeping_.load(std::memory_order_seq_cst)) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&sequence_), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
  }
}

void LoopSignal::wait(std::uint32_t seen, std::chrono::steady_clock::time_point until) noexcept {
  sleeping_.store(true, std::memory_order_seq_cst);
  if (sequence_.load(std::memory_order_seq_cst) == seen) {
    // An absolute time on the monotonic clock, which steady_clock reads.
    const auto since_epoch = until.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    timespec at{};
    at.tv_sec = static_cast<time_t>(secs.count());
    at.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count());
    // The kernel sleeps only while the word still holds `seen`; a time-out, a signal or a
    // spurious wake-up just returns, and the caller looks again.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&sequence_), FUTEX_WAIT_BITSET_PRIVATE,
            seen, &at, nullptr, FUTEX_BITSET_MATCH_ANY);
  }
  sleeping_.store(false, std::memory_order_relaxed);
}

}  // namespace detail

void CallerLoop::run_once_until(std::chrono::steady_clock::time_point until) {
  // Read before the handlers run: work queued while they run makes the wait return at once.
  const std::uint32_t seen = signal_.seen();
  if (context_.stopped()) context_.restart();
  // Waiters whose resumption could not be queued for want of memory are queued again first.
  runtime::async::retry_stalled_wakes(context_);
  if (context_.poll() != 0) return;
  signal_.wait(seen, until);
}

void CallerLoop::poll() {
  if (context_.stopped()) context_.restart();
  context_.poll();
}

namespace {

// Loops of threads that have ended, for the next threads to take.
struct LoopPool {
  std::mutex mutex;
  std::vector<CallerLoop*> idle;
};

LoopPool& loop_pool() {
  static auto* pool = new LoopPool;
  return *pool;
}

struct ThreadLoop {
  CallerLoop* loop = nullptr;

  ThreadLoop() {
    auto& pool = loop_pool();
    std::lock_guard lock(pool.mutex);
    if (!pool.idle.empty()) {
      loop = pool.idle.back();
      pool.idle.pop_back();
    }
  }
  ~ThreadLoop() {
    auto& pool = loop_pool();
    std::lock_guard lock(pool.mutex);
    pool.idle.push_back(loop);
  }
  ThreadLoop(const ThreadLoop&) = delete;
  ThreadLoop& operator=(const ThreadLoop&) = delete;
};

}  // namespace

CallerLoop& caller_loop() {
  thread_local ThreadLoop loop;
  if (loop.loop == nullptr) loop.loop = new CallerLoop;
  return *loop.loop;
}

}  // namespace qorv::ffi
