// Waking a parked coroutine with no memory left. A waiter resumed with an error (a receive or a
// lock abandoned) is run with every allocation refused in turn, from the call that completes it
// until the context has run out of ready handlers: a refusal may fail the waiter (it ends with an
// exception), never destroy the waiting coroutine without resuming it. And a resumption its
// executor refuses to queue is queued again later, never dropped.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "ffi_faults/failing_allocator.hpp"
#include "runtime/async/async_mutex.hpp"
#include "runtime/async/parked.hpp"
#include "runtime/async/queue.hpp"

namespace qorv {
namespace {

namespace asio = boost::asio;
using test::FailingAllocations;

// How a waiter ended.
struct Outcome {
  bool ended = false;
  bool vanished = false;  // destroyed before its end
  std::optional<int> value;
  boost::system::error_code failure;
};

// Runs `wait` to its end and notes how it ended, its destruction before its end included.
runtime::Task<void> watch(std::function<runtime::Task<int>()> wait,
                          std::shared_ptr<Outcome> outcome) {
  struct Ended {
    Outcome& outcome;
    bool reached = false;
    ~Ended() {
      outcome.ended = true;
      outcome.vanished = !reached;
    }
  } ended{*outcome};
  try {
    outcome->value = co_await wait();
  } catch (const std::bad_alloc&) {
    outcome->failure = asio::error::no_memory;
  } catch (const boost::system::system_error& e) {
    outcome->failure = e.code();
  }
  ended.reached = true;
}

// A receive of one item, -1 for the end of the queue. `keep` keeps what the road needs alive.
runtime::Task<int> receive_one(std::shared_ptr<runtime::async::QueueReceiver<int>> receiver,
                               std::shared_ptr<void> keep) {
  auto got = co_await receiver->receive();
  (void)keep;
  co_return got.value_or(-1);
}

// As receive_one, resuming on `on`.
runtime::Task<int> receive_one_on(std::shared_ptr<runtime::async::QueueReceiver<int>> receiver,
                                  asio::any_io_executor on) {
  auto got = co_await receiver->receive(std::move(on));
  co_return got.value_or(-1);
}

// Takes the mutex while `held` holds it: waits until the holder lets go.
runtime::Task<int> lock_after_holder(
    std::shared_ptr<runtime::async::AsyncMutex> mutex,
    std::shared_ptr<std::optional<runtime::async::AsyncMutex::Guard>> held) {
  *held = co_await mutex->lock();
  auto guard = co_await mutex->lock();
  co_return 3;
}

// One road: parks a waiter, then `complete` resumes it; `value` and `failure` are what the waiter
// ends with when nothing is refused.
struct Road {
  const char* name;
  bool on_strand;
  // Sets up the primitive and returns the waiter's wait and the completing call.
  std::function<void(std::function<runtime::Task<int>()>& wait, std::function<void()>& complete,
                     asio::cancellation_signal& signal)>
      make;
  std::optional<int> value;
  boost::system::error_code failure;
};

// Returns how many runs had an allocation refused.
std::size_t run_road(const Road& road) {
  bool went_through = false;
  std::size_t n = 0;
  for (; !went_through && n < 200; ++n) {
    SCOPED_TRACE(std::string(road.name) + ", allocation " + std::to_string(n) + " refused");
    asio::io_context io;
    std::function<runtime::Task<int>()> wait;
    std::function<void()> complete;
    asio::cancellation_signal signal;
    road.make(wait, complete, signal);
    auto outcome = std::make_shared<Outcome>();
    // A strand of the context's own executor is too big to sit inside an any_io_executor, so
    // queueing a resumption on it allocates.
    auto executor = road.on_strand ? asio::any_io_executor(asio::make_strand(io.get_executor()))
                                   : asio::any_io_executor(io.get_executor());
    asio::co_spawn(executor, watch(wait, outcome),
                   asio::bind_cancellation_slot(signal.slot(), asio::detached));
    io.poll();
    EXPECT_FALSE(outcome->ended) << "the waiter parks";
    {
      FailingAllocations armed(n);
      EXPECT_NO_THROW(complete());
      for (;;) {
        try {
          if (io.poll() == 0) break;
        } catch (const std::bad_alloc&) {
          ADD_FAILURE() << "a refusal left the context's loop";
        }
      }
      went_through = !armed.refused();
    }
    // The loop asks for refused resumptions again, as a host's run loop does.
    for (int turn = 0; turn < 3 && !outcome->ended; ++turn) {
      runtime::async::retry_stalled_wakes(io);
      io.poll();
    }
    EXPECT_TRUE(outcome->ended) << "the waiter resumes";
    EXPECT_FALSE(outcome->vanished) << "the waiter ends with a result or an exception";
    if (went_through || outcome->failure != asio::error::no_memory) {
      EXPECT_EQ(outcome->value, road.value);
      EXPECT_EQ(outcome->failure, road.failure);
    }
  }
  EXPECT_TRUE(went_through) << "some run refuses nothing";
  return n - 1;
}

const Road kRoads[] = {
    {"receive cancelled", true,
     [](auto& wait, auto& complete, auto& signal) {
       auto [sender, receiver] = runtime::async::Queue<int>::make();
       auto r = std::make_shared<runtime::async::QueueReceiver<int>>(std::move(receiver));
       auto s = std::make_shared<runtime::async::QueueSender<int>>(std::move(sender));
       wait = [r, s] { return receive_one(r, s); };
       complete = [&signal] { signal.emit(asio::cancellation_type::terminal); };
     },
     std::nullopt, asio::error::operation_aborted},
    {"lock cancelled", true,
     [](auto& wait, auto& complete, auto& signal) {
       auto mutex = std::make_shared<runtime::async::AsyncMutex>();
       auto held = std::make_shared<std::optional<runtime::async::AsyncMutex::Guard>>();
       wait = [mutex, held] { return lock_after_holder(mutex, held); };
       complete = [&signal] { signal.emit(asio::cancellation_type::terminal); };
     },
     std::nullopt, asio::error::operation_aborted},
};

TEST(WakeRefusal, AWaiterIsNeverLostForWantOfMemory) {
  for (const Road& road : kRoads) {
    const std::size_t refused = run_road(road);
    // Resuming a waiter with an error allocates (the error's message): the sweep reaches it.
    EXPECT_GT(refused, 0u) << road.name;
  }
}

// An executor that refuses, on demand, to queue work, as Asio does when it has no memory for the
// handler: its queue is the io_context's.
struct RefusingExecutor {
  asio::io_context* io;
  std::shared_ptr<int> refusals;  // how many of the next queueings to refuse

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *io; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  RefusingExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F f) const {
    if (*refusals > 0) {
      --*refusals;
      throw std::bad_alloc();
    }
    asio::post(io->get_executor(), std::move(f));
  }
  bool operator==(const RefusingExecutor&) const noexcept = default;
};

// A waiter whose resumption cannot be queued keeps waiting with its value, and resumes with it once
// its context's loop asks for refused resumptions again; a wait or a completion on the same
// context asks too.
TEST(WakeRefusal, AResumptionRefusedIsQueuedAgain) {
  enum class Retry { Loop, Completion, Wait };
  for (Retry retry : {Retry::Loop, Retry::Completion, Retry::Wait}) {
    SCOPED_TRACE(static_cast<int>(retry));
    asio::io_context io;
    auto refusals = std::make_shared<int>(0);
    const asio::any_io_executor refusing(RefusingExecutor{&io, refusals});
    auto [sender, receiver] = runtime::async::Queue<int>::make();
    auto r = std::make_shared<runtime::async::QueueReceiver<int>>(std::move(receiver));
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(io, watch([r, refusing] { return receive_one_on(r, refusing); }, outcome),
                   asio::detached);
    io.poll();
    ASSERT_FALSE(outcome->ended);

    *refusals = 1;
    EXPECT_EQ(sender.send(7), runtime::async::SendStatus::Sent);
    io.poll();
    EXPECT_FALSE(outcome->ended) << "nothing queued its resumption yet";

    // What asks for the refused resumption again.
    auto [other_sender, other_receiver] = runtime::async::Queue<int>::make();
    auto other = std::make_shared<runtime::async::QueueReceiver<int>>(std::move(other_receiver));
    auto other_outcome = std::make_shared<Outcome>();
    switch (retry) {
      case Retry::Loop:
        runtime::async::retry_stalled_wakes(io);
        break;
      case Retry::Completion:
        asio::co_spawn(io, watch([other] { return receive_one(other, nullptr); }, other_outcome),
                       asio::detached);
        io.poll();
        other_sender.send(1);
        break;
      case Retry::Wait:
        asio::co_spawn(io, watch([other] { return receive_one(other, nullptr); }, other_outcome),
                       asio::detached);
        break;
    }
    io.poll();
    ASSERT_TRUE(outcome->ended);
    EXPECT_FALSE(outcome->vanished);
    EXPECT_EQ(outcome->value, 7);
    other_sender.reset();
    io.poll();
  }
}

}  // namespace
}  // namespace qorv
