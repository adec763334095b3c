// The connection driver and the race under refused allocations. Each step is run with the n-th
// allocation of the thread that runs it refused, n = 0, 1, 2, ... until a run refuses nothing, on
// an io_context of the test's own thread, so that every allocation of the step is refused in turn.
// Every run must end: the step completes (with its value, an error or an exception), a step after
// it completes too (so a connection that lives on still works, and one that was ended says so), and
// once the test lets everything go the io_context runs out of work, which it does only when no
// coroutine was left waiting for good.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "ffi_faults/failing_allocator.hpp"
#include "runtime/async/parked.hpp"
#include "runtime/async/queue.hpp"
#include "runtime/async/race.hpp"
#include "runtime/multiplex.hpp"
#include "support/memory_transport.hpp"
#include "support/poll_through_refusals.hpp"
#include "support/scripted_peer.hpp"

namespace qorv::test {
namespace {

using runtime::Result;
using runtime::Task;

constexpr std::size_t kMostAllocations = 2000;

// Runs the handlers of `context` until none is ready, as a host's run loop does (see
// `poll_through_refusals`). True when the context ran out of work.
bool settle(boost::asio::io_context& context) {
  poll_through_refusals(context, [] {});
  return context.stopped();
}

using runtime::async::detail::is_refused_allocation;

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

// ---- the connection driver ----

runtime::RuntimePacket probe(std::uint32_t frame_id) {
  return make_frame(MessageType::TransportProbe, runtime::Bytes(8, 1), {}, 0, frame_id);
}

// A client connection over one end of an in-memory pair, its driver on `here`. The in-memory
// transport takes no write at once, so every write goes through the driver's write lane and its
// writer.
struct DriverOnThisThread {
  DriverOnThisThread() {
    auto [mine, theirs] = MemoryTransport::make_pair();
    peer = std::move(theirs);
    connection.emplace(std::move(mine), runtime::ConnectionSide::Client);
  }

  void start() { boost::asio::co_spawn(here, connection->ensure_started(), boost::asio::detached); }

  // Writes one frame with nothing refused: it must complete, written or failed.
  void write_after(std::size_t refused_at) {
    Outcome<Result<void>> later;
    later.spawn(here, connection->write_packet(probe(2)));
    settle(here);
    EXPECT_TRUE(later.done) << "allocation " << refused_at << ": a later write never completed";
    EXPECT_FALSE(later.error) << "allocation " << refused_at;
  }

  // Lets the connection go: the driver ends, and nothing may be left waiting.
  void finish(std::size_t refused_at) {
    connection.reset();
    EXPECT_TRUE(settle(here)) << "allocation " << refused_at
                              << ": something still waits after the connection was let go";
  }

  boost::asio::io_context here;
  std::unique_ptr<MemoryTransport> peer;
  std::optional<runtime::MultiplexedConnection> connection;
};

// The frame the peer received, if any.
std::optional<runtime::RuntimePacket> received(MemoryTransport& peer) {
  auto next = peer.try_read_packet();
  if (!next) return std::nullopt;
  return std::move(*next);
}

// A write the driver takes on while it waits for a frame and hands to its writer: a refusal
// anywhere on the way, in the writer included, ends the write, and a connection it ended fails the
// next write rather than leaving it waiting. Two frames: one the driver only passes on, and a
// SESSION_OPEN_ACK, whose session id the driver also records as announced as it takes the write.
TEST(DriverRefusal, EveryRefusedWriteEnds) {
  struct Case {
    const char* name;
    runtime::RuntimePacket frame;
  };
  const Case cases[] = {
      {"a probe", probe(1)},
      {"an open's acknowledgement",
       make_frame(MessageType::SessionOpenAck, runtime::Bytes(8, 1), {}, 5, 1)},
  };
  for (const Case& w : cases) {
    SCOPED_TRACE(w.name);
    for (std::size_t allowed = 0; allowed < kMostAllocations; ++allowed) {
      DriverOnThisThread c;
      c.start();
      ASSERT_FALSE(settle(c.here));
      Outcome<Result<void>> write;
      write.spawn(c.here, c.connection->write_packet(w.frame));
      bool refused = false;
      {
        FailingAllocations armed(allowed);
        settle(c.here);
        refused = armed.refused();
      }
      EXPECT_TRUE(write.done) << "allocation " << allowed << ": the write never completed";
      EXPECT_TRUE(!write.error || is_refused_allocation(write.error)) << "allocation " << allowed;
      if (!refused) {
        ASSERT_TRUE(write.value && write.value->has_value());
        auto frame = received(*c.peer);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->header.message_type, w.frame.header.message_type);
      }
      c.write_after(allowed);
      c.finish(allowed);
      if (::testing::Test::HasFailure()) return;
      if (!refused) break;
      if (allowed + 1 == kMostAllocations) ADD_FAILURE() << "the write never ran through";
    }
  }
}

// The driver's start: a refusal leaves either a driver that works or none at all, and nothing of
// a driver that failed to start (its writer) left running.
TEST(DriverRefusal, EveryRefusedStartLeavesNothingRunning) {
  for (std::size_t allowed = 0; allowed < kMostAllocations; ++allowed) {
    DriverOnThisThread c;
    c.start();
    bool refused = false;
    {
      FailingAllocations armed(allowed);
      settle(c.here);
      refused = armed.refused();
    }
    c.write_after(allowed);
    if (!refused) {
      auto frame = received(*c.peer);
      ASSERT_TRUE(frame.has_value());
      EXPECT_EQ(frame->header.frame_id, 2u);
    }
    c.finish(allowed);
    if (!refused || ::testing::Test::HasFailure()) return;
  }
  ADD_FAILURE() << "the start never ran through";
}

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
      EXPECT_TRUE(!raced.error || is_refused_allocation(raced.error)) << "allocation " << allowed;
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
