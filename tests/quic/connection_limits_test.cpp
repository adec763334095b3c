// What a hostile peer can make a server endpoint hold: frames before the hello, the memory of a
// frame declared far larger than what was sent, the bytes of unfinished frames across the
// listener, and the number of established connections overall and per address.
#include <gtest/gtest.h>

#include <string>

#include "quic_fixture.hpp"
#include "runtime/stream_packet_reader.hpp"
#include "support/timed_read.hpp"

namespace qorv::quic::testing {
namespace {

using namespace std::chrono_literals;
using runtime::RuntimeError;
using test::read_within;

constexpr std::uint32_t kMiB = 1u << 20;

constexpr std::uint32_t kLarge = 128 * kMiB;

// A frame of `wire` bytes whose metadata fills everything after the header (no record is parsed
// by the transport).
RuntimePacket frame_of(MessageType type, std::uint32_t wire, std::uint32_t id = 1) {
  runtime::Bytes meta(wire - CommonHeader::size);
  for (std::size_t i = 0; i < meta.size(); ++i) meta[i] = static_cast<std::uint8_t>(i * 31 + id);
  return *RuntimePacket::make(CommonHeader::for_message(type, 0, id), std::move(meta), {});
}

// A frame whose header declares `declared` bytes in all but whose body carries only `sent` bytes:
// written whole, it puts the header and the first part of the frame on the stream, and the peer
// waits for the rest for good.
RuntimePacket unfinished(std::uint32_t declared, std::uint32_t sent) {
  RuntimePacket p;
  p.header = CommonHeader::for_message(MessageType::FrameSubmit, 1, 9);
  p.header.body_len = declared - std::uint32_t{CommonHeader::size};
  p.body.assign(sent, 0x5A);
  return p;
}

class ConnectionLimits : public QuicFixture {
 protected:
  std::unique_ptr<QuicFramedListener> listen_with(QuicTuning t, std::uint32_t max = kLarge) {
    const auto& pki = test::shared_test_pki();
    auto config = QuicServerEndpointConfig::with_single_certificate(
        SocketAddress{asio::ip::make_address("127.0.0.1"), 0}, pki.leaf.certificate_der,
        secret(pki.leaf.key.pkcs8_der));
    auto listener = QuicFramedListener::bind_with_limits(ex(), config, max, t);
    EXPECT_TRUE(listener.has_value()) << (listener ? "" : listener.error().message());
    return listener ? std::move(*listener) : nullptr;
  }

  // A client whose UDP socket is bound to `source` (any 127.x address is the loopback host).
  Task<Result<std::unique_ptr<QuicTransport>>> connect_from(const QuicFramedListener& listener,
                                                            std::string source,
                                                            std::uint32_t max = kMax) {
    const auto& pki = test::shared_test_pki();
    const SocketAddress to = *listener.local_addr();
    auto config = QuicClientEndpointConfig::with_root_certificate(
        SocketAddress{asio::ip::make_address(source), 0}, "localhost", pki.ca.certificate_der);
    co_return co_await QuicTransport::connect_with_limits(ex(), std::move(config), to, max,
                                                          tuning());
  }

  // Waits (generously) until `done` holds for the listener's figures.
  template <class Pred>
  Task<QuicListenerStats> wait_for_stats(QuicFramedListener& listener, Pred done) {
    QuicListenerStats stats;
    for (int i = 0; i < 400 * kSlowdown; ++i) {
      stats = co_await listener.stats();
      if (done(stats)) break;
      co_await test::sleep_for(25ms);
    }
    co_return stats;
  }

