// The end-to-end fixture: a QorvServer on a QUIC listener bound to 127.0.0.1:0 and QorvClients
// connected to it over real QUIC (optionally through a UdpRelay), either on one two-thread run time
// or with the server and the clients on run times of their own, as two hosts would be.
//
// The test thread drives both roles by running coroutines on the run times and waiting for them
// (`run`), or by starting them and waiting later (`spawn`). Every wait has a generous limit,
// stretched for slow builds and busy machines, that only catches hangs. Sessions, clients and the
// server must be dropped before the run times, which the fixture's member order ensures for what it
// owns.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quic/quic.hpp"
#include "runtime/client/client.hpp"
#include "runtime/server/server.hpp"
#include "support/certificates.hpp"
#include "support/time_scale.hpp"
#include "support/two_thread_context.hpp"
#include "support/udp_relay.hpp"

namespace qorv::test::e2e {

namespace asio = boost::asio;
using runtime::Bytes;
using runtime::QorvClient;
using runtime::QorvClientConfig;
using runtime::QorvClientSession;
using runtime::QorvServer;
using runtime::QorvServerConfig;
using runtime::QorvServerEvent;
using runtime::QorvServerOperation;
using runtime::QorvServerSession;
using runtime::Result;
using runtime::RuntimeError;
using runtime::Task;

// Time-outs and limits are stretched by this for slow builds and busy machines.
inline const int kSlowdown = test::time_scale();

// A limit that only catches hangs.
inline std::chrono::milliseconds patience(
    std::chrono::milliseconds base = std::chrono::seconds(20)) {
  return base * kSlowdown;
}

template <class R>
::testing::AssertionResult ok(const R& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().message();
}

// For tests that keep many operations live at once (the in-flight limit counts every operation
// until its result): a server that allows, and a session open that asks for, `limit` of them.
inline QorvServerConfig many_in_flight_server(std::uint16_t limit = 1024) {
  QorvServerConfig config;
  config.max_in_flight = limit;
  return config;
}
inline QorvClientConfig many_in_flight_client(std::uint16_t limit = 1024) {
  QorvClientConfig config;
  config.requested_in_flight_limit = limit;
  return config;
}

class Hosts {
 public:
  static constexpr std::uint32_t kMaxFrame = 1u << 20;

  // `two_hosts`: the server gets a run time of its own.
  explicit Hosts(bool two_hosts = false, quic::QuicTuning tuning = default_tuning(),
                 QorvServerConfig config = {})
      : client_ctx_(std::make_unique<TwoThreadContext>()),
        server_ctx_(two_hosts ? std::make_unique<TwoThreadContext>() : nullptr),
        tuning_(tuning) {
    const auto& pki = shared_test_pki();
    auto endpoint = quic::QuicServerEndpointConfig::with_single_certificate(
        runtime::SocketAddress{asio::ip::make_address("127.0.0.1"), 0}, pki.leaf.certificate_der,
        quic::SecretBytes(pki.leaf.key.pkcs8_der.begin(), pki.leaf.key.pkcs8_der.end()));
    auto listener = quic::QuicFramedListener::bind_with_limits(server().executor(), endpoint,
                                                               kMaxFrame, tuning);
    EXPECT_TRUE(ok(listener));
    if (!listener) return;
    address_ = *(*listener)->local_addr();
    server_ = QorvServer::from_boxed_listener(std::move(*listener), std::move(config));
  }
  ~Hosts() {
    relay_.reset();
    server_.reset();
  }

