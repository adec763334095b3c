// The policy bridge on its own: request ids, the completion's checks, the three denials, and what
// closing the server does to callbacks that are running or would start.
#include "ffi/server_policy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffi/ffi_test_support.hpp"
#include "ffi/transport_runtime.hpp"
#include "support/time_scale.hpp"

namespace qorv::ffi {
namespace {

using runtime::QorvServerPolicyDecision;
using runtime::Result;
using runtime::Task;
using namespace std::chrono_literals;

using testing::status_text;

// What the host's callback does; the test reads what it saw.
struct Host {
  std::int32_t result = 0;
  std::atomic<int> calls{0};
  std::atomic<std::uint64_t> last_id{0};
  std::promise<void> entered;
  std::shared_future<void> release;  // the callback waits for it when valid
  QorvFfiServerPolicy* close_from_inside = nullptr;
};

std::int32_t host_begin(void* user_data, std::uint64_t id, const std::uint8_t* record,
                        std::uint32_t len) {
  auto* host = static_cast<Host*>(user_data);
  EXPECT_NE(record, nullptr);
  EXPECT_EQ(len, 48u);
  host->last_id = id;
  if (host->calls.fetch_add(1) == 0) host->entered.set_value();
  if (host->release.valid()) host->release.wait();
  if (host->close_from_inside != nullptr) host->close_from_inside->finish_close();
  return host->result;
}

Task<Result<QorvServerPolicyDecision>> evaluate_on(std::shared_ptr<QorvFfiServerPolicy> policy) {
  SessionOpenMetadata open;
  open.profile_id = 1;
  co_return co_await policy->evaluate(open);
}

Mapped<QorvServerPolicyDecision> evaluate(std::shared_ptr<QorvFfiServerPolicy> policy) {
  return run_async_mapped(
      transport_runtime(), [policy] { return evaluate_on(policy); }, 10'000);
}

QorvServerPolicyDecision cancelled() {
  return QorvServerPolicyDecision{
      false, 0x10002, std::string("server policy request was cancelled before completion")};
}

QorvServerPolicyCompleteRequest completion(std::uint64_t id, std::uint8_t accept,
                                           std::uint32_t code, const std::uint8_t* reason = nullptr,
                                           std::uint32_t reason_len = 0) {
  QorvServerPolicyCompleteRequest r{};
  r.request_id = id;
  r.accept = accept;
  r.reject_code = code;
  r.reason = reason;
  r.reason_len = reason_len;
  return r;
}

// Waits until the evaluation has made its request and the callback returned.
void wait_pending(std::uint64_t id) {
  for (int i = 0; i < 2000 && !(id != 0 && pending_server_policy_requests() > 0); ++i) {
    std::this_thread::sleep_for(1ms);
  }
}

class ServerPolicyTest : public ::testing::Test {
 protected:
  void TearDown() override { transport_runtime_shutdown(); }
};

TEST_F(ServerPolicyTest, AHostDecisionReachesTheEvaluationUnchangedAndIdsCountUp) {
  Host host;
  auto first = std::make_shared<QorvFfiServerPolicy>(&host_begin, &host);
  auto second = std::make_shared<QorvFfiServerPolicy>(&host_begin, &host);
  const std::uint64_t next = peek_next_server_policy_request_id();

  auto allowed = std::async(std::launch::async, [&] { return evaluate(first); });
  while (host.calls.load() < 1) std::this_thread::sleep_for(1ms);
  wait_pending(host.last_id);
  EXPECT_EQ(host.last_id.load(), next);
  EXPECT_STATUS(complete_server_policy_request(completion(next, 1, 0)), 0, 0, 0, 0);
  auto a = allowed.get();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (QorvServerPolicyDecision{true, 0, std::nullopt}));
  EXPECT_STATUS(complete_server_policy_request(completion(next, 1, 0)), 3, 5, 0, 176);

  // Another server's request takes the next id; its reason's invalid byte becomes U+FFFD.
  auto denied = std::async(std::launch::async, [&] { return evaluate(second); });
  while (host.calls.load() < 2) std::this_thread::sleep_for(1ms);
  wait_pending(host.last_id);
  EXPECT_EQ(host.last_id.load(), next + 1);
  const std::uint8_t reason[] = {'a', 0xFF, 'b'};
  EXPECT_STATUS(complete_server_policy_request(completion(next + 1, 0, 7, reason, 3)), 0, 0, 0, 0);
  auto d = denied.get();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (QorvServerPolicyDecision{false, 7,
                                          std::string("a\xEF\xBF\xBD"
                                                      "b")}));
}

TEST_F(ServerPolicyTest, ACallbackFailureDeniesWithItsStatusAsAnUnsignedNumber) {
  Host host;
  host.result = -1;
  auto policy = std::make_shared<QorvFfiServerPolicy>(&host_begin, &host);
  auto d = evaluate(policy);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (QorvServerPolicyDecision{
                    false, 0x10002,
                    std::string("server policy begin callback failed with status 4294967295")}));
  EXPECT_STATUS(complete_server_policy_request(completion(host.last_id, 1, 0)), 3, 5, 0, 176);
}

