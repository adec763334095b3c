// A server session answering its client's SESSION_CLOSE with each allocation refused in turn: a
// refused run leaves the session as it was, the client's close still pending, its lifecycle still
// closing and its transport held, so that the retry answers it; the client receives exactly one
// SESSION_CLOSE_ACK, the one of the run that went through.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "ffi_faults/failing_allocator.hpp"
#include "runtime/server/server_test_support.hpp"

namespace qorv::test::server {
namespace {

struct CloseRun {
  std::optional<runtime::Result<void>> result;  // none when the close threw
  bool threw = false;
  bool refused = false;

  std::string text() const {
    if (threw) return "threw";
    return result->has_value() ? "closed" : result->error().message();
  }
};

// The session's close, run to its end on this thread with the allocation after `allowed` refused
// (the connection's driver answers from its own threads, which allocate as always).
CloseRun close_here(runtime::QorvServerSession& session, std::size_t allowed) {
  boost::asio::io_context context(1);
  CloseRun run;
  {
    FailingAllocations armed(allowed);
    try {
      boost::asio::co_spawn(context, session.close_in_place(),
                            [&run](std::exception_ptr error, runtime::Result<void> result) {
                              if (error) {
                                run.threw = true;
                              } else {
                                run.result = std::move(result);
                              }
                            });
      context.run();
    } catch (const std::bad_alloc&) {
      run.threw = true;
    }
    run.refused = armed.refused();
  }
  return run;
}

TEST(ServerCloseUnderRefusals, ARefusedCloseKeepsTheClientsCloseForTheRetry) {
  DriverHarness h;
  SessionCloseMetadata close;
  close.highest_operation_id = 12;
  ASSERT_TRUE(h.client->send(make_frame(MessageType::SessionClose, record_bytes(close), {}, kSid))
                  .has_value());
  ASSERT_TRUE(h.ctx.run(h.session.await_event()).has_value());
  ASSERT_EQ(h.session.pending_close(), std::optional<SessionCloseMetadata>(close));
  const ConnectionLifecycle before = h.session.lifecycle();
  ASSERT_EQ(before.state_of(kSid), SessionLifecycleState::Closing);

  std::size_t refused_runs = 0;
  for (;; ++refused_runs) {
    ASSERT_LT(refused_runs, 1000u) << "the close never ran through";
    const CloseRun run = close_here(h.session, refused_runs);
    if (run.result && run.result->has_value()) break;
    ASSERT_TRUE(run.refused) << run.text();
    EXPECT_TRUE(run.threw) << "allocation " << refused_runs << ": " << run.text();
    EXPECT_EQ(h.session.pending_close(), std::optional<SessionCloseMetadata>(close))
        << "allocation " << refused_runs;
    EXPECT_TRUE(h.session.lifecycle() == before) << "allocation " << refused_runs;
    EXPECT_TRUE(h.session.has_transport()) << "allocation " << refused_runs;
    if (::testing::Test::HasFailure()) return;
  }
  // The session's first close records its id as closed, which takes memory: some run was refused.
  EXPECT_GT(refused_runs, 0u);

  auto ack_frame = h.client->expect(MessageType::SessionCloseAck);
  EXPECT_EQ(ack_frame.header.session_id, kSid);
  auto ack = SessionCloseAckMetadata::parse(ack_frame.metadata);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->close_status, 2u);
  EXPECT_EQ(ack->highest_operation_id, 12u);
  EXPECT_TRUE(h.client->nothing_within(std::chrono::milliseconds(100)));
  EXPECT_FALSE(h.session.pending_close().has_value());
  EXPECT_EQ(h.session.lifecycle().state_of(kSid), SessionLifecycleState::Closed);
  EXPECT_FALSE(h.session.has_transport());
}

}  // namespace
}  // namespace qorv::test::server
