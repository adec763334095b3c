// The caller loop's own sleep and wake-up: work queued from another thread while the loop's
// thread looks for work, or sleeps, always wakes it.
#include "ffi/caller_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

#include "support/time_scale.hpp"

namespace qorv::ffi {
namespace {

// Each round another thread queues one handler while this thread polls and sleeps; a wake-up lost
// between this thread's last look and its sleep would leave it asleep until the deadline.
TEST(CallerLoopTest, WorkQueuedFromAnotherThreadAlwaysWakesTheLoop) {
  CallerLoop& loop = caller_loop();
  auto work = boost::asio::make_work_guard(loop.context());
  constexpr int kRounds = 2000;
  std::atomic<int> ran{0};
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    for (int round = 1; round <= kRounds && !stop.load(); ++round) {
      // The next handler is queued once the loop has run the previous one.
      while (ran.load() != round - 1 && !stop.load()) std::this_thread::yield();
      boost::asio::post(loop.executor(), [&ran] { ran.fetch_add(1); });
    }
  });
  int stuck_in_round = 0;
  for (int round = 1; round <= kRounds && stuck_in_round == 0; ++round) {
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(30));
    while (ran.load() < round) {
      if (std::chrono::steady_clock::now() >= deadline) {
        stuck_in_round = round;
        break;
      }
      loop.run_once_until(deadline);
    }
  }
  stop.store(true);
  poster.join();
  EXPECT_EQ(stuck_in_round, 0);
  EXPECT_EQ(ran.load(), kRounds);
}

}  // namespace
}  // namespace qorv::ffi
