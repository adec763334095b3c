// QorvClientSession: one open client session: its operation tables, its queues of events not yet
// handed to the host, its copy of the connection lifecycle, its pre-submit DEADLINE reservations
// and its multiplexed session transport.
//
// The members are grouped by concern and implemented in one source each: the operation tables
// (operation_tables.cpp), the inbound decoder (client_decoder.cpp), submit, cancel, close and the
// event waits (session_io.cpp), the other outbound runtime frames (runtime_frames.cpp).
//
// Used operation ids: the session remembers the ids it has submitted, so that a submit (or a
// DEADLINE ahead of its submit) reusing one is refused before anything is sent. They are kept as
// strided runs: ids from a counter, or from a counter shared with other sessions (a stride), cost
// one run however many operations the session submits; ids in no order cost about a run each. The
// runs are bounded (`max_used_operation_ranges`): before an id is recorded, the session forgets
// its oldest record, the lowest ids first, until the new id fits. A forgotten id is no longer
// refused by the client (the server's own history of ended operations decides what a reuse
// means), but an id whose operation is still live is always refused, remembered or not. An id
// taken back because its submit was not sent is taken out of the runs within the same bound.
//
// Locking: the session has no lock of its own. Its owner (the C interface's session entry) holds an
// asynchronous mutex around every call from its start to its end, network waits included; so at
// most one call runs on a session at a time, and every member may be read and changed freely by
// the call that runs. Different sessions of one connection run in parallel.
//
// Abandoning a call (its owner's time-out cancels the awaiting coroutine) is allowed at every
// suspension point and leaves the session consistent:
// - A frame whose write was queued still goes out (the driver carries queued commands to the end),
//   so the effects a successful write has (operation registered, frame id used, its DEADLINE
//   reservation used up, cancel or control recorded, DEADLINE reserved, lifecycle moved to closing)
//   are applied as the write is queued and undone only when the driver reports that the write
//   failed. A call abandoned before its write was queued has changed nothing.
// - A read abandoned while waiting loses no frame (the session transport keeps it for the next
//   read); a frame already read is decoded and kept before the next suspension.
#pragma once

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "core/control.hpp"
#include "core/handshake.hpp"
#include "core/lifecycle.hpp"
#include "core/operation_state.hpp"
#include "core/strided_runs.hpp"
#include "core/submit.hpp"
#include "runtime/async/async_mutex.hpp"
#include "runtime/client/client_event.hpp"
#include "runtime/client/recovery_ticket.hpp"
#include "runtime/events.hpp"
#include "runtime/operation_frame_index.hpp"
#include "runtime/packet.hpp"
#include "runtime/pre_submit.hpp"
#include "runtime/transport.hpp"

namespace qorv::runtime {

// The connection's lifecycle record behind the client's connection-lifecycle lock; shared by the
// client and its sessions so that a completed close reaches the client's record as well.
struct ClientConnectionLifecycle {
  async::AsyncMutex lock;
  ConnectionLifecycle lifecycle;
};

// One frame kept while a close waited for its acknowledgement: the decoded event, or the error
// the decoder gave for it, and the frame itself (its header is the event's context).
struct ClientReadAheadEntry {
  expected<QorvClientEvent, RuntimeError> event;
  RuntimePacket frame;
};

// Whether a submit's frame was queued, shared between the submit and a caller that may stop
// waiting for it at any moment. The submit marks it as it queues its frame; a caller that gives up
// withdraws it. Exactly one of the two wins: a withdrawn submit queues nothing, and a submit that
// was queued first makes the withdrawal fail, so the caller knows the frame goes out and its
// result will come.
class SubmitQueueing {
 public:
  // The submit's side, right before its frame is queued: false when the caller withdrew first.
  bool mark_queued() noexcept { return settle(kQueued) == kQueued; }
  // The caller's side: true when the submit will never queue its frame; false when it already has.
  bool withdraw() noexcept { return settle(kWithdrawn) == kWithdrawn; }
  bool queued() const noexcept { return state_.load(std::memory_order_acquire) == kQueued; }

