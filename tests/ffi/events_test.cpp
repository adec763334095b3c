// Event records built from role events against sessions and operations placed straight into the
// process-wide handle store: every byte of a packet and a lifecycle record, and how operation
// handles are found, made and freed as events are delivered.
#include "ffi/events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ffi/ffi_test_support.hpp"
#include "ffi/handle_store.hpp"
#include "ffi/role_objects.hpp"

namespace qorv::ffi {
namespace {

using runtime::QorvRuntimeEvent;
using runtime::QorvRuntimeEventContext;
using runtime::QorvRuntimeEventTail;
using testing::val;

std::vector<std::uint8_t> buffer_bytes(const QorvOwnedBuffer& b) {
  auto store = handle_store();
  auto buffer = store->get<BufferResource>(b.handle, QORV_HANDLE_BUFFER);
  if (!buffer) return {};
  return (*buffer)->bytes;
}

class EventRecordTest : public ::testing::TestWithParam<QorvFfiRole> {
 protected:
  void SetUp() override {
    role = GetParam();
    ASSERT_NO_FATAL_FAILURE(stored.enter(role, 0x55));
    connection = stored.connection;
    session = stored.session;
  }
  void TearDown() override { stored.close(); }

  QorvHandle add_operation(std::uint64_t operation_id, std::uint32_t frame_id, bool server) {
    std::shared_ptr<void> op;
    if (server) {
      op = std::make_shared<runtime::QorvServerOperation>(QorvRuntimeEvent{}, operation_id,
                                                          frame_id);
    }
    QorvHandle h{};
    stored.add_operation(operation_id, frame_id, std::move(op), &h);
    return h;
  }

  bool alive(const QorvHandle& h) { return handle_store()->resolve(h, h.kind) != nullptr; }

  static QorvRuntimeEventContext context(MessageType type, std::uint32_t frame_id) {
    QorvRuntimeEventContext c;
    c.trace_id = 0x1122334455667788;
    c.flags = 0x21;
    c.session_id = 77;
    c.frame_id = frame_id;
    c.header_word = 0xCAFEF00D;
    c.version = 1;
    c.wire_format = 0;
    c.message_type = static_cast<std::uint8_t>(type);
    return c;
  }

  QorvFfiRole role{};
  testing::StoredSession stored;
  QorvHandle connection{};
  QorvHandle session{};
};

std::string role_name(const ::testing::TestParamInfo<QorvFfiRole>& info) {
  return info.param == QorvFfiRole::Client ? "Client" : "Server";
}

INSTANTIATE_TEST_SUITE_P(BothRoles, EventRecordTest,
                         ::testing::Values(QorvFfiRole::Client, QorvFfiRole::Server), role_name);

TEST(EventKindTest, MessageTypesMapToTheirKinds) {
  struct Case {
    std::uint8_t type;
    std::uint32_t kind;
  };
  const Case cases[] = {{9, 4},   {16, 5},  {18, 6},  {19, 7},  {64, 7},  {23, 8},  {17, 9},
                        {48, 9},  {55, 9},  {57, 9},  {63, 9},  {72, 9},  {73, 9},  {24, 11},
                        {56, 12}, {0, 13},  {8, 13},  {10, 13}, {15, 13}, {20, 13}, {22, 13},
                        {25, 13}, {47, 13}, {65, 13}, {71, 13}, {74, 13}, {255, 13}};
  for (const auto& c : cases) {
    EXPECT_EQ(event_kind_for(c.type), c.kind) << "message type " << int{c.type};
  }
}

// A PARTIAL_RESULT for a known operation: every byte of the record.
TEST_P(EventRecordTest, PacketRecordCarriesHeaderHandlesPayloadAndIds) {
  const QorvHandle op = add_operation(0xABCDEF, 5, role == QorvFfiRole::Server);
  PartialResultMetadata partial;
  partial.operation_id = 0xABCDEF;
  partial.body_len = 3;
  QorvRuntimeEvent event{QorvRuntimeEventTail::body({1, 2, 3}), partial,
                         context(MessageType::PartialResult, 5)};
  auto expected_payload = event.to_payload();
  ASSERT_TRUE(expected_payload.has_value());

  auto record = build_packet_record(role, std::move(event), session, connection);
  ASSERT_TRUE(record.has_value());
  const QorvEventRecord& r = *record;
  EXPECT_EQ(val(r.event_kind), 12u);
  EXPECT_EQ(val(r.has_header), 1);
  EXPECT_EQ(val(r.version), 1);
  EXPECT_EQ(val(r.wire_format), 0);
  EXPECT_EQ(val(r.message_type), 56);
  EXPECT_EQ(val(r.flags), 0x21u);
  EXPECT_EQ(val(r.header_session_id), 77u);
  EXPECT_EQ(val(r.header_frame_id), 5u);
  EXPECT_EQ(val(r.header_word), 0xCAFEF00Du);
  EXPECT_EQ(val(r.trace_id), 0x1122334455667788u);
  EXPECT_TRUE(r.connection == connection);  // as stored, check word included
  EXPECT_TRUE(r.session == session);
  EXPECT_TRUE(r.operation == op);
  EXPECT_EQ(val(r.payload.handle.kind), 5u);
  EXPECT_EQ(val(r.payload.len), expected_payload->size());
  EXPECT_EQ(buffer_bytes(r.payload), *expected_payload);
  EXPECT_EQ(0, std::memcmp(r.payload.data, expected_payload->data(), expected_payload->size()));
  const std::uint8_t zeros[16] = {};
  EXPECT_EQ(0, std::memcmp(r.reserved, zeros, sizeof zeros));
  EXPECT_EQ(val(r.connection_id), connection.id);
  EXPECT_EQ(val(r.session_id), 77u);
  EXPECT_EQ(val(r.operation_id), 0xABCDEFu);
  EXPECT_EQ(val(r.frame_id), 5u);
  EXPECT_TRUE(alive(op));  // a partial result frees nothing
  handle_store()->remove(r.payload.handle, QORV_HANDLE_BUFFER);
}

// An event that names an operation id with no handle of this session fails; a session handle
// passed with another check word owns no operations.
TEST_P(EventRecordTest, OperationOfAnotherSessionHandleIsNotFound) {
  add_operation(42, 7, role == QorvFfiRole::Server);
  ControlRequestMetadata cancel;
  cancel.operation_id = 42;
  QorvHandle other_check = session;
  other_check.check = 9;
  auto record = build_packet_record(
      role, QorvRuntimeEvent{{}, cancel, context(MessageType::Cancel, 0)}, other_check, connection);
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error(), make_status(2, 5, 0, 3));

