// QorvServerSession and QorvServerOperation: everything a server session writes after admission.
#include <array>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <new>
#include <type_traits>

#include "core/capability_tokens.hpp"
#include "core/message_rules.hpp"
#include "core/message_table.hpp"
#include "core/try.hpp"
#include "runtime/frame_shape.hpp"
#include "runtime/server/server_session.hpp"

namespace qorv::runtime {
namespace {

// The one text every check against kMaxPendingServerInputs returns. The check runs before any
// state changes, so the end node an operation's transition adds to pending_inputs_ always has
// room.
constexpr std::string_view kPendingLimit = "server session exceeded the pending input limit";

// Wraps a caller-side refusal as an unexpected-message runtime error. The senders use it for a
// wrong message type, a declared length that differs from the body, and the pending-input limit.
unexpected<RuntimeError> unexpected_msg(std::string_view text) {
  return unexpected(RuntimeError::unexpected_message(text));
}
// Wraps an error from the codecs, the packet builder or the operation registry as a protocol
// runtime error, taking ownership of the QorvError.
unexpected<RuntimeError> protocol(QorvError error) {
  return unexpected(RuntimeError::protocol(std::move(error)));
}
// A protocol error for a message type that the record's sender does not accept.
unexpected<RuntimeError> protocol_text(std::string_view text) {
  return protocol(QorvError::invalid_protocol_combination(text));
}

// The record's wire bytes by its own writer (which re-validates it).
template <class R>
Result<Bytes> encode(const R& record) {
  // to_bytes yields a fixed-size container. Its bytes are copied into a new Bytes, and a writer
  // failure is reported as a protocol error.
  auto fixed = record.to_bytes();
  if (!fixed) return protocol(std::move(fixed).error());
  return Bytes(fixed->begin(), fixed->end());
}

// Builds the header from the message type, session id and frame id, then sets the trace id, which
// for_message does not take. The body is copied out of the span into a new Bytes, so the caller's
// buffer only has to live until this returns. A packet that RuntimePacket::make refuses becomes a
// protocol error.
Result<RuntimePacket> build(MessageType type, std::uint32_t session_id, std::uint32_t frame_id,
                            std::uint64_t trace_id, Bytes metadata,
                            std::span<const std::uint8_t> body) {
  auto header = CommonHeader::for_message(type, session_id, frame_id);
  header.trace_id = trace_id;
  auto packet = RuntimePacket::make(header, std::move(metadata), Bytes(body.begin(), body.end()));
  if (!packet) return protocol(std::move(packet).error());
  return std::move(*packet);
}

}  // namespace

// ---- writing ----

template <class Undo>
Task<Result<void>> QorvServerSession::write_committed(RuntimePacket packet, Undo undo,
                                                      bool* frame_queued) {
  // transport_ is empty once close_in_place has let it go. The undo still runs, so state committed
  // for this frame does not outlive a frame that was never sent.
  if (!transport_) {
    undo();
    co_return unexpected(closed_error());
  }
  // The frame must reach the connection even when the call was abandoned just before: a
  // cancellation already requested must not throw before the write is queued.
  const bool throw_was = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  // The write hands the frame to the connection before its first wait: from then on only a
  // failure the connection reports takes it back, and a wait abandoned (an exception) leaves it
  // queued with its effects. An exception before the hand-over (the write's own allocations) means
  // nothing was queued: the effects are taken back. The frame is handed over, not copied.
  bool handed_over = false;
  // One code path serves callers that pass a flag and callers that don't: queued refers to the
  // caller's flag when there is one, and otherwise to a local.
  bool& queued = frame_queued != nullptr ? *frame_queued : handed_over;
  // The flag starts false on every call. hand_over_packet sets it through the reference at the
  // moment the connection takes the frame.
  queued = false;
  Result<void> written;
  try {
    written = co_await transport_->hand_over_packet(std::move(packet), queued);
  } catch (...) {
    // The undo runs only when the frame never reached the connection. A frame already queued keeps
    // its committed effects, and the exception is rethrown unchanged.
    if (!queued) undo();
    throw;
  }
  // Restores the caller's cancellation behaviour, so later waits in the caller throw on
  // cancellation again if they did before.
  co_await boost::asio::this_coro::throw_if_cancelled(throw_was);
  // A failure the connection reports means it took the frame back. The caller's flag is cleared to
  // match, and the effects are undone.
  if (!written) {
    queued = false;
    undo();
  }
  co_return written;
}

// A frame with no state change of its own: trace id 0 and an empty undo. frame_queued is forwarded
// as given.
Task<Result<void>> QorvServerSession::write_runtime_packet(MessageType type, std::uint32_t frame_id,
                                                           Bytes metadata, Bytes body,
                                                           bool* frame_queued) {
  auto packet = build(type, session_id_, frame_id, 0, std::move(metadata), body);
  if (!packet) co_return unexpected(std::move(packet).error());
  co_return co_await write_committed(
      std::move(*packet), [] {}, frame_queued);
}

// The frame id comes from the operation's correlation and the diagnostics become the body. The
// operation's state does not change here; send_operation_result_drop_for_binding is the path that
// may also move it to Superseded.
Task<Result<void>> QorvServerSession::write_result_drop_reason(
    const ResultDropReasonMetadata& record, std::span<const std::uint8_t> diagnostics,
    bool* frame_queued) {
  auto frame = correlated_frame_id(record.operation_id);
  if (!frame) co_return unexpected(std::move(frame).error());
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(MessageType::ResultDropReason, *frame, std::move(*meta),
                                          Bytes(diagnostics.begin(), diagnostics.end()),
                                          frame_queued);
}

// Order matters. First the operation is looked up and its record copied as Committed.before, for
// undo_transition. Then the pending limit is tested and room is made, and the end nodes are built.
// Only then does the registry move: with complete set it completes the operation, and otherwise it
// transitions it to `to`. A registry refusal returns with the nodes never committed.
// Committed.queued marks that commit_end ran, which undo_transition reads as one pending input to
// take back.
Result<QorvServerSession::Committed> QorvServerSession::commit_transition(
    std::uint64_t operation_id, OperationState to, bool complete) {
  const auto record = operations_.operation(operation_id);
  if (!record) return protocol(QorvError::operation_unknown(operation_id));
  if (pending_inputs_.size() >= kMaxPendingServerInputs) return unexpected_msg(kPendingLimit);
  make_room_for_end(operation_id, to);
  // The frame id is 0 when no frame is bound to the operation. It is the frame revive_binding
  // binds again on undo.
  Committed committed{*record, bound_frame(operation_id).value_or(0), false};
  // Everything the end takes is made first; the transition changes everything or nothing, and
  // what follows it cannot fail.
  auto nodes = make_end_nodes(operation_id, to);
  auto moved =
      complete ? operations_.complete(operation_id) : operations_.transition(operation_id, to);
  if (!moved) return protocol(std::move(moved).error());
  commit_end(operation_id, nodes);
  committed.queued = true;
  return committed;
}

void QorvServerSession::undo_transition(const Committed& committed) noexcept {
  // pop_back removes the last pending input. That is the end node this commit queued only if
  // nothing was queued after it, so the undo must run before anything else is added.
  if (committed.queued && !pending_inputs_.empty()) pending_inputs_.pop_back();
  // Putting the operation back may need memory the failure that brought us here did not leave
  // (its live record, a run split again); without it the operation stays ended on this side. Its
  // history may have been forgotten meanwhile: it comes back from what the commit kept.
  make_room(kRangesPerRevivedOperation);
  try {
    operations_.restore(committed.before);
  } catch (const std::bad_alloc&) {
    // The function is noexcept, so a failed restore is swallowed. The binding is not revived
    // either, and the operation stays ended on this side.
    return;
  }
  // The binding comes back only after the record is restored, with the frame id captured at commit
  // time.
  revive_binding(committed.before.operation_id, committed.frame_id);
}

// ---- close ----

static_assert(std::is_nothrow_move_assignable_v<ConnectionLifecycle>,
              "a close puts its lifecycle back after a failure, which must not fail again");

Task<Result<void>> QorvServerSession::close_in_place() {
  // The client's close stays pending until its acknowledgement is handed to the connection: an
  // exception before that (a failed allocation) puts the lifecycle back as it was and keeps the
  // close, so that a retry still answers it. A close ack the lifecycle refuses, or a write that
  // fails, consumes the close: the session is being released either way.
  if (pending_close_) {
    // A copy, because pending_close_ is reset before the write and the catch below must be able to
    // put it back.
    const SessionCloseMetadata close = *pending_close_;
    SessionCloseAckMetadata ack;
    // The acknowledgement echoes the client's highest_operation_id. The header uses frame id 0, as
    // a session-level frame.
    ack.close_status = 2;
    ack.highest_operation_id = close.highest_operation_id;
    const auto header = CommonHeader::for_message(MessageType::SessionCloseAck, session_id_, 0);
    // A snapshot of the lifecycle taken before the ack is applied. The catch restores it with a
    // move assignment that the static_assert above requires to be nothrow.
    ConnectionLifecycle before = lifecycle_;
    auto applied = lifecycle_.apply_session_close_ack(header, ack);
    // The close is cleared before the lifecycle's answer is checked, so a refused ack returns with
    // the close consumed.
    pending_close_.reset();
    if (!applied) co_return protocol(std::move(applied).error());
    bool queued = false;
    Result<void> written;
    try {
      auto meta = encode(ack);
      if (!meta) co_return unexpected(std::move(meta).error());
      written = co_await write_runtime_packet(MessageType::SessionCloseAck, 0, std::move(*meta), {},
                                              &queued);
    } catch (...) {
      // An exception with queued still false happened before the hand-over. Both the lifecycle and
      // the pending close are restored, so a later call answers the close again.
      if (!queued) {
        lifecycle_ = std::move(before);
        pending_close_ = close;
      }
      throw;
    }
    // A failed write returns before the registry removal, so the transport is still held.
    if (!written) co_return written;
  }
  // A registry removal that fails returns its error while the transport is still held.
  QORV_CO_TRY(remove_from_registry());
  // The session is over: letting the transport go tells the connection to forget this id, and
  // frames the client still sends for it are then dropped there.
  if (transport_) {
    // transport_ is emptied before the close is awaited. Any write attempted meanwhile sees no
    // transport and gets closed_error.
    auto transport = std::move(transport_);
    co_await transport->close();
  }
  co_return Result<void>{};
}

// ---- per-kind senders ----

Task<Result<void>> QorvServerSession::send_control_request(
    MessageType type, const ControlRequestMetadata& record,
    std::span<const std::uint8_t> diagnostics) {
  // Only CANCEL and ABORT are accepted. The frame rules and the diagnostic length are checked
  // next, then the correlation and encoding. All of these run before any state change, so none of
  // their refusals needs an undo.
  if (type != MessageType::Cancel && type != MessageType::Abort) {
    co_return protocol_text("control request metadata requires CANCEL or ABORT");
  }
  QORV_CO_TRY(check_frame_rules(type, record));
  if (record.diagnostic_len != diagnostics.size()) {
    co_return unexpected_msg("server runtime control diagnostic body length mismatch");
  }
  auto frame = correlated_frame_id(record.operation_id);
  if (!frame) co_return unexpected(std::move(frame).error());
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  auto packet = build(type, session_id_, *frame, 0, std::move(*meta), diagnostics);
  if (!packet) co_return unexpected(std::move(packet).error());
  const std::uint64_t op = record.operation_id;
  // An operation id of 0 names no operation: the frame is written with no transition and an empty
  // undo.
  if (op == 0) co_return co_await write_committed(std::move(*packet), [] {});
  // CANCEL moves the operation to Cancelled, and ABORT moves it to Failed.
  const auto target =
      type == MessageType::Cancel ? OperationState::Cancelled : OperationState::Failed;
  // The transition is checked before the packet is committed. The packet was built first, so the
  // only thing left that can fail after commit_transition is the write, and the undo covers it.
  QORV_CO_TRY(require_operation_transition(op, target));
  auto committed = commit_transition(op, target, false);
  if (!committed) co_return unexpected(std::move(committed).error());
  co_return co_await write_committed(std::move(*packet),
                                     [this, c = *committed] { undo_transition(c); });
}

// Scheduling frames have no body and change no operation state here. The frame id is the
// operation's correlated frame.
Task<Result<void>> QorvServerSession::send_scheduling(MessageType type,
                                                      const SchedulingMetadata& record) {
  if (type != MessageType::PriorityUpdate && type != MessageType::Deadline &&
      type != MessageType::ExpireAt) {
    co_return protocol_text("scheduling metadata requires PRIORITY_UPDATE, DEADLINE, or EXPIRE_AT");
  }
  QORV_CO_TRY(check_frame_rules(type, record));
  auto frame = correlated_frame_id(record.operation_id);
  if (!frame) co_return unexpected(std::move(frame).error());
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(type, *frame, std::move(*meta), {});
}

// Capability frames carry frame id 0.
Task<Result<void>> QorvServerSession::send_capability(MessageType type,
                                                      const CapabilityMetadata& record,
                                                      std::span<const std::uint8_t> tokens) {
  if (type != MessageType::CapabilityNegotiation && type != MessageType::DegradeProfile) {
    co_return unexpected_msg(
        "server capability send requires CAPABILITY_NEGOTIATION or DEGRADE_PROFILE");
  }
  if (record.body_len != tokens.size()) {
    co_return unexpected_msg("server capability body length mismatch");
  }
  // The tokens are decoded only to prove that they parse and match capability_count. The decoded
  // value is discarded, and the raw bytes are what gets sent.
  if (auto decoded = decode_registered_capability_tokens(tokens, record.capability_count, {});
      !decoded) {
    co_return protocol(std::move(decoded).error());
  }
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(type, 0, std::move(*meta),
                                          Bytes(tokens.begin(), tokens.end()));
}

// Route and execution hints are correlated to their operation's frame, and the body is checked
// against body_len before encoding.
Task<Result<void>> QorvServerSession::send_route_hint(MessageType type,
                                                      const RouteHintMetadata& record,
                                                      std::span<const std::uint8_t> body) {
  if (type != MessageType::RouteHint && type != MessageType::ExecutionHint) {
    co_return unexpected_msg("server route hint send requires ROUTE_HINT or EXECUTION_HINT");
  }
  if (record.body_len != body.size()) {
    co_return unexpected_msg("server route hint body length mismatch");
  }
  auto frame = correlated_frame_id(record.operation_id);
  if (!frame) co_return unexpected(std::move(frame).error());
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(type, *frame, std::move(*meta),
                                          Bytes(body.begin(), body.end()));
}

// An object declaration carries frame id 0 and its extension bytes as the body.
Task<Result<void>> QorvServerSession::send_object_declare(const ObjectDescriptorMetadata& record,
                                                          std::span<const std::uint8_t> extension) {
  if (record.metadata_len != extension.size()) {
    co_return unexpected_msg("server OBJECT_DECLARE body length mismatch");
  }
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(MessageType::ObjectDeclare, 0, std::move(*meta),
                                          Bytes(extension.begin(), extension.end()));
}

// Unlike a declaration, a reference is correlated to its operation's frame.
Task<Result<void>> QorvServerSession::send_object_ref(const ObjectReferenceMetadata& record,
                                                      std::span<const std::uint8_t> extension) {
  if (record.metadata_len != extension.size()) {
    co_return unexpected_msg("server OBJECT_REF body length mismatch");
  }
  auto frame = correlated_frame_id(record.operation_id);
  if (!frame) co_return unexpected(std::move(frame).error());
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(MessageType::ObjectRef, *frame, std::move(*meta),
                                          Bytes(extension.begin(), extension.end()));
}

// The diagnostics become the body. They are checked against diagnostic_len before the correlation
// lookup.
Task<Result<void>> QorvServerSession::send_object_release(
    const ObjectReleaseMetadata& record, std::span<const std::uint8_t> diagnostics) {
  if (record.diagnostic_len != diagnostics.size()) {
    co_return unexpected_msg("server OBJECT_RELEASE body length mismatch");
  }
  auto frame = correlated_frame_id(record.operation_id);
  if (!frame) co_return unexpected(std::move(frame).error());
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(MessageType::ObjectRelease, *frame, std::move(*meta),
                                          Bytes(diagnostics.begin(), diagnostics.end()));
}

// Frame id 0. The body must hold the metadata and the payload back to back.
Task<Result<void>> QorvServerSession::send_object_delta(MessageType type,
                                                        const ObjectDeltaMetadata& record,
                                                        std::span<const std::uint8_t> body) {
  if (type != MessageType::ObjectPatch && type != MessageType::ObjectDelta) {
    co_return unexpected_msg("server object delta send requires OBJECT_PATCH or OBJECT_DELTA");
  }
  // The sum is taken in 64 bits so that two 32-bit lengths cannot wrap, then clamped to the 32-bit
  // maximum. For example, metadata_len 10 and payload_len 20 require a 30-byte body, while
  // 0xFFFFFFFF plus 1 clamps to 0xFFFFFFFF.
  const std::uint64_t declared =
      std::min<std::uint64_t>(std::uint64_t{record.metadata_len} + record.payload_len,
                              std::numeric_limits<std::uint32_t>::max());
  if (declared != body.size()) co_return unexpected_msg("server object delta body length mismatch");
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(type, 0, std::move(*meta),
                                          Bytes(body.begin(), body.end()));
}

// A cache reference carries frame id 0 and its extension bytes.
Task<Result<void>> QorvServerSession::send_cache_reference(
    const CacheReferenceMetadata& record, std::span<const std::uint8_t> extension) {
  if (record.metadata_len != extension.size()) {
    co_return unexpected_msg("server CACHE_REFERENCE body length mismatch");
  }
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(MessageType::CacheReference, 0, std::move(*meta),
                                          Bytes(extension.begin(), extension.end()));
}

// A cache miss carries frame id 0 and its diagnostics as the body.
Task<Result<void>> QorvServerSession::send_cache_miss(const CacheMissMetadata& record,
                                                      std::span<const std::uint8_t> diagnostics) {
  if (record.diagnostic_len != diagnostics.size()) {
    co_return unexpected_msg("server CACHE_MISS body length mismatch");
  }
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(MessageType::CacheMiss, 0, std::move(*meta),
                                          Bytes(diagnostics.begin(), diagnostics.end()));
}

Task<Result<void>> QorvServerSession::send_operation_progress_for_binding(
    const ProgressMetadata& record, std::span<const std::uint8_t> body) {
  // The checks run in order: the frame rules, the body length, and then the operation must exist
  // and not be terminal. Progress never changes the operation's state.
  QORV_CO_TRY(check_frame_rules(MessageType::Progress, record));
  if (record.body_len != body.size())
    co_return unexpected_msg("server PROGRESS body length mismatch");
  QORV_CO_TRY(require_nonterminal_operation(record.operation_id,
                                            "server PROGRESS references an unknown operation",
                                            "server PROGRESS references a terminal operation"));
  auto frame = correlated_frame_id(record.operation_id);
  if (!frame) co_return unexpected(std::move(frame).error());
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(MessageType::Progress, *frame, std::move(*meta),
                                          Bytes(body.begin(), body.end()));
}

Task<Result<void>> QorvServerSession::send_operation_partial_result_for_binding(
    const PartialResultMetadata& record, std::span<const std::uint8_t> body) {
  // Follows the same order as progress: the rules, the length, a non-terminal operation, then the
  // correlated frame. No transition is made.
  QORV_CO_TRY(check_frame_rules(MessageType::PartialResult, record));
  if (record.body_len != body.size()) {
    co_return unexpected_msg("server PARTIAL_RESULT body length mismatch");
  }
  QORV_CO_TRY(require_nonterminal_operation(
      record.operation_id, "server PARTIAL_RESULT references an unknown operation",
      "server PARTIAL_RESULT references a terminal operation"));
  auto frame = correlated_frame_id(record.operation_id);
  if (!frame) co_return unexpected(std::move(frame).error());
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  co_return co_await write_runtime_packet(MessageType::PartialResult, *frame, std::move(*meta),
                                          Bytes(body.begin(), body.end()));
}

Task<Result<void>> QorvServerSession::send_operation_result_for_binding(
    std::uint32_t frame_id, const ResultPushMetadata& record, std::span<const std::uint8_t> body,
    bool* frame_queued, bool* expired) {
  // Both out-flags are cleared first, so every return path leaves them defined.
  if (frame_queued != nullptr) *frame_queued = false;
  if (expired != nullptr) *expired = false;
  // The operation comes from the frame's binding, not from the record.
  auto bound = operation_id_for_frame(frame_id);
  if (!bound) co_return unexpected(std::move(bound).error());
  const std::uint64_t op = *bound;
  // The queue limit is tested before anything changes, so an expired operation can never end
  // Superseded with no lifecycle event and no reply.
  if (pending_inputs_.size() >= kMaxPendingServerInputs) co_return unexpected_msg(kPendingLimit);
  // Room for the end node is made before staleness is decided. Both the expired path and the
  // completion path need it.
  make_room_for_end(op, OperationState::Superseded);
  // An expired operation ends Superseded here, whatever happens to the drop frame: everything that
  // end takes (its nodes, the drop frame when the expiry asks for one, the error returned) is made
  // before it, so that a failed allocation changes nothing.
  const std::uint64_t now = current_unix_ms();
  std::optional<EndNodes> end;
  std::optional<RuntimePacket> drop_packet;
  std::optional<RuntimeError> superseded;
  // This branch only prepares. The registry is not changed until expire_if_stale below.
  if (operations_.is_stale(op, now)) {
    const OperationRecord& live = operations_.operations().at(op);
    // A drop frame is prepared only when the live record's scheduling flags have bit 0x2 set. Its
    // value is copied from the record's scheduling_value_8.
    if ((live.scheduling_flags & 0x2u) != 0) {
      ResultDropReasonMetadata drop;
      drop.operation_id = op;
      drop.drop_value_8 = live.scheduling_value_8;
      drop.drop_reason_code = 1;
      drop.runtime_role = 2;
      auto frame = correlated_frame_id(op);
      if (!frame) co_return unexpected(std::move(frame).error());
      auto meta = encode(drop);
      if (!meta) co_return unexpected(std::move(meta).error());
      auto packet =
          build(MessageType::ResultDropReason, session_id_, *frame, 0, std::move(*meta), {});
      if (!packet) co_return unexpected(std::move(packet).error());
      drop_packet.emplace(std::move(*packet));
    }
    // The error returned for an expired result names the refused transition from Superseded to
    // Completed. It is built now so that nothing allocates after the expiry.
    superseded.emplace(RuntimeError::protocol(QorvError::invalid_operation_transition(
        OperationState::Superseded, OperationState::Completed)));
    end.emplace(make_end_nodes(op, OperationState::Superseded));
  }
  // This call is the actual state change. Its error leaves the registry as it was, and the
  // prepared pieces are simply dropped.
  auto stale = operations_.expire_if_stale(op, now);
  if (!stale) co_return protocol(std::move(stale).error());

  // Not expired: an ordinary completion. The packet uses the caller's frame id, and
  // commit_transition runs with complete set, so the registry completes the operation rather than
  // transitioning it.
  if (!*stale) {
    QORV_CO_TRY(require_operation_completion(op));
    auto meta = encode(record);
    if (!meta) co_return unexpected(std::move(meta).error());
    auto packet = build(MessageType::ResultPush, session_id_, frame_id, 0, std::move(*meta), body);
    if (!packet) co_return unexpected(std::move(packet).error());
    auto committed = commit_transition(op, OperationState::Completed, true);
    if (!committed) co_return unexpected(std::move(committed).error());
    co_return co_await write_committed(
        std::move(*packet), [this, c = *committed] { undo_transition(c); }, frame_queued);
  }

  // Expired (the registry expires exactly what `is_stale` named): the operation is Superseded
  // whatever happens to the drop frame, so its lifecycle event is queued first and stays.
  commit_end(op, *end);
  if (drop_packet) {
    // Once queued, this drop is the operation's terminal reply: the caller learns it through
    // `frame_queued`, also when its wait is abandoned before the connection answers.
    auto written = co_await write_committed(
        std::move(*drop_packet), [] {}, frame_queued);
    // A drop write that fails returns its own error with *expired left false. The operation stays
    // Superseded.
    if (!written) co_return written;
  }
  // expired is set only once the drop frame was handed over, or when none was asked for.
  if (expired != nullptr) *expired = true;
  co_return unexpected(std::move(*superseded));
}

Task<Result<void>> QorvServerSession::send_operation_result_drop_for_binding(
    const ResultDropReasonMetadata& record, std::span<const std::uint8_t> diagnostics,
    bool* frame_queued) {
  // Checks run in order: the frame rules, the diagnostic length, then whether this drop must move
  // the operation to Superseded.
  const std::uint64_t op = record.operation_id;
  QORV_CO_TRY(check_frame_rules(MessageType::ResultDropReason, record));
  if (record.diagnostic_len != diagnostics.size()) {
    co_return unexpected_msg("server RESULT_DROP_REASON diagnostic body length mismatch");
  }
  auto needed = operation_transition_required(op, OperationState::Superseded);
  if (!needed) co_return unexpected(std::move(needed).error());
  // The pending limit matters only when a transition will queue an end node.
  if (*needed && pending_inputs_.size() >= kMaxPendingServerInputs) {
    co_return unexpected_msg(kPendingLimit);
  }
  auto frame = correlated_frame_id(op);
  if (!frame) co_return unexpected(std::move(frame).error());
  auto meta = encode(record);
  if (!meta) co_return unexpected(std::move(meta).error());
  auto packet =
      build(MessageType::ResultDropReason, session_id_, *frame, 0, std::move(*meta), diagnostics);
  if (!packet) co_return unexpected(std::move(packet).error());
  // When no transition is needed the drop is written with an empty undo. Otherwise it is committed
  // first and undone if the write fails.
  if (!*needed)
    co_return co_await write_committed(
        std::move(*packet), [] {}, frame_queued);
  auto committed = commit_transition(op, OperationState::Superseded, false);
  if (!committed) co_return unexpected(std::move(committed).error());
  co_return co_await write_committed(
      std::move(*packet), [this, c = *committed] { undo_transition(c); }, frame_queued);
}

// ---- the operation handle ----

Result<void> QorvServerOperation::require_session(const QorvServerSession& session) const {
  // A handle is accepted only when its frame is still bound in this session, the session ids
  // match, and the bound operation is the handle's own.
  const auto bound = session.bound_operation(frame_id_);
  if (!bound) return unexpected_msg("server frame id is not bound to an operation");
  if (session_id() != session.session_id() || *bound != operation_id_) {
    return unexpected_msg("server operation does not belong to this session");
  }
  return {};
}

namespace {
// A ready Task holding a failure, so functions that are not coroutines can still return a refusal.
Task<Result<void>> refused(RuntimeError error) { co_return unexpected(std::move(error)); }
}  // namespace

// Not a coroutine of its own: the check needs no wait, and every result would otherwise pay for
// one more coroutine frame around the session's.
Task<Result<void>> QorvServerOperation::send_result(QorvServerSession& session,
                                                    const ResultPushMetadata& record,
                                                    std::span<const std::uint8_t> body,
                                                    bool* frame_queued, bool* expired) const {
  if (auto bound = require_session(session); !bound) return refused(std::move(bound).error());
  // The session receives the handle's frame id, from which it finds the operation.
  return session.send_operation_result_for_binding(frame_id_, record, body, frame_queued, expired);
}

Task<Result<void>> QorvServerOperation::send_partial_result(
    QorvServerSession& session, const PartialResultMetadata& record,
    std::span<const std::uint8_t> body) const {
  QORV_CO_TRY(require_session(session));
  // The session's sender looks the operation up by record.operation_id, so the record must name
  // the handle's operation. Otherwise a handle for one operation could write for another.
  if (record.operation_id != operation_id_) {
    co_return unexpected_msg("server operation metadata operation id mismatch");
  }
  co_return co_await session.send_operation_partial_result_for_binding(record, body);
}

Task<Result<void>> QorvServerOperation::send_progress(QorvServerSession& session,
                                                      const ProgressMetadata& record,
                                                      std::span<const std::uint8_t> body) const {
  QORV_CO_TRY(require_session(session));
  if (record.operation_id != operation_id_) {
    co_return unexpected_msg("server operation metadata operation id mismatch");
  }
  co_return co_await session.send_operation_progress_for_binding(record, body);
}

Task<Result<void>> QorvServerOperation::send_result_drop(QorvServerSession& session,
                                                         const ResultDropReasonMetadata& record,
                                                         std::span<const std::uint8_t> diagnostics,
                                                         bool* frame_queued) const {
  QORV_CO_TRY(require_session(session));
  if (record.operation_id != operation_id_) {
    co_return unexpected_msg("server operation metadata operation id mismatch");
  }
  co_return co_await session.send_operation_result_drop_for_binding(record, diagnostics,
                                                                    frame_queued);
}

// ---- the runtime-frame dispatcher ----

// A runtime frame a server host sends: the payload is cut by the message's row, then the handler
// for the record checks it and writes it, mostly through the session's sender for that record.
struct ServerRuntimeFrames {
  // The session every handler writes through.
  QorvServerSession& session;
  // Null when the host sends without an operation handle. The progress, partial-result and drop
  // handlers then refuse.
  const QorvServerOperation* operation;
  // Used only by the trace-context handler. The other handlers take their frame id from the
  // record's operation or use 0.
  std::uint32_t frame_id;
  // The concrete message type. It lets one record type serve several messages, such as CANCEL and
  // ABORT.
  MessageType type;
  bool* frame_queued;  // may be null; told for a RESULT_DROP_REASON only