 private:
  static constexpr std::uint8_t kPending = 0;
  static constexpr std::uint8_t kQueued = 1;
  static constexpr std::uint8_t kWithdrawn = 2;
  // Moves from pending to `to` once; returns the state that holds afterwards.
  std::uint8_t settle(std::uint8_t to) noexcept {
    std::uint8_t expected = kPending;
    if (state_.compare_exchange_strong(expected, to, std::memory_order_acq_rel)) return to;
    return expected;
  }
  std::atomic<std::uint8_t> state_{kPending};
};

// The runs of used operation ids a session keeps unless its open asks for another bound.
inline constexpr std::uint32_t kDefaultMaxUsedOperationRanges = 4096;

struct ClientInboundDecoder;
class RoleTexts;

// The client decoder's wording of each message's shape errors (runtime/frame_shape.hpp).
const RoleTexts& client_inbound_texts();
struct ClientRuntimeFrames;
struct QorvClientSessionTestAccess;

class QorvClientSession {
 public:
  static constexpr std::size_t local_lifecycle_limit = 1024;
  static constexpr std::size_t read_ahead_limit = 1024;

  // `in_flight_limit`: the live operations the session may hold (and its pre-submit DEADLINE
  // reservations), at least 1. `max_used_operation_ranges`: the runs of used operation ids it
  // keeps, at least `StridedIds::kMostAddedByInsert`.
  QorvClientSession(std::uint32_t session_id, std::unique_ptr<FramedTransport> transport,
                    ConnectionLifecycle lifecycle, std::uint16_t in_flight_limit,
                    std::optional<QorvSessionRecoveryTicket> recovery_ticket,
                    std::shared_ptr<ClientConnectionLifecycle> connection_lifecycle,
                    std::uint32_t max_used_operation_ranges = kDefaultMaxUsedOperationRanges);
  // An empty placeholder to move a session into; it has no transport and must not be used.
  QorvClientSession() : pre_submit_deadlines_(1) {}
  // Not noexcept: a std::deque allocates when it is moved from, so a move can fail on a full heap.
  QorvClientSession(QorvClientSession&&) = default;
  QorvClientSession& operator=(QorvClientSession&&) noexcept = default;

  // ---- recovery ticket ----
  // A copy of the session's ticket with its highest operation id brought up to date; nothing when
  // the server gave no resume token.
  std::optional<QorvSessionRecoveryTicket> recovery_ticket() const;

  // ---- operation tables (operation_tables.cpp) ----
  Result<std::uint32_t> correlated_frame_id(std::uint64_t operation_id) const;
  Result<void> require_operation_frame(std::uint64_t operation_id, std::uint32_t frame_id) const;
  Result<void> complete_operation(std::uint64_t operation_id, std::uint32_t frame_id);
  Result<std::uint64_t> complete_operation_by_frame(std::uint32_t frame_id);
  // Ends a live operation on the client's side and queues its local lifecycle event. The caller
  // checks the local lifecycle limit first.
  Result<void> complete_local_operation(std::uint64_t operation_id, OperationState state);
  Result<void> require_trace_context_frame(std::uint32_t frame_id) const;
  Result<void> require_outbound_trace_context_frame(std::uint32_t frame_id) const;
  Result<void> require_outbound_nonterminal_operation(std::uint64_t operation_id,
                                                      std::string_view text) const;
  // Decodes one frame the server sent on this session, checking it against the session and its
  // tables and applying its effects (client_decoder.cpp). The frame is only read.
  Result<QorvClientEvent> decode_event_packet(const RuntimePacket& frame);

