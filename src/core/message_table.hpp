// The message table: one row per message type saying who sends it, how its frame is shaped and
// what a runtime event made of it holds.
//
// Both roles read their frame checks from here instead of spelling them per message: a frame's
// session id, metadata length and body length are checked against its row once, in that order,
// before the record-specific rules and the role's own state changes run. The runtime event layout
// (which record and which sections an event carries) comes from the same row, so the decoders,
// the senders and the event builders cannot drift apart.
//
// The row also holds the message's words: its name, and how the decoders' errors speak of it, so
// that both roles build their error texts from one place.
//
// Everything here is constexpr data; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/control.hpp"
#include "core/handshake.hpp"
#include "core/header.hpp"
#include "core/object_cache.hpp"
#include "core/submit.hpp"

namespace qorv {

// The record a runtime event carries. The numbers are the alternatives of the runtime's event
// metadata variant, in order (the C interface hands them to hosts).
enum class EventRecordKind : std::uint8_t {
  None = 0,
  FrameSubmit = 1,
  ResultPush = 2,
  ResultHint = 3,
  ControlRequest = 4,
  Scheduling = 5,
  Supersede = 6,
  Budget = 7,
  Progress = 8,
  PartialResult = 9,
  Pressure = 10,
  Capability = 11,
  RouteHint = 12,
  TraceContext = 13,
  ResultDropReason = 14,
  RecoverableError = 15,
  RetryAfter = 16,
  FlowUpdate = 17,
  ObjectDescriptor = 18,
  ObjectReference = 19,
  ObjectRelease = 20,
  ObjectDelta = 21,
  CacheReference = 22,
  CacheMiss = 23,
  CacheInvalidate = 24,
  SessionClose = 25,
};

// How a runtime event keeps a frame's trailing bytes.
enum class EventTailKind : std::uint8_t {
  None = 0,         // frames without trailing bytes
  Body = 1,         // body, payload, extension or metadata bytes, capability tokens
  Diagnostic = 2,   // diagnostic bytes
  ObjectDelta = 3,  // OBJECT_PATCH / OBJECT_DELTA: metadata part, then payload part
};

// Which header session ids a session accepts for the message.
enum class SessionIdRule : std::uint8_t {
  Any,          // not checked here (FLOW_UPDATE: the lifecycle checks it against the scope)
  Equal,        // the session's own id
  ZeroOrEqual,  // 0 (the connection) or the session's own id
};

// How long a frame's metadata is.
enum class MetadataRule : std::uint8_t {
  Empty,   // no metadata (header-only frames)
  Exact,   // exactly the record's fixed size
  Record,  // the record's parser decides (it reads the fixed record from the front)
};

// How long a frame's body is.
enum class BodyRule : std::uint8_t {
  Empty,        // no body; checked together with the metadata length
  Declared,     // exactly the length the record declares
  DeclaredSum,  // exactly metadata_len + payload_len, capped at 2^32 - 1 (object deltas)
  Any,          // not checked
};

// How a decoder's error for a frame of the wrong length ends: "malformed {subject} metadata
// length" (also for some that require an empty body), "... lengths" (others that do) or
// "... payload".
enum class LengthWording : std::uint8_t { MetadataLength, Lengths, Payload };

// Who sends the message (bit set).
enum class Sender : std::uint8_t { None = 0, Client = 1, Server = 2, Both = 3 };

constexpr bool sent_by(Sender set, Sender one) noexcept {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(one)) != 0;
}

struct MessageRow {
  bool assigned = false;
  Sender sender = Sender::None;
  // A host sends it through the generic runtime-frame call (the record and its trailing part as
  // one payload).
  bool runtime_frame = false;
  // The receiving session's decoder turns it into an event.
  bool event = false;
  SessionIdRule session = SessionIdRule::Any;
  MetadataRule metadata = MetadataRule::Empty;
  std::uint16_t metadata_size = 0;  // the fixed record size, 0 without one
  BodyRule body = BodyRule::Any;
  EventRecordKind record = EventRecordKind::None;
  EventTailKind tail = EventTailKind::None;

  // The protocol's name ("FRAME_SUBMIT"); a valid code that names no message is "UNASSIGNED_0x03"
  // (its code in hexadecimal), a code that is not valid has none.
  std::string_view name;
  // How the decoders' errors speak of a frame of the message: "... received {noun} for another
  // session", and "malformed {subject} ..." / "{subject} body length mismatch", where the subject
  // is the name unless the message shares its record with others ("runtime control").
  std::string_view noun;
  std::string_view subject;
  LengthWording lengths = LengthWording::MetadataLength;
  // "{subject} diagnostic body length mismatch".
  bool diagnostic_body = false;
};

