// An admitted server session (`QorvServerSession`) and the server's handle on one submitted
// operation (`QorvServerOperation`).
//
// Inbound (session_inbound.cpp): `await_event` yields one `QorvServerEvent` per call:
// queued operation lifecycle events first, then frames read from the session transport, each
// validated and applied by `decode_server_event` (operations registered, cancelled, moved;
// scheduling updates and pre-submit DEADLINE reservations; the start of a close).
// Outbound (session_outbound.cpp): results, partial results, progress, drops, every runtime
// control, object and cache frame the server may originate, and the close.
//
// A session holds at most its granted in-flight limit of live operations (a FRAME_SUBMIT beyond
// it is refused). An operation that ends leaves only its ids and its outcome: its record leaves
// the registry and its (operation id, frame id) pair moves to a set of strided runs, so memory
// follows the live operations, not the history. Ids that rise, at any pace in either id (a
// counter shared with other sessions, frame ids spent on other frames), cost one run however many
// operations end, and an outcome other than Completed costs runs only where it differs. Ids in no
// order cost about a run each, so the runs a session remembers are bounded (`max_ended_ranges`):
// before an operation ends, the session forgets its oldest history, the lowest operation ids
// first (with their frame bindings), until the end fits. A frame that names a forgotten operation
// or frame id is treated as one naming an id never seen, and a FRAME_SUBMIT that reuses one is a
// new operation; no FRAME_SUBMIT is ever refused for the history's sake.
//
// State changes that belong to a frame this side sends (an operation completed, cancelled, failed
// or superseded, with its lifecycle event) are made when the frame is queued to the connection,
// and undone only when the connection reports that the write failed. A call abandoned after its
// frame was queued therefore leaves the session as if the frame went out, which it does; a result
// can never be written twice.
//
// Threading: a session is used by one task at a time; the caller holds the session's asynchronous
// lock for the whole of every operation (the C interface does this). The session registry is
// shared with the server (see session_registry.hpp). `await_event` may be abandoned while it waits
// for a frame and loses nothing; senders are meant to be awaited to the end (see above for what
// an abandoned one leaves).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/control.hpp"
#include "core/handshake.hpp"
#include "core/id_ranges.hpp"
#include "core/lifecycle.hpp"
#include "core/object_cache.hpp"
#include "core/operation_registry.hpp"
#include "core/strided_runs.hpp"
#include "core/submit.hpp"
#include "runtime/events.hpp"
#include "runtime/operation_frame_index.hpp"
#include "runtime/packet.hpp"
#include "runtime/pre_submit.hpp"
#include "runtime/runtime_error.hpp"
#include "runtime/server/session_registry.hpp"
#include "runtime/transport.hpp"

namespace qorv::runtime {

// The most entries a session's pending-input queue holds.
inline constexpr std::size_t kMaxPendingServerInputs = 1024;
// The runs of ended operations a session remembers, unless its settings say otherwise.
inline constexpr std::uint32_t kDefaultMaxEndedRanges = 4096;
// The most runs one operation's end adds: to the set of ended ids, to its outcome's set and to
// the frame bindings (a server's operations have no parent or group). No session's bound is set
// below it, so that room for any end can be made.
inline constexpr std::size_t kRangesPerEndedOperation =
    2 * StridedIds::kMostAddedByInsert + StridedIdPairs::kMostAddedByInsert;
// The most runs putting an ended operation back live adds (a failed write undone): one erase in
// each of those three sets, each of which may split a run.
inline constexpr std::size_t kRangesPerRevivedOperation = 3;

// One entry of a session's pending-input queue: a lifecycle event, or a dedicated role message
// kept whole (which blocks every later wait of the session).
struct PendingLifecycle {
  std::uint64_t operation_id = 0;
  OperationState state = OperationState::Accepted;
  friend bool operator==(const PendingLifecycle&, const PendingLifecycle&) = default;
};
struct PendingServerInput {
  using Lifecycle = PendingLifecycle;
  using Retained = RuntimePacket;

