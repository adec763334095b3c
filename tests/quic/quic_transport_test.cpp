#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "quic_fixture.hpp"
#include "support/quic_datagrams.hpp"
#include "support/timed_read.hpp"
#include "support/udp_relay.hpp"

namespace qorv::quic::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using runtime::IoErrorKind;
using runtime::RuntimeError;
using runtime::RuntimeErrorKind;
using test::UdpRelay;

using test::read_within;
using test::sleep_for;

TEST_F(QuicFixture, RoundTripsFramesBothWays) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    auto pair = co_await connect_and_deliver(*listener, make_frame(16, 1000, 1));
    QUIC_CO_ASSERT(pair);
    auto& [client, server] = *pair;
    EXPECT_EQ(client->transport_kind(), runtime::RuntimeTransportKind::Quic);
    EXPECT_TRUE(client->is_client());
    QUIC_CO_ASSERT(co_await deliver(*server, *client, make_frame(8, 20, 2)));
    auto c1 = co_await client->close();
    EXPECT_TRUE(c1.has_value());
    auto c2 = co_await server->close();
    EXPECT_TRUE(c2.has_value());
    listener.reset();
  });
}

TEST_F(QuicFixture, FrameAtMaximumPassesAndOneByteMoreIsRefusedBeforeSending) {
  constexpr std::uint32_t kLimit = 300'000;
  auto listener = listen(kLimit);
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    auto client = co_await connect(*listener, kLimit);
    QUIC_CO_ASSERT_OK(client);
    auto exact = make_frame(40, kLimit - 80, 1);
    QUIC_CO_ASSERT(exact.wire_size() == kLimit);
    auto over = make_frame(40, kLimit - 79, 2);
    auto refused = co_await (*client)->write_packet(over);
    QUIC_CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error(), RuntimeError::frame_too_large(kLimit + 1, kLimit));
    auto ok = co_await (*client)->write_packet(exact);
    QUIC_CO_ASSERT_OK(ok);
    auto server = co_await listener->accept();
    QUIC_CO_ASSERT_OK(server);
    // The refused frame left nothing on the stream: the first frame read is the exact one.
    auto got = co_await (*server)->read_packet();
    QUIC_CO_ASSERT_OK(got);
    EXPECT_EQ(*got, exact);
    EXPECT_EQ((*server)->try_read_packet()->has_value(), false);
    listener.reset();
  });
}

TEST_F(QuicFixture, ReadRefusesOversizedFrameBeforeItsBodyArrives) {
  // The reader's limit is far below the frame, and the frame is far above the receive window, so
  // the body cannot have arrived when the read fails. The window is shrunk so that the test moves
  // little data (on a busy machine a sanitizer build took most of a minute over the default one).
  constexpr std::uint32_t kReaderLimit = 64 * 1024;
  constexpr std::uint32_t kWriterLimit = 40u << 20;
  receive_window_ = 256 * 1024;
  auto listener = listen(kReaderLimit);
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    auto client = co_await connect(*listener, kWriterLimit);
    QUIC_CO_ASSERT_OK(client);
    auto big = make_frame(0, 8u << 20, 1);
    auto w = co_await (*client)->write_packet(big);
    QUIC_CO_ASSERT_OK(w);
    auto server = co_await listener->accept();
    QUIC_CO_ASSERT_OK(server);
    auto got = co_await (*server)->read_packet();
    QUIC_CO_ASSERT(!got.has_value());
    EXPECT_EQ(got.error(), RuntimeError::frame_too_large(big.wire_size(), kReaderLimit));
    // The stream is broken for good: the next read fails the same way.
    auto again = co_await (*server)->read_packet();
    QUIC_CO_ASSERT(!again.has_value());
    EXPECT_EQ(again.error(), got.error());
    listener.reset();
  });
}

TEST_F(QuicFixture, FinAfterWholeFrameReturnsFrameThenEndOfStream) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    auto client = co_await connect(*listener);
    QUIC_CO_ASSERT_OK(client);
    auto sent = make_frame(4, 100, 1);
    auto w = co_await (*client)->write_packet(sent);
    QUIC_CO_ASSERT_OK(w);
    auto c = co_await (*client)->close();
    EXPECT_TRUE(c.has_value());
    auto server = co_await listener->accept();
    QUIC_CO_ASSERT_OK(server);
    auto got = co_await (*server)->read_packet();
    QUIC_CO_ASSERT_OK(got);
    EXPECT_EQ(*got, sent);
    auto end = co_await (*server)->read_packet();
    QUIC_CO_ASSERT(!end.has_value());
    EXPECT_EQ(end.error().kind(), RuntimeErrorKind::Io);
    EXPECT_EQ(end.error().io_error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(end.error().message(),
              "transport I/O failed: stream closed before a complete QORV packet");
    listener.reset();
  });
}

