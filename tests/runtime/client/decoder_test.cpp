// The client's inbound decoder: for each message type the accepted form and each first-failing
// check, in one table; then the table effects of terminal results and server-side ends.
#include <gtest/gtest.h>

#include <functional>

#include "core/capability_tokens.hpp"
#include "runtime/client/client_session.hpp"
#include "runtime_records.hpp"
#include "support/client_session_access.hpp"
#include "support/scripted_peer.hpp"

namespace qorv::runtime {
namespace {

using Access = QorvClientSessionTestAccess;

using K = QorvClientEvent::Kind;
using test::make_frame;
using namespace test::client_records;

// Session, operation and frame ids shared by every case. A frame naming another session, or an
// operation or frame outside these, is refused.
constexpr std::uint32_t kSession = 7;
constexpr std::uint64_t kOp = 9;
constexpr std::uint32_t kFrame = 4;

// A session with operation 9 live under frame 4, without a transport: the decoder never needs one.
QorvClientSession decoding_session() {
  // The lifecycle must hold session 7 as opened, so the session built below sees its own id as
  // known.
  ConnectionLifecycle lifecycle;
  SessionOpenAckMetadata ack;
  ack.session_id = kSession;
  // Applying an acknowledgement for id 7 registers the session. EXPECT reports a refusal without
  // aborting the helper.
  EXPECT_TRUE(lifecycle.apply_session_open_ack(ack).has_value());
  QorvClientSession s(kSession, nullptr, lifecycle, 4, std::nullopt, nullptr);
  // Operation 9 is bound to frame 4, the pair the cases refer to. Every other frame id the cases
  // use stays unbound.
  Access::operation_frames(s).bind(kOp, kFrame);
  // Operation 9 is also recorded as an id already used on this session.
  Access::used_operation_ids(s).insert({kOp});
  // The counter stands at 5, one past frame 4. Frame 5 is still unbound, and the unknown-frame
  // cases use it.
  Access::next_frame_id(s) = kFrame + 1;
  return s;
}

// Fills in session 7 and frame 4 by default, so a case passes only the fields it changes.
RuntimePacket frame(MessageType type, Bytes meta, Bytes body = {}, std::uint32_t session = kSession,
                    std::uint32_t frame_id = kFrame) {
  return make_frame(type, std::move(meta), std::move(body), session, frame_id);
}

// Each builder sets only the fields the cases vary, leaves the rest of the record at its defaults,
// and serialises it to bytes.
Bytes partial(std::uint64_t op, std::uint64_t object, std::uint32_t len, std::uint32_t flags) {
  PartialResultMetadata r;
  r.operation_id = op;
  r.object_id = object;
  r.body_len = len;
  r.partial_flags = flags;
  return vec(*r.to_bytes());
}
Bytes capability(std::uint16_t count, std::uint32_t len) {
  CapabilityMetadata r;
  r.capability_count = count;
  r.body_len = len;
  return vec(*r.to_bytes());
}
// ROUTE_HINT and EXECUTION_HINT share this record. Operation 0 is accepted with frame 0 on session
// 0, while operation 9 must arrive on frame 4.
Bytes route(std::uint64_t op, std::uint32_t len) {
  RouteHintMetadata r;
  r.operation_id = op;
  r.body_len = len;
  return vec(*r.to_bytes());
}
// The role is passed as a raw byte, so cases can send values the enumeration refuses, such as 8,
// beside one it accepts, 0x80.
Bytes drop_reason(std::uint64_t op, std::uint16_t code, std::uint8_t role, std::uint32_t len) {
  ResultDropReasonMetadata r;
  r.operation_id = op;
  r.drop_reason_code = code;
  r.runtime_role = role;
  r.diagnostic_len = len;
  return vec(*r.to_bytes());
}
// The object kind is fixed at 1, so the declare cases vary only the metadata length against the
// body.
Bytes object_declare(std::uint32_t len) {
  ObjectDescriptorMetadata r;
  r.runtime_object_kind = 1;
  r.metadata_len = len;
  return vec(*r.to_bytes());
}
// A reference names an operation, so the frame must be that operation's frame; frame 0 is refused
// for operation 9.
Bytes object_ref(std::uint64_t op, std::uint32_t len) {
  ObjectReferenceMetadata r;
  r.operation_id = op;
  r.metadata_len = len;
  return vec(*r.to_bytes());
}
// The release cases pair operation 0 with frame 0, which is accepted; operation 10 is refused as
// unknown.
Bytes object_release(std::uint64_t op, std::uint32_t len) {
  ObjectReleaseMetadata r;
  r.operation_id = op;
  r.diagnostic_len = len;
  return vec(*r.to_bytes());
}
// Both lengths are counted against the body: the delta case declares 1 + 2 = 3 bytes for its
// 3-byte body, and the patch case declares 3 + 0.
Bytes object_delta(std::uint32_t meta_len, std::uint32_t payload_len) {
  ObjectDeltaMetadata r;
  r.metadata_len = meta_len;
  r.payload_len = payload_len;
  return vec(*r.to_bytes());
}
// These records carry one trailing length, which must equal the body size: 3 for d3 and 0 for an
// empty body.
Bytes cache_reference(std::uint32_t len) {
  CacheReferenceMetadata r;
  r.metadata_len = len;
  return vec(*r.to_bytes());
}
Bytes cache_miss(std::uint32_t len) {
  CacheMissMetadata r;
  r.diagnostic_len = len;
  return vec(*r.to_bytes());
}
Bytes recoverable(std::uint32_t len) {
  RecoverableErrorMetadata r;
  r.diagnostic_len = len;
  return vec(*r.to_bytes());
}
Bytes retry_after(std::uint32_t len) {
  RetryAfterMetadata r;
  r.diagnostic_len = len;
  return vec(*r.to_bytes());
}
// Zero-pads or truncates a record to n bytes, so a case can send a record one byte off its size
// with its leading fields intact.
Bytes resize(Bytes b, std::size_t n) {
  b.resize(n, 0);
  return b;
}

// A RESULT_PUSH record of the right length that its parser refuses.
Bytes unparsable_push() { return Bytes(ResultPushMetadata::size, 0xFF); }

// The header's trace id 5 differs from the trace id in the metadata, which makes the decoder
// refuse the frame.
RuntimePacket trace_with_header_id() {
  auto f = frame(MessageType::TraceContext, trace(1, 2, 0));
  f.header.trace_id = 5;
  return f;
}

// A case is decided by accepted when it must decode. Otherwise it is decided by the whole error
// when its text is pinned, or by the error kind alone.
struct Case {
  const char* name;
  RuntimePacket frame;
  std::optional<K> accepted;                                    // the event kind when accepted
  std::optional<RuntimeError> error;                            // the exact error when refused
  RuntimeErrorKind kind = RuntimeErrorKind::UnexpectedMessage;  // when only the kind is pinned
};

// The three builders fill a Case so that accepted and error never both hold.
Case ok(const char* name, RuntimePacket f, K kind) { return {name, std::move(f), kind, {}, {}}; }
Case bad(const char* name, RuntimePacket f, RuntimeError e) {
  return {name, std::move(f), std::nullopt, std::move(e), {}};
}
// Pins only the error kind and leaves the message unchecked.
Case bad_kind(const char* name, RuntimePacket f, RuntimeErrorKind kind) {
  return {name, std::move(f), std::nullopt, std::nullopt, kind};
}

// Besides the common order, the table pins some edges. FLOW_UPDATE on unknown session 8 fails as
// an unknown session, not as another session. Role 0x80 passes while 8 is an unknown value.
// Operation 0 is accepted only on frame 0. A body on BACKPRESSURE or CREDIT_UPDATE fails the
// metadata length check.
TEST(ClientDecoderTest, EveryTypeAcceptsItsFormAndRefusesEachFirstFailingCheck) {
  using M = MessageType;
  // A default RESULT_PUSH record at its proper size. The unparsable case keeps that size but fills
  // every byte with 0xFF.
  const Bytes push = vec(*ResultPushMetadata{}.to_bytes());
  // A three-byte body, used wherever a case needs trailing bytes.
  const Bytes d3{1, 2, 3};
  // For most types the cases follow one order: wrong session, wrong metadata length, field rules,
  // body length against the declared lengths, and then the operation or frame lookup. Each bad
  // case passes every check before its own. Session 8 is never registered, and session 0 stands
  // for connection scope, which only some types accept.
  const std::vector<Case> cases = {
      // RESULT_PUSH
      ok("push", frame(M::ResultPush, push, {5, 5}), K::Result),
      bad("push other session", frame(M::ResultPush, push, {}, 8),
          msg("client received result for another session")),
      bad("push meta 63", frame(M::ResultPush, resize(push, 63)),
          msg("client received malformed RESULT_PUSH metadata length")),
      bad_kind("push unparsable", frame(M::ResultPush, unparsable_push()),
               RuntimeErrorKind::Protocol),
      bad("push unknown frame", frame(M::ResultPush, push, {}, kSession, 5),
          msg("client terminal event references an unknown frame")),
      // RESULT_DROP
      ok("drop", frame(M::ResultDrop, {}), K::Result),
      bad("drop other session", frame(M::ResultDrop, {}, {}, 0),
          msg("client received drop for another session")),
      bad("drop with metadata", frame(M::ResultDrop, Bytes(32, 0)),
          combination("RESULT_DROP is header-only and requires meta_len=0 and body_len=0")),
      bad("drop unknown frame", frame(M::ResultDrop, {}, {}, kSession, 6),
          msg("client terminal event references an unknown frame")),
      // RESULT_DROP_REASON
      ok("drop reason", frame(M::ResultDropReason, drop_reason(kOp, 1, 2, 3), d3), K::Result),
      ok("drop reason role 0x80", frame(M::ResultDropReason, drop_reason(kOp, 1, 0x80, 0)),
         K::Result),
      bad("drop reason other session", frame(M::ResultDropReason, drop_reason(kOp, 1, 2, 0), {}, 8),
          msg("client received drop reason for another session")),
      bad("drop reason meta 33", frame(M::ResultDropReason, resize(drop_reason(kOp, 1, 2, 0), 33)),
          msg("client received malformed RESULT_DROP_REASON metadata length")),
      bad("drop reason op 0", frame(M::ResultDropReason, drop_reason(0, 1, 2, 0)),
          combination("RESULT_DROP_REASON requires a non-zero operation_id")),
      bad("drop reason code 0", frame(M::ResultDropReason, drop_reason(kOp, 0, 2, 0)),
          combination("RESULT_DROP_REASON requires a non-zero drop_reason_code")),
      bad("drop reason role 8", frame(M::ResultDropReason, drop_reason(kOp, 1, 8, 0)),
          RuntimeError::protocol(QorvError::unknown_enum_value("runtime_role", 8))),
      bad("drop reason body", frame(M::ResultDropReason, drop_reason(kOp, 1, 2, 2), d3),
          msg("client received RESULT_DROP_REASON body length mismatch")),
      bad("drop reason frame mismatch",
          frame(M::ResultDropReason, drop_reason(kOp, 1, 2, 0), {}, kSession, 5),
          msg("client runtime event frame id does not match its operation")),
      bad("drop reason unknown op", frame(M::ResultDropReason, drop_reason(10, 1, 2, 0)),
          msg("client runtime event references an unknown operation")),
      // CACHE_INVALIDATE
      ok("invalidate", frame(M::CacheInvalidate, vec(*CacheInvalidateMetadata{}.to_bytes())),
         K::CacheInvalidate),
      bad("invalidate session 0",
          frame(M::CacheInvalidate, vec(*CacheInvalidateMetadata{}.to_bytes()), {}, 0),
          msg("client received cache invalidate for another session")),
      bad("invalidate body",
          frame(M::CacheInvalidate, vec(*CacheInvalidateMetadata{}.to_bytes()), {1}),
          msg("client received malformed CACHE_INVALIDATE lengths")),
      // FLOW_UPDATE: any session id; the scope rules decide
      ok("flow session scope", frame(M::FlowUpdate, flow(1, 0, 0, 0)), K::FlowUpdate),
      ok("flow connection scope on 0", frame(M::FlowUpdate, flow(0, 0, 0, 0), {}, 0),
         K::FlowUpdate),
      bad("flow body", frame(M::FlowUpdate, flow(1, 0, 0, 0), {1}),
          msg("client received malformed FLOW_UPDATE lengths")),
      bad("flow other session unknown", frame(M::FlowUpdate, flow(1, 0, 0, 0), {}, 8),
          RuntimeError::protocol(QorvError::session_unknown(8))),
      bad("flow retry without flag", frame(M::FlowUpdate, flow(1, 0, 100, 0x1)),
          combination("FLOW_UPDATE retry_after_ms requires retry_after_valid flag")),
      // RESULT_HINT
      ok("hint", frame(M::ResultHint, vec(*ResultHintMetadata{}.to_bytes())), K::ResultHint),
      bad("hint other", frame(M::ResultHint, vec(*ResultHintMetadata{}.to_bytes()), {}, 8),
          msg("client received result hint for another session")),
      bad("hint body", frame(M::ResultHint, vec(*ResultHintMetadata{}.to_bytes()), {1}),
          msg("client received malformed RESULT_HINT payload")),
      // CANCEL / ABORT
      ok("cancel", frame(M::Cancel, control(kOp, 3), d3), K::ControlRequest),
      ok("abort op 0", frame(M::Abort, control(0, 0), {}, kSession, 0), K::ControlRequest),
      bad("cancel other", frame(M::Cancel, control(kOp, 0), {}, 0),
          msg("client received control for another session")),
      bad("cancel meta", frame(M::Cancel, resize(control(kOp, 0), 31)),
          msg("client received malformed runtime control metadata length")),
      bad("cancel role 8", frame(M::Cancel, control(kOp, 0, 8)),
          RuntimeError::protocol(QorvError::unknown_enum_value("runtime_role", 8))),
      bad("cancel body", frame(M::Cancel, control(kOp, 1), d3),
          msg("client received runtime control diagnostic body length mismatch")),
      bad("cancel op 0 frame 5", frame(M::Cancel, control(0, 0), {}, kSession, 5),
          msg("client runtime event frame id does not match its operation")),
      // PRIORITY_UPDATE / DEADLINE / EXPIRE_AT
      ok("priority", frame(M::PriorityUpdate, scheduling(kOp, 0)), K::Scheduling),
      ok("deadline", frame(M::Deadline, scheduling(kOp, 5)), K::Scheduling),
      bad("deadline other", frame(M::Deadline, scheduling(kOp, 5), {}, 8),
          msg("client received scheduling update for another session")),
      bad("deadline body", frame(M::Deadline, scheduling(kOp, 5), {1}),
          msg("client received malformed scheduling metadata length")),
      bad("expire at 0", frame(M::ExpireAt, scheduling(kOp, 0)),
          combination("DEADLINE and EXPIRE_AT require deadline_unix_ms")),
      bad("deadline unknown op", frame(M::Deadline, scheduling(10, 5)),
          msg("client runtime event references an unknown operation")),
      // SUPERSEDE
      ok("supersede", frame(M::Supersede, supersede(kOp, 3), d3), K::Supersede),
      bad("supersede other", frame(M::Supersede, supersede(kOp, 0), {}, 8),
          msg("client received supersede for another session")),
      bad("supersede meta", frame(M::Supersede, resize(supersede(kOp, 0), 40)),
          msg("client received malformed SUPERSEDE metadata length")),
      bad("supersede body", frame(M::Supersede, supersede(kOp, 0), d3),
          msg("client received SUPERSEDE diagnostic body length mismatch")),
      bad("supersede frame", frame(M::Supersede, supersede(kOp, 0), {}, kSession, 2),
          msg("client runtime event frame id does not match its operation")),
      // BUDGET_UPDATE
      ok("budget", frame(M::BudgetUpdate, vec(*BudgetMetadata{kOp}.to_bytes())), K::Budget),
      bad("budget other", frame(M::BudgetUpdate, vec(*BudgetMetadata{kOp}.to_bytes()), {}, 8),
          msg("client received budget update for another session")),
      bad("budget body", frame(M::BudgetUpdate, vec(*BudgetMetadata{kOp}.to_bytes()), {1}),
          msg("client received malformed BUDGET_UPDATE lengths")),
      bad("budget unknown", frame(M::BudgetUpdate, vec(*BudgetMetadata{10}.to_bytes())),
          msg("client runtime event references an unknown operation")),
      // PROGRESS
      ok("progress", frame(M::Progress, progress(kOp, 3), d3), K::Progress),
      bad("progress other", frame(M::Progress, progress(kOp, 0), {}, 8),
          msg("client received progress for another session")),
      bad("progress meta", frame(M::Progress, resize(progress(kOp, 0), 33)),
          msg("client received malformed PROGRESS metadata length")),
      bad("progress op 0", frame(M::Progress, progress(0, 0)),
          combination("PROGRESS requires a non-zero operation_id")),
      bad("progress body", frame(M::Progress, progress(kOp, 2), d3),
          msg("client received PROGRESS body length mismatch")),
      bad("progress frame", frame(M::Progress, progress(kOp, 0), {}, kSession, 3),
          msg("client runtime event frame id does not match its operation")),
      // PARTIAL_RESULT
      ok("partial inline", frame(M::PartialResult, partial(kOp, 0, 3, 0), d3), K::PartialResult),
      ok("partial object", frame(M::PartialResult, partial(kOp, 4, 0, 2)), K::PartialResult),
      bad("partial other", frame(M::PartialResult, partial(kOp, 0, 3, 0), d3, 8),
          msg("client received partial result for another session")),
      bad("partial meta", frame(M::PartialResult, resize(partial(kOp, 0, 3, 0), 32), d3),
          msg("client received malformed PARTIAL_RESULT metadata length")),
      bad("partial op 0", frame(M::PartialResult, partial(0, 0, 3, 0), d3),
          combination("PARTIAL_RESULT requires a non-zero operation_id")),
      bad("partial ref flag", frame(M::PartialResult, partial(kOp, 0, 3, 2), d3),
          combination("PARTIAL_RESULT object-ref flag requires object_id")),
      bad("partial empty", frame(M::PartialResult, partial(kOp, 0, 0, 0)),
          combination("PARTIAL_RESULT requires inline body bytes or object_id")),
      bad("partial body", frame(M::PartialResult, partial(kOp, 0, 2, 0), d3),
          msg("client received PARTIAL_RESULT body length mismatch")),
      bad("partial unknown", frame(M::PartialResult, partial(10, 0, 3, 0), d3),
          msg("client runtime event references an unknown operation")),
      // BACKPRESSURE / CREDIT_UPDATE
      ok("backpressure on 0", frame(M::Backpressure, pressure(3), {}, 0), K::Backpressure),
      // A pressure update carries no body, the same rule for both roles.
      bad("backpressure with body", frame(M::Backpressure, pressure(3), {1, 2}, 0),
          msg("client received malformed pressure metadata length")),
      bad("credit with body", frame(M::CreditUpdate, pressure(1), {1}),
          msg("client received malformed pressure metadata length")),
      ok("credit level 9", frame(M::CreditUpdate, pressure(9)), K::CreditUpdate),
      ok("credit level 0", frame(M::CreditUpdate, pressure(0)), K::CreditUpdate),
      bad("backpressure other", frame(M::Backpressure, pressure(1), {}, 8),
          msg("client received pressure update for another session")),
      bad("backpressure meta", frame(M::Backpressure, resize(pressure(1), 31)),
          msg("client received malformed pressure metadata length")),
      bad("backpressure 0", frame(M::Backpressure, pressure(0)),
          combination("BACKPRESSURE requires non-zero pressure_level")),
      bad("backpressure 4", frame(M::Backpressure, pressure(4)),
          RuntimeError::protocol(QorvError::unknown_enum_value("pressure_level", 4))),
      // CAPABILITY_NEGOTIATION / DEGRADE_PROFILE
      ok("capability none", frame(M::CapabilityNegotiation, capability(0, 0), {}, 0),
         K::Capability),
      bad("capability other", frame(M::DegradeProfile, capability(0, 0), {}, 8),
          msg("client received capability update for another session")),
      bad("capability meta", frame(M::DegradeProfile, resize(capability(0, 0), 33)),
          msg("client received malformed capability metadata length")),
      bad("capability body", frame(M::DegradeProfile, capability(0, 2), d3),
          msg("client received capability body length mismatch")),
      bad_kind("capability tokens", frame(M::DegradeProfile, capability(1, 3), d3),
               RuntimeErrorKind::Protocol),
      // ROUTE_HINT / EXECUTION_HINT
      ok("route", frame(M::RouteHint, route(kOp, 3), d3), K::RouteHint),
      ok("execution op 0 on 0", frame(M::ExecutionHint, route(0, 0), {}, 0, 0), K::RouteHint),
      bad("route other", frame(M::RouteHint, route(kOp, 0), {}, 8),
          msg("client received route hint for another session")),
      bad("route meta", frame(M::RouteHint, resize(route(kOp, 0), 31)),
          msg("client received malformed route hint metadata length")),
      bad("route body", frame(M::RouteHint, route(kOp, 0), d3),
          msg("client received route hint body length mismatch")),
      bad("route frame", frame(M::RouteHint, route(kOp, 0), {}, kSession, 1),
          msg("client runtime event frame id does not match its operation")),
      // TRACE_CONTEXT
      ok("trace no operation", frame(M::TraceContext, trace(1, 2, 0), {}, kSession, 0),
         K::TraceContext),
      ok("trace for operation", frame(M::TraceContext, trace(1, 2, 3), d3), K::TraceContext),
      bad("trace other", frame(M::TraceContext, trace(1, 2, 0), {}, 8),
          msg("client received trace context for another session")),
      bad("trace meta", frame(M::TraceContext, resize(trace(1, 2, 0), 31)),
          msg("client received malformed TRACE_CONTEXT metadata length")),
      bad("trace ids", frame(M::TraceContext, trace(1, 0, 0)),
          combination("TRACE_CONTEXT requires non-zero trace_id and span_id")),
      bad("trace unknown frame", frame(M::TraceContext, trace(1, 2, 0), {}, kSession, 6),
          msg("client TRACE_CONTEXT references an unknown operation frame")),
      bad("trace header id", trace_with_header_id(),
          msg("client TRACE_CONTEXT header trace id does not match metadata")),
      bad("trace body", frame(M::TraceContext, trace(1, 2, 1), d3),
          msg("client received TRACE_CONTEXT body length mismatch")),
      // OBJECT_DECLARE
      ok("declare", frame(M::ObjectDeclare, object_declare(3), d3), K::ObjectDeclaration),
      bad("declare other", frame(M::ObjectDeclare, object_declare(0), {}, 0),
          msg("client received object declaration for another session")),
      bad("declare meta", frame(M::ObjectDeclare, resize(object_declare(0), 32)),
          msg("client received malformed OBJECT_DECLARE metadata length")),
      bad("declare body", frame(M::ObjectDeclare, object_declare(1), d3),
          msg("client received OBJECT_DECLARE body length mismatch")),
      // OBJECT_REF
      ok("ref", frame(M::ObjectRef, object_ref(kOp, 3), d3), K::ObjectReference),
      bad("ref other", frame(M::ObjectRef, object_ref(kOp, 0), {}, 8),
          msg("client received object reference for another session")),
      bad("ref meta", frame(M::ObjectRef, resize(object_ref(kOp, 0), 40)),
          msg("client received malformed OBJECT_REF metadata length")),
      bad("ref body", frame(M::ObjectRef, object_ref(kOp, 0), d3),
          msg("client received OBJECT_REF body length mismatch")),
      bad("ref frame", frame(M::ObjectRef, object_ref(kOp, 0), {}, kSession, 0),
          msg("client runtime event frame id does not match its operation")),
      // OBJECT_RELEASE
      ok("release", frame(M::ObjectRelease, object_release(0, 3), d3, kSession, 0),
         K::ObjectRelease),
      bad("release other", frame(M::ObjectRelease, object_release(0, 0), {}, 8, 0),
          msg("client received object release for another session")),
      bad("release meta",
          frame(M::ObjectRelease, resize(object_release(0, 0), 48), {}, kSession, 0),
          msg("client received malformed OBJECT_RELEASE metadata length")),
      bad("release body", frame(M::ObjectRelease, object_release(0, 0), d3, kSession, 0),
          msg("client received OBJECT_RELEASE body length mismatch")),
      bad("release unknown", frame(M::ObjectRelease, object_release(10, 0), {}, kSession, 0),
          msg("client runtime event references an unknown operation")),
      // OBJECT_PATCH / OBJECT_DELTA
      ok("delta", frame(M::ObjectDelta, object_delta(1, 2), d3), K::ObjectDelta),
      ok("patch", frame(M::ObjectPatch, object_delta(3, 0), d3), K::ObjectDelta),
      bad("delta other", frame(M::ObjectDelta, object_delta(1, 2), d3, 8),
          msg("client received object delta for another session")),
      bad("delta meta", frame(M::ObjectDelta, resize(object_delta(1, 2), 39), d3),
          msg("client received malformed object delta metadata length")),
      bad("delta body", frame(M::ObjectDelta, object_delta(1, 1), d3),
          msg("client received object delta body length mismatch")),
      bad("delta sum saturates", frame(M::ObjectDelta, object_delta(UINT32_MAX, 2), d3),
          msg("client received object delta body length mismatch")),
      // CACHE_REFERENCE
      ok("cache ref", frame(M::CacheReference, cache_reference(3), d3), K::CacheReference),
      bad("cache ref other", frame(M::CacheReference, cache_reference(0), {}, 8),
          msg("client received cache reference for another session")),
      bad("cache ref meta", frame(M::CacheReference, resize(cache_reference(0), 48)),
          msg("client received malformed CACHE_REFERENCE metadata length")),
      bad("cache ref body", frame(M::CacheReference, cache_reference(0), d3),
          msg("client received CACHE_REFERENCE body length mismatch")),
      // CACHE_MISS
      ok("miss", frame(M::CacheMiss, cache_miss(3), d3), K::CacheMiss),
      bad("miss other", frame(M::CacheMiss, cache_miss(0), {}, 8),
          msg("client received cache miss for another session")),
      bad("miss meta", frame(M::CacheMiss, resize(cache_miss(0), 31)),
          msg("client received malformed CACHE_MISS metadata length")),
      bad("miss body", frame(M::CacheMiss, cache_miss(0), d3),
          msg("client received CACHE_MISS body length mismatch")),
      // ERROR_RECOVERABLE / RETRY_AFTER
      ok("recoverable on 0", frame(M::ErrorRecoverable, recoverable(3), d3, 0),
         K::RecoverableError),
      bad("recoverable other", frame(M::ErrorRecoverable, recoverable(0), {}, 8),
          msg("client received recoverable error for another session")),
      bad("recoverable meta", frame(M::ErrorRecoverable, resize(recoverable(0), 33)),
          msg("client received malformed ERROR_RECOVERABLE metadata length")),
      bad("recoverable body", frame(M::ErrorRecoverable, recoverable(0), d3),
          msg("client received ERROR_RECOVERABLE diagnostic body length mismatch")),
      ok("retry", frame(M::RetryAfter, retry_after(3), d3), K::RetryAfter),
      bad("retry other", frame(M::RetryAfter, retry_after(0), {}, 8),
          msg("client received retry-after for another session")),
      bad("retry meta", frame(M::RetryAfter, resize(retry_after(0), 31)),
          msg("client received malformed RETRY_AFTER metadata length")),
      bad("retry body", frame(M::RetryAfter, retry_after(0), d3),
          msg("client received RETRY_AFTER diagnostic body length mismatch")),
      // Types the client never receives
      bad("cache put", frame(M::CachePut, Bytes(40, 0)),
          msg("client expected a runtime result or control event")),
      bad("cache ack", frame(M::CacheAck, Bytes(40, 0)),
          msg("client expected a runtime result or control event")),
      bad("submit", frame(M::FrameSubmit, {}),
          msg("client expected a runtime result or control event")),
      bad("hello", frame(M::ClientHello, {}),
          msg("client expected a runtime result or control event")),
      bad("probe", frame(M::TransportProbe, {}),
          msg("client expected a runtime result or control event")),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session per case, so a terminal result in one case cannot remove operation 9 for the
    // next.
    auto session = decoding_session();
    // Decoding works from the session's own tables; no transport is involved.
    auto decoded = session.decode_event_packet(c.frame);
    if (c.accepted) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
      EXPECT_EQ(decoded->kind, *c.accepted);
      // The event keeps the frame's message type, so types that share a kind, such as CANCEL and
      // ABORT, stay distinguishable.
      EXPECT_EQ(decoded->message_type, c.frame.header.message_type);
      // The payload the host sees is the frame's record and trailing bytes, byte for byte.
      const auto event = runtime_event_from_client(
          QorvRuntimeEventContext::from_header(c.frame.header), std::move(*decoded));
      // The expected payload is the metadata followed by the body, exactly as framed.
      Bytes wire = c.frame.metadata;
      wire.insert(wire.end(), c.frame.body.begin(), c.frame.body.end());
      EXPECT_EQ(*event.to_payload(), wire);
      // The context is rebuilt from the same header, so it must equal one built directly from that
      // header.
      EXPECT_EQ(event.context, QorvRuntimeEventContext::from_header(c.frame.header));
    } else {
      ASSERT_FALSE(decoded.has_value());
      // A pinned error is compared whole, kind and text together.
      if (c.error) {
        EXPECT_EQ(decoded.error(), *c.error) << decoded.error().message();
      } else {
        // Cases built with bad_kind compare only the kind.
        EXPECT_EQ(decoded.error().kind(), c.kind) << decoded.error().message();
      }
    }
  }
}

TEST(ClientDecoderTest, TerminalResultEndsTheFramesOperationOnce) {
  // A push on frame 4 ends operation 9, and the frame table is emptied as a result.
  auto session = decoding_session();
  const Bytes push = vec(*ResultPushMetadata{}.to_bytes());
  auto first = session.decode_event_packet(frame(MessageType::ResultPush, push, {1}));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->result.has_value());
  // The result names the operation bound to the frame, even though the push record itself was left
  // at its defaults.
  EXPECT_EQ(first->result->operation_id, kOp);
  // A push yields the result kind; a drop yields kind_dropped, as the next test shows.
  EXPECT_EQ(first->result->kind, QorvResult::kind_result);
  EXPECT_TRUE(session.operation_frames().empty());
  EXPECT_FALSE(session.operation_frames().contains_frame(kFrame));
  // A second push on frame 4 now references an unknown frame, so each operation delivers its
  // result once.
  auto second = session.decode_event_packet(frame(MessageType::ResultPush, push));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), msg("client terminal event references an unknown frame"));
}

