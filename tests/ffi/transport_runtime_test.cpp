// The shared run time and the blocking bridge: worker threads, time-outs, the run-time shutdown
// and the refusals that keep a call from waiting on the workers it needs.
#include "ffi/transport_runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ffi/ffi_test_support.hpp"
#include "ffi/transport_store.hpp"
#include "runtime/async/queue.hpp"
#include "support/memory_transport.hpp"
#include "support/time_scale.hpp"

namespace qorv::ffi {
namespace {

namespace asio = boost::asio;
using runtime::Result;
using runtime::RuntimeError;
using runtime::Task;
using namespace std::chrono_literals;

using testing::status_text;

// A wait that ignores cancellation: it always runs its full time.
Task<Result<int>> uninterruptible_wait(std::chrono::milliseconds d, int value) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, d);
  co_await timer.async_wait(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return value;
}

// A wait that only ends when cancelled.
Task<Result<int>> endless_wait() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
  co_return 0;
}

class TransportRuntimeTest : public ::testing::Test {
 protected:
  void TearDown() override { transport_runtime_shutdown(); }
};

TEST_F(TransportRuntimeTest, RunsOperationsOnTwoNamedWorkers) {
  auto rt = transport_runtime();
  EXPECT_EQ(rt, transport_runtime()) << "the run time is built once and reused";
  auto name = run_async_mapped(
      rt,
      []() -> Task<Result<std::string>> {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        co_return std::string(buffer);
      },
      0);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "qorv-ffi-transp");
}

TEST_F(TransportRuntimeTest, StatusesOfRuntimeErrors) {
  struct Case {
    RuntimeError error;
    QorvFfiStatus status;
  };
  const Case cases[] = {
      {RuntimeError::io(runtime::IoErrorKind::Other, "x"), {0xFFFF, 4, 0, 106}},
      {RuntimeError::internal("x"), {0xFFFF, 4, 0, 106}},
      {RuntimeError::frame_id_overflow(), {0xFFFF, 4, 0, 106}},
      {RuntimeError::unsupported_transport("x"), {1, 4, 0, 104}},
      {RuntimeError::frame_too_large(10, 5), {1, 4, 0, 104}},
      {RuntimeError::invalid_recovery_ticket("x"), {1, 4, 0, 104}},
      {RuntimeError::no_server_listener(), {3, 4, 0, 105}},
      {RuntimeError::transport_closed(runtime::RuntimeTransportKind::Quic, "x"), {3, 4, 0, 105}},
      {RuntimeError::unexpected_message("x"), {3, 4, 0, 105}},
      {RuntimeError::server_accept_timeout(), {5, 4, 0, 1}},
      {RuntimeError::session_open_rejected(0x10002, "no"), {4, 1, 0x10002, 108}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_text(status_from_runtime_error(c.error)), status_text(c.status))
        << c.error.message();
  }
}

TEST_F(TransportRuntimeTest, TimeOutDropsTheOperation) {
  const auto start = std::chrono::steady_clock::now();
  auto r = run_async_mapped(
      transport_runtime(), [] { return endless_wait(); }, 50);
  ASSERT_FALSE(r.has_value());
  EXPECT_STATUS(r.error(), 5, 4, 0, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::scaled(5s));  // only catches hangs
}

TEST_F(TransportRuntimeTest, ErrorsGoThroughTheMapping) {
  auto r = run_async_mapped(
      transport_runtime(),
      []() -> Task<Result<int>> { co_return unexpected(RuntimeError::server_accept_timeout()); },
      0);
  ASSERT_FALSE(r.has_value());
  EXPECT_STATUS(r.error(), 5, 4, 0, 1);
}

// A result that the operation produced after its time-out fired, before it could be dropped, is
// the caller's result: a frame or event already taken is never lost.
TEST_F(TransportRuntimeTest, ResultCompletedAsTheTimeOutFiresIsKept) {
  auto r = run_async_mapped(
      transport_runtime(), [] { return uninterruptible_wait(200ms, 42); }, 5);
  ASSERT_TRUE(r.has_value()) << status_text(r.error());
  EXPECT_EQ(*r, 42);
}