  // Connection-level records without state: frame id 0.
  template <class Record>
  Task<Result<void>> on(const Record& record, std::span<const std::uint8_t> part) {
    auto meta = encode(record);
    if (!meta) co_return unexpected(std::move(meta).error());
    co_return co_await session.write_runtime_packet(type, 0, std::move(*meta),
                                                    Bytes(part.begin(), part.end()));
  }

  Task<Result<void>> on(const PressureMetadata& record, std::span<const std::uint8_t> part) {
    // Pressure records are checked against the frame rules, then written by the generic handler.
    QORV_CO_TRY(check_frame_rules(type, record));
    co_return co_await on<PressureMetadata>(record, part);
  }

  Task<Result<void>> on(const FlowUpdateMetadata& record, std::span<const std::uint8_t>) {
    const std::uint32_t sid = session.session_id();
    // The scope is checked against this session's id. The remaining payload part is ignored, and
    // the frame goes out with an empty body.
    if (auto scope = check_flow_update_scope(record, sid); !scope) {
      co_return protocol(std::move(scope).error());
    }
    auto meta = encode(record);
    if (!meta) co_return unexpected(std::move(meta).error());
    // A connection-scoped update carries session id 0 in its header. Any other scope carries this
    // session's id.
    const std::uint32_t header_session =
        record.scope_kind == FlowUpdateMetadata::scope_connection ? 0 : sid;
    auto packet = build(type, header_session, 0, 0, std::move(*meta), {});
    if (!packet) co_return unexpected(std::move(packet).error());
    co_return co_await session.write_committed(std::move(*packet), [] {});
  }