// Every bad completion is refused with 175 and leaves the request pending; a reason is measured
// after invalid bytes are replaced, each by three bytes.
TEST_F(ServerPolicyTest, BadCompletionsAreRefusedAndLeaveTheRequestPending) {
  Host host;
  auto policy = std::make_shared<QorvFfiServerPolicy>(&host_begin, &host);
  auto pending = std::async(std::launch::async, [&] { return evaluate(policy); });
  while (host.calls.load() < 1) std::this_thread::sleep_for(1ms);
  wait_pending(host.last_id);
  const std::uint64_t id = host.last_id;

  const std::vector<std::uint8_t> long_text(4097, 'x');
  const std::vector<std::uint8_t> limit_text(4096, 'x');
  const std::vector<std::uint8_t> invalid(1366, 0xFF);  // 4,098 bytes once replaced
  struct Case {
    const char* what;
    QorvServerPolicyCompleteRequest request;
  };
  std::vector<Case> cases = {
      {"id 0", completion(0, 1, 0)},
      {"accept 2", completion(id, 2, 0)},
      {"allow with a code", completion(id, 1, 3)},
      {"deny without a code", completion(id, 0, 0)},
      {"reason null with a length", completion(id, 0, 7, nullptr, 4)},
      {"4,097-byte reason", completion(id, 0, 7, long_text.data(), 4097)},
      {"reason that grows past the limit", completion(id, 0, 7, invalid.data(), 1366)},
  };
  Case reserved{"reserved byte", completion(id, 1, 0)};
  reserved.request.reserved[1] = 1;
  cases.push_back(reserved);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_STATUS(complete_server_policy_request(c.request), 1, 0, 0, 175);
  }
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  EXPECT_STATUS(complete_server_policy_request(completion(id, 0, 9, limit_text.data(), 4096)), 0, 0,
                0, 0);
  auto d = pending.get();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->code, 9u);
  EXPECT_EQ(d->reason->size(), 4096u);
}

// After the server handle closed, an open is denied as cancelled and the host is not called:
// its user data may be gone.
TEST_F(ServerPolicyTest, AClosedPolicyDeniesWithoutCallingTheHost) {
  Host host;
  auto policy = std::make_shared<QorvFfiServerPolicy>(&host_begin, &host);
  policy->mark_closed();
  auto d = evaluate(policy);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, cancelled());
  EXPECT_EQ(host.calls.load(), 0);
}

