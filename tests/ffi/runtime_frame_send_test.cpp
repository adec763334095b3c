// The runtime-frame send on the server side, with a server session built over a registered
// session transport and stored under handles the way the server exports store them: routing by
// handle kind, the terminal reply a RESULT_DROP_REASON through an operation handle records (and
// the handle freed once its end is also reported), a handle swept while the send ran, and a
// session whose role differs from its connection's.
#include "ffi/runtime_frame_send.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "core/control.hpp"
#include "ffi/handle_store.hpp"
#include "ffi/role_objects.hpp"
#include "ffi/transport_runtime.hpp"
#include "qorv/qorv.h"
#include "runtime/server/server_test_support.hpp"

namespace qorv::ffi {
namespace {

using runtime::Bytes;
using test::server::kSid;
using test::server::record_bytes;

std::string text(const QorvFfiStatus& s) {
  return "{" + std::to_string(s.code) + ", " + std::to_string(s.family) + ", " +
         std::to_string(s.value) + ", " + std::to_string(s.detail) + "}";
}

Bytes drop_reason(std::uint64_t operation_id) {
  ResultDropReasonMetadata drop;
  drop.operation_id = operation_id;
  drop.drop_reason_code = 3;
  return record_bytes(drop);
}

QorvRuntimeFrameSendRequest send_request(QorvHandle handle, MessageType type, const Bytes& payload,
                                         std::uint32_t frame_id = 0) {
  QorvRuntimeFrameSendRequest r{};
  r.handle = handle;
  r.message_type = to_u8(type);
  r.frame_id = frame_id;
  r.payload = payload.data();
  r.payload_len = static_cast<std::uint32_t>(payload.size());
  return r;
}

class ServerFrameSendTest : public ::testing::Test {
 protected:
  ServerFrameSendTest() {
    (void)transport_runtime();
    auto [near, far] = test::MemoryTransport::make_pair();
    server_end_ = near->end();
    connection_.emplace(std::move(near), runtime::ConnectionSide::Server);
    client_ = std::make_unique<test::ScriptedPeer>(ctx_, std::move(far));
    auto transport = ctx_.run(connection_->register_session(kSid));
    EXPECT_TRUE(transport.has_value());
    auto owner = std::make_shared<int>(0);
    auto cell = std::make_shared<ServerSessionCell>(
        owner, test::server::make_session(
                   std::unique_ptr<runtime::FramedTransport>(std::move(*transport))));

    FrameSubmitMetadata submit;
    submit.operation_id = 7;
    auto event = cell->session.decode_server_event(
        test::make_frame(MessageType::FrameSubmit, record_bytes(submit), {1}, kSid, 70));
    EXPECT_TRUE(event.has_value());
    auto operation = runtime::QorvServerOperation::from_event(
        std::get<runtime::QorvServerEvent::Operation>(std::move(event->value)));

    auto store = handle_store();
    EXPECT_TRUE(
        is_ok(store->insert(server_connection_, ConnectionResource{QorvFfiRole::Server, owner})));
    EXPECT_TRUE(is_ok(insert_session(*store, session_, cell, server_connection_)));
    operation_ = make_handle(QORV_HANDLE_OPERATION, store->next_handle_id(QORV_HANDLE_OPERATION),
                             session_.generation);
    EXPECT_TRUE(is_ok(store->insert(
        operation_, OperationResource{7, session_, 70,
                                      std::const_pointer_cast<void>(
                                          std::static_pointer_cast<const void>(operation))})));
  }
  ~ServerFrameSendTest() override {
    (void)handle_store()->close_connection(server_connection_);
    client_.reset();
  }

  static bool resolves(const QorvHandle& h) {
    return handle_store()->resolve(h, h.kind) != nullptr;
  }