TEST_F(QuicFixture, CutsManySmallFramesAndAssemblesLargeOnes) {
  auto listener = listen(8u << 20);
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    auto client = co_await connect(*listener, 8u << 20);
    QUIC_CO_ASSERT_OK(client);
    std::vector<RuntimePacket> frames;
    for (std::uint32_t i = 0; i < 50; ++i) frames.push_back(make_frame(i % 5, i * 3, i + 1));
    frames.push_back(make_frame(100, 5u << 20, 99));  // many datagrams, many reads
    frames.push_back(make_frame(0, 0, 100));
    for (auto& f : frames) {
      auto w = co_await (*client)->write_packet(f);
      QUIC_CO_ASSERT_OK(w);
    }
    auto server = co_await listener->accept();
    QUIC_CO_ASSERT_OK(server);
    bool first = true;
    for (auto& f : frames) {
      auto got = co_await (*server)->read_packet();
      QUIC_CO_ASSERT_OK(got);
      EXPECT_EQ(*got, f) << "frame " << f.header.frame_id;
      if (first) {
        // Frames are handed out by read_packet only, even when whole ones are buffered.
        auto none = (*server)->try_read_packet();
        EXPECT_TRUE(none.has_value() && !none->has_value());
        first = false;
      }
    }
    listener.reset();
  });
}

// Reads `count` frames on the reader's strand: the first with a wait, then (once the rest had time
// to arrive whole) as many as are there without one, then the remainder with waits. Yields the
// frames and how many of them came without a wait.
Task<std::pair<std::vector<RuntimePacket>, std::size_t>> read_batched(
    runtime::FramedTransport& reader, std::size_t count) {
  std::vector<RuntimePacket> out;
  std::size_t without_wait = 0;
  auto first = co_await reader.read_packet();
  if (first) out.push_back(std::move(*first));
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(10));
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    auto ready = reader.try_read_packet();
    if (!ready) break;
    if (*ready) {
      out.push_back(std::move(**ready));
      ++without_wait;
      continue;
    }
    co_await sleep_for(std::chrono::milliseconds(20));
  }
  while (out.size() < count) {
    auto next = co_await reader.read_packet();
    if (!next) break;
    out.push_back(std::move(*next));
  }
  co_return std::make_pair(std::move(out), without_wait);
}

// Frames given up by the writer keep their bodies in their own buffers until acknowledged; bodies
// on both sides of the size at which that starts, between small frames that share buffers, must
// arrive byte for byte and in order. On the connection's strand, frames already received in whole
// are handed out by try_read_packet without a wait.
TEST_F(QuicFixture, OwnedFramesArriveIntactAndBufferedOnesAreTakenWithoutAWait) {
  auto listener = listen(8u << 20);
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    auto pair = co_await connect_and_deliver(*listener, make_frame(0, 0, 1), 8u << 20);
    QUIC_CO_ASSERT(pair);
    auto& [client, server] = *pair;
    std::vector<RuntimePacket> frames;
    std::uint32_t id = 2;
    for (std::size_t body :
         {std::size_t{0}, std::size_t{40}, std::size_t{65535}, std::size_t{65536},
          std::size_t{65537}, std::size_t{131072 + 3}, std::size_t{1u << 20}}) {
      frames.push_back(make_frame(id % 3, body, id));
      ++id;
      frames.push_back(make_frame(1, id % 7, id));
      ++id;
    }
    for (const auto& f : frames) {
      auto copy = f;
      auto w = co_await client->write_packet_owned(std::move(copy));
      QUIC_CO_ASSERT_OK(w);
    }
    auto strand = *server->work_strand();
    auto got =
        co_await asio::co_spawn(strand, read_batched(*server, frames.size()), asio::use_awaitable);
    EXPECT_GT(got.second, 0u);
    QUIC_CO_ASSERT(got.first.size() == frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(got.first[i], frames[i]) << "frame " << frames[i].header.frame_id;
    }
    listener.reset();
  });
}

