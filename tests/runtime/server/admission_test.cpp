// Admission under load and from hostile peers: the ids granted over many opens, the session caps,
// the bounded queue of admitted sessions, and connection-scope frames on the control channel.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "runtime/client/client.hpp"
#include "runtime/pre_submit.hpp"
#include "server_test_support.hpp"

namespace qorv::test::server {
namespace {

using runtime::QorvServer;
using runtime::QorvServerConfig;
using runtime::RuntimeSessionRecord;
using runtime::SessionRegistry;

void add_record(SessionRegistry& registry, std::uint32_t id, bool active,
                std::uint64_t expires_at_ms, runtime::Bytes token = {}) {
  registry.with_lock([&](SessionRegistry::Map& records) {
    RuntimeSessionRecord record;
    record.session_id = id;
    record.active = active;
    record.resume_enabled = !active;
    record.resume_token = runtime::ResumeToken(token);
    record.resume_token_len = static_cast<std::uint32_t>(token.size());
    record.expires_at_ms = expires_at_ms;
    record.owner_connection_id = 999'999;
    record.schema_id = 4097;
    record.schema_version = 3;
    record.profile = 2;
    records.emplace(id, record);
  });
}

// The lowest id from `from` up that is not in `taken`.
std::uint32_t lowest_not_in(const std::set<std::uint32_t>& taken, std::uint32_t from = 1) {
  while (taken.contains(from)) ++from;
  return from;
}

// Five thousand opens on one connection among other connections' records: each is granted the
// lowest id that has no record and was never granted on this connection, expired resumable
// records are purged on the way, and ids this connection closed stay taken for it alone.
TEST(AdmissionTest, ManyOpensGrantTheLowestFreeIdsAndPurgeExpiredRecords) {
  TwoThreadContext ctx;
  SessionSink sink;
  auto registry = std::make_shared<SessionRegistry>();
  const std::uint64_t now = runtime::current_unix_ms();
  const std::uint64_t hour = 3'600'000;
  for (std::uint32_t id : {2u, 3u, 700u, 2500u}) add_record(*registry, id, true, now + hour);
  for (std::uint32_t id : {11u, 2000u}) add_record(*registry, id, false, now + hour);
  for (std::uint32_t id : {5u, 9u, 3000u}) add_record(*registry, id, false, now - 1000);

  QorvServerConfig config;
  config.max_sessions_per_connection = 20000;
  TaskHarness task(ctx, config, registry, sink.sender);
  task.hello();
  std::set<std::uint32_t> taken = {2, 3, 700, 2500, 11, 2000};
  constexpr int kOpens = 5000;
  std::uint32_t expected = 1;
  for (int i = 0; i < kOpens; ++i) {
    // Only this connection takes ids meanwhile, so the answer never goes down.
    expected = lowest_not_in(taken, expected);
    auto answer = task.open(open_request());
    ASSERT_EQ(answer.ack.session_status, 0u) << "open " << i;
    ASSERT_EQ(answer.ack.session_id, expected) << "open " << i;
    taken.insert(expected);
  }
  EXPECT_EQ(registry->size(), kOpens + 6u);
  for (std::uint32_t id : {5u, 9u, 3000u}) {
    auto now_held = registry->find(id);
    ASSERT_TRUE(now_held.has_value());
    EXPECT_TRUE(now_held->active);  // granted anew, not the purged resumable record
    EXPECT_FALSE(now_held->resume_enabled);
  }

  // Close sessions 1 and 4: this connection skips them, another connection is granted them.
  std::vector<runtime::QorvServerSession> sessions;
  for (int i = 0; i < kOpens; ++i) {
    auto session = sink.take();
    ASSERT_TRUE(session.has_value());
    sessions.push_back(std::move(*session));
  }
  for (std::size_t index : {0u, 1u}) {
    ASSERT_TRUE(ctx.run(sessions[index].close_in_place()).has_value());
  }
  EXPECT_FALSE(registry->find(1).has_value());
  EXPECT_FALSE(registry->find(4).has_value());
  EXPECT_EQ(task.open(open_request()).ack.session_id, lowest_not_in(taken));
  TaskHarness other(ctx, config, registry, sink.sender);
  other.hello();
  EXPECT_EQ(other.open(open_request()).ack.session_id, 1u);
  EXPECT_EQ(other.open(open_request()).ack.session_id, 4u);
}

// An open over either cap is refused with 0x10007 and the cap's text; the connection serves on,
// and once a session has gone the next open is admitted.
TEST(AdmissionTest, OpensOverASessionCapAreRefusedAndTheConnectionServesOn) {
  struct Case {
    const char* name;
    std::uint32_t per_connection;
    std::uint32_t per_server;
    int admitted_first;
    std::string_view text;
  };
  const Case cases[] = {
      {"connection cap", 2, 65536, 2, runtime::kRejectConnectionSessionsText},
      // Another connection's live record counts; its resumable record does not.
      {"server cap", 4096, 4, 3, runtime::kRejectServerSessionsText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoThreadContext ctx;
    SessionSink sink;
    auto registry = std::make_shared<SessionRegistry>();
    const std::uint64_t later = runtime::current_unix_ms() + 3'600'000;
    add_record(*registry, 100, true, later);
    add_record(*registry, 101, false, later);
    QorvServerConfig config;
    config.max_sessions_per_connection = c.per_connection;
    config.max_sessions = c.per_server;
    TaskHarness task(ctx, config, registry, sink.sender);
    task.hello();
    for (int i = 0; i < c.admitted_first; ++i) {
      ASSERT_EQ(task.open(open_request()).ack.session_status, 0u);
    }
    auto refused = task.open(open_request());
    EXPECT_EQ(refused.ack.session_status, 1u);
    EXPECT_EQ(refused.ack.session_id, 0u);
    EXPECT_EQ(refused.ack.session_error_code, 0x10007u);
    EXPECT_EQ(std::string(refused.body.begin(), refused.body.end()), c.text);
    EXPECT_EQ(refused.ack.extension_len, c.text.size());
    // A request for a taken id keeps its own answer: 0x10007 without text.
    auto taken = task.open(open_request(100));
    EXPECT_EQ(taken.ack.session_error_code, 0x10007u);
    EXPECT_TRUE(taken.body.empty());
    EXPECT_EQ(registry->size(), 2u + static_cast<std::size_t>(c.admitted_first));

    ASSERT_TRUE(task.client->send(probe_frame(1)).has_value());
    task.client->expect(MessageType::TransportProbeAck);
    auto first = sink.take();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(ctx.run(first->close_in_place()).has_value());
    EXPECT_EQ(task.open(open_request()).ack.session_status, 0u);
  }
}

// A resume replaces its own record, so it is admitted with the server at its cap.
TEST(AdmissionTest, AResumeIsAdmittedWithTheServerAtItsCap) {
  TwoThreadContext ctx;
  SessionSink sink;
  auto registry = std::make_shared<SessionRegistry>();
  const runtime::Bytes token(24, 0x5A);
  const std::uint64_t later = runtime::current_unix_ms() + 3'600'000;
  add_record(*registry, 7, false, later, token);
  add_record(*registry, 8, true, later);
  QorvServerConfig config;
  config.max_sessions = 1;
  TaskHarness task(ctx, config, registry, sink.sender);
  task.hello();
  EXPECT_EQ(task.open(open_request()).ack.session_error_code, 0x10007u);
  auto resume = open_request(7, true);
  resume.resume_token_len = static_cast<std::uint32_t>(token.size());
  auto resumed = task.open(resume, token);
  EXPECT_EQ(resumed.ack.session_status, 3u);
  EXPECT_EQ(resumed.ack.session_id, 7u);
  EXPECT_EQ(registry->size(), 2u);
}

// Records kept for resumption never lock clients out, and one peer cannot flush other peers'
// records: a churner opens resumable sessions on several connections in turn, each ended once full.
// A new client can still open; the records past the churner's share go oldest first, and those of
// other addresses go only when the overall bound is reached, oldest first too.
TEST(AdmissionTest, ResumableRecordsNeitherRefuseOpensNorOutliveTheirBounds) {
  struct Case {
    const char* name;
    std::uint32_t max_resumable;
    std::uint32_t per_address;
    bool bystander_resumes;  // the other address's older record
    bool oldest_resumes;     // the churner's first session
  };
  const Case cases[] = {
      {"churn past the server cap", 65536, 4096, true, true},
      {"the churner's share keeps its newest", 65536, 4, true, false},
      {"the share shields other addresses", 8, 4, true, false},
      {"the overall bound drops the oldest of all", 4, 4096, false, false},
  };
  const auto churner = boost::asio::ip::make_address("192.0.2.7");
  const auto bystander = boost::asio::ip::make_address("198.51.100.1");
  const auto newcomer = boost::asio::ip::make_address("203.0.113.9");
  constexpr int kConnections = 3;
  constexpr std::uint32_t kPerConnection = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoThreadContext ctx;
    SessionSink sink;
    auto registry = std::make_shared<SessionRegistry>();
    QorvServerConfig config;
    config.max_sessions = kPerConnection;
    config.max_sessions_per_connection = kPerConnection;
    config.max_resumable_sessions = c.max_resumable;
    config.max_resumable_sessions_per_address = c.per_address;

    struct Kept {
      std::uint32_t id = 0;
      runtime::Bytes token;
    };
    // Opens `n` resumable sessions on a new connection from `from`, then ends the connection.
    auto open_and_leave = [&](const boost::asio::ip::address& from, std::uint32_t n) {
      std::vector<Kept> kept;
      TaskHarness task(ctx, config, registry, sink.sender, from);
      task.hello();
      for (std::uint32_t i = 0; i < n; ++i) {
        auto answer = task.open(open_request(0, true));
        EXPECT_EQ(answer.ack.session_status, 0u) << "open " << i;
        kept.push_back({answer.ack.session_id, answer.body});
      }
      EXPECT_TRUE(task.client->close().has_value());
      EXPECT_TRUE(task.ended());
      while (sink.take(std::chrono::milliseconds(0))) {
      }
      // Records of later connections expire later, so "oldest" is plain admission order.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return kept;
    };
    auto resumes = [&](const boost::asio::ip::address& from, const Kept& kept) {
      TaskHarness task(ctx, config, registry, sink.sender, from);
      task.hello();
      auto resume = open_request(kept.id, true);
      resume.resume_token_len = static_cast<std::uint32_t>(kept.token.size());
      return task.open(resume, kept.token).ack.session_status == 3u;
    };

    const Kept older = open_and_leave(bystander, 1).front();
    std::vector<Kept> churned;
    for (int i = 0; i < kConnections; ++i) {
      for (auto& kept : open_and_leave(churner, kPerConnection)) churned.push_back(kept);
    }
    registry->with_lock([&](SessionRegistry::Map& records) {
      EXPECT_EQ(records.live_sessions(), 0u);
      EXPECT_LE(records.inactive_sessions(), c.max_resumable);
      EXPECT_LE(records.inactive_sessions_from(churner), c.per_address);
    });

    TaskHarness fresh(ctx, config, registry, sink.sender, newcomer);
    fresh.hello();
    EXPECT_EQ(fresh.open(open_request()).ack.session_status, 0u);
    EXPECT_EQ(resumes(bystander, older), c.bystander_resumes);
    EXPECT_EQ(resumes(churner, churned.front()), c.oldest_resumes);
    EXPECT_TRUE(resumes(churner, churned.back()));
  }
}

// With the admitted-session queue full the connection task reads nothing more: an open and a probe
// sent meanwhile wait unanswered, and each accept lets exactly the frames that fit through, in
// order, none dropped.
TEST(AdmissionTest, AFullAdmittedQueuePausesTheControlChannelUntilAnAccept) {
  TwoThreadContext ctx;
  auto listener = std::make_unique<TestListener>();
  auto feed = listener->control();
  QorvServerConfig config;
  config.max_queued_sessions = 2;
  auto server = QorvServer::from_boxed_listener(std::move(listener), config);
  auto [near, far] = MemoryTransport::make_pair();
  ASSERT_EQ(feed->feed.send(std::unique_ptr<runtime::FramedTransport>(std::move(near))),
            runtime::async::SendStatus::Sent);
  ScriptedPeer client(ctx, std::move(far));

  auto first = ctx.spawn([server] { return server->accept(); });
  ASSERT_TRUE(client.send(hello_frame()).has_value());
  client.expect(MessageType::ServerHelloAck);
  ASSERT_TRUE(client.send(open_frame(open_request())).has_value());
  EXPECT_EQ(read_open_ack(client).ack.session_id, 1u);
  auto one = TwoThreadContext::wait(std::move(first));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->session_id(), 1u);

