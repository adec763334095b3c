// Submit, cancel, close and the event waits of a client session over a scripted server; calls
// abandoned at each suspension point; close across undecodable frames and a full read-ahead; a
// driver failure seen once by every waiter.
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "support/client_session_access.hpp"

namespace qorv::test {
namespace {

using Access = runtime::QorvClientSessionTestAccess;

using runtime::QorvClientEvent;
using runtime::QorvClientRoleEvent;
using runtime::QorvLocalLifecycleEvent;
using runtime::QorvRuntimeEvent;

RuntimeError msg(std::string_view text) { return RuntimeError::unexpected_message(text); }

FrameSubmitMetadata submit_record(std::uint64_t operation_id) {
  FrameSubmitMetadata r;
  r.operation_id = operation_id;
  return r;
}

RuntimePacket result_push(std::uint32_t session, std::uint32_t frame_id, Bytes body = {1, 2}) {
  return make_frame(MessageType::ResultPush, vec(*ResultPushMetadata{}.to_bytes()), std::move(body),
                    session, frame_id);
}

RuntimePacket progress_frame(std::uint32_t session, std::uint32_t frame_id, std::uint64_t op) {
  ProgressMetadata p;
  p.operation_id = op;
  return make_frame(MessageType::Progress, vec(*p.to_bytes()), {}, session, frame_id);
}

class ClientSessionTest : public ClientFixture {
 protected:
  ClientSessionTest() {
    serve_opens(1);
    session = open();
    peer->set_responder(nullptr);
  }
  ~ClientSessionTest() override { session = QorvClientSession(); }

  Result<void> submit(std::uint64_t op, std::uint32_t frame_id) {
    return ctx.run(session.submit(submit_record(op), {0xAA}, frame_id, 0, 0, 0));
  }
  Result<QorvClientRoleEvent> next_event() { return ctx.run(session.await_client_event_packet()); }
  std::uint64_t next_result_operation() {
    auto event = next_event();
    EXPECT_TRUE(event.has_value());
    if (!event) return 0;
    const auto* runtime = event->runtime_event();
    EXPECT_NE(runtime, nullptr);
    return runtime ? runtime->context.frame_id : 0;
  }