// Called on a worker, a blocking wait would wait for work only the workers can run.
TEST_F(TransportRuntimeTest, BlockingCallOnAWorkerIsRefusedAtOnce) {
  auto rt = transport_runtime();
  std::promise<Mapped<int>> inner;
  rt->post([rt, &inner] {
    inner.set_value(run_async_mapped(
        rt, [] { return uninterruptible_wait(1ms, 1); }, 0));
  });
  auto future = inner.get_future();
  ASSERT_EQ(future.wait_for(test::scaled(10s)), std::future_status::ready);
  auto r = future.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_STATUS(r.error(), 3, 4, 0, 107);
}

// With both workers busy the task never starts; the caller still returns within a second of its
// time-out.
TEST_F(TransportRuntimeTest, CallerReturnsWhenBothWorkersAreBusy) {
  auto rt = transport_runtime();
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::latch blocked{2};
  };
  auto gate = std::make_shared<Gate>();  // the workers may wake after this test has returned
  for (int i = 0; i < 2; ++i) {
    rt->post([gate] {
      // Code that holds its worker says so first, as the policy callback's caller does: the
      // other worker is woken to take what is queued (here the second of these tasks).
      TransportRuntime::wake_other_worker();
      gate->blocked.count_down();
      std::unique_lock lock(gate->mutex);
      gate->cv.wait(lock, [&] { return gate->release; });
    });
  }
  gate->blocked.wait();
  const auto start = std::chrono::steady_clock::now();
  auto r = run_async_mapped(
      rt, [] { return uninterruptible_wait(1ms, 1); }, 200);
  const auto waited = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(gate->mutex);
    gate->release = true;
  }
  gate->cv.notify_all();
  ASSERT_FALSE(r.has_value());
  EXPECT_STATUS(r.error(), 5, 4, 0, 1);
  EXPECT_GE(waited, 200ms);
  // The workers stay blocked until the call has returned: returning at all shows it did not wait
  // for them. The bound only reports a hang.
  EXPECT_LT(waited, test::scaled(5s));
}

// A task that started late (the workers were busy) would run past the moment its caller gave up;
// the caller's giving up cancels it there instead of leaving it to its own, later time-out.
TEST_F(TransportRuntimeTest, CallerThatGivesUpCancelsItsRunningTask) {
  auto rt = transport_runtime();
  std::latch blocked{2};
  for (int i = 0; i < 2; ++i) {
    rt->post([&blocked] {
      TransportRuntime::wake_other_worker();
      blocked.count_down();
      std::this_thread::sleep_for(3500ms);
    });
  }
  blocked.wait();
  // How long the task ran, measured by the task itself.
  using Duration = std::chrono::steady_clock::duration;
  auto ended = std::make_shared<std::promise<Duration>>();
  auto ran_for = ended->get_future();
  // The caller gives up 1 s after its 3 s time-out, at ~4 s; the task starts at ~3.5 s, so its own
  // time-out would fire only at ~6.5 s, 3 s after it started.
  auto r = run_async_mapped(
      rt,
      [ended]() -> Task<Result<int>> {
        struct Signal {
          std::shared_ptr<std::promise<Duration>> p;
          std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
          ~Signal() { p->set_value(std::chrono::steady_clock::now() - started); }
        } signal{ended};
        co_return co_await endless_wait();
      },
      3000);
  ASSERT_FALSE(r.has_value());
  EXPECT_STATUS(r.error(), 5, 4, 0, 1);
  ended.reset();
  ASSERT_EQ(ran_for.wait_for(test::scaled(10s)), std::future_status::ready);
  std::optional<Duration> ran;
  try {
    ran = ran_for.get();
  } catch (const std::future_error&) {
    // On a machine too busy to start the task before its caller gave up, the task was dropped
    // unstarted: nothing ran past the caller either.
  }
  if (ran) {
    EXPECT_LT(*ran, 3s) << "the task ran until its own time-out";
  }
}

