// The server session's inbound side: the decoder, one table per family of message types; the
// event wait (lifecycle events before frames, retained dedicated messages, the 1024 limit); and
// a SESSION_CLOSE that still decodes after a pre-submit DEADLINE has expired.
#include <gtest/gtest.h>

#include <thread>

#include "server_test_support.hpp"

namespace qorv::test::server {
namespace {

using runtime::QorvServerEvent;
using runtime::QorvServerSession;
using runtime::Result;
using runtime::RuntimeError;

// Wraps make_frame with the session this file tests on (kSid) and frame id 0 as defaults, so only
// frames that must sit on another session or frame name them.
RuntimePacket frame(MessageType type, Bytes meta, Bytes body = {}, std::uint32_t sid = kSid,
                    std::uint32_t fid = 0) {
  return make_frame(type, std::move(meta), std::move(body), sid, fid);
}

// A FRAME_SUBMIT carrying operation `op` in its metadata and bound to frame `fid` in the header;
// the three-byte default payload gives the decoder a non-empty tail to hand on.
RuntimePacket submit(std::uint64_t op, std::uint32_t fid, Bytes payload = {1, 2, 3}) {
  FrameSubmitMetadata meta;
  meta.operation_id = op;
  return frame(MessageType::FrameSubmit, record_bytes(meta), std::move(payload), kSid, fid);
}

// The returned bytes come from a default ControlRequestMetadata record with the fields written in
// at their byte offsets (operation id at 0, role at 18, diagnostic length at 20), so whatever role
// byte the caller gives, 0x80 or 8 in the control table, reaches the decoder as it is.
Bytes control(std::uint64_t op, std::uint8_t role = 0, std::uint32_t diag = 0) {
  ControlRequestMetadata meta;
  meta.operation_id = op;
  meta.runtime_role = role;
  meta.diagnostic_len = diag;
  auto bytes = record_bytes(ControlRequestMetadata{});
  store_u64(bytes, 0, op);
  store_u8(bytes, 18, role);
  store_u32(bytes, 20, diag);
  return bytes;
}

// SCHEDULING metadata for PRIORITY_UPDATE, DEADLINE and EXPIRE_AT; a deadline of 0 means no time
// at all, which DEADLINE refuses and PRIORITY_UPDATE accepts in the table below.
Bytes scheduling(std::uint64_t op, std::uint64_t deadline, std::uint32_t flags = 0,
                 std::uint64_t value8 = 0) {
  SchedulingMetadata meta;
  meta.operation_id = op;
  meta.deadline_unix_ms = deadline;
  meta.scheduling_flags = flags;
  meta.scheduling_value_8 = value8;
  return record_bytes(meta);
}

// Shorthands for the two kinds of expected refusal: an unexpected-message error with its text, and
// a protocol error for an invalid combination of fields.
RuntimeError um(std::string_view text) { return RuntimeError::unexpected_message(text); }
RuntimeError pc(std::string_view text) {
  return RuntimeError::protocol(QorvError::invalid_protocol_combination(text));
}

// One row of a decode table: the packet to feed and the exact error expected, or nullopt when the
// decode must succeed.
struct DecodeCase {
  const char* name;
  RuntimePacket packet;
  std::optional<RuntimeError> error;  // none: accepted
};

// Runs the cases one after another on one session that already holds operation 1 (frame 10).
void run_table(std::vector<DecodeCase> cases) {
  // Each case gets a session of its own, seeded with operation 1 on frame 10, so a case that is
  // accepted and changes state never changes what the next case sees.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = make_session();
    // Most cases refer to operation 1 or frame 10; if the seeding submit failed, every later
    // verdict would be about the wrong state.
    ASSERT_TRUE(session.decode_server_event(submit(1, 10)).has_value());
    auto r = session.decode_server_event(std::move(c.packet));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error) << r.error().message();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
  }
}

