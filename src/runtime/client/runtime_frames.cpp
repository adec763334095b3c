// The client session's outbound runtime frames: every control, object and cache message a host may
// send on a session, parsed from its payload, checked against the session's state, re-encoded by
// its record's writer and written with the session's header.
#include <algorithm>

#include "core/bytes.hpp"
#include "core/capability_tokens.hpp"
#include "core/message_rules.hpp"
#include "core/message_table.hpp"
#include "core/try.hpp"
#include "runtime/client/client_session.hpp"
#include "runtime/frame_shape.hpp"

namespace qorv::runtime {

namespace {

RuntimeError message_error(std::string_view text) { return RuntimeError::unexpected_message(text); }

template <class T>
Result<T> lift(expected<T, QorvError> value) {
  if (!value) return unexpected(RuntimeError::protocol(std::move(value).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*value);
  }
}

template <std::size_t N>
Result<Bytes> encode(expected<std::array<std::uint8_t, N>, QorvError> bytes) {
  if (!bytes) return unexpected(RuntimeError::protocol(std::move(bytes).error()));
  return Bytes(bytes->begin(), bytes->end());
}

// The client's wording of a payload whose trailing part is not as long as its record declares.
constexpr std::array<std::string_view, 256> kClientBodyTexts = [] {
  using M = MessageType;
  std::array<std::string_view, 256> t{};
  const auto at = [&t](M type) -> std::string_view& { return t[to_u8(type)]; };
  at(M::Cancel) = at(M::Abort) = "client runtime control diagnostic body length mismatch";
  at(M::Supersede) = "client supersede diagnostic body length mismatch";
  at(M::Progress) = "client PROGRESS body length mismatch";
  at(M::PartialResult) = "client PARTIAL_RESULT body length mismatch";
  at(M::CapabilityNegotiation) = at(M::DegradeProfile) = "client capability body length mismatch";
  at(M::RouteHint) = at(M::ExecutionHint) = "client route hint body length mismatch";
  at(M::TraceContext) = "client trace context body length mismatch";
  at(M::ResultDropReason) = "client RESULT_DROP_REASON diagnostic body length mismatch";
  at(M::ObjectDeclare) = "client OBJECT_DECLARE body length mismatch";
  at(M::ObjectRef) = "client OBJECT_REF body length mismatch";
  at(M::ObjectRelease) = "client OBJECT_RELEASE diagnostic body length mismatch";
  at(M::CacheReference) = "client CACHE_REFERENCE body length mismatch";
  at(M::CacheMiss) = "client CACHE_MISS diagnostic body length mismatch";
  at(M::ErrorRecoverable) = "client recoverable error diagnostic body length mismatch";
  at(M::RetryAfter) = "client retry-after diagnostic body length mismatch";
  return t;
}();

// What a runtime frame changes in the session once its write is queued.
enum class Effect : std::uint8_t { None, PendingControl, Supersede, PreSubmitDeadline };

struct Prepared {
  CommonHeader header;
  Bytes metadata;
  Bytes body;
  Effect effect = Effect::None;
  std::uint64_t operation_id = 0;
  OperationState state = OperationState::Accepted;
  SchedulingMetadata deadline;  // PreSubmitDeadline only
};

}  // namespace

Task<Result<void>> QorvClientSession::write_runtime_packet(MessageType type, std::uint32_t frame_id,
                                                           Bytes metadata, Bytes body) {
  auto packet = RuntimePacket::make(CommonHeader::for_message(type, session_id_, frame_id),
                                    std::move(metadata), std::move(body));
  if (!packet) co_return unexpected(RuntimeError::protocol(std::move(packet).error()));
  co_return co_await transport_->write_packet(*packet);
}

// Every check of one runtime frame that needs no write, in its order; the session is only read.
// The payload is cut by the message's row, the record passes its rules, then the handler for the
// record checks it against the session and names the frame it goes out on.
struct ClientRuntimeFrames {
  const QorvClientSession& s;
  std::span<const std::uint8_t> payload;
  std::uint32_t request_frame_id;
  MessageType type;
  Prepared out;

