/*
 * Exercises an asynchronous mutex whose lock() is awaited and whose try_lock() returns an optional
 * guard. Guards release on unlock() or destruction and pass ownership on move, waiters get the
 * lock first in first out, a cancelled waiter leaves the queue, and the lock excludes tasks on two
 * worker threads even across suspensions. Spawned tasks run on TwoThreadContext's workers, so the
 * tests poll waiting() from the test thread to know a task has queued before taking the next step.
 */
#include "runtime/async/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/two_thread_context.hpp"

namespace qorv::runtime::async {
namespace {

using test::TwoThreadContext;

// Blocks the test thread until `mutex` has `n` queued waiters.
void wait_for_waiters(const AsyncMutex& mutex, std::size_t n) {
  // A bounded spin: a waiter that never queues fails the assertion instead of hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(5));
  while (mutex.waiting() < n) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiters never queued";
    std::this_thread::yield();
  }
}

TEST(AsyncMutexTest, TryLockFailsWhileHeldAndGuardReleasesOnDestruction) {
  AsyncMutex mutex;
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(mutex.try_lock());
  AsyncMutex::Guard moved = std::move(*guard);
  // A moved-from guard no longer owns the lock, so only `moved` can release it.
  EXPECT_FALSE(guard->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_FALSE(mutex.try_lock());
  moved.unlock();
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutexTest, WaitersAcquireInTheOrderTheyQueued) {
  TwoThreadContext ctx;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 5; ++i) {
    done.push_back(ctx.spawn([&, i]() -> Task<void> {
      auto guard = co_await mutex.lock();
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    }));
    // Each task is queued before the next is spawned, so the queue order is the order of i;
    // without this wait the two worker threads could queue them in either order.
    wait_for_waiters(mutex, static_cast<std::size_t>(i) + 1);
  }
  // A try_lock cannot overtake queued waiters, not even right after the holder lets go.
  EXPECT_FALSE(mutex.try_lock());
  // Each queued waiter then gets the lock in turn as the previous task's guard is destroyed.
  held->unlock();
  for (auto& f : done) TwoThreadContext::wait(std::move(f));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutexTest, CancelledWaiterLeavesTheQueueAndTheNextOneGetsTheLock) {
  TwoThreadContext ctx;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto strand = boost::asio::make_strand(ctx.executor());
  boost::asio::cancellation_signal cancel;
  auto aborted = boost::asio::co_spawn(
      strand,
      [&]() -> Task<bool> {
        try {
          co_await mutex.lock();
          co_return false;
        } catch (const boost::system::system_error& e) {
          co_return e.code() == boost::asio::error::operation_aborted;
        }
      },
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  wait_for_waiters(mutex, 1);
  auto second = ctx.spawn([&]() -> Task<bool> {
    auto guard = co_await mutex.lock();
    co_return guard.owns_lock();
  });
  wait_for_waiters(mutex, 2);
  // The signal is emitted on the strand the cancelled task runs on, because an asio cancellation
  // signal must not be emitted concurrently with the operation it cancels.
  boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_TRUE(TwoThreadContext::wait(std::move(aborted)));
  // Only the second waiter is still queued once the cancelled one has finished.
  EXPECT_EQ(mutex.waiting(), 1u);
  held->unlock();
  EXPECT_TRUE(TwoThreadContext::wait(std::move(second)));
  EXPECT_FALSE(mutex.is_locked());
}

// Tasks on two threads hold the lock across a suspension; a plain counter updated inside it stays
// exact (and ThreadSanitizer sees no race).
TEST(AsyncMutexTest, ExcludesTasksOnTwoThreadsAcrossSuspensions) {
  TwoThreadContext ctx;
  AsyncMutex mutex;
  int counter = 0;
  constexpr int kTasks = 8;
  constexpr int kRounds = 200;
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(ctx.spawn([&]() -> Task<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto guard = co_await mutex.lock();
        // Reading before the post and writing after it is a lost-update check: if another task
        // entered while this one was suspended, its increment would be overwritten and the count
        // would fall short of 1600 (8 tasks times 200 rounds).
        const int seen = counter;
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::use_awaitable);
        counter = seen + 1;
      }
    }));
  }
  for (auto& f : done) TwoThreadContext::wait(std::move(f), std::chrono::seconds(60));
  EXPECT_EQ(counter, kTasks * kRounds);
}

}  // namespace
}  // namespace qorv::runtime::async