  QorvClientSession session;
};

TEST_F(ClientSessionTest, FrameIdsRiseStrictlyAndOperationIdsAreNew) {
  ASSERT_TRUE(submit(1, 1).has_value());
  ASSERT_TRUE(ctx.run(session.submit(submit_record(2), {7}, 2, 0x21, 0xBEEF, 99)).has_value());
  ASSERT_TRUE(submit(3, 5).has_value());
  EXPECT_EQ(submit(4, 5).error(),
            msg("client frame id must not be zero, reused, or moved backward"));
  EXPECT_EQ(submit(4, 3).error(),
            msg("client frame id must not be zero, reused, or moved backward"));
  EXPECT_EQ(submit(4, 0).error(),
            msg("client frame id must not be zero, reused, or moved backward"));
  EXPECT_EQ(submit(2, 6).error(), msg("client operation id must not be zero or reused"));
  EXPECT_EQ(submit(0, 6).error(), msg("client operation id must not be zero or reused"));
  EXPECT_EQ(submit(4, UINT32_MAX).error(), RuntimeError::frame_id_overflow());

  peer->expect(MessageType::FrameSubmit);
  const auto second = peer->expect(MessageType::FrameSubmit);
  EXPECT_EQ(second.header.session_id, 1u);
  EXPECT_EQ(second.header.frame_id, 2u);
  EXPECT_EQ(second.header.flags, 0x21u);
  EXPECT_EQ(second.header.header_word, 0xBEEFu);
  EXPECT_EQ(second.header.trace_id, 99u);
  EXPECT_EQ(second.body, Bytes{7});
  EXPECT_EQ(peer->expect(MessageType::FrameSubmit).header.frame_id, 5u);
  EXPECT_TRUE(peer->nothing_within(std::chrono::milliseconds(30)));
  EXPECT_EQ(Access::next_frame_id(session), 6u);
  EXPECT_EQ(Access::highest_submitted_operation_id(session), 3u);
  EXPECT_EQ(session.recovery_ticket(), std::nullopt);
}

TEST_F(ClientSessionTest, FailedWriteLeavesTheTablesAsTheyWere) {
  ASSERT_TRUE(submit(1, 1).has_value());
  // A DEADLINE reserved ahead of the submit that fails stays reserved for the submit's retry.
  SchedulingMetadata deadline;
  deadline.operation_id = 2;
  deadline.deadline_unix_ms = runtime::current_unix_ms() + 600'000;
  ASSERT_TRUE(ctx.run(session.send_runtime_frame(vec(*deadline.to_bytes()), 2,
                                                 to_u8(MessageType::Deadline)))
                  .has_value());
  const auto reserved = Access::pre_submit_deadlines(session);
  ASSERT_EQ(reserved.size(), 1u);
  ASSERT_TRUE(ctx.run(Access::transport(session)->close()).has_value());
  auto failed = submit(2, 2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "runtime transport Quic closed: session transport is closed");
  EXPECT_EQ(Access::next_frame_id(session), 2u);
  EXPECT_FALSE(Access::used_operation_ids(session).contains(2));
  EXPECT_FALSE(session.operation_frames().contains_frame(2));
  EXPECT_EQ(Access::highest_submitted_operation_id(session), 1u);
  EXPECT_TRUE(Access::pre_submit_deadlines(session) == reserved);
  auto cancel = ctx.run(session.cancel_frame(1));
  ASSERT_FALSE(cancel.has_value());
  EXPECT_TRUE(Access::local_terminal_states(session).empty());
  EXPECT_TRUE(Access::local_lifecycle(session).empty());
}

TEST_F(ClientSessionTest, CancelSendsFrameCancelAndItsLocalEventComesFirst) {
  ASSERT_TRUE(submit(9, 4).has_value());
  peer->expect(MessageType::FrameSubmit);
  ASSERT_TRUE(peer->send(progress_frame(1, 4, 9)).has_value());
  ASSERT_TRUE(ctx.run(session.cancel_frame(4)).has_value());
  const auto cancel = peer->expect(MessageType::FrameCancel);
  EXPECT_EQ(cancel.header.frame_id, 4u);
  EXPECT_TRUE(cancel.metadata.empty());
  auto first = next_event();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first->local_lifecycle_event(),
            (QorvLocalLifecycleEvent{9, OperationState::Cancelled}));
  // The PROGRESS was read after the cancel ended the operation locally.
  auto second = next_event();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), msg("client received PROGRESS for a terminal operation"));

  auto again = ctx.run(session.cancel_frame(4));
  peer->expect(MessageType::FrameCancel);  // sent although the call fails
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), RuntimeError::protocol(QorvError::invalid_operation_transition(
                               OperationState::Cancelled, OperationState::Cancelled)));
  EXPECT_EQ(ctx.run(session.cancel_frame(5)).error(),
            msg("client frame cancel references an unknown frame"));
  ASSERT_TRUE(peer->send(result_push(1, 4)).has_value());
  EXPECT_EQ(next_result_operation(), 4u);
  EXPECT_TRUE(session.operation_frames().empty());
}

TEST_F(ClientSessionTest, CloseKeepsWhatArrivesBeforeItsAcknowledgement) {
  ASSERT_TRUE(submit(9, 4).has_value());
  peer->expect(MessageType::FrameSubmit);
  auto closing = ctx.spawn(session.close_in_place());
  const auto close = peer->expect(MessageType::SessionClose);
  const auto record = *SessionCloseMetadata::parse(close.metadata);
  EXPECT_EQ(record.close_reason, 1u);
  EXPECT_EQ(record.highest_operation_id, 9u);
  EXPECT_EQ(record.close_value_20, 1u);
  ASSERT_TRUE(peer->send(progress_frame(1, 4, 9)).has_value());
  ASSERT_TRUE(peer->send(close_ack_frame(1, 0)).has_value());  // keeps the close waiting
  // A frame that fails to decode does not end the close; it waits in its turn as its error.
  ASSERT_TRUE(peer->send(result_push(1, 77)).has_value());
  ASSERT_TRUE(peer->send(close_ack_frame(1, 1)).has_value());
  ASSERT_TRUE(peer->send(result_push(1, 4)).has_value());
  ASSERT_TRUE(peer->send(close_ack_frame(1, 2)).has_value());
  auto closed = TwoThreadContext::wait(std::move(closing));
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  EXPECT_EQ(Access::read_ahead(session).size(), 3u);

  auto progress = next_event();
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->runtime_event()->context.message_type, to_u8(MessageType::Progress));
  auto undecodable = next_event();
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error(), msg("client terminal event references an unknown frame"));
  EXPECT_EQ(next_result_operation(), 4u);
  // Unregistered: the session's queue ends once the driver carried out the unregistration.
  auto ended = next_event();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(), "runtime transport Quic closed: session event channel closed");
  EXPECT_EQ(submit(10, 5).error().message(),
            "runtime transport Quic closed: session transport is closed");
}