  // The last step every frame shares: its record re-encoded as metadata, the trailing part (if
  // any) as body, under a header naming `frame_id`.
  template <class Record>
  Result<Prepared> finish(const Record& record, std::uint32_t frame_id,
                          std::span<const std::uint8_t> body) {
    auto metadata = encode(record.to_bytes());
    if (!metadata) return unexpected(std::move(metadata).error());
    out.header = CommonHeader::for_message(type, s.session_id_, frame_id);
    out.metadata = std::move(*metadata);
    out.body = Bytes(body.begin(), body.end());
    return std::move(out);
  }

  // Records that go out on the frame of the operation they name.
  template <class Record>
  Result<Prepared> on_operation_frame(const Record& record, std::span<const std::uint8_t> part) {
    auto frame = s.correlated_frame_id(record.operation_id);
    if (!frame) return unexpected(std::move(frame).error());
    return finish(record, *frame, part);
  }

  // ---- handlers ----
  // Connection-level records: frame id 0.
  template <class Record>
  Result<Prepared> on(const Record& record, std::span<const std::uint8_t> part) {
    return finish(record, 0, part);
  }

  Result<Prepared> on(const FlowUpdateMetadata& record, std::span<const std::uint8_t>) {
    QORV_TRY(lift(check_flow_update_scope(record, s.session_id_)));
    auto metadata = encode(record.to_bytes());
    if (!metadata) return unexpected(std::move(metadata).error());
    const std::uint32_t header_session =
        record.scope_kind == FlowUpdateMetadata::scope_connection ? 0 : s.session_id_;
    out.header = CommonHeader::for_message(type, header_session, 0);
    out.metadata = std::move(*metadata);
    return std::move(out);
  }

  Result<Prepared> on(const ControlRequestMetadata& record, std::span<const std::uint8_t> part) {
    const OperationState target =
        type == MessageType::Cancel ? OperationState::Cancelled : OperationState::Failed;
    if (record.operation_id == 0) return finish(record, 0, part);
    auto frame = s.correlated_frame_id(record.operation_id);
    if (!frame) return unexpected(std::move(frame).error());
    // No cap of its own: only live operations are pending, so the in-flight limit bounds the
    // table, and a live operation can always be cancelled once.
    const auto pending = s.pending_terminal_controls_.find(record.operation_id);
    if (pending != s.pending_terminal_controls_.end()) {
      return unexpected(
          RuntimeError::protocol(QorvError::invalid_operation_transition(pending->second, target)));
    }
    if (const auto local = s.local_terminal_states_.find(record.operation_id);
        local != s.local_terminal_states_.end()) {
      return unexpected(
          RuntimeError::protocol(QorvError::invalid_operation_transition(local->second, target)));
    }
    out.effect = Effect::PendingControl;
    out.operation_id = record.operation_id;
    out.state = target;
    return finish(record, *frame, part);
  }

  Result<Prepared> on(const SchedulingMetadata& record, std::span<const std::uint8_t>) {
    auto metadata = encode(record.to_bytes());
    if (!metadata) return unexpected(std::move(metadata).error());
    out.metadata = std::move(*metadata);
    if (const auto live = s.operation_frames_.frame_of(record.operation_id)) {
      if (request_frame_id != *live) {
        return unexpected(message_error("client scheduling frame id does not match its operation"));
      }
      out.header = CommonHeader::for_message(type, s.session_id_, *live);
      return std::move(out);
    }
    if (type != MessageType::Deadline) {
      return unexpected(RuntimeError::protocol(QorvError::operation_unknown(record.operation_id)));
    }
    // A DEADLINE ahead of its FRAME_SUBMIT: it reserves the frame and operation ids it names.
    if (request_frame_id == 0 || request_frame_id < s.next_frame_id_) {
      return unexpected(
          message_error("client frame id must not be zero, reused, or moved backward"));
    }
    if (!s.operation_id_is_new(record.operation_id)) {
      return unexpected(message_error("client operation id must not be zero or reused"));
    }
    out.header = CommonHeader::for_message(type, s.session_id_, request_frame_id);
    out.effect = Effect::PreSubmitDeadline;
    out.operation_id = record.operation_id;
    out.deadline = record;
    return std::move(out);
  }