  Task<Result<void>> on(const ControlRequestMetadata& record, std::span<const std::uint8_t> part) {
    return session.send_control_request(type, record, part);
  }

  Task<Result<void>> on(const SchedulingMetadata& record, std::span<const std::uint8_t>) {
    return session.send_scheduling(type, record);
  }

  Task<Result<void>> on(const SupersedeMetadata& record, std::span<const std::uint8_t> part) {
    // Everything that can refuse runs before commit_transition: the length, the correlation, the
    // transition check, the pending limit, the encoding and the packet build. After the commit,
    // only the write can fail, and the undo covers it.
    if (record.diagnostic_len != part.size()) {
      co_return unexpected_msg("server SUPERSEDE diagnostic body length mismatch");
    }
    auto frame = session.correlated_frame_id(record.operation_id);
    if (!frame) co_return unexpected(std::move(frame).error());
    QORV_CO_TRY(
        session.require_operation_transition(record.operation_id, OperationState::Superseded));
    if (session.pending_inputs().size() >= kMaxPendingServerInputs) {
      co_return unexpected_msg(kPendingLimit);
    }
    auto meta = encode(record);
    if (!meta) co_return unexpected(std::move(meta).error());
    auto packet = build(type, session.session_id(), *frame, 0, std::move(*meta), part);
    if (!packet) co_return unexpected(std::move(packet).error());
    auto committed =
        session.commit_transition(record.operation_id, OperationState::Superseded, false);
    if (!committed) co_return unexpected(std::move(committed).error());
    co_return co_await session.write_committed(
        std::move(*packet), [s = &session, c = *committed] { s->undo_transition(c); });
  }