// The submit path end to end: the decoded event, the operation table, the frame binding and the
// shared registry, then the refusals.
TEST(ServerSessionDecodeTest, SubmitFamily) {
  // The registry holds a record for kSid so the decode has somewhere to store the last operation
  // id it accepted, checked at the end of this block.
  auto registry = std::make_shared<runtime::SessionRegistry>();
  registry->with_lock([](runtime::SessionRegistry::Map& records) {
    runtime::RuntimeSessionRecord record;
    record.session_id = kSid;
    records.emplace(kSid, record);
  });
  auto session = make_session(nullptr, registry);
  // Operation 7 on frame 3 with a two-byte body; the body, the metadata kind and the frame id all
  // come back on the Operation event.
  auto event = session.decode_server_event(submit(7, 3, {9, 9}));
  ASSERT_TRUE(event.has_value());
  auto* op = std::get_if<QorvServerEvent::Operation>(&event->value);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->operation_id, 7u);
  EXPECT_EQ(op->frame_id, 3u);
  EXPECT_EQ(op->event.tail.first(), (Bytes{9, 9}));
  EXPECT_EQ(op->event.metadata.kind(), runtime::QorvRuntimeEventMetadataKind::FrameSubmit);
  EXPECT_EQ(op->event.context.frame_id, 3u);
  EXPECT_EQ(session.operations().operation(7)->state, OperationState::Accepted);
  EXPECT_EQ(registry->find(kSid)->last_operation_id, 7u);

  // Frame 3 is already bound to operation 7, so a new operation on it is refused and operation 8
  // is never registered.
  auto duplicate = session.decode_server_event(submit(8, 3));
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error(), um("server received duplicate FRAME_SUBMIT frame id"));
  EXPECT_EQ(session.operations().operation(8), nullptr);

  run_table({
      {"another session",
       [] {
         // A valid submit moved onto session 6, so only the session check can refuse it.
         auto f = submit(2, 11);
         f.header.session_id = 6;
         return f;
       }(),
       um("server received submit for another session")},
      {"short metadata", frame(MessageType::FrameSubmit, Bytes(71, 0)),
       um("server received malformed FRAME_SUBMIT metadata length")},
      {"operation id 0", frame(MessageType::FrameSubmit, Bytes(72, 0), {}, kSid, 11),
       RuntimeError::protocol(FrameSubmitMetadata::parse(Bytes(72, 0)).error())},
      {"operation already known", submit(1, 11),
       RuntimeError::protocol(QorvError::operation_already_exists(1))},
  });
}