  test::TwoThreadContext ctx_;
  std::shared_ptr<test::MemoryEnd> server_end_;
  std::optional<runtime::MultiplexedConnection> connection_;
  std::unique_ptr<test::ScriptedPeer> client_;
  const QorvHandle server_connection_ = make_handle(QORV_HANDLE_CONNECTION, 50, 1);
  const QorvHandle session_ = make_handle(QORV_HANDLE_SESSION, 60, 1);
  QorvHandle operation_{};
};

// A drop reason through the operation handle is the operation's terminal reply: the handle goes
// once the event wait has also reported the operation's end. Through the session handle the
// server's sender refuses it, and nothing is recorded.
TEST_F(ServerFrameSendTest, DropReasonThroughTheOperationHandleFreesItOnceItsEndIsReported) {
  const Bytes payload = drop_reason(7);
  EXPECT_EQ(
      text(qorv_runtime_frame_send(send_request(session_, MessageType::ResultDropReason, payload))),
      text(make_status(3, 4, 0, 105)));
  EXPECT_TRUE(handle_store()->replied_operations().empty());

  EXPECT_EQ(text(qorv_runtime_frame_send(
                send_request(operation_, MessageType::ResultDropReason, payload))),
            text(status_ok()));
  const auto sent = client_->expect(MessageType::ResultDropReason);
  EXPECT_EQ(sent.header.session_id, kSid);
  EXPECT_TRUE(resolves(operation_)) << "its end is not reported yet";
  EXPECT_TRUE(handle_store()->record_operation_end_reported(session_, operation_));
  EXPECT_FALSE(resolves(operation_));
}

// The send succeeded on the wire while another thread freed the handles: nothing is left to
// record, and the send is still a success.
TEST_F(ServerFrameSendTest, DropReasonSucceedsWhenItsHandleWasSweptWhileItWasSent) {
  const Bytes payload = drop_reason(7);
  server_end_->hold_writes();
  auto sending = std::async(std::launch::async, [&] {
    return qorv_runtime_frame_send(
        send_request(operation_, MessageType::ResultDropReason, payload));
  });
  ASSERT_TRUE(server_end_->wait_held_writes(1, std::chrono::seconds(20)));
  EXPECT_TRUE(is_ok(handle_store()->close_session(session_)));
  server_end_->release_writes();
  EXPECT_EQ(text(sending.get()), text(status_ok()));
  client_->expect(MessageType::ResultDropReason);
  EXPECT_FALSE(resolves(operation_));
}

// RESULT_HINT is the server's to send: on a server session it goes out with frame id 0.
TEST_F(ServerFrameSendTest, ResultHintGoesOutOnAServerSession) {
  const Bytes hint(16, 0);
  EXPECT_EQ(text(qorv_runtime_frame_send(send_request(session_, MessageType::ResultHint, hint, 9))),
            text(status_ok()));
  const auto sent = client_->expect(MessageType::ResultHint);
  EXPECT_EQ(sent.header.frame_id, 0u);
}

// A session whose role differs from its connection's names nothing the call can send on.
TEST_F(ServerFrameSendTest, SessionOfTheOtherRoleIsABadHandle) {
  const QorvHandle odd = make_handle(QORV_HANDLE_SESSION, 61, 1);
  {
    auto store = handle_store();
    ASSERT_TRUE(
        is_ok(store->insert(odd, SessionResource{QorvFfiRole::Client, std::make_shared<int>(0),
                                                 server_connection_, kSid})));
  }
  ControlRequestMetadata cancel;
  cancel.operation_id = 7;
  EXPECT_EQ(
      text(qorv_runtime_frame_send(send_request(odd, MessageType::Cancel, record_bytes(cancel)))),
      text(handle_status(QORV_HANDLE_SESSION)));
  EXPECT_TRUE(client_->nothing_within(std::chrono::milliseconds(50)));
}

// Every control, object and cache type has its rule; everything else is refused by one status.
TEST(RuntimeFramePayloadTest, OnlyControlObjectAndCacheMessagesPass) {
  const QorvFfiStatus preview =
      from_core_error(QorvError::invalid_protocol_combination("runtime frame send requires"));
  for (std::uint8_t type = 1; type <= 73; ++type) {
    if (!is_valid_message_type(type)) continue;
    const QorvFfiStatus s = validate_runtime_frame_payload(type, {});
    const bool sendable = (type >= 22 && type <= 24) || type >= 48;
    SCOPED_TRACE(static_cast<int>(type));
    if (sendable) {
      // An empty payload fails its record's length check (or the delta payload check), never
      // the refusal of the type.
      EXPECT_NE(text(s), text(status_ok()));
      EXPECT_TRUE(s.code == 1 || type == 68 || type == 69) << text(s);
    } else {
      EXPECT_EQ(text(s), text(preview));
    }
  }
}

}  // namespace
}  // namespace qorv::ffi