TEST(ClientDecoderTest, ServerSideEndRefusesLaterProgressButNotTheResult) {
  auto session = decoding_session();
  // SUPERSEDE ends operation 9 on the server side without a result. The session records a local
  // terminal state and queues one local lifecycle event for it.
  ASSERT_TRUE(session.decode_event_packet(frame(MessageType::Supersede, supersede(kOp, 0))));
  EXPECT_EQ(Access::local_terminal_states(session).at(kOp), OperationState::Superseded);
  ASSERT_EQ(Access::local_lifecycle(session).size(), 1u);
  EXPECT_EQ(*Access::local_lifecycle(session).front().local_lifecycle_event(),
            (QorvLocalLifecycleEvent{kOp, OperationState::Superseded}));
  // PROGRESS after that end is refused with its own text rather than as an unknown operation,
  // because operation 9 is still bound.
  auto late = session.decode_event_packet(frame(MessageType::Progress, progress(kOp, 0)));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), msg("client received PROGRESS for a terminal operation"));
  // CANCEL is refused as a transition from the terminal Superseded state to Cancelled.
  auto again = session.decode_event_packet(frame(MessageType::Cancel, control(kOp, 0)));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), RuntimeError::protocol(QorvError::invalid_operation_transition(
                               OperationState::Superseded, OperationState::Cancelled)));
  // The result for the superseded operation is still taken, and delivering it clears the local
  // terminal state.
  auto drop = session.decode_event_packet(frame(MessageType::ResultDrop, {}));
  ASSERT_TRUE(drop.has_value());
  EXPECT_EQ(drop->result->kind, QorvResult::kind_dropped);
  EXPECT_TRUE(Access::local_terminal_states(session).empty());
}