  // ---- submit, cancel, close, await (session_io.cpp) ----
  // `queueing`, when given, learns whether the frame was queued (see `SubmitQueueing`); a submit
  // whose caller withdrew it first ends as abandoned (operation_aborted) without sending.
  Task<Result<void>> submit(FrameSubmitMetadata record, Bytes payload, std::uint32_t frame_id,
                            std::uint32_t flags, std::uint32_t header_word, std::uint64_t trace_id,
                            std::shared_ptr<SubmitQueueing> queueing = nullptr);
  Task<Result<void>> cancel_frame(std::uint32_t frame_id);
  // SESSION_CLOSE, then reads until SESSION_CLOSE_ACK ends the close; frames that arrive meanwhile
  // are kept in the read-ahead queue (frames that fail to decode as their errors).
  Task<Result<void>> close_with();
  // `close_with`, then unregisters the session transport.
  Task<Result<void>> close_in_place();
  // The next event: local lifecycle events first, then what a close kept, then new frames.
  Task<Result<QorvClientRoleEvent>> await_client_event_packet();
  // What a close kept first, then the next frame read, each with its decoded event.
  Task<Result<std::pair<QorvClientEvent, RuntimePacket>>> await_event();
  // The next frame read from the transport, with its decoded event.
  Task<Result<std::pair<QorvClientEvent, RuntimePacket>>> await_event_packet();

  // ---- outbound runtime frames (runtime_frames.cpp) ----
  // Sends one runtime frame built from `payload` (the record followed by its trailing part).
  Task<Result<void>> send_runtime_frame(std::span<const std::uint8_t> payload,
                                        std::uint32_t frame_id, std::uint8_t message_type);
  // Writes one frame with this session's header; changes no session state.
  Task<Result<void>> write_runtime_packet(MessageType type, std::uint32_t frame_id, Bytes metadata,
                                          Bytes body);

  // ---- state ----
  std::uint32_t session_id() const noexcept { return session_id_; }
  // What the SESSION_OPEN_ACK that made this session said about resumption: ResumeEnabled for a
  // new session with a resume window, Resumed for a resumed one, NotResumable otherwise.
  SessionRecoveryOutcome recovery_outcome() const noexcept { return recovery_outcome_; }
  // Set once by the open that made the session, from the acknowledgement.
  void set_recovery_outcome(SessionRecoveryOutcome outcome) noexcept {
    recovery_outcome_ = outcome;
  }
  const ConnectionLifecycle& lifecycle() const noexcept { return lifecycle_; }
  // False for the empty placeholder and once a close has released the session transport.
  bool has_transport() const noexcept { return transport_ != nullptr; }
  // The live operations, each with the frame id of its FRAME_SUBMIT.
  const OperationFrameIndex& operation_frames() const noexcept { return operation_frames_; }
  std::uint16_t in_flight_limit() const noexcept { return in_flight_limit_; }
  // The runs the record of used operation ids holds now, and the most it may hold.
  std::size_t used_operation_ranges() const noexcept { return used_operation_ids_.range_count(); }
  std::uint32_t max_used_operation_ranges() const noexcept { return max_used_operation_ranges_; }

 private:
  // Writes a frame whose effects the caller applies in `apply` as the write is queued; `undo`
  // reverts them when the driver reports the write failed.
  template <class Apply, class Undo>
  Task<Result<void>> write_with_effects(RuntimePacket packet, Apply& apply, Undo& undo);
  // Writes a frame that ends `operation_id` locally in `state` (a FRAME_CANCEL, a supersede): the
  // state is recorded as the write is queued and taken back if the write fails. The frame goes out
  // even when the operation already has a local state; that refusal is the result once the frame
  // is written.
  Task<Result<void>> write_ending_operation(RuntimePacket packet, std::uint64_t operation_id,
                                            OperationState state);
  // Whether `operation_id` may name a new operation: not 0, not remembered as used, not live.
  bool operation_id_is_new(std::uint64_t operation_id) const noexcept;
  // Forgets the lowest runs of used ids until the record plus `added()` runs (counted again after
  // each pass) fits the bound, or nothing is left.
  template <class Added>
  void make_room_for_used_ids(Added added) noexcept;
  // Records a submitted operation id, within the bound; throws (having recorded nothing) when an
  // allocation fails.
  void record_used_operation_id(std::uint64_t operation_id);
  // Takes a submitted operation id out of the used ids again (the submit's frame did not go out).
  void forget_used_operation_id(std::uint64_t operation_id) noexcept;
  // `decode_event_packet` for a frame the caller drops afterwards: the decoded event takes the
  // frame's trailing bytes instead of a copy.
  Result<QorvClientEvent> decode_event_packet_taking_body(RuntimePacket& frame);
  Result<QorvClientEvent> decode_event(const RuntimePacket& frame, Bytes* take_body);
  // Tells the client's own lifecycle record that this session's close completed.
  Task<void> record_close_in_connection(const CommonHeader& close_header,
                                        const SessionCloseMetadata& close,
                                        const CommonHeader& ack_header,
                                        const SessionCloseAckMetadata& ack);