  std::variant<Lifecycle, Retained> value;
};

// What one wait on a session yields: an accepted FRAME_SUBMIT, any other accepted frame, or an
// operation state change made by this session.
struct ServerOperationEvent {
  QorvRuntimeEvent event;
  std::uint64_t operation_id = 0;
  std::uint32_t frame_id = 0;
};
struct ServerRuntimeEvent {
  QorvRuntimeEvent event;
};
struct ServerLifecycleEvent {
  std::uint64_t operation_id = 0;
  OperationState state = OperationState::Accepted;
};
struct QorvServerEvent {
  using Operation = ServerOperationEvent;
  using Runtime = ServerRuntimeEvent;
  using Lifecycle = ServerLifecycleEvent;

  std::variant<Operation, Runtime, Lifecycle> value;
};

// Everything a connection task hands to a new session.
struct QorvServerSessionInit {
  std::uint32_t session_id = 0;
  std::uint64_t owner_connection_id = 0;
  TransportId transport_id = TransportId::Quic;
  std::unique_ptr<FramedTransport> transport;
  std::shared_ptr<SessionRegistry> registry;
  SessionOpenMetadata open_request;
  std::vector<CacheObjectKind> cache_object_kinds;
  std::uint64_t server_hello_value_40 = 0;
  std::uint32_t server_hello_value_44 = 0;
  ConnectionLifecycle lifecycle;
  // The in-flight limit the session's SESSION_OPEN_ACK granted: the most live operations the
  // session holds at once (0 is taken as 1).
  std::uint16_t max_in_flight = 0;
  // The most runs of ended operations the session remembers; past it the lowest ids are
  // forgotten. Taken as at least `kRangesPerEndedOperation`.
  std::uint32_t max_ended_ranges = kDefaultMaxEndedRanges;
};

class QorvServerOperation;
struct ServerInboundDecoder;
class RoleTexts;

// The server decoder's wording of each message's shape errors (runtime/frame_shape.hpp).
const RoleTexts& server_inbound_texts();
struct ServerRuntimeFrames;

class QorvServerSession {
 public:
  explicit QorvServerSession(QorvServerSessionInit init);
  // An empty session (id 0, no transport); every wait and send on it fails as closed.
  QorvServerSession() : reservations_(1) {}
  // Neither allocates, so a session is never lost in a move (a queue's hand-over to the host, say)
  // for want of memory.
  QorvServerSession(QorvServerSession&&) = default;
  QorvServerSession& operator=(QorvServerSession&&) noexcept = default;

  std::uint32_t session_id() const noexcept { return session_id_; }
  std::uint64_t owner_connection_id() const noexcept { return owner_connection_id_; }
  TransportId transport_id() const noexcept { return transport_id_; }
  const SessionOpenMetadata& open_request() const noexcept { return open_request_; }
  const std::vector<CacheObjectKind>& cache_object_kinds() const noexcept {
    return cache_object_kinds_;
  }
  std::uint64_t server_hello_value_40() const noexcept { return server_hello_value_40_; }
  std::uint32_t server_hello_value_44() const noexcept { return server_hello_value_44_; }
  const ConnectionLifecycle& lifecycle() const noexcept { return lifecycle_; }
  const OperationRegistry& operations() const noexcept { return operations_; }
  // Frame bindings of the live operations. An operation that ended keeps its binding only in the
  // compact ended runs (until forgotten); `bound_operation` and `bound_frame` answer for both.
  const OperationFrameIndex& operation_frames() const noexcept { return operation_frames_; }
  // The operation an accepted FRAME_SUBMIT bound to `frame_id`, live or ended.
  std::optional<std::uint64_t> bound_operation(std::uint32_t frame_id) const;
  // The frame id an accepted FRAME_SUBMIT bound to `operation_id`, live or ended.
  std::optional<std::uint32_t> bound_frame(std::uint64_t operation_id) const;
  // The number of runs recording ended operations' frame bindings (what the history costs).
  std::size_t ended_binding_ranges() const noexcept { return ended_bindings_.range_count(); }
  // Every run the session keeps for ended operations: ids, outcomes and frame bindings; never
  // more than `max_ended_ranges`.
  std::size_t ended_ranges() const noexcept {
    return operations_.ended_range_count() + ended_binding_ranges();
  }
  std::uint32_t max_ended_ranges() const noexcept { return max_ended_ranges_; }
  // The most live operations the session accepts at once.
  std::uint16_t max_in_flight() const noexcept { return max_in_flight_; }
  const PreSubmitDeadlineReservations& reservations() const noexcept { return reservations_; }
  const std::list<PendingServerInput>& pending_inputs() const noexcept { return pending_inputs_; }
  const std::optional<SessionCloseMetadata>& pending_close() const noexcept {
    return pending_close_;
  }
  // False once a close has released the session transport.
  bool has_transport() const noexcept { return transport_ != nullptr; }

