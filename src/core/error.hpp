// QorvError: the error value of the whole protocol layer.
//
// One variant per failure kind, each with one fixed message text (`message()`) and a stable tag
// number (`tag()`) that the C interface maps to status records. Static texts (field names, reasons)
// are string literals of the program; the two capability-token variants own their text because it
// is built from received bytes. Plain value type; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/operation_state.hpp"

namespace qorv {

enum class QorvErrorKind : std::uint8_t {
  UnsupportedWireFormat = 0,
  SourceTooShort = 1,
  DestinationTooShort = 2,
  InvalidMagic = 3,
  InvalidHeaderLength = 4,
  UnsupportedVersionMajor = 5,
  UnknownMessageType = 6,
  UnknownEnumValue = 7,
  ReservedBitsSet = 8,
  InvalidProtocolCombination = 9,
  ConnectionNotOpen = 10,
  ConnectionAlreadyClosed = 11,
  SessionAlreadyExists = 12,
  SessionUnknown = 13,
  SessionNotOpen = 14,
  OperationAlreadyExists = 15,
  OperationUnknown = 16,
  InvalidOperationRelationship = 17,
  InvalidOperationTransition = 18,
  ReservedFieldNonZero = 19,
  PacketLengthMismatch = 20,
  FieldLengthMismatch = 21,
  MessageLengthOverflow = 22,
  InvalidCapabilityTokenBody = 23,
  InvalidCapabilityToken = 24,
  UnknownCapabilityToken = 25,
};

class QorvError {
 public:
  // Constructors, one per variant, named after it.
  static QorvError unsupported_wire_format(std::uint8_t wire_format);
  static QorvError source_too_short(std::uint64_t expected, std::uint64_t actual);
  static QorvError destination_too_short(std::uint64_t expected, std::uint64_t actual);
  static QorvError invalid_magic();
  static QorvError invalid_header_length(std::uint8_t header_len);
  static QorvError unsupported_version_major(std::uint8_t version);
  static QorvError unknown_message_type(std::uint8_t code);
  static QorvError unknown_enum_value(std::string_view field, std::uint64_t value);
  static QorvError reserved_bits_set(std::uint64_t value, std::uint64_t allowed_mask);
  static QorvError invalid_protocol_combination(std::string_view reason);
  static QorvError connection_not_open();
  static QorvError connection_already_closed();
  static QorvError session_already_exists(std::uint32_t session_id);
  static QorvError session_unknown(std::uint32_t session_id);
  static QorvError session_not_open(std::uint32_t session_id);
  static QorvError operation_already_exists(std::uint64_t operation_id);
  static QorvError operation_unknown(std::uint64_t operation_id);
  static QorvError invalid_operation_relationship(std::string_view reason);
  static QorvError invalid_operation_transition(OperationState from, OperationState to);
  static QorvError reserved_field_non_zero(std::string_view field);
  static QorvError packet_length_mismatch(std::uint64_t declared, std::uint64_t actual);
  static QorvError field_length_mismatch(std::string_view field, std::uint64_t declared,
                                         std::uint64_t actual);
  static QorvError message_length_overflow();
  static QorvError invalid_capability_token_body(std::string_view reason);
  static QorvError invalid_capability_token(std::string text);
  static QorvError unknown_capability_token(std::string token);

  QorvErrorKind kind() const noexcept { return kind_; }
  std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(kind_); }
  // The variant's fixed message text with its payload filled in.
  std::string message() const;

  // Payload accessors; each is meaningful only for the variants that carry it.
  // `text()`: the static field name or reason, or the owned token text.
  std::string_view text() const noexcept { return owned_.empty() ? static_text_ : owned_; }
  std::uint64_t first() const noexcept { return a_; }   // value, expected, declared, id, from
  std::uint64_t second() const noexcept { return b_; }  // mask, actual, to

  friend bool operator==(const QorvError& x, const QorvError& y) noexcept {
    return x.kind_ == y.kind_ && x.a_ == y.a_ && x.b_ == y.b_ && x.text() == y.text();
  }

 private:
  QorvError(QorvErrorKind kind, std::uint64_t a = 0, std::uint64_t b = 0,
            std::string_view static_text = {}, std::string owned = {})
      : kind_(kind), a_(a), b_(b), static_text_(static_text), owned_(std::move(owned)) {}

  QorvErrorKind kind_;
  std::uint64_t a_;
  std::uint64_t b_;
  std::string_view static_text_;
  std::string owned_;
};

}  // namespace qorv
