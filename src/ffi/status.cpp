/*
 * Turns core errors into FFI statuses. The error kind chooses the status code and, for most kinds,
 * the family. For unknown-enum, reserved-field and length-mismatch errors, the field name in the
 * error text chooses the family through two tables, falling back to Runtime when no entry matches.
 */
#include "ffi/status.hpp"

#include <array>

namespace qorv::ffi {
namespace {

// Pairs a whole field name, or a name prefix, with the error family reported for it.
struct NamedFamily {
  std::string_view name;
  std::uint32_t family;
};

// Enumeration fields whose out-of-range values belong to a family other than Runtime; matched
// on the whole name.
constexpr std::array<NamedFamily, 17> kEnumFieldFamilies{{
    {"error_scope", QORV_FAMILY_CONTROL},
    {"pressure_level", QORV_FAMILY_CONTROL},
    {"result_hint_reason", QORV_FAMILY_CONTROL},
    {"session_patch_ack_status", QORV_FAMILY_CONTROL},
    {"result_hint_budget_policy", QORV_FAMILY_CONTROL},
    {"session_patch_reject_reason", QORV_FAMILY_CONTROL},
    {"result_hint_congestion_state", QORV_FAMILY_CONTROL},
    {"runtime_role", QORV_FAMILY_OBJECT},
    {"ownership_hint", QORV_FAMILY_OBJECT},
    {"cache_reuse_scope", QORV_FAMILY_OBJECT},
    {"cache_miss_reason", QORV_FAMILY_OBJECT},
    {"runtime_object_kind", QORV_FAMILY_OBJECT},
    {"memory_location_hint", QORV_FAMILY_OBJECT},
    {"object_release_reason", QORV_FAMILY_OBJECT},
    {"cache_ack_status", QORV_FAMILY_CACHE},
    {"cache_object_kind", QORV_FAMILY_CACHE},
    {"cache_invalidate_scope", QORV_FAMILY_CACHE},
}};

// Prefixes of reserved-field and trailing-part names, tried in order; the first match decides.
constexpr std::array<NamedFamily, 15> kFieldPrefixFamilies{{
    {"control_", QORV_FAMILY_CONTROL},
    {"result_hint", QORV_FAMILY_CONTROL},
    {"session_patch", QORV_FAMILY_CONTROL},
    {"scheduling", QORV_FAMILY_CONTROL},
    {"partial_result", QORV_FAMILY_CONTROL},
    {"pressure", QORV_FAMILY_CONTROL},
    {"capability", QORV_FAMILY_CONTROL},
    {"route_hint", QORV_FAMILY_CONTROL},
    {"trace_context", QORV_FAMILY_CONTROL},
    {"drop_reason", QORV_FAMILY_CONTROL},
    {"supersede", QORV_FAMILY_CONTROL},
    {"object_", QORV_FAMILY_OBJECT},
    {"cache_reference", QORV_FAMILY_OBJECT},
    {"cache_miss", QORV_FAMILY_OBJECT},
    {"cache_", QORV_FAMILY_CACHE},
}};

}  // namespace

// The first prefix in table order wins, so narrower prefixes must precede broader ones:
// "cache_miss_count" meets "cache_miss" (Object) before "cache_" (Cache), while "cache_flags"
// reaches only "cache_" (Cache). A name matching no prefix, such as "flags", yields an empty
// optional.
std::optional<std::uint32_t> ffi_error_family_for_named_field(std::string_view field) noexcept {
  for (const auto& entry : kFieldPrefixFamilies) {
    if (field.starts_with(entry.name)) return entry.family;
  }
  return std::nullopt;
}

// The status code and family depend only on the kind and the field-name text; both detail
// arguments to make_status are always 0 here.
QorvFfiStatus from_core_error(const QorvError& error) noexcept {
  constexpr std::uint32_t rejected = QORV_STATUS_REJECTED;
  switch (error.kind()) {
    case QorvErrorKind::SourceTooShort:
    case QorvErrorKind::DestinationTooShort:
      return make_status(QORV_STATUS_INVALID_ARGUMENT, QORV_FAMILY_ARGUMENT, 0, 0);
    // Exact comparison against whole names, not prefixes: "cache_ack_status" gives Cache, but
    // "cache_ack_status_v2" matches nothing and is reported as Runtime.
    case QorvErrorKind::UnknownEnumValue:
      for (const auto& entry : kEnumFieldFamilies) {
        if (error.text() == entry.name) return make_status(rejected, entry.family, 0, 0);
      }
      return make_status(rejected, QORV_FAMILY_RUNTIME, 0, 0);
    // For example, a nonzero reserved field named "session_patch_reserved" matches the
    // "session_patch" prefix and is reported as Control.
    case QorvErrorKind::ReservedFieldNonZero:
    case QorvErrorKind::FieldLengthMismatch:
      return make_status(
          rejected, ffi_error_family_for_named_field(error.text()).value_or(QORV_FAMILY_RUNTIME), 0,
          0);
    case QorvErrorKind::InvalidProtocolCombination:
    case QorvErrorKind::InvalidOperationRelationship:
    case QorvErrorKind::InvalidOperationTransition:
      // These kinds are reported as Rejected in the Handle family, unlike the state errors below,
      // which use the State Conflict code in the same family.
      return make_status(rejected, QORV_FAMILY_HANDLE, 0, 0);
    case QorvErrorKind::ConnectionNotOpen:
    case QorvErrorKind::ConnectionAlreadyClosed:
    case QorvErrorKind::SessionAlreadyExists:
    case QorvErrorKind::SessionUnknown:
    case QorvErrorKind::SessionNotOpen:
    case QorvErrorKind::OperationAlreadyExists:
    case QorvErrorKind::OperationUnknown:
      return make_status(QORV_STATUS_STATE_CONFLICT, QORV_FAMILY_HANDLE, 0, 0);
    case QorvErrorKind::InvalidCapabilityTokenBody:
    case QorvErrorKind::InvalidCapabilityToken:
    case QorvErrorKind::UnknownCapabilityToken:
      return make_status(rejected, QORV_FAMILY_CONTROL, 0, 0);
    case QorvErrorKind::UnsupportedWireFormat:
    case QorvErrorKind::InvalidMagic:
    case QorvErrorKind::InvalidHeaderLength:
    case QorvErrorKind::UnsupportedVersionMajor:
    case QorvErrorKind::UnknownMessageType:
    case QorvErrorKind::ReservedBitsSet:
    case QorvErrorKind::PacketLengthMismatch:
    case QorvErrorKind::MessageLengthOverflow:
      return make_status(rejected, QORV_FAMILY_RUNTIME, 0, 0);
  }
  // Reached only when the kind holds a value that none of the cases above name.
  return make_status(rejected, QORV_FAMILY_RUNTIME, 0, 0);
}

}  // namespace qorv::ffi
