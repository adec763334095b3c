// What the client decoder yields for one inbound frame: `QorvClientEvent`, and the terminal result
// of one operation, `QorvResult`; what one client event wait yields, `QorvClientRoleEvent`; and the
// runtime event a decoded frame becomes.
//
// Plain owned values: an event holds the parsed record of its frame and its own copy of the
// frame's trailing bytes, never a view into the frame. Any thread, one at a time per value; nothing
// here suspends or can be cancelled.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/expected.hpp"
#include "core/header.hpp"
#include "core/operation_state.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime_error.hpp"

namespace qorv::runtime {

// What one client event wait yields: a decoded inbound frame (or a terminal result's event), or an
// operation the client session ended by itself without a frame from the server.
struct QorvLocalLifecycleEvent {
  std::uint64_t operation_id = 0;
  OperationState state = OperationState::Accepted;

  friend bool operator==(const QorvLocalLifecycleEvent&, const QorvLocalLifecycleEvent&) = default;
};

struct QorvClientRoleEvent {
  std::variant<QorvRuntimeEvent, QorvLocalLifecycleEvent> value;

  static QorvClientRoleEvent runtime(QorvRuntimeEvent event) { return {std::move(event)}; }
  static QorvClientRoleEvent local_lifecycle(std::uint64_t operation_id, OperationState state) {
    return {QorvLocalLifecycleEvent{operation_id, state}};
  }

  const QorvRuntimeEvent* runtime_event() const noexcept {
    return std::get_if<QorvRuntimeEvent>(&value);
  }
  QorvRuntimeEvent* runtime_event() noexcept { return std::get_if<QorvRuntimeEvent>(&value); }
  const QorvLocalLifecycleEvent* local_lifecycle_event() const noexcept {
    return std::get_if<QorvLocalLifecycleEvent>(&value);
  }

  friend bool operator==(const QorvClientRoleEvent&, const QorvClientRoleEvent&) = default;
};

// The terminal result of one operation: its RESULT_PUSH, RESULT_DROP or RESULT_DROP_REASON.
struct QorvResult {
  static constexpr std::uint8_t kind_result = 0;
  static constexpr std::uint8_t kind_dropped = 2;

  QorvClientRoleEvent event;  // always the runtime event of the terminal frame
  std::uint64_t operation_id = 0;
  std::uint8_t kind = kind_result;

  // Wraps the runtime event of a terminal frame; refuses operation id 0 and any event whose record
  // and sections do not form a terminal result message.
  static expected<QorvResult, RuntimeError> from_runtime(std::uint64_t operation_id,
                                                         QorvClientRoleEvent event);

  friend bool operator==(const QorvResult&, const QorvResult&) = default;
};

struct QorvClientEvent {
  // The variants, in their fixed order (0 is the terminal result).
  enum class Kind : std::uint8_t {
    Result = 0,
    PartialResult = 1,
    Progress = 2,
    ControlRequest = 3,
    Scheduling = 4,
    Supersede = 5,
    Budget = 6,
    FlowUpdate = 7,
    Backpressure = 8,
    CreditUpdate = 9,
    ObjectDeclaration = 10,
    ObjectReference = 11,
    ObjectRelease = 12,
    ObjectDelta = 13,
    CacheReference = 14,
    CacheMiss = 15,
    CacheInvalidate = 16,
    Capability = 17,
    RouteHint = 18,
    TraceContext = 19,
    RecoverableError = 20,
    RetryAfter = 21,
    ResultHint = 22,
  };

  Kind kind = Kind::Result;
  MessageType message_type = MessageType::ResultPush;
  std::optional<QorvResult> result;    // Kind::Result only
  QorvRuntimeEventMetadata record;     // every other kind: the frame's parsed record
  std::vector<std::uint8_t> trailing;  // the frame's trailing bytes where the kind keeps them

  friend bool operator==(const QorvClientEvent&, const QorvClientEvent&) = default;
};

// The runtime event of one frame the client decoder accepted. A terminal result already carries
// its complete event (context included) and is returned unchanged; every other event gets its
// record as metadata, its trailing bytes as the tail and `context` (the frame's header).
QorvRuntimeEvent runtime_event_from_client(QorvRuntimeEventContext context,
                                           QorvClientEvent&& event);

}  // namespace qorv::runtime
