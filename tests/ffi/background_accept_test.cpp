// The background accept's state machine on its own: the wait's deadline, the retry rule, a task
// that faults, and release while a task accepts.
#include "ffi/ffi_test_support.hpp"
#include "ffi/background_accept.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace qorv::ffi {
namespace {

namespace asio = boost::asio;
using runtime::QorvServerSession;
using runtime::Result;
using runtime::RuntimeError;
using runtime::Task;
using namespace std::chrono_literals;

using testing::status_text;

Task<Result<QorvServerSession>> never_accepts() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
  co_return QorvServerSession();
}

class BackgroundAcceptTest : public ::testing::Test {
 protected:
  void TearDown() override { transport_runtime_shutdown(); }
};

// A wake-up that changes nothing (as a spurious one does) must not end the wait early with
// "still pending": the wait runs to its deadline.
TEST_F(BackgroundAcceptTest, WaitRunsToItsDeadlineThroughWakeUpsThatChangeNothing) {
  auto accept = std::make_shared<QorvFfiServerAcceptRuntime>();
  std::atomic<bool> waiting{true};
  std::thread poker([&] {
    while (waiting.load()) {
      accept->shared()->changed.notify_all();
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  const QorvFfiStatus status = accept->wait(400);
  const auto waited = std::chrono::steady_clock::now() - started;
  waiting = false;
  poker.join();
  EXPECT_STATUS(status, 5, 4, 0, 160);
  EXPECT_GE(waited, 390ms);
}

// Failures of one connection are retried at once; the first other failure is published.
TEST_F(BackgroundAcceptTest, RetriesConnectionFailuresAndPublishesTheFirstOtherFailure) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  QorvFfiServerAcceptRuntime::AcceptSource source;
  source.accept = [calls]() -> Task<Result<QorvServerSession>> {
    const int n = calls->fetch_add(1);
    if (n == 0) co_return unexpected(RuntimeError::unexpected_message("bad hello"));
    if (n == 1)
      co_return unexpected(
          RuntimeError::transport_closed(runtime::RuntimeTransportKind::Quic, "peer went away"));
    co_return unexpected(RuntimeError::internal("listener broke"));
  };
  source.listener_set_closed = [] { return false; };
  auto accept = QorvFfiServerAcceptRuntime::start_with(std::move(source));
  const QorvFfiStatus status = accept->wait(10'000);
  EXPECT_EQ(status, status_from_runtime_error(RuntimeError::internal("listener broke")));
  EXPECT_EQ(calls->load(), 3);
  EXPECT_EQ(accept->state(), QorvFfiServerAcceptState::Failed);
  accept->release();
}

// Once the listener set is closed, even a connection failure ends the accept.
TEST_F(BackgroundAcceptTest, DoesNotRetryOnceTheListenerSetIsClosed) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  QorvFfiServerAcceptRuntime::AcceptSource source;
  source.accept = [calls]() -> Task<Result<QorvServerSession>> {
    calls->fetch_add(1);
    co_return unexpected(RuntimeError::unexpected_message("bad hello"));
  };
  source.listener_set_closed = [] { return true; };
  auto accept = QorvFfiServerAcceptRuntime::start_with(std::move(source));
  EXPECT_EQ(accept->wait(10'000),
            status_from_runtime_error(RuntimeError::unexpected_message("bad hello")));
  EXPECT_EQ(calls->load(), 1);
}

// A task that faults publishes Failed {0xFFFF, 4, 0, 1}: waits return it at once instead of
// "still pending" until their deadline, every time.
TEST_F(BackgroundAcceptTest, ATaskThatFaultsPublishesFailed) {
  QorvFfiServerAcceptRuntime::AcceptSource source;
  source.accept = []() -> Task<Result<QorvServerSession>> {
    throw std::runtime_error("fault inside the accept");
    co_return QorvServerSession();
  };
  source.listener_set_closed = [] { return false; };
  auto accept = QorvFfiServerAcceptRuntime::start_with(std::move(source));
  // Well before the ten-minute deadline, however slow the machine.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_STATUS(accept->wait(600'000), 0xFFFF, 4, 0, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5min);
  EXPECT_STATUS(accept->wait(600'000), 0xFFFF, 4, 0, 1);
  auto claimed = accept->claim();
  ASSERT_FALSE(claimed.has_value());
  EXPECT_STATUS(claimed.error(), 0xFFFF, 4, 0, 1);
}

// Release wakes a waiter at once and aborts the task; the state then answers 161 / 162.
TEST_F(BackgroundAcceptTest, ReleaseWakesAWaiterAndAbortsTheTask) {
  QorvFfiServerAcceptRuntime::AcceptSource source;
  source.accept = [] { return never_accepts(); };
  source.listener_set_closed = [] { return false; };
  auto accept = QorvFfiServerAcceptRuntime::start_with(std::move(source));
  QorvFfiStatus waited{};
  std::thread waiter([&] { waited = accept->wait(600'000); });
  std::this_thread::sleep_for(50ms);
  const auto started = std::chrono::steady_clock::now();
  accept->release();
  waiter.join();
  // Well before the waiter's ten-minute deadline, however slow the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5min);
  EXPECT_STATUS(waited, 3, 5, 0, 161);
  auto claimed = accept->claim();
  ASSERT_FALSE(claimed.has_value());
  EXPECT_STATUS(claimed.error(), 3, 5, 0, 162);
  // The aborted task's own last word is dropped: the state stays Released.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(accept->state(), QorvFfiServerAcceptState::Released);
}

Task<Result<QorvServerSession>> accept_once(std::shared_ptr<runtime::QorvServer> server) {
  co_return co_await server->accept();
}

// A session an accept took for a caller who gave up meanwhile goes back to the server's queue;
// one the caller took does not.
TEST_F(BackgroundAcceptTest, AnAdmittedSessionNobodyTookGoesBackToTheServer) {
  auto server =
      runtime::QorvServer::from_bound_listeners({}, runtime::QorvServerConfig::defaults());
  { AdmittedSession dropped(QorvServerSession(), server); }
  {
    AdmittedSession taken(QorvServerSession(), server);
    (void)taken.take();
  }
  auto first = run_async_mapped(
      transport_runtime(), [server] { return accept_once(server); }, 5000);
  EXPECT_TRUE(first.has_value());
  // Nothing else is queued, and the server has no listener to take more from.
  auto second = run_async_mapped(
      transport_runtime(), [server] { return accept_once(server); }, 5000);
  EXPECT_FALSE(second.has_value());
}

}  // namespace
}  // namespace qorv::ffi
