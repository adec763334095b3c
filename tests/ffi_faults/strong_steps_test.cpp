// The steps a session send is built from, each with every allocation refused in turn: the id-range
// sets and the operation registry change everything or nothing; a coroutine whose wait cannot be
// set up resumes with the failure instead of the failure leaving through the loop that ran it; a
// queued item whose wake-up could not be sent stays queued with its watch armed again.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/id_ranges.hpp"
#include "core/lifecycle.hpp"
#include "core/operation_registry.hpp"
#include "core/strided_runs.hpp"
#include "ffi_faults/failing_allocator.hpp"
#include "runtime/async/async_mutex.hpp"
#include "runtime/async/one_shot.hpp"
#include "runtime/async/queue.hpp"

namespace qorv {
namespace {

using test::FailingAllocations;

// Runs `step` on a copy of `start` with the n-th allocation refused, n = 0, 1, ... until a run
// refuses nothing: each run that threw must have left its copy equal to `start`. Returns the copy
// of the run that went through.
template <class T>
T each_refusal(const T& start, const std::function<void(T&)>& step) {
  for (std::size_t allowed = 0; allowed < 100; ++allowed) {
    T copy = start;
    bool threw = false;
    bool refused = false;
    {
      FailingAllocations armed(allowed);
      try {
        step(copy);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      refused = armed.refused();
    }
    if (!refused) return copy;
    EXPECT_TRUE(threw) << "allocation " << allowed << " was refused and the step did not say so";
    EXPECT_TRUE(copy == start) << "allocation " << allowed;
    if (::testing::Test::HasFailure()) return copy;
  }
  ADD_FAILURE() << "the step never ran through";
  return start;
}

IdRanges ranges_of(std::initializer_list<std::uint64_t> ids) {
  IdRanges set;
  for (const std::uint64_t id : ids) set.insert(id);
  return set;
}

TEST(StrongSteps, IdRangesChangeAllOrNothing) {
  struct Case {
    const char* name;
    IdRanges start;
    std::function<void(IdRanges&)> step;
    IdRanges after;
  };
  const std::vector<Case> cases{
      {"insert alone", ranges_of({1, 2, 9}), [](IdRanges& s) { s.insert(5); },
       ranges_of({1, 2, 5, 9})},
      {"insert below a range", ranges_of({1, 5, 6}), [](IdRanges& s) { s.insert(4); },
       ranges_of({1, 4, 5, 6})},
      {"insert joining two", ranges_of({1, 2, 4, 5}), [](IdRanges& s) { s.insert(3); },
       ranges_of({1, 2, 3, 4, 5})},
      {"erase splitting", ranges_of({1, 2, 3, 4, 5}), [](IdRanges& s) { s.erase(3); },
       ranges_of({1, 2, 4, 5})},
      {"erase the lowest", ranges_of({1, 2, 3}), [](IdRanges& s) { s.erase(1); },
       ranges_of({2, 3})},
      {"erase the highest", ranges_of({1, 2, 3}), [](IdRanges& s) { s.erase(3); },
       ranges_of({1, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(each_refusal(c.start, c.step) == c.after);
  }
}

TEST(StrongSteps, IdRangeMapChangesAllOrNothing) {
  IdRangeMap start;
  for (std::uint64_t k = 1; k <= 5; ++k) start.insert(k, 100 + k);
  start.insert(8, 108);
  const auto erased = each_refusal<IdRangeMap>(start, [](IdRangeMap& m) { m.erase(3); });
  EXPECT_FALSE(erased.contains(3));
  EXPECT_EQ(erased.find(4), std::optional<std::uint64_t>(104));
  const auto joined = each_refusal<IdRangeMap>(start, [](IdRangeMap& m) { m.insert(7, 107); });
  EXPECT_EQ(joined.find(8), std::optional<std::uint64_t>(108));
  EXPECT_EQ(joined.find(7), std::optional<std::uint64_t>(107));
}

// Pairs kept as strided runs: a pair that falls inside a run's spans splits it in three and
// starts a run of its own, a pair that continues a run extends it, and an erase in the middle
// splits a run in two; with each allocation refused in turn, each changes everything or nothing.
TEST(StrongSteps, StridedRunsChangeAllOrNothing) {
  StridedIdPairs start;
  for (const std::uint64_t k : {0u, 1u, 2u}) start.insert({1 + 2 * k, 10 + 2 * k});  // one run
  start.insert({100, 100});
  struct Case {
    const char* name;
    bool erase;  // the point's first id, else an insert of the point
    StridedIdPairs::Point point;
    std::size_t runs_after;
  };
  const Case cases[] = {
      {"insert across a run", false, {4, 11}, 5},
      {"insert extending a run", false, {7, 16}, 2},
      {"insert alone", false, {50, 5}, 3},
      {"erase splitting", true, {3, 12}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto after = each_refusal<StridedIdPairs>(start, [&c](StridedIdPairs& r) {
      EXPECT_TRUE(c.erase ? r.erase(c.point[0]) : r.insert(c.point));
    });
    EXPECT_EQ(after.range_count(), c.runs_after);
    EXPECT_EQ(after.find(0, c.point[0]).has_value(), !c.erase);
  }
}

// An operation that ends moves to the ended sets of its state, its group and its parent: all of
// them or, when an allocation fails, none, and it stays live in its old state.
TEST(StrongSteps, AnOperationEndsWhollyOrNotAtAll) {
  OperationRegistry start;
  OperationRecord parent;
  parent.session_id = 3;
  parent.operation_id = 1;
  ASSERT_TRUE(start.register_operation(parent).has_value());
  OperationRecord child = parent;
  child.operation_id = 2;
  child.parent_operation_id = 1;
  child.operation_group_id = 7;
  ASSERT_TRUE(start.register_operation(child).has_value());

  struct Case {
    const char* name;
    std::function<void(OperationRegistry&)> step;
    OperationState after;
  };
  const std::vector<Case> cases{
      {"complete", [](OperationRegistry& r) { ASSERT_TRUE(r.complete(2).has_value()); },
       OperationState::Completed},
      {"cancel",
       [](OperationRegistry& r) {
         ASSERT_TRUE(r.transition(2, OperationState::Cancelled).has_value());
       },
       OperationState::Cancelled},
      {"abort", [](OperationRegistry& r) { ASSERT_TRUE(r.abort(2).has_value()); },
       OperationState::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ended = each_refusal(start, c.step);
    EXPECT_FALSE(ended.is_live(2));
    EXPECT_EQ(ended.state(2), std::optional<OperationState>(c.after));
    // And back, as a send whose frame could not go out puts it.
    const auto restored = each_refusal<OperationRegistry>(
        ended, [&](OperationRegistry& r) { r.restore(*start.operation(2)); });
    EXPECT_TRUE(restored == start);
  }
}

// A session that closes leaves the lifecycle's maps for its record of closed ids: with each
// allocation refused in turn, the close changes everything or nothing, whether the id splits a run
// of the record, starts a run of its own, continues one, or pushes the record over its bound.
TEST(StrongSteps, ASessionClosesWhollyOrNotAtAll) {
  const auto close_id = [](ConnectionLifecycle& life, std::uint32_t id) {
    SessionCloseAckMetadata ack;
    ack.close_status = 2;
    EXPECT_TRUE(life.apply_session_close_ack(
                        CommonHeader::for_message(MessageType::SessionCloseAck, id), ack)
                    .has_value());
  };
  const auto lifecycle = [&close_id](std::size_t max_closed_runs) {
    ConnectionLifecycle life(max_closed_runs);
    for (std::uint32_t id = 1; id <= 120; ++id) {
      SessionOpenAckMetadata ack;
      ack.session_id = id;
      EXPECT_TRUE(life.apply_session_open_ack(ack).has_value());
    }
    // Closed ids in three runs: {10, 20, 30}, {35, 41} and {77, 80}.
    for (const std::uint32_t id : {10u, 20u, 30u, 35u, 41u, 77u, 80u}) close_id(life, id);
    return life;
  };
  struct Case {
    const char* name;
    std::size_t max_closed_runs;
    std::uint32_t id;
    bool allocates;       // the record needs a node, so some run is refused
    bool forgets_lowest;  // the record goes over its bound and forgets {10, 20, 30}
  };
  const Case cases[] = {
      {"inside a run's span", ConnectionLifecycle::kDefaultMaxClosedRuns, 15, true, false},
      {"alone", ConnectionLifecycle::kDefaultMaxClosedRuns, 100, true, false},
      {"continuing a run", ConnectionLifecycle::kDefaultMaxClosedRuns, 47, false, false},
      {"over the bound", ConnectionLifecycle::kLeastMaxClosedRuns, 100, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ConnectionLifecycle start = lifecycle(c.max_closed_runs);
    ASSERT_EQ(start.closed_ids().range_count(), 3u);
    ASSERT_EQ(start.sessions().size(), 113u);
    if (c.allocates) {
      ConnectionLifecycle probe = start;
      bool refused = false;
      {
        FailingAllocations armed(0);
        try {
          close_id(probe, c.id);
        } catch (const std::bad_alloc&) {
        }
        refused = armed.refused();
      }
      EXPECT_TRUE(refused);
    }
    const auto closed = each_refusal<ConnectionLifecycle>(
        start, [&](ConnectionLifecycle& life) { close_id(life, c.id); });
    EXPECT_EQ(closed.session(c.id), nullptr);
    EXPECT_FALSE(closed.opened_states().contains(c.id));
    EXPECT_TRUE(closed.is_closed(c.id));
    EXPECT_EQ(closed.sessions().size(), 112u);
    EXPECT_LE(closed.closed_ids().range_count(), c.max_closed_runs);
    EXPECT_EQ(closed.is_closed(10), !c.forgets_lowest);
    EXPECT_TRUE(closed.is_closed(41));
  }
}

// A lock that is held makes `lock()` park; with each allocation of that refused in turn, the
// waiting coroutine either parks (and gets the lock once it is released) or resumes with the
// failure. The loop that runs it never sees the exception, and the lock is never lost.
TEST(StrongSteps, AWaitThatCannotBeSetUpResumesWithTheFailure) {
  for (std::size_t allowed = 0; allowed < 100; ++allowed) {
    boost::asio::io_context context(1);
    runtime::async::AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    std::optional<std::string> outcome;
    boost::asio::co_spawn(
        context,
        [&]() -> runtime::Task<void> {
          try {
            auto guard = co_await mutex.lock();
            outcome = "locked";
          } catch (const std::bad_alloc&) {
            outcome = "failed";
          } catch (const boost::system::system_error& e) {
            outcome = e.code() == boost::asio::error::no_memory ? "failed" : e.what();
          }
        },
        boost::asio::detached);
    bool refused = false;
    {
      FailingAllocations armed(allowed);
      EXPECT_NO_THROW(context.poll()) << "allocation " << allowed;
      refused = armed.refused();
    }
    held->unlock();
    context.poll();
    ASSERT_TRUE(outcome.has_value()) << "allocation " << allowed;
    if (!refused) {
      EXPECT_EQ(*outcome, "locked");
      EXPECT_GT(allowed, 0u);
      return;
    }
    EXPECT_TRUE(*outcome == "failed" || *outcome == "locked") << *outcome;
    EXPECT_TRUE(mutex.try_lock().has_value()) << "allocation " << allowed;
    if (::testing::Test::HasFailure()) return;
  }
  ADD_FAILURE() << "the wait never ran through";
}

// A queue whose receiver waits through a watch armed with token 5, and a watcher that allocates
// to note each call.
class WatchedQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver.set_watcher([this](std::uint64_t token) {
      auto note = std::make_unique<std::uint64_t>(token);
      calls.push_back(*note);
    });
    ASSERT_TRUE(receiver.arm_watch(5));
  }

  std::pair<runtime::async::QueueSender<int>, runtime::async::QueueReceiver<int>> made =
      runtime::async::Queue<int>::make();
  runtime::async::QueueSender<int>& sender = made.first;
  runtime::async::QueueReceiver<int>& receiver = made.second;
  std::vector<std::uint64_t> calls;
};

// A receiver that waits on several things arms a watch; a send whose call of it fails for want of
// memory still queues its item, says so, and leaves the watch armed for `announce`, or else for
// the next send.
TEST_F(WatchedQueue, AnItemWhoseWakeUpFailedIsAnnouncedAgain) {
  {
    FailingAllocations armed(1);  // the queue's first slot, then the watcher's note
    EXPECT_THROW(sender.send(1), runtime::async::QueuedUnannounced);
  }
  EXPECT_EQ(receiver.size(), 1u);
  EXPECT_TRUE(calls.empty());
  {
    FailingAllocations armed(0);
    EXPECT_THROW(sender.announce(), runtime::async::QueuedUnannounced);
  }
  // Still armed: the next send wakes the receiver.
  EXPECT_EQ(sender.send(2), runtime::async::SendStatus::Sent);
  EXPECT_EQ(calls, std::vector<std::uint64_t>{5});
  EXPECT_EQ(receiver.size(), 2u);
  sender.announce();  // nothing armed: calls nobody
  EXPECT_EQ(calls.size(), 1u);
}

// The last sender goes (in a destructor, often) even when the watch it calls has no memory: the
// watch stays armed and the receiver finds the end when it looks.
TEST_F(WatchedQueue, TheLastSenderGoesWhenItsWatchHasNoMemory) {
  {
    FailingAllocations armed(0);
    EXPECT_NO_THROW(sender.reset());
    EXPECT_TRUE(armed.refused());
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(receiver.try_receive().status, runtime::async::ReceiveStatus::Ended);
}

// A reply channel holds its slot from the start: the driver answers a write it has already handed
// to the connection with no memory left, instead of the answer's loss reading as a failed write.
TEST(StrongSteps, AReplyIsSentWithNoMemoryLeft) {
  auto [reply, answer] = runtime::async::make_one_shot<int>();
  {
    FailingAllocations armed(0);
    EXPECT_TRUE(reply.send(7));
    EXPECT_FALSE(armed.refused());
  }
  auto got = answer.try_receive();
  ASSERT_EQ(got.status, runtime::async::ReceiveStatus::Item);
  EXPECT_EQ(*got.item, 7);
}

}  // namespace
}  // namespace qorv
