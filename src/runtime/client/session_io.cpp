// Submit, cancel, close and the event waits of a client session.
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <new>
#include <utility>

#include "runtime/client/client_session.hpp"

namespace qorv::runtime {

namespace {

constexpr std::string_view kInFlightLimit = "client submit exceeds the session in-flight limit";

RuntimeError message_error(std::string_view text) { return RuntimeError::unexpected_message(text); }

Result<RuntimePacket> build_packet(CommonHeader header, Bytes metadata, Bytes body) {
  auto packet = RuntimePacket::make(header, std::move(metadata), std::move(body));
  if (!packet) return unexpected(RuntimeError::protocol(std::move(packet).error()));
  return std::move(*packet);
}

template <std::size_t N>
Bytes to_vector(const std::array<std::uint8_t, N>& bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

// The DEADLINE reservation a submit took out, put back into the session's set when the submit
// ends without handing its frame over (refused, failed or thrown), or on `put_back` when the
// connection reports that the write failed. Putting back allocates nothing.
class HeldReservation {
 public:
  HeldReservation(PreSubmitDeadlineReservations& set, PreSubmitDeadlineReservations::Held held,
                  const bool& handed_over) noexcept
      : set_(set), held_(std::move(held)), handed_over_(handed_over) {}
  ~HeldReservation() {
    if (!handed_over_) put_back();
  }
  HeldReservation(const HeldReservation&) = delete;
  HeldReservation& operator=(const HeldReservation&) = delete;

  void put_back() noexcept { set_.restore(std::exchange(held_, {})); }

 private:
  PreSubmitDeadlineReservations& set_;
  PreSubmitDeadlineReservations::Held held_;
  const bool& handed_over_;
};

}  // namespace

Task<void> throw_if_abandoned() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return;
}

Task<Result<void>> QorvClientSession::submit(FrameSubmitMetadata record, Bytes payload,
                                             std::uint32_t frame_id, std::uint32_t flags,
                                             std::uint32_t header_word, std::uint64_t trace_id,
                                             std::shared_ptr<SubmitQueueing> queueing) {
  if (frame_id == 0 || frame_id < next_frame_id_) {
    co_return unexpected(
        message_error("client frame id must not be zero, reused, or moved backward"));
  }
  const std::uint64_t operation_id = record.operation_id;
  if (!operation_id_is_new(operation_id)) {
    co_return unexpected(message_error("client operation id must not be zero or reused"));
  }
  if (frame_id == UINT32_MAX) co_return unexpected(RuntimeError::frame_id_overflow());
  // The server holds every live operation until it sends its result; past the agreed limit it
  // would have to refuse the submit, so the client refuses it first, having changed nothing.
  if (operation_frames_.size() >= in_flight_limit_) {
    co_return unexpected(message_error(kInFlightLimit));
  }
  // A reserved DEADLINE only has to be consumed; the client keeps nothing of it. It goes for good
  // once the frame is handed over: a submit refused or failed before that leaves it reserved.
  bool handed_over = false;
  auto reserved = pre_submit_deadlines_.hold_for_submit(operation_id, frame_id, current_unix_ms());
  if (!reserved) co_return unexpected(std::move(reserved).error());
  HeldReservation reservation(pre_submit_deadlines_, std::move(*reserved), handed_over);

  CommonHeader header = CommonHeader::for_message(MessageType::FrameSubmit, session_id_, frame_id);
  header.flags = flags;
  header.header_word = header_word;
  header.trace_id = trace_id;
  auto metadata = record.to_bytes();
  if (!metadata) co_return unexpected(RuntimeError::protocol(std::move(metadata).error()));
  auto packet = build_packet(header, to_vector(*metadata), std::move(payload));
  if (!packet) co_return unexpected(std::move(packet).error());

  const std::uint32_t previous_next_frame_id = next_frame_id_;
  const std::uint64_t previous_highest = highest_submitted_operation_id_;
  // Either records everything or, when an allocation fails, nothing.
  auto apply = [&] {
    operation_frames_.bind(operation_id, frame_id);
    try {
      record_used_operation_id(operation_id);
    } catch (...) {
      operation_frames_.unbind_operation(operation_id);
      throw;
    }
    next_frame_id_ = frame_id + 1;
    highest_submitted_operation_id_ = std::max(highest_submitted_operation_id_, operation_id);
  };
  auto undo = [&] {
    next_frame_id_ = previous_next_frame_id;
    operation_frames_.unbind_operation(operation_id);
    forget_used_operation_id(operation_id);
    highest_submitted_operation_id_ = previous_highest;
  };
  // `write_with_effects` written out in place: a submit then takes one coroutine frame less.
  if (auto state = co_await boost::asio::this_coro::cancellation_state;
      state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  // Room in the connection's write queue is taken before anything is recorded: a submit refused
  // for want of room leaves no operation behind, and its write is then not refused for room.
  if (auto room = transport_->reserve_write_room(packet->wire_size()); !room) {
    co_return unexpected(std::move(room).error());
  }
  // A caller that already gave up keeps no handle for this operation: nothing may go out.
  if (queueing && !queueing->mark_queued()) {
    transport_->release_write_room();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  try {
    apply();
  } catch (...) {
    transport_->release_write_room();
    throw;
  }
  // A failure before the frame is handed over (the write's own allocations) takes the records
  // back; after it, the frame goes out and they stay.
  Result<void> written;
  try {
    written = co_await transport_->hand_over_packet(std::move(*packet), handed_over);
  } catch (...) {
    if (!handed_over) {
      undo();
      transport_->release_write_room();
    }
    throw;
  }
  if (!written) {
    undo();
    reservation.put_back();
    co_return unexpected(std::move(written).error());
  }
  co_return Result<void>{};
}

// A live operation's id may have left the record with the lowest run, so the live operations are
// asked as well: the record alone would let a second operation take a live one's id.
bool QorvClientSession::operation_id_is_new(std::uint64_t operation_id) const noexcept {
  return operation_id != 0 && !used_operation_ids_.contains(operation_id) &&
         !operation_frames_.contains_operation(operation_id);
}

template <class Added>
void QorvClientSession::make_room_for_used_ids(Added added) noexcept {
  while (!used_operation_ids_.empty() &&
         used_operation_ids_.range_count() + added() > max_used_operation_ranges_) {
    used_operation_ids_.forget_through(*used_operation_ids_.first_run_last());
  }
}

// What the insert adds is counted again after each pass: the run the id would have joined may
// be the one forgotten. Far enough below the bound even the most an insert can add fits, and
// nothing needs counting: that is every submit of a session whose ids rise steadily. Forgetting
// takes no memory; if the insert then fails for want of memory, the record has only lost ids the
// bound lets it lose, and the id itself is not recorded.
void QorvClientSession::record_used_operation_id(std::uint64_t operation_id) {
  if (used_operation_ids_.range_count() + StridedIds::kMostAddedByInsert >
      max_used_operation_ranges_) {
    make_room_for_used_ids(
        [&] { return used_operation_ids_.most_added_by_insert({operation_id}); });
  }
  used_operation_ids_.insert({operation_id});
}

void QorvClientSession::forget_used_operation_id(std::uint64_t operation_id) noexcept {
  // Taking an id out of the middle of a run splits the run, so room is made for the extra run
  // first (the id may leave with the lowest run, and then nothing is left to take out).
  make_room_for_used_ids([&] { return used_operation_ids_.most_added_by_erase(operation_id); });
  // The split takes memory; without it the id stays used, which only refuses a later submit that
  // reuses it.
  try {
    used_operation_ids_.erase(operation_id);
  } catch (const std::bad_alloc&) {
  }
}

Task<Result<void>> QorvClientSession::cancel_frame(std::uint32_t frame_id) {
  if (local_lifecycle_.size() >= local_lifecycle_limit) {
    co_return unexpected(message_error("client local lifecycle event queue exceeded its limit"));
  }
  const auto found = operation_frames_.operation_of(frame_id);
  if (!found) {
    co_return unexpected(message_error("client frame cancel references an unknown frame"));
  }
  const std::uint64_t operation_id = *found;
  auto packet = build_packet(
      CommonHeader::for_message(MessageType::FrameCancel, session_id_, frame_id), {}, {});
  if (!packet) co_return unexpected(std::move(packet).error());

  co_return co_await write_ending_operation(std::move(*packet), operation_id,
                                            OperationState::Cancelled);
}

Task<Result<void>> QorvClientSession::write_ending_operation(RuntimePacket packet,
                                                             std::uint64_t operation_id,
                                                             OperationState state) {
  std::optional<RuntimeError> local_failure;
  bool recorded = false;
  auto apply = [&] {
    auto ended = complete_local_operation(operation_id, state);
    if (ended) {
      recorded = true;
    } else {
      local_failure = std::move(ended).error();
    }
  };
  auto undo = [&] {
    if (!recorded) return;
    local_terminal_states_.erase(operation_id);
    local_lifecycle_.pop_back();
  };
  auto written = co_await write_with_effects(std::move(packet), apply, undo);
  if (!written) co_return written;
  if (local_failure) co_return unexpected(std::move(*local_failure));
  co_return Result<void>{};
}

Task<void> QorvClientSession::record_close_in_connection(const CommonHeader& close_header,
                                                         const SessionCloseMetadata& close,
                                                         const CommonHeader& ack_header,
                                                         const SessionCloseAckMetadata& ack) {
  if (!connection_lifecycle_) co_return;
  auto shared = connection_lifecycle_;
  auto guard = co_await shared->lock.lock();
  // The client's record may not have seen the SESSION_CLOSE (only this session's copy did); both
  // steps are applied so the record ends Closed. Refusals (a record already past this point)
  // leave it as it is.
  const SessionLifecycle* entry = shared->lifecycle.session(session_id_);
  if (entry != nullptr && is_session_open(entry->state)) {
    (void)shared->lifecycle.begin_session_close(close_header, close);
  }
  (void)shared->lifecycle.apply_session_close_ack(ack_header, ack);
}

Task<Result<void>> QorvClientSession::close_with() {
  SessionCloseMetadata close;
  close.close_reason = 1;
  close.in_flight_policy = 0;
  close.close_value_4 = 0;
  close.highest_operation_id = highest_submitted_operation_id_;
  close.close_value_16 = 0;
  close.close_value_20 = session_id_;
  auto metadata = close.to_bytes();
  if (!metadata) co_return unexpected(RuntimeError::protocol(std::move(metadata).error()));
  auto packet = build_packet(CommonHeader::for_message(MessageType::SessionClose, session_id_, 0),
                             to_vector(*metadata), {});
  if (!packet) co_return unexpected(std::move(packet).error());

  // Checked before the lifecycle moves, so a close abandoned before its write changes nothing.
  co_await throw_if_abandoned();
  if (auto begun = lifecycle_.begin_session_close(packet->header, close); !begun) {
    co_return unexpected(RuntimeError::protocol(std::move(begun).error()));
  }
  if (auto written = co_await transport_->write_packet(*packet); !written) co_return written;

  for (;;) {
    // Tested before the next frame is read and decoded: a frame is only taken from the transport
    // when there is room to keep it, so no result leaves the tables without reaching the host.
    if (read_ahead_.size() >= read_ahead_limit) {
      co_return unexpected(message_error(
          "client session close exceeded the pending event limit before acknowledgement"));
    }
    auto frame = co_await transport_->read_packet();
    if (!frame) co_return unexpected(std::move(frame).error());
    const CommonHeader& h = frame->header;
    if (h.message_type != MessageType::SessionCloseAck) {
      // A frame that fails to decode is kept as its error: the close goes on, and the host still
      // learns of the frame in its turn.
      auto event = decode_event_packet(*frame);
      read_ahead_.push_back(ClientReadAheadEntry{std::move(event), std::move(*frame)});
      continue;
    }
    if (frame->metadata.size() != SessionCloseAckMetadata::size) {
      co_return unexpected(
          message_error("client received malformed SESSION_CLOSE_ACK metadata length"));
    }
    if (h.session_id != session_id_) {
      co_return unexpected(message_error("client received SESSION_CLOSE_ACK for another session"));
    }
    auto ack = SessionCloseAckMetadata::parse(frame->metadata);
    if (!ack) co_return unexpected(RuntimeError::protocol(std::move(ack).error()));
    if (auto applied = lifecycle_.apply_session_close_ack(h, *ack); !applied) {
      co_return unexpected(RuntimeError::protocol(std::move(applied).error()));
    }
    switch (ack->close_status) {
      case 0:
      case 1:
        continue;
      case 2: {
        const CommonHeader ack_header = h;
        const SessionCloseAckMetadata ack_record = *ack;
        co_await record_close_in_connection(packet->header, close, ack_header, ack_record);
        co_return Result<void>{};
      }
      default:
        co_return unexpected(message_error("server rejected SESSION_CLOSE"));
    }
  }
}

Task<Result<void>> QorvClientSession::close_in_place() {
  if (auto closed = co_await close_with(); !closed) co_return closed;
  auto unregistered = co_await transport_->close();
  // The driver may already be gone once the acknowledgement arrived; that is a finished close.
  if (!unregistered && unregistered.error().kind() != RuntimeErrorKind::TransportClosed) {
    co_return unregistered;
  }
  co_return Result<void>{};
}

Task<Result<std::pair<QorvClientEvent, RuntimePacket>>> QorvClientSession::await_event_packet() {
  auto frame = co_await transport_->read_packet();
  if (!frame) co_return unexpected(std::move(frame).error());
  auto event = decode_event_packet(*frame);
  if (!event) co_return unexpected(std::move(event).error());
  co_return std::pair<QorvClientEvent, RuntimePacket>(std::move(*event), std::move(*frame));
}

Task<Result<std::pair<QorvClientEvent, RuntimePacket>>> QorvClientSession::await_event() {
  if (!read_ahead_.empty()) {
    ClientReadAheadEntry entry = std::move(read_ahead_.front());
    read_ahead_.pop_front();
    if (!entry.event) co_return unexpected(std::move(entry.event).error());
    co_return std::pair<QorvClientEvent, RuntimePacket>(std::move(*entry.event),
                                                        std::move(entry.frame));
  }
  co_return co_await await_event_packet();
}

Task<Result<QorvClientRoleEvent>> QorvClientSession::await_client_event_packet() {
  if (!local_lifecycle_.empty()) {
    QorvClientRoleEvent local = std::move(local_lifecycle_.front());
    local_lifecycle_.pop_front();
    co_return local;
  }
  if (!read_ahead_.empty()) {
    auto next = co_await await_event();
    if (!next) co_return unexpected(std::move(next).error());
    const auto context = QorvRuntimeEventContext::from_header(next->second.header);
    co_return QorvClientRoleEvent::runtime(
        runtime_event_from_client(context, std::move(next->first)));
  }
  // The common case reads here rather than through `await_event`: one coroutine less per event,
  // and the frame, dropped once decoded, gives its body to the event instead of a copy.
  auto frame = co_await transport_->read_packet();
  if (!frame) co_return unexpected(std::move(frame).error());
  auto event = decode_event_packet_taking_body(*frame);
  if (!event) co_return unexpected(std::move(event).error());
  const auto context = QorvRuntimeEventContext::from_header(frame->header);
  co_return QorvClientRoleEvent::runtime(runtime_event_from_client(context, std::move(*event)));
}

}  // namespace qorv::runtime
