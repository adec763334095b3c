// The server session's outbound side: results (with and without expiry, the full queue), partial
// results, progress and drops, the runtime-frame sender, the close, state applied once a write is
// queued, and a session closed by the server while its client still writes on it.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <thread>

#include "server_test_support.hpp"

namespace qorv::test::server {
namespace {

using runtime::QorvServerEvent;
using runtime::QorvServerOperation;
using runtime::QorvServerSession;
using runtime::Result;
using runtime::RuntimeError;
using runtime::Task;

RuntimeError um(std::string_view text) { return RuntimeError::unexpected_message(text); }

RuntimePacket expire_at(std::uint64_t op, std::uint32_t fid, std::uint32_t flags,
                        std::uint64_t value8) {
  SchedulingMetadata meta;
  meta.operation_id = op;
  meta.deadline_unix_ms = 1;  // long past
  meta.scheduling_flags = flags;
  meta.scheduling_value_8 = value8;
  return make_frame(MessageType::ExpireAt, record_bytes(meta), {}, kSid, fid);
}

TEST(ServerSessionResultTest, ResultIsWrittenOnceAndCompletesTheOperation) {
  DriverHarness h;
  auto op = h.operation(7, 70);
  ASSERT_TRUE(h.result(*op).has_value());
  auto pushed = h.client->expect(MessageType::ResultPush);
  EXPECT_EQ(pushed.header.session_id, kSid);
  EXPECT_EQ(pushed.header.frame_id, 70u);
  EXPECT_EQ(pushed.body, (Bytes{4, 2}));
  EXPECT_EQ(h.session.operations().operation(7)->state, OperationState::Completed);
  ASSERT_EQ(h.session.pending_inputs().size(), 1u);

  auto retried = h.result(*op);
  ASSERT_FALSE(retried.has_value());
  EXPECT_EQ(retried.error(), RuntimeError::protocol(QorvError::invalid_operation_transition(
                                 OperationState::Completed, OperationState::Completed)));
  EXPECT_TRUE(h.client->nothing_within(std::chrono::milliseconds(100)));
}

TEST(ServerSessionResultTest, ExpiredOperationGetsADropOnlyWhenAskedFor) {
  for (std::uint32_t flags : {0x1u, 0x3u}) {
    SCOPED_TRACE(flags);
    DriverHarness h;
    auto op = h.operation(7, 70);
    ASSERT_TRUE(h.session.decode_server_event(expire_at(7, 70, flags, 0xBEEF)).has_value());
    auto r = h.result(*op);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), RuntimeError::protocol(QorvError::invalid_operation_transition(
                             OperationState::Superseded, OperationState::Completed)));
    EXPECT_EQ(h.session.operations().operation(7)->state, OperationState::Superseded);
    ASSERT_EQ(h.session.pending_inputs().size(), 1u);
    if (flags & 0x2u) {
      auto drop_frame = h.client->expect(MessageType::ResultDropReason);
      EXPECT_EQ(drop_frame.header.frame_id, 70u);
      auto drop = ResultDropReasonMetadata::parse(drop_frame.metadata);
      ASSERT_TRUE(drop.has_value());
      EXPECT_EQ(drop->operation_id, 7u);
      EXPECT_EQ(drop->drop_value_8, 0xBEEFu);
      EXPECT_EQ(drop->drop_reason_code, 1u);
      EXPECT_EQ(drop->runtime_role, 2u);
    }
    EXPECT_TRUE(h.client->nothing_within(std::chrono::milliseconds(100)));
  }
}

Task<Result<void>> send_one_result_telling(QorvServerSession* session,
                                           std::shared_ptr<const QorvServerOperation> op,
                                           bool* queued, bool* expired) {
  const Bytes body(1, 1);
  const ResultPushMetadata record;
  co_return co_await op->send_result(*session, record, body, queued, expired);
}