// Cancel, Abort and FrameCancel: role values, the operation/frame match, diagnostic bodies and the
// session check.
TEST(ServerSessionDecodeTest, OperationControlFamily) {
  run_table({
      {"cancel", frame(MessageType::Cancel, control(1), {}, kSid, 10), std::nullopt},
      {"cancel with a negative role", frame(MessageType::Cancel, control(1, 0x80), {}, kSid, 10),
       std::nullopt},
      {"cancel with role 8", frame(MessageType::Cancel, control(1, 8), {}, kSid, 10),
       RuntimeError::protocol(QorvError::unknown_enum_value("runtime_role", 8))},
      {"cancel with operation 0 and frame 0", frame(MessageType::Cancel, control(0)), std::nullopt},
      {"cancel with operation 0 and a frame", frame(MessageType::Cancel, control(0), {}, kSid, 4),
       um("server runtime event frame id does not match its operation")},
      {"cancel of another frame", frame(MessageType::Cancel, control(1), {}, kSid, 11),
       um("server runtime event frame id does not match its operation")},
      {"cancel with diagnostics", frame(MessageType::Cancel, control(1, 0, 2), {7, 7}, kSid, 10),
       std::nullopt},
      {"cancel with a short diagnostic",
       frame(MessageType::Cancel, control(1, 0, 2), {7}, kSid, 10),
       um("server received runtime control diagnostic body length mismatch")},
      {"cancel for another session", frame(MessageType::Cancel, control(1), {}, 6, 10),
       um("server received control for another session")},
      {"abort", frame(MessageType::Abort, control(1), {}, kSid, 10), std::nullopt},
      {"frame cancel", frame(MessageType::FrameCancel, {}, {}, kSid, 10), std::nullopt},
      {"frame cancel of an unknown frame", frame(MessageType::FrameCancel, {}, {}, kSid, 12),
       um("server frame id is not bound to an operation")},
      {"frame cancel with a body", frame(MessageType::FrameCancel, {}, {1}, kSid, 10),
       um("server received malformed FRAME_CANCEL lengths")},
  });

  // State changes queue lifecycle events; terminal operations are handled as the text says.
  auto session = make_session();
  // Two live operations, 1 on frame 10 and 2 on frame 20, so one can be cancelled and the other
  // superseded.
  ASSERT_TRUE(session.decode_server_event(submit(1, 10)).has_value());
  ASSERT_TRUE(session.decode_server_event(submit(2, 20)).has_value());
  ASSERT_TRUE(session.decode_server_event(frame(MessageType::Cancel, control(1), {}, kSid, 10))
                  .has_value());
  // Operation 1 is already Cancelled, so a second CANCEL finds nothing active to move and is
  // refused.
  auto again = session.decode_server_event(frame(MessageType::Cancel, control(1), {}, kSid, 10));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), um("server cancel did not transition an active operation"));
  // A FRAME_CANCEL on the frame of the already cancelled operation is still accepted, yet it
  // queues nothing: the queue below holds only the cancel and the supersede.
  ASSERT_TRUE(
      session.decode_server_event(frame(MessageType::FrameCancel, {}, {}, kSid, 10)).has_value());
  SupersedeMetadata supersede;
  supersede.operation_id = 2;
  ASSERT_TRUE(
      session
          .decode_server_event(frame(MessageType::Supersede, record_bytes(supersede), {}, kSid, 20))
          .has_value());
  // Lifecycle entries are queued in decode order: operation 1 Cancelled first, operation 2
  // Superseded second.
  ASSERT_EQ(session.pending_inputs().size(), 2u);
  EXPECT_EQ(
      std::get<runtime::PendingServerInput::Lifecycle>(session.pending_inputs().front().value),
      (runtime::PendingServerInput::Lifecycle{1, OperationState::Cancelled}));
  EXPECT_EQ(std::get<runtime::PendingServerInput::Lifecycle>(session.pending_inputs().back().value),
            (runtime::PendingServerInput::Lifecycle{2, OperationState::Superseded}));
}

// Deadlines are set an hour ahead so none expires while the test runs; the cases cover unknown
// operations, missing times, frame mismatches and a pre-submit DEADLINE on a frame already in use.
TEST(ServerSessionDecodeTest, SchedulingFamilyAndPreSubmitDeadlines) {
  const std::uint64_t later = runtime::current_unix_ms() + 3'600'000;
  run_table({
      {"priority update", frame(MessageType::PriorityUpdate, scheduling(1, 0), {}, kSid, 10),
       std::nullopt},
      {"priority update for an unknown operation",
       frame(MessageType::PriorityUpdate, scheduling(9, 0), {}, kSid, 10),
       RuntimeError::protocol(QorvError::operation_unknown(9))},
      {"expire-at for an unknown operation",
       frame(MessageType::ExpireAt, scheduling(9, later), {}, kSid, 10),
       RuntimeError::protocol(QorvError::operation_unknown(9))},
      {"deadline without a time", frame(MessageType::Deadline, scheduling(1, 0), {}, kSid, 10),
       pc("DEADLINE and EXPIRE_AT require deadline_unix_ms")},
      {"deadline on the wrong frame",
       frame(MessageType::Deadline, scheduling(1, later), {}, kSid, 3),
       um("server runtime event frame id does not match its operation")},
      {"pre-submit deadline on a used frame",
       frame(MessageType::Deadline, scheduling(9, later), {}, kSid, 10),
       um("server received pre-submit DEADLINE for a reused frame id")},
      {"scheduling with a body", frame(MessageType::Deadline, scheduling(1, later), {1}, kSid, 10),
       um("server received malformed scheduling metadata length")},
      {"budget", frame(MessageType::BudgetUpdate, record_bytes(BudgetMetadata{}), {}, kSid, 0),
       std::nullopt},
  });

  // A DEADLINE ahead of its submit reaches the operation when the submit comes.
  auto session = make_session();
  // A DEADLINE for operation 4 on frame 40 before any submit: nothing is bound there, so it is
  // kept as a reservation.
  ASSERT_TRUE(
      session.decode_server_event(frame(MessageType::Deadline, scheduling(4, later), {}, kSid, 40))
          .has_value());
  EXPECT_EQ(session.reservations().size(), 1u);
  // The submit for the same operation and frame takes the reservation: the operation starts with
  // the reserved deadline and the reservation list is empty again.
  ASSERT_TRUE(session.decode_server_event(submit(4, 40)).has_value());
  EXPECT_EQ(session.operations().operation(4)->deadline_unix_ms, later);
  EXPECT_TRUE(session.reservations().empty());
}