TEST_F(QuicFixture, AbandonedReadsLoseNothing) {
  auto listener = listen(8u << 20);
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    auto pair = co_await connect_and_deliver(*listener, make_frame(8, 10, 1), 8u << 20);
    QUIC_CO_ASSERT(pair);
    auto& [client, server] = *pair;
    // Nothing more is coming yet: the read is abandoned while waiting.
    auto idle = co_await read_within(*server, std::chrono::milliseconds(20));
    EXPECT_FALSE(idle.has_value());

    // A large frame is read through many abandoned attempts, most of them mid-frame.
    auto big = make_frame(16, 6u << 20, 2);
    auto w2 = co_await client->write_packet(big);
    QUIC_CO_ASSERT_OK(w2);
    int abandoned = 0;
    std::optional<Result<RuntimePacket>> result;
    while (!result) {
      result = co_await read_within(*server, std::chrono::milliseconds(1));
      if (!result) ++abandoned;
    }
    QUIC_CO_ASSERT_OK(*result);
    EXPECT_EQ(**result, big);
    EXPECT_GT(abandoned, 0);
    listener.reset();
  });
}

TEST_F(QuicFixture, ServerFirstReadWaitsForClientFirstWrite) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    auto pair = co_await connect_and_accept(*listener);
    QUIC_CO_ASSERT(pair);
    auto& [client, server] = *pair;
    EXPECT_FALSE(static_cast<QuicTransport&>(*server).is_client());
    auto early = co_await read_within(*server, std::chrono::milliseconds(50));
    EXPECT_FALSE(early.has_value());
    QUIC_CO_ASSERT(co_await deliver(*client, *server, make_frame(1, 2, 3)));
    listener.reset();
  });
}

TEST_F(QuicFixture, CloseOnUnusedTransportSendsNothing) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    auto client = co_await connect(*listener);
    QUIC_CO_ASSERT_OK(client);
    auto c = co_await (*client)->close();
    EXPECT_TRUE(c.has_value());
    auto server = co_await listener->accept();
    QUIC_CO_ASSERT_OK(server);
    // No FIN reached the server: its read still waits.
    auto early = co_await read_within(**server, std::chrono::milliseconds(50));
    EXPECT_FALSE(early.has_value());
    // Dropping the client ends the connection; the read then fails as a lost connection, not as
    // an ended stream.
    client->reset();
    auto end = co_await (*server)->read_packet();
    QUIC_CO_ASSERT(!end.has_value());
    EXPECT_NE(end.error().io_error().kind, IoErrorKind::UnexpectedEof);
    auto sc = co_await (*server)->close();
    EXPECT_TRUE(sc.has_value());
    listener.reset();
  });
}

TEST_F(QuicFixture, CloseSucceedsAfterPeerVanished) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    auto pair = co_await connect_and_deliver(*listener, make_frame(1, 1, 1));
    QUIC_CO_ASSERT(pair);
    auto& [client, server] = *pair;
    client.reset();
    co_await sleep_for(std::chrono::milliseconds(20));
    auto late = co_await server->write_packet(make_frame(1, 1, 2));
    EXPECT_FALSE(late.has_value());
    auto c = co_await server->close();
    EXPECT_TRUE(c.has_value());
    listener.reset();
  });
}

TEST_F(QuicFixture, FailedHandshakesFailConnectAndNeverReachAccept) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  const auto other_ca = test::make_test_ca("another CA");
  run([&]() -> Task<void> {
    auto wrong_root = co_await connect(*listener, kMax, "localhost", other_ca.certificate_der);
    QUIC_CO_ASSERT(!wrong_root.has_value());
    EXPECT_EQ(wrong_root.error().kind(), RuntimeErrorKind::Io);
    EXPECT_NE(wrong_root.error().message().find("NOT trusted"), std::string::npos)
        << wrong_root.error().message();
    auto wrong_name = co_await connect(*listener, kMax, "wrong.example");
    QUIC_CO_ASSERT(!wrong_name.has_value());
    EXPECT_EQ(wrong_name.error().kind(), RuntimeErrorKind::Io);
    EXPECT_NE(wrong_name.error().message().find("does not match"), std::string::npos)
        << wrong_name.error().message();

    auto good = co_await connect_and_deliver(*listener, make_frame(2, 2, 7));
    QUIC_CO_ASSERT(good);
    listener.reset();
  });
}

TEST_F(QuicFixture, ServerAllowsOneBidirectionalAndNoUnidirectionalStream) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    auto pair = co_await connect_and_accept(*listener);
    QUIC_CO_ASSERT(pair);
    auto& [client, server] = *pair;
    EXPECT_EQ(client->peer_max_streams_uni(), 0u);
    EXPECT_GE(client->peer_max_streams_bidi(), 1u);
    EXPECT_EQ(static_cast<QuicTransport&>(*server).peer_max_streams_uni(), 0u);
    listener.reset();
  });
}

