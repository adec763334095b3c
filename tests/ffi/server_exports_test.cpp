// The server's send and close exports over a session whose far end a scripted client plays: what
// reaches the client, the argument checks, and how a terminal reply frees the operation handle
// (after a result, after a drop, after a send that timed out once its frame was queued, the
// library's own drop for an expired operation among them), also when another thread swept the
// handles meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "ffi/ffi_test_support.hpp"
#include "ffi/handle_store.hpp"
#include "ffi/role_objects.hpp"
#include "ffi/transport_runtime.hpp"
#include "qorv/qorv.h"
#include "runtime/server/server_test_support.hpp"

namespace qorv::ffi {
namespace {

using runtime::QorvServerEvent;
using runtime::QorvServerOperation;
using runtime::RuntimeError;
using test::MemoryEnd;
using test::MemoryTransport;
using test::ScriptedPeer;
using test::TwoThreadContext;
using test::server::kSid;
using namespace std::chrono_literals;

using testing::status_text;

constexpr QorvHandle kConnection{1, 900, 1, 0};
constexpr QorvHandle kSession{2, 901, 1, 0};
constexpr QorvHandle kOperation{3, 902, 1, 0};
constexpr std::uint64_t kOpId = 7;
constexpr std::uint32_t kFrameId = 70;

runtime::RuntimePacket frame(MessageType type, runtime::Bytes meta, std::uint32_t fid) {
  return test::make_frame(type, std::move(meta), {}, kSid, fid);
}

// A server session registered with a server-side driver over a memory pair, entered in the handle
// store with its connection and one submitted operation, as the event wait would leave them.
class ServerExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [near, far] = MemoryTransport::make_pair();
    server_end_ = near->end();
    connection_.emplace(std::move(near), runtime::ConnectionSide::Server);
    client_ = std::make_unique<ScriptedPeer>(ctx_, std::move(far));
    auto transport = ctx_.run(connection_->register_session(kSid));
    ASSERT_TRUE(transport.has_value());
    auto owner = std::make_shared<int>(0);
    auto cell = std::make_shared<ServerSessionCell>(
        owner, test::server::make_session(
                   std::unique_ptr<runtime::FramedTransport>(std::move(*transport))));
    FrameSubmitMetadata submit;
    submit.operation_id = kOpId;
    auto event = cell->session.decode_server_event(
        frame(MessageType::FrameSubmit, test::server::record_bytes(submit), kFrameId));
    ASSERT_TRUE(event.has_value());
    auto op = QorvServerOperation::from_event(
        std::get<QorvServerEvent::Operation>(std::move(event->value)));
    cell_ = cell;
    auto store = handle_store();
    ASSERT_TRUE(is_ok(store->insert(kConnection, ConnectionResource{QorvFfiRole::Server, owner})));
    ASSERT_TRUE(is_ok(insert_session(*store, kSession, cell, kConnection)));
    ASSERT_TRUE(is_ok(store->insert(
        kOperation, OperationResource{kOpId, kSession, kFrameId,
                                      std::const_pointer_cast<QorvServerOperation>(op)})));
  }
  void TearDown() override {
    transport_runtime_shutdown();
    client_.reset();
  }

  bool operation_live() {
    return handle_store()->resolve(kOperation, QORV_HANDLE_OPERATION) != nullptr;
  }
  // The event wait handing the operation's end to the host.
  bool report_end() { return handle_store()->record_operation_end_reported(kSession, kOperation); }

