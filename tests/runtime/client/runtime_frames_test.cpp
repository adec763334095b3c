// Outbound runtime frames of a client session: every type's checks and header, the state each
// changes, and pre-submit DEADLINE reservations. The session writes straight onto one end of an
// in-memory pair; the test reads the other.
#include <gtest/gtest.h>

#include "core/bytes.hpp"
#include "runtime/client/client_session.hpp"
#include "runtime_records.hpp"
#include "support/client_session_access.hpp"
#include "support/memory_transport.hpp"
#include "support/scripted_peer.hpp"
#include "support/two_thread_context.hpp"

namespace qorv::runtime {
namespace {

using Access = QorvClientSessionTestAccess;

using test::MemoryTransport;
using test::TwoThreadContext;
using namespace test::client_records;

// The fixture's session id is 7, and its one operation, 9, is bound to frame 4.
constexpr std::uint32_t kSession = 7;
constexpr std::uint64_t kOp = 9;
constexpr std::uint32_t kFrame = 4;

// Takes `a` by value and appends `b` to it, so the caller's first argument is left unchanged.
Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Opens a session on the near end of an in-memory pair, then seeds operation kOp as already
// submitted on frame kFrame. Frame ids up to 4 therefore count as used or behind, and 5 is the
// next frame id the session expects.
class ClientRuntimeFrameTest : public ::testing::Test {
 protected:
  ClientRuntimeFrameTest() {
    // `near_end` keeps a shared handle to the near end's state after `near` is moved into the
    // session. The tests use it to count frames written and to make writes fail.
    auto [near, far] = MemoryTransport::make_pair();
    near_end = near->end();
    far_ = std::move(far);
    ConnectionLifecycle lifecycle;
    SessionOpenAckMetadata ack;
    ack.session_id = kSession;
    // The open ack must apply cleanly, so that the session starts with an open lifecycle for
    // kSession.
    EXPECT_TRUE(lifecycle.apply_session_open_ack(ack).has_value());
    session = QorvClientSession(kSession, std::move(near), lifecycle, 4, std::nullopt, nullptr);
    Access::operation_frames(session).bind(kOp, kFrame);
    Access::used_operation_ids(session).insert({kOp});
    // This matches what a real submit of frame 4 would leave behind, so the next new frame must be
    // 5 or higher.
    Access::next_frame_id(session) = kFrame + 1;
  }
  // The session is replaced first, which releases its near end before the far end is reset.
  ~ClientRuntimeFrameTest() override {
    session = QorvClientSession();
    far_.reset();
  }

  // `frame_id` is what the caller passes. The tables below show that the header frame id can come
  // from the operation or from the metadata instead.
  Result<void> send(MessageType type, const Bytes& payload, std::uint32_t frame_id = 0) {
    return ctx.run(session.send_runtime_frame(payload, frame_id, to_u8(type)));
  }
  // Sends a raw type code, so codes outside the accepted types can be tried.
  Result<void> send_raw(std::uint8_t code, const Bytes& payload) {
    return ctx.run(session.send_runtime_frame(payload, 0, code));
  }
  // Reads the next frame the session wrote. On failure it records the failure and returns an empty
  // packet, so later checks fail instead of crashing.
  RuntimePacket written() {
    auto frame = ctx.run(far_->read_packet());
    EXPECT_TRUE(frame.has_value());
    return frame ? std::move(*frame) : RuntimePacket{};
  }

  TwoThreadContext ctx;
  std::shared_ptr<test::MemoryEnd> near_end;
  QorvClientSession session;

