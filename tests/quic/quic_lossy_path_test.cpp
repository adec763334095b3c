// The QUIC transport over a misbehaving path: handshakes through a relay that loses datagrams, and
// what the connections they leave behind do afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <mutex>
#include <set>

#include "quic_fixture.hpp"
#include "support/udp_relay.hpp"

namespace qorv::quic::testing {
namespace {

using test::UdpRelay;
using Clock = std::chrono::steady_clock;

// Runs every task at once on a strand of the current executor and returns when all have finished;
// the first exception thrown by one is rethrown.
Task<void> run_all_on(asio::strand<asio::any_io_executor> strand, std::vector<Task<void>> tasks) {
  asio::steady_timer done(strand, asio::steady_timer::time_point::max());
  std::size_t left = tasks.size();
  std::exception_ptr error;
  for (auto& task : tasks) {
    asio::co_spawn(strand, std::move(task), asio::bind_executor(strand, [&](std::exception_ptr e) {
                     if (e && !error) error = e;
                     if (--left == 0) done.cancel();
                   }));
  }
  if (left > 0) co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (error) std::rethrow_exception(error);
}

Task<void> run_all(std::vector<Task<void>> tasks) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, run_all_on(strand, std::move(tasks)), asio::use_awaitable);
}

class QuicLossyPathTest : public QuicFixture {
 protected:
  using Clients = std::vector<std::unique_ptr<QuicTransport>>;
  using Servers = std::vector<std::unique_ptr<runtime::FramedTransport>>;

  // Connects `count` clients, client i through relays[i % relays.size()], `parallel` at a time;
  // each writes a first frame whose id is its index + 1, by which the server side is matched to
  // it. Gaps are test failures.
  Task<void> connect_many(QuicFramedListener& listener, std::vector<const UdpRelay*> relays,
                          std::size_t count, std::size_t parallel, Clients& clients,
                          Servers& servers) {
    clients.resize(count);
    servers.resize(count);
    std::vector<SocketAddress> via;
    for (const auto* relay : relays) via.push_back(to_socket_address(relay->address()));
    std::atomic<std::size_t> next{0};
    std::vector<Task<void>> tasks;
    for (std::size_t w = 0; w < parallel; ++w) tasks.push_back(connect_some(via, next, clients));
    tasks.push_back(accept_all(listener, count, servers));
    co_await run_all(std::move(tasks));
  }

 private:
  Task<void> connect_some(std::vector<SocketAddress> via, std::atomic<std::size_t>& next,
                          Clients& clients) {
    for (std::size_t i = next++; i < clients.size(); i = next++) {
      auto client = co_await connect_to(via[i % via.size()]);
      if (!succeeded(client)) continue;
      auto first = make_frame(4, 16, static_cast<std::uint32_t>(i + 1));
      if (!succeeded(co_await (*client)->write_packet(first))) continue;
      clients[i] = std::move(*client);
    }
  }

  static Task<void> accept_all(QuicFramedListener& listener, std::size_t count, Servers& servers) {
    std::vector<Task<void>> readers;
    for (std::size_t k = 0; k < count; ++k) {
      auto server = co_await listener.accept();
      if (!succeeded(server)) break;
      readers.push_back(read_first(std::move(*server), servers));
    }
    co_await run_all(std::move(readers));
  }

  static Task<void> read_first(std::unique_ptr<runtime::FramedTransport> server, Servers& servers) {
    auto first = co_await server->read_packet();
    if (!succeeded(first)) co_return;
    const std::size_t id = first->header.frame_id;
    QUIC_CO_ASSERT(id >= 1 && id <= servers.size() && !servers[id - 1]);
    EXPECT_EQ(*first, make_frame(4, 16, static_cast<std::uint32_t>(id)));
    servers[id - 1] = std::move(server);
  }
};

