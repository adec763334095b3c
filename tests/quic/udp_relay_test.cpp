// The UDP relay test fixture itself: what it loses, duplicates and delays is decided by its seed,
// its counters add up, and a cut path carries nothing.
#include "support/udp_relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <vector>

namespace qorv::test {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Dir = UdpRelay::Direction;

asio::awaitable<void> echo(udp::socket& server) {
  std::vector<std::uint8_t> buf(2048);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await server.async_receive_from(asio::buffer(buf), from,
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !server.is_open()) co_return;
    if (!ec) server.send_to(asio::buffer(buf.data(), n), from, 0, ec);
  }
}

struct Outcome {
  std::vector<std::uint32_t> echoed;  // sequence numbers in the order they came back
  UdpRelay::Counters to_server, to_client;
};

// Sends `count` numbered datagrams through a relay to an echo server, one every 200 us, then
// collects the echoes for a while.
Outcome exchange(UdpRelay::Impairment impairment, std::uint64_t seed, std::uint32_t count,
                 bool cut_halfway = false) {
  asio::io_context ioc;
  udp::socket server(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  UdpRelay relay(ioc.get_executor(), server.local_endpoint(), seed);
  relay.set_impairment(Dir::ToServer, impairment);
  relay.start();
  asio::co_spawn(ioc, echo(server), asio::detached);
  Outcome out;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        udp::socket client(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        asio::steady_timer timer(ioc);
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
              std::uint32_t seq = 0;
              udp::endpoint from;
              for (;;) {
                auto [ec, n] = co_await client.async_receive_from(
                    asio::buffer(&seq, sizeof seq), from, asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                out.echoed.push_back(seq);
              }
            },
            asio::detached);
        for (std::uint32_t seq = 0; seq < count; ++seq) {
          if (cut_halfway && seq == count / 2) {
            // Let the first half through before the path goes.
            timer.expires_after(std::chrono::milliseconds(100));
            co_await timer.async_wait(asio::use_awaitable);
            relay.cut();
          }
          co_await client.async_send_to(asio::buffer(&seq, sizeof seq), relay.address(),
                                        asio::use_awaitable);
          timer.expires_after(std::chrono::microseconds(200));
          co_await timer.async_wait(asio::use_awaitable);
        }
        timer.expires_after(std::chrono::milliseconds(300));
        co_await timer.async_wait(asio::use_awaitable);
        out.to_server = relay.counters(Dir::ToServer);
        out.to_client = relay.counters(Dir::ToClient);
        client.close();
        server.close();
        relay.stop();
      },
      asio::detached);
  ioc.run();
  return out;
}

TEST(UdpRelayTest, SeededImpairmentIsRepeatableAndCounted) {
  const UdpRelay::Impairment impairment{.loss = 0.2, .duplicate = 0.1, .reorder = 0.1};
  const Outcome a = exchange(impairment, 7, 1000);
  const Outcome b = exchange(impairment, 7, 1000);
  const Outcome c = exchange(impairment, 8, 1000);

  EXPECT_EQ(a.to_server.received, 1000u);
  EXPECT_EQ(a.to_server.received - a.to_server.dropped + a.to_server.duplicated,
            a.to_server.forwarded);
  EXPECT_NEAR(static_cast<double>(a.to_server.dropped), 200.0, 60.0);
  EXPECT_GT(a.to_server.duplicated, 0u);
  EXPECT_GT(a.to_server.delayed, 0u);
  // The way back is not impaired: every echo passes.
  EXPECT_EQ(a.to_client.received, a.to_server.forwarded);
  EXPECT_EQ(a.to_client.dropped, 0u);
  EXPECT_EQ(a.echoed.size(), a.to_server.forwarded);
  // Delayed datagrams were overtaken.
  EXPECT_FALSE(std::is_sorted(a.echoed.begin(), a.echoed.end()));

  // The same seed meets the same fates; another seed does not.
  auto delivered = [](std::vector<std::uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(delivered(a.echoed), delivered(b.echoed));
  EXPECT_NE(delivered(a.echoed), delivered(c.echoed));
}

TEST(UdpRelayTest, CutPathCarriesNothing) {
  const Outcome o = exchange({}, 1, 200, /*cut_halfway=*/true);
  EXPECT_EQ(o.to_server.received, 200u);
  EXPECT_EQ(o.to_server.forwarded, 100u);
  EXPECT_EQ(o.to_server.dropped, 100u);
  ASSERT_EQ(o.echoed.size(), 100u);
  for (std::uint32_t i = 0; i < 100; ++i) EXPECT_EQ(o.echoed[i], i);
}

}  // namespace
}  // namespace qorv::test