// Body lengths against metadata, the non-zero operation and drop code rules, the PARTIAL_RESULT
// content rules and how the header trace id relates to the metadata.
TEST(ServerSessionDecodeTest, ProgressTraceAndDropFamily) {
  ProgressMetadata progress;
  progress.operation_id = 1;
  progress.body_len = 2;
  PartialResultMetadata partial;
  partial.operation_id = 1;
  partial.body_len = 1;
  PartialResultMetadata flagged = partial;
  flagged.partial_flags = PartialResultMetadata::object_reference;
  PartialResultMetadata empty_partial;
  empty_partial.operation_id = 1;
  TraceContextMetadata trace;
  trace.trace_id = 0xAB;
  trace.span_id = 1;
  // Builds a TRACE_CONTEXT whose metadata trace id is 0xAB while the header trace id is set on its
  // own, so the cases can make the two agree, differ, or leave the header at 0.
  auto trace_frame = [&](std::uint64_t header_trace, std::uint32_t fid) {
    auto f = frame(MessageType::TraceContext, record_bytes(trace), {}, kSid, fid);
    f.header.trace_id = header_trace;
    return f;
  };
  // Drop reason code 3 is accepted; the copy with code 0 is refused.
  ResultDropReasonMetadata drop;
  drop.operation_id = 1;
  drop.drop_reason_code = 3;
  ResultDropReasonMetadata no_code = drop;
  no_code.drop_reason_code = 0;
  run_table({
      {"progress", frame(MessageType::Progress, record_bytes(progress), {1, 2}, kSid, 10),
       std::nullopt},
      {"progress body mismatch",
       frame(MessageType::Progress, record_bytes(progress), {1}, kSid, 10),
       um("server received PROGRESS body length mismatch")},
      {"progress for operation 0", frame(MessageType::Progress, Bytes(32, 0), {}, kSid, 0),
       pc("PROGRESS requires a non-zero operation_id")},
      {"partial", frame(MessageType::PartialResult, record_bytes(partial), {1}, kSid, 10),
       std::nullopt},
      {"partial with ref flag and no object",
       frame(MessageType::PartialResult, record_bytes(flagged), {1}, kSid, 10),
       pc("PARTIAL_RESULT object-ref flag requires object_id")},
      {"partial without content",
       frame(MessageType::PartialResult, record_bytes(empty_partial), {}, kSid, 10),
       pc("PARTIAL_RESULT requires inline body bytes or object_id")},
      {"trace with header trace 0", trace_frame(0, 10), std::nullopt},
      {"trace with the same header trace", trace_frame(0xAB, 0), std::nullopt},
      {"trace with another header trace", trace_frame(0xAC, 0),
       um("server TRACE_CONTEXT header trace id does not match metadata")},
      {"trace on an unknown frame", trace_frame(0, 11),
       um("server TRACE_CONTEXT references an unknown operation frame")},
      {"trace for session 0",
       [&] {
         auto f = trace_frame(0, 0);
         f.header.session_id = 0;
         return f;
       }(),
       std::nullopt},
      {"drop reason", frame(MessageType::ResultDropReason, record_bytes(drop), {}, kSid, 10),
       std::nullopt},
      {"drop reason without code",
       frame(MessageType::ResultDropReason, record_bytes(no_code), {}, kSid, 10),
       pc("RESULT_DROP_REASON requires a non-zero drop_reason_code")},
  });
}