  SessionRecoveryOutcome recovery_outcome_{};
  std::optional<QorvSessionRecoveryTicket> recovery_ticket_;
  std::deque<ClientReadAheadEntry> read_ahead_;
  std::deque<QorvClientRoleEvent> local_lifecycle_;
  ConnectionLifecycle lifecycle_;
  std::unique_ptr<FramedTransport> transport_;
  std::uint32_t session_id_ = 0;
  std::uint32_t next_frame_id_ = 1;
  // The live operations, each with the frame id of its FRAME_SUBMIT.
  OperationFrameIndex operation_frames_;
  std::map<std::uint64_t, OperationState> local_terminal_states_;
  // Only live operations have entries, and an entry leaves with its operation's terminal result,
  // so the in-flight limit bounds it: a server that ignores CANCEL and ABORT can never stop the
  // client from cancelling another live operation.
  std::map<std::uint64_t, OperationState> pending_terminal_controls_;
  // Operation ids submitted on this session, the oldest forgotten past the bound (see above).
  StridedIds used_operation_ids_;
  std::uint32_t max_used_operation_ranges_ = kDefaultMaxUsedOperationRanges;
  PreSubmitDeadlineReservations pre_submit_deadlines_;
  std::uint64_t highest_submitted_operation_id_ = 0;
  // The most operations that may be live at once: the smaller of the in-flight limit the open
  // asked for and the one the server acknowledged, at least 1. A submit beyond it is refused
  // before anything is written or recorded.
  std::uint16_t in_flight_limit_ = 1;
  std::shared_ptr<ClientConnectionLifecycle> connection_lifecycle_;

  friend struct ClientInboundDecoder;
  friend struct ClientRuntimeFrames;
  // Tests reach the tables through this helper (defined with the tests) to read and seed them.
  friend struct QorvClientSessionTestAccess;
};

// Throws operation_aborted when the awaiting coroutine has been cancelled; used right before a
// write is queued, so that a call cancelled before that point changes nothing.
Task<void> throw_if_abandoned();

// The session transport queues a write's command before its first suspension, so once the
// cancellation check has passed, the write below is either refused at once (nothing queued) or
// queued; an abandonment after that point keeps the effects. `apply` records everything or, when an
// allocation fails, nothing; `undo` must not fail. An exception before the frame is handed over
// (the write's own allocations) takes the effects back; after it, they stay. The cancellation check
// is made in place rather than through `throw_if_abandoned`, and the frame is handed over rather
// than copied.
template <class Apply, class Undo>
Task<Result<void>> QorvClientSession::write_with_effects(RuntimePacket packet, Apply& apply,
                                                         Undo& undo) {
  if (auto state = co_await boost::asio::this_coro::cancellation_state;
      state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  apply();
  bool handed_over = false;
  Result<void> written;
  try {
    written = co_await transport_->hand_over_packet(std::move(packet), handed_over);
  } catch (...) {
    if (!handed_over) undo();
    throw;
  }
  if (!written) {
    undo();
    co_return unexpected(std::move(written).error());
  }
  co_return Result<void>{};
}

}  // namespace qorv::runtime