TEST_F(ClientSessionTest, FullReadAheadEndsTheCloseBeforeTakingAnotherFrame) {
  ASSERT_TRUE(submit(9, 4).has_value());
  peer->expect(MessageType::FrameSubmit);
  auto closing = ctx.spawn(session.close_with());
  peer->expect(MessageType::SessionClose);
  PressureMetadata credit;
  const auto credit_frame = make_frame(MessageType::CreditUpdate, vec(*credit.to_bytes()), {}, 1);
  for (std::size_t i = 0; i < QorvClientSession::read_ahead_limit; ++i) {
    ASSERT_TRUE(peer->send(credit_frame).has_value());
  }
  ASSERT_TRUE(peer->send(result_push(1, 4)).has_value());
  ASSERT_TRUE(peer->send(close_ack_frame(1, 2)).has_value());
  auto closed = TwoThreadContext::wait(std::move(closing));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(),
            msg("client session close exceeded the pending event limit before acknowledgement"));
  // The result was not taken from the transport, so operation 9 is still live and its result
  // still reaches the host.
  EXPECT_TRUE(session.operation_frames().contains_operation(9));
  for (std::size_t i = 0; i < QorvClientSession::read_ahead_limit; ++i) {
    ASSERT_TRUE(next_event().has_value());
  }
  EXPECT_EQ(next_result_operation(), 4u);
  EXPECT_TRUE(session.operation_frames().empty());
}

TEST_F(ClientSessionTest, CloseAcknowledgementStatusesAndChecks) {
  auto rejected = ctx.spawn(session.close_with());
  peer->expect(MessageType::SessionClose);
  ASSERT_TRUE(peer->send(close_ack_frame(1, 3)).has_value());
  EXPECT_EQ(TwoThreadContext::wait(std::move(rejected)).error(),
            msg("server rejected SESSION_CLOSE"));
  EXPECT_EQ(session.lifecycle().session(1)->state, SessionLifecycleState::Open);
  // Still usable for waits.
  ASSERT_TRUE(peer->send(progress_frame(1, 0, 0)).has_value());
  EXPECT_EQ(next_event().error(), RuntimeError::protocol(QorvError::invalid_protocol_combination(
                                      "PROGRESS requires a non-zero operation_id")));

  auto malformed = ctx.spawn(session.close_with());
  peer->expect(MessageType::SessionClose);
  ASSERT_TRUE(
      peer->send(make_frame(MessageType::SessionCloseAck, Bytes(20, 0), {}, 1)).has_value());
  EXPECT_EQ(TwoThreadContext::wait(std::move(malformed)).error(),
            msg("client received malformed SESSION_CLOSE_ACK metadata length"));
  // The failed close left the session closing.
  EXPECT_EQ(ctx.run(session.close_with()).error(),
            RuntimeError::protocol(QorvError::session_not_open(1)));
}

TEST_F(ClientSessionTest, CompletedCloseReachesTheClientsRecord) {
  auto closing = ctx.spawn(session.close_in_place());
  peer->expect(MessageType::SessionClose);
  ASSERT_TRUE(peer->send(close_ack_frame(1, 2)).has_value());
  ASSERT_TRUE(TwoThreadContext::wait(std::move(closing)).has_value());
  const auto record = ctx.run(client->lifecycle_snapshot());
  EXPECT_EQ(record.state_of(1), SessionLifecycleState::Closed);
  EXPECT_TRUE(record.sessions().empty());
  EXPECT_EQ(session.lifecycle().state_of(1), SessionLifecycleState::Closed);
  serve_opens(2);
  auto next = open();
  EXPECT_EQ(next.session_id(), 2u);
  // The new session's own record holds its own entry only; the closed one lives in the client's.
  EXPECT_EQ(next.lifecycle().session(1), nullptr);
  EXPECT_EQ(next.lifecycle().sessions().size(), 1u);
  EXPECT_EQ(ctx.run(client->lifecycle_snapshot()).state_of(1), SessionLifecycleState::Closed);
}