 private:
  std::unique_ptr<MemoryTransport> far_;
};

TEST_F(ClientRuntimeFrameTest, EachTypeIsCheckedAndWrittenWithItsHeader) {
  using M = MessageType;
  // Ten minutes ahead, so the DEADLINE cases fail only for the reason each one targets, never for
  // being expired.
  const std::uint64_t future = current_unix_ms() + 600'000;
  // CACHE_PUT has 40 bytes of metadata. The u32 at offset 28 is the body length checked against
  // the bytes that follow: it is 3 here, and `cache_put_0` leaves it at 0.
  Bytes cache_put_3(40, 0);
  store_u32(cache_put_3, 4, 1);
  store_u32(cache_put_3, 28, 3);
  Bytes cache_put_0(40, 0);
  store_u32(cache_put_0, 4, 1);
  RecoverableErrorMetadata recoverable;
  // This value becomes the header frame id of the recoverable-error frame, which is 33 in its
  // case.
  recoverable.recoverable_value_20 = 33;
  ObjectReferenceMetadata ref;
  ref.operation_id = kOp;
  // The delta's expected body is `metadata_len` + `payload_len` = 1 + 1 = 2 bytes. A 2-byte body
  // passes, and a 1-byte body is refused as a mismatch.
  ObjectDeltaMetadata delta;
  delta.metadata_len = 1;
  delta.payload_len = 1;
  ResultDropReasonMetadata reason;
  reason.operation_id = kOp;
  reason.drop_reason_code = 1;
  // Role 8 is refused as an unknown enum value, the same way CANCEL's role 8 is.
  reason.runtime_role = 8;
  CapabilityMetadata capability;
  capability.capability_count = 1;
  // Used at the end of this test: a capability body of 2 bytes is still refused as a protocol
  // error.
  capability.body_len = 2;

  struct Case {
    const char* name;
    MessageType type;
    Bytes payload;
    std::uint32_t frame_id;
    std::optional<RuntimeError> error;  // refused (nothing written), or written as below
    std::uint32_t header_session = kSession;
    std::uint32_t header_frame = 0;
    std::uint64_t header_trace = 0;
    std::size_t meta_len = 32;
    Bytes body = {};
  };
  // The header frame id comes from the session, not the argument. Budget is sent with 77 but goes
  // out with kFrame, its operation's frame. Cancel of op 0 is sent with 55 but goes out with 0.
  // The recoverable error takes its frame from its metadata. Bytes after the metadata are dropped
  // for budget and priority. A connection-scope FLOW_UPDATE goes out with session id 0.
  const std::vector<Case> cases = {
      {"cache put empty", M::CachePut, cache_put_0, 0, {}, kSession, 0, 0, 40},
      {"cache put body",
       M::CachePut,
       join(cache_put_3, {1, 2, 3}),
       0,
       {},
       kSession,
       0,
       0,
       40,
       {1, 2, 3}},
      {"cache put short", M::CachePut, Bytes(39, 0), 0,
       msg("client CACHE_PUT payload is shorter than metadata")},
      {"cache put mismatch", M::CachePut, join(cache_put_3, {1, 2}), 0,
       msg("client CACHE_PUT body length mismatch")},
      {"budget surplus dropped",
       M::BudgetUpdate,
       join(vec(*BudgetMetadata{kOp}.to_bytes()), {9, 9}),
       77,
       {},
       kSession,
       kFrame,
       0,
       40},
      {"budget unknown op", M::BudgetUpdate, vec(*BudgetMetadata{11}.to_bytes()), 0,
       msg("client runtime event references an unknown operation")},
      {"priority surplus dropped",
       M::PriorityUpdate,
       join(scheduling(kOp, 0), {1}),
       kFrame,
       {},
       kSession,
       kFrame},
      {"deadline wrong frame", M::Deadline, scheduling(kOp, future), 5,
       msg("client scheduling frame id does not match its operation")},
      {"priority unsubmitted", M::PriorityUpdate, scheduling(11, 0), 5,
       RuntimeError::protocol(QorvError::operation_unknown(11))},
      {"deadline op 0", M::Deadline, scheduling(0, future), 5,
       msg("client operation id must not be zero or reused")},
      {"deadline frame 0", M::Deadline, scheduling(0, future), 0,
       msg("client frame id must not be zero, reused, or moved backward")},
      {"deadline behind", M::Deadline, scheduling(11, future), 3,
       msg("client frame id must not be zero, reused, or moved backward")},
      {"deadline zero", M::Deadline, scheduling(11, 0), 0,
       combination("DEADLINE and EXPIRE_AT require deadline_unix_ms")},
      {"cancel op 0", M::Cancel, control(0), 55, {}, kSession, 0},
      {"cancel role 8", M::Cancel, control(kOp, 0, 8), 0,
       RuntimeError::protocol(QorvError::unknown_enum_value("runtime_role", 8))},
      {"recoverable frame from its record",
       M::ErrorRecoverable,
       vec(*recoverable.to_bytes()),
       99,
       {},
       kSession,
       33},
      {"trace no operation", M::TraceContext, trace(0xABC), 0, {}, kSession, 0, 0xABC},
      {"trace unknown frame", M::TraceContext, trace(0xABC), 6,
       msg("client TRACE_CONTEXT references an unknown operation frame")},
      {"trace ids", M::TraceContext, trace(0), 0,
       combination("TRACE_CONTEXT requires non-zero trace_id and span_id")},
      {"flow connection scope", M::FlowUpdate, flow(0, 0), 0, {}, 0, 0},
      {"flow session scope", M::FlowUpdate, flow(1, 0), 0, {}, kSession, 0},
      {"flow session scope with op", M::FlowUpdate, flow(1, 5), 0,
       combination("session-scope FLOW_UPDATE requires header.session_id!=0 and non-session "
                   "fields cleared")},
      {"flow connection scope with op", M::FlowUpdate, flow(0, 5), 0,
       combination("connection-scope FLOW_UPDATE requires header.session_id=0 and "
                   "non-connection fields cleared")},
      {"flow operation scope without op", M::FlowUpdate, flow(2, 0), 0,
       combination(
           "operation-scope FLOW_UPDATE requires header.session_id!=0 and operation_id!=0")},
      {"backpressure 0", M::Backpressure, pressure(0), 0,
       combination("BACKPRESSURE requires non-zero pressure_level")},
      {"backpressure 4", M::Backpressure, pressure(4), 0,
       RuntimeError::protocol(QorvError::unknown_enum_value("pressure_level", 4))},
      {"credit any level", M::CreditUpdate, pressure(9), 0, {}, kSession, 0},
      {"progress op 0", M::Progress, progress(0), 0,
       combination("PROGRESS requires a non-zero operation_id")},
      {"progress unknown op", M::Progress, progress(11), 0,
       msg("client runtime event references an unknown operation")},
      {"progress", M::Progress, progress(kOp), 0, {}, kSession, kFrame},
      {"object ref", M::ObjectRef, vec(*ref.to_bytes()), 0, {}, kSession, kFrame, 0, 48},
      {"object delta",
       M::ObjectDelta,
       join(vec(*delta.to_bytes()), {1, 2}),
       0,
       {},
       kSession,
       0,
       0,
       40,
       {1, 2}},
      {"object delta mismatch", M::ObjectPatch, join(vec(*delta.to_bytes()), {1}), 0,
       msg("client object delta body length mismatch")},
      {"drop reason role 8", M::ResultDropReason, vec(*reason.to_bytes()), 0,
       RuntimeError::protocol(QorvError::unknown_enum_value("runtime_role", 8))},
  };
  // A refused case must write nothing. A sent case is read back and its header, metadata prefix
  // and body are compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = near_end->frames_written();
    auto sent = send(c.type, c.payload, c.frame_id);
    if (c.error) {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error(), *c.error) << sent.error().message();
      EXPECT_EQ(near_end->frames_written(), before);
      continue;
    }
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    const auto frame = written();
    EXPECT_EQ(frame.header.message_type, c.type);
    EXPECT_EQ(frame.header.session_id, c.header_session);
    EXPECT_EQ(frame.header.frame_id, c.header_frame);
    EXPECT_EQ(frame.header.trace_id, c.header_trace);
    // No case sets header flags or the header word.
    EXPECT_EQ(frame.header.flags, 0u);
    EXPECT_EQ(frame.header.header_word, 0u);
    // The metadata frame is the first `meta_len` bytes of the payload; anything after it is either
    // the body or dropped.
    EXPECT_EQ(frame.metadata, Bytes(c.payload.begin(),
                                    c.payload.begin() + static_cast<std::ptrdiff_t>(c.meta_len)));
    EXPECT_EQ(frame.body, c.body);
  }
  // Nothing above changed the session's tables.
  EXPECT_TRUE(Access::pending_terminal_controls(session).empty());
  // Cancel of op 0 succeeded but left no pending entry, and every DEADLINE case was refused, so no
  // reservation exists.
  EXPECT_TRUE(Access::pre_submit_deadlines(session).empty());