  static quic::QuicTuning default_tuning() {
    quic::QuicTuning t;
    t.idle_timeout = std::chrono::milliseconds(10'000);
    t.handshake_timeout = std::chrono::milliseconds(5'000) * kSlowdown;
    return t;
  }

  TwoThreadContext& client() { return *client_ctx_; }
  TwoThreadContext& server() { return server_ctx_ ? *server_ctx_ : *client_ctx_; }
  const std::shared_ptr<QorvServer>& qorv_server() const { return server_; }
  runtime::SocketAddress address() const { return address_; }

  // Puts a relay between the clients connected from now on and the server.
  UdpRelay& add_relay(std::uint64_t seed = 1) {
    relay_ = std::make_unique<UdpRelay>(server().executor(), quic::to_udp_endpoint(address_), seed);
    relay_->start();
    return *relay_;
  }

  // A QUIC connection to the server (through the relay when there is one) and a client on it.
  std::shared_ptr<QorvClient> connect(QorvClientConfig config = {}) {
    const auto& pki = shared_test_pki();
    auto endpoint = quic::QuicClientEndpointConfig::with_root_certificate(
        runtime::SocketAddress{asio::ip::make_address("0.0.0.0"), 0}, "localhost",
        pki.ca.certificate_der);
    const runtime::SocketAddress to =
        relay_ ? quic::to_socket_address(relay_->address()) : address_;
    auto transport =
        client().run(quic::QuicTransport::connect_with_limits(
                         client().executor(), std::move(endpoint), to, kMaxFrame, tuning_),
                     patience());
    EXPECT_TRUE(ok(transport));
    if (!transport) return nullptr;
    return QorvClient::from_boxed_transport(std::move(*transport), std::move(config));
  }

  // An open session on each side.
  struct Pair {
    QorvClientSession client;
    QorvServerSession server;
  };
  std::optional<Pair> open(QorvClient& client, QorvClientConfig config = {}) {
    auto accepting = server().spawn(server_->accept());
    auto opened = client_ctx_->run(client.open_session_with(std::move(config)), patience());
    EXPECT_TRUE(ok(opened));
    if (!opened) return std::nullopt;
    auto accepted = TwoThreadContext::wait(std::move(accepting), patience());
    EXPECT_TRUE(ok(accepted));
    if (!accepted) return std::nullopt;
    EXPECT_EQ(opened->session_id(), accepted->session_id());
    return Pair{std::move(*opened), std::move(*accepted)};
  }

  // The message type of the next client event (a local lifecycle event gives 0).
  std::uint8_t next_client_type(QorvClientSession& session) {
    auto event = on_client(session.await_client_event_packet());
    EXPECT_TRUE(ok(event));
    if (!event || event->runtime_event() == nullptr) return 0;
    return event->runtime_event()->context.message_type;
  }

  // Runs a client-session call on the client's run time.
  template <class T>
  T on_client(Task<T> task) {
    return client().run(std::move(task), patience());
  }
  template <class T>
  T on_server(Task<T> task) {
    return server().run(std::move(task), patience());
  }

 private:
  std::unique_ptr<TwoThreadContext> client_ctx_;
  std::unique_ptr<TwoThreadContext> server_ctx_;
  quic::QuicTuning tuning_;
  runtime::SocketAddress address_;
  std::shared_ptr<QorvServer> server_;
  std::unique_ptr<UdpRelay> relay_;
};

inline FrameSubmitMetadata work(std::uint64_t operation_id) {
  FrameSubmitMetadata m;
  m.operation_id = operation_id;
  return m;
}

// The next server event that is not a lifecycle event of the server's own making.
inline Result<QorvServerEvent> next_peer_event(Hosts& hosts, QorvServerSession& session) {
  for (;;) {
    auto event = hosts.on_server(session.await_event());
    if (!event || !std::holds_alternative<QorvServerEvent::Lifecycle>(event->value)) return event;
  }
}

// The next server event past lifecycle events, which must be an accepted submit; its handle.
inline std::shared_ptr<const QorvServerOperation> take_submit(Hosts& hosts,
                                                              QorvServerSession& session) {
  auto event = next_peer_event(hosts, session);
  EXPECT_TRUE(ok(event));
  if (!event) return nullptr;
  auto* op = std::get_if<QorvServerEvent::Operation>(&event->value);
  EXPECT_NE(op, nullptr);
  if (!op) return nullptr;
  return QorvServerOperation::from_event(std::move(*op));
}

// Names the one-run-time and two-run-time variants of a parameterised test.
inline std::string host_name(const ::testing::TestParamInfo<bool>& param) {
  return param.param ? "TwoHosts" : "OneHost";
}

}  // namespace qorv::test::e2e