TEST(ClientDecoderTest, ControlAtTheLocalLifecycleLimitChangesNothing) {
  auto session = decoding_session();
  // Fills the local lifecycle queue to its limit with events for operation 1, leaving operation 9
  // itself live.
  for (std::size_t i = 0; i < QorvClientSession::local_lifecycle_limit; ++i) {
    Access::local_lifecycle(session).push_back(
        QorvClientRoleEvent::local_lifecycle(1, OperationState::Failed));
  }
  // A CANCEL would end operation 9 and queue an event; with the queue full, the decoder refuses
  // the frame.
  auto refused = session.decode_event_packet(frame(MessageType::Cancel, control(kOp, 0)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), msg("client local lifecycle event queue exceeded its limit"));
  // The refusal leaves everything as it was: no terminal state is recorded, and the queue still
  // holds exactly its limit.
  EXPECT_TRUE(Access::local_terminal_states(session).empty());
  EXPECT_EQ(Access::local_lifecycle(session).size(), QorvClientSession::local_lifecycle_limit);
}

TEST(ClientDecoderTest, TerminalEvidenceMustMatchATerminalMessage) {
  // Operation 0 is refused with its own text. Evidence that is not a terminal result message is
  // refused as a mismatch, whether it is a local lifecycle event or a RESULT_PUSH event without a
  // body.
  EXPECT_EQ(QorvResult::from_runtime(0, QorvClientRoleEvent::runtime({})).error(),
            msg("terminal result requires a non-zero operation id"));
  EXPECT_EQ(
      QorvResult::from_runtime(1, QorvClientRoleEvent::local_lifecycle(1, OperationState::Failed))
          .error(),
      msg("runtime terminal evidence does not match a terminal result message"));
  // This event has the RESULT_PUSH type and record but no body, and it is still refused as
  // terminal evidence.
  QorvRuntimeEvent push_without_body;
  push_without_body.context.message_type = to_u8(MessageType::ResultPush);
  push_without_body.metadata = ResultPushMetadata{};
  EXPECT_EQ(QorvResult::from_runtime(1, QorvClientRoleEvent::runtime(push_without_body)).error(),
            msg("runtime terminal evidence does not match a terminal result message"));
}

}  // namespace
}  // namespace qorv::runtime
