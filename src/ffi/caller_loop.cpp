#include "ffi/caller_loop.hpp"

#include <mutex>
#include <vector>

namespace qorv::ffi {
namespace {

// Loops of threads that have ended, for the next threads to take. A loop is never destroyed: a
// worker that completes a wait parked on it may still be inside the loop's scheduler (signalling
// it, releasing its count of work) after the waiting call has returned and its thread has ended.
struct LoopPool {
  std::mutex mutex;
  std::vector<boost::asio::io_context*> idle;
};

LoopPool& loop_pool() {
  static auto* pool = new LoopPool;
  return *pool;
}

struct ThreadLoop {
  boost::asio::io_context* context = nullptr;

  ThreadLoop() {
    auto& pool = loop_pool();
    std::lock_guard lock(pool.mutex);
    if (!pool.idle.empty()) {
      context = pool.idle.back();
      pool.idle.pop_back();
    }
  }
  ~ThreadLoop() {
    auto& pool = loop_pool();
    std::lock_guard lock(pool.mutex);
    pool.idle.push_back(context);
  }
  ThreadLoop(const ThreadLoop&) = delete;
  ThreadLoop& operator=(const ThreadLoop&) = delete;
};

}  // namespace

boost::asio::io_context& caller_context() {
  thread_local ThreadLoop loop;
  // One thread runs a loop at a time: the scheduler may skip the locking that several threads
  // running it at once would need.
  if (loop.context == nullptr) loop.context = new boost::asio::io_context(1);
  return *loop.context;
}

}  // namespace qorv::ffi
