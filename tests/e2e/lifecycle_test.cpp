// Operations and sessions ending over real QUIC: cancel, abort and supersede in flight, a result
// crossing a cancel, expiry, a pre-submit DEADLINE matched at submit, and closes from either side.
#include <gtest/gtest.h>

#include <thread>

#include "e2e_fixture.hpp"

namespace qorv::test::e2e {
namespace {

using M = MessageType;

template <class R>
Bytes rec(const R& record) {
  auto fixed = record.to_bytes();
  EXPECT_TRUE(fixed.has_value());
  return fixed ? Bytes(fixed->begin(), fixed->end()) : Bytes{};
}

// The next client event that is a frame (local lifecycle events are skipped).
Result<runtime::QorvRuntimeEvent> next_frame_event(Hosts& hosts, QorvClientSession& c) {
  for (;;) {
    auto event = hosts.on_client(c.await_client_event_packet());
    if (!event) return unexpected(std::move(event).error());
    if (auto* frame = event->runtime_event()) return std::move(*frame);
  }
}

// The next lifecycle event the server made for its session.
std::optional<QorvServerEvent::Lifecycle> next_lifecycle(Hosts& hosts, QorvServerSession& s) {
  auto event = hosts.on_server(s.await_event());
  EXPECT_TRUE(ok(event));
  if (!event) return std::nullopt;
  auto* lifecycle = std::get_if<QorvServerEvent::Lifecycle>(&event->value);
  EXPECT_NE(lifecycle, nullptr);
  if (!lifecycle) return std::nullopt;
  return *lifecycle;
}

class OpenPair : public ::testing::Test {
 protected:
  void SetUp() override {
    client = hosts.connect();
    ASSERT_TRUE(client);
    auto opened = hosts.open(*client, many_in_flight_client());
    ASSERT_TRUE(opened);
    pair.emplace(std::move(*opened));
  }
  QorvClientSession& c() { return pair->client; }
  QorvServerSession& s() { return pair->server; }

  // Submits `op` on frame `op` and returns the server's handle.
  std::shared_ptr<const QorvServerOperation> submit(std::uint64_t op, Bytes payload = {}) {
    EXPECT_TRUE(ok(hosts.on_client(
        c().submit(work(op), std::move(payload), static_cast<std::uint32_t>(op), 0, 0, 0))));
    return take_submit(hosts, s());
  }

  Hosts hosts{false, Hosts::default_tuning(), many_in_flight_server()};
  std::shared_ptr<QorvClient> client;
  std::optional<Hosts::Pair> pair;
};

using InFlightTest = OpenPair;

// Each way the client ends an operation the server is working on: the server records the end,
// refuses a late result for it, and the session goes on.
TEST_F(InFlightTest, CancelAbortAndSupersedeEndTheServersOperation) {
  struct Case {
    const char* name;
    M type;  // FrameCancel: the frame cancel; else the runtime control
    OperationState server_state;
  };
  const std::vector<Case> cases = {
      {"frame cancel", M::FrameCancel, OperationState::Cancelled},
      {"cancel", M::Cancel, OperationState::Cancelled},
      {"abort", M::Abort, OperationState::Failed},
      {"supersede", M::Supersede, OperationState::Superseded},
  };
  std::uint64_t op = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto handle = submit(++op);
    ASSERT_TRUE(handle);
    const auto frame = static_cast<std::uint32_t>(op);
    if (k.type == M::FrameCancel) {
      ASSERT_TRUE(ok(hosts.on_client(c().cancel_frame(frame))));
    } else if (k.type == M::Supersede) {
      SupersedeMetadata r;
      r.operation_id = op;
      ASSERT_TRUE(ok(hosts.on_client(c().send_runtime_frame(rec(r), 0, to_u8(k.type)))));
    } else {
      ControlRequestMetadata r;
      r.operation_id = op;
      ASSERT_TRUE(ok(hosts.on_client(c().send_runtime_frame(rec(r), 0, to_u8(k.type)))));
    }
    auto control = next_peer_event(hosts, s());
    ASSERT_TRUE(ok(control));
    auto ended = next_lifecycle(hosts, s());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->operation_id, op);
    EXPECT_EQ(ended->state, k.server_state);
    EXPECT_FALSE(hosts.on_server(handle->send_result(s(), ResultPushMetadata{}, Bytes{1})));
    // The client keeps the operation until a terminal frame arrives; a drop releases it.
    ResultDropReasonMetadata drop;
    drop.operation_id = op;
    drop.drop_reason_code = 2;
    ASSERT_TRUE(ok(hosts.on_server(handle->send_result_drop(s(), drop, {}))));
    auto dropped = next_frame_event(hosts, c());
    ASSERT_TRUE(ok(dropped));
    EXPECT_EQ(dropped->context.message_type, to_u8(M::ResultDropReason));
    EXPECT_FALSE(c().operation_frames().contains_operation(op));