TEST_F(ClientSessionTest, PreSubmitLimitIsTheSmallerOfRequestedAndAcknowledged) {
  struct Case {
    std::uint16_t requested;
    std::uint16_t acknowledged;
    std::uint16_t limit;
  } cases[] = {{4, 2, 2}, {1, 8, 1}, {4, 0, 1}, {0, 5, 1}, {6, 6, 6}};
  std::uint32_t id = 100;
  for (const auto& c : cases) {
    auto ack = accepted_ack(id++);
    ack.max_in_flight = c.acknowledged;
    peer->set_responder([ack](const RuntimePacket&) -> std::optional<std::vector<RuntimePacket>> {
      return std::vector{open_ack_frame(ack)};
    });
    QorvClientConfig config;
    config.requested_in_flight_limit = c.requested;
    EXPECT_EQ(Access::pre_submit_deadlines(open(config)).limit(), c.limit);
  }
}

// The server holds every live operation until its result; a submit past the agreed limit is
// refused before it writes, records or consumes anything.
TEST_F(ClientSessionTest, SubmitBeyondTheInFlightLimitChangesNothing) {
  ASSERT_EQ(session.in_flight_limit(), 4u);  // the smaller of the requested 4 and acknowledged 4
  for (std::uint32_t i = 1; i <= 4; ++i) ASSERT_TRUE(submit(i, i).has_value());
  SchedulingMetadata deadline;
  deadline.operation_id = 5;
  deadline.deadline_unix_ms = runtime::current_unix_ms() + 600'000;
  ASSERT_TRUE(ctx.run(session.send_runtime_frame(vec(*deadline.to_bytes()), 5,
                                                 to_u8(MessageType::Deadline)))
                  .has_value());
  for (int i = 0; i < 4; ++i) peer->expect(MessageType::FrameSubmit);
  peer->expect(MessageType::Deadline);

  EXPECT_EQ(submit(5, 5).error(), msg("client submit exceeds the session in-flight limit"));
  EXPECT_TRUE(peer->nothing_within(std::chrono::milliseconds(30)));
  EXPECT_EQ(Access::next_frame_id(session), 5u);
  EXPECT_EQ(session.operation_frames().size(), 4u);
  EXPECT_EQ(Access::pre_submit_deadlines(session).size(),
            1u);  // still reserved for the real submit

  // A result ends one operation, and the same submit goes out.
  ASSERT_TRUE(peer->send(result_push(1, 2)).has_value());
  EXPECT_EQ(next_result_operation(), 2u);
  ASSERT_TRUE(submit(5, 5).has_value());
  EXPECT_EQ(peer->expect(MessageType::FrameSubmit).header.frame_id, 5u);
  EXPECT_TRUE(Access::pre_submit_deadlines(session).empty());
  EXPECT_EQ(submit(6, 6).error(), msg("client submit exceeds the session in-flight limit"));

  // The limit is the one the pre-submit reservations have: min(requested, acknowledged), >= 1.
  auto ack = accepted_ack(30);
  ack.max_in_flight = 0;
  peer->set_responder([ack](const RuntimePacket&) -> std::optional<std::vector<RuntimePacket>> {
    return std::vector{open_ack_frame(ack)};
  });
  auto narrow = open({});
  peer->set_responder(nullptr);
  EXPECT_EQ(narrow.in_flight_limit(), 1u);
  ASSERT_TRUE(ctx.run(narrow.submit(submit_record(1), {}, 1, 0, 0, 0)).has_value());
  EXPECT_EQ(ctx.run(narrow.submit(submit_record(2), {}, 2, 0, 0, 0)).error(),
            msg("client submit exceeds the session in-flight limit"));
  narrow = QorvClientSession();
}

