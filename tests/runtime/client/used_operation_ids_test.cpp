// The client's record of used operation ids: answered operations leave their ids in one range,
// and every used id is still refused on reuse.
#include <gtest/gtest.h>

#include "client_fixture.hpp"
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

}  // namespace
}  // namespace qorv::test
