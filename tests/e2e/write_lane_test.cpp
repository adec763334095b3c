// The client's write lane over loopback QUIC, against a server whose host never reads: submits
// that time out keep queueing until the lane is full, then are refused at once and leave nothing
// behind; once the server reads again, everything that was queued arrives and the lane takes
// submits again.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <memory>
#include <optional>

#include "e2e_fixture.hpp"
#include "runtime/multiplex.hpp"
#include "support/client_session_access.hpp"

namespace qorv::test::e2e {
namespace {

using Access = runtime::QorvClientSessionTestAccess;
using runtime::MultiplexedSessionTransport;

// Runs a submit as the C interface does under its time-out: once the call has waited `limit`, it
// is abandoned where it stands. Nothing when it was abandoned.
std::optional<Result<void>> submit_with_timeout(TwoThreadContext& ctx, QorvClientSession& session,
                                                std::uint64_t operation, const Bytes& payload,
                                                std::shared_ptr<runtime::SubmitQueueing> queueing,
                                                std::chrono::milliseconds limit) {
  auto strand = asio::make_strand(ctx.executor());
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto done = asio::co_spawn(
      strand,
      [&session, operation, payload, queueing]() -> Task<std::optional<Result<void>>> {
        try {
          co_return co_await session.submit(
              work(operation), payload, static_cast<std::uint32_t>(operation), 0, 0, 0, queueing);
        } catch (const boost::system::system_error&) {
          co_return std::nullopt;
        }
      },
      asio::bind_cancellation_slot(signal->slot(), asio::use_future));
  if (done.wait_for(limit) != std::future_status::ready) {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  }
  return TwoThreadContext::wait(std::move(done), patience());
}

quic::QuicTuning small_windows() {
  auto tuning = Hosts::default_tuning();
  tuning.send_high_water = 1u << 20;
  tuning.receive_window = 1u << 20;
  return tuning;
}

TEST(WriteLaneTest, TimedOutSubmitsToAServerThatDoesNotReadStayBoundedAndRefusedOnesLeaveNothing) {
  // In-flight limits far above what the lane lets through, so only the lane refuses submits.
  QorvServerConfig server_config;
  server_config.max_in_flight = 1024;
  Hosts hosts(false, small_windows(), server_config);
  auto client = hosts.connect();
  ASSERT_NE(client, nullptr);
  QorvClientConfig open_config;
  open_config.requested_in_flight_limit = 1024;
  auto pair = hosts.open(*client, open_config);
  ASSERT_TRUE(pair);
  QorvClientSession& session = pair->client;
  auto* lane = dynamic_cast<MultiplexedSessionTransport*>(Access::transport(session).get());
  ASSERT_NE(lane, nullptr);
  // The driver takes the QUIC transport's mark.
  ASSERT_EQ(Access::transport(session)->send_high_water(), std::optional<std::uint64_t>(1u << 20));
  const std::uint64_t mark = 1u << 20;

  // The server's host never waits for an event: its connection stops reading once the session's
  // queue is full, and QUIC's flow control then holds the client back.
  const Bytes payload(256u << 10, 0x5a);
  constexpr std::uint64_t kSubmits = 120;
  std::uint64_t refused = 0;
  std::uint64_t live = 0;
  std::uint64_t most_queued = 0;
  std::uint64_t first_refused = 0;
  for (std::uint64_t op = 1; op <= kSubmits; ++op) {
    auto queueing = std::make_shared<runtime::SubmitQueueing>();
    auto result = submit_with_timeout(hosts.client(), session, op, payload, queueing,
                                      std::chrono::milliseconds(100) * kSlowdown);
    most_queued = std::max(most_queued, lane->queued_write_bytes());
    const bool is_live = session.correlated_frame_id(op).has_value();
    if (result && !*result) {
      EXPECT_EQ(result->error(), runtime::write_lane_full_error()) << "operation " << op;
      EXPECT_FALSE(is_live) << "a refused submit left operation " << op << " behind";
      // Refused before it was marked queued: a caller that timed out meanwhile keeps no handle.
      EXPECT_FALSE(queueing->queued());
      if (refused == 0) first_refused = op;
      ++refused;
    }
    if (is_live) ++live;
  }
  RecordProperty("live", static_cast<int>(live));
  RecordProperty("refused", static_cast<int>(refused));
  RecordProperty("most_queued", static_cast<int>(most_queued));
  EXPECT_GT(refused, 0u);
  EXPECT_LE(most_queued, mark);
  // A submit abandoned before it started (on a very busy machine) is neither.
  EXPECT_LE(live + refused, kSubmits);

  // The server reads again: every live operation's frame arrives, in order, and the lane drains.
  std::uint64_t last = 0;
  for (std::uint64_t i = 0; i < live; ++i) {
    auto handle = take_submit(hosts, pair->server);
    ASSERT_NE(handle, nullptr);
    EXPECT_GT(handle->operation_id(), last);
    last = handle->operation_id();
    EXPECT_TRUE(session.correlated_frame_id(last).has_value());
  }
  EXPECT_EQ(lane->queued_write_bytes(), 0u);
  // A refused submit recorded nothing: its operation id is still free, and the lane takes it now.
  ASSERT_NE(first_refused, 0u);
  const auto frame_id = static_cast<std::uint32_t>(kSubmits + 1);
  ASSERT_TRUE(ok(hosts.on_client(session.submit(work(first_refused), payload, frame_id, 0, 0, 0))));
  auto after = take_submit(hosts, pair->server);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->operation_id(), first_refused);
}

}  // namespace
}  // namespace qorv::test::e2e