// The server may send connection-scope frames (FLOW_UPDATE, ERROR_RECOVERABLE, ...) at any time and
// in any number. The client consumes them as they arrive and keeps the newest of each kind, so they
// never fill the control queue, never stall the sessions, and never pass for an open's answer.
TEST_F(ClientSessionTest, ConnectionScopeFramesAreConsumedAsTheyArrive) {
  constexpr std::uint32_t kFrames = 5000;  // more than a queue holds before its reader must drain
  for (std::uint32_t i = 1; i <= kFrames; ++i) {
    if (i % 2 == 1) {
      FlowUpdateMetadata flow;
      flow.scope_kind = FlowUpdateMetadata::scope_connection;
      flow.connection_scope_value = static_cast<std::uint16_t>(i);
      ASSERT_TRUE(
          peer->send(make_frame(MessageType::FlowUpdate, vec(*flow.to_bytes()))).has_value());
    } else {
      RecoverableErrorMetadata error;
      error.recoverable_value_12 = i;
      ASSERT_TRUE(peer->send(make_frame(MessageType::ErrorRecoverable, vec(*error.to_bytes())))
                      .has_value());
    }
  }
  ASSERT_TRUE(submit(1, 1).has_value());
  peer->expect(MessageType::FrameSubmit);
  ASSERT_TRUE(peer->send(result_push(1, 1)).has_value());
  auto event = ctx.spawn(session.await_client_event_packet());
  ASSERT_EQ(event.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the session stalled behind the connection-scope frames";
  ASSERT_TRUE(event.get().has_value());

  // Every frame was read before the result; the newest of each kind is kept.
  EXPECT_EQ(client->connection_frames_received(), kFrames);
  auto latest = client->latest_connection_flow_update();
  ASSERT_TRUE(latest.has_value());
  ASSERT_TRUE(latest->has_value()) << latest->error().message();
  EXPECT_EQ((*latest)->connection_scope_value, kFrames - 1);
  const auto error = client->latest_connection_frame(MessageType::ErrorRecoverable);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(RecoverableErrorMetadata::parse(error->metadata)->recoverable_value_12, kFrames);

  // An open on the connection takes its own answer, even with such frames arriving meanwhile.
  peer->set_responder([](const RuntimePacket& f) -> std::optional<std::vector<RuntimePacket>> {
    if (f.header.message_type != MessageType::SessionOpen) return std::nullopt;
    return std::vector{
        make_frame(MessageType::ErrorRecoverable, vec(*RecoverableErrorMetadata{}.to_bytes())),
        open_ack_frame(accepted_ack(2))};
  });
  EXPECT_EQ(open().session_id(), 2u);
  peer->set_responder(nullptr);

  // A malformed FLOW_UPDATE is kept as the newest too, and reported as such.
  const auto before = client->connection_frames_received();
  FlowUpdateMetadata flow;
  ASSERT_TRUE(
      peer->send(make_frame(MessageType::FlowUpdate, vec(*flow.to_bytes()), {0x01})).has_value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (client->connection_frames_received() == before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  latest = client->latest_connection_flow_update();
  ASSERT_TRUE(latest.has_value());
  ASSERT_FALSE(latest->has_value());
  EXPECT_EQ(latest->error(), msg("client received malformed FLOW_UPDATE lengths"));
}

TEST_F(ClientSessionTest, DriverFailureReachesEveryWaiterOnce) {
  serve_opens(2);
  auto other = open();
  peer->set_responder(nullptr);
  auto first = start_abandonable<Result<QorvClientRoleEvent>>(
      ctx, [this] { return session.await_client_event_packet(); });
  auto second = start_abandonable<Result<QorvClientRoleEvent>>(
      ctx, [&other] { return other.await_client_event_packet(); });
  client_end->fail_reads(RuntimeError::io(runtime::IoErrorKind::ConnectionReset, "reset"));
  const std::string text = "runtime transport Quic closed: transport I/O failed: reset";
  for (auto* waiter : {&first, &second}) {
    auto seen = waiter->result();
    ASSERT_TRUE(seen.has_value());
    ASSERT_FALSE(seen->has_value());
    EXPECT_EQ(seen->error().message(), text);
  }
  // Writes and opens fail at once with the same failure.
  EXPECT_EQ(submit(1, 1).error().message(), text);
  EXPECT_EQ(ctx.run(client->open_session_with({})).error().message(), text);
  // A second wait does not see the failure again; it waits until its caller gives up.
  auto again = start_abandonable<Result<QorvClientRoleEvent>>(
      ctx, [this] { return session.await_client_event_packet(); });
  EXPECT_EQ(again.done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  again.cancel();
  EXPECT_FALSE(again.result().has_value());
  other = QorvClientSession();
}

// A frame for a session id the client never saw fails the connection while a close waits for its
// acknowledgement: the close ends with the failure and leaves the session closing, and nothing is
// read after the failure, so frames the server sends for the session later (an acknowledgement
// included) never reach it; the next wait waits until its caller gives up.
TEST_F(ClientSessionTest, ClosingSessionReadsNothingAfterAFrameForAnUnknownSession) {
  auto closing = ctx.spawn(session.close_with());
  peer->expect(MessageType::SessionClose);
  ASSERT_TRUE(peer->send(close_ack_frame(22, 1)).has_value());
  EXPECT_EQ(TwoThreadContext::wait(std::move(closing)).error().message(),
            "runtime transport Quic closed: received packet for unknown session 22");
  EXPECT_EQ(session.lifecycle().session(1)->state, SessionLifecycleState::Closing);

  PressureMetadata credit;
  ASSERT_TRUE(peer->send(make_frame(MessageType::CreditUpdate, vec(*credit.to_bytes()), {}, 1))
                  .has_value());
  ASSERT_TRUE(peer->send(close_ack_frame(1, 2)).has_value());
  auto wait = start_abandonable<Result<QorvClientRoleEvent>>(
      ctx, [this] { return session.await_client_event_packet(); });
  EXPECT_EQ(wait.done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  wait.cancel();
  EXPECT_FALSE(wait.result().has_value());
  EXPECT_TRUE(Access::read_ahead(session).empty());
}

// The host sees a frame's trailing bytes intact whichever way the frame is read: by the event wait
// (which hands the frame's own body to the event), or by `await_event`, which also returns the
// frame itself and so must leave it whole.
TEST_F(ClientSessionTest, EventsCarryTheFrameBodiesOnEveryReadPath) {
  ProgressMetadata progress;
  progress.operation_id = 1;
  progress.body_len = 3;
  struct Case {
    const char* name;
    RuntimePacket frame;
    Bytes body;
  };
  const std::vector<Case> cases = {
      {"result", result_push(1, 1, {7, 8, 9, 10}), {7, 8, 9, 10}},
      {"empty result", result_push(1, 1, {}), {}},
      {"progress",
       make_frame(MessageType::Progress, vec(*progress.to_bytes()), {4, 5, 6}, 1, 1),
       {4, 5, 6}},
  };
  std::uint64_t op = 0;
  std::uint32_t frame_id = 0;
  for (const bool keep_frame : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (keep_frame ? " via await_event" : " via event wait"));
      ++op;
      ++frame_id;
      ASSERT_TRUE(submit(op, frame_id).has_value());
      peer->expect(MessageType::FrameSubmit);
      RuntimePacket frame = c.frame;
      frame.header.frame_id = frame_id;
      if (frame.header.message_type == MessageType::Progress) {
        ProgressMetadata p = progress;
        p.operation_id = op;
        frame.metadata = vec(*p.to_bytes());
      }
      ASSERT_TRUE(peer->send(frame).has_value());
      if (keep_frame) {
        auto next = ctx.run(session.await_event());
        ASSERT_TRUE(next.has_value()) << next.error().message();
        EXPECT_EQ(next->second.body, c.body);
        const auto& event = next->first;
        const Bytes& seen = event.kind == QorvClientEvent::Kind::Result
                                ? event.result->event.runtime_event()->tail.first()
                                : event.trailing;
        EXPECT_EQ(seen, c.body);
      } else {
        auto next = next_event();
        ASSERT_TRUE(next.has_value()) << next.error().message();
        ASSERT_NE(next->runtime_event(), nullptr);
        EXPECT_EQ(next->runtime_event()->tail.first(), c.body);
      }
      if (frame.header.message_type == MessageType::Progress) {
        ASSERT_TRUE(peer->send(result_push(1, frame_id, {})).has_value());
        if (keep_frame) {
          ASSERT_TRUE(ctx.run(session.await_event()).has_value());
        } else {
          EXPECT_EQ(next_result_operation(), frame_id);
        }
      }
    }
  }
}

// A call abandoned at each of its suspension points leaves a consistent session.
TEST_F(ClientSessionTest, AbandonedCallsLeaveAConsistentSession) {
  ASSERT_TRUE(submit(9, 4).has_value());
  peer->expect(MessageType::FrameSubmit);

  struct Case {
    const char* name;
    std::function<Task<Result<void>>()> call;
    std::function<void()> before;  // prepares the suspension point
    std::function<void()> reach;   // waits until the call stands there
    std::function<void()> verify;  // after the abandonment
  };
  const std::vector<Case> cases = {
      {"submit at its write", [this] { return session.submit(submit_record(11), {}, 6, 0, 0, 0); },
       [this] { client_end->hold_writes(); },
       [this] { ASSERT_TRUE(client_end->wait_held_writes(1)); },
       [this] {
         // The frame was queued, so it is sent and the session counts it as submitted.
         EXPECT_EQ(session.operation_frames().operation_of(6), std::optional<std::uint64_t>(11));
         EXPECT_EQ(Access::next_frame_id(session), 7u);
         client_end->release_writes();
         EXPECT_EQ(peer->expect(MessageType::FrameSubmit).header.frame_id, 6u);
         // A retry with the same frame id is refused, so its result can never be paired with
         // another operation.
         EXPECT_EQ(submit(12, 6).error(),
                   msg("client frame id must not be zero, reused, or moved backward"));
         ASSERT_TRUE(peer->send(result_push(1, 6)).has_value());
         EXPECT_EQ(next_result_operation(), 6u);
       }},
      {"cancel at its write", [this] { return session.cancel_frame(4); },
       [this] { client_end->hold_writes(); },
       [this] { ASSERT_TRUE(client_end->wait_held_writes(1)); },
       [this] {
         EXPECT_EQ(Access::local_terminal_states(session).at(9), OperationState::Cancelled);
         client_end->release_writes();
         EXPECT_EQ(peer->expect(MessageType::FrameCancel).header.frame_id, 4u);
         auto local = next_event();
         ASSERT_TRUE(local.has_value());
         EXPECT_EQ(*local->local_lifecycle_event(),
                   (QorvLocalLifecycleEvent{9, OperationState::Cancelled}));
       }},
      {"wait at its read",
       [this]() -> Task<Result<void>> {
         auto next = co_await session.await_event();
         if (!next) co_return qorv::unexpected(std::move(next).error());
         co_return Result<void>{};
       },
       [] {}, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); },
       [this] {
         // Nothing read is lost: the frame sent after the abandonment is the next event.
         ASSERT_TRUE(peer->send(result_push(1, 4)).has_value());
         EXPECT_EQ(next_result_operation(), 4u);
       }},
      {"close at its read", [this] { return session.close_with(); }, [] {},
       [this] { peer->expect(MessageType::SessionClose); },
       [this] {
         EXPECT_EQ(session.lifecycle().session(1)->state, SessionLifecycleState::Closing);
         EXPECT_EQ(ctx.run(session.close_with()).error(),
                   RuntimeError::protocol(QorvError::session_not_open(1)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = c.call;
    c.before();
    auto abandoned = start_abandonable<Result<void>>(ctx, [call] { return call(); });
    c.reach();
    abandoned.cancel();
    EXPECT_FALSE(abandoned.result().has_value());
    c.verify();
  }
}

// A caller that stops waiting for a submit learns whether its frame was queued: a withdrawn
// submit sends nothing and changes nothing; one queued first cannot be withdrawn, and its frame
// goes out and its result arrives.
TEST_F(ClientSessionTest, SubmitQueueingTellsTheCallerWhetherItsFrameWentOut) {
  auto withdrawn = std::make_shared<runtime::SubmitQueueing>();
  ASSERT_TRUE(withdrawn->withdraw());
  auto refused = start_abandonable<Result<void>>(ctx, [this, withdrawn] {
    return session.submit(submit_record(21), {}, 3, 0, 0, 0, withdrawn);
  });
  EXPECT_FALSE(refused.result().has_value());
  EXPECT_FALSE(withdrawn->queued());
  EXPECT_EQ(Access::next_frame_id(session), 1u);
  EXPECT_FALSE(Access::used_operation_ids(session).contains(21));
  EXPECT_TRUE(peer->nothing_within(std::chrono::milliseconds(20)));

  auto queueing = std::make_shared<runtime::SubmitQueueing>();
  client_end->hold_writes();
  auto held = start_abandonable<Result<void>>(ctx, [this, queueing] {
    return session.submit(submit_record(22), {}, 4, 0, 0, 0, queueing);
  });
  ASSERT_TRUE(client_end->wait_held_writes(1));
  EXPECT_TRUE(queueing->queued());
  held.cancel();
  EXPECT_FALSE(held.result().has_value());
  EXPECT_FALSE(queueing->withdraw());
  client_end->release_writes();
  EXPECT_EQ(peer->expect(MessageType::FrameSubmit).header.frame_id, 4u);
  ASSERT_TRUE(peer->send(result_push(1, 4)).has_value());
  EXPECT_EQ(next_result_operation(), 4u);
}

}  // namespace
}  // namespace qorv::test