// Object, cache, backpressure and credit frames, plus a server-to-client message type that the
// decoder must refuse.
TEST(ServerSessionDecodeTest, ObjectCacheAndPressureFamily) {
  // The declared lengths add up to the body: 4 metadata bytes plus 6 payload bytes gives the
  // 10-byte case that passes, while 9 bytes fails.
  ObjectDeltaMetadata delta;
  delta.metadata_len = 4;
  delta.payload_len = 6;
  // Pressure level 2 is accepted, 0 is refused as missing, 4 as an unknown value; CREDIT_UPDATE
  // takes level 0 without complaint.
  PressureMetadata pressure;
  pressure.pressure_level = 2;
  PressureMetadata no_level;
  PressureMetadata high;
  high.pressure_level = 4;
  ObjectReferenceMetadata reference;
  reference.operation_id = 1;
  run_table({
      {"object delta of 10 bytes",
       frame(MessageType::ObjectDelta, record_bytes(delta), Bytes(10, 1)), std::nullopt},
      {"object delta of 9 bytes", frame(MessageType::ObjectDelta, record_bytes(delta), Bytes(9, 1)),
       um("server received object delta body length mismatch")},
      {"object ref on its operation's frame",
       frame(MessageType::ObjectRef, record_bytes(reference), {}, kSid, 10), std::nullopt},
      {"object declare for another session",
       frame(MessageType::ObjectDeclare, record_bytes(ObjectDescriptorMetadata{}), {}, 6),
       um("server received object declaration for another session")},
      {"cache invalidate",
       frame(MessageType::CacheInvalidate, record_bytes(CacheInvalidateMetadata{})), std::nullopt},
      {"backpressure on session 0", frame(MessageType::Backpressure, record_bytes(pressure), {}, 0),
       std::nullopt},
      {"backpressure level 0", frame(MessageType::Backpressure, record_bytes(no_level)),
       pc("BACKPRESSURE requires non-zero pressure_level")},
      {"backpressure level 4", frame(MessageType::Backpressure, record_bytes(high)),
       RuntimeError::protocol(QorvError::unknown_enum_value("pressure_level", 4))},
      {"credit level 0", frame(MessageType::CreditUpdate, record_bytes(no_level)), std::nullopt},
      {"result push from a client", frame(MessageType::ResultPush, Bytes(64, 0)),
       um("server expected a submit, control, object, cache, or close event")},
  });
}

// A SESSION_CLOSE becomes a Runtime event and is kept as the session's pending close; a second one
// on the same session is refused.
TEST(ServerSessionDecodeTest, CloseBecomesPendingAndASecondCloseFails) {
  auto session = make_session();
  SessionCloseMetadata close;
  close.highest_operation_id = 9;
  auto meta = record_bytes(close);
  // The close metadata is padded out to 30 bytes and the frame carries a two-byte body; the decode
  // still accepts it and the runtime payload comes back at 24 bytes.
  meta.resize(30, 0);
  auto event = session.decode_server_event(frame(MessageType::SessionClose, meta, {1, 2}));
  ASSERT_TRUE(event.has_value());
  auto* runtime_event = std::get_if<QorvServerEvent::Runtime>(&event->value);
  ASSERT_NE(runtime_event, nullptr);
  EXPECT_EQ(runtime_event->event.metadata.kind(),
            runtime::QorvRuntimeEventMetadataKind::SessionClose);
  EXPECT_EQ(runtime_event->event.to_payload()->size(), 24u);
  ASSERT_TRUE(session.pending_close().has_value());
  EXPECT_EQ(session.pending_close()->highest_operation_id, 9u);
  EXPECT_FALSE(session.decode_server_event(frame(MessageType::SessionClose, meta)).has_value());
}

