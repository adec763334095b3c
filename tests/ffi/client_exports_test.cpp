// The client exports over the in-memory transport pair with a scripted server, where a test must
// reach inside: a handle swept by another thread while a close waited for its acknowledgement,
// and submits whose time-out fires after and before their frame was queued.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "ffi/handle_store.hpp"
#include "ffi/role_objects.hpp"
#include "ffi/transport_runtime.hpp"
#include "ffi/transport_store.hpp"
#include "qorv/qorv.h"
#include "runtime/client/client_fixture.hpp"
#include "support/memory_transport.hpp"
#include "support/scripted_peer.hpp"

namespace qorv::ffi {
namespace {

using test::accepted_ack;
using test::close_ack_frame;
using test::hello_ack_frame;
using test::open_ack_frame;

std::string text(const QorvFfiStatus& s) {
  return "{" + std::to_string(s.code) + ", " + std::to_string(s.family) + ", " +
         std::to_string(s.value) + ", " + std::to_string(s.detail) + "}";
}

class ClientExportsTest : public ::testing::Test {
 protected:
  ClientExportsTest() {
    auto rt = transport_runtime();
    auto pair = test::MemoryTransport::make_pair();
    client_end_ = pair.first->end();
    auto shared = wrap_connection(rt, std::move(pair.first), 1 << 20);
    auto transport = insert_resource(kKindTransportConnection, shared, rt->epoch());
    EXPECT_TRUE(transport.has_value());
    peer_ = std::make_unique<test::ScriptedPeer>(ctx_, std::move(pair.second));
    QorvClientConnectRequest request{};
    request.id = 1;
    request.generation = 1;
    request.transport = *transport;
    EXPECT_EQ(text(qorv_client_connect(request, &connection_)), text(status_ok()));
  }
  ~ClientExportsTest() override {
    (void)handle_store()->close_connection(connection_);
    peer_.reset();
  }

  // Opens {2, handle_id, 1}, granted as session `session_id`, the server answering at once.
  QorvHandle open(std::uint64_t handle_id, std::uint32_t session_id) {
    peer_->set_responder([session_id](const runtime::RuntimePacket& f)
                             -> std::optional<std::vector<runtime::RuntimePacket>> {
      if (f.header.message_type == MessageType::ClientHello) return std::vector{hello_ack_frame()};
      if (f.header.message_type == MessageType::SessionOpen) {
        return std::vector{open_ack_frame(accepted_ack(session_id))};
      }
      return std::nullopt;
    });
    QorvSessionOpenRequest request{};
    request.connection = connection_;
    request.session_handle_id = handle_id;
    request.session_handle_generation = 1;
    request.session_priority_class = 1;
    request.requested_in_flight_limit = 4;
    QorvHandle session{};
    EXPECT_EQ(text(qorv_client_open_session(request, &session)), text(status_ok()));
    peer_->set_responder(nullptr);
    return session;
  }

  QorvFfiStatus submit(QorvHandle session, std::uint64_t operation_id, std::uint32_t frame_id,
                       QorvHandle* out) {
    std::uint8_t frame[72] = {};
    for (int i = 0; i < 8; ++i) frame[40 + i] = static_cast<std::uint8_t>(operation_id >> (8 * i));
    QorvSubmitRequest request{};
    request.session = session;
    request.operation_id = operation_id;
    request.frame_id = frame_id;
    request.frame = frame;
    request.frame_len = sizeof frame;
    return qorv_client_submit(request, out);
  }

  static bool has_operation(QorvHandle session, std::uint64_t operation_id) {
    return handle_store()->has_session_operation(session, operation_id);
  }

  test::TwoThreadContext ctx_;
  std::shared_ptr<test::MemoryEnd> client_end_;
  std::unique_ptr<test::ScriptedPeer> peer_;
  QorvHandle connection_{};
};

// The close went through on the wire; that another thread freed the handles meanwhile leaves
// nothing to free, and is no failure of the close.
TEST_F(ClientExportsTest, CloseSucceedsWhenItsHandleWasSweptWhileItWaited) {
  const QorvHandle session = open(10, 3);
  auto closing = std::async(std::launch::async, [session] { return qorv_client_close(session); });
  const auto close = peer_->expect(MessageType::SessionClose);
  EXPECT_EQ(close.header.session_id, 3u);
  EXPECT_EQ(text(handle_store()->close_connection(connection_)), text(status_ok()));
  ASSERT_TRUE(peer_->send(close_ack_frame(3, 2)).has_value());
  EXPECT_EQ(text(closing.get()), text(status_ok()));
  EXPECT_EQ(text(qorv_client_close(session)), text(handle_status(2)));
}

// A submit whose frame was queued when its time-out fired keeps its operation handle: the frame
// still goes out and its result must find the handle. One that timed out waiting for the session
// (nothing queued) leaves no handle. Both wait out the fixed 30,000 ms.
TEST_F(ClientExportsTest, SubmitTimedOutKeepsItsHandleOnlyWhenItsFrameWasQueued) {
  const QorvHandle queued_session = open(20, 4);
  const QorvHandle blocked_session = open(21, 5);

  // The second session is busy: another call holds its lock for the whole wait.
  std::shared_ptr<ClientSessionCell> cell;
  {
    auto store = handle_store();
    auto resolved = resolve_client_session(*store, blocked_session);
    ASSERT_TRUE(resolved.has_value());
    cell = *resolved;
  }
  auto guard = ctx_.run(cell->lock.lock());

  client_end_->hold_writes();
  QorvHandle queued_operation{};
  QorvHandle blocked_operation{};
  auto queued = std::async(std::launch::async,
                           [&] { return submit(queued_session, 7, 1, &queued_operation); });
  auto blocked = std::async(std::launch::async,
                            [&] { return submit(blocked_session, 8, 1, &blocked_operation); });
  ASSERT_TRUE(client_end_->wait_held_writes(1, std::chrono::seconds(20)));
  EXPECT_EQ(text(queued.get()), text(kStatusTimedOut));
  EXPECT_EQ(text(blocked.get()), text(kStatusTimedOut));
  EXPECT_TRUE(has_operation(queued_session, 7));
  EXPECT_EQ(queued_operation.kind, 3u);  // written with the time-out, so the host knows it
  EXPECT_TRUE(handle_store()->resolve(queued_operation, 3) != nullptr);
  EXPECT_FALSE(has_operation(blocked_session, 8));
  EXPECT_EQ(blocked_operation.kind, 0u);

  guard.unlock();
  client_end_->release_writes();
  const auto sent = peer_->expect(MessageType::FrameSubmit, std::chrono::seconds(20));
  EXPECT_EQ(sent.header.session_id, 4u);
  EXPECT_TRUE(peer_->nothing_within(std::chrono::milliseconds(100)));  // the blocked one never
}

}  // namespace
}  // namespace qorv::ffi
