// QorvServerSession: construction, the event wait, the inbound decoder and the lookups over the
// session's operation tables.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <new>
#include <optional>
#include <type_traits>

#include "core/capability_tokens.hpp"
#include "core/message_table.hpp"
#include "core/try.hpp"
#include "runtime/frame_shape.hpp"
#include "runtime/server/server_event.hpp"
#include "runtime/server/server_session.hpp"

namespace qorv::runtime {
namespace {

constexpr std::string_view kPendingLimit = "server session exceeded the pending input limit";
constexpr std::string_view kFrameMismatch =
    "server runtime event frame id does not match its operation";
constexpr std::string_view kSessionTransportClosed = "session transport is closed";

unexpected<RuntimeError> unexpected_msg(std::string_view text) {
  return unexpected(RuntimeError::unexpected_message(text));
}
unexpected<RuntimeError> protocol(QorvError error) {
  return unexpected(RuntimeError::protocol(std::move(error)));
}

constexpr std::string_view kInFlightLimit =
    "server received FRAME_SUBMIT beyond the session's in-flight limit";

bool is_dedicated_role_message(MessageType type) {
  switch (type) {
    case MessageType::Reserved3:
    case MessageType::CachePut:
    case MessageType::CacheAck:
    case MessageType::Reserved27:
    case MessageType::Reserved32:
    case MessageType::Reserved33:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The rows' words, but a CANCEL's or an ABORT's length error speaks of its lengths.
const RoleTexts& server_inbound_texts() {
  static constexpr TextOverride kOwn[] = {
      {MessageType::Cancel, LengthWording::Lengths, {}, {}, false},
      {MessageType::Abort, LengthWording::Lengths, {}, {}, false},
  };
  static const RoleTexts texts("server", kOwn);
  return texts;
}

QorvServerSession::QorvServerSession(QorvServerSessionInit init)
    : session_id_(init.session_id),
      owner_connection_id_(init.owner_connection_id),
      transport_id_(init.transport_id),
      transport_kind_(init.transport ? init.transport->transport_kind()
                                     : RuntimeTransportKind::Quic),
      transport_(std::move(init.transport)),
      registry_(std::move(init.registry)),
      open_request_(init.open_request),
      cache_object_kinds_(std::move(init.cache_object_kinds)),
      server_hello_value_40_(init.server_hello_value_40),
      server_hello_value_44_(init.server_hello_value_44),
      lifecycle_(std::move(init.lifecycle)),
      max_in_flight_(init.max_in_flight == 0 ? std::uint16_t{1} : init.max_in_flight),
      max_ended_ranges_(std::max<std::uint32_t>(
          init.max_ended_ranges, static_cast<std::uint32_t>(kRangesPerEndedOperation))),
      reservations_(init.open_request.requested_in_flight_limit) {}

RuntimeError QorvServerSession::closed_error() const {
  return RuntimeError::transport_closed(transport_kind_, std::string(kSessionTransportClosed));
}

Task<Result<QorvServerEvent>> QorvServerSession::await_event() {
  if (!pending_inputs_.empty()) {
    auto& front = pending_inputs_.front();
    if (!std::holds_alternative<PendingServerInput::Lifecycle>(front.value)) {
      co_return unexpected_msg("server event pump is blocked by a dedicated role message");
    }
    const auto lifecycle = std::get<PendingServerInput::Lifecycle>(front.value);
    pending_inputs_.pop_front();
    co_return QorvServerEvent{QorvServerEvent::Lifecycle{lifecycle.operation_id, lifecycle.state}};
  }
  if (!transport_) co_return unexpected(closed_error());
  auto read = co_await transport_->read_packet();
  if (!read) co_return unexpected(std::move(read).error());
  RuntimePacket packet = std::move(*read);
  // An expired reservation poisons the session, but never its close: a SESSION_CLOSE still
  // decodes, so the host can end the session.
  if (packet.header.message_type != MessageType::SessionClose) {
    if (auto expired = reservations_.reject_expired(current_unix_ms()); !expired) {
      co_return unexpected(std::move(expired).error());
    }
  }
  if (is_dedicated_role_message(packet.header.message_type)) {
    if (auto kept = retain_pending_input(std::move(packet)); !kept) {
      co_return unexpected(std::move(kept).error());
    }
    co_return unexpected_msg("server event pump received a dedicated role message");
  }
  co_return decode_server_event(std::move(packet));
}

Result<void> QorvServerSession::queue_lifecycle(std::uint64_t operation_id, OperationState state) {
  if (pending_inputs_.size() >= kMaxPendingServerInputs) return unexpected_msg(kPendingLimit);
  if (operation_id == 0) {
    return protocol(QorvError::invalid_operation_relationship(
        "operation lifecycle event requires a non-zero operation_id"));
  }
  pending_inputs_.push_back(PendingServerInput{PendingServerInput::Lifecycle{operation_id, state}});
  return {};
}

Result<void> QorvServerSession::retain_pending_input(RuntimePacket packet) {
  if (pending_inputs_.size() >= kMaxPendingServerInputs) return unexpected_msg(kPendingLimit);
  pending_inputs_.push_back(PendingServerInput{std::move(packet)});
  return {};
}

std::optional<std::uint64_t> QorvServerSession::bound_operation(std::uint32_t frame_id) const {
  if (auto live = operation_frames_.operation_of(frame_id)) return live;
  if (auto ended = ended_bindings_.find(1, frame_id)) return (*ended)[0];
  return std::nullopt;
}

std::optional<std::uint32_t> QorvServerSession::bound_frame(std::uint64_t operation_id) const {
  if (auto live = operation_frames_.frame_of(operation_id)) return live;
  if (auto ended = ended_bindings_.find(0, operation_id)) {
    return static_cast<std::uint32_t>((*ended)[1]);
  }
  return std::nullopt;
}

QorvServerSession::EndNodes QorvServerSession::make_end_nodes(std::uint64_t operation_id,
                                                              OperationState outcome) {
  EndNodes nodes;
  nodes.lifecycle.push_back(
      PendingServerInput{PendingServerInput::Lifecycle{operation_id, outcome}});
  nodes.frame = operation_frames_.frame_of(operation_id);
  if (nodes.frame) {
    nodes.bindings.make(ended_bindings_.most_added_by_insert({operation_id, *nodes.frame}));
  }
  return nodes;
}

// Only splices and erases.
void QorvServerSession::commit_end(std::uint64_t operation_id, EndNodes& nodes) noexcept {
  if (nodes.frame && !operations_.is_live(operation_id)) {
    ended_bindings_.insert({operation_id, *nodes.frame}, nodes.bindings);
    operation_frames_.unbind_operation(operation_id);
  }
  pending_inputs_.splice(pending_inputs_.end(), nodes.lifecycle);
}

void QorvServerSession::revive_binding(std::uint64_t operation_id,
                                       std::uint32_t frame_id) noexcept {
  if (!operations_.is_live(operation_id) || operation_frames_.frame_of(operation_id)) return;
  try {
    operation_frames_.bind(operation_id, frame_id);
    // Lookups try the live binding first, so an ended pair left for want of memory (to split a
    // run) is never read.
    ended_bindings_.erase(operation_id);
  } catch (const std::bad_alloc&) {
  }
}

// Through the end of the lowest run of any set: each pass drops at least one whole run, and the
// ids it forgets go from the registry and the bindings alike.
void QorvServerSession::forget_lowest_run() noexcept {
  auto last = operations_.first_ended_run_last();
  const auto binding_last = ended_bindings_.first_run_last();
  if (!last || (binding_last && *binding_last < *last)) last = binding_last;
  if (!last) return;
  operations_.forget_ended_through(*last);
  ended_bindings_.forget_through(*last);
}

void QorvServerSession::make_room(std::size_t ranges) noexcept {
  while (ended_ranges() > 0 && ended_ranges() + ranges > max_ended_ranges_) forget_lowest_run();
}

// What the end adds is counted again after each pass: the run the operation would have joined
// may be the one forgotten. Far enough below the bound even the most an end can add fits, and
// nothing needs counting: that is every end of a session whose ids rise steadily.
void QorvServerSession::make_room_for_end(std::uint64_t operation_id,
                                          OperationState outcome) noexcept {
  if (ended_ranges() + kRangesPerEndedOperation <= max_ended_ranges_) return;
  const auto frame = operation_frames_.frame_of(operation_id);
  const auto added = [&] {
    return operations_.ended_runs_added(operation_id, outcome) +
           (frame ? ended_bindings_.most_added_by_insert({operation_id, *frame}) : 0);
  };
  while (ended_ranges() > 0 && ended_ranges() + added() > max_ended_ranges_) forget_lowest_run();
}

Result<std::uint32_t> QorvServerSession::correlated_frame_id(std::uint64_t operation_id) const {
  if (operation_id == 0) return 0u;
  const auto frame = bound_frame(operation_id);
  if (!frame) return protocol(QorvError::operation_unknown(operation_id));
  return *frame;
}

Result<std::uint64_t> QorvServerSession::operation_id_for_frame(std::uint32_t frame_id) const {
  const auto op = bound_operation(frame_id);
  if (!op) return unexpected_msg("server frame id is not bound to an operation");
  return *op;
}

Result<void> QorvServerSession::require_operation_frame(std::uint64_t operation_id,
                                                        std::uint32_t frame_id) const {
  if (operation_id == 0) {
    if (frame_id != 0) return unexpected_msg(kFrameMismatch);
    return {};
  }
  const auto bound = bound_frame(operation_id);
  if (!bound) return protocol(QorvError::operation_unknown(operation_id));
  if (*bound != frame_id) return unexpected_msg(kFrameMismatch);
  return {};
}

Result<void> QorvServerSession::require_trace_context_frame(std::uint32_t frame_id) const {
  if (frame_id == 0) return {};
  const auto bound = bound_operation(frame_id);
  if (!bound) return unexpected_msg("server TRACE_CONTEXT references an unknown operation frame");
  const auto state = operations_.state(*bound);
  if (!state) return unexpected_msg("server TRACE_CONTEXT references an unknown operation");
  if (is_terminal(*state)) {
    return unexpected_msg("server TRACE_CONTEXT references a terminal operation");
  }
  return {};
}

Result<void> QorvServerSession::require_nonterminal_operation(
    std::uint64_t operation_id, std::string_view unknown_text,
    std::string_view terminal_text) const {
  const auto state = operations_.state(operation_id);
  if (!state) return unexpected_msg(unknown_text);
  if (is_terminal(*state)) return unexpected_msg(terminal_text);
  return {};
}

Result<void> QorvServerSession::require_operation_completion(std::uint64_t operation_id) const {
  const auto state = operations_.state(operation_id);
  if (!state) return protocol(QorvError::operation_unknown(operation_id));
  switch (*state) {
    case OperationState::Accepted:
    case OperationState::Running:
    case OperationState::Partial:
      return {};
    default:
      return protocol(QorvError::invalid_operation_transition(*state, OperationState::Completed));
  }
}

Result<void> QorvServerSession::require_operation_transition(std::uint64_t operation_id,
                                                             OperationState to) const {
  const auto state = operations_.state(operation_id);
  if (!state) return protocol(QorvError::operation_unknown(operation_id));
  if (!operation_transition_allowed(*state, to)) {
    return protocol(QorvError::invalid_operation_transition(*state, to));
  }
  return {};
}

Result<bool> QorvServerSession::operation_transition_required(std::uint64_t operation_id,
                                                              OperationState to) const {
  const auto state = operations_.state(operation_id);
  if (!state) return protocol(QorvError::operation_unknown(operation_id));
  if (is_terminal(*state)) return false;
  if (!operation_transition_allowed(*state, to)) {
    return protocol(QorvError::invalid_operation_transition(*state, to));
  }
  return true;
}

Result<void> QorvServerSession::remove_from_registry() {
  if (!registry_) return {};
  registry_->with_lock([&](SessionRegistry::Map& records) {
    auto it = records.find(session_id_);
    if (it != records.end() && it->second.owner_connection_id == owner_connection_id_) {
      records.erase(it);
    }
  });
  return {};
}

Result<void> QorvServerSession::update_registry_last_operation(std::uint64_t operation_id) {
  if (!registry_) return {};
  registry_->with_lock([&](SessionRegistry::Map& records) {
    auto it = records.find(session_id_);
    if (it != records.end() && it->second.last_operation_id < operation_id) {
      it->second.last_operation_id = operation_id;
    }
  });
  return {};
}

static_assert(std::is_nothrow_move_constructible_v<QorvServerSession>);
static_assert(std::is_nothrow_move_constructible_v<QorvServerEvent>,
              "a submit's event is made before its state changes and handed over after them");

// All or nothing: the steps that take memory (the event, the frame binding, the operation's record)
// come before any other change, and a binding made for a submit that then fails is taken out
// again, which needs no memory. The DEADLINE reservation the submit matches is only looked at
// until nothing can fail any more; the failures that consume one (see
// `PreSubmitDeadlineReservations::take_for_submit`) still do.
Result<QorvServerEvent> QorvServerSession::decode_submit(RuntimePacket& packet,
                                                         const FrameSubmitMetadata& submitted) {
  const auto& h = packet.header;
  if (bound_operation(h.frame_id)) {
    return unexpected_msg("server received duplicate FRAME_SUBMIT frame id");
  }
  // The in-flight limit the session's SESSION_OPEN_ACK granted. Checked before the DEADLINE
  // reservation is taken, so a refused submit changes nothing.
  if (operations_.size() >= max_in_flight_) return unexpected_msg(kInFlightLimit);
  const std::uint64_t op = submitted.operation_id;
  const std::uint64_t now = current_unix_ms();
  std::optional<SchedulingMetadata> deadline;
  if (const auto reserved = reservations_.by_operation().find(op);
      reserved != reservations_.by_operation().end() && reserved->second.frame_id == h.frame_id) {
    QORV_TRY(reservations_.reject_expired(now));
    deadline = reserved->second.deadline;
  } else {
    // No reservation this submit matches: this finds none, or fails as a mismatch does.
    auto none = reservations_.take_for_submit(op, h.frame_id, now);
    if (!none) return unexpected(std::move(none).error());
  }
  const auto context = QorvRuntimeEventContext::from_header(h);
  auto event = runtime_event_from_server(context, {submitted, std::move(packet.body)});

  // Bound first (not when the operation is bound already, which its registration below refuses);
  // a submit that fails after this takes the binding out again.
  struct BindingUndo {
    OperationFrameIndex& frames;
    std::uint64_t operation_id;
    bool armed;
    ~BindingUndo() {
      if (armed) frames.unbind_operation(operation_id);
    }
  } binding_undo{operation_frames_, op, operation_frames_.bind(op, h.frame_id)};
  OperationRecord entry;
  entry.session_id = session_id_;
  entry.operation_id = op;
  if (auto r = operations_.register_operation(entry); !r) {
    if (deadline) reservations_.discard(op, h.frame_id);
    return protocol(std::move(r).error());
  }
  binding_undo.armed = false;
  // Nothing below allocates.
  if (deadline) {
    reservations_.discard(op, h.frame_id);
    // Cannot fail for an operation of this session registered just now.
    auto applied =
        operations_.apply_scheduling_update(session_id_, MessageType::Deadline, *deadline);
    if (!applied) return protocol(std::move(applied).error());
  }
  if (auto r = update_registry_last_operation(op); !r) return unexpected(std::move(r).error());
  return QorvServerEvent{QorvServerEvent::Operation{std::move(event), op, h.frame_id}};
}

Result<void> QorvServerSession::apply_scheduling(const CommonHeader& h,
                                                 const SchedulingMetadata& record) {
  const std::uint64_t op = record.operation_id;
  if (const auto bound = bound_frame(op)) {
    if (*bound != h.frame_id) return unexpected_msg(kFrameMismatch);
    auto applied = operations_.apply_scheduling_update(session_id_, h.message_type, record);
    if (!applied) return protocol(std::move(applied).error());
    return {};
  }
  if (h.message_type != MessageType::Deadline) return protocol(QorvError::operation_unknown(op));
  if (bound_operation(h.frame_id)) {
    return unexpected_msg("server received pre-submit DEADLINE for a reused frame id");
  }
  return reservations_.reserve(h.frame_id, record, current_unix_ms());
}

namespace {}  // namespace

// One frame being decoded, and the handlers that hold each record's state changes.
struct ServerInboundDecoder {
  QorvServerSession& session;
  RuntimePacket& packet;
  const CommonHeader& header;

  Result<void> pending_room() const {
    if (session.pending_inputs_.size() >= kMaxPendingServerInputs) {
      return unexpected_msg(kPendingLimit);
    }
    return {};
  }

  Result<QorvServerEvent> event(QorvRuntimeEventMetadata metadata) {
    auto runtime = runtime_event_from_server(QorvRuntimeEventContext::from_header(header),
                                             {std::move(metadata), std::move(packet.body)});
    return QorvServerEvent{QorvServerEvent::Runtime{std::move(runtime)}};
  }

  // Ends `op` in state `outcome` as one step, all or nothing. Everything that takes memory comes
  // first: the frame's event, the lifecycle event queued for the host (a list node of its own)
  // and the nodes that moving the operation's frame binding to the ended pairs takes. `end` then
  // makes the registry's change, which is all or nothing itself, and returns whether the
  // operation ended; what follows only splices and erases, so it cannot fail. On any failure the
  // session is as it was, but for history dropped to make room (the frame itself is gone).
  template <class End>
  Result<QorvServerEvent> end_operation(std::uint64_t op, OperationState outcome,
                                        QorvRuntimeEventMetadata metadata, End end) {
    QORV_TRY(pending_room());
    session.make_room_for_end(op, outcome);
    auto made = event(std::move(metadata));
    auto nodes = session.make_end_nodes(op, outcome);

    auto ended = end();
    if (!ended) return unexpected(std::move(ended).error());
    if (!*ended) return made;
    session.commit_end(op, nodes);
    return made;
  }

  // ---- checks between a record's rules and its body ----
  template <class Record>
  Result<void> before_body(const Record&) {
    return {};
  }
  Result<void> before_body(const TraceContextMetadata& record) {
    QORV_TRY(session.require_trace_context_frame(header.frame_id));
    if (header.trace_id != 0 && header.trace_id != record.trace_id) {
      return unexpected_msg("server TRACE_CONTEXT header trace id does not match metadata");
    }
    return {};
  }

  // ---- handlers: the state changes, once the frame's shape and record are known good ----
  template <class Record>
  Result<QorvServerEvent> on(const Record& record) {
    return event(record);
  }

  Result<QorvServerEvent> on(const SessionCloseMetadata& record) {
    if (auto r = session.lifecycle_.begin_session_close(header, record); !r) {
      return protocol(std::move(r).error());
    }
    session.pending_close_ = record;
    return event(record);
  }

  Result<QorvServerEvent> on(const FrameSubmitMetadata& record) {
    return session.decode_submit(packet, record);
  }

  // FRAME_CANCEL: header only; the frame id names the operation.
  Result<QorvServerEvent> on(std::monostate) {
    auto op = session.operation_id_for_frame(header.frame_id);
    if (!op) return unexpected(std::move(op).error());
    // A target cancel ends the target alone, or nothing when it has ended already.
    return end_operation(*op, OperationState::Cancelled, QorvRuntimeEventMetadata(),
                         [&]() -> Result<bool> {
                           auto cancelled = session.operations_.cancel(
                               CancelRequest{session.session_id_, *op, CancelScope::Target});
                           if (!cancelled) return protocol(std::move(cancelled).error());
                           return !cancelled->empty();
                         });
  }

  Result<QorvServerEvent> on(const FlowUpdateMetadata& record) {
    if (auto valid = session.lifecycle_.validate_flow_update(header, record); !valid) {
      return protocol(std::move(valid).error());
    }
    return event(record);
  }

  Result<QorvServerEvent> on(const ControlRequestMetadata& record) {
    QORV_TRY(session.require_operation_frame(record.operation_id, header.frame_id));
    const std::uint64_t op = record.operation_id;
    if (op == 0) return event(record);
    if (header.message_type == MessageType::Cancel) {
      return end_operation(op, OperationState::Cancelled, record, [&]() -> Result<bool> {
        auto cancelled =
            session.operations_.cancel(CancelRequest{session.session_id_, op, CancelScope::Target});
        if (!cancelled) return protocol(std::move(cancelled).error());
        if (cancelled->empty()) {
          return unexpected_msg("server cancel did not transition an active operation");
        }
        return true;
      });
    }
    return end_operation(op, OperationState::Failed, record, [&]() -> Result<bool> {
      if (auto r = session.operations_.abort(op); !r) return protocol(std::move(r).error());
      return true;
    });
  }

  Result<QorvServerEvent> on(const SchedulingMetadata& record) {
    QORV_TRY(session.apply_scheduling(header, record));
    return event(record);
  }

  Result<QorvServerEvent> on(const SupersedeMetadata& record) {
    QORV_TRY(session.require_operation_frame(record.operation_id, header.frame_id));
    const std::uint64_t op = record.operation_id;
    return end_operation(op, OperationState::Superseded, record, [&]() -> Result<bool> {
      if (auto r = session.operations_.transition(op, OperationState::Superseded); !r) {
        return protocol(std::move(r).error());
      }
      return true;
    });
  }

  Result<QorvServerEvent> on(const ProgressMetadata& record) {
    QORV_TRY(session.require_operation_frame(record.operation_id, header.frame_id));
    QORV_TRY(session.require_nonterminal_operation(
        record.operation_id, "server received PROGRESS for an unknown operation",
        "server received PROGRESS for a terminal operation"));
    return event(record);
  }

  Result<QorvServerEvent> on(const PartialResultMetadata& record) {
    QORV_TRY(session.require_operation_frame(record.operation_id, header.frame_id));
    QORV_TRY(session.require_nonterminal_operation(
        record.operation_id, "server received PARTIAL_RESULT for an unknown operation",
        "server received PARTIAL_RESULT for a terminal operation"));
    return event(record);
  }

  Result<QorvServerEvent> on(const CapabilityMetadata& record) {
    if (auto tokens = decode_registered_capability_tokens(packet.body, record.capability_count, {});
        !tokens) {
      return protocol(std::move(tokens).error());
    }
    return event(record);
  }

  // Records whose frame id must be the frame of the operation they name.
  template <class Record>
  Result<QorvServerEvent> on_operation_frame(const Record& record) {
    QORV_TRY(session.require_operation_frame(record.operation_id, header.frame_id));
    return event(record);
  }
  Result<QorvServerEvent> on(const BudgetMetadata& r) { return on_operation_frame(r); }
  Result<QorvServerEvent> on(const RouteHintMetadata& r) { return on_operation_frame(r); }
  Result<QorvServerEvent> on(const ResultDropReasonMetadata& r) { return on_operation_frame(r); }
  Result<QorvServerEvent> on(const ObjectReferenceMetadata& r) { return on_operation_frame(r); }
  Result<QorvServerEvent> on(const ObjectReleaseMetadata& r) { return on_operation_frame(r); }

  // The one path every message the server session takes goes through.
  template <std::uint8_t Code>
  static Result<QorvServerEvent> decode(ServerInboundDecoder& d) {
    return decode_frame<Code, QorvServerEvent>(d, server_inbound_texts()[Code], d.header,
                                               d.session.session_id_, d.packet.metadata,
                                               d.packet.body.size());
  }
};

namespace {

using ServerDecodeFn = Result<QorvServerEvent> (*)(ServerInboundDecoder&);

constexpr auto kServerDecoders =
    message_dispatch_table<ServerDecodeFn>([](auto code) -> ServerDecodeFn {
      if constexpr (server_decodes(decltype(code)::value)) {
        return &ServerInboundDecoder::decode<decltype(code)::value>;
      } else {
        return nullptr;
      }
    });

}  // namespace

Result<QorvServerEvent> QorvServerSession::decode_server_event(RuntimePacket packet) {
  const ServerDecodeFn decode = kServerDecoders[to_u8(packet.header.message_type)];
  if (decode == nullptr) {
    return unexpected_msg("server expected a submit, control, object, cache, or close event");
  }
  // The header is copied: the handlers move the body out of the packet.
  const CommonHeader header = packet.header;
  ServerInboundDecoder decoder{*this, packet, header};
  return decode(decoder);
}

Result<void> check_connection_scope_frame(RuntimePacket frame) {
  if (frame.header.session_id != 0 || !connection_scope(to_u8(frame.header.message_type))) {
    return unexpected_msg("server expected a connection-scope frame");
  }
  // The session's own decoder, run on a session that has nothing: id 0, no operation, an empty
  // lifecycle. So the frame passes exactly the checks a session makes of it, and whatever would
  // name an operation or a session fails as it names one that is not there.
  QorvServerSession none;
  auto decoded = none.decode_server_event(std::move(frame));
  if (!decoded) return unexpected(std::move(decoded).error());
  return {};
}

std::shared_ptr<const QorvServerOperation> QorvServerOperation::from_event(
    QorvServerEvent::Operation event) {
  return std::make_shared<const QorvServerOperation>(std::move(event.event), event.operation_id,
                                                     event.frame_id);
}

}  // namespace qorv::runtime