  // ---- inbound ----
  Task<Result<QorvServerEvent>> await_event();
  // A FRAME_SUBMIT, and a frame that ends an operation (FRAME_CANCEL, CANCEL, ABORT, SUPERSEDE),
  // is decoded whole or not at all: a failed allocation leaves the session as it was before the
  // frame (the frame itself is gone), but for ended history dropped to make room for the end.
  Result<QorvServerEvent> decode_server_event(RuntimePacket packet);

  Result<void> queue_lifecycle(std::uint64_t operation_id, OperationState state);
  Result<void> retain_pending_input(RuntimePacket packet);
  Result<std::uint32_t> correlated_frame_id(std::uint64_t operation_id) const;
  Result<std::uint64_t> operation_id_for_frame(std::uint32_t frame_id) const;
  Result<void> require_operation_frame(std::uint64_t operation_id, std::uint32_t frame_id) const;
  Result<void> require_trace_context_frame(std::uint32_t frame_id) const;
  Result<void> require_nonterminal_operation(std::uint64_t operation_id,
                                             std::string_view unknown_text,
                                             std::string_view terminal_text) const;
  Result<void> require_operation_completion(std::uint64_t operation_id) const;
  Result<void> require_operation_transition(std::uint64_t operation_id, OperationState to) const;
  Result<bool> operation_transition_required(std::uint64_t operation_id, OperationState to) const;

  // Registry record of this session: removed when this connection owns it.
  Result<void> remove_from_registry();
  // Raises the record's last operation id to `operation_id`.
  Result<void> update_registry_last_operation(std::uint64_t operation_id);

  // ---- outbound ----
  // Builds the frame (header as the server sends it) and writes it. `frame_queued`, when given,
  // tells afterwards whether the frame reached the connection's queue (see `write_committed`).
  Task<Result<void>> write_runtime_packet(MessageType type, std::uint32_t frame_id, Bytes metadata,
                                          Bytes body, bool* frame_queued = nullptr);
  Task<Result<void>> write_result_drop_reason(const ResultDropReasonMetadata& record,
                                              std::span<const std::uint8_t> diagnostics,
                                              bool* frame_queued = nullptr);
  // The server's close: acknowledges a pending SESSION_CLOSE (if any), removes the registry
  // record this connection owns, then releases the session transport, so the connection forgets
  // the session id and drops later frames for it. A failed allocation before the acknowledgement
  // is handed over leaves the session as it was, its SESSION_CLOSE still pending for a retry.
  Task<Result<void>> close_in_place();

  Task<Result<void>> send_control_request(MessageType type, const ControlRequestMetadata& record,
                                          std::span<const std::uint8_t> diagnostics);
  Task<Result<void>> send_scheduling(MessageType type, const SchedulingMetadata& record);
  Task<Result<void>> send_capability(MessageType type, const CapabilityMetadata& record,
                                     std::span<const std::uint8_t> tokens);
  Task<Result<void>> send_route_hint(MessageType type, const RouteHintMetadata& record,
                                     std::span<const std::uint8_t> body);
  Task<Result<void>> send_object_declare(const ObjectDescriptorMetadata& record,
                                         std::span<const std::uint8_t> extension);
  Task<Result<void>> send_object_ref(const ObjectReferenceMetadata& record,
                                     std::span<const std::uint8_t> extension);
  Task<Result<void>> send_object_release(const ObjectReleaseMetadata& record,
                                         std::span<const std::uint8_t> diagnostics);
  Task<Result<void>> send_object_delta(MessageType type, const ObjectDeltaMetadata& record,
                                       std::span<const std::uint8_t> body);
  Task<Result<void>> send_cache_reference(const CacheReferenceMetadata& record,
                                          std::span<const std::uint8_t> extension);
  Task<Result<void>> send_cache_miss(const CacheMissMetadata& record,
                                     std::span<const std::uint8_t> diagnostics);
  Task<Result<void>> send_operation_progress_for_binding(const ProgressMetadata& record,
                                                         std::span<const std::uint8_t> body);
  Task<Result<void>> send_operation_partial_result_for_binding(const PartialResultMetadata& record,
                                                               std::span<const std::uint8_t> body);
  // `frame_queued`, when given, tells afterwards whether the frame reached the connection's queue
  // (it then goes out) even when the call failed or was abandoned while waiting for the
  // connection's answer. `expired`, when given, is set when the call fails because the operation
  // had expired: the error is then the Superseded-to-Completed transition error, no RESULT_PUSH
  // was written, and `frame_queued` tells whether this session's own RESULT_DROP_REASON for it was
  // queued (false when the expiry asked for none). It stays false for every other outcome, also
  // when the drop's write failed (that failure is returned instead).
  Task<Result<void>> send_operation_result_for_binding(std::uint32_t frame_id,
                                                       const ResultPushMetadata& record,
                                                       std::span<const std::uint8_t> body,
                                                       bool* frame_queued = nullptr,
                                                       bool* expired = nullptr);
  Task<Result<void>> send_operation_result_drop_for_binding(
      const ResultDropReasonMetadata& record, std::span<const std::uint8_t> diagnostics,
      bool* frame_queued = nullptr);