  Result<Prepared> on(const SupersedeMetadata& record, std::span<const std::uint8_t> part) {
    if (s.local_lifecycle_.size() >= QorvClientSession::local_lifecycle_limit) {
      return unexpected(message_error("client local lifecycle event queue exceeded its limit"));
    }
    auto frame = s.correlated_frame_id(record.operation_id);
    if (!frame) return unexpected(std::move(frame).error());
    out.effect = Effect::Supersede;
    out.operation_id = record.operation_id;
    return finish(record, *frame, part);
  }

  Result<Prepared> on(const ProgressMetadata& record, std::span<const std::uint8_t> part) {
    auto frame = s.correlated_frame_id(record.operation_id);
    if (!frame) return unexpected(std::move(frame).error());
    QORV_TRY(s.require_outbound_nonterminal_operation(
        record.operation_id, "client PROGRESS references a terminal operation"));
    return finish(record, *frame, part);
  }

  Result<Prepared> on(const PartialResultMetadata& record, std::span<const std::uint8_t> part) {
    auto frame = s.correlated_frame_id(record.operation_id);
    if (!frame) return unexpected(std::move(frame).error());
    QORV_TRY(s.require_outbound_nonterminal_operation(
        record.operation_id, "client PARTIAL_RESULT references a terminal operation"));
    return finish(record, *frame, part);
  }

  Result<Prepared> on(const CapabilityMetadata& record, std::span<const std::uint8_t> part) {
    QORV_TRY(lift(decode_registered_capability_tokens(part, record.capability_count, {})));
    return finish(record, 0, part);
  }

  Result<Prepared> on(const TraceContextMetadata& record, std::span<const std::uint8_t> part) {
    QORV_TRY(s.require_outbound_trace_context_frame(request_frame_id));
    auto done = finish(record, request_frame_id, part);
    if (done) done->header.trace_id = record.trace_id;
    return done;
  }

  Result<Prepared> on(const ObjectDeltaMetadata& record, std::span<const std::uint8_t> rest) {
    if (rest.size() != declared_body_len(record)) {
      return unexpected(message_error("client object delta body length mismatch"));
    }
    return finish(record, 0, rest);
  }

  Result<Prepared> on(const RecoverableErrorMetadata& record, std::span<const std::uint8_t> part) {
    return finish(record, record.recoverable_value_20, part);
  }

  Result<Prepared> on(const BudgetMetadata& r, std::span<const std::uint8_t> p) {
    return on_operation_frame(r, p);
  }
  Result<Prepared> on(const RouteHintMetadata& r, std::span<const std::uint8_t> p) {
    return on_operation_frame(r, p);
  }
  Result<Prepared> on(const ResultDropReasonMetadata& r, std::span<const std::uint8_t> p) {
    return on_operation_frame(r, p);
  }
  Result<Prepared> on(const ObjectReferenceMetadata& r, std::span<const std::uint8_t> p) {
    return on_operation_frame(r, p);
  }
  Result<Prepared> on(const ObjectReleaseMetadata& r, std::span<const std::uint8_t> p) {
    return on_operation_frame(r, p);
  }