TEST_F(QuicFixture, BothEndsWriteLargeFramesAtOnce) {
  constexpr std::uint32_t kLimit = 65u << 20;
  // Built before the connection exists: under sanitizers this takes long enough to trip the idle
  // time-out of a connection that is not sending anything meanwhile.
  const auto from_client = make_frame(0, 64u << 20, 2);
  const auto from_server = make_frame(0, 64u << 20, 3);
  auto listener = listen(kLimit);
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    auto pair = co_await connect_and_deliver(*listener, make_frame(0, 1, 1), kLimit);
    QUIC_CO_ASSERT(pair);
    auto& [client, server] = *pair;

    auto cw = client->write_packet(from_client);
    auto sw = server->write_packet(from_server);
    auto [a, b] = co_await (std::move(cw) && std::move(sw));
    QUIC_CO_ASSERT_OK(a);
    QUIC_CO_ASSERT_OK(b);
    auto cr = client->read_packet();
    auto sr = server->read_packet();
    auto [x, y] = co_await (std::move(cr) && std::move(sr));
    QUIC_CO_ASSERT_OK(x);
    QUIC_CO_ASSERT_OK(y);
    EXPECT_TRUE(*x == from_server);
    EXPECT_TRUE(*y == from_client);
    listener.reset();
  });
}

TEST_F(QuicFixture, WorksOverIpv6Loopback) {
  auto listener = listen(kMax, "::1");
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    auto addr = listener->local_addr();
    QUIC_CO_ASSERT_OK(addr);
    EXPECT_TRUE(addr->ip.is_v6());
    EXPECT_NE(addr->port, 0);
    auto pair = co_await connect_and_deliver(*listener, make_frame(3, 30, 1));
    QUIC_CO_ASSERT(pair);
    EXPECT_TRUE(pair->client->local_addr().ip.is_v6());
    listener.reset();
  });
}

TEST_F(QuicFixture, AbandonedAcceptLosesNoConnection) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    {
      auto accept = listener->accept();
      auto timeout = sleep_for(std::chrono::milliseconds(20));
      auto winner = co_await (std::move(accept) || std::move(timeout));
      EXPECT_EQ(winner.index(), 1u);
    }
    auto client = co_await connect(*listener);
    QUIC_CO_ASSERT_OK(client);
    // Established before anyone accepts; an accept abandoned now must not swallow it either.
    co_await sleep_for(std::chrono::milliseconds(20));
    auto server = co_await listener->accept();
    QUIC_CO_ASSERT_OK(server);
    QUIC_CO_ASSERT(co_await deliver(**client, **server, make_frame(1, 1, 1)));
    listener.reset();
  });
}

TEST_F(QuicFixture, AcceptOnEndedEndpointFails) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    auto pending = listener->accept();
    listener->close();
    auto first = co_await std::move(pending);
    QUIC_CO_ASSERT(!first.has_value());
    EXPECT_EQ(first.error(), RuntimeError::internal("QUIC endpoint closed"));
    EXPECT_EQ(first.error().message(), "runtime internal error: QUIC endpoint closed");
    auto later = co_await listener->accept();
    QUIC_CO_ASSERT(!later.has_value());
    EXPECT_EQ(later.error(), RuntimeError::internal("QUIC endpoint closed"));
    listener.reset();
  });
}

struct BadKeyCase {
  const char* name;
  std::function<std::vector<std::uint8_t>()> key;
};

TEST_F(QuicFixture, BindRefusesKeysThatAreNotThePkcs8KeyOfTheCertificate) {
  const auto& pki = test::shared_test_pki();
  const auto rsa_ca = test::make_test_ca("rsa CA", test::KeyKind::Rsa2048);
  const auto rsa_leaf = test::make_test_leaf(rsa_ca, {"localhost"}, {}, test::KeyKind::Rsa2048);
  const BadKeyCase cases[] = {
      {"PKCS#1 RSA key", [&] { return rsa_leaf.key.raw_der; }},
      {"SEC1 EC key", [&] { return pki.leaf.key.raw_der; }},
      {"PKCS#8 key of another certificate", [] { return test::make_test_key().pkcs8_der; }},
      {"garbage",
       [] {
         return std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x00};
       }},
      {"empty", [] { return std::vector<std::uint8_t>{}; }},
  };
  for (const auto& c : cases) {
    const auto& cert = std::string(c.name).find("RSA") != std::string::npos
                           ? rsa_leaf.certificate_der
                           : pki.leaf.certificate_der;
    auto config = QuicServerEndpointConfig::with_single_certificate(
        SocketAddress{asio::ip::make_address("127.0.0.1"), 0}, cert, secret(c.key()));
    auto listener = QuicFramedListener::bind_with_limits(ex(), config, kMax);
    ASSERT_FALSE(listener.has_value()) << c.name;
    EXPECT_EQ(listener.error().kind(), RuntimeErrorKind::Io) << c.name;
  }
  // The same certificates with their PKCS#8 keys bind.
  for (const auto* leaf : {&rsa_leaf, &pki.leaf}) {
    auto config = QuicServerEndpointConfig::with_single_certificate(
        SocketAddress{asio::ip::make_address("127.0.0.1"), 0}, leaf->certificate_der,
        secret(leaf->key.pkcs8_der));
    EXPECT_TRUE(QuicFramedListener::bind_with_limits(ex(), config, kMax).has_value());
  }
  ioc_.run();
}