  Task<Result<void>> on(const BudgetMetadata& record, std::span<const std::uint8_t>) {
    // Budget frames are correlated to their operation and sent with no body.
    auto frame = session.correlated_frame_id(record.operation_id);
    if (!frame) co_return unexpected(std::move(frame).error());
    auto meta = encode(record);
    if (!meta) co_return unexpected(std::move(meta).error());
    co_return co_await session.write_runtime_packet(type, *frame, std::move(*meta), {});
  }

  // PROGRESS, PARTIAL_RESULT and RESULT_DROP_REASON speak for one operation: only through its
  // handle.
  Task<Result<void>> on(const ProgressMetadata& record, std::span<const std::uint8_t> part) {
    // Without a handle the refusal is a ready Task, so this function needs no coroutine frame of
    // its own.
    if (!operation) return refused_with("server PROGRESS requires an operation handle");
    return operation->send_progress(session, record, part);
  }

  Task<Result<void>> on(const PartialResultMetadata& record, std::span<const std::uint8_t> part) {
    if (!operation) return refused_with("server PARTIAL_RESULT requires an operation handle");
    return operation->send_partial_result(session, record, part);
  }

  Task<Result<void>> on(const ResultDropReasonMetadata& record,
                        std::span<const std::uint8_t> part) {
    if (!operation) return refused_with("server RESULT_DROP_REASON requires an operation handle");
    return operation->send_result_drop(session, record, part, frame_queued);
  }