    // The session still works: the next operation gets its result.
    auto next = submit(++op, Bytes{2});
    ASSERT_TRUE(next);
    ASSERT_TRUE(ok(hosts.on_server(next->send_result(s(), ResultPushMetadata{}, Bytes{3}))));
    auto result = next_frame_event(hosts, c());
    ASSERT_TRUE(ok(result));
    EXPECT_EQ(result->context.message_type, to_u8(M::ResultPush));
    EXPECT_EQ(result->context.frame_id, static_cast<std::uint32_t>(op));
    EXPECT_FALSE(c().operation_frames().contains_operation(op));
  }
}

// The server's result and the client's frame cancel cross on the wire: neither side fails; the
// client, which keeps a locally cancelled operation until its terminal frame, takes the result
// as that frame, and the session carries on.
TEST_F(InFlightTest, AResultCrossingACancelLeavesBothSidesWorking) {
  auto handle = submit(1);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(ok(hosts.on_server(handle->send_result(s(), ResultPushMetadata{}, Bytes{1}))));
  ASSERT_TRUE(ok(hosts.on_client(c().cancel_frame(1))));
  auto cancelled = hosts.on_client(c().await_client_event_packet());
  ASSERT_TRUE(ok(cancelled));
  ASSERT_NE(cancelled->local_lifecycle_event(), nullptr);
  EXPECT_EQ(cancelled->local_lifecycle_event()->state, OperationState::Cancelled);
  // The server takes a cancel for an operation it already completed and changes nothing.
  auto late_cancel = next_peer_event(hosts, s());
  ASSERT_TRUE(ok(late_cancel));
  EXPECT_EQ(s().operations().operation(1)->state, OperationState::Completed);

  auto next = submit(2);
  ASSERT_TRUE(next);
  ASSERT_TRUE(ok(hosts.on_server(next->send_result(s(), ResultPushMetadata{}, Bytes{2}))));
  for (std::uint32_t frame : {1u, 2u}) {
    auto result = next_frame_event(hosts, c());
    ASSERT_TRUE(ok(result));
    EXPECT_EQ(result->context.message_type, to_u8(M::ResultPush));
    EXPECT_EQ(result->context.frame_id, frame);
    EXPECT_EQ(result->tail.first(), Bytes{static_cast<std::uint8_t>(frame)});
  }
  EXPECT_TRUE(c().operation_frames().empty());
}

using ExpiryTest = OpenPair;