TEST_F(QuicFixture, ConnectToSilentPeerFailsAtHandshakeTimeout) {
  asio::ip::udp::socket silent(ioc_,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = silent.local_endpoint().port();
  run([&]() -> Task<void> {
    QuicTuning t = tuning();
    t.handshake_timeout = std::chrono::milliseconds(200);
    auto config = QuicClientEndpointConfig::with_root_certificate(
        SocketAddress{asio::ip::make_address("0.0.0.0"), 0}, "localhost",
        test::shared_test_pki().ca.certificate_der);
    auto r = co_await QuicTransport::connect_with_limits(
        ex(), std::move(config), SocketAddress{asio::ip::make_address("127.0.0.1"), port}, kMax, t);
    QUIC_CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error(), RuntimeError::io(IoErrorKind::TimedOut, "QUIC handshake timed out"));
  });
}

TEST_F(QuicFixture, AnswersUnknownVersionWithVersionNegotiation) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    auto addr = listener->local_addr();
    QUIC_CO_ASSERT_OK(addr);
    asio::ip::udp::socket probe(co_await asio::this_coro::executor,
                                asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    const std::vector<std::uint8_t> pkt = test::version_probe();
    co_await probe.async_send_to(asio::buffer(pkt), to_udp_endpoint(*addr), asio::use_awaitable);
    std::vector<std::uint8_t> reply(1500);
    asio::ip::udp::endpoint from;
    const std::size_t n =
        co_await probe.async_receive_from(asio::buffer(reply), from, asio::use_awaitable);
    QUIC_CO_ASSERT(n >= 7);
    // Version 0 marks version negotiation; the ids come back swapped.
    EXPECT_NE(reply[0] & 0x80, 0);
    EXPECT_EQ(reply[1] | reply[2] | reply[3] | reply[4], 0);
    EXPECT_EQ(reply[5], 8);
    EXPECT_EQ(reply[6], 0x20);
    listener.reset();
  });
}

TEST_F(QuicFixture, SilentlyVanishedPeerEndsReadAndCloseAtIdleTimeout) {
  idle_timeout_ = std::chrono::milliseconds(300);
  auto listener = listen();
  ASSERT_TRUE(listener);
  auto& relay = add_relay(*listener);
  run([&]() -> Task<void> {
    auto pair = co_await connect_via(*listener, relay, make_frame(1, 1, 1));
    QUIC_CO_ASSERT(pair);
    auto& [client, server] = *pair;

    relay.cut();
    auto w2 = co_await client->write_packet(make_frame(1, 1, 2));
    QUIC_CO_ASSERT_OK(w2);
    auto read = server->read_packet();
    auto close = client->close();
    auto [r, c] = co_await (std::move(read) && std::move(close));
    QUIC_CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().io_error().kind, IoErrorKind::TimedOut);
    EXPECT_TRUE(c.has_value());
    relay.stop();
    listener.reset();
  });
}

