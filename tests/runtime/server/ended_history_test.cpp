// The history a server session keeps of ended operations: it stays within the session's bound
// however long the session lives and however its peer numbers operations and frames (past the
// bound the oldest history is forgotten, never a submit refused), and a late frame naming a
// forgotten operation is answered exactly as one naming an operation the session never saw.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "long_session_support.hpp"

namespace qorv::test::server {
namespace {

// What one pattern's session ended with: the operations answered and the ranges the server
// session held at the end.
struct PatternRun {
  std::uint64_t answered = 0;
  std::size_t held = 0;
};

// Runs up to `operations` operations through one session, four at a time, checking the bound
// after every round; stops at the first failure.
PatternRun run_pattern(TwoThreadContext& ctx, const IdPattern& ids, std::uint64_t operations) {
  OpenedPair pair;
  open_pair(ctx, pair);
  if (testing::Test::HasFatalFailure()) return {};
  auto& server = pair.server_session;
  EXPECT_EQ(server.max_ended_ranges(), runtime::kDefaultMaxEndedRanges);
  PatternRun run;
  for (std::uint64_t first = 0; first < operations; first += kInFlight) {
    auto failed = ctx.run(exchange_round(pair.client_session, server, ids, first));
    run.held = server.ended_ranges();
    if (failed) {
      ADD_FAILURE() << *failed;
      return run;
    }
    run.answered = first + kInFlight;
    if (run.held > server.max_ended_ranges()) {
      ADD_FAILURE() << run.held << " ranges held after " << run.answered
                    << " operations, over the bound of " << server.max_ended_ranges();
      return run;
    }
  }
  EXPECT_EQ(server.operations().size(), 0u);
  return run;
}

const IdPattern kHonestPatterns[] = {kRising, kFrameIdsByTwo, kEveryOtherDropped,
                                     kOperationIdsByEight, kScattered};

class ServerEndedHistoryRows : public testing::TestWithParam<IdPattern> {};

// An honest client runs a long session against a default-bound server: every operation is
// answered, no submit is refused, and the history the server keeps never passes its bound,
// however the ids rise (one at a time, with gaps of a fixed stride, or scattered) and however the
// answers mix. The client numbers frames upward (it refuses a frame id that moves backward), so
// the scattered row scatters the operation ids and lets the frame ids rise by uneven steps.
TEST_P(ServerEndedHistoryRows, LongSessionsOfHonestClientsStayWithinTheBound) {
  const IdPattern& ids = GetParam();
  TwoThreadContext ctx;
  const PatternRun run = run_pattern(ctx, ids, operations_per_row());
  std::cout << ids.name << ": " << run.held << " ranges held after " << run.answered
            << " operations\n";
  RecordProperty("ranges_held", std::to_string(run.held));
}

INSTANTIATE_TEST_SUITE_P(IdPatterns, ServerEndedHistoryRows, testing::ValuesIn(kHonestPatterns),
                         pattern_name);

// ---- late frames naming a forgotten operation ----

template <class R>
RuntimePacket inbound(MessageType type, const R& record, std::uint32_t fid) {
  return make_frame(type, record_bytes(record), {}, kSid, fid);
}

// A session with a small bound on its ended history, registered with a real server-side driver
// over a memory pair; the scripted client on the far end sends its frames over the wire.
struct BoundedSession : DriverHarness {
  explicit BoundedSession(std::uint32_t max_ended_ranges) : DriverHarness({}, max_ended_ranges) {}

