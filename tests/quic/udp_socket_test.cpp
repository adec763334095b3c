// The socket's readability wait: it must report datagrams that arrive while it is queued and
// those that arrived while none was queued (the reactor saw them before the wait was started),
// and it must end with the socket or the io_context like any other asio operation.
#include "quic/udp_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace qorv::quic::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// A socket's first wait completes at once (nothing is known of it yet); after the read that
// follows finds it empty, waits are queued until a datagram arrives.
void settle(UdpSocket& socket, asio::io_context& ioc) {
  bool called = false;
  socket.async_wait_readable([&](const boost::system::error_code&) { called = true; });
  while (!called && ioc.run_one() > 0) {
  }
  ioc.restart();
  ASSERT_TRUE(called);
}

class UdpSocketTest : public ::testing::Test {
 protected:
  asio::io_context ioc_{1};
  UdpSocket rx_{ioc_, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  udp::socket tx_{ioc_, udp::endpoint(asio::ip::address_v4::loopback(), 0)};

  void SetUp() override { rx_.non_blocking(true); }

  void send(int count) {
    const unsigned char byte = 1;
    for (int i = 0; i < count; ++i) tx_.send_to(asio::buffer(&byte, 1), rx_.local_endpoint());
  }

  // Reads until the socket is empty, as the contract of the wait requires.
  int drain() {
    int got = 0;
    unsigned char buf[16];
    for (;;) {
      boost::system::error_code ec;
      rx_.receive(asio::buffer(buf), 0, ec);
      if (ec == asio::error::would_block) return got;
      EXPECT_FALSE(ec) << ec.message();
      if (ec) return got;
      ++got;
    }
  }
};

// Rounds alternate between datagrams sent after the wait is queued and datagrams sent before it
// (while the handler still runs, so the reactor sees them with no wait queued). Every one must be
// read: a wait that missed one would never complete and the run would end short of the total.
TEST_F(UdpSocketTest, ReportsDatagramsSentBeforeAndAfterTheWaitIsQueued) {
  constexpr int kRounds = 300;
  int sent = 0;
  int received = 0;
  int round = 0;
  std::function<void()> arm;
  arm = [&] {
    rx_.async_wait_readable([&](const boost::system::error_code& ec) {
      ASSERT_FALSE(ec) << ec.message();
      received += drain();
      if (received < sent) {
        arm();  // a spurious wake-up cost nothing; the rest is still to come
        return;
      }
      if (++round == kRounds) return;
      const int burst = round % 7 + 1;
      if (round % 2 == 0) {
        // Sent with no wait queued; two hops let the reactor poll the socket in between.
        send(burst);
        sent += burst;
        asio::post(ioc_, [&] { asio::post(ioc_, [&] { arm(); }); });
      } else {
        arm();
        asio::post(ioc_, [&, burst] {
          send(burst);
          sent += burst;
        });
      }
    });
  };
  send(1);
  sent = 1;
  arm();
  ioc_.run_for(std::chrono::seconds(120));  // only a missed datagram makes the run last
  EXPECT_EQ(round, kRounds);
  EXPECT_EQ(received, sent);
}

TEST_F(UdpSocketTest, ClosingTheSocketEndsAQueuedWaitWithAnError) {
  settle(rx_, ioc_);
  EXPECT_EQ(drain(), 0);
  boost::system::error_code got;
  bool called = false;
  rx_.async_wait_readable([&](const boost::system::error_code& ec) {
    called = true;
    got = ec;
  });
  asio::post(ioc_, [&] { rx_.close(); });
  ioc_.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(called);
  EXPECT_EQ(got, asio::error::operation_aborted);
}

// As with the endpoint that owns its socket through its wait's handler: destroying the io_context
// destroys the handler uncalled, which frees the socket.
TEST(UdpSocketLifetime, AWaitPendingWhenTheContextGoesIsDestroyedUncalled) {
  auto ioc = std::make_unique<asio::io_context>(1);
  auto socket =
      std::make_shared<UdpSocket>(*ioc, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  socket->non_blocking(true);
  settle(*socket, *ioc);
  unsigned char buf[1];
  boost::system::error_code empty;
  socket->receive(asio::buffer(buf), 0, empty);
  EXPECT_EQ(empty, asio::error::would_block);
  std::weak_ptr<UdpSocket> watch = socket;
  bool called = false;
  socket->async_wait_readable(
      [&called, keep = std::move(socket)](const boost::system::error_code&) { called = true; });
  ioc->poll();
  EXPECT_FALSE(watch.expired());
  ioc.reset();
  EXPECT_FALSE(called);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace qorv::quic::detail
