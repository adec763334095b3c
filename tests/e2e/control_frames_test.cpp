// Every runtime control, object and cache frame each role may originate, sent over real QUIC and
// decoded by the other role into the event of its kind, with its operation bound where it has one.
#include <gtest/gtest.h>

#include <functional>

#include "e2e_fixture.hpp"

namespace qorv::test::e2e {
namespace {

using runtime::QorvRuntimeEvent;
using Kind = runtime::QorvRuntimeEventMetadataKind;
using M = MessageType;

// Encodes a fixed-size record. If encoding fails, the test fails, but the helper still returns
// empty bytes so the row runs to its own checks.
template <class R>
Bytes rec(const R& record) {
  auto fixed = record.to_bytes();
  EXPECT_TRUE(fixed.has_value());
  return fixed ? Bytes(fixed->begin(), fixed->end()) : Bytes{};
}
// Returns a copy of `a` with `tail` appended. Rows whose record announces trailing body, payload
// or diagnostic bytes use it.
Bytes with(Bytes a, const Bytes& tail) {
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

// One frame of the table: its type, the payload for the operation it is bound to (each row gets a
// freshly submitted operation), and the kind of record the receiver must decode.
struct Row {
  M type;
  // Builds the payload from the operation id submitted just before this row, so bound rows can
  // name that live operation.
  std::function<Bytes(std::uint64_t op)> payload;
  Kind kind;
  bool operation_bound = true;  // the server sends it through the operation's handle
};

// Ignores the operation id: the record is sent exactly as built, for frames that concern the
// session rather than one operation.
template <class R>
std::function<Bytes(std::uint64_t)> plain(R record) {
  return [record](std::uint64_t) { return rec(record); };
}
// Copies the record, stamps the row's operation id into it and appends `tail`, so each bound frame
// names the operation submitted for its row.
template <class R>
std::function<Bytes(std::uint64_t)> bound(R record, Bytes tail = {}) {
  return [record, tail](std::uint64_t op) {
    R r = record;
    r.operation_id = op;
    return with(rec(r), tail);
  };
}

// Lists the frames both roles may originate. The server-to-client test adds ResultHint, which only
// the server sends.
std::vector<Row> shared_rows() {
  // Sets a deadline ten minutes past now (600'000 ms), so the Deadline and ExpireAt rows carry a
  // time still ahead when decoded.
  const std::uint64_t future = runtime::current_unix_ms() + 600'000;
  CacheInvalidateMetadata invalidate;
  FlowUpdateMetadata flow;
  flow.scope_kind = FlowUpdateMetadata::scope_session;
  SchedulingMetadata priority;
  SchedulingMetadata deadline;
  deadline.deadline_unix_ms = future;
  PartialResultMetadata partial;
  // The two body bytes declared here match the {1, 2} tail that the PartialResult row appends.
  partial.body_len = 2;
  PressureMetadata backpressure;
  backpressure.pressure_level = 1;
  TraceContextMetadata trace;
  trace.trace_id = 0x77;
  trace.span_id = 2;
  ResultDropReasonMetadata drop;
  drop.drop_reason_code = 3;
  ObjectDeltaMetadata delta;
  delta.metadata_len = 1;
  // One metadata byte plus two payload bytes make three trailing bytes, matching the {1, 2, 3} and
  // {4, 5, 6} tails of the ObjectPatch and ObjectDelta rows.
  delta.payload_len = 2;
  RecoverableErrorMetadata recoverable;
  // One diagnostic byte matches the {9} tail of the ErrorRecoverable row.
  recoverable.diagnostic_len = 1;
  return {
      {M::CacheInvalidate, plain(invalidate), Kind::CacheInvalidate, false},
      {M::FlowUpdate, plain(flow), Kind::FlowUpdate, false},
      {M::Cancel, bound(ControlRequestMetadata{}), Kind::ControlRequest},
      {M::Abort, bound(ControlRequestMetadata{}), Kind::ControlRequest},
      {M::PriorityUpdate, bound(priority), Kind::Scheduling},
      {M::Deadline, bound(deadline), Kind::Scheduling},
      {M::ExpireAt, bound(deadline), Kind::Scheduling},
      {M::Supersede, bound(SupersedeMetadata{}), Kind::Supersede},
      {M::BudgetUpdate, bound(BudgetMetadata{}), Kind::Budget},
      {M::Progress, bound(ProgressMetadata{}), Kind::Progress},
      {M::PartialResult, bound(partial, {1, 2}), Kind::PartialResult},
      {M::Backpressure, plain(backpressure), Kind::Pressure, false},
      {M::CreditUpdate, plain(PressureMetadata{}), Kind::Pressure, false},
      {M::CapabilityNegotiation, plain(CapabilityMetadata{}), Kind::Capability, false},
      {M::DegradeProfile, plain(CapabilityMetadata{}), Kind::Capability, false},
      {M::RouteHint, bound(RouteHintMetadata{}), Kind::RouteHint},
      {M::ExecutionHint, bound(RouteHintMetadata{}), Kind::RouteHint},
      {M::TraceContext, plain(trace), Kind::TraceContext},
      {M::ResultDropReason, bound(drop), Kind::ResultDropReason},
      {M::ObjectDeclare, plain(ObjectDescriptorMetadata{}), Kind::ObjectDescriptor, false},
      {M::ObjectRef, bound(ObjectReferenceMetadata{}), Kind::ObjectReference},
      {M::ObjectRelease, bound(ObjectReleaseMetadata{}), Kind::ObjectRelease},
      {M::ObjectPatch,
       [delta](std::uint64_t) {
         return with(rec(delta), {1, 2, 3});
       },
       Kind::ObjectDelta, false},
      {M::ObjectDelta,
       [delta](std::uint64_t) {
         return with(rec(delta), {4, 5, 6});
       },
       Kind::ObjectDelta, false},
      {M::CacheReference, plain(CacheReferenceMetadata{}), Kind::CacheReference, false},
      {M::CacheMiss, plain(CacheMissMetadata{}), Kind::CacheMiss, false},
      {M::ErrorRecoverable, [recoverable](std::uint64_t) { return with(rec(recoverable), {9}); },
       Kind::RecoverableError, false},
      {M::RetryAfter, plain(RetryAfterMetadata{}), Kind::RetryAfter, false},
  };
}

// The metadata of an event the server took from the client.
const QorvRuntimeEvent* runtime_of(const QorvServerEvent& event) {
  // Operation and Runtime events both wrap a runtime event. Any other alternative gives nullptr,
  // which the test rejects.
  if (auto* op = std::get_if<QorvServerEvent::Operation>(&event.value)) return &op->event;
  if (auto* rt = std::get_if<QorvServerEvent::Runtime>(&event.value)) return &rt->event;
  return nullptr;
}

// The bool parameter chooses one shared run time (false) or separate run times for server and
// client (true).
class ControlFramesTest : public ::testing::TestWithParam<bool> {};

TEST_P(ControlFramesTest, EveryClientFrameBecomesTheServersEvent) {
  Hosts hosts(GetParam(), Hosts::default_tuning(), many_in_flight_server());
  auto client = hosts.connect();
  ASSERT_TRUE(client);
  auto pair = hosts.open(*client, many_in_flight_client());
  ASSERT_TRUE(pair);
  auto& [c, s] = *pair;
  std::uint64_t op = 0;
  for (const auto& row : shared_rows()) {
    SCOPED_TRACE(message_type_name(row.type));
    // Operation ids start at 1 and grow per row. The frame number reuses the id, so every row
    // submits a fresh operation under its own frame.
    ++op;
    const auto frame = static_cast<std::uint32_t>(op);
    // The submit comes first so bound controls refer to an operation the server has accepted.
    // take_submit consumes that submit, so the next peer event is the control itself.
    ASSERT_TRUE(ok(hosts.on_client(c.submit(work(op), {}, frame, 0, 0, 0))));
    ASSERT_TRUE(take_submit(hosts, s));
    const Bytes payload = row.payload(op);
    auto sent = hosts.on_client(c.send_runtime_frame(payload, frame, to_u8(row.type)));
    ASSERT_TRUE(ok(sent));
    auto event = next_peer_event(hosts, s);
    ASSERT_TRUE(ok(event));
    const auto* runtime_event = runtime_of(*event);
    ASSERT_NE(runtime_event, nullptr);
    // Checks that the message type survives the trip and that the decoder chose the metadata kind
    // the row expects.
    EXPECT_EQ(runtime_event->context.message_type, to_u8(row.type));
    EXPECT_EQ(runtime_event->metadata.kind(), row.kind);
    // The record and its trailing bytes arrive as the client encoded them.
    auto received = runtime_event->to_payload();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, payload);
  }
}

TEST_P(ControlFramesTest, EveryServerFrameBecomesTheClientsEvent) {
  Hosts hosts(GetParam(), Hosts::default_tuning(), many_in_flight_server());
  auto client = hosts.connect();
  ASSERT_TRUE(client);
  auto pair = hosts.open(*client, many_in_flight_client());
  ASSERT_TRUE(pair);
  auto& [c, s] = *pair;
  auto rows = shared_rows();
  ResultHintMetadata hint;
  rows.push_back({M::ResultHint, plain(hint), Kind::ResultHint, false});
  std::uint64_t op = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(message_type_name(row.type));
    ++op;
    const auto frame = static_cast<std::uint32_t>(op);
    ASSERT_TRUE(ok(hosts.on_client(c.submit(work(op), {}, frame, 0, 0, 0))));
    auto handle = take_submit(hosts, s);
    ASSERT_TRUE(handle);
    const Bytes payload = row.payload(op);
    // Only TraceContext and ResultHint are sent with the submit's frame number as their request
    // frame; every other row passes 0.
    const std::uint32_t request_frame =
        row.type == M::TraceContext || row.type == M::ResultHint ? frame : 0;
    // Rows that are not operation-bound pass a null handle, so the server sends them without tying
    // them to the submitted operation.
    auto sent = hosts.on_server(runtime::send_server_runtime_frame(
        s, row.operation_bound ? handle.get() : nullptr, request_frame, to_u8(row.type), payload));
    ASSERT_TRUE(ok(sent));
    auto event = hosts.on_client(c.await_client_event_packet());
    ASSERT_TRUE(ok(event));
    const auto* runtime_event = event->runtime_event();
    ASSERT_NE(runtime_event, nullptr);
    EXPECT_EQ(runtime_event->context.message_type, to_u8(row.type));
    // Confirms the client attributes the frame to the session opened by this test.
    EXPECT_EQ(runtime_event->context.session_id, c.session_id());
    EXPECT_EQ(runtime_event->metadata.kind(), row.kind);
    auto received = runtime_event->to_payload();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, payload);
    // A control that ends the operation is followed by the client's own lifecycle event for it
    // (a drop reason is the operation's terminal result instead).
    const bool ends = row.type == M::Cancel || row.type == M::Abort || row.type == M::Supersede;
    if (ends) {
      // Consumes the extra lifecycle event here. Otherwise the next row's await would read it
      // instead of its own frame.
      auto lifecycle = hosts.on_client(c.await_client_event_packet());
      ASSERT_TRUE(ok(lifecycle));
      ASSERT_NE(lifecycle->local_lifecycle_event(), nullptr);
      // The lifecycle event must name the operation this row ended, that is, the id submitted for
      // this row.
      EXPECT_EQ(lifecycle->local_lifecycle_event()->operation_id, op);
    }
  }
}

// Runs both tests in the OneHost and TwoHosts variants, named by host_name.
INSTANTIATE_TEST_SUITE_P(Hosts, ControlFramesTest, ::testing::Values(false, true), host_name);

}  // namespace
}  // namespace qorv::test::e2e
