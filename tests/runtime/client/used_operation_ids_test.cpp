// The client's record of used operation ids: answered operations leave their ids in one range,
// and every used id is still refused on reuse. Past its bound the record forgets its lowest ids:
// a forgotten id is sent again, a live one never, and an id taken back keeps the bound.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "client_fixture.hpp"
#include "runtime_records.hpp"
#include "support/client_session_access.hpp"

namespace qorv::test {
namespace {

using Access = runtime::QorvClientSessionTestAccess;

RuntimeError msg(std::string_view text) { return RuntimeError::unexpected_message(text); }

class UsedOperationIdsTest : public ClientFixture {};

TEST_F(UsedOperationIdsTest, AnsweredOperationsLeaveOneRangeAndStayRefused) {
  serve_opens(1);
  QorvClientSession session = open();
  const std::uint32_t sid = session.session_id();
  // The server answers every submit with its result at once.
  peer->set_responder([sid](const RuntimePacket& f) -> std::optional<std::vector<RuntimePacket>> {
    if (f.header.message_type != MessageType::FrameSubmit) return std::nullopt;
    return std::vector{make_frame(MessageType::ResultPush, vec(*ResultPushMetadata{}.to_bytes()),
                                  {1}, sid, f.header.frame_id)};
  });
  auto submit = [&](std::uint64_t op, std::uint32_t frame_id) {
    FrameSubmitMetadata record;
    record.operation_id = op;
    return ctx.run(session.submit(record, {0xAA}, frame_id, 0, 0, 0));
  };
  constexpr std::uint64_t kOperations = 2000;
  for (std::uint64_t op = 1; op <= kOperations; ++op) {
    ASSERT_TRUE(submit(op, static_cast<std::uint32_t>(op)).has_value());
    auto result = ctx.run(session.await_client_event_packet());
    ASSERT_TRUE(result.has_value()) << result.error().message();
  }
  EXPECT_TRUE(session.operation_frames().empty());
  EXPECT_TRUE(session.operation_frames().bindings().empty());
  EXPECT_EQ(Access::used_operation_ids(session).range_count(), 1u);
  for (std::uint64_t used : {std::uint64_t{1}, std::uint64_t{1000}, kOperations}) {
    EXPECT_EQ(submit(used, 5000).error(), msg("client operation id must not be zero or reused"));
  }
  ASSERT_TRUE(submit(kOperations + 1, 5000).has_value());
  EXPECT_EQ(Access::used_operation_ids(session).range_count(), 1u);
  session = QorvClientSession();
}

constexpr std::string_view kReused = "client operation id must not be zero or reused";

// What became of a frame the client was asked to send: "sent", or the error's words.
std::string outcome(const Result<void>& sent) { return sent ? "sent" : sent.error().message(); }

// Scattered operation ids, all above 100: a record of them costs about a run each.
std::uint64_t scattered(std::uint64_t k) { return (k * 2'654'435'761u) % 1'000'000'007u + 100; }

// A session opened with a bound on its record; the server answers every FRAME_SUBMIT at once,
// except those on the frames in `held`, whose operations stay live until `answer` is called.
class BoundedUsedIdsTest : public ClientFixture {
 protected:
  void open_bounded(std::uint32_t bound) {
    serve_opens(1);
    QorvClientConfig config;
    config.max_used_operation_ranges = bound;
    session = open(config);
    const std::uint32_t sid = session.session_id();
    peer->set_responder(
        [sid, held = held](const RuntimePacket& f) -> std::optional<std::vector<RuntimePacket>> {
          if (f.header.message_type != MessageType::FrameSubmit) return std::nullopt;
          if (held->contains(f.header.frame_id)) return std::vector<RuntimePacket>{};
          return std::vector{result_on(sid, f.header.frame_id)};
        });
  }
  ~BoundedUsedIdsTest() override { session = QorvClientSession(); }

  static RuntimePacket result_on(std::uint32_t sid, std::uint32_t frame_id) {
    return make_frame(MessageType::ResultPush, vec(*ResultPushMetadata{}.to_bytes()), {1}, sid,
                      frame_id);
  }
  Result<void> submit(std::uint64_t op) {
    FrameSubmitMetadata record;
    record.operation_id = op;
    return ctx.run(session.submit(record, {0xAA}, next_frame++, 0, 0, 0));
  }
  // Submits `op`, reads its answer, and checks the bound.
  void submit_answered(std::uint64_t op) {
    auto sent = submit(op);
    ASSERT_TRUE(sent.has_value()) << "operation " << op << ": " << sent.error().message();
    auto answer = ctx.run(session.await_client_event_packet());
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    ASSERT_LE(session.used_operation_ranges(), session.max_used_operation_ranges())
        << "after operation " << op;
  }
  bool remembered(std::uint64_t op) { return Access::used_operation_ids(session).contains(op); }

  std::shared_ptr<std::set<std::uint32_t>> held = std::make_shared<std::set<std::uint32_t>>();
  std::uint32_t next_frame = 1;
  QorvClientSession session;
};

struct BoundRow {
  std::uint32_t asked;
  std::uint32_t kept;  // the bound the session holds to
};

void PrintTo(const BoundRow& row, std::ostream* out) { *out << "asked " << row.asked; }

class BoundedUsedIdsRows : public BoundedUsedIdsTest,
                           public testing::WithParamInterface<BoundRow> {};

// Scattered ids fill the record past its bound (one below 3 is raised to 3, the most one insert
// adds): it never holds more runs than the bound, the lowest ids go first, and a forgotten id is
// sent again, by a submit and by a DEADLINE ahead of its submit, while an id still remembered is
// refused by both.
TEST_P(BoundedUsedIdsRows, ForgottenIdsAreSentAgainAndTheRecordKeepsItsBound) {
  open_bounded(GetParam().asked);
  ASSERT_EQ(session.max_used_operation_ranges(), GetParam().kept);
  constexpr std::uint64_t kFirst = 1;
  ASSERT_NO_FATAL_FAILURE(submit_answered(kFirst));
  for (std::uint64_t k = 1; k <= 8 * GetParam().kept; ++k) {
    ASSERT_NO_FATAL_FAILURE(submit_answered(scattered(k)));
  }
  EXPECT_GE(session.used_operation_ranges(), GetParam().kept - 2);
  const std::uint64_t newest = scattered(8 * GetParam().kept);
  ASSERT_TRUE(remembered(newest));
  ASSERT_FALSE(remembered(kFirst));

  const std::uint64_t future = runtime::current_unix_ms() + 600'000;
  auto deadline = [&](std::uint64_t op, std::uint32_t frame_id) {
    return ctx.run(session.send_runtime_frame(client_records::scheduling(op, future), frame_id,
                                              to_u8(MessageType::Deadline)));
  };
  EXPECT_EQ(outcome(submit(newest)), msg(kReused).message());
  EXPECT_EQ(outcome(deadline(newest, next_frame)), msg(kReused).message());

  ASSERT_TRUE(deadline(kFirst, next_frame).has_value());
  ASSERT_NO_FATAL_FAILURE(submit_answered(kFirst));
  EXPECT_TRUE(remembered(kFirst));
  EXPECT_EQ(outcome(submit(kFirst)), msg(kReused).message());
}

INSTANTIATE_TEST_SUITE_P(Bounds, BoundedUsedIdsRows,
                         testing::Values(BoundRow{0, 3}, BoundRow{3, 3}, BoundRow{16, 16}),
                         [](const testing::TestParamInfo<BoundRow>& row) {
                           return "asked_" + std::to_string(row.param.asked);
                         });

// An operation still live when the lowest run, its id's, is forgotten keeps its id: a submit
// reusing it is refused. Once its result arrives the id is free, the record having forgotten it.
TEST_F(BoundedUsedIdsTest, LiveIdIsRefusedAfterItsRunWasForgotten) {
  open_bounded(3);
  constexpr std::uint64_t kLive = 1;
  const std::uint32_t live_frame = next_frame;
  held->insert(live_frame);
  ASSERT_TRUE(submit(kLive).has_value());
  for (std::uint64_t k = 1; remembered(kLive); ++k) {
    ASSERT_LT(k, 64u) << "the live operation's id was never forgotten";
    ASSERT_NO_FATAL_FAILURE(submit_answered(scattered(k)));
  }
  ASSERT_TRUE(session.operation_frames().contains_operation(kLive));
  EXPECT_EQ(outcome(submit(kLive)), msg(kReused).message());

  ASSERT_TRUE(peer->send(result_on(session.session_id(), live_frame)).has_value());
  auto answer = ctx.run(session.await_client_event_packet());
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  ASSERT_FALSE(session.operation_frames().contains_operation(kLive));
  ASSERT_NO_FATAL_FAILURE(submit_answered(kLive));
}

// Taking an id back out of the middle of its run splits the run: at the bound, the lowest run is
// forgotten first so that the split fits. A submit whose write fails takes its id back within the
// bound too, and the id is free again.
TEST_F(BoundedUsedIdsTest, TakenBackIdKeepsTheBound) {
  open_bounded(4);
  auto& ids = Access::used_operation_ids(session);
  for (std::uint64_t id : {1u, 2u, 10u, 12u, 14u, 20u, 25u, 40u, 43u}) {
    ASSERT_TRUE(ids.insert({id}));
  }
  ASSERT_EQ(ids.range_count(), 4u);  // 1, 2 | 10, 12, 14 | 20, 25 | 40, 43
  Access::forget_used_operation_id(session, 12);
  EXPECT_EQ(ids.range_count(), 4u);
  EXPECT_FALSE(ids.contains(12));
  EXPECT_FALSE(ids.contains(1));  // the lowest run made room for the split
  for (std::uint64_t id : {10u, 14u, 20u, 25u, 40u, 43u}) EXPECT_TRUE(ids.contains(id)) << id;

  // At the bound again (10 | 14 | 20, 25 | 40, 43), a submit of 12 joins 10 and 14 into one run;
  // its write fails, and taking 12 back splits that run again.
  ASSERT_TRUE(ctx.run(Access::transport(session)->close()).has_value());
  EXPECT_FALSE(submit(12).has_value());
  EXPECT_EQ(ids.range_count(), 4u);
  EXPECT_FALSE(ids.contains(12));
  EXPECT_FALSE(session.operation_frames().contains_operation(12));
}

}  // namespace
}  // namespace qorv::test