// A result tells its caller exactly when it failed for the expiry, and whether the session's own
// drop was then queued: the caller frees the operation's handle on that drop and on nothing else.
TEST(ServerSessionResultTest, ResultTellsTheExpiryAndWhetherItsDropWasQueued) {
  struct Case {
    const char* name;
    std::uint32_t expire_flags;  // 0: no EXPIRE_AT
    bool second_result;          // a result for the operation already completed
    bool fail_writes;
    bool expired, queued;
  };
  const Case cases[] = {
      {"expired, drop asked", 0x3, false, false, true, true},
      {"expired, no drop asked", 0x1, false, false, true, false},
      {"expired, the drop's write failed", 0x3, false, true, false, false},
      {"not expired", 0, false, false, false, true},
      {"a plain invalid transition", 0, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverHarness h;
    auto op = h.operation(7, 70);
    if (c.expire_flags != 0) {
      ASSERT_TRUE(h.session.decode_server_event(expire_at(7, 70, c.expire_flags, 0)).has_value());
    }
    if (c.second_result) {
      ASSERT_TRUE(h.result(*op).has_value());
      h.client->expect(MessageType::ResultPush);
    }
    if (c.fail_writes) {
      h.server_end->fail_writes(RuntimeError::io(runtime::IoErrorKind::BrokenPipe, "gone"));
    }
    bool queued = !c.queued;
    bool expired = !c.expired;
    auto r = h.ctx.run(send_one_result_telling(&h.session, op, &queued, &expired));
    EXPECT_EQ(r.has_value(), !c.expired && c.queued);
    EXPECT_EQ(expired, c.expired);
    EXPECT_EQ(queued, c.queued);
    if (c.expired) {
      EXPECT_EQ(r.error(), RuntimeError::protocol(QorvError::invalid_operation_transition(
                               OperationState::Superseded, OperationState::Completed)));
    }
  }
}

// With the pending-input queue full, an expired operation must not be superseded silently: the
// call fails before anything changes, so a later result can still end it properly.
TEST(ServerSessionResultTest, FullQueueRefusesAnExpiredResultBeforeChangingTheOperation) {
  DriverHarness h;
  auto op = h.operation(7, 70);
  ASSERT_TRUE(h.session.decode_server_event(expire_at(7, 70, 0x3, 0)).has_value());
  auto filler = h.operation(8, 80);
  for (int i = 0; i < 1024; ++i) {
    ASSERT_TRUE(h.session.queue_lifecycle(8, OperationState::Running).has_value());
  }
  auto r = h.result(*op);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), um("server session exceeded the pending input limit"));
  EXPECT_EQ(h.session.operations().operation(7)->state, OperationState::Accepted);
  EXPECT_TRUE(h.client->nothing_within(std::chrono::milliseconds(100)));
}

TEST(ServerSessionResultTest, PartialResultsProgressAndDrops) {
  DriverHarness h;
  auto op = h.operation(7, 70);
  PartialResultMetadata partial;
  partial.operation_id = 7;
  partial.body_len = 2;
  ASSERT_TRUE(h.ctx.run(op->send_partial_result(h.session, partial, Bytes{1, 2})).has_value());
  EXPECT_EQ(h.client->expect(MessageType::PartialResult).header.frame_id, 70u);
  ProgressMetadata progress;
  progress.operation_id = 7;
  ASSERT_TRUE(h.ctx.run(op->send_progress(h.session, progress, Bytes{})).has_value());
  h.client->expect(MessageType::Progress);
  EXPECT_TRUE(h.session.pending_inputs().empty());

  PartialResultMetadata other = partial;
  other.operation_id = 8;
  EXPECT_EQ(h.ctx.run(op->send_partial_result(h.session, other, Bytes{1, 2})).error(),
            um("server operation metadata operation id mismatch"));
  PartialResultMetadata bad_len = partial;
  bad_len.body_len = 3;
  EXPECT_EQ(h.ctx.run(op->send_partial_result(h.session, bad_len, Bytes{1, 2})).error(),
            um("server PARTIAL_RESULT body length mismatch"));

  ResultDropReasonMetadata drop;
  drop.operation_id = 7;
  drop.drop_reason_code = 5;
  drop.runtime_role = 0x90;  // negative: passes
  ASSERT_TRUE(h.ctx.run(op->send_result_drop(h.session, drop, {})).has_value());
  h.client->expect(MessageType::ResultDropReason);
  EXPECT_EQ(h.session.operations().operation(7)->state, OperationState::Superseded);
  EXPECT_EQ(h.session.pending_inputs().size(), 1u);
  // A drop for a terminal operation is still written and changes nothing else.
  ASSERT_TRUE(h.ctx.run(op->send_result_drop(h.session, drop, {})).has_value());
  h.client->expect(MessageType::ResultDropReason);
  EXPECT_EQ(h.session.pending_inputs().size(), 1u);
  EXPECT_EQ(h.ctx.run(op->send_progress(h.session, progress, Bytes{})).error(),
            um("server PROGRESS references a terminal operation"));

  // A handle from another session is refused.
  QorvServerOperation foreign(op->event(), 7, 71);
  EXPECT_EQ(h.ctx.run(foreign.send_progress(h.session, progress, Bytes{})).error(),
            um("server frame id is not bound to an operation"));
}

TEST(ServerSessionResultTest, WaitingToolCannotComplete) {
  DriverHarness h;
  auto op = h.operation(7, 70);
  ControlRequestMetadata cancel;
  cancel.operation_id = 7;
  // Accepted -> Running is not reachable from the wire; a completed operation shows the rule.
  ASSERT_TRUE(h.result(*op).has_value());
  h.client->expect(MessageType::ResultPush);
  auto payload = record_bytes(cancel);
  auto refused = h.runtime_frame(48, payload);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), RuntimeError::protocol(QorvError::invalid_operation_transition(
                                 OperationState::Completed, OperationState::Cancelled)));
  EXPECT_TRUE(h.client->nothing_within(std::chrono::milliseconds(100)));
}