  // Nothing matched by frame id either: no handle, no failure for an event kind that needs none.
  auto hint = build_packet_record(
      role, QorvRuntimeEvent{{}, {}, context(MessageType::FlowUpdate, 0)}, session, connection);
  ASSERT_TRUE(hint.has_value());
  EXPECT_EQ(val(hint->operation.kind), 0u);
  EXPECT_EQ(val(hint->payload.handle.kind), 0u);  // empty payload: all 28 bytes zero
  EXPECT_EQ(val(hint->payload.len), 0u);
}

TEST_P(EventRecordTest, LifecycleRecordHoldsTheStateInAOneByteBuffer) {
  const QorvHandle op = add_operation(91, 13, false);
  auto record = build_lifecycle_record(session, connection, 91, OperationState::Cancelled);
  ASSERT_TRUE(record.has_value());
  const QorvEventRecord& r = *record;
  EXPECT_EQ(val(r.event_kind), 14u);
  const std::uint8_t zeros[28] = {};
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<const std::uint8_t*>(&r) + 4, zeros, 28));
  EXPECT_EQ(val(r.payload.len), 1u);
  EXPECT_EQ(buffer_bytes(r.payload), std::vector<std::uint8_t>{5});
  EXPECT_TRUE(r.operation == op);
  EXPECT_EQ(val(r.session_id), 77u);
  EXPECT_EQ(val(r.operation_id), 91u);
  EXPECT_EQ(val(r.frame_id), 13u);
  EXPECT_TRUE(alive(op));
  handle_store()->remove(r.payload.handle, QORV_HANDLE_BUFFER);
}

class ServerEventRecordTest : public EventRecordTest {};
INSTANTIATE_TEST_SUITE_P(Server, ServerEventRecordTest, ::testing::Values(QorvFfiRole::Server),
                         role_name);

// A FRAME_SUBMIT makes an operation handle that keeps ids only; the submit's bytes go to the host.
TEST_P(ServerEventRecordTest, SubmitMakesAnOperationHandleThatKeepsNoBody) {
  FrameSubmitMetadata submit;
  submit.operation_id = 0x77;
  QorvRuntimeEvent event{QorvRuntimeEventTail::body(std::vector<std::uint8_t>(1000, 0xEE)), submit,
                         context(MessageType::FrameSubmit, 3)};
  auto record = build_packet_record(role, std::move(event), session, connection);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(val(record->event_kind), 5u);
  EXPECT_EQ(val(record->operation.kind), 3u);
  EXPECT_EQ(val(record->operation.generation), session.generation);
  EXPECT_EQ(val(record->operation.check), 0u);
  EXPECT_EQ(val(record->operation_id), 0x77u);
  EXPECT_EQ(val(record->payload.len), 72u + 1000u);
  {
    auto store = handle_store();
    auto op = store->get<OperationResource>(record->operation, QORV_HANDLE_OPERATION);
    ASSERT_TRUE(op.has_value());
    EXPECT_EQ((*op)->wire_operation_id, 0x77u);
    EXPECT_EQ((*op)->frame_id, 3u);
    auto server_op =
        std::static_pointer_cast<const runtime::QorvServerOperation>((*op)->server_operation);
    EXPECT_EQ(server_op->operation_id(), 0x77u);
    EXPECT_EQ(server_op->session_id(), 77u);
    EXPECT_TRUE(server_op->event().tail.first().empty());
    EXPECT_TRUE(server_op->event().metadata.is_none());
  }
  handle_store()->remove(record->payload.handle, QORV_HANDLE_BUFFER);
}