  // CACHE_PUT: the payload must hold the record; the rest is the cached payload, whose length is
  // the upper half of the record's 64-bit value at 24.
  Result<Prepared> cache_put() {
    if (payload.size() < CachePutMetadata::size) {
      return unexpected(message_error("client CACHE_PUT payload is shorter than metadata"));
    }
    auto record = lift(CachePutMetadata::parse(payload.first(CachePutMetadata::size)));
    if (!record) return unexpected(std::move(record).error());
    const auto rest = payload.subspan(CachePutMetadata::size);
    if (rest.size() != load_u32(payload, 28)) {
      return unexpected(message_error("client CACHE_PUT body length mismatch"));
    }
    return finish(*record, 0, rest);
  }

  // The one path every runtime frame a client host sends goes through.
  template <std::uint8_t Code>
  static Result<Prepared> prepare(ClientRuntimeFrames& f) {
    if constexpr (Code == to_u8(MessageType::CachePut)) {
      return f.cache_put();
    } else {
      auto parsed = parse_frame_payload<Code>(f.payload);
      if (!parsed) return unexpected(std::move(parsed).error());
      QORV_TRY(check_frame_rules(f.type, parsed->record));
      // The combined parsers already hold the part to its declared length; the check stays so
      // that the rule reads in its place.
      if constexpr (message_row(Code).body == BodyRule::Declared) {
        if (parsed->part.size() != declared_body_len(parsed->record)) {
          return unexpected(message_error(kClientBodyTexts[Code]));
        }
      }
      return f.on(parsed->record, parsed->part);
    }
  }
};

namespace {

using PrepareFn = Result<Prepared> (*)(ClientRuntimeFrames&);

constexpr auto kClientFrames = message_dispatch_table<PrepareFn>([](auto code) -> PrepareFn {
  if constexpr (client_sends_runtime_frame(decltype(code)::value)) {
    return &ClientRuntimeFrames::prepare<decltype(code)::value>;
  } else {
    return nullptr;
  }
});

}  // namespace

Task<Result<void>> QorvClientSession::send_runtime_frame(std::span<const std::uint8_t> payload,
                                                         std::uint32_t frame_id,
                                                         std::uint8_t message_type) {
  const PrepareFn prepare = kClientFrames[message_type];
  if (prepare == nullptr) {
    co_return unexpected(message_error("client runtime frame direction is unsupported"));
  }
  ClientRuntimeFrames frame{*this, payload, frame_id, static_cast<MessageType>(message_type), {}};
  auto prepared = prepare(frame);
  if (!prepared) co_return unexpected(std::move(prepared).error());
  auto packet = RuntimePacket::make(prepared->header, std::move(prepared->metadata),
                                    std::move(prepared->body));
  if (!packet) co_return unexpected(RuntimeError::protocol(std::move(packet).error()));

  const std::uint64_t op = prepared->operation_id;
  const OperationState state = prepared->state;
  const std::uint32_t header_frame = packet->header.frame_id;
  switch (prepared->effect) {
    case Effect::None: {
      auto apply = [] {};
      auto undo = [] {};
      co_return co_await write_with_effects(std::move(*packet), apply, undo);
    }
    case Effect::PendingControl: {
      auto apply = [&] { pending_terminal_controls_[op] = state; };
      auto undo = [&] { pending_terminal_controls_.erase(op); };
      co_return co_await write_with_effects(std::move(*packet), apply, undo);
    }
    case Effect::Supersede:
      co_return co_await write_ending_operation(std::move(*packet), op, OperationState::Superseded);
    case Effect::PreSubmitDeadline: {
      // Reserved right before the write is queued (nothing suspends in between), so a call
      // abandoned earlier leaves no reservation behind.
      co_await throw_if_abandoned();
      if (auto reserved =
              pre_submit_deadlines_.reserve(header_frame, prepared->deadline, current_unix_ms());
          !reserved) {
        co_return unexpected(std::move(reserved).error());
      }
      auto apply = [] {};
      auto undo = [&] { pre_submit_deadlines_.discard(op, header_frame); };
      co_return co_await write_with_effects(std::move(*packet), apply, undo);
    }
  }
  co_return unexpected(RuntimeError::internal("unknown runtime frame effect"));
}

}  // namespace qorv::runtime
