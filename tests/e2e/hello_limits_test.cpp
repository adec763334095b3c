// The server's hold on connections that have not said hello: a deadline for the hello, and frames
// limited to what may precede it, while honest clients open and use sessions as before.
#include <gtest/gtest.h>

#include "e2e_fixture.hpp"
#include "support/timed_read.hpp"

namespace qorv::test::e2e {
namespace {

using namespace std::chrono_literals;
using runtime::RuntimePacket;

QorvServerConfig with_hello_deadline(std::uint32_t ms) {
  QorvServerConfig config;
  config.hello_deadline_ms = ms;
  return config;
}

// A bare QUIC connection to the server, for a peer that does not follow the protocol.
std::unique_ptr<quic::QuicTransport> connect_bare(Hosts& hosts) {
  const auto& pki = shared_test_pki();
  auto endpoint = quic::QuicClientEndpointConfig::with_root_certificate(
      runtime::SocketAddress{asio::ip::make_address("0.0.0.0"), 0}, "localhost",
      pki.ca.certificate_der);
  auto transport =
      hosts.client().run(quic::QuicTransport::connect_with_limits(
                             hosts.client().executor(), std::move(endpoint), hosts.address(),
                             Hosts::kMaxFrame, Hosts::default_tuning()),
                         patience());
  EXPECT_TRUE(ok(transport));
  return transport ? std::move(*transport) : nullptr;
}

RuntimePacket probe(std::uint32_t id, std::uint32_t payload) {
  TransportProbeMetadata m;
  m.probe_id = id;
  m.probe_payload_len = payload;
  const auto meta = m.to_bytes();
  return *RuntimePacket::make(CommonHeader::for_message(MessageType::TransportProbe),
                              Bytes(meta->begin(), meta->end()), Bytes(payload, 0));
}

// What the bare peer reads next: a frame, a failure (its connection was closed), or nothing
// within the wait.
std::optional<Result<RuntimePacket>> next_on(Hosts& hosts, quic::QuicTransport& transport) {
  return hosts.client().run(read_within(transport, patience()), patience() * 2);
}

// The server takes connections while an accept runs; this one runs long enough to take the bare
// connection already waiting, and then gives up.
std::future<Result<QorvServerSession>> take_connections(Hosts& hosts) {
  return hosts.server().spawn(hosts.qorv_server()->accept_with_options(1000));
}

// A peer that connects and says nothing is closed at the hello deadline, although keep-alive
// would keep its connection up for good; so is one that only probes.
TEST(HelloLimitsTest, ConnectionWithoutHelloIsClosedAtTheDeadline) {
  Hosts hosts(false, Hosts::default_tuning(), with_hello_deadline(300));
  for (const bool probes : {false, true}) {
    SCOPED_TRACE(probes ? "probing" : "silent");
    auto bare = connect_bare(hosts);
    ASSERT_TRUE(bare);
    auto accepting = take_connections(hosts);
    if (probes) {
      const RuntimePacket frame = probe(1, 16);
      ASSERT_TRUE(ok(hosts.client().run(bare->write_packet(frame), patience())));
      auto answer = next_on(hosts, *bare);
      ASSERT_TRUE(answer && *answer);
      EXPECT_EQ((*answer)->header.message_type, MessageType::TransportProbeAck);
    }
    auto closed = next_on(hosts, *bare);
    ASSERT_TRUE(closed.has_value()) << "the connection outlived its hello deadline";
    EXPECT_FALSE(*closed);
    EXPECT_FALSE(TwoThreadContext::wait(std::move(accepting), patience()));
  }
}

// The deadline concerns only the hello: a client whose hello is done keeps its connection past
// it, and once the hello is done its frames may be as large as the configured limit.
TEST(HelloLimitsTest, ClientWithHelloDoneOutlivesTheDeadlineWithFullSizedFrames) {
  Hosts hosts(false, Hosts::default_tuning(), with_hello_deadline(300));
  auto client = hosts.connect();
  ASSERT_TRUE(client);
  auto pair = hosts.open(*client);
  ASSERT_TRUE(pair);
  hosts.client().run(sleep_for(900ms), patience());
  const Bytes payload(64 * 1024, 0x42);
  ASSERT_TRUE(ok(hosts.on_client(pair->client.submit(work(1), payload, 1, 0, 0, 0))));
  auto submitted = take_submit(hosts, pair->server);
  ASSERT_TRUE(submitted);
  EXPECT_EQ(submitted->event().tail.first(), payload);
  auto second = hosts.open(*client);
  EXPECT_TRUE(second);
}

// Before its hello a peer may probe with the default probe size, but a larger frame ends its
// connection before the server holds it (here a probe the server would otherwise answer). The
// server role holds every connection it serves to this, on a listener left at its defaults.
TEST(HelloLimitsTest, FrameOverThePreHelloLimitEndsTheConnection) {
  Hosts hosts(false, Hosts::default_tuning(), with_hello_deadline(0));
  auto bare = connect_bare(hosts);
  ASSERT_TRUE(bare);
  auto accepting = take_connections(hosts);
  const RuntimePacket allowed = probe(1, 32768);
  ASSERT_TRUE(ok(hosts.client().run(bare->write_packet(allowed), patience())));
  auto answer = next_on(hosts, *bare);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->header.message_type, MessageType::TransportProbeAck);

  const RuntimePacket over = probe(2, 65536);
  ASSERT_TRUE(ok(hosts.client().run(bare->write_packet(over), patience())));
  auto closed = next_on(hosts, *bare);
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(*closed) << "answered with message type "
                        << static_cast<int>((*closed)->header.message_type);
  EXPECT_FALSE(TwoThreadContext::wait(std::move(accepting), patience()));
}

}  // namespace
}  // namespace qorv::test::e2e
