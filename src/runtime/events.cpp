#include "runtime/events.hpp"

#include <cstdio>
#include <cstdlib>

#include "runtime/client/client_event.hpp"

namespace qorv::runtime {

QorvRuntimeEventContext QorvRuntimeEventContext::from_header(const CommonHeader& header) noexcept {
  QorvRuntimeEventContext c;
  c.trace_id = header.trace_id;
  c.flags = header.flags;
  c.session_id = header.session_id;
  c.frame_id = header.frame_id;
  c.header_word = header.header_word;
  c.version = header.version;
  c.wire_format = header.wire_format;
  c.message_type = to_u8(header.message_type);
  return c;
}

std::size_t QorvRuntimeEventMetadata::encoded_size() const noexcept {
  return std::visit(
      [](const auto& record) -> std::size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(record)>, std::monostate>) {
          return 0;
        } else {
          return std::decay_t<decltype(record)>::size;
        }
      },
      value_);
}

expected<void, QorvError> QorvRuntimeEventMetadata::append_to(Bytes& out) const {
  return std::visit(
      [&out](const auto& record) -> expected<void, QorvError> {
        if constexpr (std::is_same_v<std::decay_t<decltype(record)>, std::monostate>) {
          return {};
        } else {
          auto fixed = record.to_bytes();
          if (!fixed) return unexpected(std::move(fixed).error());
          out.insert(out.end(), fixed->begin(), fixed->end());
          return {};
        }
      },
      value_);
}

expected<Bytes, QorvError> QorvRuntimeEventMetadata::to_bytes() const {
  Bytes out;
  out.reserve(encoded_size());
  if (auto r = append_to(out); !r) return unexpected(std::move(r).error());
  return out;
}

expected<QorvRuntimeEventTail, QorvError> QorvRuntimeEventTail::split_object_delta(
    Bytes body, std::uint64_t metadata_len) {
  if (metadata_len > body.size()) {
    return unexpected(
        QorvError::field_length_mismatch("object_delta.metadata_bytes", metadata_len, body.size()));
  }
  const auto cut = body.begin() + static_cast<std::ptrdiff_t>(metadata_len);
  Bytes payload(cut, body.end());
  body.erase(cut, body.end());
  return object_delta(std::move(body), std::move(payload));
}

void QorvRuntimeEventTail::append_to(Bytes& out) const {
  out.insert(out.end(), first_.begin(), first_.end());
  out.insert(out.end(), second_.begin(), second_.end());
}

Bytes QorvRuntimeEventTail::into_bytes() && {
  Bytes out = std::move(first_);
  out.insert(out.end(), second_.begin(), second_.end());
  first_.clear();
  second_.clear();
  kind_ = Kind::None;
  return out;
}

expected<Bytes, QorvError> QorvRuntimeEvent::to_payload() const {
  Bytes out;
  out.reserve(metadata.encoded_size() + tail.size());
  if (auto r = metadata.append_to(out); !r) return unexpected(std::move(r).error());
  tail.append_to(out);
  return out;
}

expected<Bytes, QorvError> QorvRuntimeEvent::into_payload() && {
  // Take everything out first so the event is empty whatever the outcome.
  QorvRuntimeEvent taken = std::move(*this);
  tail = QorvRuntimeEventTail::none();
  metadata = QorvRuntimeEventMetadata();
  if (taken.metadata.is_none()) return std::move(taken.tail).into_bytes();
  return taken.to_payload();
}

// ---- Server role ----
QorvRuntimeEvent QorvRuntimeEvent::from_server(QorvRuntimeEventContext context,
                                               QorvServerDecodedFrame decoded) {
  QorvRuntimeEvent event;
  event.context = context;
  using T = QorvRuntimeEventTail::Kind;
  const auto layout = is_valid_message_type(context.message_type)
                          ? runtime_event_layout(static_cast<MessageType>(context.message_type))
                          : std::nullopt;
  switch (layout ? layout->tail : T::None) {
    case T::None:
      break;
    case T::Body:
      event.tail = QorvRuntimeEventTail::body(std::move(decoded.trailing));
      break;
    case T::Diagnostic:
      event.tail = QorvRuntimeEventTail::diagnostic(std::move(decoded.trailing));
      break;
    case T::ObjectDelta: {
      const auto* delta = decoded.metadata.get_if<ObjectDeltaMetadata>();
      auto split = QorvRuntimeEventTail::split_object_delta(std::move(decoded.trailing),
                                                            delta ? delta->metadata_len : 0);
      if (!split) {
        std::fprintf(stderr, "internal error: object delta body shorter than its metadata part\n");
        std::abort();
      }
      event.tail = std::move(*split);
      break;
    }
  }
  event.metadata = std::move(decoded.metadata);
  return event;
}
// ---- end of the server role block ----

std::optional<QorvRuntimeEventLayout> runtime_event_layout(MessageType type) noexcept {
  const MessageRow& row = message_row(type);
  if (!row.event) return std::nullopt;
  return QorvRuntimeEventLayout{row.record, row.tail};
}

// ---- client role ----------------------------------------------------------------------------

namespace {
[[noreturn]] void client_event_invariant_broken(const char* what) {
  std::fprintf(stderr, "internal error: entered unreachable code: %s\n", what);
  std::abort();
}
}  // namespace

QorvRuntimeEvent QorvRuntimeEvent::from_client(QorvRuntimeEventContext context,
                                               QorvClientEvent&& event) {
  if (event.kind == QorvClientEvent::Kind::Result) {
    QorvRuntimeEvent* runtime = event.result ? event.result->event.runtime_event() : nullptr;
    if (runtime == nullptr) {
      client_event_invariant_broken("packet decoder cannot produce a local lifecycle result");
    }
    return std::move(*runtime);
  }
  const auto layout = runtime_event_layout(event.message_type);
  if (!layout) client_event_invariant_broken("client decoder produced a non-event message type");
  QorvRuntimeEvent out;
  out.context = context;
  out.metadata = std::move(event.record);
  switch (layout->tail) {
    case QorvRuntimeEventTail::Kind::None:
      break;
    case QorvRuntimeEventTail::Kind::Body:
      out.tail = QorvRuntimeEventTail::body(std::move(event.trailing));
      break;
    case QorvRuntimeEventTail::Kind::Diagnostic:
      out.tail = QorvRuntimeEventTail::diagnostic(std::move(event.trailing));
      break;
    case QorvRuntimeEventTail::Kind::ObjectDelta: {
      const auto* delta = out.metadata.get_if<ObjectDeltaMetadata>();
      if (delta == nullptr) client_event_invariant_broken("object delta event without its record");
      // The decoder checked the body against both declared lengths, so the cut always fits.
      auto tail =
          QorvRuntimeEventTail::split_object_delta(std::move(event.trailing), delta->metadata_len);
      if (!tail) client_event_invariant_broken("object delta body shorter than its metadata part");
      out.tail = std::move(*tail);
      break;
    }
  }
  return out;
}

// ---- end client role ------------------------------------------------------------------------

}  // namespace qorv::runtime
