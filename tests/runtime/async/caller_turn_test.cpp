/*
 * Checks that a CallerTurn held on the test thread lets a dispatch to an idle strand over
 * IoTurnExecutor run inline on that thread, with in_caller_turn() true inside the function and
 * false again once the turn's scope ends. Without a turn, or when the strand is busy, the function
 * runs on the context's worker threads. Only the dispatched function itself runs on the caller:
 * work it starts and later dispatches under the same turn go to the workers. may_take_turn() is
 * true only for the wrapper's executor and only off the worker threads.
 */
#include "runtime/async/caller_turn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "support/time_scale.hpp"
#include "support/two_thread_context.hpp"

namespace qorv::runtime::async {
namespace {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using test::TwoThreadContext;

// The strand's inner executor is the type-erased IoTurnExecutor wrapper, which may_take_turn()
// accepts and a plain strand's executor does not.
Strand turn_strand(TwoThreadContext& ctx) {
  return boost::asio::make_strand(
      boost::asio::any_io_executor(IoTurnExecutor(ctx.context().get_executor())));
}

// Where a function dispatched from the test thread ran.
struct Ran {
  std::thread::id thread;
  bool in_turn = false;
  bool on_strand = false;
};

template <class T>
T wait_for(std::future<T> f) {
  // After recording the failure the process aborts, since get() on a future that never became
  // ready would block the test forever.
  if (f.wait_for(test::scaled(std::chrono::seconds(10))) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();
  }
  return f.get();
}

TEST(CallerTurnTest, IdleStrandRunsTheFunctionOnTheCallerOnlyWithPermission) {
  struct Case {
    const char* name;
    bool permit;
    bool expect_here;
  };
  const Case cases[] = {{"with a turn", true, true}, {"without a turn", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoThreadContext ctx;
    Strand strand = turn_strand(ctx);
    std::promise<Ran> ran;
    {
      std::optional<CallerTurn> turn;
      // The turn lives only for this block, so it has ended before the results are checked.
      if (c.permit) turn.emplace();
      boost::asio::dispatch(strand, [&] {
        ran.set_value(
            Ran{std::this_thread::get_id(), in_caller_turn(), strand.running_in_this_thread()});
      });
    }
    const Ran r = wait_for(ran.get_future());
    EXPECT_EQ(r.thread == std::this_thread::get_id(), c.expect_here);
    EXPECT_EQ(r.in_turn, c.expect_here);
    EXPECT_TRUE(r.on_strand);
    EXPECT_FALSE(in_caller_turn());
  }
}

TEST(CallerTurnTest, BusyStrandQueuesTheFunctionForTheWorkersOutsideTheTurn) {
  TwoThreadContext ctx;
  Strand strand = turn_strand(ctx);
  std::promise<void> holding;
  std::promise<void> release;
  auto released = release.get_future().share();
  // A worker holds the strand until `release` is set, so the dispatch below finds it busy.
  boost::asio::post(strand, [&holding, released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  std::promise<Ran> ran;
  {
    CallerTurn turn;
    boost::asio::dispatch(strand, [&] {
      ran.set_value(
          Ran{std::this_thread::get_id(), in_caller_turn(), strand.running_in_this_thread()});
    });
  }
  auto got = ran.get_future();
  // A zero-length wait shows the dispatch neither ran inline nor held the caller until the strand
  // was free.
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  const Ran r = wait_for(std::move(got));
  EXPECT_NE(r.thread, std::this_thread::get_id());
  EXPECT_FALSE(r.in_turn);
  EXPECT_TRUE(r.on_strand);
}

// What the function starts on the strand (a post, a timer's completion) and a second dispatch
// under the same turn run on the workers: the caller runs its own function and nothing else.
TEST(CallerTurnTest, WorkStartedInTheTurnRunsOnTheWorkers) {
  TwoThreadContext ctx;
  Strand strand = turn_strand(ctx);
  const auto caller = std::this_thread::get_id();
  std::promise<std::thread::id> posted;
  std::promise<std::thread::id> timed;
  std::promise<std::thread::id> second;
  // The timer is bound to the strand, so its completion is delivered through it.
  boost::asio::steady_timer timer(strand, std::chrono::milliseconds(1));
  bool first_here = false;
  bool nested_here = false;
  {
    CallerTurn turn;
    boost::asio::dispatch(strand, [&] {
      first_here = in_caller_turn();
      boost::asio::post(strand, [&] { posted.set_value(std::this_thread::get_id()); });
      // The strand is this thread's already: inline, as on any thread holding it.
      boost::asio::dispatch(strand, [&] { nested_here = in_caller_turn(); });
      timer.async_wait([&](auto) { timed.set_value(std::this_thread::get_id()); });
    });
    // A second dispatch under the same turn also goes to the workers.
    boost::asio::dispatch(strand, [&] { second.set_value(std::this_thread::get_id()); });
  }
  EXPECT_TRUE(first_here);
  EXPECT_TRUE(nested_here);
  EXPECT_NE(wait_for(posted.get_future()), caller);
  EXPECT_NE(wait_for(timed.get_future()), caller);
  EXPECT_NE(wait_for(second.get_future()), caller);
}

TEST(CallerTurnTest, MayTakeTurnOnlyOutsideTheContextAndOverTheWrapper) {
  TwoThreadContext ctx;
  Strand wrapped = turn_strand(ctx);
  Strand plain = boost::asio::make_strand(ctx.executor());
  EXPECT_TRUE(may_take_turn(wrapped.get_inner_executor()));
  EXPECT_FALSE(may_take_turn(plain.get_inner_executor()));
  std::promise<bool> on_worker;
  // Asked from a worker thread, the same wrapped executor gives no turn.
  boost::asio::post(ctx.context(),
                    [&] { on_worker.set_value(may_take_turn(wrapped.get_inner_executor())); });
  EXPECT_FALSE(wait_for(on_worker.get_future()));
}

}  // namespace
}  // namespace qorv::runtime::async
