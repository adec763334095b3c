// A received frame's shape checked against its row of the message table: the header's session id,
// the metadata length (with an empty body where the row wants one) and, once the record has parsed
// and passed its rules, the body length the record declares. Each role's errors for each message
// type (`InboundTexts`) are built once from the message's words in its row (`RoleTexts`), with
// the few wordings a role has of its own.
//
// Pure functions; a `RoleTexts` is immutable once built. Any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/header.hpp"
#include "core/message_rules.hpp"
#include "core/message_table.hpp"
#include "core/record_support.hpp"
#include "core/try.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime_error.hpp"
#include "runtime/transport.hpp"

namespace qorv::runtime {

// How one role words a shape error of one message type (each an unexpected-message error).
struct InboundTexts {
  std::string_view session;   // the header names another session
  std::string_view metadata;  // metadata of the wrong length, or a body where none may be
  std::string_view body;      // a body that is not as long as the record declares
  // A header-only frame with metadata or a body is refused as a protocol combination error with
  // `metadata` as its reason, judged by the header's lengths as well as the bytes.
  bool header_only_combination = false;
};

// Where a role words a message's shape errors apart from its row's words.
struct TextOverride {
  MessageType type = MessageType::ClientHello;
  std::optional<LengthWording> lengths;
  std::optional<bool> diagnostic_body;
  // The metadata text as it is, instead of a built one.
  std::string_view metadata = {};
  bool header_only_combination = false;
};

// One role's `InboundTexts` for every message its decoder takes, built from the rows' words:
// "{role} received {noun} for another session", "{role} received malformed {subject} metadata
// length" (or "lengths", or "payload"), "{role} received {subject} [diagnostic ]body length
// mismatch". Built once, never moved (the texts are views into its own strings).
class RoleTexts {
 public:
  RoleTexts(std::string_view role, std::span<const TextOverride> overrides) {
    for (std::size_t code = 0; code < texts_.size(); ++code) {
      const MessageRow& row = message_row(static_cast<std::uint8_t>(code));
      if (!row.event) continue;
      LengthWording lengths = row.lengths;
      bool diagnostic = row.diagnostic_body;
      std::string_view fixed_metadata;
      bool header_only = false;
      for (const TextOverride& o : overrides) {
        if (to_u8(o.type) != code) continue;
        lengths = o.lengths.value_or(lengths);
        diagnostic = o.diagnostic_body.value_or(diagnostic);
        fixed_metadata = o.metadata;
        header_only = o.header_only_combination;
      }
      const std::string received = std::string(role) + " received ";
      if (!row.noun.empty())
        session_[code] = received + std::string(row.noun) + " for another session";
      if (!fixed_metadata.empty()) {
        metadata_[code] = std::string(fixed_metadata);
      } else {
        metadata_[code] = received + "malformed " + std::string(row.subject) +
                          (lengths == LengthWording::Lengths          ? " lengths"
                           : lengths == LengthWording::MetadataLength ? " metadata length"
                                                                      : " payload");
      }
      body_[code] = received + std::string(row.subject) + (diagnostic ? " diagnostic" : "") +
                    " body length mismatch";
      texts_[code] = InboundTexts{session_[code], metadata_[code], body_[code], header_only};
    }
  }
  RoleTexts(const RoleTexts&) = delete;
  RoleTexts& operator=(const RoleTexts&) = delete;

  const InboundTexts& operator[](std::uint8_t code) const noexcept { return texts_[code]; }