// A session over one end of a memory pair; the test writes the client's frames on the other.
struct WaitHarness {
  // Declared before the transports and the session, so the context exists before either and
  // outlives both.
  TwoThreadContext ctx;
  std::unique_ptr<MemoryTransport> client;
  QorvServerSession session;

  // The near end goes to the session under test; the test keeps the far end and plays the client
  // on it.
  WaitHarness() {
    auto [near, far] = MemoryTransport::make_pair();
    client = std::move(far);
    session = make_session(std::move(near));
  }
  // Each write is run to completion on the context, so the frame is on the transport before the
  // next wait starts.
  void send(const RuntimePacket& packet) {
    ASSERT_TRUE(ctx.run(client->write_packet(packet)).has_value());
  }
  // Runs one await_event to completion; every call reads at most what the pump chooses to deliver
  // next.
  Result<QorvServerEvent> wait() { return ctx.run(session.await_event()); }
};

// After the cancel is decoded, its queued Cancelled lifecycle event is delivered before the pump
// reads the CACHE_INVALIDATE that was already waiting behind it.
TEST(ServerSessionWaitTest, LifecycleEventsComeBeforeFurtherFrames) {
  WaitHarness h;
  h.send(submit(1, 10));
  h.send(frame(MessageType::Cancel, control(1), {}, kSid, 10));
  h.send(frame(MessageType::CacheInvalidate, record_bytes(CacheInvalidateMetadata{})));
  ASSERT_TRUE(std::holds_alternative<QorvServerEvent::Operation>(h.wait()->value));
  ASSERT_TRUE(std::holds_alternative<QorvServerEvent::Runtime>(h.wait()->value));
  auto lifecycle = h.wait();
  ASSERT_TRUE(lifecycle.has_value());
  auto* change = std::get_if<QorvServerEvent::Lifecycle>(&lifecycle->value);
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->operation_id, 1u);
  EXPECT_EQ(change->state, OperationState::Cancelled);
  ASSERT_TRUE(std::holds_alternative<QorvServerEvent::Runtime>(h.wait()->value));
}

// A CACHE_PUT from the client is refused with one error, and every later wait fails as blocked
// without ever reading the CACHE_INVALIDATE behind it; the message stays retained as the single
// pending input.
TEST(ServerSessionWaitTest, ADedicatedRoleMessageBlocksThePumpForGood) {
  WaitHarness h;
  h.send(frame(MessageType::CachePut, Bytes(40, 0)));
  h.send(frame(MessageType::CacheInvalidate, record_bytes(CacheInvalidateMetadata{})));
  auto first = h.wait();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), um("server event pump received a dedicated role message"));
  for (int i = 0; i < 2; ++i) {
    auto later = h.wait();
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), um("server event pump is blocked by a dedicated role message"));
  }
  EXPECT_EQ(h.session.pending_inputs().size(), 1u);
}

