// Bulk transfers over a path that loses datagrams: everything still arrives, in order and intact,
// and nothing is left allocated once the connections are gone (this suite runs under
// LeakSanitizer, which checks at exit). Frames of many sizes mixed make the stream's send buffers
// many and small, the case where a lost packet's data spans the most buffers.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>

#include "quic_fixture.hpp"

namespace qorv::quic::testing {
namespace {

using test::UdpRelay;

RuntimePacket patterned(std::size_t body, std::uint32_t id) {
  runtime::Bytes bytes(body);
  for (std::size_t i = 0; i < body; ++i) bytes[i] = static_cast<std::uint8_t>(i * 29 + id);
  return *RuntimePacket::make(CommonHeader::for_message(MessageType::FrameSubmit, 1, id), {},
                              std::move(bytes));
}

class LossyTransferTest : public QuicFixture {};

TEST_F(LossyTransferTest, MixedFramesArriveIntactThroughALossyPath) {
  // Small frames by the thousand with a large one now and then, about 9 MB in all.
  std::vector<std::size_t> sizes;
  std::mt19937 rng(7);
  for (std::uint32_t i = 0; i < 3000; ++i) {
    sizes.push_back(i % 100 == 99 ? 150'000 + rng() % 100'000 : 1 + rng() % 2500);
  }
  idle_timeout_ = std::chrono::seconds(20);
  run(
      [&]() -> Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        // Several connections, each losing different datagrams.
        for (std::uint64_t seed : {11u, 12u, 13u, 14u, 15u}) {
          auto listener = listen(1u << 20);
          QUIC_CO_ASSERT(listener != nullptr);
          auto& relay = add_relay(*listener, seed);
          auto pair = co_await connect_via(*listener, relay, patterned(10, 0), 1u << 20);
          QUIC_CO_ASSERT(pair);
          auto& [client, server] = *pair;
          relay.set_impairment(UdpRelay::Impairment{.loss = 0.05, .reorder = 0.02});
          const auto count = static_cast<std::uint32_t>(sizes.size());
          auto frames_from = [&](std::uint32_t first) {
            return [&sizes, first](std::uint32_t i) { return patterned(sizes[i], first + i); };
          };
          // Both directions at once, so that acknowledgements share lossy packets with data.
          auto [up, down] = co_await (deliver_all(*client, *server, count, frames_from(1)) &&
                                      deliver_all(*server, *client, count, frames_from(100'000)));
          EXPECT_TRUE(up && down) << "seed " << seed;
          EXPECT_GT(relay.counters(UdpRelay::Direction::ToServer).dropped, 0u);
          relay.set_impairment(UdpRelay::Impairment{});
          (void)co_await client->close();
          relay.stop();
          if (!(up && down)) co_return;
        }
      },
      std::chrono::seconds(100));
}

}  // namespace
}  // namespace qorv::quic::testing