// The client finishes its side of the handshake first; when its last flight never reaches the
// server, the server's handshake times out. The server says so, so the client's read fails at once
// instead of at the client's idle time-out.
TEST_F(QuicFixture, ServerHandshakeTimeoutTellsAClientThatFinishedItsSide) {
  idle_timeout_ = std::chrono::seconds(10);  // far beyond the server's handshake time-out
  // The relay passes one client datagram only, so the server never validates the client's address
  // and may send no more than three times those 1200 bytes, its close included. Its flight fills
  // one datagram and it re-sends it, unacknowledged, about 1 s and 3 s in (probe time-outs from
  // the default first round-trip estimate, doubling): the close fits only before the second
  // re-send. So the server gives up at 2 s in every build, a slowed-down one too (where a 3 s
  // time-out lost the race with that re-send): tuning() multiplies by kSlowdown, hence the
  // division.
  const auto usual = handshake_timeout_;
  handshake_timeout_ = std::chrono::milliseconds(2000) / kSlowdown;  // the server's only
  auto listener = listen();
  handshake_timeout_ = usual;
  ASSERT_TRUE(listener);
  auto& relay =
      add_relay(*listener, 1, [](UdpRelay::Direction d, const auto&, std::size_t index, auto) {
        return d == UdpRelay::Direction::ToClient || index == 0;  // the client's first Initial only
      });
  run([&]() -> Task<void> {
    auto client = co_await connect_to(to_socket_address(relay.address()));
    QUIC_CO_ASSERT_OK(client);
    auto read = co_await (*client)->read_packet();
    QUIC_CO_ASSERT(!read.has_value());
    EXPECT_EQ(read.error().io_error().kind, IoErrorKind::ConnectionAborted)
        << read.error().message();
    relay.stop();
    listener.reset();
  });
}

// As above, but the server gives up only after its second re-send, when its allowance towards the
// unvalidated client is spent: it cannot afford its close and drops the connection without one. The
// client then learns only at its idle time-out, and the listener keeps serving.
TEST_F(QuicFixture, ServerThatCannotAffordItsCloseDropsTheConnectionAndServesOn) {
  idle_timeout_ = std::chrono::seconds(6);  // beyond the server's handshake time-out
  const auto usual = handshake_timeout_;
  handshake_timeout_ = std::chrono::milliseconds(5000) / kSlowdown;  // past the 3 s re-send
  auto listener = listen();
  handshake_timeout_ = usual;
  ASSERT_TRUE(listener);
  auto& relay =
      add_relay(*listener, 1, [](UdpRelay::Direction d, const auto&, std::size_t index, auto) {
        return d == UdpRelay::Direction::ToClient || index == 0;  // the client's first Initial only
      });
  run([&]() -> Task<void> {
    auto client = co_await connect_to(to_socket_address(relay.address()));
    QUIC_CO_ASSERT_OK(client);
    auto read = co_await (*client)->read_packet();
    QUIC_CO_ASSERT(!read.has_value());
    EXPECT_EQ(read.error().io_error().kind, IoErrorKind::TimedOut) << read.error().message();
    relay.stop();
    auto pair = co_await connect_and_deliver(*listener, make_frame(2, 50, 1));
    QUIC_CO_ASSERT(pair);
    listener.reset();
  });
}

TEST_F(QuicFixture, AcceptedConnectionsOutliveTheirListener) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    auto pair = co_await connect_and_accept(*listener);
    QUIC_CO_ASSERT(pair);
    auto& [client, server] = *pair;
    listener.reset();
    co_await sleep_for(std::chrono::milliseconds(10));
    const auto ping = make_frame(2, 50, 1);
    QUIC_CO_ASSERT(co_await deliver(*client, *server, ping));
    QUIC_CO_ASSERT(co_await deliver(*server, *client, ping));
  });
}

TEST_F(QuicFixture, OverlappingAcceptIsRefusedWithoutLosingTheFirst) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::unique_ptr<QuicTransport> client;
    auto accept_one = [&]() -> Task<Result<std::unique_ptr<runtime::FramedTransport>>> {
      auto op = listener->accept();
      auto r = co_await std::move(op);
      // Whichever accept was refused, let a client arrive for the other one.
      if (!r && !client) {
        auto c = co_await connect(*listener);
        if (c) client = std::move(*c);
      }
      co_return r;
    };
    auto group =
        asio::experimental::make_parallel_group(asio::co_spawn(ex, accept_one(), asio::deferred),
                                                asio::co_spawn(ex, accept_one(), asio::deferred));
    auto [order, e1, r1, e2, r2] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    QUIC_CO_ASSERT(!e1 && !e2);
    QUIC_CO_ASSERT(r1.has_value() != r2.has_value());
    const auto& refused = r1 ? r2 : r1;
    EXPECT_EQ(refused.error(), RuntimeError::internal("QUIC accept already in progress"));
    EXPECT_TRUE(client != nullptr);
    listener.reset();
  });
}

TEST_F(QuicFixture, BindToAddressInUseFails) {
  auto first = listen();
  ASSERT_TRUE(first);
  const auto& pki = test::shared_test_pki();
  auto config = QuicServerEndpointConfig::with_single_certificate(
      *first->local_addr(), pki.leaf.certificate_der, secret(pki.leaf.key.pkcs8_der));
  auto second = QuicFramedListener::bind_with_limits(ex(), config, kMax);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), RuntimeErrorKind::Io);
  EXPECT_EQ(second.error().io_error().kind, IoErrorKind::AddrInUse);
  first.reset();
  ioc_.run();
}