  // Sessions 2 and 3 fill the queue; the fourth open and the probe after it stay unread.
  for (std::uint32_t id : {2u, 3u}) {
    ASSERT_TRUE(client.send(open_frame(open_request())).has_value());
    EXPECT_EQ(read_open_ack(client).ack.session_id, id);
  }
  ASSERT_TRUE(client.send(open_frame(open_request())).has_value());
  ASSERT_TRUE(client.send(probe_frame(44)).has_value());
  EXPECT_TRUE(client.nothing_within(std::chrono::milliseconds(300)));

  // One accept makes room for one admission (session 4), which fills the queue again.
  auto two = ctx.run(server->accept());
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->session_id(), 2u);
  EXPECT_EQ(read_open_ack(client).ack.session_id, 4u);
  EXPECT_TRUE(client.nothing_within(std::chrono::milliseconds(300)));

  auto three = ctx.run(server->accept());
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->session_id(), 3u);
  auto probe_ack = client.expect(MessageType::TransportProbeAck);
  EXPECT_EQ(TransportProbeAckMetadata::parse(probe_ack.metadata)->probe_id, 44u);
  auto four = ctx.run(server->accept());
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->session_id(), 4u);
}

// Every message a session takes at the connection's scope (session id 0) is checked there as a
// session's decoder checks it and dropped without an answer, so the server takes at id 0 what the
// client takes; a malformed one, one naming an operation or a frame, or another session-0 type
// still ends the connection.
TEST(AdmissionTest, ConnectionScopeFramesAreCheckedAndDropped) {
  struct Case {
    const char* name;
    RuntimePacket frame;
    bool serves_on;
  };
  auto flow = [](std::uint8_t scope, std::uint64_t operation_id) {
    FlowUpdateMetadata record;
    record.scope_kind = scope;
    record.operation_id = operation_id;
    record.backpressure_level = 1;
    return record_bytes(record);
  };
  auto recoverable = [](std::uint32_t diagnostic_len) {
    RecoverableErrorMetadata record;
    record.diagnostic_len = diagnostic_len;
    return record_bytes(record);
  };
  auto retry = [](std::uint32_t diagnostic_len) {
    RetryAfterMetadata record;
    record.retry_value_0 = 250;
    record.diagnostic_len = diagnostic_len;
    return record_bytes(record);
  };
  auto pressure = [](std::uint16_t level) {
    PressureMetadata record;
    record.pressure_level = level;
    return record_bytes(record);
  };
  auto trace = [](std::uint64_t trace_id, std::uint64_t span_id, std::uint32_t body_len) {
    TraceContextMetadata record;
    record.trace_id = trace_id;
    record.span_id = span_id;
    record.body_len = body_len;
    return record_bytes(record);
  };
  auto route = [](std::uint64_t operation_id) {
    RouteHintMetadata record;
    record.operation_id = operation_id;
    return record_bytes(record);
  };
  auto short_recoverable = recoverable(0);
  short_recoverable.pop_back();
  auto short_credit = pressure(1);
  short_credit.pop_back();
  auto bad_flags = flow(0, 0);
  bad_flags[28] = 0xF0;  // flow_flags outside the mask
  using M = MessageType;
  const Case cases[] = {
      {"connection-scope FLOW_UPDATE", make_frame(M::FlowUpdate, flow(0, 0)), true},
      {"ERROR_RECOVERABLE with diagnostics",
       make_frame(M::ErrorRecoverable, recoverable(3), {1, 2, 3}), true},
      {"RETRY_AFTER with diagnostics", make_frame(M::RetryAfter, retry(2), {1, 2}), true},
      {"BACKPRESSURE", make_frame(M::Backpressure, pressure(2)), true},
      {"CREDIT_UPDATE of level 0", make_frame(M::CreditUpdate, pressure(0)), true},
      {"TRACE_CONTEXT with body bytes", make_frame(M::TraceContext, trace(5, 6, 1), {9}), true},
      {"ROUTE_HINT naming no operation", make_frame(M::RouteHint, route(0)), true},
      {"CAPABILITY_NEGOTIATION without tokens",
       make_frame(M::CapabilityNegotiation, record_bytes(CapabilityMetadata{})), true},
      {"FLOW_UPDATE with a body", make_frame(M::FlowUpdate, flow(0, 0), {1}), false},
      {"session-scope FLOW_UPDATE on session 0", make_frame(M::FlowUpdate, flow(1, 0)), false},
      {"connection-scope FLOW_UPDATE naming an operation", make_frame(M::FlowUpdate, flow(0, 9)),
       false},
      {"FLOW_UPDATE with reserved flags", make_frame(M::FlowUpdate, bad_flags), false},
      {"ERROR_RECOVERABLE with a short body",
       make_frame(M::ErrorRecoverable, recoverable(3), {1, 2}), false},
      {"ERROR_RECOVERABLE with 31 metadata bytes",
       make_frame(M::ErrorRecoverable, short_recoverable), false},
      {"RETRY_AFTER with a long body", make_frame(M::RetryAfter, retry(1), {1, 2}), false},
      {"BACKPRESSURE of level 0", make_frame(M::Backpressure, pressure(0)), false},
      {"BACKPRESSURE with a body", make_frame(M::Backpressure, pressure(2), {1}), false},
      {"CREDIT_UPDATE with 31 metadata bytes", make_frame(M::CreditUpdate, short_credit), false},
      {"TRACE_CONTEXT without a span", make_frame(M::TraceContext, trace(5, 0, 0)), false},
      {"TRACE_CONTEXT naming a frame", make_frame(M::TraceContext, trace(5, 6, 0), {}, 0, 3),
       false},
      {"ROUTE_HINT naming an operation", make_frame(M::RouteHint, route(9)), false},
      {"CANCEL on session 0", make_frame(M::Cancel, record_bytes(ControlRequestMetadata{})), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoThreadContext ctx;
    SessionSink sink;
    TaskHarness task(ctx, QorvServerConfig{}, std::make_shared<SessionRegistry>(), sink.sender);
    task.hello();
    ASSERT_EQ(task.open(open_request()).ack.session_status, 0u);
    ASSERT_TRUE(task.client->send(c.frame).has_value());
    if (c.serves_on) {
      ASSERT_TRUE(task.client->send(probe_frame(5)).has_value());
      task.client->expect(MessageType::TransportProbeAck);  // the first answer: nothing for c
      EXPECT_EQ(task.open(open_request()).ack.session_id, 2u);
      EXPECT_FALSE(task.ended(std::chrono::milliseconds(50)));
    } else {
      EXPECT_TRUE(task.ended());
      EXPECT_FALSE(task.client->next_frame(std::chrono::milliseconds(500)).has_value());
    }
  }
}

// Our own client's connection-scope FLOW_UPDATE goes out with session id 0; the server's connection
// goes on serving both the session and further opens.
TEST(AdmissionTest, TheClientsConnectionScopeFlowUpdateLeavesTheConnectionServing) {
  TwoThreadContext ctx;
  auto listener = std::make_unique<TestListener>();
  auto feed = listener->control();
  auto server = QorvServer::from_boxed_listener(std::move(listener), QorvServerConfig{});
  auto [near, far] = MemoryTransport::make_pair();
  ASSERT_EQ(feed->feed.send(std::unique_ptr<runtime::FramedTransport>(std::move(near))),
            runtime::async::SendStatus::Sent);
  auto accepting = ctx.spawn([server] { return server->accept(); });
  auto client = runtime::QorvClient::from_boxed_transport(std::move(far));
  auto opened = ctx.run(client->open_session_with(runtime::QorvClientConfig{}));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_TRUE(TwoThreadContext::wait(std::move(accepting)).has_value());

  FlowUpdateMetadata flow;
  flow.backpressure_level = 2;
  const Bytes payload = record_bytes(flow);
  ASSERT_TRUE(
      ctx.run(opened->send_runtime_frame(payload, 0, to_u8(MessageType::FlowUpdate))).has_value());

  auto accepting_again = ctx.spawn([server] { return server->accept(); });
  auto second = ctx.run(client->open_session_with(runtime::QorvClientConfig{}));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  auto accepted = TwoThreadContext::wait(std::move(accepting_again));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->session_id(), 2u);
}

}  // namespace
}  // namespace qorv::test::server
