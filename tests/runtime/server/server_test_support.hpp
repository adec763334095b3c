// Shared pieces of the server-role tests: frames a client would write (built with the records'
// own writers), a listener the test feeds connections to, a connection task started over the
// in-memory transport pair with a scripted client on the far end, a session built directly over
// a registered multiplexed session transport, and such a session with a real server-side driver.
// Also sessions between the real client and a connection task the test watches (sessions opened
// through a `QorvServer` are in long_session_support.hpp).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/async/one_shot.hpp"
#include "runtime/async/queue.hpp"
#include "runtime/client/client.hpp"
#include "runtime/client/client_session.hpp"
#include "runtime/multiplex.hpp"
#include "runtime/server/connection_task.hpp"
#include "runtime/server/server.hpp"
#include "runtime/server/server_session.hpp"
#include "support/memory_transport.hpp"
#include "support/scripted_peer.hpp"
#include "support/two_thread_context.hpp"

namespace qorv::test::server {

using runtime::Bytes;
using runtime::RuntimePacket;

template <class R>
Bytes record_bytes(const R& record) {
  auto fixed = record.to_bytes();
  EXPECT_TRUE(fixed.has_value());
  if (!fixed) return {};
  return Bytes(fixed->begin(), fixed->end());
}

inline ClientHelloMetadata client_hello(std::uint32_t profiles = 0x2) {
  ClientHelloMetadata hello;
  hello.min_version = 1;
  hello.max_version = 1;
  hello.supported_wire_format_bitmap = 1;
  hello.supported_profile_bitmap = profiles;
  hello.supported_payload_kind_bitmap = 1;
  return hello;
}

inline RuntimePacket hello_frame(const ClientHelloMetadata& hello = client_hello()) {
  return make_frame(MessageType::ClientHello, record_bytes(hello));
}

inline SessionOpenMetadata open_request(std::uint32_t requested = 0, bool allow_resume = false) {
  SessionOpenMetadata open;
  open.requested_session_id = requested;
  open.profile_id = 2;
  open.session_flags = allow_resume ? kSessionFlagAllowResume : 0;
  open.schema_id = 4097;
  open.schema_version = 3;
  open.requested_in_flight_limit = 4;
  return open;
}

inline RuntimePacket open_frame(const SessionOpenMetadata& open, Bytes token = {}) {
  return make_frame(MessageType::SessionOpen, record_bytes(open), std::move(token));
}

inline RuntimePacket probe_frame(std::uint32_t probe_id, Bytes payload = {}) {
  TransportProbeMetadata probe;
  probe.probe_id = probe_id;
  probe.probe_payload_len = static_cast<std::uint32_t>(payload.size());
  return make_frame(MessageType::TransportProbe, record_bytes(probe), std::move(payload));
}

struct OpenAnswer {
  SessionOpenAckMetadata ack;
  Bytes body;
};

// Reads the next frame, which must be a SESSION_OPEN_ACK.
inline OpenAnswer read_open_ack(ScriptedPeer& peer) {
  auto frame = peer.expect(MessageType::SessionOpenAck);
  auto ack = SessionOpenAckMetadata::parse(frame.metadata);
  EXPECT_TRUE(ack.has_value());
  EXPECT_EQ(frame.header.session_id, ack ? ack->session_id : 0);
  return {ack.value_or(SessionOpenAckMetadata{}), frame.body};
}

// A listener fed by the test.
class TestListener final : public runtime::FramedListener {
 public:
  struct Control {
    runtime::async::QueueSender<runtime::Result<std::unique_ptr<runtime::FramedTransport>>> feed;
  };

  TestListener(runtime::RuntimeTransportKind kind = runtime::RuntimeTransportKind::Quic)
      : kind_(kind) {
    auto [sender, receiver] =
        runtime::async::Queue<runtime::Result<std::unique_ptr<runtime::FramedTransport>>>::make();
    control_ = std::make_shared<Control>(Control{std::move(sender)});
    receiver_ = std::move(receiver);
  }
  std::shared_ptr<Control> control() const { return control_; }

  runtime::RuntimeTransportKind transport_kind() const override { return kind_; }
  runtime::Result<runtime::SocketAddress> local_addr() const override {
    return unexpected(runtime::RuntimeError::internal("no address"));
  }
  runtime::Task<runtime::Result<std::unique_ptr<runtime::FramedTransport>>> accept() override {
    auto next = co_await receiver_.receive();
    if (!next) co_return unexpected(runtime::RuntimeError::internal("QUIC endpoint closed"));
    co_return std::move(*next);
  }

 private:
  runtime::RuntimeTransportKind kind_;
  std::shared_ptr<Control> control_;
  runtime::async::QueueReceiver<runtime::Result<std::unique_ptr<runtime::FramedTransport>>>
      receiver_;
};

// One connection task over a memory pair, with the scripted client on the far end.
struct TaskHarness {
  TwoThreadContext& ctx;
  std::shared_ptr<MemoryEnd> server_end;
  std::unique_ptr<ScriptedPeer> client;
  std::future<void> done;