// The server connection entry carries the policy as its close hook: closing the handle or
// shutting the run time down closes the policy.
TEST_F(ServerPolicyTest, ClosingTheServerHandleOrShuttingDownClosesThePolicy) {
  for (bool by_shutdown : {false, true}) {
    SCOPED_TRACE(by_shutdown ? "shutdown" : "connection close");
    Host host;
    auto policy = std::make_shared<QorvFfiServerPolicy>(&host_begin, &host);
    const QorvHandle h = make_handle(QORV_HANDLE_CONNECTION, 9001, 1);
    ASSERT_TRUE(is_ok(handle_store()->insert(
        h, ConnectionResource{QorvFfiRole::Server, std::make_shared<int>(0), policy})));
    if (by_shutdown) {
      transport_runtime_shutdown();
    } else {
      EXPECT_STATUS(close_ffi_connection(h), 0, 0, 0, 0);
    }
    EXPECT_TRUE(policy->closed());
    auto d = evaluate(policy);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, cancelled());
    EXPECT_EQ(host.calls.load(), 0);
  }
}

// Closing waits for a callback running on another thread, then cancels its request.
TEST_F(ServerPolicyTest, ClosingWaitsForARunningCallbackThenCancelsItsRequest) {
  Host host;
  std::promise<void> go;
  host.release = go.get_future().share();
  auto policy = std::make_shared<QorvFfiServerPolicy>(&host_begin, &host);
  auto pending = std::async(std::launch::async, [&] { return evaluate(policy); });
  host.entered.get_future().wait();

  auto closing = std::async(std::launch::async, [&] { policy->finish_close(); });
  EXPECT_EQ(closing.wait_for(150ms), std::future_status::timeout);
  go.set_value();
  EXPECT_EQ(closing.wait_for(10s), std::future_status::ready);
  auto d = pending.get();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, cancelled());
  EXPECT_STATUS(complete_server_policy_request(completion(host.last_id, 1, 0)), 3, 5, 0, 176);
}

// A callback that closes its own server does not wait for itself.
TEST_F(ServerPolicyTest, ACallbackThatClosesItsOwnServerReturnsPromptly) {
  Host host;
  auto policy = std::make_shared<QorvFfiServerPolicy>(&host_begin, &host);
  host.close_from_inside = policy.get();
  const auto started = std::chrono::steady_clock::now();
  auto d = evaluate(policy);
  EXPECT_LT(std::chrono::steady_clock::now() - started, test::scaled(5s));  // only catches hangs
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, cancelled());
}

// The callback may take its time on its worker. Begun in a timer's completion on the worker that
// ran the reactor, as a connection's read begins it, it must leave the other worker serving the
// run time meanwhile: a timer armed before it began fires while it still runs.
TEST_F(ServerPolicyTest, ACallbackThatTakesItsTimeLeavesTheOtherWorkerServing) {
  Host host;
  host.result = -1;  // the evaluation ends as soon as the callback returns
  std::promise<void> go;
  host.release = go.get_future().share();
  auto policy = std::make_shared<QorvFfiServerPolicy>(&host_begin, &host);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto pending = std::async(std::launch::async, [&] {
    return run_async_mapped(
        transport_runtime(),
        [policy, fired]() -> Task<Result<QorvServerPolicyDecision>> {
          auto executor = co_await boost::asio::this_coro::executor;
          // On the run time itself, not on this task's strand, which the callback holds.
          auto later =
              std::make_shared<boost::asio::steady_timer>(transport_runtime()->executor(), 100ms);
          later->async_wait([later, fired](boost::system::error_code) { fired->store(true); });
          boost::asio::steady_timer first(executor, 20ms);
          co_await first.async_wait(boost::asio::use_awaitable);
          co_return co_await evaluate_on(policy);
        },
        10'000);
  });
  host.entered.get_future().wait();
  const auto until = std::chrono::steady_clock::now() + test::scaled(3s);
  while (!fired->load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  const bool fired_while_held = fired->load();
  go.set_value();
  EXPECT_TRUE(fired_while_held);
  auto d = pending.get();
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->allow);
}

}  // namespace
}  // namespace qorv::ffi