  // Sends `frame` and returns what the session makes of it, after the lifecycle events queued
  // before it.
  Result<QorvServerEvent> deliver(const RuntimePacket& frame) {
    drain_lifecycle();
    EXPECT_TRUE(client->send(frame).has_value());
    return ctx.run(session.await_event());
  }
  void drain_lifecycle() {
    while (!session.pending_inputs().empty()) {
      EXPECT_TRUE(ctx.run(session.await_event()).has_value());
    }
  }
  // Submits operation `op` on frame `fid` and answers it; the client must read the answer.
  void submit_and_answer(std::uint64_t op, std::uint32_t fid) {
    auto event = deliver(submit_frame(op, fid));
    ASSERT_TRUE(event.has_value())
        << "submit of operation " << op << " on frame " << fid << ": " << event.error().message();
    auto* submitted = std::get_if<QorvServerEvent::Operation>(&event->value);
    ASSERT_NE(submitted, nullptr);
    EXPECT_EQ(submitted->operation_id, op);
    EXPECT_EQ(submitted->frame_id, fid);
    auto handle = QorvServerOperation::from_event(std::move(*submitted));
    auto answered = ctx.run(handle->send_result(session, ResultPushMetadata{}, Bytes{4, 2}));
    ASSERT_TRUE(answered.has_value()) << answered.error().message();
    EXPECT_EQ(client->expect(MessageType::ResultPush).header.frame_id, fid);
  }
};

constexpr std::uint32_t kSmallBound = 16;
constexpr std::uint64_t kForgottenOp = 1;
constexpr std::uint32_t kForgottenFrame = 500'000;

// Operation 1 on frame 500'000 ends first; then operations with higher, scattered ids on
// scattered frames end until the session has forgotten it. `late` naming it must then get what it
// gets from a fresh session that never saw the operation, and the session reads on: a new submit,
// and one reusing the forgotten operation id and frame id, are taken as new operations and
// answered.
void check_late_frame(const RuntimePacket& late) {
  // What a session that never saw the operation makes of the frame.
  BoundedSession fresh(kSmallBound);
  auto never_seen = fresh.deliver(late);
  ASSERT_FALSE(never_seen.has_value()) << "a fresh session accepted the frame";

  BoundedSession h(kSmallBound);
  auto& s = h.session;
  ASSERT_NO_FATAL_FAILURE(h.submit_and_answer(kForgottenOp, kForgottenFrame));
  for (std::uint64_t k = 1; k <= 8 * kSmallBound; ++k) {
    const std::uint64_t op = (k * 7919) % 100'003 + 100;
    const auto fid = static_cast<std::uint32_t>((k * 104'729) % 1'000'003 + 1);
    ASSERT_NE(fid, kForgottenFrame);
    ASSERT_NO_FATAL_FAILURE(h.submit_and_answer(op, fid));
    ASSERT_LE(s.ended_ranges(), s.max_ended_ranges()) << "after operation " << k;
  }
  h.drain_lifecycle();
  ASSERT_FALSE(s.bound_frame(kForgottenOp).has_value());
  ASSERT_FALSE(s.bound_operation(kForgottenFrame).has_value());
  ASSERT_EQ(s.operations().operation(kForgottenOp), nullptr);

  auto got = h.deliver(late);
  ASSERT_FALSE(got.has_value()) << "the late frame was accepted";
  EXPECT_EQ(got.error(), never_seen.error())
      << got.error().message() << " instead of " << never_seen.error().message();
  EXPECT_TRUE(s.pending_inputs().empty());

  ASSERT_NO_FATAL_FAILURE(h.submit_and_answer(1'000'000, 1'000'004));
  ASSERT_NO_FATAL_FAILURE(h.submit_and_answer(kForgottenOp, kForgottenFrame));
  EXPECT_EQ(s.operations().size(), 0u);
}

// Once a small-bound session has forgotten an ended operation, a late CANCEL, ABORT,
// PRIORITY_UPDATE or TRACE_CONTEXT naming it (with its old frame id) is answered exactly as one
// naming an operation the session never saw, and the session goes on serving.
TEST(ServerEndedHistoryTest, LateFramesForAForgottenOperationAreTreatedAsNeverSeen) {
  ControlRequestMetadata control;
  control.operation_id = kForgottenOp;
  SchedulingMetadata priority;
  priority.operation_id = kForgottenOp;
  TraceContextMetadata trace;
  trace.trace_id = 0x77;
  trace.span_id = 1;
  const struct {
    const char* name;
    RuntimePacket frame;
  } late_frames[] = {
      {"CANCEL", inbound(MessageType::Cancel, control, kForgottenFrame)},
      {"ABORT", inbound(MessageType::Abort, control, kForgottenFrame)},
      {"PRIORITY_UPDATE", inbound(MessageType::PriorityUpdate, priority, kForgottenFrame)},
      {"TRACE_CONTEXT", inbound(MessageType::TraceContext, trace, kForgottenFrame)},
  };
  for (const auto& late : late_frames) {
    SCOPED_TRACE(late.name);
    check_late_frame(late.frame);
  }
}

}  // namespace
}  // namespace qorv::test::server
