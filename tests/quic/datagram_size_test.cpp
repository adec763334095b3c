// Datagram sizes on loopback: once the handshake is over, both ends of a connection send
// datagrams larger than QUIC's 1,200-byte minimum, so a bulk transfer costs as many packets in
// either direction. A relay between them sees every datagram and records the largest each way.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quic_fixture.hpp"

namespace qorv::quic::testing {
namespace {

using test::UdpRelay;

class DatagramSizeTest : public QuicFixture {};

TEST_F(DatagramSizeTest, BulkGrowsDatagramsBeyondTheMinimumInBothDirections) {
  constexpr std::size_t kMinimum = 1200;  // QUIC's initial datagram size
  constexpr std::uint32_t kFrames = 16;
  constexpr std::size_t kBody = 256 * 1024;
  std::atomic<std::size_t> largest_to_server{0};
  std::atomic<std::size_t> largest_to_client{0};
  run(
      [&]() -> Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto listener = listen();
        QUIC_CO_ASSERT(listener != nullptr);
        auto& relay = add_relay(*listener, 1,
                                [&](UdpRelay::Direction dir, const asio::ip::udp::endpoint&,
                                    std::size_t, std::span<const std::uint8_t> datagram) {
                                  auto& largest = dir == UdpRelay::Direction::ToServer
                                                      ? largest_to_server
                                                      : largest_to_client;
                                  std::size_t seen = largest.load();
                                  while (datagram.size() > seen &&
                                         !largest.compare_exchange_weak(seen, datagram.size())) {
                                  }
                                  return true;
                                });
        auto pair = co_await connect_via(*listener, relay, make_frame(4, 10));
        QUIC_CO_ASSERT(pair);
        auto& [client, server] = *pair;
        // Bulk each way in turn, so that each direction's datagrams carry its own stream data.
        const auto bulk = [&](std::uint32_t i) { return make_frame(0, kBody, i + 2); };
        QUIC_CO_ASSERT(co_await deliver_all(*server, *client, kFrames, bulk));
        QUIC_CO_ASSERT(co_await deliver_all(*client, *server, kFrames, bulk));
        (void)co_await client->close();
        relay.stop();
      },
      std::chrono::seconds(60));
  EXPECT_GT(largest_to_client.load(), kMinimum) << "the server's datagrams never grew";
  EXPECT_GT(largest_to_server.load(), kMinimum) << "the client's datagrams never grew";
}

}  // namespace
}  // namespace qorv::quic::testing