TEST_F(QuicFixture, ConnectRefusesUnusableRoot) {
  run([&]() -> Task<void> {
    auto config = QuicClientEndpointConfig::with_root_certificate(
        SocketAddress{asio::ip::make_address("0.0.0.0"), 0}, "localhost",
        std::vector<std::uint8_t>{1, 2, 3});
    auto r = co_await QuicTransport::connect_with_limits(
        ex(), std::move(config), SocketAddress{asio::ip::make_address("127.0.0.1"), 9}, kMax);
    QUIC_CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().kind(), RuntimeErrorKind::Io);
  });
}

}  // namespace
}  // namespace qorv::quic::testing

namespace qorv::quic::testing {
namespace {

// The C interface's shutdown stops the run time with connections still open; everything they
// hold must then go away cleanly when the transports and the io_context are destroyed.
TEST(QuicShutdown, StoppingTheRunTimeWithLiveConnectionsIsClean) {
  auto ioc = std::make_unique<asio::io_context>();
  auto work = asio::make_work_guard(*ioc);
  std::thread worker([&] { ioc->run(); });
  // Joins the worker whatever happens below, so a failed step fails the test instead of ending
  // the process.
  struct Join {
    std::thread& t;
    asio::executor_work_guard<asio::io_context::executor_type>& w;
    std::unique_ptr<asio::io_context>& c;
    ~Join() {
      if (!t.joinable()) return;
      w.reset();
      c->stop();
      t.join();
    }
  } join{worker, work, ioc};
  auto ready = [](auto& future, const char* what) {
    const bool ok =
        future.wait_for(test::scaled(std::chrono::seconds(20))) == std::future_status::ready;
    EXPECT_TRUE(ok) << what << " did not finish";
    return ok;
  };
  const auto& pki = test::shared_test_pki();
  auto server_config = QuicServerEndpointConfig::with_single_certificate(
      SocketAddress{asio::ip::make_address("127.0.0.1"), 0}, pki.leaf.certificate_der,
      secret(pki.leaf.key.pkcs8_der));
  auto listener = QuicFramedListener::bind_with_limits(ioc->get_executor(), server_config, 1 << 20);
  ASSERT_TRUE(listener.has_value());
  auto addr = *(*listener)->local_addr();
  auto client_config = QuicClientEndpointConfig::with_root_certificate(
      SocketAddress{asio::ip::make_address("0.0.0.0"), 0}, "localhost", pki.ca.certificate_der);
  auto connecting =
      asio::co_spawn(*ioc,
                     QuicTransport::connect_with_limits(ioc->get_executor(),
                                                        std::move(client_config), addr, 1 << 20),
                     asio::use_future);
  ASSERT_TRUE(ready(connecting, "connect"));
  auto client = connecting.get();
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto accepting = asio::co_spawn(*ioc, (*listener)->accept(), asio::use_future);
  ASSERT_TRUE(ready(accepting, "accept"));
  auto server = accepting.get();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  // A read left pending when the run time stops.
  auto pending = asio::co_spawn(*ioc, (*server)->read_packet(), asio::use_future);
  // Let the read reach the connection, where its handler holds the coroutine that holds the
  // connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  work.reset();
  ioc->stop();
  worker.join();
  client->reset();
  server->reset();
  listener->reset();
  ioc.reset();
  ASSERT_TRUE(ready(pending, "the abandoned read"));
  EXPECT_THROW(pending.get(), std::exception);
}

// Reading a connection's round-trip estimates leaves its ownership as it was: the connection
// still serves its transport afterwards, and is freed only once the transport lets it go.
TEST_F(QuicFixture, PathStatsLeaveTheConnectionIntact) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    auto pair = co_await connect_and_accept(*listener);
    QUIC_CO_ASSERT(pair);
    auto& [client, server] = *pair;
    auto* quic_server = dynamic_cast<QuicTransport*>(server.get());
    QUIC_CO_ASSERT(quic_server != nullptr);
    for (int i = 0; i < 4; ++i) {
      const QuicPathStats c = co_await client->path_stats();
      const QuicPathStats s = co_await quic_server->path_stats();
      EXPECT_GT(c.smoothed_rtt.count(), 0);
      EXPECT_GT(s.smoothed_rtt.count(), 0);
    }
    const auto ping = make_frame(2, 50, 1);
    QUIC_CO_ASSERT(co_await deliver(*client, *server, ping));
    QUIC_CO_ASSERT(co_await deliver(*server, *client, ping));
    listener.reset();
  });
}

