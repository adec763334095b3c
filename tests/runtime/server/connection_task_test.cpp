// The connection task: hello and probe ordering, the admission steps and their reject codes, the
// registry scopes (reservation, undo, resume), and ids never granted twice on one connection.
#include "runtime/server/connection_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "server_test_support.hpp"

namespace qorv::test::server {
namespace {

using runtime::QorvServerConfig;
using runtime::SessionRegistry;

// Probes are answered before and after the hello, and the hello ack echoes negotiated values. The
// connection ends on a second hello.
TEST(ConnectionTaskTest, AnswersProbesAtAnyTimeAndTheHelloOnce) {
  TwoThreadContext ctx;
  SessionSink sink;
  QorvServerConfig config;
  // Kinds 1 and 3 give the server cache bitmap 0x5, since kind k maps to bit k-1 (see the 0x101
  // check in the helpers test).
  config.cache_object_kinds = {*CacheObjectKind::try_from_u32(1),
                               *CacheObjectKind::try_from_u32(3)};
  // This is a value wider than 32 bits; the ack below expects it saturated to 0xFFFFFFFF.
  config.server_hello_value_40 = 1ull << 40;
  config.resume_window_ms = 777;
  TaskHarness task(ctx, config, std::make_shared<SessionRegistry>(), sink.sender);

  // A probe is sent before any hello, so answering it must not depend on the handshake having
  // happened.
  ASSERT_TRUE(task.client->send(probe_frame(9, {1, 2, 3})).has_value());
  auto probe_ack = task.client->expect(MessageType::TransportProbeAck);
  auto parsed_probe = TransportProbeAckMetadata::parse(probe_ack.metadata);
  ASSERT_TRUE(parsed_probe.has_value());
  EXPECT_EQ(parsed_probe->probe_id, 9u);
  // A non-zero response time shows the server stamped the ack with its clock rather than leaving
  // the field empty.
  EXPECT_NE(parsed_probe->responded_unix_us, 0u);

  auto hello = client_hello(0x7);
  // The client offers bits 1 and 2 (0x6), and the server holds 0x5, so the ack expects only the
  // common bit 0x4.
  hello.cache_object_bitmap = 0x6;
  hello.client_hello_value_34 = 0;
  hello.client_hello_value_44 = 0x1111;
  hello.client_hello_value_50 = 0x4444;
  ASSERT_TRUE(task.client->send(hello_frame(hello)).has_value());
  auto ack_frame = task.client->expect(MessageType::ServerHelloAck);
  // The hello ack is sent outside any session, so its header session id is expected to be 0.
  EXPECT_EQ(ack_frame.header.session_id, 0u);
  auto ack = ServerHelloAckMetadata::parse(ack_frame.metadata);
  ASSERT_TRUE(ack.has_value());
  // The client offered 0x7 (profiles 1, 2 and 3, bit p-1 each), and the ack keeps only 0x2, so
  // profile 2 is the one accepted under the default config.
  EXPECT_EQ(ack->accepted_profile_bitmap, 0x2u);
  EXPECT_EQ(ack->cache_object_bitmap, 0x4u);
  EXPECT_EQ(ack->server_hello_value_40, 0xFFFF'FFFFu);
  EXPECT_EQ(ack->server_hello_value_48, 1u);
  // The expected value packs the client's value_50 (0x4444) into the top 16 bits and value_44
  // (0x1111) into the low bits.
  EXPECT_EQ(ack->server_hello_value_52, 0x4444'0000'0000'1111ull);
  // With no config change this expects 64 << 20, i.e. 64 MiB.
  EXPECT_EQ(ack->server_hello_value_60, 64u << 20);
  EXPECT_EQ(ack->resume_window_ms, 777u);
  // This is the server's in-flight ceiling; an open asking for 5 is refused in the admission
  // table.
  EXPECT_EQ(ack->max_in_flight, 4u);

  // A probe after the hello is still answered, so probes are accepted at any point of the
  // connection.
  ASSERT_TRUE(task.client->send(probe_frame(10)).has_value());
  task.client->expect(MessageType::TransportProbeAck);
  // A second hello ends the connection without an answer.
  ASSERT_TRUE(task.client->send(hello_frame()).has_value());
  EXPECT_TRUE(task.ended());
  EXPECT_FALSE(task.client->next_frame(std::chrono::seconds(2)).has_value());
}

// Each case is a bad first frame that must end the connection with no reply and leave no registry
// record.
TEST(ConnectionTaskTest, BadFirstFramesCloseTheConnectionWithoutAnAnswer) {
  struct Case {
    const char* name;
    RuntimePacket frame;
  };
  // The serialized hello plus one extra byte gives 65 bytes, so only an exact-length hello is
  // accepted.
  auto long_hello = record_bytes(client_hello());
  long_hello.push_back(0);
  TransportProbeMetadata lying_probe;
  // The probe declares a 2-byte payload but the frame carries only 1, so the declared length is
  // checked against the body.
  lying_probe.probe_payload_len = 2;
  const Case cases[] = {
      {"open before hello", open_frame(open_request())},
      {"hello with 65 bytes", make_frame(MessageType::ClientHello, long_hello)},
      {"hello with a body",
       make_frame(MessageType::ClientHello, record_bytes(client_hello()), {1})},
      {"hello without a common profile", hello_frame(client_hello(0x1))},
      {"probe with a wrong payload length",
       make_frame(MessageType::TransportProbe, record_bytes(lying_probe), {1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoThreadContext ctx;
    SessionSink sink;
    auto registry = std::make_shared<SessionRegistry>();
    TaskHarness task(ctx, QorvServerConfig{}, registry, sink.sender);
    ASSERT_TRUE(task.client->send(c.frame).has_value());
    EXPECT_TRUE(task.ended());
    EXPECT_FALSE(task.client->next_frame(std::chrono::seconds(2)).has_value());
    // A zero size proves no reservation was left behind by the rejected frame.
    EXPECT_EQ(registry->size(), 0u);
  }
}

// A policy that answers with a fixed decision, optionally only once the test opens its gate.
class GatedPolicy final : public runtime::QorvServerPolicy {
 public:
  // The decision is fixed at construction; without gate() the policy answers at once.
  explicit GatedPolicy(runtime::QorvServerPolicyDecision decision) : decision_(decision) {}
  runtime::Task<runtime::QorvServerPolicyDecision> evaluate(const SessionOpenMetadata&) override {
    // The counter rises before any waiting, so a test can poll asked_ to know every caller is
    // parked at the gate.
    ++asked_;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // This polls every millisecond on the caller's executor rather than blocking a thread. Atomics
    // are needed because the test thread flips the flags while the server threads read them.
    while (gated_.load() && !open_.load()) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return decision_;
  }
  void gate() { gated_ = true; }
  void open_gate() { open_ = true; }
  std::atomic<int> asked_{0};

 private:
  runtime::QorvServerPolicyDecision decision_;
  std::atomic<bool> gated_{false};
  std::atomic<bool> open_{false};
};

// Each row states the ack status, error code and reason text expected, and whether the policy was
// consulted. The static checks on profile, schema and in-flight limit reject before the policy is
// asked.
TEST(ConnectionTaskTest, AdmissionTable) {
  struct Case {
    const char* name;
    std::function<void(QorvServerConfig&, SessionOpenMetadata&)> setup;
    std::uint8_t status;
    std::uint32_t code;
    std::string text;
    bool policy_asked;
  };
  const Case cases[] = {
      {"accepted", [](auto&, auto&) {}, 0, 0, "", true},
      {"profile not listed", [](auto&, auto& o) { o.profile_id = 1; }, 1, 0x10002,
       "requested profile is unsupported", false},
      {"listed profile above 2",
       [](auto& c, auto& o) {
         // Even when 3 is listed in the config, asking for profile 3 is refused with the same code
         // as an unlisted profile.
         c.profiles = {2, 3};
         o.profile_id = 3;
       },
       1, 0x10002, "requested profile is unsupported", false},
      {"unknown schema", [](auto&, auto& o) { o.schema_version = 4; }, 1, 0x10003,
       "requested schema is unsupported", false},
      {"in-flight limit too high", [](auto&, auto& o) { o.requested_in_flight_limit = 5; }, 1,
       0x10007, "requested in-flight limit exceeds the server limit", false},
      {"policy denial without reason",
       [](auto& c, auto&) {
         // Replacing config.policy here makes the dynamic_cast below read the counter of this
         // denying policy instead of the default accepting one.
         c.policy = std::make_shared<GatedPolicy>(runtime::QorvServerPolicyDecision{false, 7, {}});
       },
       1, 7, "", true},
      {"policy denial with reason",
       [](auto& c, auto&) {
         c.policy = std::make_shared<GatedPolicy>(
             runtime::QorvServerPolicyDecision{false, 0x20001, std::string("busy")});
       },
       1, 0x20001, "busy", true},
      {"resume of an unknown id",
       [](auto&, auto& o) {
         // Resume is asked for id 5 with a 2-byte token. The row expects the policy to be asked
         // before the unknown id is refused.
         o.requested_session_id = 5;
         o.session_flags = kSessionFlagAllowResume;
         o.resume_token_len = 2;
       },
       1, 0x10006, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoThreadContext ctx;
    SessionSink sink;
    QorvServerConfig config;
    // The default policy accepts; rows that replace it are told apart later by comparing
    // config.policy with this pointer.
    auto policy = std::make_shared<GatedPolicy>(runtime::QorvServerPolicyDecision{true, 0, {}});
    config.policy = policy;
    auto open = open_request();
    c.setup(config, open);
    auto* asked = dynamic_cast<GatedPolicy*>(config.policy.get());
    TaskHarness task(ctx, config, std::make_shared<SessionRegistry>(), sink.sender);
    task.hello();
    // The body is resume_token_len bytes of 0xAB, so rows without a token send an empty body.
    auto answer = task.open(open, Bytes(open.resume_token_len, 0xAB));
    EXPECT_EQ(answer.ack.session_status, c.status);
    EXPECT_EQ(answer.ack.session_error_code, c.code);
    EXPECT_EQ(std::string(answer.body.begin(), answer.body.end()), c.text);
    // The reason text travels as the ack body, so extension_len must equal its length (0 when
    // there is no text).
    EXPECT_EQ(answer.ack.extension_len, c.text.size());
    EXPECT_EQ(asked->asked_.load() > 0, c.policy_asked);
    if (c.status == 0) {
      // These are the expected default grants: session id 1 as the lowest free id, a 2-minute
      // resume window and a 30000 value_20.
      EXPECT_EQ(answer.ack.session_id, 1u);
      EXPECT_EQ(answer.ack.open_ack_value_36, 1u);
      EXPECT_EQ(answer.ack.open_ack_value_16, 2u);
      EXPECT_EQ(answer.ack.open_ack_value_20, 30000u);
      EXPECT_EQ(answer.ack.resume_window_ms, 120000u);
      EXPECT_TRUE(sink.take().has_value());
    } else {
      EXPECT_EQ(answer.ack.session_id, 0u);
      // A refusal leaves the connection usable.
      auto again = task.open(open_request());
      // A retry with a plain request is accepted unless the row installed a denying policy, which
      // refuses it again. Either way the ack proves the connection survived the refusal.
      EXPECT_EQ(again.ack.session_status, config.policy == policy ? 0u : 1u);
    }
  }
}

// Unlike the refusals in the admission table, these framing errors end the connection with no ack
// at all.
TEST(ConnectionTaskTest, MalformedOpensEndTheConnection) {
  struct Case {
    const char* name;
    RuntimePacket frame;
  };
  // open_request(3) asks for id 3 without allow_resume, yet carries a 1-byte token.
  auto token_without_flag = open_request(3);
  token_without_flag.resume_token_len = 1;
  // This request allows resume but names id 0, so a token has nothing to resume.
  auto token_without_id = open_request(0, true);
  token_without_id.resume_token_len = 1;
  // Dropping one byte gives 47 bytes, just under the accepted metadata length.
  auto short_meta = record_bytes(open_request());
  short_meta.pop_back();
  const Case cases[] = {
      {"token without allow_resume", open_frame(token_without_flag, {1})},
      {"token without a requested id", open_frame(token_without_id, {1})},
      {"body without a token length", open_frame(open_request(), {1})},
      {"47 metadata bytes", make_frame(MessageType::SessionOpen, short_meta)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoThreadContext ctx;
    SessionSink sink;
    TaskHarness task(ctx, QorvServerConfig{}, std::make_shared<SessionRegistry>(), sink.sender);
    task.hello();
    ASSERT_TRUE(task.client->send(c.frame).has_value());
    EXPECT_TRUE(task.ended());
    EXPECT_FALSE(task.client->next_frame(std::chrono::seconds(2)).has_value());
  }
}

// Metadata longer than the fixed record is accepted, and the server picks the lowest id not held
// in the registry.
TEST(ConnectionTaskTest, LongerOpenMetadataIsAcceptedAndTheLowestFreeIdGranted) {
  TwoThreadContext ctx;
  SessionSink sink;
  auto registry = std::make_shared<SessionRegistry>();
  // Ids 1, 2 and 4 are seeded as owned by another connection (999'999), leaving 3 as the lowest
  // free id.
  registry->with_lock([](SessionRegistry::Map& records) {
    for (std::uint32_t id : {1u, 2u, 4u}) {
      runtime::RuntimeSessionRecord record;
      record.session_id = id;
      record.active = true;
      record.owner_connection_id = 999'999;
      records.emplace(id, record);
    }
  });
  TaskHarness task(ctx, QorvServerConfig{}, registry, sink.sender);
  task.hello();
  auto meta = record_bytes(open_request());
  // One trailing byte past the record checks that extra metadata bytes are tolerated rather than
  // rejected.
  meta.push_back(0x55);
  ASSERT_TRUE(task.client->send(make_frame(MessageType::SessionOpen, meta)).has_value());
  auto answer = read_open_ack(*task.client);
  EXPECT_EQ(answer.ack.session_status, 0u);
  EXPECT_EQ(answer.ack.session_id, 3u);
  // Asking for a taken id (an inactive, resumable one included) is refused without text.
  auto taken = task.open(open_request(4));
  // A taken id draws the same code as an over-limit in-flight request, and no reason text.
  EXPECT_EQ(taken.ack.session_error_code, 0x10007u);
  EXPECT_TRUE(taken.body.empty());
}

// Two connections both ask for id 42 and are both held inside the policy; only one may win the
// reservation once the gate opens.
TEST(ConnectionTaskTest, TwoConnectionsAskingForOneIdBehindAGatedPolicyAdmitOnlyOne) {
  TwoThreadContext ctx;
  SessionSink sink;
  auto registry = std::make_shared<SessionRegistry>();
  QorvServerConfig config;
  auto policy = std::make_shared<GatedPolicy>(runtime::QorvServerPolicyDecision{true, 0, {}});
  // With the gate shut, each evaluate call parks until open_gate(), so both opens are in flight at
  // once.
  policy->gate();
  config.policy = policy;
  TaskHarness a(ctx, config, registry, sink.sender);
  TaskHarness b(ctx, config, registry, sink.sender);
  a.hello();
  b.hello();
  ASSERT_TRUE(a.client->send(open_frame(open_request(42))).has_value());
  ASSERT_TRUE(b.client->send(open_frame(open_request(42))).has_value());
  // Waits up to about 1 second (500 × 2 ms) for both connections to reach the policy before
  // releasing them.
  for (int i = 0; i < 500 && policy->asked_.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(policy->asked_.load(), 2);
  policy->open_gate();
  auto first = read_open_ack(*a.client);
  auto second = read_open_ack(*b.client);
  const int admitted = (first.ack.session_status == 0) + (second.ack.session_status == 0);
  EXPECT_EQ(admitted, 1);
  const auto& refused = first.ack.session_status == 0 ? second : first;
  // The loser is refused with the taken-id code, so the id is checked again after the policy
  // answers.
  EXPECT_EQ(refused.ack.session_error_code, 0x10007u);
  EXPECT_TRUE(sink.take().has_value());
}

// When the open ack cannot be written, the id reserved for it is released and no session reaches
// the sink.
TEST(ConnectionTaskTest, AFailedAckWriteUndoesTheReservation) {
  TwoThreadContext ctx;
  SessionSink sink;
  auto registry = std::make_shared<SessionRegistry>();
  TaskHarness task(ctx, QorvServerConfig{}, registry, sink.sender);
  task.hello();
  // Every server write from now on fails as a broken pipe, including the open ack.
  task.server_end->fail_writes(runtime::RuntimeError::io(runtime::IoErrorKind::BrokenPipe, "gone"));
  ASSERT_TRUE(task.client->send(open_frame(open_request(9))).has_value());
  EXPECT_TRUE(task.ended());
  EXPECT_EQ(registry->size(), 0u);
  // The short 50 ms wait is enough to show no session was handed on after the failed write.
  EXPECT_FALSE(sink.take(std::chrono::milliseconds(50)).has_value());
}

// This walks one resumable session through refusal while its owner lives, resume after the owner
// ends, token rotation, and expiry after a short window.
TEST(ConnectionTaskTest, ResumeWhileTheOldConnectionLivesAfterItEndsAndAfterTheWindow) {
  TwoThreadContext ctx;
  SessionSink sink;
  auto registry = std::make_shared<SessionRegistry>();
  QorvServerConfig config;

  auto first = std::make_unique<TaskHarness>(ctx, config, registry, sink.sender);
  first->hello();
  auto opened = first->open(open_request(0, true));
  ASSERT_EQ(opened.ack.session_status, 0u);
  ASSERT_TRUE(opened.ack.resume_enabled());
  // With the default config a resumable open returns a 24-byte token as the ack body.
  ASSERT_EQ(opened.body.size(), 24u);
  const std::uint32_t id = opened.ack.session_id;
  const Bytes token = opened.body;
  auto session = sink.take();
  ASSERT_TRUE(session.has_value());

  auto resume = open_request(id, true);
  resume.resume_token_len = static_cast<std::uint32_t>(token.size());

  TaskHarness second(ctx, config, registry, sink.sender);
  second.hello();
  // The record still belongs to the first, live connection, so the resume is refused.
  EXPECT_EQ(second.open(resume, token).ack.session_error_code, 0x10006u);  // still live

  ASSERT_TRUE(first->client->close().has_value());
  ASSERT_TRUE(first->ended());
  auto kept = registry->find(id);
  ASSERT_TRUE(kept.has_value());
  // Ending the connection keeps a resumable record but marks it inactive, which makes it eligible
  // for resume.
  EXPECT_FALSE(kept->active);

  Bytes wrong = token;
  // Flipping one bit of the token must be enough for a refusal.
  wrong[0] ^= 1;
  EXPECT_EQ(second.open(resume, wrong).ack.session_error_code, 0x10006u);
  auto resumed = second.open(resume, token);
  // Status 3 marks a resumed session. It keeps the same id and gets a fresh 24-byte token, so the
  // old one cannot be reused.
  EXPECT_EQ(resumed.ack.session_status, 3u);
  EXPECT_EQ(resumed.ack.session_id, id);
  EXPECT_EQ(resumed.body.size(), 24u);
  EXPECT_NE(resumed.body, token);
  auto resumed_session = sink.take();
  ASSERT_TRUE(resumed_session.has_value());
  EXPECT_EQ(resumed_session->lifecycle().session(id)->state, SessionLifecycleState::OpenResumed);

  // The old token is spent; the new one works once the second connection has ended, but not
  // after a clean close.
  TaskHarness third(ctx, config, registry, sink.sender);
  third.hello();
  EXPECT_EQ(third.open(resume, token).ack.session_error_code, 0x10006u);
  // A server-side close of the session removes its record outright, so nothing is left to resume
  // afterwards.
  ASSERT_TRUE(ctx.run(resumed_session->close_in_place()).has_value());
  EXPECT_FALSE(registry->find(id).has_value());
  ASSERT_TRUE(second.client->close().has_value());
  ASSERT_TRUE(second.ended());
  // Even after the second connection ends, the new token finds no record, because the close above
  // removed it.
  EXPECT_EQ(third.open(resume, resumed.body).ack.session_error_code, 0x10006u);

  // After the window: a tiny window, an ended connection, and the purge of the next open.
  QorvServerConfig short_window;
  // A 1 ms window expires well within the 20 ms sleep below.
  short_window.resume_window_ms = 1;
  auto fourth = std::make_unique<TaskHarness>(ctx, short_window, registry, sink.sender);
  fourth->hello();
  auto brief = fourth->open(open_request(0, true));
  ASSERT_EQ(brief.ack.session_status, 0u);
  ASSERT_TRUE(sink.take().has_value());
  ASSERT_TRUE(fourth->client->close().has_value());
  ASSERT_TRUE(fourth->ended());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto late = open_request(brief.ack.session_id, true);
  late.resume_token_len = static_cast<std::uint32_t>(brief.body.size());
  // The late resume is sent on the third connection. The expected result is a refusal and removal
  // of the expired record, showing that opens purge expired entries.
  EXPECT_EQ(third.open(late, brief.body).ack.session_error_code, 0x10006u);
  EXPECT_FALSE(registry->find(brief.ack.session_id).has_value());
}

// Sessions that cannot be resumed are removed from the registry when their connection ends.
TEST(ConnectionTaskTest, SessionsWithoutResumeLeaveTheRegistryWithTheirConnection) {
  TwoThreadContext ctx;
  SessionSink sink;
  auto registry = std::make_shared<SessionRegistry>();
  QorvServerConfig no_tokens;
  // With a zero token length in the config, resume is never enabled, even when the client asks for
  // it.
  no_tokens.resume_token_len = 0;
  TaskHarness task(ctx, no_tokens, registry, sink.sender);
  task.hello();
  auto plain = task.open(open_request());
  auto asked = task.open(open_request(0, true));
  EXPECT_EQ(asked.ack.session_status, 0u);
  EXPECT_FALSE(asked.ack.resume_enabled());
  EXPECT_EQ(asked.ack.resume_token_len, 0u);
  // Both sessions hold records while the connection lives, and both are gone once it ends.
  EXPECT_EQ(registry->size(), 2u);
  ASSERT_TRUE(task.client->close().has_value());
  ASSERT_TRUE(task.ended());
  EXPECT_EQ(registry->size(), 0u);
  (void)plain;
}

// A connection never grants an id twice: once session 1 was closed by the server, the
// lowest-free search skips it and a request for it is refused.
TEST(ConnectionTaskTest, NeverGrantsAnIdTwiceOnOneConnection) {
  // After session 1 is closed from the server side, its record is gone, but the connection still
  // remembers granting it.
  TwoThreadContext ctx;
  SessionSink sink;
  auto registry = std::make_shared<SessionRegistry>();
  TaskHarness task(ctx, QorvServerConfig{}, registry, sink.sender);
  task.hello();
  ASSERT_EQ(task.open(open_request()).ack.session_id, 1u);
  auto session = sink.take();
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(ctx.run(session->close_in_place()).has_value());
  EXPECT_EQ(registry->size(), 0u);

  auto next = task.open(open_request());
  EXPECT_EQ(next.ack.session_status, 0u);
  // The pick skips 1 even though the registry no longer holds it.
  EXPECT_EQ(next.ack.session_id, 2u);
  auto again = task.open(open_request(1));
  EXPECT_EQ(again.ack.session_status, 1u);
  EXPECT_EQ(again.ack.session_error_code, 0x10007u);
}

// Past its bound the record of granted ids forgets the lowest: a forgotten id the client asks for
// again is granted as a new one once no live session holds it, a live one is still refused, the
// server's own pick stays above every forgotten id, and every live session, forgotten or not,
// leaves the registry with its connection.
TEST(ConnectionTaskTest, ForgottenGrantsAreAskedForAnewButNeverPicked) {
  TwoThreadContext ctx;
  SessionSink sink;
  auto registry = std::make_shared<SessionRegistry>();
  QorvServerConfig config;
  // Zero is raised to kLeastMaxRuns, as the assert below checks.
  config.max_connection_session_ranges = 0;  // taken as the least bound
  auto granted = std::make_shared<runtime::GrantedSessionIds>(config.max_connection_session_ranges);
  ASSERT_EQ(granted->max_runs(), runtime::GrantedSessionIds::kLeastMaxRuns);
  // The test keeps its own handle on the grant record so it can inspect runs, floor and membership
  // while the connection runs.
  TaskHarness task(ctx, config, registry, sink.sender, std::nullopt, granted);
  task.hello();
  std::vector<runtime::QorvServerSession> sessions;
  const auto open = [&](std::uint32_t requested) {
    auto answer = task.open(open_request(requested));
    if (answer.ack.session_status == 0) {
      auto session = sink.take();
      EXPECT_TRUE(session.has_value());
      if (session) sessions.push_back(std::move(*session));
    }
    // After every open, the count of stored ranges is checked against the bound.
    EXPECT_LE(granted->ids().range_count(), granted->max_runs());
    return answer.ack;
  };
  // Runs {10, 20}, {35, 47}, {50, 61}; 70 starts a fourth, and the lowest goes.
  for (std::uint32_t id : {10u, 20u, 35u, 47u, 50u, 61u, 70u}) {
    const auto ack = open(id);
    ASSERT_EQ(ack.session_status, 0u) << id;
    ASSERT_EQ(ack.session_id, id);
  }
  // Dropping the lowest run raises the floor to 20, so 10 is no longer remembered while 35 still
  // is.
  EXPECT_EQ(granted->floor(), 20u);
  EXPECT_FALSE(granted->contains(10));
  EXPECT_TRUE(granted->contains(35));

  // Session 10 ends; asked for again it is a new session. Session 20 still lives: refused.
  ASSERT_TRUE(ctx.run(sessions.front().close_in_place()).has_value());
  // Once its session has ended, the forgotten id 10 is granted again as a new session.
  EXPECT_EQ(open(10).session_status, 0u);
  const auto live = open(20);
  EXPECT_EQ(live.session_status, 1u);
  EXPECT_EQ(live.session_error_code, 0x10007u);
  // A remembered id is refused, as before.
  EXPECT_EQ(open(47).session_status, 1u);
  // The server picks above the floor, though 1 to 9 and 11 to 19 are free in the registry.
  const auto picked = open(0);
  EXPECT_EQ(picked.session_status, 0u);
  // The server's own pick is expected to be 21, the first id above the floor of 20.
  EXPECT_EQ(picked.session_id, 21u);

  // Seven opens, minus closed session 10, plus the re-granted 10 and the picked 21, gives 8 live
  // records.
  EXPECT_EQ(registry->size(), 8u);
  ASSERT_TRUE(task.client->close().has_value());
  ASSERT_TRUE(task.ended());
  EXPECT_EQ(registry->size(), 0u);
}

// With the sink's receiver dropped, the ack still reports success, but the session cannot be
// handed on. The connection then ends and its record is removed.
TEST(ConnectionTaskTest, DroppedServerEndsTheConnectionAndKeepsNoRecord) {
  TwoThreadContext ctx;
  auto registry = std::make_shared<SessionRegistry>();
  SessionSink sink;
  auto sender = sink.sender;
  TaskHarness task(ctx, QorvServerConfig{}, registry, std::move(sender));
  sink.receiver.reset();
  task.hello();
  auto answer = task.open(open_request());
  EXPECT_EQ(answer.ack.session_status, 0u);
  EXPECT_TRUE(task.ended());
  EXPECT_EQ(registry->size(), 0u);
}

TEST(ConnectionTaskTest, HelpersMapBitsAndCompareTokens) {
  const std::uint16_t good[] = {1, 2, 32};
  // Profile p maps to bit p-1, so {1, 2, 32} gives bits 0, 1 and 31, i.e. 0x8000'0003.
  EXPECT_EQ(*runtime::profile_bitmap(good), 0x8000'0003u);
  const std::uint16_t zero[] = {2, 0, 33};
  // Id 0 has no bit and is rejected with this exact message.
  EXPECT_EQ(
      runtime::profile_bitmap(zero).error().message(),
      runtime::RuntimeError::unexpected_message("profile id cannot map to CLIENT_HELLO bitmap")
          .message());
  const std::uint16_t big[] = {33};
  // Profile 33 would need bit 32, beyond the 32-bit bitmap, so it is rejected.
  EXPECT_FALSE(runtime::profile_bitmap(big).has_value());
  const CacheObjectKind kinds[] = {*CacheObjectKind::try_from_u32(1),
                                   *CacheObjectKind::try_from_u32(9)};
  // Kinds 1 and 9 give bits 0 and 8, i.e. 0x101.
  EXPECT_EQ(runtime::server_cache_object_bitmap(kinds), 0x101u);
  const std::uint8_t a[] = {1, 2, 3};
  const std::uint8_t b[] = {1, 2, 4};
  const std::uint8_t c[] = {1, 2};
  EXPECT_TRUE(runtime::constant_time_eq(a, a));
  EXPECT_FALSE(runtime::constant_time_eq(a, b));
  // Inputs of different lengths compare unequal, even when one is a prefix of the other.
  EXPECT_FALSE(runtime::constant_time_eq(a, c));
  EXPECT_TRUE(runtime::constant_time_eq({}, {}));
  auto token = runtime::random_resume_token(32);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size(), 32u);
  // This only checks that the clock returns a microsecond count beyond a fixed lower bound.
  EXPECT_GT(runtime::unix_time_us(), 1'600'000'000'000'000ull);
}

}  // namespace
}  // namespace qorv::test::server
