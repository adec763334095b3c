// Lifetimes of the C interface's role objects across a run-time shutdown, and the check that ties
// a stored session to the connection object it was opened on.
#include "ffi/role_objects.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "ffi/ffi_test_support.hpp"
#include "ffi/handle_store.hpp"
#include "ffi/transport_runtime.hpp"
#include "runtime/async/async_mutex.hpp"

namespace qorv::ffi {
namespace {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using namespace std::chrono_literals;

// A strand reaches into its io_context's strand service when it is destroyed. An object holding
// one, pinned to its run time, may be dropped after a shutdown let the run time go: the run time
// then goes after it. Without the pin, AddressSanitizer reports a use after free here.
TEST(PinToRuntimeTest, AnObjectHoldingAStrandIsDroppedBeforeItsRunTime) {
  std::shared_ptr<Strand> pinned;
  {
    RuntimeRef runtime = transport_runtime();
    pinned = pin_to_runtime(runtime, std::make_shared<Strand>(runtime->executor()));
  }
  transport_runtime_shutdown();
  std::weak_ptr<Strand> watch = pinned;
  pinned.reset();
  EXPECT_TRUE(watch.expired());
}

// A session is stored only under the connection whose object it was opened on: not when that
// connection went meanwhile, and not when a new connection now stands under the same handle.
TEST(InsertSessionTest, RefusesASessionWhoseConnectionIsGoneOrReplaced) {
  const QorvHandle connection = make_handle(QORV_HANDLE_CONNECTION, 9101, 1);
  const QorvHandle session = make_handle(QORV_HANDLE_SESSION, 9102, 1);
  auto opened_on = std::make_shared<int>(1);
  auto replacement = std::make_shared<int>(2);
  struct Case {
    const char* name;
    std::shared_ptr<int> stored;  // the connection entry's object, or none
    bool accepted;
  };
  const Case cases[] = {
      {"same connection", opened_on, true},
      {"connection gone", nullptr, false},
      {"connection replaced", replacement, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = handle_store();
    if (c.stored) {
      ASSERT_TRUE(
          is_ok(store->insert(connection, ConnectionResource{QorvFfiRole::Server, c.stored})));
    }
    auto cell = std::make_shared<ServerSessionCell>(opened_on, runtime::QorvServerSession());
    const QorvFfiStatus inserted = insert_session(*store, session, cell, connection);
    if (c.accepted) {
      EXPECT_STATUS(inserted, 0, 0, 0, 0);
    } else {
      EXPECT_STATUS(inserted, 2, 5, 0, 1);
    }
    (void)store->remove(session, QORV_HANDLE_SESSION);
    (void)store->remove(connection, QORV_HANDLE_CONNECTION);
  }
}

// A call queued behind another on a session's lock when the run time is shut down gets the lock
// only once the shutdown has ended the call ahead of it. It must then do nothing (a send would put
// a frame on a connection being dropped) and report the lost task, not run and succeed.
TEST(RunOnSessionTest, ACallQueuedOnTheLockDuringAShutdownDoesNothing) {
  struct Cell {
    runtime::async::AsyncMutex lock;
  };
  auto cell = std::make_shared<Cell>();
  auto ahead = cell->lock.try_lock();  // the call ahead, an event wait say
  ASSERT_TRUE(ahead.has_value());
  std::atomic<bool> ran{false};
  auto queued = std::async(std::launch::async, [&] {
    return run_on_session(
        cell,
        [&ran](Cell&) -> runtime::Task<runtime::Result<int>> {
          ran = true;
          co_return 1;
        },
        10'000);
  });
  // Long enough for the call to queue on the lock; it is served in turn whenever it got there.
  std::this_thread::sleep_for(50ms);
  transport_runtime_shutdown();
  ahead.reset();
  auto r = queued.get();
  EXPECT_FALSE(ran.load());
  ASSERT_FALSE(r.has_value());
  EXPECT_STATUS(r.error(), 0xFFFF, 4, 0, 1);
}

}  // namespace
}  // namespace qorv::ffi