// A request and its response take one datagram each way: sending one small frame makes no second,
// control-only datagram after it. Each end runs on its connection's strand, as the drivers do, and
// the client keeps its strand busy for a moment after each request, so that a second sending pass
// queued behind that work would find the acknowledgement of the last response due and send it on
// its own. Extra datagrams are allowed for acknowledgements a stalled run time sends when the next
// frame is late (on a loaded machine under ThreadSanitizer a quarter of the rounds can stall past
// the acknowledgement delay); the fault this guards against sends two datagrams every round.
TEST_F(QuicFixture, EachSmallRequestAndResponseTakesOneDatagram) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  auto& relay = add_relay(*listener);
  run([&]() -> Task<void> {
    auto pair = co_await connect_via(*listener, relay, make_frame(1, 1, 1));
    QUIC_CO_ASSERT(pair);
    auto& [client, server] = *pair;
    constexpr std::uint64_t kRounds = 200;
    const auto to_server = relay.counters(UdpRelay::Direction::ToServer).received;
    const auto to_client = relay.counters(UdpRelay::Direction::ToClient).received;
    const auto client_strand = *client->work_strand();
    auto answer = [&]() -> Task<void> {
      for (std::uint64_t i = 0; i < kRounds; ++i) {
        auto got = co_await server->read_packet();
        QUIC_CO_ASSERT_OK(got);
        auto echoed = co_await server->write_packet(*got);
        QUIC_CO_ASSERT_OK(echoed);
      }
    };
    auto ask = [&]() -> Task<void> {
      const auto request = make_frame(8, 48, 2);
      for (std::uint64_t i = 0; i < kRounds; ++i) {
        auto sent = co_await client->write_packet(request);
        QUIC_CO_ASSERT_OK(sent);
        asio::post(client_strand,
                   [] { std::this_thread::sleep_for(std::chrono::microseconds(300)); });
        auto back = co_await client->read_packet();
        QUIC_CO_ASSERT_OK(back);
        QUIC_CO_ASSERT(*back == request);
      }
    };
    co_await (asio::co_spawn(*server->work_strand(), answer(), asio::use_awaitable) &&
              asio::co_spawn(client_strand, ask(), asio::use_awaitable));
    const auto sent_to_server = relay.counters(UdpRelay::Direction::ToServer).received - to_server;
    const auto sent_to_client = relay.counters(UdpRelay::Direction::ToClient).received - to_client;
    EXPECT_GE(sent_to_server, kRounds);
    EXPECT_LE(sent_to_server, kRounds + kRounds / 2);
    EXPECT_GE(sent_to_client, kRounds);
    EXPECT_LE(sent_to_client, kRounds + kRounds / 2);
    relay.stop();
    listener.reset();
  });
}

// The run time is destroyed while connections are open: an established pair whose estimates
// were read, each side with a read pending, and a client whose handshake gets no answer. The
// io_context's destruction must free every connection without touching one already freed
// (the sanitizer build checks both).
TEST_F(QuicFixture, RunTimeDestroyedWithOpenConnectionsFreesThem) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  asio::ip::udp::socket silent(ioc_,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<int> waiting{0};
  asio::co_spawn(
      ioc_,
      [&]() -> Task<void> {
        auto pair = co_await connect_and_accept(*listener);
        QUIC_CO_ASSERT(pair);
        auto& [client, server] = *pair;
        auto* quic_server = dynamic_cast<QuicTransport*>(server.get());
        QUIC_CO_ASSERT(quic_server != nullptr);
        (void)co_await client->path_stats();
        (void)co_await quic_server->path_stats();
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&waiting, s = std::move(server)]() -> Task<void> {
              ++waiting;
              (void)co_await s->read_packet();
            },
            asio::detached);
        ++waiting;
        (void)co_await client->read_packet();
      },
      asio::detached);
  asio::co_spawn(
      ioc_,
      [&]() -> Task<void> {
        ++waiting;
        (void)co_await connect_to(to_socket_address(silent.local_endpoint()));
      },
      asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(20));
  while (waiting.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    ioc_.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(waiting.load(), 3);
  // Let the handshake's retransmission timers and the pending reads settle in.
  ioc_.run_for(std::chrono::milliseconds(100));
  ioc_.stop();
  // The fixture's io_context is destroyed after this body with all of it pending.
}

}  // namespace
}  // namespace qorv::quic::testing
