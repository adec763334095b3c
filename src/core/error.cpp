/*
 * Builds `QorvError` values and turns them back into readable text. Each factory picks one
 * `QorvErrorKind` and packs its details into the same slots: up to two numbers, then a field name
 * or reason given as a `string_view`, then an owned string for capability token text. `message()`
 * then switches on the stored kind and reads those slots in the same order, formatting numbers
 * through `dec` and `hex`. A new kind therefore needs a factory here and a matching case in
 * `message()`, or it ends in the generic fallback text.
 */
#include "core/error.hpp"

#include "core/text.hpp"

namespace qorv {

using K = QorvErrorKind;

QorvError QorvError::unsupported_wire_format(std::uint8_t v) {
  return {K::UnsupportedWireFormat, v};
}
// `e` is the minimum byte count and `a` is what was available; `message()` prints them in that
// order, so `source_too_short(32, 20)` reads "expected at least" with 32 and "got" with 20.
QorvError QorvError::source_too_short(std::uint64_t e, std::uint64_t a) {
  return {K::SourceTooShort, e, a};
}
QorvError QorvError::destination_too_short(std::uint64_t e, std::uint64_t a) {
  return {K::DestinationTooShort, e, a};
}
QorvError QorvError::invalid_magic() { return {K::InvalidMagic}; }
QorvError QorvError::invalid_header_length(std::uint8_t v) { return {K::InvalidHeaderLength, v}; }
QorvError QorvError::unsupported_version_major(std::uint8_t v) {
  return {K::UnsupportedVersionMajor, v};
}
QorvError QorvError::unknown_message_type(std::uint8_t v) { return {K::UnknownMessageType, v}; }
// The field name goes into the text slot and the offending value into the first number, with zero
// in the second. `message()` prints this value through `hex`, unlike the id-style kinds, which use
// `dec`.
QorvError QorvError::unknown_enum_value(std::string_view field, std::uint64_t v) {
  return {K::UnknownEnumValue, v, 0, field};
}
// The first slot is the value seen and the second is the allowed mask; for value 0x5 against mask
// 0x3, `message()` reports both in hex, and bit 0x4 is the one outside the mask.
QorvError QorvError::reserved_bits_set(std::uint64_t v, std::uint64_t mask) {
  return {K::ReservedBitsSet, v, mask};
}
QorvError QorvError::invalid_protocol_combination(std::string_view reason) {
  return {K::InvalidProtocolCombination, 0, 0, reason};
}
QorvError QorvError::connection_not_open() { return {K::ConnectionNotOpen}; }
QorvError QorvError::connection_already_closed() { return {K::ConnectionAlreadyClosed}; }
QorvError QorvError::session_already_exists(std::uint32_t id) {
  return {K::SessionAlreadyExists, id};
}
QorvError QorvError::session_unknown(std::uint32_t id) { return {K::SessionUnknown, id}; }
QorvError QorvError::session_not_open(std::uint32_t id) { return {K::SessionNotOpen, id}; }
QorvError QorvError::operation_already_exists(std::uint64_t id) {
  return {K::OperationAlreadyExists, id};
}
QorvError QorvError::operation_unknown(std::uint64_t id) { return {K::OperationUnknown, id}; }
QorvError QorvError::invalid_operation_relationship(std::string_view reason) {
  return {K::InvalidOperationRelationship, 0, 0, reason};
}
// Both states are widened to 64-bit numbers so they fit the numeric slots; `message()` casts them
// back to `OperationState` to print their names.
QorvError QorvError::invalid_operation_transition(OperationState from, OperationState to) {
  return {K::InvalidOperationTransition, static_cast<std::uint64_t>(from),
          static_cast<std::uint64_t>(to)};
}
QorvError QorvError::reserved_field_non_zero(std::string_view field) {
  return {K::ReservedFieldNonZero, 0, 0, field};
}
QorvError QorvError::packet_length_mismatch(std::uint64_t declared, std::uint64_t actual) {
  return {K::PacketLengthMismatch, declared, actual};
}
// Unlike `packet_length_mismatch`, this also stores the field name, which `message()` places
// between "for" and the two lengths.
QorvError QorvError::field_length_mismatch(std::string_view field, std::uint64_t declared,
                                           std::uint64_t actual) {
  return {K::FieldLengthMismatch, declared, actual, field};
}
QorvError QorvError::message_length_overflow() { return {K::MessageLengthOverflow}; }
QorvError QorvError::invalid_capability_token_body(std::string_view reason) {
  return {K::InvalidCapabilityTokenBody, 0, 0, reason};
}
// The only factories that fill the owned string slot: the text is moved in, and the view slots
// stay empty.
QorvError QorvError::invalid_capability_token(std::string text) {
  return {K::InvalidCapabilityToken, 0, 0, {}, std::move(text)};
}
QorvError QorvError::unknown_capability_token(std::string token) {
  return {K::UnknownCapabilityToken, 0, 0, {}, std::move(token)};
}

std::string QorvError::message() const {
  // `text()` is copied once before the switch because several cases append it to a message.
  const std::string t(text());
  switch (kind_) {
    case K::UnsupportedWireFormat:
      return "unsupported wire format: " + dec(a_);
    case K::SourceTooShort:
      return "source is too short: expected at least " + dec(a_) + " bytes, got " + dec(b_);
    case K::DestinationTooShort:
      return "destination is too short: expected at least " + dec(a_) + " bytes, got " + dec(b_);
    case K::InvalidMagic:
      return "invalid packet magic";
    case K::InvalidHeaderLength:
      return "invalid header length: " + dec(a_);
    case K::UnsupportedVersionMajor:
      return "unsupported version major: " + dec(a_);
    case K::UnknownMessageType:
      return "unknown message type: " + hex(a_, 4);
    case K::UnknownEnumValue:
      return "unknown " + t + " value: " + hex(a_);
    case K::ReservedBitsSet:
      return "reserved bits are set: value " + hex(a_) + ", allowed mask " + hex(b_);
    case K::InvalidProtocolCombination:
      return "invalid protocol combination: " + t;
    case K::ConnectionNotOpen:
      return "connection is not open";
    case K::ConnectionAlreadyClosed:
      return "connection is already closed";
    case K::SessionAlreadyExists:
      return "session already exists: " + dec(a_);
    case K::SessionUnknown:
      return "session is unknown: " + dec(a_);
    case K::SessionNotOpen:
      return "session is not open: " + dec(a_);
    case K::OperationAlreadyExists:
      return "operation already exists: " + dec(a_);
    case K::OperationUnknown:
      return "operation is unknown: " + dec(a_);
    case K::InvalidOperationRelationship:
      return "invalid operation relationship: " + t;
    case K::InvalidOperationTransition:
      // The cast back only makes sense if `a_` and `b_` were filled by
      // `invalid_operation_transition`; other kinds use these slots for different values.
      return "invalid operation transition from " +
             std::string(operation_state_name(static_cast<OperationState>(a_))) + " to " +
             std::string(operation_state_name(static_cast<OperationState>(b_)));
    case K::ReservedFieldNonZero:
      return "reserved field is non-zero: " + t;
    case K::PacketLengthMismatch:
      return "declared packet length does not match actual length: declared " + dec(a_) +
             ", actual " + dec(b_);
    case K::FieldLengthMismatch:
      return "declared field length does not match actual length for " + t + ": declared " +
             dec(a_) + ", actual " + dec(b_);
    case K::MessageLengthOverflow:
      return "message length overflow";
    case K::InvalidCapabilityTokenBody:
      return "invalid capability token body: " + t;
    case K::InvalidCapabilityToken:
      return "invalid capability token: " + t;
    case K::UnknownCapabilityToken:
      return "unknown capability token: " + t;
  }
  // Reached only when `kind_` matches none of the cases above, such as a value cast into the enum
  // from outside its listed kinds.
  return "unknown protocol error";
}

}  // namespace qorv