TEST_F(TransportRuntimeTest, ShutdownDropsAWaitingCallPromptly) {
  auto rt = transport_runtime();
  auto waiting = std::async(std::launch::async, [rt] {
    return run_async_mapped(
        rt, [] { return endless_wait(); }, 600'000);
  });
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  transport_runtime_shutdown();
  ASSERT_EQ(waiting.wait_for(test::scaled(10s)), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_STATUS(r.error(), 0xFFFF, 4, 0, 1);
  // Well before the call's ten-minute deadline, however slow the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5min);
  // The next call builds a new run time and works.
  auto next = transport_runtime();
  EXPECT_NE(next, rt);
  auto ok = run_async_mapped(
      next, [] { return uninterruptible_wait(1ms, 7); }, 0);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);
}

TEST_F(TransportRuntimeTest, CallOnAStoppedRunTimeReportsItsTaskLost) {
  auto rt = transport_runtime();
  transport_runtime_shutdown();
  auto r = run_async_mapped(
      rt, [] { return uninterruptible_wait(1ms, 1); }, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_STATUS(r.error(), 0xFFFF, 4, 0, 1);
}

// A call may reach a run time that another thread is shutting down, with nothing ordering the
// two: the call makes its strand while the last worker shuts the context down. The flag is relaxed
// on purpose, so that the race detector sees the two threads unordered, as callers are.
TEST_F(TransportRuntimeTest, CallRacingTheShutdownOfItsRunTimeIsLostCleanly) {
  auto rt = transport_runtime();
  std::atomic<bool> stopped{false};
  std::thread stopper([&stopped] {
    transport_runtime_shutdown();
    stopped.store(true, std::memory_order_relaxed);
  });
  while (!stopped.load(std::memory_order_relaxed)) std::this_thread::yield();
  auto r = run_async_mapped(
      rt, [] { return uninterruptible_wait(1ms, 1); }, 0);
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_STATUS(r.error(), 0xFFFF, 4, 0, 1);
}

// Calls on many threads while other threads shut the run time down again and again: each call
// either runs or reports its task lost, none hangs, and after the last shutdown the next call
// builds a run time that works.
TEST_F(TransportRuntimeTest, ShutdownsRacingCallsOnManyThreadsLoseOnlyTheirTasks) {
  constexpr int kCallers = 6;
  constexpr int kCallsEach = 40;
  std::atomic<int> odd{0};
  std::atomic<int> ran{0};
  std::atomic<bool> calling{true};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        auto r = run_async_mapped(
            transport_runtime(), [v = t * 1000 + i] { return uninterruptible_wait(0ms, v); }, 0);
        if (r.has_value()) {
          odd += *r != t * 1000 + i;
          ++ran;
        } else {
          odd += !(r.error() == kStatusTaskLost);
        }
      }
    });
  }
  std::vector<std::thread> stoppers;
  for (int t = 0; t < 2; ++t) {
    stoppers.emplace_back([&] {
      while (calling.load()) {
        transport_runtime_shutdown();
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  for (auto& c : callers) c.join();
  calling = false;
  for (auto& s : stoppers) s.join();
  EXPECT_EQ(odd.load(), 0);
  auto after = run_async_mapped(
      transport_runtime(), [] { return uninterruptible_wait(1ms, 9); }, 0);
  ASSERT_TRUE(after.has_value()) << status_text(after.error());
  EXPECT_EQ(*after, 9);
}

// The first callers after a shutdown, all at once, share the one run time built for them.
TEST_F(TransportRuntimeTest, FirstCallsAfterAShutdownShareOneNewRunTime) {
  auto old = transport_runtime();
  transport_runtime_shutdown();
  constexpr int kThreads = 8;
  std::latch start{kThreads};
  std::vector<RuntimeRef> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[static_cast<std::size_t>(t)] = transport_runtime();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& rt : seen) {
    EXPECT_EQ(rt, seen.front());
    EXPECT_NE(rt, old);
  }
  EXPECT_EQ(seen.front(), transport_runtime());
}

// A post racing the last worker's exit is refused or dropped with the rest of the queue: nothing
// it carries is left behind in the stopped context.
TEST_F(TransportRuntimeTest, PostsRacingTheStopAreRunRefusedOrDropped) {
  for (int round = 0; round < 20; ++round) {
    auto rt = transport_runtime();
    auto token = std::make_shared<int>(0);
    std::atomic<bool> posting{true};
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t) {
      posters.emplace_back([&, rt] {
        while (posting.load()) {
          if (!rt->post([token] {})) break;
        }
      });
    }
    std::this_thread::sleep_for(1ms);
    transport_runtime_shutdown();
    posting = false;
    for (auto& p : posters) p.join();
    EXPECT_EQ(token.use_count(), 1) << "round " << round;
  }
}

// A host thread may drop the last reference to an object whose destructor posts to one of the run
// time's strands (a listener or a connection closing) just as a shutdown drops the run time's
// tasks, which walks the strands without a lock: the posts go in before the drop or after it,
// never during it, and whatever they queued is gone with the run time.
TEST_F(TransportRuntimeTest, ObjectsDroppedDuringTheShutdownPostOutsideItsDrop) {
  struct Poster {
    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::shared_ptr<int> token;
    ~Poster() {
      for (int i = 0; i < 64; ++i) boost::asio::post(strand, [t = token] {});
    }
  };
  for (int round = 0; round < 30; ++round) {
    auto token = std::make_shared<int>(0);
    {
      auto rt = transport_runtime();
      std::vector<std::shared_ptr<Poster>> objects;
      for (int i = 0; i < 16; ++i) {
        objects.push_back(pin_to_runtime(
            rt, std::make_shared<Poster>(boost::asio::make_strand(rt->executor()), token)));
      }
      rt.reset();
      std::latch go(2);
      std::thread shutdown([&] {
        go.arrive_and_wait();
        transport_runtime_shutdown();
      });
      go.arrive_and_wait();
      objects.clear();
      shutdown.join();
    }
    EXPECT_EQ(token.use_count(), 1) << "round " << round;
  }
}

TEST_F(TransportRuntimeTest, ShutdownTwiceAndWithoutARunTimeSucceeds) {
  transport_runtime_shutdown();
  transport_runtime_shutdown();
  auto r = run_async_mapped(
      transport_runtime(), [] { return uninterruptible_wait(1ms, 3); }, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 3);
}

// A worker cannot join itself: the shutdown there hands the stopping to another thread.
TEST_F(TransportRuntimeTest, ShutdownOnAWorkerReturnsAndTheNextCallWorks) {
  auto rt = transport_runtime();
  std::promise<void> done;
  rt->post([&done] {
    transport_runtime_shutdown();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(test::scaled(10s)), std::future_status::ready);
  auto next = transport_runtime();
  EXPECT_NE(next, rt);
  auto r = run_async_mapped(
      next, [] { return uninterruptible_wait(1ms, 5); }, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);
}

// An object made on a run time that was shut down meanwhile never enters the emptied store.
TEST_F(TransportRuntimeTest, ObjectMadeOnAStoppedRunTimeIsRefused) {
  auto rt = transport_runtime();
  auto pair = test::MemoryTransport::make_pair();
  auto connection = wrap_connection(rt, std::move(pair.first), 1024);
  transport_runtime_shutdown();
  auto handle = insert_resource(kKindTransportConnection, std::move(connection), rt->epoch());
  ASSERT_FALSE(handle.has_value());
  EXPECT_STATUS(handle.error(), 0xFFFF, 4, 0, 1);
  // One made on the new run time is stored.
  auto fresh_rt = transport_runtime();
  auto fresh = wrap_connection(fresh_rt, std::move(pair.second), 1024);
  EXPECT_TRUE(
      insert_resource(kKindTransportConnection, std::move(fresh), fresh_rt->epoch()).has_value());
}

TEST_F(TransportRuntimeTest, RoleTaskRunsUntilAborted) {
  std::atomic<bool> started{false};
  auto handle = spawn_role_task([&started]() -> Task<void> {
    started = true;
    auto r = co_await endless_wait();
    (void)r;
  });
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(10s);
  while (!started && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started);
  EXPECT_FALSE(handle.finished());
  handle.abort();
  while (!handle.finished() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(handle.finished());
}

}  // namespace
}  // namespace qorv::ffi
