// Receive credit over a real QUIC pair: whatever the sizes of the frames and wherever they fall
// against the receive window, every frame must arrive. A credit extension the peer never hears
// of leaves the sender blocked until the idle time-out, so each read here has a deadline.
#include <gtest/gtest.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <cctype>
#include <cmath>
#include <random>
#include <string>

#include "quic_fixture.hpp"
#include "support/timed_read.hpp"

namespace qorv::quic::testing {
namespace {

constexpr std::uint64_t kMiB = 1u << 20;
// The transport's default initial receive window, which the boundaries below straddle.
constexpr std::uint64_t kWindow = QuicTuning{}.receive_window;
constexpr std::uint32_t kMaxFrame = 24u << 20;

using test::read_within;

// A frame whose whole wire size is `wire` bytes (at least the 40-byte header), its body a
// pattern derived from `id` so that a misplaced byte shows.
RuntimePacket sized_frame(std::uint64_t wire, std::uint32_t id) {
  const std::size_t body = static_cast<std::size_t>(wire - CommonHeader::size);
  runtime::Bytes bytes(body);
  for (std::size_t i = 0; i < body; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + id);
  return *RuntimePacket::make(CommonHeader::for_message(MessageType::FrameSubmit, 1, id), {},
                              std::move(bytes));
}

bool intact(const RuntimePacket& p, std::uint64_t wire, std::uint32_t id) {
  if (p.header.frame_id != id || p.wire_size() != wire) return false;
  for (std::size_t i = 0; i < p.body.size(); ++i) {
    if (p.body[i] != static_cast<std::uint8_t>(i * 131 + id)) return false;
  }
  return true;
}

struct FlowCase {
  std::string name;
  std::vector<std::uint64_t> wire_sizes;
};

void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

std::vector<FlowCase> flow_cases() {
  std::vector<FlowCase> cases = {
      {"lone 9 MiB", {9 * kMiB}},
      {"2 then 7 MiB", {2 * kMiB, 7 * kMiB}},
      {"1, 1, 1 then 6 MiB", {1 * kMiB, 1 * kMiB, 1 * kMiB, 6 * kMiB}},
      {"lone 10 and 11 MiB", {10 * kMiB, 11 * kMiB}},
  };
  // Many sizes under 5 MiB, spread evenly over their logarithm so that small frames, which leave
  // the reader short of its next extension, mix with large ones.
  FlowCase random{"400 random sizes under 5 MiB", {}};
  std::mt19937_64 rng(20240617);
  std::uniform_real_distribution<double> exponent(std::log(64.0), std::log(5.0 * kMiB));
  for (int i = 0; i < 400; ++i) {
    random.wire_sizes.push_back(static_cast<std::uint64_t>(std::exp(exponent(rng))));
  }
  cases.push_back(std::move(random));
  // Frames that end just before, at and just after each multiple of half the window, first at
  // stream offset 0, then behind a small frame that shifts every later offset.
  for (std::uint64_t lead : {0u, 1000u}) {
    FlowCase sweep{"sweep around window boundaries, lead " + std::to_string(lead), {}};
    for (std::uint64_t boundary = kWindow / 2; boundary <= 2 * kWindow; boundary += kWindow / 2) {
      for (std::int64_t delta : {-1, 0, 1}) {
        if (lead > 0) sweep.wire_sizes.push_back(lead);
        sweep.wire_sizes.push_back(boundary + static_cast<std::uint64_t>(delta));
      }
    }
    cases.push_back(std::move(sweep));
  }
  return cases;
}

class FlowControlTest : public QuicFixture, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(FlowControlTest, EveryFrameArrivesWhateverItsSizeAgainstTheReceiveWindow) {
  const FlowCase& c = GetParam();
  run(
      [&]() -> Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto listener = listen(kMaxFrame);
        QUIC_CO_ASSERT(listener != nullptr);
        auto pair = co_await connect_and_deliver(*listener, sized_frame(100, 0), kMaxFrame);
        QUIC_CO_ASSERT(pair);
        auto& [client, server] = *pair;
        auto writer = [&]() -> Task<bool> {
          std::uint32_t id = 1;
          for (std::uint64_t wire : c.wire_sizes) {
            auto w = co_await client->write_packet(sized_frame(wire, id++));
            if (!w) {
              ADD_FAILURE() << "write " << id - 1 << ": " << w.error().message();
              co_return false;
            }
          }
          co_return true;
        };
        auto reader = [&]() -> Task<bool> {
          std::uint32_t id = 1;
          for (std::uint64_t wire : c.wire_sizes) {
            // Generous: a stalled stream never delivers, a slow machine still does.
            auto got = co_await read_within(*server, std::chrono::seconds(20 * kSlowdown));
            if (!got) {
              ADD_FAILURE() << "frame " << id << " of " << wire << " bytes never arrived";
              co_return false;
            }
            if (!*got) {
              ADD_FAILURE() << "frame " << id << ": " << got->error().message();
              co_return false;
            }
            if (!intact(**got, wire, id)) {
              ADD_FAILURE() << "frame " << id << " of " << wire << " bytes arrived damaged";
              co_return false;
            }
            ++id;
          }
          co_return true;
        };
        auto w = writer();
        auto r = reader();
        auto [wrote, read] = co_await (std::move(w) && std::move(r));
        EXPECT_TRUE(wrote);
        EXPECT_TRUE(read);
        listener.reset();
      },
      std::chrono::seconds(100));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FlowControlTest, ::testing::ValuesIn(flow_cases()),
                         [](const ::testing::TestParamInfo<FlowCase>& case_info) {
                           std::string name;
                           for (char ch : case_info.param.name) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

}  // namespace
}  // namespace qorv::quic::testing
