/*
 * Checks how core protocol errors become FFI status records. from_core_error turns each error
 * variant into a code and family with value and detail left at zero.
 * ffi_error_family_for_named_field picks a family from the start of a field name. Both tests are
 * tables of cases, and each case carries a label that is printed when its expectation fails.
 */
#include "ffi/status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorv::ffi {
namespace {

// One row of the mapping table: a label printed on failure, the core error to convert, and the
// whole status expected back, compared with EXPECT_EQ.
struct ErrorCase {
  std::string name;
  QorvError error;
  QorvFfiStatus expected;
};

// Builds an expected status with value and detail zero; for example, st(4, 7) is code 4, family 7,
// value 0, detail 0.
QorvFfiStatus st(std::uint32_t code, std::uint32_t family) {
  return make_status(code, family, 0, 0);
}

// Enumeration errors take their family from the enum's name, and reserved-field and length errors
// take it from the field name's prefix. Either falls back to family 4 when nothing matches.
// Connection, session and operation state errors are code 3, family 5; protocol, relationship and
// transition errors are code 4, family 5; wire-format header and length errors are code 4, family
// 4.
TEST(FfiStatusTest, FromCoreErrorMapsEveryVariantWithValueAndDetailZero) {
  const std::vector<ErrorCase> cases = {
      {"source_too_short", QorvError::source_too_short(32, 31), st(1, 0)},
      {"destination_too_short", QorvError::destination_too_short(32, 0), st(1, 0)},
      {"enum control", QorvError::unknown_enum_value("pressure_level", 9), st(4, 7)},
      {"enum object", QorvError::unknown_enum_value("runtime_role", 9), st(4, 8)},
      {"enum cache", QorvError::unknown_enum_value("cache_object_kind", 0), st(4, 2)},
      {"enum other", QorvError::unknown_enum_value("payload_kind", 3), st(4, 4)},
      // The enumeration table matches whole names only, never prefixes.
      {"enum prefix only", QorvError::unknown_enum_value("runtime_role_x", 9), st(4, 4)},
      {"reserved control", QorvError::reserved_field_non_zero("control_request.reserved"),
       st(4, 7)},
      {"reserved object", QorvError::reserved_field_non_zero("object_descriptor.reserved"),
       st(4, 8)},
      {"length cache_reference",
       QorvError::field_length_mismatch("cache_reference.metadata_bytes", 1, 2), st(4, 8)},
      {"length cache_miss", QorvError::field_length_mismatch("cache_miss.diagnostics", 1, 2),
       st(4, 8)},
      {"reserved cache", QorvError::reserved_field_non_zero("cache_put.reserved"), st(4, 2)},
      {"reserved unnamed", QorvError::reserved_field_non_zero("session_open.reserved0"), st(4, 4)},
      {"protocol", QorvError::invalid_protocol_combination("x"), st(4, 5)},
      {"relationship", QorvError::invalid_operation_relationship("x"), st(4, 5)},
      {"transition",
       QorvError::invalid_operation_transition(OperationState::Superseded,
                                               OperationState::Completed),
       st(4, 5)},
      {"connection not open", QorvError::connection_not_open(), st(3, 5)},
      {"connection closed", QorvError::connection_already_closed(), st(3, 5)},
      {"session exists", QorvError::session_already_exists(1), st(3, 5)},
      {"session unknown", QorvError::session_unknown(1), st(3, 5)},
      {"session not open", QorvError::session_not_open(1), st(3, 5)},
      {"operation exists", QorvError::operation_already_exists(1), st(3, 5)},
      {"operation unknown", QorvError::operation_unknown(1), st(3, 5)},
      {"token body", QorvError::invalid_capability_token_body("x"), st(4, 7)},
      {"token", QorvError::invalid_capability_token("x"), st(4, 7)},
      {"unknown token", QorvError::unknown_capability_token("x"), st(4, 7)},
      {"wire format", QorvError::unsupported_wire_format(1), st(4, 4)},
      {"magic", QorvError::invalid_magic(), st(4, 4)},
      {"header length", QorvError::invalid_header_length(1), st(4, 4)},
      {"version", QorvError::unsupported_version_major(2), st(4, 4)},
      {"message type", QorvError::unknown_message_type(11), st(4, 4)},
      {"reserved bits", QorvError::reserved_bits_set(0x40, 0x3F), st(4, 4)},
      {"packet length", QorvError::packet_length_mismatch(1, 2), st(4, 4)},
      {"overflow", QorvError::message_length_overflow(), st(4, 4)},
  };
  // Every row is checked even after one fails, and the streamed name tells which row it was.
  for (const auto& c : cases) {
    EXPECT_EQ(from_core_error(c.error), c.expected) << c.name;
  }
}

// Each prefix here includes its separator, so "cache" and "control" match nothing while "cache_"
// already gives family 2. "cache_miss.diagnostics" gets 8 rather than the 2 of "cache_", so the
// more specific prefix must be tried first.
TEST(FfiStatusTest, NamedFieldFamilyByPrefixFirstMatchWins) {
  struct Case {
    const char* field;
    std::optional<std::uint32_t> family;
  };
  const std::vector<Case> cases = {
      {"control_request.reserved", 7},
      {"result_hint.reserved", 7},
      {"session_patch.reserved", 7},
      {"scheduling.reserved", 7},
      {"partial_result.body", 7},
      {"pressure.reserved", 7},
      {"capability.body", 7},
      {"route_hint.body", 7},
      {"trace_context.body", 7},
      {"drop_reason.diagnostics", 7},
      {"supersede.diagnostics", 7},
      {"object_delta.payload_bytes", 8},
      {"cache_reference.metadata", 8},
      {"cache_miss.diagnostics", 8},
      {"cache_put.reserved", 2},
      {"cache_", 2},
      {"cache", std::nullopt},
      {"control", std::nullopt},
      {"session_open.reserved0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ffi_error_family_for_named_field(c.field), c.family) << c.field;
  }
}

}  // namespace
}  // namespace qorv::ffi
