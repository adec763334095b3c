/*
 * Builds what a runtime event holds and what it hands on. The context copies the header's fields,
 * and the message type is stored as its code. The metadata variant is sized and encoded by
 * visiting whichever record it holds. Object bodies are cut into two sections at a declared
 * length. The payload is the record's bytes followed by the tail's sections in order.
 */
#include "runtime/events.hpp"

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
        // std::monostate has no `size` member, so an event without a record measures as 0 bytes.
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
          // The insert below runs only after `to_bytes` succeeded, so a failing record leaves
          // `out` untouched.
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
  // Example: a 10-byte body with a declared length of 12 is refused with (12, 10). A length equal
  // to the body size gives an empty payload part.
  if (metadata_len > body.size()) {
    return unexpected(
        QorvError::field_length_mismatch("object_delta.metadata_bytes", metadata_len, body.size()));
  }
  // The cast cannot overflow, because the check above keeps `metadata_len` at or below
  // `body.size()`.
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
  // Moving `first_` avoids a copy when `second_` is empty. The clears and the kind reset leave the
  // consumed tail a defined none.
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
  // Without a record, the payload is just the tail, so it is moved out whole instead of copied.
  if (taken.metadata.is_none()) return std::move(taken.tail).into_bytes();
  return taken.to_payload();
}

std::optional<QorvRuntimeEventLayout> runtime_event_layout(MessageType type) noexcept {
  const MessageRow& row = message_row(type);
  if (!row.event) return std::nullopt;
  return QorvRuntimeEventLayout{row.record, row.tail};
}

}  // namespace qorv::runtime
