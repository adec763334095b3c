// Datagrams keep being read as traffic changes shape: one at a time in strict turns (each arriving
// into an emptied socket), and in bursts larger than one wake-up reads (the rest must still be
// read although no further datagram arrives to announce it).
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quic_fixture.hpp"

namespace qorv::quic::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

Task<void> echo(runtime::FramedTransport& transport, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto got = co_await transport.read_packet();
    QUIC_CO_ASSERT_OK(got);
    auto w = co_await transport.write_packet(*got);
    QUIC_CO_ASSERT_OK(w);
  }
}

constexpr std::size_t kTurns = 1000;
// Frames of about one datagram each, written back to back: the largest burst is more datagrams
// than one wake-up of the endpoint takes from its socket.
constexpr std::size_t kBursts[] = {2, 16, 150};
constexpr std::size_t kBurstBody = 1100;

Task<void> drive(runtime::FramedTransport& client) {
  std::uint32_t id = 10;
  for (std::size_t i = 0; i < kTurns; ++i) {
    const auto frame = make_frame(0, 64, ++id);
    auto w = co_await client.write_packet(frame);
    QUIC_CO_ASSERT_OK(w);
    auto back = co_await client.read_packet();
    QUIC_CO_ASSERT_OK(back);
    QUIC_CO_ASSERT(*back == frame);
  }
  for (const std::size_t burst : kBursts) {
    std::vector<RuntimePacket> frames;
    for (std::size_t i = 0; i < burst; ++i) frames.push_back(make_frame(4, kBurstBody, ++id));
    for (const auto& f : frames) {
      auto w = co_await client.write_packet(f);
      QUIC_CO_ASSERT_OK(w);
    }
    for (const auto& f : frames) {
      auto back = co_await client.read_packet();
      QUIC_CO_ASSERT_OK(back);
      EXPECT_EQ(*back, f) << "frame " << f.header.frame_id;
    }
  }
}

TEST_F(QuicFixture, ReadsKeepUpWithStrictTurnsAndWithBursts) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  std::size_t echoed = kTurns;
  for (const std::size_t burst : kBursts) echoed += burst;
  run([&]() -> Task<void> {
    auto pair = co_await connect_and_deliver(*listener, make_frame(8, 8, 1));
    QUIC_CO_ASSERT(pair);
    auto& [client, server] = *pair;
    co_await (echo(*server, echoed) && drive(*client));
    auto c1 = co_await client->close();
    EXPECT_TRUE(c1.has_value());
    auto c2 = co_await server->close();
    EXPECT_TRUE(c2.has_value());
    listener.reset();
  });
}

}  // namespace
}  // namespace qorv::quic::testing