 private:
  friend struct ServerInboundDecoder;
  friend struct ServerRuntimeFrames;
  friend Task<Result<void>> send_server_runtime_frame(QorvServerSession&,
                                                      const QorvServerOperation*, std::uint32_t,
                                                      std::uint8_t, std::span<const std::uint8_t>,
                                                      bool*);

  // Writes `packet`; `commit` has already made the frame's state changes. When the connection
  // reports that the write failed, or the frame could not be handed over to it (an exception before
  // the hand-over), `undo` puts them back; it must not fail. An abandoned call leaves them (the
  // frame is queued and goes out). `*frame_queued`, when given, tells whether the frame was handed
  // over.
  template <class Undo>
  Task<Result<void>> write_committed(RuntimePacket packet, Undo undo, bool* frame_queued = nullptr);
  // Applies a transition to `to` and queues its lifecycle event, remembering how to undo both.
  // Both or neither: a failed allocation changes nothing (but for ended history dropped to make
  // room for the end).
  struct Committed {
    OperationRecord before;
    std::uint32_t frame_id = 0;
    bool queued = false;
  };
  Result<Committed> commit_transition(std::uint64_t operation_id, OperationState to, bool complete);
  void undo_transition(const Committed& committed) noexcept;

  Result<QorvServerEvent> decode_submit(RuntimePacket& packet, const FrameSubmitMetadata& record);
  // What an operation's end takes, made before it ends: its lifecycle event (a list node of its
  // own, spliced onto the pending inputs) and the nodes that moving its frame binding to the ended
  // pairs takes.
  struct EndNodes {
    std::list<PendingServerInput> lifecycle;
    std::optional<std::uint32_t> frame;
    StridedIdPairs::Nodes bindings;
  };
  // Makes them for ending the live operation `operation_id` in state `outcome`. Called after
  // `make_room_for_end`, whose forgetting may change what the binding's move takes. Allocates.
  EndNodes make_end_nodes(std::uint64_t operation_id, OperationState outcome);
  // Once the operation has ended: moves its binding to the ended pairs and queues its lifecycle
  // event, with the nodes made for them. Cannot fail.
  void commit_end(std::uint64_t operation_id, EndNodes& nodes) noexcept;
  // Binds an operation made live again by an undo to its frame, taking it out of the ended
  // bindings if they still hold it.
  void revive_binding(std::uint64_t operation_id, std::uint32_t frame_id) noexcept;
  // Forgets the oldest history, lowest operation ids first, until what the live operation's end
  // in state `outcome` would add fits under the bound. Called before the end, so the history of
  // the operation that ends is never what goes.
  void make_room_for_end(std::uint64_t operation_id, OperationState outcome) noexcept;
  // The same for `ranges` more runs.
  void make_room(std::size_t ranges) noexcept;
  // Forgets the lowest run of ended ids or bindings, and every id below it in the other sets.
  void forget_lowest_run() noexcept;
  Result<void> apply_scheduling(const CommonHeader& header, const SchedulingMetadata& record);
  RuntimeError closed_error() const;