  // `source`: the peer address the connection task is told (none: the transport knows none).
  // `granted`: the task's record of granted ids, for the test to look at (none: the task's own).
  TaskHarness(TwoThreadContext& c, const runtime::QorvServerConfig& config,
              std::shared_ptr<runtime::SessionRegistry> registry,
              runtime::async::QueueSender<runtime::QorvServerSession> sessions,
              std::optional<boost::asio::ip::address> source = std::nullopt,
              std::shared_ptr<runtime::GrantedSessionIds> granted = nullptr)
      : ctx(c) {
    auto [near, far] = MemoryTransport::make_pair();
    server_end = near->end();
    auto connection =
        runtime::MultiplexedConnection::start(std::move(near), runtime::ConnectionSide::Server);
    done = ctx.spawn(runtime::serve_connection(runtime::TransportId::Quic, std::move(connection),
                                               config, std::move(registry), std::move(sessions),
                                               nullptr, std::move(source), std::move(granted)));
    client = std::make_unique<ScriptedPeer>(ctx, std::move(far));
  }

  // Sends the hello and checks that it was answered.
  void hello() {
    ASSERT_TRUE(client->send(hello_frame()).has_value());
    client->expect(MessageType::ServerHelloAck);
  }
  OpenAnswer open(const SessionOpenMetadata& request, Bytes token = {}) {
    EXPECT_TRUE(client->send(open_frame(request, std::move(token))).has_value());
    return read_open_ack(*client);
  }
  // True when the connection task ended within the limit.
  bool ended(std::chrono::milliseconds limit = test::scaled(std::chrono::milliseconds(5'000))) {
    return done.wait_for(limit) == std::future_status::ready;
  }
};

// Collects admitted sessions on the test's own queue.
struct SessionSink {
  runtime::async::QueueSender<runtime::QorvServerSession> sender;
  runtime::async::QueueReceiver<runtime::QorvServerSession> receiver;

  SessionSink() {
    auto [s, r] = runtime::async::Queue<runtime::QorvServerSession>::make();
    sender = std::move(s);
    receiver = std::move(r);
  }
  // The next admitted session, waiting up to `limit` for it.
  std::optional<runtime::QorvServerSession> take(
      std::chrono::milliseconds limit = test::scaled(std::chrono::milliseconds(5'000))) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto got = receiver.try_receive();
      if (got.item || std::chrono::steady_clock::now() > deadline) return std::move(got.item);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// ---- sessions between the real client and the real server ----

// The real client on one end of a memory pair, and a connection task serving the other end.
// Admitted sessions wait in `sink`; the task keeps the ids it grants in `granted`, which the test
// may read between opens (each id is recorded before its session reaches the sink).
struct ClientConnection {
  struct Opened {
    runtime::QorvClientSession client;
    runtime::QorvServerSession server;
  };

  TwoThreadContext& ctx;
  SessionSink sink;
  std::shared_ptr<runtime::GrantedSessionIds> granted;
  std::shared_ptr<runtime::QorvClient> client;

  explicit ClientConnection(TwoThreadContext& c, const runtime::QorvServerConfig& config = {})
      : ctx(c),
        granted(
            std::make_shared<runtime::GrantedSessionIds>(config.max_connection_session_ranges)) {
    auto [near, far] = MemoryTransport::make_pair();
    auto connection =
        runtime::MultiplexedConnection::start(std::move(near), runtime::ConnectionSide::Server);
    done_ = ctx.spawn(runtime::serve_connection(
        runtime::TransportId::Quic, std::move(connection), config,
        std::make_shared<runtime::SessionRegistry>(), sink.sender, nullptr, std::nullopt, granted));
    client = runtime::QorvClient::from_boxed_transport(std::move(far));
  }

  // Opens a session asking for `requested` (0: the server picks). Both sides, or the client's
  // error.
  runtime::Task<runtime::Result<Opened>> open_async(std::uint32_t requested = 0) {
    runtime::QorvClientConfig config;
    config.requested_session_id = requested;
    auto opened = co_await client->open_session_with(config);
    if (!opened) co_return unexpected(std::move(opened).error());
    auto accepted = co_await sink.receiver.receive();
    if (!accepted) co_return unexpected(runtime::RuntimeError::internal("no server session"));
    co_return Opened{std::move(*opened), std::move(*accepted)};
  }
  runtime::Result<Opened> open(std::uint32_t requested = 0) {
    return ctx.run(open_async(requested));
  }

  // Closes `opened` from the client's side (on a task of its own) while the server's host answers
  // it; the client's outcome, or the server's error (the client's close may then still be waiting:
  // the test has failed, and must end without letting `opened` go).
  runtime::Task<runtime::Result<void>> close_async(Opened& opened) {
    auto shot = runtime::async::make_one_shot<runtime::Result<void>>();
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          close_client(&opened.client, std::move(shot.first)),
                          boost::asio::detached);
    for (;;) {
      auto event = co_await opened.server.await_event();
      if (!event) co_return unexpected(std::move(event).error());
      if (!std::holds_alternative<runtime::QorvServerEvent::Lifecycle>(event->value)) break;
    }
    if (auto answered = co_await opened.server.close_in_place(); !answered) co_return answered;
    auto closed = co_await shot.second.receive();
    if (!closed) co_return unexpected(runtime::RuntimeError::internal("client close dropped"));
    co_return std::move(*closed);
  }
  runtime::Result<void> close(Opened& opened) { return ctx.run(close_async(opened)); }

 private:
  // A coroutine function rather than a lambda coroutine: its arguments live in its own frame.
  static runtime::Task<void> close_client(
      runtime::QorvClientSession* client,
      runtime::async::OneShotSender<runtime::Result<void>> done) {
    done.send(co_await client->close_in_place());
  }

  std::future<void> done_;
};

// A session with id kSid, opened, owned by connection 77, over `transport` (none: decoder only).
// Unless a test asks for less, it is granted the widest in-flight limit, so that tests of other
// rules can hold as many live operations as they need.
inline constexpr std::uint32_t kSid = 5;

inline ConnectionLifecycle open_lifecycle(std::uint32_t id) {
  ConnectionLifecycle lifecycle;
  SessionOpenAckMetadata ack;
  ack.session_id = id;
  ack.profile_id = 2;
  ack.schema_id = 4097;
  ack.schema_version = 3;
  EXPECT_TRUE(lifecycle.apply_session_open_ack(ack).has_value());
  return lifecycle;
}

inline runtime::QorvServerSession make_session(
    std::unique_ptr<runtime::FramedTransport> transport = nullptr,
    std::shared_ptr<runtime::SessionRegistry> registry = nullptr,
    std::uint16_t max_in_flight = 0xFFFF,
    std::uint32_t max_ended_ranges = runtime::kDefaultMaxEndedRanges) {
  runtime::QorvServerSessionInit init;
  init.session_id = kSid;
  init.owner_connection_id = 77;
  init.transport = std::move(transport);
  init.registry = registry ? registry : std::make_shared<runtime::SessionRegistry>();
  init.open_request = open_request(kSid);
  init.lifecycle = open_lifecycle(kSid);
  init.max_in_flight = max_in_flight;
  init.max_ended_ranges = max_ended_ranges;
  return runtime::QorvServerSession(std::move(init));
}

// A FRAME_SUBMIT of operation `op` on frame `fid` for the session `make_session` builds.
inline RuntimePacket submit_frame(std::uint64_t op, std::uint32_t fid) {
  FrameSubmitMetadata meta;
  meta.operation_id = op;
  return make_frame(MessageType::FrameSubmit, record_bytes(meta), {1}, kSid, fid);
}

// A session registered with a real server-side driver over a memory pair; the scripted client
// sits on the far end.
struct DriverHarness {
  TwoThreadContext ctx;
  std::shared_ptr<MemoryEnd> server_end;
  std::unique_ptr<ScriptedPeer> client;
  std::optional<runtime::MultiplexedConnection> connection;
  runtime::QorvServerSession session;

  explicit DriverHarness(runtime::DriverSettings settings = {},
                         std::uint32_t max_ended_ranges = runtime::kDefaultMaxEndedRanges) {
    auto [near, far] = MemoryTransport::make_pair();
    server_end = near->end();
    connection.emplace(std::move(near), runtime::ConnectionSide::Server, settings);
    client = std::make_unique<ScriptedPeer>(ctx, std::move(far));
    auto transport = ctx.run(connection->register_session(kSid));
    EXPECT_TRUE(transport.has_value());
    session = make_session(std::unique_ptr<runtime::FramedTransport>(std::move(*transport)),
                           nullptr, 0xFFFF, max_ended_ranges);
  }

  // Decodes a submit directly (no read) and returns its operation handle.
  std::shared_ptr<const runtime::QorvServerOperation> operation(std::uint64_t op,
                                                                std::uint32_t fid) {
    auto event = session.decode_server_event(submit_frame(op, fid));
    EXPECT_TRUE(event.has_value());
    return runtime::QorvServerOperation::from_event(
        std::get<runtime::QorvServerEvent::Operation>(std::move(event->value)));
  }
  runtime::Result<void> result(const runtime::QorvServerOperation& op, Bytes body = {4, 2}) {
    return ctx.run(op.send_result(session, ResultPushMetadata{}, body));
  }
  runtime::Result<void> runtime_frame(std::uint8_t type, Bytes payload, std::uint32_t frame_id = 0,
                                      const runtime::QorvServerOperation* op = nullptr) {
    return ctx.run(runtime::send_server_runtime_frame(session, op, frame_id, type, payload));
  }
};

}  // namespace qorv::test::server