// The handle goes once both its end was reported and a terminal reply recorded, in either order;
// a lifecycle record built second carries an all-zero handle but still the ids.
TEST_P(ServerEventRecordTest, OperationHandleGoesAfterLifecycleAndTerminalReplyInEitherOrder) {
  const QorvHandle reply_first = add_operation(1, 11, true);
  const QorvHandle end_first = add_operation(2, 12, true);

  ASSERT_EQ(handle_store()->record_terminal_operation_reply(session, reply_first), status_ok());
  EXPECT_TRUE(alive(reply_first));
  auto r1 = build_lifecycle_record(session, connection, 1, OperationState::Completed);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(val(r1->operation.kind), 0u);
  EXPECT_EQ(val(r1->operation_id), 1u);
  EXPECT_EQ(val(r1->frame_id), 11u);
  EXPECT_FALSE(alive(reply_first));

  auto r2 = build_lifecycle_record(session, connection, 2, OperationState::Cancelled);
  ASSERT_TRUE(r2.has_value());
  EXPECT_TRUE(r2->operation == end_first);
  EXPECT_TRUE(alive(end_first));
  ASSERT_EQ(handle_store()->record_terminal_operation_reply(session, end_first), status_ok());
  EXPECT_FALSE(alive(end_first));
  handle_store()->remove(r1->payload.handle, QORV_HANDLE_BUFFER);
  handle_store()->remove(r2->payload.handle, QORV_HANDLE_BUFFER);
}

// A session or connection closed by another thread while its wait ran: the submit's record fails
// and leaves no operation entry behind, which no sweep could reach once its owners are gone.
TEST_P(ServerEventRecordTest, SubmitForAClosedSessionOrConnectionMakesNoOperation) {
  auto submit_event = [] {
    FrameSubmitMetadata submit;
    submit.operation_id = 0x99;
    return QorvRuntimeEvent{{}, submit, context(MessageType::FrameSubmit, 1)};
  };
  auto operations = [] {
    auto store = handle_store();
    std::size_t n = 0;
    for (const auto& [key, entry] : store->entries()) n += key.kind == QORV_HANDLE_OPERATION;
    return n;
  };
  const std::size_t before = operations();
  QorvHandle other_connection = connection;
  other_connection.id += 1'000'000;  // a connection handle that resolves to nothing
  auto gone_connection = build_packet_record(role, submit_event(), session, other_connection);
  ASSERT_FALSE(gone_connection.has_value());
  EXPECT_EQ(gone_connection.error(), make_status(2, 5, 0, 1));

  ASSERT_EQ(handle_store()->close_session(session), status_ok());
  auto gone_session = build_packet_record(role, submit_event(), session, connection);
  ASSERT_FALSE(gone_session.has_value());
  EXPECT_EQ(gone_session.error(), make_status(2, 5, 0, 2));
  EXPECT_EQ(operations(), before);
}

TEST_P(ServerEventRecordTest, DeadlineBeforeItsSubmitGetsNoOperationHandle) {
  SchedulingMetadata deadline;
  deadline.operation_id = 500;
  deadline.deadline_unix_ms = 1;
  auto record = build_packet_record(
      role, QorvRuntimeEvent{{}, deadline, context(MessageType::Deadline, 0)}, session, connection);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(val(record->operation.kind), 0u);
  EXPECT_EQ(val(record->operation_id), 500u);
  handle_store()->remove(record->payload.handle, QORV_HANDLE_BUFFER);
}

class ClientEventRecordTest : public EventRecordTest {};
INSTANTIATE_TEST_SUITE_P(Client, ClientEventRecordTest, ::testing::Values(QorvFfiRole::Client),
                         role_name);

// A RESULT_PUSH (no operation id in its record) finds its operation by frame id, takes the
// operation's id, and frees the handle; a second result for it then has no handle to go to.
TEST_P(ClientEventRecordTest, ResultFoundByFrameIdFreesTheHandle) {
  const QorvHandle op = add_operation(0x5150, 9, false);
  ResultPushMetadata result;
  auto record = build_packet_record(
      role, QorvRuntimeEvent{{}, result, context(MessageType::ResultPush, 9)}, session, connection);
  ASSERT_TRUE(record.has_value()) << record.error().detail;
  EXPECT_EQ(val(record->event_kind), 6u);
  EXPECT_TRUE(record->operation == op);
  EXPECT_EQ(val(record->operation_id), 0x5150u);
  EXPECT_FALSE(alive(op));
  handle_store()->remove(record->payload.handle, QORV_HANDLE_BUFFER);

  auto again = build_packet_record(
      role, QorvRuntimeEvent{{}, result, context(MessageType::ResultPush, 9)}, session, connection);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), make_status(2, 5, 0, 3));
}

