// The provider endpoint grammar (one table), bound providers made from listeners, and the
// transport-to-endpoint map.
#include "runtime/server/provider_endpoint.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace qorv::runtime {
namespace {

using Kind = RouteConfigurationError::Kind;

// Checks ProviderEndpoint parsing against one table of texts and their expected error kinds, then
// checks what an accepted endpoint keeps, how BoundServerProvider::from_listener fills a provider
// from what a listener reports, and how the list and map helpers choose endpoints from several
// providers. FakeListener stands in for a real listener: it reports a chosen transport kind and
// local address result and never hands out a connection. listener() builds one from an IP string
// and a port.
struct GrammarCase {
  std::string_view text;
  std::optional<Kind> error;  // none: accepted
};

TEST(ProviderEndpointTest, GrammarTable) {
  const GrammarCase cases[] = {
      // No "://" at all.
      {"quic:127.0.0.1:4433", Kind::InvalidAbsoluteUri},
      {"", Kind::InvalidAbsoluteUri},
      // Scheme checks come before the locator and fragment checks.
      {"://host:1", Kind::ProviderSchemeUnsupported},
      {"QUIC://host:1", Kind::ProviderSchemeUnsupported},
      {"http://host:1", Kind::ProviderSchemeUnsupported},
      {"http://", Kind::ProviderSchemeUnsupported},
      {"tcp://", Kind::EmptyLocator},
      {"unix://", Kind::EmptyLocator},
      {"tcp://#", Kind::FragmentPresent},
      {"quic://h:1/p#frag", Kind::FragmentPresent},
      // unix
      {"unix:///run/qorv.sock", std::nullopt},
      {"unix:///", Kind::InvalidAbsoluteUri},
      {"unix://run/qorv.sock", Kind::InvalidAbsoluteUri},
      {"unix:///run/x?y", Kind::InvalidAbsoluteUri},
      // npipe
      {"npipe://./pipe/qorv", std::nullopt},
      {"npipe://./pipe@x", Kind::InvalidAbsoluteUri},
      {"npipe://./pipe?x", Kind::InvalidAbsoluteUri},
      // network schemes
      {"quic://[::1]:4433", std::nullopt},
      {"quic://[2001:db8::1]:1", std::nullopt},
      {"quic://127.0.0.1:4433", std::nullopt},
      {"tcp://example.com", std::nullopt},
      {"ws://example.com:80/a/b?x=1&y=2", std::nullopt},
      {"wss://example.com/path", std::nullopt},
      {"tcp://h:1/a@b", std::nullopt},
      {"tcp://h%41:1", std::nullopt},
      {"quic://user:pw@host:1", Kind::InvalidAbsoluteUri},
      {"quic://@host:1", Kind::InvalidAbsoluteUri},
      {"tcp://h:80x", Kind::InvalidAbsoluteUri},
      {"tcp://[::1]x", Kind::InvalidAbsoluteUri},
      {"tcp://[::1", Kind::InvalidAbsoluteUri},
      {"tcp://[fe80::1%25eth0]:1", Kind::InvalidAbsoluteUri},
      {"tcp://[v1.x]:1", Kind::InvalidAbsoluteUri},
      {"tcp://[::g]:1", Kind::InvalidAbsoluteUri},
      {"tcp://:80", Kind::InvalidAbsoluteUri},
      {"tcp://h:", Kind::InvalidAbsoluteUri},
      {"tcp://h:65536", Kind::InvalidAbsoluteUri},
      {"tcp://h:1:2", Kind::InvalidAbsoluteUri},
      {"tcp://h h:1", Kind::InvalidAbsoluteUri},
      {"tcp://h%4:1", Kind::InvalidAbsoluteUri},
      {"tcp://h:1/a b", Kind::InvalidAbsoluteUri},
      {"tcp:///path", Kind::EmptyLocator},
      {"tcp://?q", Kind::EmptyLocator},
  };
  // An accepted text must come back unchanged from as_str, and a rejected one is judged only by
  // its error kind; the message is printed only to help read a failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto parsed = ProviderEndpoint::from_str(c.text);
    if (!c.error) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(parsed->as_str(), c.text);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind(), *c.error) << parsed.error().message();
    }
  }
}

// scheme_len counts the characters before "://" ("npipe" gives 5, "ws" gives 2), and locator is
// the text after "://". Mixed-case host and path text is kept as given.
TEST(ProviderEndpointTest, KeepsTheTextAndItsSchemeLength) {
  auto pipe = ProviderEndpoint::from_str("npipe://./pipe/Q");
  ASSERT_TRUE(pipe.has_value());
  EXPECT_EQ(pipe->scheme_len(), 5u);
  EXPECT_EQ(pipe->locator(), "./pipe/Q");
  auto ws = ProviderEndpoint::from_str("ws://Host.Example:9/P");
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(ws->scheme_len(), 2u);
  EXPECT_EQ(ws->as_str(), "ws://Host.Example:9/P");
  // The exact EmptyLocator message is pinned, so changing its wording breaks this check.
  EXPECT_EQ(ProviderEndpoint::from_str("tcp://").error().message(),
            "provider endpoint locator is empty");
}

