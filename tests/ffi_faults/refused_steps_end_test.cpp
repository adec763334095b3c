// The race under refused allocations. Each race is run with the n-th allocation of the thread that
// runs it refused, n = 0, 1, 2, ... until a run refuses nothing, on an io_context of the test's own
// thread, so that every allocation of the race is refused in turn. Every run must end: the race
// completes (with its value or the refusal), and the io_context then runs out of work, which it
// does only when no coroutine was left waiting for good.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <utility>

#include "ffi_faults/failing_allocator.hpp"
#include "runtime/async/parked.hpp"
#include "runtime/async/queue.hpp"
#include "runtime/async/race.hpp"

namespace qorv::test {
namespace {

using runtime::Task;

constexpr std::size_t kMostAllocations = 2000;

// Runs the handlers of `context` until none is ready, as a loop of the run time does: resumptions
// that could not be queued for want of memory are queued again before each pass, and an exception
// that leaves a handler (the run time's threads count those and go on) does not stop it. True when
// the context ran out of work.
bool settle(boost::asio::io_context& context) {
  if (context.stopped()) context.restart();
  for (;;) {
    runtime::async::retry_stalled_wakes(context);
    try {
      if (context.poll() == 0) break;
    } catch (...) {
    }
  }
  return context.stopped();
}

// True for the exceptions a refused allocation leaves as: std::bad_alloc, or the error code
// no_memory of a wait that could not be set up.
bool is_refusal(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::no_memory;
  } catch (...) {
    return false;
  }
}

// How a coroutine spawned by the test ended, if it did.
template <class T>
struct Outcome {
  bool done = false;
  std::exception_ptr error;
  std::optional<T> value;

  // Spawns `task` on `context` (nothing of it runs before the context does).
  void spawn(boost::asio::io_context& context, Task<T> task) {
    boost::asio::co_spawn(context, std::move(task), [this](std::exception_ptr e, T v) {
      done = true;
      error = e;
      if (!e) value.emplace(std::move(v));
    });
  }
};

// ---- the race ----

Task<int> at_once(int value) { co_return value; }

// Waits for an item nobody sends: it ends when it is cancelled.
Task<int> until_cancelled(runtime::async::QueueReceiver<int>& items) {
  auto item = co_await items.receive();
  co_return item.value_or(-1);
}

// Races of an operation that finishes at once and one that waits until it is cancelled, in both
// orders, and of two that finish at once: every refusal completes the race, with both sides ended.
TEST(RaceRefusal, EveryRefusedRaceCompletes) {
  struct Case {
    const char* name;
    std::function<Task<runtime::async::RaceResult<int, int>>(runtime::async::QueueReceiver<int>&)>
        race;
    std::optional<int> first;
    std::optional<int> second;
  };
  const Case cases[] = {
      {"the waiting side preferred",
       [](auto& items) { return runtime::async::race(until_cancelled(items), at_once(7)); },
       std::nullopt, 7},
      {"the ready side preferred",
       [](auto& items) { return runtime::async::race(at_once(7), until_cancelled(items)); }, 7,
       std::nullopt},
      {"both ready", [](auto&) { return runtime::async::race(at_once(7), at_once(8)); }, 7,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t allowed = 0; allowed < kMostAllocations; ++allowed) {
      boost::asio::io_context here;
      auto [sender, items] = runtime::async::Queue<int>::make();
      Outcome<runtime::async::RaceResult<int, int>> raced;
      raced.spawn(here, c.race(items));
      bool refused = false;
      {
        FailingAllocations armed(allowed);
        settle(here);
        refused = armed.refused();
      }
      EXPECT_TRUE(raced.done) << "allocation " << allowed << ": the race never completed";
      EXPECT_TRUE(!raced.error || is_refusal(raced.error)) << "allocation " << allowed;
      EXPECT_TRUE(settle(here)) << "allocation " << allowed << ": a side still waits";
      EXPECT_FALSE(items.receive_pending()) << "allocation " << allowed;
      if (!refused) {
        ASSERT_TRUE(raced.value.has_value());
        EXPECT_EQ(raced.value->first, c.first);
        EXPECT_EQ(raced.value->second, c.second);
        break;
      }
      if (::testing::Test::HasFailure()) return;
      if (allowed + 1 == kMostAllocations) ADD_FAILURE() << "the race never ran through";
    }
  }
}

}  // namespace
}  // namespace qorv::test