  static std::vector<std::uint8_t> result_bytes(std::size_t body_len) {
    std::vector<std::uint8_t> data(64 + body_len, 0);
    for (std::size_t i = 64; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    return data;
  }
  static QorvDropStaleResultRequest drop_request() {
    QorvDropStaleResultRequest r{};
    r.operation = kOperation;
    r.operation_id = kOpId;
    r.drop_reason_code = 3;
    r.runtime_role = 2;
    return r;
  }

  TwoThreadContext ctx_;
  std::shared_ptr<MemoryEnd> server_end_;
  std::optional<runtime::MultiplexedConnection> connection_;
  std::unique_ptr<ScriptedPeer> client_;
  std::shared_ptr<ServerSessionCell> cell_;
};

TEST_F(ServerExportsTest, AResultReachesTheClientAndFreesTheHandleOnceItsEndWasReported) {
  const auto data = result_bytes(3);
  EXPECT_STATUS(qorv_server_send_result(kOperation, data.data(), 67), 0, 0, 0, 0);
  auto pushed = client_->expect(MessageType::ResultPush);
  EXPECT_EQ(pushed.header.session_id, kSid);
  EXPECT_EQ(pushed.header.frame_id, kFrameId);
  EXPECT_EQ(pushed.metadata, std::vector<std::uint8_t>(data.begin(), data.begin() + 64));
  EXPECT_EQ(pushed.body, std::vector<std::uint8_t>(data.begin() + 64, data.end()));
  // The reply is recorded: the handle goes when its lifecycle event is delivered.
  EXPECT_TRUE(operation_live());
  EXPECT_TRUE(report_end());
  EXPECT_FALSE(operation_live());
  EXPECT_STATUS(qorv_server_send_result(kOperation, data.data(), 67), 2, 5, 0, 3);
}

// A drop that went out is the operation's terminal reply: the handle is freed as after a result.
TEST_F(ServerExportsTest, ADropFreesTheHandleAsAResultDoes) {
  EXPECT_FALSE(report_end());  // the end first this time
  QorvAwaitEventResult out;
  std::memset(&out, 0xAA, sizeof out);
  const std::uint8_t diagnostics[] = {'o', 'l', 'd'};
  auto r = drop_request();
  r.diagnostics = diagnostics;
  r.diagnostics_len = 3;
  r.diagnostic_len = 3;
  EXPECT_STATUS(qorv_server_drop_stale_result(r, &out), 0, 0, 0, 0);
  EXPECT_STATUS(out.status, 0, 0, 0, 0);
  EXPECT_EQ(out.has_event, 0);
  EXPECT_EQ(out.padding[0], 0xAA);
  auto dropped = client_->expect(MessageType::ResultDropReason);
  EXPECT_EQ(dropped.header.frame_id, kFrameId);
  EXPECT_EQ(dropped.body, (std::vector<std::uint8_t>{'o', 'l', 'd'}));
  EXPECT_FALSE(operation_live());
}

// A partial result reaches the client and is no terminal reply.
TEST_F(ServerExportsTest, APartialResultKeepsTheHandle) {
  QorvPartialResultRequest r{};
  r.operation = kOperation;
  const std::uint8_t body[] = {9, 8};
  std::uint8_t meta[40] = {};
  meta[0] = static_cast<std::uint8_t>(kOpId);
  meta[32] = 2;  // body_len
  std::memcpy(r.metadata, meta, sizeof meta);
  r.body = body;
  r.body_len = 2;
  QorvAwaitEventResult out;
  std::memset(&out, 0xAA, sizeof out);
  EXPECT_STATUS(qorv_server_send_partial_result(r, &out), 0, 0, 0, 0);
  auto partial = client_->expect(MessageType::PartialResult);
  EXPECT_EQ(partial.body, (std::vector<std::uint8_t>{9, 8}));
  EXPECT_FALSE(report_end());
  EXPECT_TRUE(operation_live());
}

TEST_F(ServerExportsTest, ArgumentChecksComeFirstAndWriteTheirStatusIntoOut) {
  const auto data = result_bytes(0);
  EXPECT_STATUS(qorv_server_send_result(kOperation, nullptr, 64), 1, 0, 0, 1);
  EXPECT_STATUS(qorv_server_send_result(kOperation, data.data(), 63), 1, 0, 0, 148);
  EXPECT_STATUS(qorv_server_send_result(QorvHandle{3, 555, 1, 0}, data.data(), 64), 2, 5, 0, 3);

  QorvAwaitEventResult out;
  QorvPartialResultRequest partial{};
  partial.operation = kOperation;
  partial.metadata[0] = 8;  // another operation's id
  partial.metadata[32] = 1;
  std::memset(&out, 0xAA, sizeof out);
  EXPECT_STATUS(qorv_server_send_partial_result(partial, &out), 1, 0, 0, 133);
  EXPECT_STATUS(out.status, 1, 0, 0, 133);
  EXPECT_EQ(out.has_event, 0);
  EXPECT_EQ(out.event.event_kind, 0u);
  EXPECT_STATUS(qorv_server_send_partial_result(partial, nullptr), 1, 0, 0, 132);

  auto drop = drop_request();
  drop.operation_id = 8;
  EXPECT_STATUS(qorv_server_drop_stale_result(drop, &out), 1, 0, 0, 135);
  drop = drop_request();
  drop.runtime_role = 9;
  EXPECT_EQ(qorv_server_drop_stale_result(drop, &out).code, 4u);
  drop = drop_request();
  drop.drop_flags = 4;
  EXPECT_EQ(qorv_server_drop_stale_result(drop, &out).code, 4u);
  drop = drop_request();
  drop.drop_reason_code = 0;
  EXPECT_STATUS(qorv_server_drop_stale_result(drop, &out), 4, 5, 0, 0);
  EXPECT_STATUS(qorv_server_drop_stale_result(drop_request(), nullptr), 1, 0, 0, 134);
  // Nothing was sent.
  EXPECT_TRUE(client_->nothing_within(100ms));
  EXPECT_TRUE(operation_live());
}

// A send whose work succeeded while another thread closed the connection handle (sweeping the
// session and operation handles) has nothing left to free: success.
TEST_F(ServerExportsTest, ASendThatSucceededAfterItsHandlesWereSweptSucceeds) {
  server_end_->hold_writes();
  const auto data = result_bytes(1);
  auto sent = std::async(std::launch::async,
                         [&] { return qorv_server_send_result(kOperation, data.data(), 65); });
  ASSERT_TRUE(server_end_->wait_held_writes(1));
  EXPECT_STATUS(close_ffi_connection(kConnection), 0, 0, 0, 0);
  server_end_->release_writes();
  EXPECT_STATUS(sent.get(), 0, 0, 0, 0);
  client_->expect(MessageType::ResultPush);
  EXPECT_FALSE(operation_live());
}

// The same for a close whose acknowledgement went out after the handle was swept.
TEST_F(ServerExportsTest, ACloseThatSucceededAfterItsHandleWasSweptSucceeds) {
  SessionCloseMetadata close;
  ASSERT_TRUE(client_->send(frame(MessageType::SessionClose, test::server::record_bytes(close), 0))
                  .has_value());
  // The close request reaches the session through an event wait; here the session reads it.
  auto read = ctx_.run([](std::shared_ptr<ServerSessionCell> c) -> runtime::Task<bool> {
    auto event = co_await c->session.await_event();
    co_return event.has_value();
  }(cell_));
  ASSERT_TRUE(read);
  server_end_->hold_writes();
  auto closed = std::async(std::launch::async, [&] { return qorv_server_close(kSession); });
  ASSERT_TRUE(server_end_->wait_held_writes(1));
  EXPECT_STATUS(close_ffi_connection(kConnection), 0, 0, 0, 0);
  server_end_->release_writes();
  EXPECT_STATUS(closed.get(), 0, 0, 0, 0);
  client_->expect(MessageType::SessionCloseAck);
}

// A send that times out after its frame was queued: the frame goes out, so the terminal reply is
// recorded as on success and the handle does not outlive the operation. Runs the full 30 s limit.
TEST_F(ServerExportsTest, ASendThatTimedOutAfterQueuingRecordsItsReply) {
  server_end_->hold_writes();
  const auto data = result_bytes(1);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_STATUS(qorv_server_send_result(kOperation, data.data(), 65), 5, 4, 0, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 29s);
  server_end_->release_writes();
  client_->expect(MessageType::ResultPush);
  EXPECT_TRUE(report_end());
  EXPECT_FALSE(operation_live());
}

// The other terminal replies a host may stop waiting for: the library's own drop for an expired
// operation (a result's road) and a drop through the runtime-frame call.
enum class QueuedReply { ExpiredResultDrop, FrameSendDrop };

class ServerExportsTimeOutTest : public ServerExportsTest,
                                 public ::testing::WithParamInterface<QueuedReply> {
 protected:
  // The client's EXPIRE_AT for the operation, long past and asking for the library's drop, as the
  // session applies it when an event wait reads it.
  void expire_operation() {
    SchedulingMetadata expire;
    expire.operation_id = kOpId;
    expire.deadline_unix_ms = 1000;
    expire.scheduling_flags = 0x3;
    auto applied = cell_->session.decode_server_event(
        frame(MessageType::ExpireAt, test::server::record_bytes(expire), kFrameId));
    ASSERT_TRUE(applied.has_value());
  }
};

// The wait times out after the drop was queued: it goes out, so it is recorded as the terminal
// reply and the handle goes with the operation's end, as after a result. Runs the full 30 s limit.
TEST_P(ServerExportsTimeOutTest, ADropQueuedBeforeTheTimeOutIsRecorded) {
  std::vector<std::uint8_t> drop;
  if (GetParam() == QueuedReply::ExpiredResultDrop) {
    expire_operation();
  } else {
    ResultDropReasonMetadata record;
    record.operation_id = kOpId;
    record.drop_reason_code = 3;
    record.runtime_role = 2;
    drop = test::server::record_bytes(record);
  }
  server_end_->hold_writes();
  if (GetParam() == QueuedReply::ExpiredResultDrop) {
    const auto data = result_bytes(1);
    EXPECT_STATUS(qorv_server_send_result(kOperation, data.data(), 65), 5, 4, 0, 1);
  } else {
    QorvRuntimeFrameSendRequest r{};
    r.handle = kOperation;
    r.message_type = to_u8(MessageType::ResultDropReason);
    r.payload = drop.data();
    r.payload_len = static_cast<std::uint32_t>(drop.size());
    EXPECT_STATUS(qorv_runtime_frame_send(r), 5, 4, 0, 1);
  }
  server_end_->release_writes();
  client_->expect(MessageType::ResultDropReason);
  EXPECT_TRUE(report_end());
  EXPECT_FALSE(operation_live());
}

std::string road_name(const ::testing::TestParamInfo<QueuedReply>& road) {
  return road.param == QueuedReply::ExpiredResultDrop ? "ExpiredResultDrop" : "FrameSendDrop";
}

INSTANTIATE_TEST_SUITE_P(Roads, ServerExportsTimeOutTest,
                         ::testing::Values(QueuedReply::ExpiredResultDrop,
                                           QueuedReply::FrameSendDrop),
                         road_name);

}  // namespace
}  // namespace qorv::ffi