// accept always fails with an internal error, so these tests only look at what from_listener reads
// from transport_kind and local_addr.
class FakeListener final : public FramedListener {
 public:
  FakeListener(RuntimeTransportKind kind, Result<SocketAddress> addr)
      : kind_(kind), addr_(std::move(addr)) {}
  RuntimeTransportKind transport_kind() const override { return kind_; }
  Result<SocketAddress> local_addr() const override { return addr_; }
  Task<Result<std::unique_ptr<FramedTransport>>> accept() override {
    co_return unexpected(RuntimeError::internal("no connections here"));
  }

 private:
  RuntimeTransportKind kind_;
  Result<SocketAddress> addr_;
};

std::unique_ptr<FramedListener> listener(RuntimeTransportKind kind, std::string_view ip,
                                         std::uint16_t port) {
  return std::make_unique<FakeListener>(
      kind, SocketAddress{boost::asio::ip::make_address(std::string(ip)), port});
}

// QUIC and TCP listeners get an endpoint of scheme, address and port, with an IPv6 address in
// brackets.
TEST(BoundServerProviderTest, FromListenerFillsWhatTheListenerTells) {
  auto quic =
      BoundServerProvider::from_listener(listener(RuntimeTransportKind::Quic, "0.0.0.0", 4433));
  EXPECT_EQ(quic.transport_id, TransportId::Quic);
  ASSERT_TRUE(quic.endpoint.has_value());
  EXPECT_EQ(quic.endpoint->as_str(), "quic://0.0.0.0:4433");

  auto v6 = BoundServerProvider::from_listener(listener(RuntimeTransportKind::Tcp, "::1", 7));
  EXPECT_EQ(v6.transport_id, TransportId::Tcp);
  ASSERT_TRUE(v6.endpoint.has_value());
  EXPECT_EQ(v6.endpoint->as_str(), "tcp://[::1]:7");

  // IPC and WebSocket listeners keep their address but get no endpoint.
  auto ipc = BoundServerProvider::from_listener(listener(RuntimeTransportKind::Ipc, "1.2.3.4", 1));
  EXPECT_EQ(ipc.transport_id, TransportId::Ipc);
  EXPECT_TRUE(ipc.local_addr.has_value());
  EXPECT_FALSE(ipc.endpoint.has_value());

  auto ws =
      BoundServerProvider::from_listener(listener(RuntimeTransportKind::WebSocket, "1.2.3.4", 1));
  EXPECT_EQ(ws.transport_id, TransportId::WebSocket);
  EXPECT_FALSE(ws.endpoint.has_value());

  // When local_addr fails, the provider has neither an address nor an endpoint, but it still holds
  // the listener.
  auto blind = BoundServerProvider::from_listener(std::make_unique<FakeListener>(
      RuntimeTransportKind::Quic, unexpected(RuntimeError::internal("no address"))));
  EXPECT_FALSE(blind.local_addr.has_value());
  EXPECT_FALSE(blind.endpoint.has_value());
  EXPECT_NE(blind.listener, nullptr);
}

// The inputs are TCP, QUIC, IPC and QUIC again, and only the IPC listener yields no endpoint.
TEST(BoundServerProviderTest, EndpointMapKeepsTheLastProviderOfEachTransport) {
  std::vector<BoundServerProvider> providers;
  providers.push_back(
      BoundServerProvider::from_listener(listener(RuntimeTransportKind::Tcp, "10.0.0.1", 1)));
  providers.push_back(
      BoundServerProvider::from_listener(listener(RuntimeTransportKind::Quic, "10.0.0.2", 2)));
  providers.push_back(
      BoundServerProvider::from_listener(listener(RuntimeTransportKind::Ipc, "10.0.0.3", 3)));
  providers.push_back(
      BoundServerProvider::from_listener(listener(RuntimeTransportKind::Quic, "10.0.0.4", 4)));

  // The list keeps every provider that has an endpoint, in input order, so it holds TCP, QUIC .2
  // and QUIC .4 and skips IPC.
  const auto list = provider_endpoint_list(providers);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].first, TransportId::Tcp);
  EXPECT_EQ(list[2].second.as_str(), "quic://10.0.0.4:4");

  // The map keeps one endpoint per transport, and the later QUIC provider replaces the earlier
  // one. Its key order puts QUIC before TCP, and an empty input gives an empty map.
  const auto map = provider_endpoint_map(providers);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, TransportId::Quic);
  EXPECT_EQ(map.at(TransportId::Quic).as_str(), "quic://10.0.0.4:4");
  EXPECT_EQ(map.at(TransportId::Tcp).as_str(), "tcp://10.0.0.1:1");
  EXPECT_TRUE(provider_endpoint_map({}).empty());
}

}  // namespace
}  // namespace qorv::runtime
