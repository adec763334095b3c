// Resuming a session from its recovery ticket on a new QUIC connection after the first connection
// was killed: accepted within the window with the operation history carried over; refused after
// the window and after a clean close.
#include <gtest/gtest.h>

#include <thread>

#include "e2e_fixture.hpp"

namespace qorv::test::e2e {
namespace {

QorvClientConfig resumable() {
  QorvClientConfig config;
  config.session_flags = kSessionFlagAllowResume;
  return config;
}

QorvServerConfig window(std::uint32_t ms) {
  QorvServerConfig config;
  config.resume_window_ms = ms;
  return config;
}

// Waits until the server has seen the connection end and the session's record went inactive.
bool wait_inactive(QorvServer& server, std::uint32_t session_id) {
  const auto deadline = std::chrono::steady_clock::now() + patience();
  while (std::chrono::steady_clock::now() < deadline) {
    auto record = server.registry()->find(session_id);
    if (!record || !record->active) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct Killed {
  runtime::QorvSessionRecoveryTicket ticket;
  std::uint32_t session_id = 0;
};

// Opens a resumable session, runs one operation to its result, then drops the client's
// connection without a close.
std::optional<Killed> open_and_kill(Hosts& hosts) {
  auto client = hosts.connect();
  if (!client) return std::nullopt;
  auto pair = hosts.open(*client, resumable());
  if (!pair) return std::nullopt;
  auto ticket = pair->client.recovery_ticket();
  EXPECT_TRUE(ticket.has_value());
  if (!ticket) return std::nullopt;
  EXPECT_TRUE(ok(hosts.on_client(pair->client.submit(work(3), {}, 1, 0, 0, 0))));
  auto handle = take_submit(hosts, pair->server);
  if (!handle) return std::nullopt;
  EXPECT_TRUE(ok(hosts.on_server(handle->send_result(pair->server, ResultPushMetadata{}, {}))));
  EXPECT_TRUE(ok(hosts.on_client(pair->client.await_client_event_packet())));
  Killed killed{*pair->client.recovery_ticket(), pair->client.session_id()};
  EXPECT_EQ(killed.ticket.highest_operation_id, std::optional<std::uint64_t>(3));
  pair.reset();
  client.reset();
  EXPECT_TRUE(wait_inactive(*hosts.qorv_server(), killed.session_id));
  return killed;
}

// A resume from `ticket` on `client` is refused as a resume; the connection stays usable and the
// next open gets a fresh session. (The server serves connections only while an accept waits.)
void expect_refused_then_fresh(Hosts& hosts, QorvClient& client,
                               const runtime::QorvSessionRecoveryTicket& ticket) {
  auto accepting = hosts.server().spawn(hosts.qorv_server()->accept());
  auto resumed = hosts.on_client(client.resume_session_with(ticket, resumable()));
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error(), RuntimeError::session_open_rejected(kSessionErrorResumeRefused, ""))
      << resumed.error().message();
  auto fresh = hosts.on_client(client.open_session_with(resumable()));
  ASSERT_TRUE(ok(fresh));
  auto accepted = TwoThreadContext::wait(std::move(accepting), patience());
  ASSERT_TRUE(ok(accepted));
  EXPECT_EQ(accepted->session_id(), fresh->session_id());
}

TEST(ResumeTest, ResumesOnANewConnectionWithinTheWindow) {
  Hosts hosts;
  auto killed = open_and_kill(hosts);
  ASSERT_TRUE(killed);
  // The ticket survives its byte form, as a host would store it.
  auto stored = runtime::QorvSessionRecoveryTicket::from_bytes(killed->ticket.to_bytes());
  ASSERT_TRUE(ok(stored));

  auto client = hosts.connect();
  ASSERT_TRUE(client);
  auto accepting = hosts.server().spawn(hosts.qorv_server()->accept());
  auto resumed = hosts.on_client(client->resume_session_with(*stored, resumable()));
  ASSERT_TRUE(ok(resumed));
  EXPECT_EQ(resumed->session_id(), killed->session_id);
  auto accepted = TwoThreadContext::wait(std::move(accepting), patience());
  ASSERT_TRUE(ok(accepted));
  EXPECT_EQ(accepted->session_id(), killed->session_id);
  auto record = hosts.qorv_server()->registry()->find(killed->session_id);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->active);

  // The resumed session works.
  ASSERT_TRUE(ok(hosts.on_client(resumed->submit(work(4), Bytes{4}, 1, 0, 0, 0))));
  auto handle = take_submit(hosts, *accepted);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(ok(hosts.on_server(handle->send_result(*accepted, ResultPushMetadata{}, Bytes{8}))));
  auto result = hosts.on_client(resumed->await_client_event_packet());
  ASSERT_TRUE(ok(result));
  ASSERT_NE(result->runtime_event(), nullptr);
  EXPECT_EQ(result->runtime_event()->tail.first(), Bytes{8});
}

TEST(ResumeTest, IsRefusedAfterTheWindow) {
  Hosts hosts(false, Hosts::default_tuning(), window(300));
  auto killed = open_and_kill(hosts);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->ticket.resume_window_ms, 300u);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto client = hosts.connect();
  ASSERT_TRUE(client);
  expect_refused_then_fresh(hosts, *client, killed->ticket);
}

TEST(ResumeTest, IsRefusedAfterACleanClose) {
  Hosts hosts;
  auto client = hosts.connect();
  ASSERT_TRUE(client);
  auto pair = hosts.open(*client, resumable());
  ASSERT_TRUE(pair);
  auto ticket = pair->client.recovery_ticket();
  ASSERT_TRUE(ticket);
  auto* cs = &pair->client;
  auto closing = hosts.client().spawn([cs] { return cs->close_with(); });
  ASSERT_TRUE(ok(next_peer_event(hosts, pair->server)));
  ASSERT_TRUE(ok(hosts.on_server(pair->server.close_in_place())));
  ASSERT_TRUE(ok(TwoThreadContext::wait(std::move(closing), patience())));
  EXPECT_FALSE(hosts.qorv_server()->registry()->find(ticket->session_id));

  auto other = hosts.connect();
  ASSERT_TRUE(other);
  expect_refused_then_fresh(hosts, *other, *ticket);
}

// The server keeps resumable records per peer address as the QUIC connection reports it: with a
// share of one record per address, the second session a client leaves behind pushes out its own
// first one, which no longer resumes, while the second still does.
TEST(ResumeTest, ResumableRecordsAreSharedOutByPeerAddress) {
  QorvServerConfig config;
  config.max_resumable_sessions_per_address = 1;
  Hosts hosts(false, Hosts::default_tuning(), config);
  auto client = hosts.connect();
  ASSERT_TRUE(client);
  auto first = hosts.open(*client, resumable());
  ASSERT_TRUE(first);
  auto second = hosts.open(*client, resumable());
  ASSERT_TRUE(second);
  const auto first_ticket = first->client.recovery_ticket();
  const auto second_ticket = second->client.recovery_ticket();
  ASSERT_TRUE(first_ticket && second_ticket);
  first.reset();
  second.reset();
  client.reset();
  ASSERT_TRUE(wait_inactive(*hosts.qorv_server(), second_ticket->session_id));
  EXPECT_FALSE(hosts.qorv_server()->registry()->find(first_ticket->session_id));

  auto again = hosts.connect();
  ASSERT_TRUE(again);
  expect_refused_then_fresh(hosts, *again, *first_ticket);
  auto accepting = hosts.server().spawn(hosts.qorv_server()->accept());
  auto resumed = hosts.on_client(again->resume_session_with(*second_ticket, resumable()));
  ASSERT_TRUE(ok(resumed)) << resumed.error().message();
  EXPECT_EQ(resumed->session_id(), second_ticket->session_id);
  ASSERT_TRUE(ok(TwoThreadContext::wait(std::move(accepting), patience())));
}

}  // namespace
}  // namespace qorv::test::e2e