  Task<Result<void>> on(const CapabilityMetadata& record, std::span<const std::uint8_t> part) {
    return session.send_capability(type, record, part);
  }

  Task<Result<void>> on(const RouteHintMetadata& record, std::span<const std::uint8_t> part) {
    return session.send_route_hint(type, record, part);
  }

  Task<Result<void>> on(const TraceContextMetadata& record, std::span<const std::uint8_t> part) {
    // The header's frame id is the frame this dispatch was called with, after
    // require_trace_context_frame accepts it. The header's trace id comes from the record.
    QORV_CO_TRY(check_frame_rules(type, record));
    if (record.body_len != part.size()) {
      co_return unexpected_msg("server trace context body length mismatch");
    }
    QORV_CO_TRY(session.require_trace_context_frame(frame_id));
    auto meta = encode(record);
    if (!meta) co_return unexpected(std::move(meta).error());
    auto packet =
        build(type, session.session_id(), frame_id, record.trace_id, std::move(*meta), part);
    if (!packet) co_return unexpected(std::move(packet).error());
    co_return co_await session.write_committed(std::move(*packet), [] {});
  }

  Task<Result<void>> on(const ObjectDescriptorMetadata& record,
                        std::span<const std::uint8_t> part) {
    return session.send_object_declare(record, part);
  }
  Task<Result<void>> on(const ObjectReferenceMetadata& record, std::span<const std::uint8_t> part) {
    return session.send_object_ref(record, part);
  }
  Task<Result<void>> on(const ObjectReleaseMetadata& record, std::span<const std::uint8_t> part) {
    return session.send_object_release(record, part);
  }
  Task<Result<void>> on(const ObjectDeltaMetadata& record, std::span<const std::uint8_t> rest) {
    return session.send_object_delta(type, record, rest);
  }
  Task<Result<void>> on(const CacheReferenceMetadata& record, std::span<const std::uint8_t> part) {
    return session.send_cache_reference(record, part);
  }
  Task<Result<void>> on(const CacheMissMetadata& record, std::span<const std::uint8_t> part) {
    return session.send_cache_miss(record, part);
  }

