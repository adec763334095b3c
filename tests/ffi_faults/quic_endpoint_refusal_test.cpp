// The QUIC endpoint's shared tables under refused allocations, as ngtcp2's callbacks change them:
// the routing table of connection ids (a callback issues and retires ids) and the report of what a
// connection holds for unfinished frames (the stream data callback makes it).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <string>

#include "ffi_faults/failing_allocator.hpp"
#include "ffi_faults/refusal_table.hpp"
#include "quic/connection.hpp"

namespace qorv::quic {
namespace {

namespace asio = boost::asio;
using test::FailingAllocations;

asio::ip::udp::endpoint loopback() {
  return asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
}

// The routing table an ngtcp2 callback changes when it issues or retires a connection id: an
// endpoint of its own and one connection, which has one id already unless `first`.
struct Routes {
  asio::io_context context;
  std::shared_ptr<detail::Endpoint> endpoint;
  std::shared_ptr<detail::Connection> connection;

  explicit Routes(bool first) {
    endpoint =
        *detail::Endpoint::open(context.get_executor(), loopback(), false, QuicTuning{}, nullptr);
    connection = std::make_shared<detail::Connection>(endpoint, false);
    if (!first) endpoint->add_cid(id(1), connection.get());
  }
  static ngtcp2_cid id(std::uint8_t seed) {
    ngtcp2_cid cid{};
    cid.datalen = 16;  // longer than a string holds without allocating
    for (std::size_t i = 0; i < cid.datalen; ++i) cid.data[i] = static_cast<std::uint8_t>(seed + i);
    return cid;
  }
  std::string describe() {
    const auto counts = endpoint->route_counts();
    return "routed " + std::to_string(counts.routed) + ", connections " +
           std::to_string(counts.connections) + ", own ids " + std::to_string(counts.owned);
  }
};

TEST(QuicRoutingTable, AnIdIsAddedToBothTablesOrNeither) {
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "the connection's first id" : "its second id");
    test::refusal_row(
        "add_cid", [first] { return Routes(first); },
        [](Routes& routes) { routes.endpoint->add_cid(Routes::id(2), routes.connection.get()); },
        [](Routes& routes) { return routes.describe(); },
        [first](Routes& routes) {
          const auto counts = routes.endpoint->route_counts();
          EXPECT_EQ(counts.routed, first ? 1u : 2u);
          EXPECT_EQ(counts.owned, first ? 1u : 2u);
        })
        .run();
  }
}

TEST(QuicRoutingTable, RetiringAnIdAllocatesNothing) {
  Routes routes(false);
  {
    FailingAllocations armed(0);
    EXPECT_NO_THROW(routes.endpoint->remove_cid(Routes::id(1)));
    EXPECT_FALSE(armed.refused());
  }
  EXPECT_EQ(routes.describe(), "routed 0, connections 1, own ids 0");
}

// The stream data callback reports what a connection holds for unfinished frames; past the
// server's budget the report queues a check of the budget. Without memory for that, the report
// (which throws nothing, inside the callback) skips it, and the next report past the budget queues
// it again.
TEST(QuicUnfinishedFrameBudget, AReportWithoutMemoryForItsCheckLeavesItToTheNext) {
  asio::io_context context;
  QuicTuning tuning;
  tuning.unfinished_frame_budget = 0;
  auto endpoint =
      *detail::Endpoint::open(context.get_executor(), loopback(), true, tuning, nullptr);
  std::uint64_t held = 0;
  std::size_t allowed = 0;
  for (;; ++allowed) {
    ASSERT_LT(allowed, 100u);
    bool refused = false;
    {
      FailingAllocations armed(allowed);
      endpoint->note_unfinished(held, held + 1);
      refused = armed.refused();
    }
    ++held;
    if (!refused) break;
    endpoint->note_unfinished(held, held + 1);
    ++held;
    EXPECT_EQ(context.poll(), 1u) << "allocation " << allowed << ": no check was queued";
    context.restart();
  }
  EXPECT_GT(allowed, 0u) << "queuing the check took no memory";
  EXPECT_EQ(context.poll(), 1u);
}

}  // namespace
}  // namespace qorv::quic
