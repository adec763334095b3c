// Runtime events: what every inbound frame that a session hands to its host becomes.
//
// A `QorvRuntimeEvent` holds the frame's decoded metadata record (one of 25 record types, or none),
// its trailing bytes cut into at most two sections, and a context copied from its header. The
// event's payload, which the C interface hands to the host, is the record re-encoded by its own
// writer followed by the sections in order; since every record in an event passed its parser, the
// payload equals the frame's fixed record and trailing bytes, byte for byte.
//
// OBJECT_PATCH and OBJECT_DELTA bodies hold a metadata part followed by a payload part; the split
// here checks the declared metadata length against the body, so no length a peer declares can make
// it read past the body.
//
// Plain owned values; any thread, one at a time per event. Nothing here suspends or can be
// cancelled.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/control.hpp"
#include "core/error.hpp"
#include "core/expected.hpp"
#include "core/handshake.hpp"
#include "core/header.hpp"
#include "core/message_table.hpp"
#include "core/object_cache.hpp"
#include "core/operation_state.hpp"
#include "core/submit.hpp"

namespace qorv::runtime {

using Bytes = std::vector<std::uint8_t>;

// Values copied from the frame's header; magic and the three lengths are not kept.
struct QorvRuntimeEventContext {
  std::uint64_t trace_id = 0;
  std::uint32_t flags = 0;
  std::uint32_t session_id = 0;
  std::uint32_t frame_id = 0;
  std::uint32_t header_word = 0;
  std::uint8_t version = 0;
  std::uint8_t wire_format = 0;
  std::uint8_t message_type = 0;  // the MessageType code

  static QorvRuntimeEventContext from_header(const CommonHeader& header) noexcept;

  friend bool operator==(const QorvRuntimeEventContext&, const QorvRuntimeEventContext&) = default;
};

// The variant numbers of `QorvRuntimeEventMetadata`, in order (the C interface relies on them);
// the message table names them.
using QorvRuntimeEventMetadataKind = EventRecordKind;

// A frame's decoded metadata record, or none. Converts implicitly from each record type.
class QorvRuntimeEventMetadata {
 public:
  using Variant =
      std::variant<std::monostate, FrameSubmitMetadata, ResultPushMetadata, ResultHintMetadata,
                   ControlRequestMetadata, SchedulingMetadata, SupersedeMetadata, BudgetMetadata,
                   ProgressMetadata, PartialResultMetadata, PressureMetadata, CapabilityMetadata,
                   RouteHintMetadata, TraceContextMetadata, ResultDropReasonMetadata,
                   RecoverableErrorMetadata, RetryAfterMetadata, FlowUpdateMetadata,
                   ObjectDescriptorMetadata, ObjectReferenceMetadata, ObjectReleaseMetadata,
                   ObjectDeltaMetadata, CacheReferenceMetadata, CacheMissMetadata,
                   CacheInvalidateMetadata, SessionCloseMetadata>;
  static constexpr std::size_t variant_count = 26;
  static_assert(std::variant_size_v<Variant> == variant_count);

  QorvRuntimeEventMetadata() = default;
  template <class Record>
  requires(!std::is_same_v<std::remove_cvref_t<Record>, QorvRuntimeEventMetadata> &&
           std::is_constructible_v<Variant, Record&&>)
      QorvRuntimeEventMetadata(Record&& record)  // NOLINT: implicit by design, as a variant is
      : value_(std::forward<Record>(record)) {}

  QorvRuntimeEventMetadataKind kind() const noexcept {
    return static_cast<QorvRuntimeEventMetadataKind>(value_.index());
  }
  bool is_none() const noexcept { return value_.index() == 0; }
  const Variant& value() const noexcept { return value_; }
  template <class Record>
  const Record* get_if() const noexcept {
    return std::get_if<Record>(&value_);
  }

  // Bytes `to_bytes` yields: 0 for none, else the record's fixed size.
  std::size_t encoded_size() const noexcept;
  // The record's wire encoding by its own writer (which re-validates it); empty for none.
  expected<Bytes, QorvError> to_bytes() const;
  // The same bytes appended to `out`; on error `out` is left as it was.
  expected<void, QorvError> append_to(Bytes& out) const;

