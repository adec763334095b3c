// Many sessions on one QUIC connection, each with results, partial results, progress and drops,
// on one run time and across two (two hosts).
#include <gtest/gtest.h>

#include "e2e_fixture.hpp"

namespace qorv::test::e2e {
namespace {

class SessionsTest : public ::testing::TestWithParam<bool> {};

TEST_P(SessionsTest, ManySessionsOnOneConnectionGetTheirOwnEventsInOrder) {
  Hosts hosts(GetParam());
  auto client = hosts.connect();
  ASSERT_TRUE(client);
  constexpr int kSessions = 8;
  std::vector<Hosts::Pair> pairs;
  for (int i = 0; i < kSessions; ++i) {
    auto pair = hosts.open(*client);
    ASSERT_TRUE(pair);
    pairs.push_back(std::move(*pair));
  }

  // Every session submits three operations, tagged by session and operation in the payload.
  for (int i = 0; i < kSessions; ++i) {
    auto& c = pairs[i].client;
    for (std::uint32_t op = 1; op <= 3; ++op) {
      const Bytes payload{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(op)};
      ASSERT_TRUE(ok(hosts.on_client(c.submit(work(op), payload, op, 0, 0, 0))));
    }
  }
  // The server answers each: progress, a partial result, then the result for 1; the result for
  // 2; a drop with its reason for 3.
  for (int i = 0; i < kSessions; ++i) {
    auto& s = pairs[i].server;
    std::vector<std::shared_ptr<const QorvServerOperation>> ops;
    for (std::uint64_t op = 1; op <= 3; ++op) {
      auto handle = take_submit(hosts, s);
      ASSERT_TRUE(handle);
      EXPECT_EQ(handle->operation_id(), op);
      EXPECT_EQ(handle->event().tail.first(),
                (Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(op)}));
      ops.push_back(handle);
    }
    ProgressMetadata progress;
    progress.operation_id = 1;
    ASSERT_TRUE(ok(hosts.on_server(ops[0]->send_progress(s, progress, {}))));
    PartialResultMetadata partial;
    partial.operation_id = 1;
    partial.body_len = 3;
    const Bytes part{7, 7, 7};
    ASSERT_TRUE(ok(hosts.on_server(ops[0]->send_partial_result(s, partial, part))));
    const Bytes answer{static_cast<std::uint8_t>(i), 0xAA};
    ASSERT_TRUE(ok(hosts.on_server(ops[0]->send_result(s, ResultPushMetadata{}, answer))));
    ASSERT_TRUE(ok(hosts.on_server(ops[1]->send_result(s, ResultPushMetadata{}, answer))));
    ResultDropReasonMetadata drop;
    drop.operation_id = 3;
    drop.drop_reason_code = 4;
    ASSERT_TRUE(ok(hosts.on_server(ops[2]->send_result_drop(s, drop, {}))));
  }

  using M = MessageType;
  const std::vector<M> expected{M::Progress, M::PartialResult, M::ResultPush, M::ResultPush,
                                M::ResultDropReason};
  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE(i);
    auto& c = pairs[i].client;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      auto event = hosts.on_client(c.await_client_event_packet());
      ASSERT_TRUE(ok(event));
      const auto* runtime_event = event->runtime_event();
      ASSERT_NE(runtime_event, nullptr);
      EXPECT_EQ(runtime_event->context.message_type, to_u8(expected[k])) << k;
      EXPECT_EQ(runtime_event->context.session_id, c.session_id());
      if (expected[k] == M::ResultPush) {
        EXPECT_EQ(runtime_event->tail.first(), (Bytes{static_cast<std::uint8_t>(i), 0xAA}));
      }
      if (expected[k] == M::PartialResult) {
        EXPECT_EQ(runtime_event->tail.first(), (Bytes{7, 7, 7}));
      }
    }
    // Every operation is finished on the client's side.
    EXPECT_TRUE(c.operation_frames().empty());
  }
  for (auto& p : pairs) {
    auto* cs = &p.client;
    auto closing = hosts.client().spawn([cs] { return cs->close_with(); });
    auto close_event = next_peer_event(hosts, p.server);
    ASSERT_TRUE(ok(close_event));
    ASSERT_TRUE(ok(hosts.on_server(p.server.close_in_place())));
    EXPECT_TRUE(ok(TwoThreadContext::wait(std::move(closing), patience())));
  }
}

// Each client session keeps only its own lifecycle entry, whatever was opened before it (a copy
// of the whole connection's record made memory grow with the square of the sessions).
TEST(SessionMemoryTest, EachClientSessionHoldsOnlyItsOwnLifecycleEntry) {
  Hosts hosts;
  auto client = hosts.connect();
  ASSERT_TRUE(client);
  std::vector<Hosts::Pair> pairs;
  for (int i = 0; i < 5; ++i) {
    auto pair = hosts.open(*client);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->client.lifecycle().sessions().size(), 1u);
    EXPECT_NE(pair->client.lifecycle().session(pair->client.session_id()), nullptr);
    pairs.push_back(std::move(*pair));
  }
  EXPECT_EQ(hosts.on_client(client->lifecycle_snapshot()).sessions().size(), 5u);
  // A close still runs on the trimmed record and reaches the connection's.
  auto* cs = &pairs[2].client;
  auto closing = hosts.client().spawn([cs] { return cs->close_with(); });
  ASSERT_TRUE(ok(next_peer_event(hosts, pairs[2].server)));
  ASSERT_TRUE(ok(hosts.on_server(pairs[2].server.close_in_place())));
  ASSERT_TRUE(ok(TwoThreadContext::wait(std::move(closing), patience())));
  auto snapshot = hosts.on_client(client->lifecycle_snapshot());
  EXPECT_EQ(snapshot.state_of(cs->session_id()), SessionLifecycleState::Closed);
  EXPECT_EQ(snapshot.state_of(cs->session_id()),
            pairs[2].client.lifecycle().state_of(cs->session_id()));
  EXPECT_EQ(snapshot.sessions().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Hosts, SessionsTest, ::testing::Values(false, true), host_name);

}  // namespace
}  // namespace qorv::test::e2e