  std::uint32_t session_id_ = 0;
  std::uint64_t owner_connection_id_ = 0;
  TransportId transport_id_ = TransportId::Quic;
  RuntimeTransportKind transport_kind_ = RuntimeTransportKind::Quic;
  std::unique_ptr<FramedTransport> transport_;
  std::shared_ptr<SessionRegistry> registry_;
  SessionOpenMetadata open_request_;
  std::vector<CacheObjectKind> cache_object_kinds_;
  std::uint64_t server_hello_value_40_ = 0;
  std::uint32_t server_hello_value_44_ = 0;
  ConnectionLifecycle lifecycle_;
  OperationRegistry operations_;
  OperationFrameIndex operation_frames_;  // live operations and their frame ids
  StridedIdPairs ended_bindings_;         // (operation id, frame id) of ended operations
  std::uint16_t max_in_flight_ = 1;
  std::uint32_t max_ended_ranges_ = kDefaultMaxEndedRanges;
  PreSubmitDeadlineReservations reservations_;
  // A list: unlike a deque, it takes no memory while empty or when moved.
  std::list<PendingServerInput> pending_inputs_;
  std::optional<SessionCloseMetadata> pending_close_;
};

// The server's handle on one submitted operation; immutable, shared by reference count.
class QorvServerOperation {
 public:
  QorvServerOperation(QorvRuntimeEvent event, std::uint64_t operation_id, std::uint32_t frame_id)
      : event_(std::move(event)), operation_id_(operation_id), frame_id_(frame_id) {}
  // From an operation event of `await_event`.
  static std::shared_ptr<const QorvServerOperation> from_event(QorvServerEvent::Operation event);

  const QorvRuntimeEvent& event() const noexcept { return event_; }
  std::uint32_t session_id() const noexcept { return event_.context.session_id; }
  std::uint64_t operation_id() const noexcept { return operation_id_; }
  std::uint32_t frame_id() const noexcept { return frame_id_; }

  Result<void> require_session(const QorvServerSession& session) const;
  // RESULT_PUSH, or the expiry path (a RESULT_DROP_REASON when the expiry asked for one, and a
  // Superseded-to-Completed transition error).
  // `frame_queued` and `expired`: see `send_operation_result_for_binding`.
  Task<Result<void>> send_result(QorvServerSession& session, const ResultPushMetadata& record,
                                 std::span<const std::uint8_t> body, bool* frame_queued = nullptr,
                                 bool* expired = nullptr) const;
  Task<Result<void>> send_partial_result(QorvServerSession& session,
                                         const PartialResultMetadata& record,
                                         std::span<const std::uint8_t> body) const;
  Task<Result<void>> send_progress(QorvServerSession& session, const ProgressMetadata& record,
                                   std::span<const std::uint8_t> body) const;
  Task<Result<void>> send_result_drop(QorvServerSession& session,
                                      const ResultDropReasonMetadata& record,
                                      std::span<const std::uint8_t> diagnostics,
                                      bool* frame_queued = nullptr) const;

 private:
  QorvRuntimeEvent event_;
  std::uint64_t operation_id_ = 0;
  std::uint32_t frame_id_ = 0;
};

// A frame with session id 0 of a message that may travel at the connection's scope (see
// `connection_scope`): checked as a session's decoder checks it, against a session that has
// nothing open, so that only what makes sense outside a session passes (a FLOW_UPDATE in the
// connection scope, records naming no operation). The connection's control loop drops a frame
// that passes and ends the connection on one that does not. Any other frame is refused.
Result<void> check_connection_scope_frame(RuntimePacket frame);

// The server half of a host's runtime-frame send: `payload` is the record followed by its
// trailing part; message types 22-24 and 48-73 only. `frame_queued`, when given, tells afterwards
// whether a RESULT_DROP_REASON sent through `operation` reached the connection's queue, as for
// `QorvServerOperation::send_result_drop`; other frames leave it alone.
Task<Result<void>> send_server_runtime_frame(QorvServerSession& session,
                                             const QorvServerOperation* operation,
                                             std::uint32_t frame_id, std::uint8_t message_type,
                                             std::span<const std::uint8_t> payload,
                                             bool* frame_queued = nullptr);

}  // namespace qorv::runtime