// Writes a small frame from `client`, answers it from `server` with a frame of `reply_body` bytes,
// three times.
Task<void> ping_pong(runtime::FramedTransport& client, runtime::FramedTransport& server,
                     std::size_t reply_body) {
  for (std::uint32_t round = 1; round <= 3; ++round) {
    const auto ping = make_frame(2, 8, round);
    const auto pong = make_frame(2, reply_body, round);
    QUIC_CO_ASSERT_OK(co_await client.write_packet(ping));
    auto got = co_await server.read_packet();
    QUIC_CO_ASSERT_OK(got);
    EXPECT_EQ(*got, ping);
    QUIC_CO_ASSERT_OK(co_await server.write_packet(pong));
    auto back = co_await client.read_packet();
    QUIC_CO_ASSERT_OK(back);
    EXPECT_EQ(*back, pong);
  }
}

// A handshake that loses its first flights must not leave the server with a round-trip estimate
// of the time the loss cost: a later lost reply would then wait seconds for its retransmission.
// Half of one hundred handshakes go through a relay that loses a fifth of their datagrams, the
// other half, at the same time, through one that loses nothing. A lost client flight is re-sent
// after the client's probe time-out, and a server that took that wait for a round trip would hold
// an estimate the best part of a second above the loss-free connections'. So the lossy
// connections' estimates must look like the loss-free ones' on this machine at this moment (a
// busy machine stalls both alike): at most one above half a second or three times the largest
// loss-free estimate, whichever is more, and every connection's first reply, lost once, must still
// arrive. A server connection whose acknowledgements were all lost has measured nothing yet and
// still holds the starting estimate QUIC assumes for an unknown path (333 ms, replaced whole by the
// first measurement): it is not counted, but most connections must have measured their path.
TEST_F(QuicLossyPathTest, HandshakesThroughLossLeaveRetransmissionPrompt) {
  constexpr std::size_t kClients = 100;
  constexpr std::size_t kParallel = 8;
  constexpr std::size_t kReplyBody = 1000;
  // Far below the second a wrecked estimate holds, far above a loopback round trip; raised on a
  // machine whose loss-free round trips are slow.
  constexpr auto kHigh = std::chrono::milliseconds(500);
  idle_timeout_ = std::chrono::seconds(60);
  handshake_timeout_ = std::chrono::seconds(30);  // a handshake may lose many flights in a row
  auto listener = listen();
  ASSERT_TRUE(listener);
  std::atomic<bool> drop_first_reply{false};
  // Drops the first reply to each client once `drop_first_reply` is set.
  auto filter = [&drop_first_reply, seen = std::set<asio::ip::udp::endpoint>()](
                    UdpRelay::Direction d, const asio::ip::udp::endpoint& client, std::size_t,
                    std::span<const std::uint8_t> datagram) mutable {
    // Only a reply carries that many bytes; acknowledgements and pings are far smaller.
    if (d != UdpRelay::Direction::ToClient || !drop_first_reply.load() ||
        datagram.size() < kReplyBody) {
      return true;
    }
    return !seen.insert(client).second;
  };
  // Client i goes through relays[i % 2]: the even ones lose datagrams.
  auto& lossy = add_relay(*listener, 2026, filter);
  auto& clean = add_relay(*listener, 2027, filter);
  lossy.set_impairment(UdpRelay::Impairment{.loss = 0.2});

  Clients clients;
  Servers servers;
  std::vector<std::optional<QuicPathStats>> estimate(kClients);
  run(
      [&]() -> Task<void> {
        // Named: a braced list inside the co_await expression does not compile with g++ 12.
        std::vector<const UdpRelay*> relays{&lossy, &clean};
        co_await connect_many(*listener, std::move(relays), kClients, kParallel, clients, servers);
        lossy.set_impairment(UdpRelay::Impairment{});
        for (std::size_t i = 0; i < kClients; ++i) {
          auto* quic = dynamic_cast<QuicTransport*>(servers[i].get());
          if (quic) estimate[i] = co_await quic->path_stats();
        }
        drop_first_reply = true;
        std::vector<Task<void>> exchanges;
        for (std::size_t i = 0; i < kClients; ++i) {
          if (!clients[i] || !servers[i]) continue;
          exchanges.push_back(ping_pong(*clients[i], *servers[i], kReplyBody));
        }
        co_await run_all(std::move(exchanges));
        lossy.stop();
        clean.stop();
        clients.clear();
        servers.clear();
        listener.reset();
      },
      std::chrono::seconds(100));

  // Per group (0 lossy, 1 loss-free): measured and unmeasured estimates, the largest.
  struct Group {
    std::size_t unmeasured = 0;
    std::vector<std::chrono::nanoseconds> measured;
    std::chrono::nanoseconds worst{};
  } group[2];
  for (std::size_t i = 0; i < kClients; ++i) {
    ASSERT_TRUE(estimate[i]) << "no server connection for client " << i;
    Group& g = group[i % 2];
    if (!estimate[i]->measured) {
      ++g.unmeasured;
      continue;
    }
    g.measured.push_back(estimate[i]->smoothed_rtt);
    g.worst = std::max(g.worst, estimate[i]->smoothed_rtt);
  }
  // A lost flight costs a lossy handshake a re-send wait of a few of this machine's round trips,
  // which a busy machine stretches (a loaded ThreadSanitizer run measured up to twice the largest
  // loss-free estimate); a wrecked estimate holds the second-long wait of a path of unknown length.
  const std::chrono::nanoseconds high =
      std::max<std::chrono::nanoseconds>(kHigh, 3 * group[1].worst);
  const auto above = std::count_if(group[0].measured.begin(), group[0].measured.end(),
                                   [&](std::chrono::nanoseconds e) { return e > high; });
  const auto ms = [](std::chrono::nanoseconds d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf(
      "lossy: %lld of %zu estimates above %lld ms, largest %lld ms, %zu not yet measured; "
      "loss-free: largest of %zu %lld ms\n",
      static_cast<long long>(above), group[0].measured.size(), ms(high), ms(group[0].worst),
      group[0].unmeasured, group[1].measured.size(), ms(group[1].worst));
  // The allowance covers one stall that happens to hit a lossy handshake; a server that took the
  // re-send waits for round trips wrecked two to six of fifty.
  EXPECT_LE(above, 1) << "handshakes that lost datagrams left estimates of the time the loss cost";
  EXPECT_LT(group[0].unmeasured, kClients / 4);
  const auto to_server = lossy.counters(UdpRelay::Direction::ToServer);
  const auto to_client = lossy.counters(UdpRelay::Direction::ToClient);
  EXPECT_EQ(lossy.clients() + clean.clients(), kClients);
  EXPECT_GT(to_server.dropped + to_client.dropped, 0u);
}

// Captures the first Initials of `count` real clients without letting them reach the server; the
// clients give up after a short handshake time-out. They start a batch at a time: a few hundred
// Initials at once overflow the relay's receive buffer on a busy machine, and a client whose one
// Initial was dropped sends nothing more before it gives up, so the batches go on until enough
// are captured.
Task<std::vector<std::vector<std::uint8_t>>> capture_initials(QuicTuning tuning,
                                                              const QuicFramedListener& listener,
                                                              std::size_t count) {
  constexpr std::size_t kBatch = 30;
  constexpr std::size_t kMaxClients = 20 * kBatch;
  auto ex = co_await asio::this_coro::executor;
  UdpRelay relay(ex, to_udp_endpoint(*listener.local_addr()));
  auto mu = std::make_shared<std::mutex>();
  auto captured = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
  relay.set_filter([mu, captured](UdpRelay::Direction d, const asio::ip::udp::endpoint&,
                                  std::size_t index, std::span<const std::uint8_t> datagram) {
    if (d == UdpRelay::Direction::ToServer && index == 0) {
      std::lock_guard lock(*mu);
      captured->emplace_back(datagram.begin(), datagram.end());
    }
    return false;
  });
  relay.start();
  tuning.handshake_timeout = std::chrono::milliseconds(300);
  const auto& pki = test::shared_test_pki();
  const auto have = [&] {
    std::lock_guard lock(*mu);
    return captured->size();
  };
  for (std::size_t started = 0; have() < count && started < kMaxClients;) {
    std::vector<Task<void>> clients;
    for (std::size_t i = std::min(kBatch, count - have()); i > 0; --i, ++started) {
      clients.push_back([](asio::any_io_executor e, QuicClientEndpointConfig config,
                           SocketAddress to, QuicTuning t) -> Task<void> {
        auto r = co_await QuicTransport::connect_with_limits(e, std::move(config), to, 1u << 20, t);
        EXPECT_FALSE(r.has_value());
      }(ex,
                                         QuicClientEndpointConfig::with_root_certificate(
                                             SocketAddress{asio::ip::make_address("0.0.0.0"), 0},
                                             "localhost", pki.ca.certificate_der),
                                         to_socket_address(relay.address()), tuning));
    }
    co_await run_all(std::move(clients));
  }
  relay.stop();
  std::lock_guard lock(*mu);
  co_return std::move(*captured);
}

// Real client Initials captured on the way and replayed from several ports must not lock a genuine
// client out: the replayed handshakes stay half-open for the whole handshake time-out, but beyond
// a few of them new clients are asked to prove their address first (a Retry round trip), which the
// genuine one does. Once with the server-wide threshold reached, once with only the limit per
// address (all of the flood comes from one address, as does the genuine client).
TEST_F(QuicLossyPathTest, ReplayedInitialFloodDoesNotLockOutARealClient) {
  constexpr std::size_t kCaptured = 180;  // more than the accept backlog
  constexpr std::size_t kPorts = 8;
  idle_timeout_ = std::chrono::seconds(30);
  handshake_timeout_ = std::chrono::seconds(10);  // the flood's handshakes linger this long
  struct Case {
    const char* name;
    std::size_t retry_threshold;
  };
  for (const Case c : {Case{"server-wide threshold", QuicTuning{}.retry_threshold},
                       Case{"limit per address", kCaptured * 4}}) {
    SCOPED_TRACE(c.name);
    QuicTuning t = tuning();
    t.retry_threshold = c.retry_threshold;
    const auto& pki = test::shared_test_pki();
    auto bound = QuicFramedListener::bind_with_limits(
        ex(),
        QuicServerEndpointConfig::with_single_certificate(
            SocketAddress{asio::ip::make_address("127.0.0.1"), 0}, pki.leaf.certificate_der,
            secret(pki.leaf.key.pkcs8_der)),
        kMax, t);
    ASSERT_TRUE(bound.has_value());
    auto listener = std::move(*bound);
    // The genuine client goes through a relay that tells whether it was sent a Retry.
    UdpRelay relay(ex(), to_udp_endpoint(*listener->local_addr()));
    auto retried = std::make_shared<std::atomic<bool>>(false);
    relay.set_filter([retried](UdpRelay::Direction d, const asio::ip::udp::endpoint&, std::size_t,
                               std::span<const std::uint8_t> datagram) {
      // Long header, fixed bit, packet type Retry.
      if (d == UdpRelay::Direction::ToClient && !datagram.empty() && (datagram[0] & 0xf0) == 0xf0) {
        retried->store(true);
      }
      return true;
    });
    relay.start();
    run([&]() -> Task<void> {
      auto initials = co_await capture_initials(tuning(), *listener, kCaptured);
      QUIC_CO_ASSERT(initials.size() > QuicTuning{}.accept_backlog);

      auto ex = co_await asio::this_coro::executor;
      const auto server = to_udp_endpoint(*listener->local_addr());
      std::vector<asio::ip::udp::socket> flood;
      for (std::size_t p = 0; p < kPorts; ++p) {
        flood.emplace_back(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      }
      // Every captured Initial from one port, and each once more from the next port.
      for (std::size_t i = 0; i < initials.size(); ++i) {
        for (std::size_t copy = 0; copy < 2; ++copy) {
          co_await flood[(i + copy) % kPorts].async_send_to(asio::buffer(initials[i]), server,
                                                            asio::use_awaitable);
        }
      }

      const auto start = Clock::now();
      auto pair = co_await connect_and_deliver(*listener, make_frame(4, 40, 1), kMax,
                                               to_socket_address(relay.address()));
      const auto took = Clock::now() - start;
      QUIC_CO_ASSERT(pair);
      // Locked out, it would get in only once the flood's handshakes had timed out.
      EXPECT_LT(took, t.handshake_timeout / 2)
          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      EXPECT_TRUE(retried->load());
      pair.reset();
      for (auto& socket : flood) socket.close();
      relay.stop();
      listener.reset();
    });
    ioc_.restart();
  }
}

}  // namespace
}  // namespace qorv::quic::testing
