// The history a server session keeps of ended operations: it stays within the session's bound
// however long the session lives and however its peer numbers operations and frames (past the
// bound the oldest history is forgotten, never a submit refused), and a late frame naming a
// forgotten operation is answered exactly as one naming an operation the session never saw.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/client/client.hpp"
#include "runtime/client/client_session.hpp"
#include "server_test_support.hpp"

namespace qorv::test::server {
namespace {

using runtime::QorvClientSession;
using runtime::QorvServer;
using runtime::QorvServerConfig;
using runtime::QorvServerEvent;
using runtime::QorvServerOperation;
using runtime::QorvServerSession;
using runtime::Result;
using runtime::RuntimeError;
using runtime::Task;

// ---- a long session between the real client and the real server ----

// How a client numbers its operations and frames, and how the server's host answers them.
struct IdPattern {
  const char* name;
  std::uint64_t (*operation)(std::uint64_t k);  // the k-th operation's id
  std::uint32_t (*frame)(std::uint64_t k);      // the frame id of its FRAME_SUBMIT
  bool drop_odd;  // every other operation is answered with RESULT_DROP_REASON, not RESULT_PUSH
};

void PrintTo(const IdPattern& ids, std::ostream* out) { *out << ids.name; }

constexpr std::size_t kInFlight = 4;
const Bytes kAnswerBody = {4, 2};
// The order in which the host answers the four operations of a round.
const std::vector<std::size_t> kAnswerOrder = {2, 0, 3, 1};

std::string failure(std::string_view step, std::uint64_t k, const RuntimeError& error) {
  return std::string(step) + " of operation " + std::to_string(k) + ": " + error.message();
}

// One round: the client submits operations first .. first+3, the server's host takes the four
// FRAME_SUBMITs and answers them in another order than they came, and the client reads the four
// answers. What went wrong, or nothing.
Task<std::optional<std::string>> exchange_round(QorvClientSession& client,
                                                QorvServerSession& server, const IdPattern& ids,
                                                std::uint64_t first) {
  for (std::uint64_t k = first; k < first + kInFlight; ++k) {
    FrameSubmitMetadata work;
    work.operation_id = ids.operation(k);
    auto sent = co_await client.submit(work, Bytes(1, 7), ids.frame(k), 0, 0, 0);
    if (!sent) co_return failure("client submit", k, sent.error());
  }

  std::vector<std::shared_ptr<const QorvServerOperation>> taken;
  while (taken.size() < kInFlight) {
    const std::uint64_t k = first + taken.size();
    auto event = co_await server.await_event();
    if (!event) co_return failure("server read of the FRAME_SUBMIT", k, event.error());
    // The lifecycle events of the previous round's answers come first.
    if (std::holds_alternative<QorvServerEvent::Lifecycle>(event->value)) continue;
    auto* submitted = std::get_if<QorvServerEvent::Operation>(&event->value);
    if (!submitted) co_return std::string("server yielded a frame other than FRAME_SUBMIT");
    if (submitted->operation_id != ids.operation(k) || submitted->frame_id != ids.frame(k)) {
      co_return "server took operation " + std::to_string(submitted->operation_id) + " on frame " +
          std::to_string(submitted->frame_id) + " for operation " + std::to_string(k);
    }
    taken.push_back(QorvServerOperation::from_event(std::move(*submitted)));
  }

  for (const std::size_t i : kAnswerOrder) {
    const std::uint64_t k = first + i;
    const QorvServerOperation& op = *taken[i];
    Result<void> answered;
    if (ids.drop_odd && k % 2 == 1) {
      ResultDropReasonMetadata drop;
      drop.operation_id = op.operation_id();
      drop.drop_reason_code = 3;
      answered = co_await op.send_result_drop(server, drop, {});
    } else {
      answered = co_await op.send_result(server, ResultPushMetadata{}, kAnswerBody);
    }
    if (!answered) co_return failure("server answer", k, answered.error());
  }

  std::vector<bool> seen(kInFlight, false);
  for (std::size_t n = 0; n < kInFlight; ++n) {
    auto event = co_await client.await_client_event_packet();
    if (!event) co_return failure("client read of an answer", first + n, event.error());
    const auto* answer = event->runtime_event();
    if (!answer) co_return std::string("client yielded a local lifecycle event");
    std::size_t i = 0;
    while (i < kInFlight && (seen[i] || ids.frame(first + i) != answer->context.frame_id)) ++i;
    if (i == kInFlight) {
      co_return "client read an answer on frame " + std::to_string(answer->context.frame_id) +
          ", which names no operation of this round that is still unanswered";
    }
    seen[i] = true;
    const MessageType kind = ids.drop_odd && (first + i) % 2 == 1 ? MessageType::ResultDropReason
                                                                  : MessageType::ResultPush;
    if (answer->context.message_type != to_u8(kind)) {
      co_return "client read message type " + std::to_string(answer->context.message_type) +
          " for operation " + std::to_string(first + i);
    }
  }
  if (!client.operation_frames().empty())
    co_return std::string("client still holds a live operation");
  co_return std::nullopt;
}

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

// Operations per row: enough to pass every point where a bound that refused submits stopped
// honest sessions (about 2,000 and 4,000 operations) and to keep the scattered row forgetting
// for a while. QORV_TEST_OPERATIONS sets another count (the rows' figures are reported for
// 100,000); each row is a test of its own, so the rows run side by side.
std::uint64_t operations_per_row() {
  if (const char* set = std::getenv("QORV_TEST_OPERATIONS")) {
    const std::uint64_t n = std::strtoull(set, nullptr, 10);
    if (n >= kInFlight) return n - n % kInFlight;
  }
  return 6'000;
}

const IdPattern kHonestPatterns[] = {
    {"rising", [](std::uint64_t k) { return k + 1; },
     [](std::uint64_t k) { return static_cast<std::uint32_t>(k + 1); }, false},
    {"frame_ids_by_two", [](std::uint64_t k) { return k + 1; },
     [](std::uint64_t k) { return static_cast<std::uint32_t>(2 * k + 1); }, false},
    {"every_other_dropped", [](std::uint64_t k) { return k + 1; },
     [](std::uint64_t k) { return static_cast<std::uint32_t>(k + 1); }, true},
    {"operation_ids_by_eight", [](std::uint64_t k) { return 8 * k + 3; },
     [](std::uint64_t k) { return static_cast<std::uint32_t>(k + 1); }, false},
    // Distinct: k times a multiplier that is no multiple of the prime, for k below the prime.
    {"scattered", [](std::uint64_t k) { return (k * 2'654'435'761u) % 1'000'000'007u + 1; },
     [](std::uint64_t k) { return static_cast<std::uint32_t>(k * 1000 + (k * 7919) % 997 + 1); },
     false},
};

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
                         [](const testing::TestParamInfo<IdPattern>& row) {
                           return std::string(row.param.name);
                         });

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