  friend bool operator==(const QorvRuntimeEventMetadata&,
                         const QorvRuntimeEventMetadata&) = default;

 private:
  Variant value_;
};

// The record type of an event record kind (std::monostate for none).
template <EventRecordKind K>
using event_record_t =
    std::variant_alternative_t<static_cast<std::size_t>(K), QorvRuntimeEventMetadata::Variant>;
static_assert(std::is_same_v<event_record_t<EventRecordKind::FrameSubmit>, FrameSubmitMetadata>);
static_assert(std::is_same_v<event_record_t<EventRecordKind::FlowUpdate>, FlowUpdateMetadata>);
static_assert(std::is_same_v<event_record_t<EventRecordKind::SessionClose>, SessionCloseMetadata>);

// A frame's trailing bytes as sections.
class QorvRuntimeEventTail {
 public:
  // None for frames without trailing bytes; Body, Diagnostic: one section; ObjectDelta: the
  // metadata part, then the payload part.
  using Kind = EventTailKind;

  QorvRuntimeEventTail() = default;
  static QorvRuntimeEventTail none() { return {}; }
  static QorvRuntimeEventTail body(Bytes section) {
    return QorvRuntimeEventTail(Kind::Body, std::move(section), {});
  }
  static QorvRuntimeEventTail diagnostic(Bytes section) {
    return QorvRuntimeEventTail(Kind::Diagnostic, std::move(section), {});
  }
  static QorvRuntimeEventTail object_delta(Bytes metadata, Bytes payload) {
    return QorvRuntimeEventTail(Kind::ObjectDelta, std::move(metadata), std::move(payload));
  }
  // Cuts an OBJECT_PATCH / OBJECT_DELTA body (metadata part then payload part) at the record's
  // declared metadata length: the body vector keeps its first `metadata_len` bytes and the rest is
  // copied into the second section. A declared length beyond the body is refused with
  // FieldLengthMismatch ("object_delta.metadata_bytes", declared, body size) instead of being
  // trusted.
  static expected<QorvRuntimeEventTail, QorvError> split_object_delta(Bytes body,
                                                                      std::uint64_t metadata_len);

  Kind kind() const noexcept { return kind_; }
  // The one section of kinds 1 and 2, the metadata part of kind 3; empty for kind 0.
  const Bytes& first() const noexcept { return first_; }
  // The payload part of kind 3; empty otherwise.
  const Bytes& second() const noexcept { return second_; }
  // Total bytes over all sections.
  std::size_t size() const noexcept { return first_.size() + second_.size(); }

  // Appends the sections, in order, to `out`.
  void append_to(Bytes& out) const;
  // The sections joined, consuming the tail; a lone section is moved out, not copied.
  Bytes into_bytes() &&;

  friend bool operator==(const QorvRuntimeEventTail&, const QorvRuntimeEventTail&) = default;

 private:
  QorvRuntimeEventTail(Kind kind, Bytes first, Bytes second)
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  Kind kind_ = Kind::None;
  Bytes first_;
  Bytes second_;
};

struct QorvRuntimeEvent {
  QorvRuntimeEventTail tail;
  QorvRuntimeEventMetadata metadata;
  QorvRuntimeEventContext context;

  // The payload: the metadata record's wire bytes, then the tail's sections. Leaves the event
  // intact. On a writer error nothing is built and the error is returned unchanged.
  expected<Bytes, QorvError> to_payload() const;
  // The same bytes, consuming the event: it is left empty (no metadata, no tail) in both outcomes.
  // A tail after an empty record is moved out rather than copied.
  expected<Bytes, QorvError> into_payload() &&;

  friend bool operator==(const QorvRuntimeEvent&, const QorvRuntimeEvent&) = default;
};

// Which metadata variant and tail kind a frame of `type` becomes; none for message types that never
// become runtime events. The same for both roles (which types each role accepts is the decoders'
// business).
struct QorvRuntimeEventLayout {
  QorvRuntimeEventMetadataKind metadata;
  QorvRuntimeEventTail::Kind tail;

  friend bool operator==(const QorvRuntimeEventLayout&, const QorvRuntimeEventLayout&) = default;
};
std::optional<QorvRuntimeEventLayout> runtime_event_layout(MessageType type) noexcept;

}  // namespace qorv::runtime