namespace message_table_detail {

using M = MessageType;
using R = EventRecordKind;
using T = EventTailKind;

// A message that travels outside the runtime frames (handshake, session, probe): who sends it.
constexpr MessageRow plain(Sender sender) {
  MessageRow row;
  row.assigned = true;
  row.sender = sender;
  return row;
}

// A message a decoder turns into an event.
constexpr MessageRow event(Sender sender, bool runtime_frame, SessionIdRule session,
                           MetadataRule metadata, std::size_t metadata_size, BodyRule body,
                           R record, T tail) {
  MessageRow row;
  row.assigned = true;
  row.sender = sender;
  row.runtime_frame = runtime_frame;
  row.event = true;
  row.session = session;
  row.metadata = metadata;
  row.metadata_size = static_cast<std::uint16_t>(metadata_size);
  row.body = body;
  row.record = record;
  row.tail = tail;
  return row;
}

// A runtime frame both roles send and decode, with a fixed record.
constexpr MessageRow runtime(SessionIdRule session, std::size_t metadata_size, BodyRule body,
                             R record, T tail) {
  return event(Sender::Both, true, session, MetadataRule::Exact, metadata_size, body, record, tail);
}

constexpr std::array<MessageRow, 256> build() {
  constexpr auto Eq = SessionIdRule::Equal;
  constexpr auto Zeq = SessionIdRule::ZeroOrEqual;
  constexpr auto Empty = BodyRule::Empty;
  constexpr auto Declared = BodyRule::Declared;
  std::array<MessageRow, 256> t{};
  const auto at = [&t](M type) -> MessageRow& { return t[static_cast<std::uint8_t>(type)]; };

  at(M::ClientHello) = plain(Sender::Client);
  at(M::ServerHelloAck) = plain(Sender::Server);
  for (auto type : {M::Reserved3, M::Reserved4, M::Reserved5, M::Reserved6, M::Reserved27,
                    M::Reserved28, M::Reserved32, M::Reserved33}) {
    at(type) = plain(Sender::None);
  }
  at(M::SessionOpen) = plain(Sender::Client);
  at(M::SessionOpenAck) = plain(Sender::Server);
  at(M::SessionClose) = event(Sender::Client, false, Eq, MetadataRule::Record,
                              SessionCloseMetadata::size, BodyRule::Any, R::SessionClose, T::None);
  at(M::SessionCloseAck) = plain(Sender::Server);
  at(M::FrameSubmit) = event(Sender::Client, false, Eq, MetadataRule::Exact,
                             FrameSubmitMetadata::size, BodyRule::Any, R::FrameSubmit, T::Body);
  at(M::FrameCancel) =
      event(Sender::Client, false, Eq, MetadataRule::Empty, 0, Empty, R::None, T::None);
  at(M::ResultPush) = event(Sender::Server, false, Eq, MetadataRule::Exact,
                            ResultPushMetadata::size, BodyRule::Any, R::ResultPush, T::Body);
  at(M::ResultDrop) =
      event(Sender::Server, false, Eq, MetadataRule::Empty, 0, Empty, R::None, T::None);
  // CACHE_PUT and CACHE_ACK go through the runtime-frame call but reach the server's dedicated
  // cache handling, never its event decoder.
  at(M::CachePut) = plain(Sender::Client);
  at(M::CachePut).runtime_frame = true;
  at(M::CacheAck) = plain(Sender::Client);
  at(M::CacheAck).runtime_frame = true;
  at(M::CacheInvalidate) =
      runtime(Eq, CacheInvalidateMetadata::size, Empty, R::CacheInvalidate, T::None);
  at(M::FlowUpdate) =
      runtime(SessionIdRule::Any, FlowUpdateMetadata::size, Empty, R::FlowUpdate, T::None);
  at(M::ResultHint) = event(Sender::Server, true, Eq, MetadataRule::Exact, ResultHintMetadata::size,
                            Empty, R::ResultHint, T::None);
  at(M::TransportProbe) = plain(Sender::Both);
  at(M::TransportProbeAck) = plain(Sender::Both);

  for (auto type : {M::Cancel, M::Abort}) {
    at(type) =
        runtime(Eq, ControlRequestMetadata::size, Declared, R::ControlRequest, T::Diagnostic);
  }
  for (auto type : {M::PriorityUpdate, M::Deadline, M::ExpireAt}) {
    at(type) = runtime(Eq, SchedulingMetadata::size, Empty, R::Scheduling, T::None);
  }
  at(M::Supersede) = runtime(Eq, SupersedeMetadata::size, Declared, R::Supersede, T::Diagnostic);
  at(M::BudgetUpdate) = runtime(Eq, BudgetMetadata::size, Empty, R::Budget, T::None);
  at(M::Progress) = runtime(Eq, ProgressMetadata::size, Declared, R::Progress, T::Body);
  at(M::PartialResult) =
      runtime(Eq, PartialResultMetadata::size, Declared, R::PartialResult, T::Body);
  for (auto type : {M::Backpressure, M::CreditUpdate}) {
    at(type) = runtime(Zeq, PressureMetadata::size, Empty, R::Pressure, T::None);
  }
  for (auto type : {M::CapabilityNegotiation, M::DegradeProfile}) {
    at(type) = runtime(Zeq, CapabilityMetadata::size, Declared, R::Capability, T::Body);
  }
  for (auto type : {M::RouteHint, M::ExecutionHint}) {
    at(type) = runtime(Zeq, RouteHintMetadata::size, Declared, R::RouteHint, T::Body);
  }
  at(M::TraceContext) =
      runtime(Zeq, TraceContextMetadata::size, Declared, R::TraceContext, T::Body);
  at(M::ResultDropReason) =
      runtime(Eq, ResultDropReasonMetadata::size, Declared, R::ResultDropReason, T::Diagnostic);
  at(M::ObjectDeclare) =
      runtime(Eq, ObjectDescriptorMetadata::size, Declared, R::ObjectDescriptor, T::Body);
  at(M::ObjectRef) =
      runtime(Eq, ObjectReferenceMetadata::size, Declared, R::ObjectReference, T::Body);
  at(M::ObjectRelease) =
      runtime(Eq, ObjectReleaseMetadata::size, Declared, R::ObjectRelease, T::Diagnostic);
  for (auto type : {M::ObjectPatch, M::ObjectDelta}) {
    at(type) = runtime(Eq, ObjectDeltaMetadata::size, BodyRule::DeclaredSum, R::ObjectDelta,
                       T::ObjectDelta);
  }
  at(M::CacheReference) =
      runtime(Eq, CacheReferenceMetadata::size, Declared, R::CacheReference, T::Body);
  at(M::CacheMiss) = runtime(Eq, CacheMissMetadata::size, Declared, R::CacheMiss, T::Diagnostic);
  at(M::ErrorRecoverable) =
      runtime(Zeq, RecoverableErrorMetadata::size, Declared, R::RecoverableError, T::Diagnostic);
  at(M::RetryAfter) =
      runtime(Zeq, RetryAfterMetadata::size, Declared, R::RetryAfter, T::Diagnostic);

  // The words. A subject left empty is the name.
  struct Words {
    M type;
    std::string_view name;
    std::string_view noun = {};
    std::string_view subject = {};
    LengthWording lengths = LengthWording::MetadataLength;
    bool diagnostic_body = false;
  };
  constexpr auto Lengths = LengthWording::Lengths;
  const Words words[] = {
      {M::ClientHello, "CLIENT_HELLO"},
      {M::ServerHelloAck, "SERVER_HELLO_ACK"},
      {M::Reserved3, "UNASSIGNED_0x03"},
      {M::Reserved4, "UNASSIGNED_0x04"},
      {M::Reserved5, "UNASSIGNED_0x05"},
      {M::Reserved6, "UNASSIGNED_0x06"},
      {M::SessionOpen, "SESSION_OPEN"},
      {M::SessionOpenAck, "SESSION_OPEN_ACK"},
      {M::SessionClose, "SESSION_CLOSE", "close"},
      {M::SessionCloseAck, "SESSION_CLOSE_ACK"},
      {M::FrameSubmit, "FRAME_SUBMIT", "submit"},
      {M::FrameCancel, "FRAME_CANCEL", "cancel", {}, Lengths},
      {M::ResultPush, "RESULT_PUSH", "result"},
      {M::ResultDrop, "RESULT_DROP", "drop", {}, Lengths},
      {M::CachePut, "CACHE_PUT"},
      {M::CacheAck, "CACHE_ACK"},
      {M::CacheInvalidate, "CACHE_INVALIDATE", "cache invalidate", {}, Lengths},
      {M::FlowUpdate, "FLOW_UPDATE", {}, {}, Lengths},
      {M::ResultHint, "RESULT_HINT", "result hint", {}, LengthWording::Payload},
      {M::TransportProbe, "TRANSPORT_PROBE"},
      {M::TransportProbeAck, "TRANSPORT_PROBE_ACK"},
      {M::Reserved27, "UNASSIGNED_0x1b"},
      {M::Reserved28, "UNASSIGNED_0x1c"},
      {M::Reserved32, "UNASSIGNED_0x20"},
      {M::Reserved33, "UNASSIGNED_0x21"},
      {M::Cancel, "CANCEL", "control", "runtime control", {}, true},
      {M::Abort, "ABORT", "control", "runtime control", {}, true},
      {M::PriorityUpdate, "PRIORITY_UPDATE", "scheduling update", "scheduling"},
      {M::Deadline, "DEADLINE", "scheduling update", "scheduling"},
      {M::ExpireAt, "EXPIRE_AT", "scheduling update", "scheduling"},
      {M::Supersede, "SUPERSEDE", "supersede", {}, {}, true},
      {M::BudgetUpdate, "BUDGET_UPDATE", "budget update", {}, Lengths},
      {M::Progress, "PROGRESS", "progress"},
      {M::PartialResult, "PARTIAL_RESULT", "partial result"},
      {M::Backpressure, "BACKPRESSURE", "pressure update", "pressure"},
      {M::CreditUpdate, "CREDIT_UPDATE", "pressure update", "pressure"},
      {M::CapabilityNegotiation, "CAPABILITY_NEGOTIATION", "capability update", "capability"},
      {M::DegradeProfile, "DEGRADE_PROFILE", "capability update", "capability"},
      {M::RouteHint, "ROUTE_HINT", "route hint", "route hint"},
      {M::ExecutionHint, "EXECUTION_HINT", "route hint", "route hint"},
      {M::TraceContext, "TRACE_CONTEXT", "trace context"},
      {M::ResultDropReason, "RESULT_DROP_REASON", "drop reason"},
      {M::ObjectDeclare, "OBJECT_DECLARE", "object declaration"},
      {M::ObjectRef, "OBJECT_REF", "object reference"},
      {M::ObjectRelease, "OBJECT_RELEASE", "object release"},
      {M::ObjectPatch, "OBJECT_PATCH", "object delta", "object delta"},
      {M::ObjectDelta, "OBJECT_DELTA", "object delta", "object delta"},
      {M::CacheReference, "CACHE_REFERENCE", "cache reference"},
      {M::CacheMiss, "CACHE_MISS", "cache miss", {}, {}, true},
      {M::ErrorRecoverable, "ERROR_RECOVERABLE", "recoverable error", {}, {}, true},
      {M::RetryAfter, "RETRY_AFTER", "retry-after", {}, {}, true},
  };
  for (const Words& w : words) {
    MessageRow& row = at(w.type);
    row.name = w.name;
    row.noun = w.noun;
    row.subject = w.subject.empty() ? w.name : w.subject;
    row.lengths = w.lengths;
    row.diagnostic_body = w.diagnostic_body;
  }
  return t;
}

}  // namespace message_table_detail

