#include "runtime/async/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/async/one_shot.hpp"
#include "runtime/async/race.hpp"
#include "support/two_thread_context.hpp"

namespace qorv::runtime::async {
namespace {

using test::TwoThreadContext;

Task<std::vector<int>> drain(QueueReceiver<int>& receiver) {
  std::vector<int> out;
  while (auto item = co_await receiver.receive()) out.push_back(*item);
  co_return out;
}

TEST(QueueTest, ReceiverSeesEndedOnlyAfterDrainingWhatWasQueued) {
  TwoThreadContext ctx;
  auto [sender, receiver] = Queue<int>::make();
  auto second = sender;
  sender.send(1);
  second.send(2);
  sender.reset();
  EXPECT_EQ(receiver.try_receive().item, 1);
  EXPECT_EQ(receiver.try_receive().item, 2);
  EXPECT_EQ(receiver.try_receive().status, ReceiveStatus::Empty);  // one sender remains
  second.send(3);
  second.reset();
  EXPECT_EQ(ctx.run(drain(receiver)), (std::vector<int>{3}));
  EXPECT_EQ(receiver.try_receive().status, ReceiveStatus::Ended);
}

TEST(QueueTest, WaitingReceiveWakesOnSendAndOnLastSenderGone) {
  TwoThreadContext ctx;
  auto [sender, receiver] = Queue<int>::make();
  auto got = ctx.spawn(drain(receiver));
  std::thread producer([s = std::move(sender)]() mutable {
    for (int i = 0; i < 100; ++i) s.send(i);
  });
  producer.join();
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(TwoThreadContext::wait(std::move(got)), expected);
}

TEST(QueueTest, ArmedWatchFiresOnceWithItsTokenOnSendOrLastSenderGoneAndTakesNothing) {
  auto [sender, receiver] = Queue<int>::make();
  std::vector<std::uint64_t> fired;
  receiver.set_watcher([&](std::uint64_t token) { fired.push_back(token); });

  sender.send(1);  // nothing armed
  EXPECT_FALSE(receiver.arm_watch(1)) << "an item is already queued";
  EXPECT_EQ(receiver.try_receive().item, 1);

  ASSERT_TRUE(receiver.arm_watch(2));
  sender.send(2);
  sender.send(3);  // the watch fired on the first send and is spent
  EXPECT_EQ(fired, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(receiver.size(), 2u);
  EXPECT_EQ(receiver.try_receive().item, 2);
  EXPECT_EQ(receiver.try_receive().item, 3);

  ASSERT_TRUE(receiver.arm_watch(3));
  receiver.disarm_watch();
  sender.send(4);
  EXPECT_EQ(fired.size(), 1u) << "a withdrawn watch never fires";
  EXPECT_EQ(receiver.try_receive().item, 4);

  auto second = sender;
  ASSERT_TRUE(receiver.arm_watch(5));
  sender.reset();
  EXPECT_EQ(fired.size(), 1u) << "one sender remains";
  second.reset();
  EXPECT_EQ(fired, (std::vector<std::uint64_t>{2, 5}));
  EXPECT_FALSE(receiver.arm_watch(6)) << "the queue has ended";
}

TEST(QueueTest, DroppedReceiverDestroysQueuedItemsSoReplyWaitersLearnDropped) {
  TwoThreadContext ctx;
  auto [sender, receiver] = Queue<OneShotSender<int>>::make();
  auto [reply, answer] = make_one_shot<int>();
  EXPECT_EQ(sender.send(std::move(reply)), SendStatus::Sent);
  auto waiting = ctx.spawn(answer.receive());
  receiver.reset();
  EXPECT_EQ(TwoThreadContext::wait(std::move(waiting)), std::nullopt);
  EXPECT_TRUE(sender.is_closed());
  auto [late, unused] = make_one_shot<int>();
  EXPECT_EQ(sender.send(std::move(late)), SendStatus::Closed);
}

TEST(QueueTest, LimitRefusesSendsBeyondItAndKeepsNothing) {
  auto [sender, receiver] = Queue<int>::make(2);
  EXPECT_EQ(sender.send(1), SendStatus::Sent);
  EXPECT_EQ(sender.send(2), SendStatus::Sent);
  EXPECT_EQ(sender.send(3), SendStatus::Full);
  EXPECT_EQ(receiver.size(), 2u);
  EXPECT_EQ(receiver.try_receive().item, 1);
  EXPECT_EQ(sender.send(4), SendStatus::Sent);
}

TEST(QueueTest, CancelledReceiveThrowsAbortedAndTakesNothing) {
  TwoThreadContext ctx;
  auto [sender, receiver] = Queue<int>::make();
  auto strand = boost::asio::make_strand(ctx.executor());
  boost::asio::cancellation_signal cancel;
  std::promise<void> parked;
  auto result = boost::asio::co_spawn(
      strand,
      [&]() -> Task<bool> {
        try {
          co_await receiver.receive();
          co_return false;
        } catch (const boost::system::system_error& e) {
          co_return e.code() == boost::asio::error::operation_aborted;
        }
      },
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  // Cancellation is requested on the waiter's strand, after the receive has parked.
  boost::asio::post(strand, [&] {
    boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  });
  EXPECT_TRUE(TwoThreadContext::wait(std::move(result)));
  sender.send(7);
  EXPECT_EQ(ctx.run(receiver.receive()), 7);
}

// Two tasks receiving on one queue by mistake: the second is refused, the first keeps waiting and
// gets the item (replacing it would destroy its coroutine and lose what is sent to it).
TEST(QueueTest, OverlappingReceiveIsRefusedAndTheWaitingOneKeepsItsPlace) {
  TwoThreadContext ctx;
  auto [sender, receiver] = Queue<int>::make();
  auto first = ctx.spawn(receiver.receive());
  while (!receiver.receive_pending()) std::this_thread::yield();
  auto second = ctx.run([&]() -> Task<bool> {
    try {
      co_await receiver.receive();
      co_return false;
    } catch (const boost::system::system_error& e) {
      co_return e.code() == boost::asio::error::already_started;
    }
  }());
  EXPECT_TRUE(second);
  EXPECT_TRUE(receiver.receive_pending());
  sender.send(5);
  EXPECT_EQ(TwoThreadContext::wait(std::move(first)), 5);
}

// A metered queue reports going over either limit and coming back within both once drained (or
// once its receiver goes); items handed straight to a waiting receive are never counted.
// Sends and receives interleaved in every pattern of a few steps keep first-in first-out order,
// whichever way the queue holds its items (the first one in place, the rest behind it), and a
// metered queue weighs exactly what it holds.
TEST(QueueTest, InterleavedSendsAndReceivesKeepTheirOrder) {
  // Each pattern is a string of steps: 's' sends the next number, 'r' takes one (or finds none).
  for (const char* pattern :
       {"ssrsrrsr", "srsrsr", "sssrrrsssrrr", "ssrssrrsrrr", "rsrssrsrrr", "ssssrsrsrsrrrr"}) {
    SCOPED_TRACE(pattern);
    auto [sender, receiver] = Queue<int>::make();
    int next = 0;
    int expected_front = 0;
    for (const char* step = pattern; *step != 0; ++step) {
      if (*step == 's') {
        ASSERT_EQ(sender.send(next++), SendStatus::Sent);
        continue;
      }
      auto got = receiver.try_receive();
      if (expected_front == next) {
        EXPECT_EQ(got.status, ReceiveStatus::Empty);
      } else {
        ASSERT_EQ(got.status, ReceiveStatus::Item);
        EXPECT_EQ(*got.item, expected_front++);
      }
    }
    // What is left is weighed once the queue is metered, and comes out in order.
    auto gauge = std::make_shared<QueueGauge>([] {});
    sender.meter({100, 1000, [](const int& v) { return static_cast<std::size_t>(v); }, gauge});
    int weight = 0;
    for (int v = expected_front; v < next; ++v) weight += v;
    EXPECT_EQ(receiver.load().items, static_cast<std::size_t>(next - expected_front));
    EXPECT_EQ(receiver.load().weight, static_cast<std::size_t>(weight));
    sender.reset();
    std::vector<int> rest;
    for (int v = expected_front; v < next; ++v) rest.push_back(v);
    TwoThreadContext ctx;
    EXPECT_EQ(ctx.run(drain(receiver)), rest);
  }
}

TEST(QueueTest, MeteredQueueReportsGoingOverAndComingBackWithinItsLimits) {
  int cleared = 0;
  auto gauge = std::make_shared<QueueGauge>([&cleared] { ++cleared; });
  auto [sender, receiver] = Queue<int>::make();
  sender.meter({2, 10, [](const int& v) { return static_cast<std::size_t>(v); }, gauge});
  sender.send(1);
  sender.send(2);
  EXPECT_FALSE(gauge->any_over());
  sender.send(3);  // three items
  EXPECT_TRUE(gauge->any_over());
  EXPECT_EQ(receiver.load().items, 3u);
  EXPECT_EQ(receiver.load().weight, 6u);
  EXPECT_EQ(receiver.try_receive().item, 1);
  EXPECT_FALSE(gauge->any_over());
  EXPECT_EQ(cleared, 1);
  sender.send(9);  // weight 14
  EXPECT_TRUE(gauge->any_over());
  EXPECT_EQ(receiver.try_receive().item, 2);
  EXPECT_TRUE(gauge->any_over());  // weight 12 is still over
  EXPECT_EQ(receiver.try_receive().item, 3);
  EXPECT_FALSE(gauge->any_over());
  EXPECT_EQ(cleared, 2);

  // Two queues over at once: cleared only when both are back.
  auto [second_sender, second_receiver] = Queue<int>::make();
  second_sender.meter({0, 100, [](const int&) { return std::size_t{1}; }, gauge});
  second_sender.send(5);
  sender.send(20);
  EXPECT_EQ(second_receiver.try_receive().item, 5);
  EXPECT_TRUE(gauge->any_over());
  EXPECT_EQ(cleared, 2);
  receiver.reset();  // the receiver goes: nothing it held counts any more
  EXPECT_FALSE(gauge->any_over());
  EXPECT_EQ(cleared, 3);
}

// The run time goes while a receive waits: its coroutine is destroyed with the run time, and a send
// that comes later finds the waiter already dropped instead of resuming it on a dead context.
TEST(QueueTest, SendAfterTheRunTimeWentWithAReceiveWaitingDoesNothing) {
  auto [sender, receiver] = Queue<std::shared_ptr<int>>::make();
  auto item = std::make_shared<int>(1);
  {
    TwoThreadContext ctx;
    auto waiting = ctx.spawn(receiver.receive());
    while (!receiver.receive_pending()) std::this_thread::yield();
  }
  EXPECT_EQ(sender.send(item), SendStatus::Sent);
  EXPECT_EQ(item.use_count(), 1);  // the copy sent was destroyed, not handed to a dead waiter
}

// Producers on plain threads and a consumer whose receive keeps losing races to a ready operation:
// every item arrives exactly once, each producer's items in their order.
TEST(QueueTest, ReceiveAbandonedAtRandomMomentsNeverLosesOrDuplicatesItems) {
  TwoThreadContext ctx;
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 2000;
  auto [sender, receiver] = Queue<std::pair<int, int>>::make();
  auto consumer = [&]() -> Task<std::vector<std::vector<int>>> {
    std::vector<std::vector<int>> seen(kProducers);
    auto ready_now = []() -> Task<int> { co_return 0; };
    for (;;) {
      auto outcome = co_await race(receiver.receive(), ready_now());
      if (outcome.first) {
        if (!*outcome.first) break;
        seen[static_cast<std::size_t>((*outcome.first)->first)].push_back((*outcome.first)->second);
      }
    }
    co_return seen;
  };
  auto result = ctx.spawn(consumer());
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, s = sender] {
      for (int i = 0; i < kPerProducer; ++i) s.send({p, i});
    });
  }
  sender.reset();
  for (auto& t : producers) t.join();
  auto seen = TwoThreadContext::wait(std::move(result), std::chrono::seconds(60));
  for (int p = 0; p < kProducers; ++p) {
    const auto& items = seen[static_cast<std::size_t>(p)];
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kPerProducer));
    for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(items[static_cast<std::size_t>(i)], i);
  }
}

