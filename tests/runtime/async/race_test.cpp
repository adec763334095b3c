/*
 * Tests of `race`, which runs two operations at once and yields a pair of optionals, one per
 * operation, holding the value of each one that finished. The helpers give the operations used:
 * `sleep_then` is a timer wait that is slow or quick and can be cancelled, `fail_now` always
 * throws, and queue receives stay parked until something is sent. The tests cover four outcomes:
 * the first to finish cancels the other, both finish at the same moment and both values are kept,
 * an ordinary failure is rethrown, and an outside cancellation leaves both halves empty.
 */
#include "runtime/async/race.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "runtime/async/queue.hpp"
#include "support/two_thread_context.hpp"

namespace qorv::runtime::async {
namespace {

using namespace std::chrono_literals;
using test::TwoThreadContext;

// The timer runs on the coroutine's own executor, so cancelling the race cancels this wait and `v`
// is never returned; a `d` of 3600s gives a loser that only cancellation can end.
Task<int> sleep_then(std::chrono::milliseconds d, int v) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return v;
}

// The unreachable `co_return` makes this a coroutine, so the throw happens when the task runs
// inside `race`, not when `fail_now` is called.
Task<int> fail_now() {
  throw std::runtime_error("broken");
  co_return 0;
}

TEST(RaceTest, FirstToFinishCancelsTheOtherWithoutWaitingForIt) {
  TwoThreadContext ctx;
  const auto started = std::chrono::steady_clock::now();
  // The 1ms sleep wins, so the pair is {empty, 2}; the hour-long sleep must be cancelled or the
  // run would not return.
  auto outcome = ctx.run(race(sleep_then(3600s, 1), sleep_then(1ms, 2)));
  // Not an hour, however slow the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30min);
  EXPECT_FALSE(outcome.first);
  EXPECT_EQ(outcome.second, 2);
}

// Both operations are parked; both complete while the race's strand is busy, so the winner's
// cancellation of the loser comes too late. The loser's value is returned, not dropped.
TEST(RaceTest, KeepsBothResultsWhenBothCompleteInTheSameInstant) {
  TwoThreadContext ctx;
  auto strand = boost::asio::make_strand(ctx.executor());
  auto [command_sender, commands] = Queue<int>::make();
  auto [frame_sender, frames] = Queue<int>::make();
  auto outcome = boost::asio::co_spawn(strand, race(commands.receive(), frames.receive()),
                                       boost::asio::use_future);
  // Limits the wait for both receives to park, so a receive that never parks fails the test
  // instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(5s);
  while (!commands.receive_pending() || !frames.receive_pending()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  std::promise<void> release;
  std::promise<void> blocked;
  // Holds the race's strand until `release` is set; `blocked` confirms the strand is held before
  // either send, so neither completion can run and cancel the other in between.
  boost::asio::post(strand, [&] {
    blocked.set_value();
    release.get_future().wait();
  });
  blocked.get_future().wait();
  command_sender.send(1);
  frame_sender.send(2);
  // The strand is freed only after both items are queued, so both receives have already finished
  // when the race resumes.
  release.set_value();
  auto result = TwoThreadContext::wait(std::move(outcome));
  EXPECT_EQ(result.first, 1);
  EXPECT_EQ(result.second, 2);
}

TEST(RaceTest, ReadyItemWinsAndTheSlowOperationIsCancelled) {
  TwoThreadContext ctx;
  auto [sender, receiver] = Queue<int>::make();
  sender.send(9);
  // The item queued before the race lets the receive finish at once; the 60s sleep is cancelled,
  // which leaves `outcome.second` empty.
  auto outcome = ctx.run(race(receiver.receive(), sleep_then(60s, 2)));
  ASSERT_TRUE(outcome.first);
  EXPECT_EQ(*outcome.first, 9);
  EXPECT_FALSE(outcome.second);
}

TEST(RaceTest, RethrowsAFailureOtherThanCancellation) {
  TwoThreadContext ctx;
  // `fail_now` throws right away; the race passes the exception on instead of treating it like a
  // cancelled operation.
  EXPECT_THROW(ctx.run(race(sleep_then(60s, 1), fail_now())), std::runtime_error);
}

TEST(RaceTest, AbandonedRaceCancelsBothAndStillCompletes) {
  TwoThreadContext ctx;
  auto strand = boost::asio::make_strand(ctx.executor());
  boost::asio::cancellation_signal cancel;
  auto [sender, receiver] = Queue<int>::make();
  auto outcome = boost::asio::co_spawn(
      strand, race(receiver.receive(), sleep_then(60s, 2)),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  // Terminal cancellation is sent on the strand the race runs on; neither operation has finished,
  // so both halves come back empty.
  boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  auto result = TwoThreadContext::wait(std::move(outcome));
  EXPECT_FALSE(result.first);
  EXPECT_FALSE(result.second);
  // The abandoned receive took nothing.
  sender.send(5);
  EXPECT_EQ(receiver.try_receive().item, 5);
}

}  // namespace
}  // namespace qorv::runtime::async
