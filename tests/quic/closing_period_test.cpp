// The closing period: what an end that has closed sends in answer to what still arrives.
#include <gtest/gtest.h>

#include "quic_fixture.hpp"
#include "support/timed_read.hpp"

namespace qorv::quic::testing {
namespace {

using test::UdpRelay;

std::uint64_t forwarded_both_ways(const UdpRelay& relay) {
  return relay.counters(UdpRelay::Direction::ToServer).forwarded +
         relay.counters(UdpRelay::Direction::ToClient).forwarded;
}

// Both ends dropped at once: each is in its closing period when the other's CONNECTION_CLOSE
// arrives. Its answers must thin out rather than echo the peer's until the period ends.
TEST_F(QuicFixture, EndsClosingTogetherDoNotEchoTheirClosesBackAndForth) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  auto& relay = add_relay(*listener);
  run([&]() -> Task<void> {
    auto pair = co_await connect_via(*listener, relay, make_frame(1, 1, 1));
    QUIC_CO_ASSERT(pair);
    co_await test::sleep_for(std::chrono::milliseconds(50));
    const auto before = forwarded_both_ways(relay);
    pair->client.reset();
    pair->server.reset();
    co_await test::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(forwarded_both_ways(relay) - before, 20u);
    relay.stop();
    listener.reset();
  });
}

}  // namespace
}  // namespace qorv::quic::testing