TEST(ServerSessionRuntimeFrameTest, DispatchTable) {
  DriverHarness h;
  auto op = h.operation(7, 70);
  for (int code : {25, 30, 47, 21, 74, 255}) {
    SCOPED_TRACE(code);
    const auto type = static_cast<std::uint8_t>(code);
    EXPECT_EQ(h.runtime_frame(type, Bytes(32, 0)).error(),
              um("server runtime frame direction is unsupported"));
  }
  // CANCEL of operation 0 goes out on frame 0 and changes nothing.
  ASSERT_TRUE(h.runtime_frame(48, record_bytes(ControlRequestMetadata{})).has_value());
  EXPECT_EQ(h.client->expect(MessageType::Cancel).header.frame_id, 0u);
  // A connection-scope FLOW_UPDATE goes out with session id 0.
  ASSERT_TRUE(h.runtime_frame(23, record_bytes(FlowUpdateMetadata{})).has_value());
  EXPECT_EQ(h.client->expect(MessageType::FlowUpdate).header.session_id, 0u);
  FlowUpdateMetadata bad_flow;
  bad_flow.operation_id = 3;
  EXPECT_EQ(h.runtime_frame(23, record_bytes(bad_flow)).error(),
            RuntimeError::protocol(QorvError::invalid_protocol_combination(
                "connection-scope FLOW_UPDATE requires header.session_id=0 and non-connection "
                "fields cleared")));
  // A payload longer than a fixed record: only the record goes out.
  auto hint = record_bytes(ResultHintMetadata{});
  hint.push_back(9);
  ASSERT_TRUE(h.runtime_frame(24, hint).has_value());
  EXPECT_EQ(h.client->expect(MessageType::ResultHint).metadata.size(), 16u);
  // TRACE_CONTEXT carries its trace id in the header and the request's frame id.
  TraceContextMetadata trace;
  trace.trace_id = 0x77;
  trace.span_id = 1;
  ASSERT_TRUE(h.runtime_frame(63, record_bytes(trace), 70).has_value());
  auto trace_frame = h.client->expect(MessageType::TraceContext);
  EXPECT_EQ(trace_frame.header.trace_id, 0x77u);
  EXPECT_EQ(trace_frame.header.frame_id, 70u);
  EXPECT_EQ(h.runtime_frame(63, record_bytes(trace), 71).error(),
            um("server TRACE_CONTEXT references an unknown operation frame"));
  // Operation-bound kinds need the handle.
  ProgressMetadata progress;
  progress.operation_id = 7;
  EXPECT_EQ(h.runtime_frame(55, record_bytes(progress)).error(),
            um("server PROGRESS requires an operation handle"));
  ASSERT_TRUE(h.runtime_frame(55, record_bytes(progress), 0, op.get()).has_value());
  EXPECT_EQ(h.client->expect(MessageType::Progress).header.frame_id, 70u);
  // SUPERSEDE moves the operation once the frame is queued.
  SupersedeMetadata supersede;
  supersede.operation_id = 7;
  ASSERT_TRUE(h.runtime_frame(53, record_bytes(supersede)).has_value());
  h.client->expect(MessageType::Supersede);
  EXPECT_EQ(h.session.operations().operation(7)->state, OperationState::Superseded);
  // Scheduling for an unknown operation fails before anything is written.
  SchedulingMetadata priority;
  priority.operation_id = 99;
  EXPECT_EQ(h.runtime_frame(50, record_bytes(priority)).error(),
            RuntimeError::protocol(QorvError::operation_unknown(99)));
  ObjectDeltaMetadata delta;
  delta.metadata_len = 1;
  delta.payload_len = 2;
  auto delta_payload = record_bytes(delta);
  delta_payload.insert(delta_payload.end(), {1, 2, 3});
  ASSERT_TRUE(h.runtime_frame(69, delta_payload).has_value());
  EXPECT_EQ(h.client->expect(MessageType::ObjectDelta).body.size(), 3u);
  EXPECT_TRUE(h.client->nothing_within(std::chrono::milliseconds(100)));
}

TEST(ServerSessionRuntimeFrameTest, FullQueueStopsStateChangesButNotStatelessFrames) {
  DriverHarness h;
  auto op = h.operation(7, 70);
  for (int i = 0; i < 1024; ++i) {
    ASSERT_TRUE(h.session.queue_lifecycle(7, OperationState::Running).has_value());
  }
  ControlRequestMetadata cancel;
  cancel.operation_id = 7;
  EXPECT_EQ(h.runtime_frame(48, record_bytes(cancel)).error(),
            um("server session exceeded the pending input limit"));
  EXPECT_EQ(h.result(*op).error(), um("server session exceeded the pending input limit"));
  ProgressMetadata progress;
  progress.operation_id = 7;
  ASSERT_TRUE(h.ctx.run(op->send_progress(h.session, progress, Bytes{})).has_value());
  h.client->expect(MessageType::Progress);
  EXPECT_TRUE(h.client->nothing_within(std::chrono::milliseconds(100)));
  EXPECT_EQ(h.session.operations().operation(7)->state, OperationState::Accepted);
}