// EXPIRE_AT with the drop asked for: once the time passes, the server's result becomes a drop
// with its reason, which the client gets as the operation's terminal result.
TEST_F(ExpiryTest, AnExpiredOperationIsDroppedWithItsReason) {
  auto handle = submit(1);
  ASSERT_TRUE(handle);
  SchedulingMetadata expire;
  expire.operation_id = 1;
  expire.deadline_unix_ms = runtime::current_unix_ms() + 200;
  expire.scheduling_flags = SchedulingMetadata::expire_valid | 0x2;
  ASSERT_TRUE(ok(hosts.on_client(c().send_runtime_frame(rec(expire), 1, to_u8(M::ExpireAt)))));
  ASSERT_TRUE(ok(next_peer_event(hosts, s())));
  EXPECT_EQ(s().operations().operation(1)->expire_at_unix_ms, expire.deadline_unix_ms);
  // Another operation, with no expiry, is untouched.
  auto other = submit(2);
  ASSERT_TRUE(other);
  while (runtime::current_unix_ms() <= expire.deadline_unix_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(hosts.on_server(handle->send_result(s(), ResultPushMetadata{}, Bytes{1})));
  ASSERT_TRUE(ok(hosts.on_server(other->send_result(s(), ResultPushMetadata{}, Bytes{2}))));

  auto dropped = next_frame_event(hosts, c());
  ASSERT_TRUE(ok(dropped));
  EXPECT_EQ(dropped->context.message_type, to_u8(M::ResultDropReason));
  const auto* reason = dropped->metadata.get_if<ResultDropReasonMetadata>();
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(reason->operation_id, 1u);
  auto result = next_frame_event(hosts, c());
  ASSERT_TRUE(ok(result));
  EXPECT_EQ(result->context.message_type, to_u8(M::ResultPush));
  EXPECT_EQ(result->context.frame_id, 2u);
  EXPECT_TRUE(c().operation_frames().empty());
}

// A DEADLINE sent before its operation is reserved on both sides and matched when the operation is
// submitted on the reserved frame: the server's operation carries the deadline.
TEST_F(ExpiryTest, APreSubmitDeadlineIsMatchedAtSubmit) {
  SchedulingMetadata deadline;
  deadline.operation_id = 5;
  deadline.deadline_unix_ms = runtime::current_unix_ms() + 600'000;
  ASSERT_TRUE(ok(hosts.on_client(c().send_runtime_frame(rec(deadline), 5, to_u8(M::Deadline)))));
  auto reserved = next_peer_event(hosts, s());
  ASSERT_TRUE(ok(reserved));
  EXPECT_EQ(s().reservations().size(), 1u);
  auto handle = submit(5);
  ASSERT_TRUE(handle);
  EXPECT_EQ(s().reservations().size(), 0u);
  EXPECT_EQ(s().operations().operation(5)->deadline_unix_ms, deadline.deadline_unix_ms);
  ASSERT_TRUE(ok(hosts.on_server(handle->send_result(s(), ResultPushMetadata{}, Bytes{5}))));
  auto result = next_frame_event(hosts, c());
  ASSERT_TRUE(ok(result));
  EXPECT_EQ(result->context.frame_id, 5u);
}

using CloseTest = OpenPair;

// The client closes while the server still answers: what arrives before the acknowledgement is
// kept and handed out after the close.
TEST_F(CloseTest, ClientCloseKeepsTheEventsThatArriveDuringIt) {
  auto handle = submit(1);
  ASSERT_TRUE(handle);
  auto* cs = &c();
  auto closing = hosts.client().spawn([cs] { return cs->close_with(); });
  auto close_request = next_peer_event(hosts, s());
  ASSERT_TRUE(ok(close_request));
  EXPECT_TRUE(s().pending_close().has_value());
  ProgressMetadata progress;
  progress.operation_id = 1;
  ASSERT_TRUE(ok(hosts.on_server(handle->send_progress(s(), progress, {}))));
  ASSERT_TRUE(ok(hosts.on_server(handle->send_result(s(), ResultPushMetadata{}, Bytes{7}))));
  ASSERT_TRUE(ok(hosts.on_server(s().close_in_place())));
  ASSERT_TRUE(ok(TwoThreadContext::wait(std::move(closing), patience())));

  auto first = next_frame_event(hosts, c());
  ASSERT_TRUE(ok(first));
  EXPECT_EQ(first->context.message_type, to_u8(M::Progress));
  auto second = next_frame_event(hosts, c());
  ASSERT_TRUE(ok(second));
  EXPECT_EQ(second->context.message_type, to_u8(M::ResultPush));
  EXPECT_EQ(second->tail.first(), Bytes{7});
  EXPECT_EQ(hosts.qorv_server()->registry()->size(), 0u);
}

// The server closes one session while its client still writes on it; the connection forgets the
// id and drops those frames, and another session on the same connection goes on undisturbed.
TEST_F(CloseTest, ServerCloseWhileTheClientWritesLeavesTheOtherSessionWorking) {
  auto other = hosts.open(*client, many_in_flight_client());
  ASSERT_TRUE(other);
  auto handle = submit(1);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(ok(hosts.on_server(s().close_in_place())));
  EXPECT_FALSE(s().has_transport());
  // The client keeps writing on the closed session; its writes go out and are dropped.
  for (std::uint32_t op = 2; op <= 20; ++op) {
    ASSERT_TRUE(ok(hosts.on_client(c().submit(work(op), Bytes(64, 1), op, 0, 0, 0))));
  }
  for (std::uint32_t op = 1; op <= 20; ++op) {
    ASSERT_TRUE(ok(hosts.on_client(
        other->client.submit(work(op), Bytes{static_cast<std::uint8_t>(op)}, op, 0, 0, 0))));
    auto on_server = take_submit(hosts, other->server);
    ASSERT_TRUE(on_server);
    EXPECT_EQ(on_server->event().context.session_id, other->server.session_id());
    ASSERT_TRUE(
        ok(hosts.on_server(on_server->send_result(other->server, ResultPushMetadata{}, Bytes{1}))));
    auto result = next_frame_event(hosts, other->client);
    ASSERT_TRUE(ok(result));
    EXPECT_EQ(result->context.frame_id, op);
  }
  // The closed session's id is not reused for anything the server hands out.
  EXPECT_EQ(hosts.qorv_server()->registry()->size(), 1u);
}

}  // namespace
}  // namespace qorv::test::e2e