  EXPECT_EQ(send(MessageType::CapabilityNegotiation, join(vec(*capability.to_bytes()), {1, 0xFF}))
                .error()
                .kind(),
            RuntimeErrorKind::Protocol);
  // Each of these codes is refused for its direction before its 64-byte payload is checked.
  for (const std::uint8_t code : std::initializer_list<std::uint8_t>{19, 24, 25, 47, 74, 1, 16}) {
    EXPECT_EQ(send_raw(code, Bytes(64, 0)).error(),
              msg("client runtime frame direction is unsupported"));
  }
}

// CANCEL writes the operation's own frame id and marks the operation as pending Cancelled. After
// that, PROGRESS and TRACE_CONTEXT for it are refused. ABORT would move it from Cancelled to
// Failed, which is an invalid transition, so ABORT is refused before anything is written.
TEST_F(ClientRuntimeFrameTest, CancelMakesTheOperationPendingTerminal) {
  ASSERT_TRUE(send(MessageType::Cancel, control(kOp)).has_value());
  EXPECT_EQ(written().header.frame_id, kFrame);
  EXPECT_EQ(Access::pending_terminal_controls(session).at(kOp), OperationState::Cancelled);
  EXPECT_EQ(send(MessageType::Progress, progress(kOp)).error(),
            msg("client PROGRESS references a terminal operation"));
  EXPECT_EQ(send(MessageType::TraceContext, trace(5), kFrame).error(),
            msg("client TRACE_CONTEXT references a terminal operation"));
  const auto before = near_end->frames_written();
  EXPECT_EQ(send(MessageType::Abort, control(kOp)).error(),
            RuntimeError::protocol(QorvError::invalid_operation_transition(
                OperationState::Cancelled, OperationState::Failed)));
  EXPECT_EQ(near_end->frames_written(), before);
}