  Task<Result<void>> on(const RecoverableErrorMetadata& record,
                        std::span<const std::uint8_t> part) {
    // The header's frame id is taken from the record's recoverable_value_20 field.
    if (record.diagnostic_len != part.size()) {
      co_return unexpected_msg("server recoverable error diagnostic body length mismatch");
    }
    auto meta = encode(record);
    if (!meta) co_return unexpected(std::move(meta).error());
    co_return co_await session.write_runtime_packet(
        type, record.recoverable_value_20, std::move(*meta), Bytes(part.begin(), part.end()));
  }

  Task<Result<void>> on(const RetryAfterMetadata& record, std::span<const std::uint8_t> part) {
    // The diagnostic length is checked here, then the generic handler encodes and writes the
    // record.
    if (record.diagnostic_len != part.size()) {
      co_return unexpected_msg("server retry-after diagnostic body length mismatch");
    }
    co_return co_await on<RetryAfterMetadata>(record, part);
  }

  // Static, so that send_server_runtime_frame can refuse without building a ServerRuntimeFrames.
  static Task<Result<void>> refused_with(std::string_view text) { co_return unexpected_msg(text); }

  // The one path every runtime frame a server host sends goes through. The record lives in this
  // coroutine's frame while the handler's write runs.
  template <std::uint8_t Code>
  static Task<Result<void>> send(QorvServerSession& session, const QorvServerOperation* operation,
                                 std::uint32_t frame_id, std::span<const std::uint8_t> payload,
                                 bool* frame_queued) {
    // The payload is split by the message's row into the decoded record and the remaining bytes. A
    // parse failure returns before any handler runs.
    auto parsed = parse_frame_payload<Code>(payload);
    if (!parsed) co_return unexpected(std::move(parsed).error());
    // Overload resolution on the parsed record's type picks the handler.
    ServerRuntimeFrames frames{session, operation, frame_id, static_cast<MessageType>(Code),
                               frame_queued};
    co_return co_await frames.on(parsed->record, parsed->part);
  }
};

namespace {

using ServerSendFn = Task<Result<void>> (*)(QorvServerSession&, const QorvServerOperation*,
                                            std::uint32_t, std::span<const std::uint8_t>, bool*);

// Built at compile time. Only codes that server_sends_runtime_frame accepts get a sender, and
// every other code gets null.
constexpr auto kServerFrames = message_dispatch_table<ServerSendFn>([](auto code) -> ServerSendFn {
  if constexpr (server_sends_runtime_frame(decltype(code)::value)) {
    return &ServerRuntimeFrames::send<decltype(code)::value>;
  } else {
    return nullptr;
  }
});

}  // namespace

// Not a coroutine of its own: the table's sender is the one coroutine around the record.
Task<Result<void>> send_server_runtime_frame(QorvServerSession& session,
                                             const QorvServerOperation* operation,
                                             std::uint32_t frame_id, std::uint8_t message_type,
                                             std::span<const std::uint8_t> payload,
                                             bool* frame_queued) {
  // The raw message type byte indexes the table directly.
  const ServerSendFn send = kServerFrames[message_type];
  if (send == nullptr) {
    // A null entry is a code the server does not send as a runtime frame. It is refused before the
    // payload is parsed.
    return ServerRuntimeFrames::refused_with("server runtime frame direction is unsupported");
  }
  return send(session, operation, frame_id, payload, frame_queued);
}

}  // namespace qorv::runtime