 private:
  std::array<std::string, 256> session_;
  std::array<std::string, 256> metadata_;
  std::array<std::string, 256> body_;
  std::array<InboundTexts, 256> texts_{};
};

// The session id, then the metadata length (and the empty body where the row wants one).
inline Result<void> check_frame_shape(const MessageRow& row, const InboundTexts& texts,
                                      const CommonHeader& header, std::uint32_t own_session_id,
                                      std::size_t metadata_size, std::size_t body_size) {
  const bool other_session =
      (row.session == SessionIdRule::Equal && header.session_id != own_session_id) ||
      (row.session == SessionIdRule::ZeroOrEqual && header.session_id != 0 &&
       header.session_id != own_session_id);
  if (other_session) return unexpected(RuntimeError::unexpected_message(texts.session));
  bool malformed = false;
  switch (row.metadata) {
    case MetadataRule::Empty:
      malformed = metadata_size != 0 ||
                  (texts.header_only_combination && (header.meta_len != 0 || header.body_len != 0));
      break;
    case MetadataRule::Exact:
      malformed = metadata_size != row.metadata_size;
      break;
    case MetadataRule::Record:
      break;
  }
  if (row.body == BodyRule::Empty && body_size != 0) malformed = true;
  if (!malformed) return {};
  if (texts.header_only_combination) {
    return unexpected(
        RuntimeError::protocol(QorvError::invalid_protocol_combination(texts.metadata)));
  }
  return unexpected(RuntimeError::unexpected_message(texts.metadata));
}

// The body against the length the record declares, where the row says it declares one.
template <class Record>
Result<void> check_declared_body(const MessageRow& row, const InboundTexts& texts,
                                 const Record& record, std::size_t body_size) {
  if (row.body != BodyRule::Declared && row.body != BodyRule::DeclaredSum) return {};
  if (declared_body_len(record) != body_size) {
    return unexpected(RuntimeError::unexpected_message(texts.body));
  }
  return {};
}

// A record parsed from a frame's metadata, its parser's error as a protocol error.
template <class Record>
Result<Record> parse_frame_record(std::span<const std::uint8_t> metadata) {
  auto parsed = Record::parse(metadata);
  if (!parsed) return unexpected(RuntimeError::protocol(std::move(parsed).error()));
  return std::move(*parsed);
}

// A record's rules, their error as a protocol error.
template <class Record>
Result<void> check_frame_rules(MessageType type, const Record& record) {
  if (auto checked = check_record_rules(type, record); !checked) {
    return unexpected(RuntimeError::protocol(std::move(checked).error()));
  }
  return {};
}

// The one path a received frame of message `Code` takes, in its fixed order: the shape from the
// row, the record parsed from the metadata, the record's rules, the decoder's checks that need no
// body (`before_body`), the body the record declares, then the decoder's handler (`on`), which
// holds the state changes. A message without a record goes to `on(std::monostate)` after its shape.
template <std::uint8_t Code, class Event, class Decoder>
Result<Event> decode_frame(Decoder& decoder, const InboundTexts& texts, const CommonHeader& header,
                           std::uint32_t own_session_id, std::span<const std::uint8_t> metadata,
                           std::size_t body_size) {
  static constexpr MessageRow row = message_row(Code);
  using Record = event_record_t<row.record>;
  QORV_TRY(check_frame_shape(row, texts, header, own_session_id, metadata.size(), body_size));
  if constexpr (std::is_same_v<Record, std::monostate>) {
    return decoder.on(std::monostate{});
  } else {
    auto record = parse_frame_record<Record>(metadata);
    if (!record) return unexpected(std::move(record).error());
    QORV_TRY(check_frame_rules(header.message_type, *record));
    QORV_TRY(decoder.before_body(*record));
    QORV_TRY(check_declared_body(row, texts, *record, body_size));
    return decoder.on(*record);
  }
}

// ---- payloads a host hands to the runtime-frame call: the record, then its trailing part ----

// The record type of a message code: its event record, or the cache record for CACHE_PUT and
// CACHE_ACK (which never become events).
template <std::uint8_t Code>
struct FrameRecord {
  using type = event_record_t<message_row(Code).record>;
};
template <>
struct FrameRecord<to_u8(MessageType::CachePut)> {
  using type = CachePutMetadata;
};
template <>
struct FrameRecord<to_u8(MessageType::CacheAck)> {
  using type = CacheAckMetadata;
};
template <std::uint8_t Code>
using frame_record_t = typename FrameRecord<Code>::type;

// A payload cut by the message's body rule: a record that declares its body must be followed by
// exactly that many bytes (its combined parser's rule); an object delta's record is followed by
// the rest of the payload, whose length the caller checks; a record without a body ignores bytes
// after it.
template <std::uint8_t Code>
Result<WithPart<frame_record_t<Code>>> parse_frame_payload(std::span<const std::uint8_t> payload) {
  using Record = frame_record_t<Code>;
  constexpr BodyRule body = message_row(Code).body;
  expected<WithPart<Record>, QorvError> parsed = [&]() -> expected<WithPart<Record>, QorvError> {
    if constexpr (body == BodyRule::Declared) {
      if constexpr (requires { Record::parse_with_body(payload); }) {
        return Record::parse_with_body(payload);
      } else if constexpr (requires { Record::parse_with_diagnostics(payload); }) {
        return Record::parse_with_diagnostics(payload);
      } else {
        return Record::parse_with_extension(payload);
      }
    } else {
      auto record = Record::parse(payload);
      if (!record) return unexpected(std::move(record).error());
      const auto part = body == BodyRule::DeclaredSum ? payload.subspan(Record::size)
                                                      : std::span<const std::uint8_t>();
      return WithPart<Record>{std::move(*record), part};
    }
  }();
  if (!parsed) return unexpected(RuntimeError::protocol(std::move(parsed).error()));
  return std::move(*parsed);
}

}  // namespace qorv::runtime
