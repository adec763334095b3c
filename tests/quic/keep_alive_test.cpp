// Keep-alive: a healthy connection with nothing to say outlives many idle time-outs, and a peer
// that falls silent is still found out by the idle time-out.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quic_fixture.hpp"
#include "support/timed_read.hpp"

namespace qorv::quic::testing {
namespace {

using runtime::IoErrorKind;
using test::UdpRelay;

using test::sleep_for;

class KeepAliveTest : public QuicFixture {};

TEST_F(KeepAliveTest, QuietConnectionOutlivesIdleTimeoutsUntilItsPeerFallsSilent) {
  idle_timeout_ = std::chrono::milliseconds(1500) * kSlowdown;
  auto listener = listen();
  ASSERT_TRUE(listener);
  auto& relay = add_relay(*listener);
  run([&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto pair = co_await connect_via(*listener, relay, make_frame(1, 1, 1));
    QUIC_CO_ASSERT(pair);
    auto& [client, server] = *pair;

    // Nothing to send for four idle time-outs; both ends stay up.
    const auto sent_before = relay.counters(UdpRelay::Direction::ToServer).forwarded;
    co_await sleep_for(4 * idle_timeout_);
    EXPECT_GT(relay.counters(UdpRelay::Direction::ToServer).forwarded, sent_before);
    QUIC_CO_ASSERT_OK(co_await client->write_packet(make_frame(1, 10, 2)));
    auto at_server = co_await server->read_packet();
    QUIC_CO_ASSERT_OK(at_server);
    EXPECT_EQ(at_server->header.frame_id, 2u);
    QUIC_CO_ASSERT_OK(co_await server->write_packet(make_frame(1, 10, 3)));
    auto at_client = co_await client->read_packet();
    QUIC_CO_ASSERT_OK(at_client);
    EXPECT_EQ(at_client->header.frame_id, 3u);

    // The path goes dead without a word: both ends' pending reads end at the idle time-out,
    // however many PINGs they send meanwhile.
    relay.cut();
    auto client_read = client->read_packet();
    auto server_read = server->read_packet();
    auto [c, s] = co_await (std::move(client_read) && std::move(server_read));
    QUIC_CO_ASSERT(!c.has_value() && !s.has_value());
    EXPECT_EQ(c.error().io_error().kind, IoErrorKind::TimedOut) << c.error().message();
    EXPECT_EQ(s.error().io_error().kind, IoErrorKind::TimedOut) << s.error().message();
    relay.stop();
    listener.reset();
  });
}

}  // namespace
}  // namespace qorv::quic::testing