// Where a receive resumes after `send_inline`: in place (before the send returns, on the sender's
// stack) only when it waits on the strand the sender is running in; otherwise deferred as by
// `send`.
TEST(QueueTest, SendInlineResumesInPlaceOnlyAReceiveWaitingOnTheSendersRunningStrand) {
  enum class Waits { OnSendersStrand, OnPlainExecutor, OnOtherStrand };
  struct Case {
    const char* name;
    Waits waits;
    bool sender_on_strand;
    bool in_place;
  };
  const Case cases[] = {
      {"waits on the sender's strand", Waits::OnSendersStrand, true, true},
      {"waits on the plain executor", Waits::OnPlainExecutor, true, false},
      {"waits on another strand", Waits::OnOtherStrand, true, false},
      {"sender off the strand", Waits::OnSendersStrand, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoThreadContext ctx;
    auto strand = boost::asio::make_strand(ctx.executor());
    auto other = boost::asio::make_strand(ctx.executor());
    auto [sender, receiver] = Queue<int>::make();
    // Set on the sender's thread for the duration of the send; the receiver reads its own
    // thread's copy, so it sees true only when resumed on the sender's stack.
    static thread_local bool sending = false;
    std::atomic<bool> resumed_in_place{false};
    auto receive = [&]() -> Task<int> {
      auto item = co_await receiver.receive();
      resumed_in_place = sending;
      co_return item.value_or(-1);
    };
    boost::asio::any_io_executor where = ctx.executor();
    if (c.waits == Waits::OnSendersStrand) where = strand;
    if (c.waits == Waits::OnOtherStrand) where = other;
    auto received = boost::asio::co_spawn(where, receive(), boost::asio::use_future);
    while (!receiver.receive_pending()) std::this_thread::yield();
    auto send = [&sender] {
      sending = true;
      EXPECT_EQ(sender.send_inline(7), SendStatus::Sent);
      sending = false;
    };
    if (c.sender_on_strand) {
      TwoThreadContext::wait(boost::asio::post(strand, boost::asio::use_future(send)));
    } else {
      send();
    }
    EXPECT_EQ(TwoThreadContext::wait(std::move(received)), 7);
    EXPECT_EQ(resumed_in_place.load(), c.in_place);
  }
}

// A receive waiting on a strand resumes on that strand, whoever sends and from wherever; on a
// strand built over another strand, inside both.
TEST(QueueTest, ReceiveWaitingOnAStrandResumesOnIt) {
  enum class From { TestThread, Context, OtherStrand };
  const struct {
    const char* name;
    From from;
    bool nested;
  } cases[] = {
      {"sent from a thread outside the context", From::TestThread, false},
      {"sent from the context", From::Context, false},
      {"sent from another strand", From::OtherStrand, false},
      {"waiting on a strand over a strand", From::TestThread, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto base = boost::asio::make_strand(io.get_executor());
    auto strand = c.nested
                      ? boost::asio::make_strand(boost::asio::any_io_executor(base))
                      : boost::asio::make_strand(boost::asio::any_io_executor(io.get_executor()));
    auto other = boost::asio::make_strand(io.get_executor());
    auto [sender, receiver] = Queue<int>::make();
    bool on_strand = false;
    bool on_base = false;
    int got = 0;
    boost::asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          got = (co_await receiver.receive()).value_or(-1);
          on_strand = strand.running_in_this_thread();
          on_base = base.running_in_this_thread();
        },
        boost::asio::detached);
    std::thread runner([&] { io.run(); });
    while (!receiver.receive_pending()) std::this_thread::yield();
    switch (c.from) {
      case From::TestThread:
        sender.send(3);
        break;
      case From::Context:
        boost::asio::post(io, [&sender] { sender.send(3); });
        break;
      case From::OtherStrand:
        boost::asio::post(other, [&sender] { sender.send_inline(3); });
        break;
    }
    runner.join();
    EXPECT_EQ(got, 3);
    EXPECT_TRUE(on_strand);
    if (c.nested) {
      EXPECT_TRUE(on_base);
    }
  }
}

}  // namespace
}  // namespace qorv::runtime::async
