/*
 * Checks QorvError's factory functions against a table that covers tags 0 through 25. Each row
 * pairs one constructed error with the integer tag and the exact message it must render. A second
 * test shows that equality compares both the variant and its payload.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorv {
namespace {

TEST(QorvErrorTest, RendersEveryVariantWithItsTag) {
  // Each row holds one constructed error, the tag it must report and the full message it must
  // render, so one loop can check every variant.
  struct Case {
    QorvError error;
    int tag;
    std::string text;
  };
  // The rows pin the formatting. Counts and ids print in decimal, and the largest 32-bit and
  // 64-bit values appear in full. Values of enumerated fields and bit masks print as lower-case
  // hex without padding, as in 0x1f or 0x3f. Message types are the exception: they keep two hex
  // digits, so 0x0b prints as 0x0b and not 0xb. Operation transitions print the state names.
  const std::vector<Case> cases = {
      {QorvError::unsupported_wire_format(3), 0, "unsupported wire format: 3"},
      {QorvError::source_too_short(40, 39), 1,
       "source is too short: expected at least 40 bytes, got 39"},
      {QorvError::destination_too_short(64, 0), 2,
       "destination is too short: expected at least 64 bytes, got 0"},
      {QorvError::invalid_magic(), 3, "invalid packet magic"},
      {QorvError::invalid_header_length(41), 4, "invalid header length: 41"},
      {QorvError::unsupported_version_major(2), 5, "unsupported version major: 2"},
      {QorvError::unknown_message_type(0x0b), 6, "unknown message type: 0x0b"},
      {QorvError::unknown_message_type(0xab), 6, "unknown message type: 0xab"},
      {QorvError::unknown_enum_value("close_status", 0x1f), 7, "unknown close_status value: 0x1f"},
      {QorvError::reserved_bits_set(0x40, 0x3f), 8,
       "reserved bits are set: value 0x40, allowed mask 0x3f"},
      {QorvError::invalid_protocol_combination("CLIENT_HELLO supported_profile_bitmap"), 9,
       "invalid protocol combination: CLIENT_HELLO supported_profile_bitmap"},
      {QorvError::connection_not_open(), 10, "connection is not open"},
      {QorvError::connection_already_closed(), 11, "connection is already closed"},
      {QorvError::session_already_exists(5), 12, "session already exists: 5"},
      {QorvError::session_unknown(4294967295u), 13, "session is unknown: 4294967295"},
      {QorvError::session_not_open(1), 14, "session is not open: 1"},
      {QorvError::operation_already_exists(18446744073709551615ull), 15,
       "operation already exists: 18446744073709551615"},
      {QorvError::operation_unknown(0), 16, "operation is unknown: 0"},
      {QorvError::invalid_operation_relationship("parent is terminal"), 17,
       "invalid operation relationship: parent is terminal"},
      {QorvError::invalid_operation_transition(OperationState::Superseded,
                                               OperationState::Completed),
       18, "invalid operation transition from Superseded to Completed"},
      {QorvError::invalid_operation_transition(OperationState::WaitingTool,
                                               OperationState::Accepted),
       18, "invalid operation transition from WaitingTool to Accepted"},
      {QorvError::reserved_field_non_zero("session_open.reserved0"), 19,
       "reserved field is non-zero: session_open.reserved0"},
      {QorvError::packet_length_mismatch(48, 49), 20,
       "declared packet length does not match actual length: declared 48, actual 49"},
      {QorvError::field_length_mismatch("control_request.diagnostic_bytes", 4294967295u, 0), 21,
       "declared field length does not match actual length for "
       "control_request.diagnostic_bytes: declared 4294967295, actual 0"},
      {QorvError::message_length_overflow(), 22, "message length overflow"},
      {QorvError::invalid_capability_token_body("token count"), 23,
       "invalid capability token body: token count"},
      {QorvError::invalid_capability_token("a b"), 24, "invalid capability token: a b"},
      {QorvError::unknown_capability_token("x.y"), 25, "unknown capability token: x.y"},
  };
  for (const auto& c : cases) {
    // The expected text is streamed into the tag check's failure output, so a wrong tag names the
    // row it came from.
    EXPECT_EQ(c.error.tag(), c.tag) << c.text;
    // Compared in full, so any change of wording, spacing or number format fails.
    EXPECT_EQ(c.error.message(), c.text);
  }
}

// Two errors are equal only when both the variant and every payload value match.
TEST(QorvErrorTest, EqualityComparesVariantAndPayload) {
  EXPECT_EQ(QorvError::source_too_short(40, 1), QorvError::source_too_short(40, 1));
  EXPECT_NE(QorvError::source_too_short(40, 1), QorvError::source_too_short(40, 2));
  EXPECT_NE(QorvError::source_too_short(40, 1), QorvError::destination_too_short(40, 1));
  // A payload given as a std::string and one given as a string literal compare equal, so equality
  // depends on the text and not on how it was passed.
  EXPECT_EQ(QorvError::unknown_capability_token(std::string("t")),
            QorvError::unknown_capability_token("t"));
  // The same payload under two different variants still compares unequal.
  EXPECT_NE(QorvError::invalid_capability_token("t"), QorvError::unknown_capability_token("t"));
  EXPECT_NE(QorvError::reserved_field_non_zero("a"), QorvError::reserved_field_non_zero("b"));
}

}  // namespace
}  // namespace qorv