// The queue holds up to 1,024 pending inputs; the refusal comes before any operation state
// changes.
TEST(ServerSessionWaitTest, PendingInputLimitIs1024) {
  auto session = make_session();
  // 1,024 submits, each operation on the frame with its own number; submits do not add to the
  // pending queue.
  for (std::uint64_t op = 1; op <= 1024; ++op) {
    ASSERT_TRUE(
        session.decode_server_event(submit(op, static_cast<std::uint32_t>(op))).has_value());
  }
  // Each ABORT moves one operation to a terminal state and queues one lifecycle entry: 1,023
  // entries.
  for (std::uint64_t op = 1; op <= 1023; ++op) {
    ASSERT_TRUE(session
                    .decode_server_event(frame(MessageType::Abort, control(op), {}, kSid,
                                               static_cast<std::uint32_t>(op)))
                    .has_value());
  }
  EXPECT_EQ(session.pending_inputs().size(), 1023u);
  // The 1024th entry is still taken; the next change is refused before anything changes.
  ASSERT_TRUE(
      session.decode_server_event(frame(MessageType::FrameCancel, {}, {}, kSid, 1024)).has_value());
  // A submit is still accepted with the queue full, because it queues nothing.
  ASSERT_TRUE(session.decode_server_event(submit(2000, 2000)).has_value());
  for (auto type : {MessageType::Cancel, MessageType::Abort}) {
    // CANCEL and ABORT would each need a queue entry, so both are refused.
    auto refused = session.decode_server_event(frame(type, control(2000), {}, kSid, 2000));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), um("server session exceeded the pending input limit"));
  }
  auto refused_cancel =
      session.decode_server_event(frame(MessageType::FrameCancel, {}, {}, kSid, 2000));
  EXPECT_EQ(refused_cancel.error(), um("server session exceeded the pending input limit"));
  // The refused changes left operation 2000 in Accepted, and a direct queue_lifecycle call is
  // refused the same way.
  EXPECT_EQ(session.operations().operation(2000)->state, OperationState::Accepted);
  EXPECT_EQ(session.queue_lifecycle(2000, OperationState::Failed).error(),
            um("server session exceeded the pending input limit"));
}

// An expired pre-submit DEADLINE fails every wait that reads a frame, except a SESSION_CLOSE:
// the session can still be closed.
TEST(ServerSessionWaitTest, ExpiredReservationDoesNotStopTheClose) {
  // The reservation expires one second after it is set; the test waits past that before sending
  // anything else.
  WaitHarness h;
  const std::uint64_t soon = runtime::current_unix_ms() + 1000;
  h.send(frame(MessageType::Deadline, scheduling(3, soon), {}, kSid, 30));
  auto reserved = h.wait();
  ASSERT_TRUE(reserved.has_value()) << reserved.error().message();
  // Polling the wall clock until 10 ms past the deadline makes sure the expiry is seen even with
  // coarse sleeps.
  while (runtime::current_unix_ms() <= soon + 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  h.send(frame(MessageType::CacheInvalidate, record_bytes(CacheInvalidateMetadata{})));
  auto poisoned = h.wait();
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error(), um("pre-submit DEADLINE expired before FRAME_SUBMIT"));
  // The close is the one frame still decoded after the expired reservation, and it becomes the
  // pending close.
  h.send(frame(MessageType::SessionClose, record_bytes(SessionCloseMetadata{})));
  auto closing = h.wait();
  ASSERT_TRUE(closing.has_value()) << closing.error().message();
  EXPECT_TRUE(h.session.pending_close().has_value());
}

// ---- the in-flight limit ----

constexpr std::string_view kInFlightLimit =
    "server received FRAME_SUBMIT beyond the session's in-flight limit";

// A FRAME_SUBMIT that would take the session past its granted limit is refused like any other
// invalid submit: nothing registered or bound, no DEADLINE reservation consumed, and the session
// goes on; an operation that ends makes room again.
TEST(ServerSessionInFlightTest, SubmitBeyondTheLimitIsRefusedAndChangesNothing) {
  // The third argument is the session's in-flight limit; operations 1 and 2 fill it.
  auto session = make_session(nullptr, nullptr, 2);
  EXPECT_EQ(session.max_in_flight(), 2u);
  ASSERT_TRUE(session.decode_server_event(submit(1, 1)).has_value());
  ASSERT_TRUE(session.decode_server_event(submit(2, 2)).has_value());
  // The reservation for operation 3 on frame 3 must survive the refused submits below.
  const std::uint64_t later = runtime::current_unix_ms() + 3'600'000;
  ASSERT_TRUE(
      session.decode_server_event(frame(MessageType::Deadline, scheduling(3, later), {}, kSid, 3))
          .has_value());
  // Repeating the refused submit three times shows that each refusal leaves the operation table,
  // the frame binding and the reservation as they were.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto refused = session.decode_server_event(submit(3, 3));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), um(kInFlightLimit));
  }
  EXPECT_EQ(session.operations().size(), 2u);
  EXPECT_EQ(session.operations().operation(3), nullptr);
  EXPECT_FALSE(session.bound_operation(3).has_value());
  EXPECT_EQ(session.reservations().size(), 1u);
  // Other frames still decode.
  ASSERT_TRUE(session.decode_server_event(frame(MessageType::FrameCancel, {}, {}, kSid, 1)));
  EXPECT_EQ(session.operations().size(), 1u);
  // Room again: the same submit is taken, with its reserved DEADLINE.
  ASSERT_TRUE(session.decode_server_event(submit(3, 3)).has_value());
  EXPECT_EQ(session.operations().operation(3)->deadline_unix_ms, later);
  // Operations 2 and 3 fill the limit again, so operation 4 is refused.
  EXPECT_EQ(session.decode_server_event(submit(4, 4)).error(), um(kInFlightLimit));
  // A limit of 0 is taken as 1.
  auto narrow = make_session(nullptr, nullptr, 0);
  EXPECT_EQ(narrow.max_in_flight(), 1u);
  ASSERT_TRUE(narrow.decode_server_event(submit(1, 1)).has_value());
  EXPECT_EQ(narrow.decode_server_event(submit(2, 2)).error(), um(kInFlightLimit));
}