// A server that ignores CANCEL and ABORT leaves every cancelled operation live and pending. However
// many live operations the in-flight limit allows, each can still be cancelled, and the entries
// leave with their operations' results.
TEST_F(ClientRuntimeFrameTest, SilentServerNeverStopsACancelOfALiveOperation) {
  constexpr std::uint32_t kLive = 1100;  // more than any fixed cap of 1,024 would let through
  // The limit is one above kLive, so all 1100 submits fit next to kOp.
  Access::in_flight_limit(session) = kLive + 1;
  for (std::uint32_t i = 0; i < kLive; ++i) {
    FrameSubmitMetadata submit;
    submit.operation_id = 100 + i;
    // The frame ids run 5, 6, … up to 1104, each one ahead of the last, as the frame-id rule
    // requires.
    ASSERT_TRUE(ctx.run(session.submit(submit, {}, kFrame + 1 + i, 0, 0, 0)).has_value());
  }
  for (std::uint32_t i = 0; i < kLive; ++i) {
    // CANCEL and ABORT alternate, so both kinds of terminal control are exercised.
    const auto type = i % 2 == 0 ? MessageType::Cancel : MessageType::Abort;
    auto sent = send(type, control(100 + i));
    ASSERT_TRUE(sent.has_value()) << i << ": " << sent.error().message();
  }
  // A silent server leaves one pending entry per cancelled or aborted operation, with no cap on
  // how many.
  EXPECT_EQ(Access::pending_terminal_controls(session).size(), kLive);
  ASSERT_TRUE(send(MessageType::Cancel, control(kOp)).has_value());  // the first operation too

  // The results the server finally sends end the operations and their pending entries.
  for (std::uint32_t i = 0; i <= kLive; ++i) {
    // Frames 4 through 1104 cover kOp and every submitted operation.
    const std::uint32_t frame = kFrame + i;
    // Each RESULT_PUSH, decoded as if the server sent it, ends its frame's operation and removes
    // that operation's pending entry.
    auto result = session.decode_event_packet(test::make_frame(
        MessageType::ResultPush, vec(*ResultPushMetadata{}.to_bytes()), {}, kSession, frame));
    ASSERT_TRUE(result.has_value()) << result.error().message();
  }
  EXPECT_TRUE(Access::pending_terminal_controls(session).empty());
  EXPECT_TRUE(session.operation_frames().empty());
}