// Indexed by the message-type code; a code that is not valid has an unassigned, empty row.
inline constexpr std::array<MessageRow, 256> kMessageTable = message_table_detail::build();

constexpr const MessageRow& message_row(std::uint8_t code) noexcept { return kMessageTable[code]; }
constexpr const MessageRow& message_row(MessageType type) noexcept {
  return kMessageTable[to_u8(type)];
}

// The client session's decoder takes the message (the server sends it as an event).
constexpr bool client_decodes(std::uint8_t code) noexcept {
  return message_row(code).event && sent_by(message_row(code).sender, Sender::Server);
}
// The server session's decoder takes the message.
constexpr bool server_decodes(std::uint8_t code) noexcept {
  return message_row(code).event && sent_by(message_row(code).sender, Sender::Client);
}
// A message that may travel at the connection's scope (header session id 0) as well as on a
// session: advice both roles send and take outside any session. Each role's decoder admits it
// with session id 0, so each role takes it there: a client keeps the newest of each kind, a
// server's control loop checks it as a session's decoder would and drops it.
constexpr bool connection_scope(std::uint8_t code) noexcept {
  const MessageRow& row = message_row(code);
  return row.event && row.runtime_frame && row.session != SessionIdRule::Equal;
}
// A client host may send the message through the runtime-frame call.
constexpr bool client_sends_runtime_frame(std::uint8_t code) noexcept {
  return message_row(code).runtime_frame && sent_by(message_row(code).sender, Sender::Client);
}
// A server host may send the message through the runtime-frame call.
constexpr bool server_sends_runtime_frame(std::uint8_t code) noexcept {
  return message_row(code).runtime_frame && sent_by(message_row(code).sender, Sender::Server);
}

// The codes that name a message all lie below this one.
inline constexpr std::size_t kMessageCodeEnd = 74;

// A function table indexed by message code, for dispatching a frame to the handler of its type:
// entry `code` is `make(std::integral_constant<std::uint8_t, code>{})` (which returns a null
// pointer for codes it does not handle), and every code from kMessageCodeEnd up is null.
template <class Fn, class Make, std::size_t... Codes>
constexpr std::array<Fn, 256> message_dispatch_table(Make make, std::index_sequence<Codes...>) {
  std::array<Fn, 256> table{};
  ((table[Codes] = make(std::integral_constant<std::uint8_t, Codes>{})), ...);
  return table;
}
template <class Fn, class Make>
constexpr std::array<Fn, 256> message_dispatch_table(Make make) {
  return message_dispatch_table<Fn>(make, std::make_index_sequence<kMessageCodeEnd>{});
}

}  // namespace qorv