Task<Result<void>> send_one_result(QorvServerSession* session,
                                   std::shared_ptr<const QorvServerOperation> op) {
  const Bytes body(1, 1);
  const ResultPushMetadata record;
  co_return co_await op->send_result(*session, record, body);
}

// A result call abandoned after its frame was queued: the frame still goes out, so the operation
// is already complete and a retry must not write the result a second time.
TEST(ServerSessionResultTest, AbandonedResultKeepsItsEffectsAndIsNeverWrittenTwice) {
  DriverHarness h;
  auto op = h.operation(7, 70);
  h.server_end->hold_writes();
  boost::asio::cancellation_signal signal;
  auto session = &h.session;
  auto pending = boost::asio::co_spawn(
      h.ctx.context(), send_one_result(session, op),
      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  ASSERT_TRUE(h.server_end->wait_held_writes(1));
  boost::asio::post(h.ctx.context(),
                    [&signal] { signal.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_THROW(pending.get(), boost::system::system_error);

  EXPECT_EQ(h.session.operations().operation(7)->state, OperationState::Completed);
  EXPECT_EQ(h.session.pending_inputs().size(), 1u);
  h.server_end->release_writes();
  h.client->expect(MessageType::ResultPush);
  EXPECT_FALSE(h.result(*op).has_value());
  EXPECT_TRUE(h.client->nothing_within(std::chrono::milliseconds(100)));
}

Task<Result<void>> send_one_result_reporting(QorvServerSession* session,
                                             std::shared_ptr<const QorvServerOperation> op,
                                             bool* queued) {
  const Bytes body(1, 1);
  const ResultPushMetadata record;
  co_return co_await op->send_result(*session, record, body, queued);
}

// The caller of a result or drop learns whether its frame reached the connection's queue: when
// the call is abandoned after queuing (the frame goes out), when it succeeds, and not when the
// write failed and was undone.
TEST(ServerSessionResultTest, ReportsWhetherTheFrameWasQueued) {
  {
    SCOPED_TRACE("abandoned after queuing");
    DriverHarness h;
    auto op = h.operation(7, 70);
    h.server_end->hold_writes();
    boost::asio::cancellation_signal signal;
    auto queued = std::make_shared<bool>(false);
    auto pending = boost::asio::co_spawn(
        h.ctx.context(), send_one_result_reporting(&h.session, op, queued.get()),
        boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
    ASSERT_TRUE(h.server_end->wait_held_writes(1));
    boost::asio::post(h.ctx.context(),
                      [&signal] { signal.emit(boost::asio::cancellation_type::terminal); });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_THROW(pending.get(), boost::system::system_error);
    EXPECT_TRUE(*queued);
    h.server_end->release_writes();
    h.client->expect(MessageType::ResultPush);
  }
  {
    SCOPED_TRACE("written");
    DriverHarness h;
    auto op = h.operation(7, 70);
    bool queued = false;
    EXPECT_TRUE(h.ctx.run(send_one_result_reporting(&h.session, op, &queued)).has_value());
    EXPECT_TRUE(queued);
  }
  {
    SCOPED_TRACE("failed write");
    DriverHarness h;
    auto op = h.operation(7, 70);
    h.server_end->fail_writes(RuntimeError::io(runtime::IoErrorKind::BrokenPipe, "gone"));
    bool queued = true;
    EXPECT_FALSE(h.ctx.run(send_one_result_reporting(&h.session, op, &queued)).has_value());
    EXPECT_FALSE(queued);
  }
  {
    SCOPED_TRACE("drop written");
    DriverHarness h;
    auto op = h.operation(7, 70);
    ResultDropReasonMetadata drop;
    drop.operation_id = 7;
    drop.drop_reason_code = 3;
    bool queued = false;
    EXPECT_TRUE(h.ctx.run(op->send_result_drop(h.session, drop, {}, &queued)).has_value());
    EXPECT_TRUE(queued);
    h.client->expect(MessageType::ResultDropReason);
  }
}

// A client that stops reading fills the connection's write lane; a result refused for that is
// undone as a failed write is, and the operation can be answered once the lane has room again.
TEST(ServerSessionResultTest, AResultRefusedByAFullWriteLaneIsUndoneAndCanBeSentLater) {
  DriverHarness h(runtime::DriverSettings{1});  // any frame in the lane fills it
  auto first = h.operation(7, 70);
  auto second = h.operation(8, 80);
  h.server_end->hold_writes();
  boost::asio::cancellation_signal signal;
  auto pending = boost::asio::co_spawn(
      h.ctx.context(), send_one_result(&h.session, first),
      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  ASSERT_TRUE(h.server_end->wait_held_writes(1));
  // The first call gives up; its frame stays in the lane.
  boost::asio::post(h.ctx.context(),
                    [&signal] { signal.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_THROW(pending.get(), boost::system::system_error);

  bool queued = true;
  auto refused = h.ctx.run(send_one_result_reporting(&h.session, second, &queued));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), runtime::write_lane_full_error());
  EXPECT_FALSE(queued);
  EXPECT_EQ(h.session.operations().operation(8)->state, OperationState::Accepted);
  EXPECT_EQ(h.session.pending_inputs().size(), 1u);  // the first result's lifecycle event only

  h.server_end->release_writes();
  EXPECT_EQ(h.client->expect(MessageType::ResultPush).header.frame_id, 70u);
  for (int i = 0; i < 5000 && h.connection->queued_write_bytes() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(h.connection->queued_write_bytes(), 0u);
  EXPECT_TRUE(h.ctx.run(send_one_result_reporting(&h.session, second, &queued)).has_value());
  EXPECT_TRUE(queued);
  EXPECT_EQ(h.client->expect(MessageType::ResultPush).header.frame_id, 80u);
  EXPECT_EQ(h.session.operations().operation(8)->state, OperationState::Completed);
}

TEST(ServerSessionResultTest, AFailedWriteUndoesTheResult) {
  DriverHarness h;
  auto op = h.operation(7, 70);
  h.server_end->fail_writes(RuntimeError::io(runtime::IoErrorKind::BrokenPipe, "gone"));
  EXPECT_FALSE(h.result(*op).has_value());
  EXPECT_EQ(h.session.operations().operation(7)->state, OperationState::Accepted);
  EXPECT_TRUE(h.session.pending_inputs().empty());
}

TEST(ServerSessionCloseTest, AcknowledgesAPendingCloseAndReleasesTheSession) {
  DriverHarness h;
  auto registry = std::make_shared<runtime::SessionRegistry>();
  registry->with_lock([](runtime::SessionRegistry::Map& records) {
    runtime::RuntimeSessionRecord record;
    record.session_id = kSid;
    record.owner_connection_id = 77;
    records.emplace(kSid, record);
  });
  auto transport = h.ctx.run(h.connection->register_session(kSid + 1));
  ASSERT_TRUE(transport.has_value());
  runtime::QorvServerSessionInit init;
  init.session_id = kSid + 1;
  init.owner_connection_id = 77;
  init.transport = std::move(*transport);
  init.registry = registry;
  init.lifecycle = open_lifecycle(kSid + 1);
  QorvServerSession quiet(std::move(init));
  // Without a SESSION_CLOSE from the client nothing is written; the record owned by another
  // session id stays.
  ASSERT_TRUE(h.ctx.run(quiet.close_in_place()).has_value());
  EXPECT_FALSE(quiet.has_transport());
  EXPECT_TRUE(h.client->nothing_within(std::chrono::milliseconds(100)));

  SessionCloseMetadata close;
  close.highest_operation_id = 12;
  ASSERT_TRUE(h.client->send(make_frame(MessageType::SessionClose, record_bytes(close), {}, kSid))
                  .has_value());
  ASSERT_TRUE(h.ctx.run(h.session.await_event()).has_value());
  ASSERT_TRUE(h.ctx.run(h.session.close_in_place()).has_value());
  auto ack_frame = h.client->expect(MessageType::SessionCloseAck);
  EXPECT_EQ(ack_frame.header.session_id, kSid);
  auto ack = SessionCloseAckMetadata::parse(ack_frame.metadata);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->close_status, 2u);
  EXPECT_EQ(ack->highest_operation_id, 12u);
  EXPECT_EQ(h.session.lifecycle().state_of(kSid), SessionLifecycleState::Closed);
  EXPECT_TRUE(h.session.lifecycle().sessions().empty());
  EXPECT_FALSE(h.session.has_transport());
  EXPECT_EQ(registry->size(), 1u);  // the test session used its own registry
}

// The server closes session A on its own; the client, not knowing yet, writes on A; session B on
// the same connection goes on working and the connection stays up.
TEST(ServerSessionCloseTest, ClosingOneSessionLeavesItsConnectionAndTheOtherSessionsWorking) {
  TwoThreadContext ctx;
  SessionSink sink;
  auto registry = std::make_shared<runtime::SessionRegistry>();
  TaskHarness task(ctx, runtime::QorvServerConfig{}, registry, sink.sender);
  task.hello();
  ASSERT_EQ(task.open(open_request()).ack.session_id, 1u);
  ASSERT_EQ(task.open(open_request()).ack.session_id, 2u);
  auto a = sink.take();
  auto b = sink.take();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());

  ASSERT_TRUE(ctx.run(a->close_in_place()).has_value());
  a.reset();
  EXPECT_FALSE(registry->find(1).has_value());

  FrameSubmitMetadata meta;
  meta.operation_id = 1;
  ASSERT_TRUE(task.client->send(make_frame(MessageType::FrameSubmit, record_bytes(meta), {}, 1, 1))
                  .has_value());
  ASSERT_TRUE(task.client->send(make_frame(MessageType::FrameSubmit, record_bytes(meta), {}, 2, 1))
                  .has_value());
  auto event = ctx.run(b->await_event());
  ASSERT_TRUE(event.has_value()) << event.error().message();
  EXPECT_TRUE(std::holds_alternative<QorvServerEvent::Operation>(event->value));
  ASSERT_TRUE(task.client->send(probe_frame(3)).has_value());
  task.client->expect(MessageType::TransportProbeAck);
  EXPECT_FALSE(task.ended(std::chrono::milliseconds(50)));
}

// ---- ended operations ----

template <class R>
RuntimePacket inbound(MessageType type, const R& record, std::uint32_t fid) {
  return make_frame(type, record_bytes(record), {}, kSid, fid);
}
ControlRequestMetadata control_for(std::uint64_t op) {
  ControlRequestMetadata meta;
  meta.operation_id = op;
  return meta;
}
RuntimeError transition_error(OperationState from, OperationState to) {
  return RuntimeError::protocol(QorvError::invalid_operation_transition(from, to));
}

// Operation 7 on frame 70 ends in each way an operation can end; afterwards the session keeps no
// record of it, yet every frame and call that names it gets the answer it got while the record
// was kept: reuse refused, no transition out of its terminal state, a stale result refused, a
// drop for it still written with its frame id, and no lifecycle event from any of them.
TEST(ServerSessionEndedOperationTest, EndedOperationsAnswerAsBefore) {
  using S = OperationState;
  struct Case {
    const char* name;
    S state;
    std::function<void(DriverHarness&, const QorvServerOperation&)> end;
  };
  const std::vector<Case> cases = {
      {"result", S::Completed,
       [](DriverHarness& h, const QorvServerOperation& op) {
         ASSERT_TRUE(h.result(op).has_value());
         h.client->expect(MessageType::ResultPush);
       }},
      {"inbound CANCEL", S::Cancelled,
       [](DriverHarness& h, const QorvServerOperation&) {
         ASSERT_TRUE(
             h.session.decode_server_event(inbound(MessageType::Cancel, control_for(7), 70)));
       }},
      {"inbound FRAME_CANCEL", S::Cancelled,
       [](DriverHarness& h, const QorvServerOperation&) {
         ASSERT_TRUE(
             h.session.decode_server_event(make_frame(MessageType::FrameCancel, {}, {}, kSid, 70)));
       }},
      {"inbound ABORT", S::Failed,
       [](DriverHarness& h, const QorvServerOperation&) {
         ASSERT_TRUE(
             h.session.decode_server_event(inbound(MessageType::Abort, control_for(7), 70)));
       }},
      {"outbound ABORT", S::Failed,
       [](DriverHarness& h, const QorvServerOperation&) {
         ASSERT_TRUE(h.runtime_frame(49, record_bytes(control_for(7))).has_value());
         h.client->expect(MessageType::Abort);
       }},
      {"inbound SUPERSEDE", S::Superseded,
       [](DriverHarness& h, const QorvServerOperation&) {
         SupersedeMetadata supersede;
         supersede.operation_id = 7;
         ASSERT_TRUE(h.session.decode_server_event(inbound(MessageType::Supersede, supersede, 70)));
       }},
      {"expiry", S::Superseded,
       [](DriverHarness& h, const QorvServerOperation& op) {
         ASSERT_TRUE(h.session.decode_server_event(expire_at(7, 70, 0x1, 0)));
         EXPECT_EQ(h.result(op).error(), transition_error(S::Superseded, S::Completed));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverHarness h;
    auto op = h.operation(7, 70);
    ASSERT_NO_FATAL_FAILURE(c.end(h, *op));
    auto& s = h.session;
    // Nothing but ranges is left of the operation.
    EXPECT_EQ(s.operations().size(), 0u);
    EXPECT_TRUE(s.operation_frames().empty());
    EXPECT_FALSE(s.operation_frames().contains_frame(70));
    EXPECT_EQ(s.operations().operation(7)->state, c.state);
    EXPECT_EQ(s.bound_operation(70), std::optional<std::uint64_t>(7));
    EXPECT_EQ(s.bound_frame(7), std::optional<std::uint32_t>(70));
    const std::size_t queued = s.pending_inputs().size();

    // Reuse of its frame id or its operation id.
    EXPECT_EQ(s.decode_server_event(submit_frame(8, 70)).error(),
              um("server received duplicate FRAME_SUBMIT frame id"));
    EXPECT_EQ(s.decode_server_event(submit_frame(7, 71)).error(),
              RuntimeError::protocol(QorvError::operation_already_exists(7)));
    EXPECT_EQ(s.decode_server_event(inbound(
                                        MessageType::Deadline,
                                        [] {
                                          SchedulingMetadata d;
                                          d.operation_id = 99;
                                          d.deadline_unix_ms = ~std::uint64_t{0};
                                          return d;
                                        }(),
                                        70))
                  .error(),
              um("server received pre-submit DEADLINE for a reused frame id"));
    // Transitions out of the terminal state, inbound.
    EXPECT_EQ(s.decode_server_event(inbound(MessageType::Cancel, control_for(7), 70)).error(),
              um("server cancel did not transition an active operation"));
    EXPECT_EQ(s.decode_server_event(inbound(MessageType::Abort, control_for(7), 70)).error(),
              transition_error(c.state, S::Failed));
    SupersedeMetadata supersede;
    supersede.operation_id = 7;
    EXPECT_EQ(s.decode_server_event(inbound(MessageType::Supersede, supersede, 70)).error(),
              transition_error(c.state, S::Superseded));
    SchedulingMetadata priority;
    priority.operation_id = 7;
    EXPECT_EQ(s.decode_server_event(inbound(MessageType::PriorityUpdate, priority, 70)).error(),
              transition_error(c.state, c.state));
    EXPECT_EQ(s.decode_server_event(inbound(MessageType::PriorityUpdate, priority, 71)).error(),
              um("server runtime event frame id does not match its operation"));
    ProgressMetadata progress;
    progress.operation_id = 7;
    EXPECT_EQ(s.decode_server_event(inbound(MessageType::Progress, progress, 70)).error(),
              um("server received PROGRESS for a terminal operation"));
    TraceContextMetadata trace;
    trace.trace_id = 1;
    trace.span_id = 2;
    EXPECT_EQ(s.decode_server_event(inbound(MessageType::TraceContext, trace, 70)).error(),
              um("server TRACE_CONTEXT references a terminal operation"));
    // A FRAME_CANCEL of an ended operation is accepted and changes nothing.
    EXPECT_TRUE(s.decode_server_event(make_frame(MessageType::FrameCancel, {}, {}, kSid, 70)));

    // The host's side: a stale result, a transition, and frames that name the operation.
    EXPECT_EQ(h.result(*op).error(), transition_error(c.state, S::Completed));
    EXPECT_EQ(h.runtime_frame(48, record_bytes(control_for(7))).error(),
              transition_error(c.state, S::Cancelled));
    ResultDropReasonMetadata drop;
    drop.operation_id = 7;
    drop.drop_reason_code = 3;
    ASSERT_TRUE(h.ctx.run(op->send_result_drop(s, drop, {})).has_value());
    EXPECT_EQ(h.client->expect(MessageType::ResultDropReason).header.frame_id, 70u);
    ASSERT_TRUE(h.runtime_frame(50, record_bytes(priority)).has_value());
    EXPECT_EQ(h.client->expect(MessageType::PriorityUpdate).header.frame_id, 70u);
    EXPECT_TRUE(h.client->nothing_within(std::chrono::milliseconds(50)));

    EXPECT_EQ(s.pending_inputs().size(), queued);
    EXPECT_EQ(s.operations().operation(7)->state, c.state);
  }
}

// Per completed operation the session keeps nothing: operations submitted and answered in rising
// order, a few live at once and finished out of order, leave one run in each ended table.
TEST(ServerSessionEndedOperationTest, CompletedOperationsLeaveOnlyRanges) {
  DriverHarness h;
  h.client->set_responder([](const RuntimePacket&) {
    return std::optional<std::vector<RuntimePacket>>(std::vector<RuntimePacket>{});
  });
  constexpr std::uint64_t kOperations = 2000;
  std::vector<std::shared_ptr<const QorvServerOperation>> live;
  for (std::uint64_t id = 1; id <= kOperations; ++id) {
    // Frame ids run ahead of operation ids, as a client that also sent other frames would.
    live.push_back(h.operation(id, static_cast<std::uint32_t>(id + 1000)));
    if (live.size() == 4) {
      for (std::size_t i : {2u, 0u, 3u, 1u}) ASSERT_TRUE(h.result(*live[i]).has_value());
      live.clear();
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.ctx.run(h.session.await_event()).has_value());
    }
  }
  const auto& s = h.session;
  EXPECT_EQ(s.operations().size(), 0u);
  EXPECT_TRUE(s.operation_frames().empty());
  EXPECT_EQ(s.operations().ended_range_count(), 1u);
  EXPECT_EQ(s.ended_binding_ranges(), 1u);
  EXPECT_TRUE(s.pending_inputs().empty());
  // Still known: the first and the last are refused as reused.
  EXPECT_EQ(h.session.decode_server_event(submit_frame(1, 5000)).error(),
            RuntimeError::protocol(QorvError::operation_already_exists(1)));
  EXPECT_EQ(h.session.decode_server_event(submit_frame(5000, 1000 + kOperations)).error(),
            um("server received duplicate FRAME_SUBMIT frame id"));
}

// The runs a session remembers for ended operations are bounded, and no FRAME_SUBMIT is refused
// for it: ids that rise at a steady pace, in either id, and outcomes mixed in a steady pattern
// cost a few runs and forget nothing, while ids a peer scatters make the session forget its lowest
// ids. What is held never passes the bound, and the session goes on.
TEST(ServerSessionEndedOperationTest, ScatteredIdsForgetTheOldestHistoryAtTheBound) {
  constexpr std::uint32_t kBound = 12;
  constexpr std::uint64_t kSubmits = 200;
  struct Case {
    const char* name;
    std::uint64_t (*op)(std::uint64_t k);
    std::uint32_t (*frame)(std::uint64_t k);
    std::size_t live_at_once;
    bool cancel_odd;        // the client cancels every other operation, the host answers the rest
    std::size_t most_runs;  // the most runs held at the end
    bool forgets;
  };
  const Case cases[] = {
      {"rising ids", [](std::uint64_t k) { return k + 1; },
       [](std::uint64_t k) { return static_cast<std::uint32_t>(k + 1000); }, 1, false, 2, false},
      {"rising ids, four live at once", [](std::uint64_t k) { return k + 1; },
       [](std::uint64_t k) { return static_cast<std::uint32_t>(k + 1); }, 4, false, 2, false},
      {"strided operation ids", [](std::uint64_t k) { return 2 * k + 1; },
       [](std::uint64_t k) { return static_cast<std::uint32_t>(k + 1); }, 1, false, 2, false},
      {"strided frame ids", [](std::uint64_t k) { return k + 1; },
       [](std::uint64_t k) { return static_cast<std::uint32_t>(3 * k + 1); }, 1, false, 2, false},
      {"scattered ids, four live at once", [](std::uint64_t k) { return (k * 7919) % 100'003 + 1; },
       [](std::uint64_t k) { return static_cast<std::uint32_t>((k * 104'729) % 1'000'003 + 1); }, 4,
       false, kBound, true},
      {"rising ids, outcomes mixed by the client", [](std::uint64_t k) { return k + 1; },
       [](std::uint64_t k) { return static_cast<std::uint32_t>(k + 1); }, 1, true, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriverHarness h({}, kBound);
    h.client->set_responder([](const RuntimePacket&) {
      return std::optional<std::vector<RuntimePacket>>(std::vector<RuntimePacket>{});
    });
    auto& s = h.session;
    std::size_t most_held = 0;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const QorvServerOperation>>> live;
    auto end_live = [&] {
      for (auto& [k, op] : live) {
        if (c.cancel_odd && k % 2 == 1) {
          ASSERT_TRUE(s.decode_server_event(
                           make_frame(MessageType::FrameCancel, {}, {}, kSid, op->frame_id()))
                          .has_value());
        } else {
          ASSERT_TRUE(h.result(*op).has_value());
        }
        ASSERT_TRUE(h.ctx.run(s.await_event()).has_value());  // its lifecycle event
        most_held = std::max(most_held, s.ended_ranges());
      }
      live.clear();
    };
    for (std::uint64_t k = 0; k < kSubmits; ++k) {
      auto event = s.decode_server_event(submit_frame(c.op(k), c.frame(k)));
      ASSERT_TRUE(event.has_value()) << "submit " << k << ": " << event.error().message();
      live.emplace_back(k, QorvServerOperation::from_event(
                               std::get<QorvServerEvent::Operation>(std::move(event->value))));
      if (live.size() == c.live_at_once) {
        ASSERT_NO_FATAL_FAILURE(end_live());
      }
    }
    ASSERT_NO_FATAL_FAILURE(end_live());
    EXPECT_LE(most_held, kBound);
    EXPECT_LE(s.ended_ranges(), c.most_runs);
    // The highest id is always remembered; the lowest only while nothing was forgotten.
    std::uint64_t lowest = 0;
    std::uint64_t highest = 0;
    for (std::uint64_t k = 0; k < kSubmits; ++k) {
      if (c.op(k) < c.op(lowest)) lowest = k;
      if (c.op(k) > c.op(highest)) highest = k;
    }
    EXPECT_EQ(s.bound_frame(c.op(highest)), std::optional<std::uint32_t>(c.frame(highest)));
    EXPECT_EQ(s.operations().operation(c.op(lowest)) != nullptr, !c.forgets);
    EXPECT_EQ(s.bound_frame(c.op(lowest)).has_value(), !c.forgets);
    // The session goes on: other frames still decode.
    EXPECT_TRUE(s.decode_server_event(make_frame(MessageType::CacheInvalidate,
                                                 record_bytes(CacheInvalidateMetadata{}), {}, kSid))
                    .has_value());
  }
}

}  // namespace
}  // namespace qorv::test::server