  std::chrono::milliseconds patience() const { return 10'000ms * kSlowdown; }
};

// Until the server has written its SERVER_HELLO_ACK, a peer of a listener that serves the session
// runtime may send a CLIENT_HELLO (at its record's size) or a TRANSPORT_PROBE of the default probe
// size; anything larger fails the read before its body is held, and the full limit holds once the
// answer to the hello is queued. The limit is set either for the whole listener or per transport.
TEST_F(ConnectionLimits, BeforeTheHelloOnlyHelloAndProbeSizedFramesAreRead) {
  constexpr std::uint32_t kHello = QuicTransport::kHelloFrameLen;
  constexpr std::uint32_t kProbe = QuicTransport::kProbeFrameLenBeforeHello;
  static_assert(kHello == 104);
  struct Case {
    const char* what;
    MessageType type;
    std::uint32_t wire;
    std::uint32_t limit;  // 0: read whole
  };
  const Case cases[] = {
      {"hello at its size", MessageType::ClientHello, kHello, 0},
      {"hello one byte over", MessageType::ClientHello, kHello + 1, kHello},
      {"session open over the hello's size", MessageType::SessionOpen, kHello + 1, kHello},
      {"submit of 1 MiB", MessageType::FrameSubmit, kMiB, kHello},
      {"probe of the default size", MessageType::TransportProbe, kProbe, 0},
      {"probe one byte over", MessageType::TransportProbe, kProbe + 1, kProbe},
  };
  run([&]() -> Task<void> {
    QuicTuning gated = tuning();
    gated.limit_frames_until_hello = true;
    auto whole_listener = listen_with(gated);
    auto per_transport = listen_with(tuning());
    QUIC_CO_ASSERT(whole_listener && per_transport);
    for (const bool by_transport : {false, true}) {
      QuicFramedListener& listener = by_transport ? *per_transport : *whole_listener;
      for (const Case& c : cases) {
        // Named in every failure here: a scoped trace cannot follow a coroutine across threads.
        const std::string what =
            std::string(c.what) + (by_transport ? " (per transport)" : " (listener)");
        auto client = co_await connect(listener, kLarge);
        CASE_CO_ASSERT(client, what);
        const RuntimePacket frame = frame_of(c.type, c.wire);
        auto written = co_await (*client)->write_packet(frame);
        CASE_CO_ASSERT(written, what);
        auto server = co_await listener.accept();
        CASE_CO_ASSERT(server, what);
        if (by_transport) static_cast<QuicTransport&>(**server).limit_frames_until_hello();
        auto got = co_await read_within(**server, patience());
        CASE_CO_ASSERT(got.has_value(), what);
        if (c.limit == 0) {
          CASE_CO_ASSERT(*got, what + ": " + got->error().message());
          EXPECT_EQ(**got, frame) << what;
        } else {
          CASE_CO_ASSERT(!*got, what);
          EXPECT_EQ(got->error(), RuntimeError::frame_too_large(c.wire, c.limit)) << what;
        }
      }
    }

    // After the answer to the hello, the configured limit.
    auto client = co_await connect(*whole_listener, kLarge);
    QUIC_CO_ASSERT_OK(client);
    const RuntimePacket hello = frame_of(MessageType::ClientHello, kHello);
    auto written2 = co_await (*client)->write_packet(hello);
    QUIC_CO_ASSERT_OK(written2);
    auto server = co_await whole_listener->accept();
    QUIC_CO_ASSERT_OK(server);
    auto got = co_await read_within(**server, patience());
    QUIC_CO_ASSERT(got && *got);
    const RuntimePacket answer = frame_of(MessageType::ServerHelloAck, 40 + 96);
    auto written3 = co_await (*server)->write_packet(answer);
    QUIC_CO_ASSERT_OK(written3);
    auto ack = co_await read_within(**client, patience());
    QUIC_CO_ASSERT(ack && *ack);
    const RuntimePacket large = frame_of(MessageType::SessionOpen, 2 * kMiB, 2);
    auto written4 = co_await (*client)->write_packet(large);
    QUIC_CO_ASSERT_OK(written4);
    auto after = co_await read_within(**server, patience());
    QUIC_CO_ASSERT(after.has_value());
    QUIC_CO_ASSERT_OK(*after);
    EXPECT_EQ(**after, large);
  });
}

// A 40-byte header declaring a 64 MiB frame, followed by a few bytes, holds about those bytes:
// the body's memory grows as its bytes arrive from a small start; the listener counts what is
// reserved.
TEST_F(ConnectionLimits, DeclaredHugeFrameHoldsOnlyWhatWasSent) {
  run([&]() -> Task<void> {
    auto listener = listen_with(tuning());
    QUIC_CO_ASSERT(listener);
    auto client = co_await connect(*listener, kLarge);
    QUIC_CO_ASSERT_OK(client);
    constexpr std::uint32_t kSent = 100;
    const RuntimePacket partial = unfinished(64 * kMiB, kSent);
    auto written5 = co_await (*client)->write_packet(partial);
    QUIC_CO_ASSERT_OK(written5);
    auto server = co_await listener->accept();
    QUIC_CO_ASSERT_OK(server);
    auto& quic = static_cast<QuicTransport&>(**server);
    // The server reads, as its connection driver always does: the frame is being assembled.
    QuicReceiveStats stats;
    for (int i = 0; i < 100 * kSlowdown; ++i) {
      auto none = co_await read_within(quic, 50ms);
      QUIC_CO_ASSERT(!none.has_value());
      stats = co_await quic.receive_stats();
      if (stats.unfinished_bytes == CommonHeader::size + kSent) break;
    }
    EXPECT_EQ(stats.unfinished_bytes, CommonHeader::size + kSent);
    EXPECT_LE(stats.reserved_bytes, runtime::StreamPacketReader::kBodyStart + 1024);
    auto whole = co_await listener->stats();
    EXPECT_EQ(whole.unfinished_bytes, stats.reserved_bytes);
  });
}

// The budget counts the memory unfinished frames reserve, not only the bytes received: peers that
// each send a few bytes of a declared huge frame are closed once what their frames reserve passes
// it, although their bytes are far within it.
TEST_F(ConnectionLimits, BudgetCountsWhatUnfinishedFramesReserve) {
  run([&]() -> Task<void> {
    constexpr std::size_t kPeers = 4;
    constexpr std::uint32_t kSent = 100;
    QuicTuning t = tuning();
    // Room for what three such frames reserve (a small first segment each), not four.
    t.unfinished_frame_budget = 3 * (runtime::StreamPacketReader::kBodyStart + 1024);
    auto listener = listen_with(t);
    QUIC_CO_ASSERT(listener);
    std::vector<std::unique_ptr<QuicTransport>> clients;
    std::vector<std::unique_ptr<runtime::FramedTransport>> servers;
    for (std::size_t i = 0; i < kPeers; ++i) {
      auto client = co_await connect(*listener, kLarge);
      QUIC_CO_ASSERT_OK(client);
      auto written = co_await (*client)->write_packet(unfinished(64 * kMiB, kSent));
      QUIC_CO_ASSERT_OK(written);
      auto server = co_await listener->accept();
      QUIC_CO_ASSERT_OK(server);
      // The server reads, as its connection driver always does (the read that takes the budget
      // past its bound fails at once).
      (void)co_await read_within(**server, 50ms);
      clients.push_back(std::move(*client));
      servers.push_back(std::move(*server));
    }
    auto after = co_await wait_for_stats(
        *listener, [&](const QuicListenerStats& s) { return s.established < kPeers; });
    EXPECT_EQ(after.established, kPeers - 1);
    EXPECT_LE(after.unfinished_bytes, t.unfinished_frame_budget);
    EXPECT_GT(after.unfinished_bytes, (kPeers - 1) * (CommonHeader::size + kSent));
  });
}

// Past the listener's budget for bytes in unfinished frames, the connection holding the most is
// closed (both ends learn it) and frees them; an honest peer whose frame crossed the budget gets
// its frame whole, and the budget holds again.
TEST_F(ConnectionLimits, BudgetClosesTheConnectionHoldingTheMost) {
  run([&]() -> Task<void> {
    QuicTuning t = tuning();
    t.unfinished_frame_budget = 4 * kMiB;
    auto listener = listen_with(t);
    QUIC_CO_ASSERT(listener);

    // The squatter: 3 MiB of a 16 MiB frame, never finished.
    auto squatter = co_await connect(*listener, kLarge);
    QUIC_CO_ASSERT_OK(squatter);
    const RuntimePacket partial = unfinished(16 * kMiB, 3 * kMiB);
    auto written6 = co_await (*squatter)->write_packet(partial);
    QUIC_CO_ASSERT_OK(written6);
    auto squatted = co_await listener->accept();
    QUIC_CO_ASSERT_OK(squatted);
    auto none = co_await read_within(**squatted, 50ms);
    QUIC_CO_ASSERT(!none.has_value());
    auto held = co_await wait_for_stats(
        *listener, [](const QuicListenerStats& s) { return s.unfinished_bytes > 3 * kMiB; });
    QUIC_CO_ASSERT(held.unfinished_bytes > 3 * kMiB);

    // The honest peer: a whole 2 MiB frame, which passes the budget on its way in.
    auto honest = co_await connect(*listener, kLarge);
    QUIC_CO_ASSERT_OK(honest);
    auto served = co_await listener->accept();
    QUIC_CO_ASSERT_OK(served);
    const RuntimePacket frame = frame_of(MessageType::FrameSubmit, 2 * kMiB, 3);
    auto written7 = co_await (*honest)->write_packet(frame);
    QUIC_CO_ASSERT_OK(written7);
    auto got = co_await read_within(**served, patience());
    QUIC_CO_ASSERT(got.has_value());
    QUIC_CO_ASSERT_OK(*got);
    EXPECT_EQ(**got, frame);

    auto squatter_server = co_await read_within(**squatted, patience());
    QUIC_CO_ASSERT(squatter_server.has_value());
    EXPECT_FALSE(*squatter_server);
    auto squatter_client = co_await read_within(**squatter, patience());
    QUIC_CO_ASSERT(squatter_client.has_value());
    QUIC_CO_ASSERT(!*squatter_client);
    EXPECT_NE(squatter_client->error().message().find("closed by peer"), std::string::npos)
        << squatter_client->error().message();
    auto after = co_await listener->stats();
    EXPECT_LE(after.unfinished_bytes, t.unfinished_frame_budget);

    // The honest connection carries on.
    const RuntimePacket next = frame_of(MessageType::FrameSubmit, 1000, 4);
    auto written8 = co_await (*honest)->write_packet(next);
    QUIC_CO_ASSERT_OK(written8);
    auto again = co_await read_within(**served, patience());
    QUIC_CO_ASSERT(again && *again);
    EXPECT_EQ(**again, next);
  });
}

// Connections over the caps (per address, then overall) are refused: their connect fails or
// they are closed before any frame is read, and the listener never hands them out; connections
// already established go on; a slot freed by a closed connection is taken again.
TEST_F(ConnectionLimits, CapsRefuseOnlyTheConnectionsOverThem) {
  run([&]() -> Task<void> {
    QuicTuning t = tuning();
    t.max_connections = 3;
    t.max_connections_per_address = 2;
    auto listener = listen_with(t);
    QUIC_CO_ASSERT(listener);

    struct Up {
      std::unique_ptr<QuicTransport> client;
      std::unique_ptr<runtime::FramedTransport> server;
    };
    auto admitted = [&](std::string source, std::uint32_t id) -> Task<std::optional<Up>> {
      auto client = co_await connect_from(*listener, source);
      if (!client) {
        ADD_FAILURE() << source << ": " << client.error().message();
        co_return std::nullopt;
      }
      const RuntimePacket frame = frame_of(MessageType::FrameSubmit, 200, id);
      if (!co_await (*client)->write_packet(frame)) co_return std::nullopt;
      auto server = co_await listener->accept();
      if (!server) co_return std::nullopt;
      auto got = co_await read_within(**server, patience());
      if (!got || !*got || !(**got == frame)) {
        ADD_FAILURE() << source << ": frame not delivered";
        co_return std::nullopt;
      }
      co_return Up{std::move(*client), std::move(*server)};
    };
    // Refused: the connect fails, or the connection is closed under the client at once.
    auto refused = [&](std::string source) -> Task<bool> {
      auto client = co_await connect_from(*listener, source);
      if (!client) co_return client.error().message().find("0x2") != std::string::npos;
      const RuntimePacket frame = frame_of(MessageType::FrameSubmit, 200);
      auto written = co_await (*client)->write_packet(frame);
      (void)written;
      auto got = co_await read_within(**client, patience());
      co_return got.has_value() && !*got;
    };

    auto first = co_await admitted("127.0.0.1", 1);
    auto second = co_await admitted("127.0.0.1", 2);
    QUIC_CO_ASSERT(first && second);
    EXPECT_TRUE(co_await refused("127.0.0.1"));
    auto third = co_await admitted("127.0.0.2", 3);
    QUIC_CO_ASSERT(third);
    EXPECT_TRUE(co_await refused("127.0.0.3"));
    auto stats = co_await listener->stats();
    EXPECT_EQ(stats.established, 3u);

    // The established ones were not disturbed.
    for (Up* up : {&*first, &*second, &*third}) {
      const RuntimePacket frame = frame_of(MessageType::FrameSubmit, 300, 7);
      auto written9 = co_await up->client->write_packet(frame);
      QUIC_CO_ASSERT_OK(written9);
      auto got = co_await read_within(*up->server, patience());
      QUIC_CO_ASSERT(got && *got);
      EXPECT_EQ(**got, frame);
    }

    // Once a connection from the full address is gone, that address is served again.
    first.reset();
    stats = co_await wait_for_stats(*listener,
                                    [](const QuicListenerStats& s) { return s.established < 3; });
    EXPECT_EQ(stats.established, 2u);
    auto fourth = co_await admitted("127.0.0.1", 4);
    EXPECT_TRUE(fourth.has_value());
  });
}

}  // namespace
}  // namespace qorv::quic::testing