// Over a connection: the session gets the limit its SESSION_OPEN_ACK granted, and a client that
// submits past it gets the refusal on its extra submit only.
TEST(ServerSessionInFlightTest, ASessionEnforcesTheLimitItsAcknowledgementGranted) {
  // The server grants 3 in flight while the client asks for 2; the acknowledgement carries 3 and
  // the session it hands to the sink holds 3.
  TwoThreadContext ctx;
  SessionSink sink;
  runtime::QorvServerConfig config;
  config.max_in_flight = 3;
  TaskHarness task(ctx, config, std::make_shared<runtime::SessionRegistry>(), sink.sender);
  task.hello();
  auto request = open_request();
  request.requested_in_flight_limit = 2;
  auto opened = task.open(request);
  ASSERT_EQ(opened.ack.session_status, 0u);
  ASSERT_EQ(opened.ack.max_in_flight, 3u);
  const std::uint32_t sid = opened.ack.session_id;
  auto session = sink.take();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->max_in_flight(), 3u);

  // Five submits, each operation on the frame with its own number, then a FRAME_CANCEL on frame 2,
  // all sent before the session reads anything.
  for (std::uint32_t n = 1; n <= 5; ++n) {
    FrameSubmitMetadata meta;
    meta.operation_id = n;
    ASSERT_TRUE(
        task.client->send(make_frame(MessageType::FrameSubmit, record_bytes(meta), {1}, sid, n))
            .has_value());
  }
  ASSERT_TRUE(task.client->send(make_frame(MessageType::FrameCancel, {}, {}, sid, 2)).has_value());
  // The first three submits fit within the limit and arrive as Operation events in order.
  for (std::uint64_t n = 1; n <= 3; ++n) {
    auto event = ctx.run(session->await_event());
    ASSERT_TRUE(event.has_value()) << event.error().message();
    auto* submitted = std::get_if<QorvServerEvent::Operation>(&event->value);
    ASSERT_NE(submitted, nullptr);
    EXPECT_EQ(submitted->operation_id, n);
  }
  // Submits 4 and 5 each come back as the in-flight refusal; the table stays at three operations.
  for (int extra = 0; extra < 2; ++extra) {
    auto refused = ctx.run(session->await_event());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), um(kInFlightLimit));
  }
  EXPECT_EQ(session->operations().size(), 3u);
  // The session goes on: the FRAME_CANCEL behind the refused submits is read and applied.
  auto cancelled = ctx.run(session->await_event());
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message();
  EXPECT_TRUE(std::holds_alternative<QorvServerEvent::Runtime>(cancelled->value));
  EXPECT_EQ(session->operations().size(), 2u);
  // The connection task has not ended within 50 ms, so the refusals did not take the connection
  // down.
  EXPECT_FALSE(task.ended(std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace qorv::test::server
