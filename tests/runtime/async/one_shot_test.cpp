/*
 * Tests a one-shot channel: make_one_shot returns a sender and a receiver whose receive() yields
 * the sent value, or nullopt if the sender is destroyed unsent. send() returns false once the
 * receiver is gone, and a cancelled receive() leaves a later send for the next receive().
 */
#include "runtime/async/one_shot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>
#include <thread>

#include "support/two_thread_context.hpp"

namespace qorv::runtime::async {
namespace {

using test::TwoThreadContext;

TEST(OneShotTest, ReplySentFromAnotherThreadReachesTheWaiter) {
  TwoThreadContext ctx;
  auto [reply, answer] = make_one_shot<std::string>();
  auto got = ctx.spawn(answer.receive());
  // The value is sent from a plain thread outside the context after the receive has been spawned.
  std::thread sender([r = std::move(reply)]() mutable { EXPECT_TRUE(r.send("done")); });
  sender.join();
  EXPECT_EQ(TwoThreadContext::wait(std::move(got)), "done");
}

TEST(OneShotTest, SenderDroppedUnsentReportsDropped) {
  TwoThreadContext ctx;
  auto [reply, answer] = make_one_shot<int>();
  auto got = ctx.spawn(answer.receive());
  { auto gone = std::move(reply); }
  EXPECT_EQ(TwoThreadContext::wait(std::move(got)), std::nullopt);
  EXPECT_EQ(answer.try_receive().status, ReceiveStatus::Ended);
}

TEST(OneShotTest, SendToAGoneReceiverReportsFalse) {
  auto [reply, answer] = make_one_shot<int>();
  { auto gone = std::move(answer); }
  EXPECT_FALSE(reply.is_open());
  EXPECT_FALSE(reply.send(1));
}

TEST(OneShotTest, CancelledWaiterLeavesTheReplyForTheNextReceive) {
  TwoThreadContext ctx;
  auto [reply, answer] = make_one_shot<int>();
  auto strand = boost::asio::make_strand(ctx.executor());
  boost::asio::cancellation_signal cancel;
  auto aborted = boost::asio::co_spawn(
      strand,
      [&answer]() -> Task<bool> {
        try {
          co_await answer.receive();
          co_return false;
        } catch (const boost::system::system_error& e) {
          co_return e.code() == boost::asio::error::operation_aborted;
        }
      },
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  // Cancelled on the strand the waiting task runs on, so the emit does not race the receive.
  boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_TRUE(TwoThreadContext::wait(std::move(aborted)));
  EXPECT_TRUE(reply.is_open());
  EXPECT_TRUE(reply.send(42));
  // The cancelled receive consumed nothing: the value sent afterwards reaches a fresh receive.
  EXPECT_EQ(ctx.run(answer.receive()), 42);
}

}  // namespace
}  // namespace qorv::runtime::async