TEST_P(ClientEventRecordTest, LifecycleOfAClientOperationLeavesItsHandle) {
  const QorvHandle op = add_operation(3, 4, false);
  ASSERT_EQ(handle_store()->record_terminal_operation_reply(session, op), status_ok());
  auto record = build_lifecycle_record(session, connection, 3, OperationState::Cancelled);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->operation == op);
  EXPECT_TRUE(alive(op));
  handle_store()->remove(record->payload.handle, QORV_HANDLE_BUFFER);
}

// An event the session gave up after its caller had stopped waiting goes back to the front of the
// session's undelivered events, ahead of any kept before it, so the next wait returns it first.
TEST(UndeliveredEventTest, EventTakenAfterTheCallerGaveUpIsKeptForTheNextWait) {
  using namespace std::chrono_literals;
  auto cell = std::make_shared<ServerSessionCell>(nullptr, runtime::QorvServerSession());
  cell->undelivered.push_back(runtime::QorvServerEvent{runtime::ServerLifecycleEvent{1, {}}});
  using Held = HeldEvent<ServerSessionCell, runtime::QorvServerEvent>;
  // The session hands its event over only after the caller's 100 ms (plus its one-second grace)
  // have passed, and ignores the cancellation the caller sends as it leaves.
  auto late_event = [cell]() -> runtime::Task<runtime::Result<Held>> {
    auto guard = co_await cell->lock.lock();
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, 1600ms);
    co_await timer.async_wait(boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                                  boost::asio::use_awaitable));
    co_return Held(std::move(guard), cell,
                   runtime::QorvServerEvent{runtime::ServerLifecycleEvent{2, {}}});
  };
  auto r = run_async_mapped(transport_runtime(), late_event, 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), make_status(5, 4, 0, 1));
  // The task hands the event to nobody, then keeps it and releases the lock.
  auto guard = run_async_mapped(
      transport_runtime(),
      [cell]() -> runtime::Task<runtime::Result<std::size_t>> {
        auto g = co_await cell->lock.lock();
        co_return cell->undelivered.size();
      },
      5000);
  ASSERT_TRUE(guard.has_value());
  ASSERT_EQ(*guard, 2u);
  auto first = std::get<runtime::ServerLifecycleEvent>(cell->undelivered.front().value);
  EXPECT_EQ(first.operation_id, 2u);
  transport_runtime_shutdown();
}

// A thread keeps the session its last wait resolved, but never past the session's removal: a wait
// on a closed session is refused and takes nothing, even while the session's object lives on.
TEST(EventWaitTest, WaitOnASessionClosedSinceTheLastWaitTakesNothing) {
  auto cell = std::make_shared<ServerSessionCell>(nullptr, runtime::QorvServerSession());
  for (std::uint64_t id : {1, 2}) {
    cell->undelivered.push_back(runtime::QorvServerEvent{runtime::ServerLifecycleEvent{id, {}}});
  }
  testing::StoredSession stored;
  stored.connection = make_handle(QORV_HANDLE_CONNECTION, 8'100'001, 3);
  stored.session = make_handle(QORV_HANDLE_SESSION, 8'100'001, 4);
  {
    auto store = handle_store();
    ASSERT_EQ(store->insert(stored.connection, ConnectionResource{QorvFfiRole::Server, nullptr}),
              status_ok());
    ASSERT_EQ(store->insert(stored.session,
                            SessionResource{QorvFfiRole::Server, cell, stored.connection, 77}),
              status_ok());
  }
  QorvAwaitEventsRequest request{};
  request.session = stored.session;
  request.max_events = 1;
  request.timeout_ms = 5000;
  QorvEventRecord event{};
  std::uint32_t count = 0;
  EXPECT_STATUS(await_events(QorvFfiRole::Server, request, &event, 1, &count), 0, 0, 0, 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(event.operation_id, 1u);
  EXPECT_EQ(process_buffers().remove(event.payload.handle), status_ok());

  ASSERT_EQ(handle_store()->close_session(stored.session), status_ok());
  EXPECT_STATUS(await_events(QorvFfiRole::Server, request, &event, 1, &count), 2, 5, 0, 2);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(cell->undelivered.size(), 1u);
  stored.close();
  transport_runtime_shutdown();
}

}  // namespace
}  // namespace qorv::ffi