// SUPERSEDE records the terminal state on the client side. A second SUPERSEDE is still written,
// but it then fails as a move from Superseded to Superseded and adds no lifecycle entry.
TEST_F(ClientRuntimeFrameTest, SupersedeEndsTheOperationLocallyEvenWhenRepeated) {
  ASSERT_TRUE(send(MessageType::Supersede, supersede(kOp)).has_value());
  // Drains the first frame, so the next `written()` reads the repeated one.
  written();
  EXPECT_EQ(Access::local_terminal_states(session).at(kOp), OperationState::Superseded);
  ASSERT_EQ(Access::local_lifecycle(session).size(), 1u);
  auto again = send(MessageType::Supersede, supersede(kOp));
  EXPECT_EQ(written().header.message_type, MessageType::Supersede);  // the frame still went out
  EXPECT_EQ(again.error(), RuntimeError::protocol(QorvError::invalid_operation_transition(
                               OperationState::Superseded, OperationState::Superseded)));
  EXPECT_EQ(Access::local_lifecycle(session).size(), 1u);
}

// A DEADLINE for an unsubmitted operation reserves that operation id and frame id together. A
// duplicate reservation and an already-expired deadline are both refused, and PRIORITY_UPDATE
// still treats operation 12 as unknown.
TEST_F(ClientRuntimeFrameTest, DeadlineAheadOfItsSubmitReservesItsIds) {
  const std::uint64_t future = current_unix_ms() + 600'000;
  ASSERT_TRUE(send(MessageType::Deadline, scheduling(12, future), 5).has_value());
  EXPECT_EQ(written().header.frame_id, 5u);
  EXPECT_EQ(Access::pre_submit_deadlines(session).size(), 1u);
  EXPECT_EQ(Access::next_frame_id(session), 5u);  // the submit moves it, not the DEADLINE
  EXPECT_EQ(send(MessageType::Deadline, scheduling(12, future), 5).error(),
            msg("pre-submit DEADLINE reservation is duplicated"));
  EXPECT_EQ(send(MessageType::Deadline, scheduling(13, current_unix_ms() - 1), 6).error(),
            msg("pre-submit DEADLINE is already expired"));
  EXPECT_EQ(send(MessageType::PriorityUpdate, scheduling(12, 0), 5).error(),
            RuntimeError::protocol(QorvError::operation_unknown(12)));

  // Submitting operation 12 on frame 6 does not match the reserved frame 5. The submit fails, and
  // the reservation is dropped along with it.
  FrameSubmitMetadata submit;
  submit.operation_id = 12;
  EXPECT_EQ(ctx.run(session.submit(submit, {}, 6, 0, 0, 0)).error(),
            msg("FRAME_SUBMIT does not match its pre-submit DEADLINE frame id"));
  EXPECT_TRUE(Access::pre_submit_deadlines(session).empty());

  // Frame 7 is ahead of next frame id 5. A submit on that same frame goes out as FRAME_SUBMIT and
  // uses up the reservation.
  ASSERT_TRUE(send(MessageType::Deadline, scheduling(14, future), 7).has_value());
  written();
  submit.operation_id = 14;
  ASSERT_TRUE(ctx.run(session.submit(submit, {}, 7, 0, 0, 0)).has_value());
  EXPECT_EQ(written().header.message_type, MessageType::FrameSubmit);
  EXPECT_TRUE(Access::pre_submit_deadlines(session).empty());
}

// A DEADLINE whose write fails leaves no reservation behind. A CANCEL that fails the same way
// leaves no pending entry.
TEST_F(ClientRuntimeFrameTest, DeadlineWhoseWriteFailsIsNotKept) {
  near_end->fail_writes(RuntimeError::io(IoErrorKind::BrokenPipe, "gone"));
  auto failed = send(MessageType::Deadline, scheduling(12, current_unix_ms() + 600'000), 5);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Access::pre_submit_deadlines(session).empty());
  EXPECT_EQ(send(MessageType::Cancel, control(kOp)).error().kind(), RuntimeErrorKind::Io);
  EXPECT_TRUE(Access::pending_terminal_controls(session).empty());
}

}  // namespace
}  // namespace qorv::runtime
