// Status records of the C interface: building them, and turning protocol errors into them.
//
// `QorvFfiStatus` is the C record of qorv.h; this module gives the C++ side its constructors, an
// equality, and `from_core_error`, the one mapping from a `QorvError` to {code, family, 0, 0}
// (the family chosen by the field name the error carries). Pure functions; any thread; nothing
// blocks or can be cancelled.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "qorv/qorv.h"

inline bool operator==(const QorvFfiStatus& a, const QorvFfiStatus& b) noexcept {
  return a.code == b.code && a.family == b.family && a.value == b.value && a.detail == b.detail;
}

namespace qorv::ffi {

constexpr QorvFfiStatus make_status(std::uint32_t code, std::uint32_t family, std::uint32_t value,
                                    std::uint32_t detail) noexcept {
  return QorvFfiStatus{code, family, value, detail};
}

constexpr QorvFfiStatus status_ok() noexcept { return QorvFfiStatus{0, 0, 0, 0}; }

constexpr bool is_ok(const QorvFfiStatus& status) noexcept { return status.code == 0; }

// {1, 0, 0, detail}: a check an export makes on its own arguments.
constexpr QorvFfiStatus argument_status(std::uint32_t detail) noexcept {
  return make_status(QORV_STATUS_INVALID_ARGUMENT, QORV_FAMILY_ARGUMENT, 0, detail);
}

// {2, 5, 0, kind}: a handle that does not resolve to a live entry of the expected kind.
constexpr QorvFfiStatus handle_status(std::uint32_t expected_kind) noexcept {
  return make_status(QORV_STATUS_INVALID_HANDLE, QORV_FAMILY_HANDLE, 0, expected_kind);
}

// {3, 5, 0, kind}: a store insert under a key that is already in use.
constexpr QorvFfiStatus key_in_use_status(std::uint32_t kind) noexcept {
  return make_status(QORV_STATUS_STATE_CONFLICT, QORV_FAMILY_HANDLE, 0, kind);
}

// {3, 5, 0, detail}: a stored object in a state that refuses the call (a background accept, a
// policy request); `detail` is one of the QORV_DETAIL_ names of family 5.
constexpr QorvFfiStatus handle_conflict_status(std::uint32_t detail) noexcept {
  return make_status(QORV_STATUS_STATE_CONFLICT, QORV_FAMILY_HANDLE, 0, detail);
}

// {code, 4, 0, detail}: an outcome of the run time; `detail` is one of the QORV_DETAIL_ names of
// family 4.
constexpr QorvFfiStatus runtime_status(std::uint32_t code, std::uint32_t detail) noexcept {
  return make_status(code, QORV_FAMILY_RUNTIME, 0, detail);
}

// {0xFFFF, 4, 0, 106}: what every export returns when a fault stopped it (a C++ exception, such as
// a failed allocation, caught at the export's own barrier). The call leaves the stores as they
// were: each edit of a store allocates before it changes anything, or is undone on the way out.
constexpr QorvFfiStatus fault_status() noexcept {
  return runtime_status(QORV_STATUS_INTERNAL, QORV_DETAIL_IO_FAILURE);
}

// The same for the calls that also report their status in an await record: the fault is written
// there as well, with has_event 0 and the record zeroed (the padding left as it was).
inline QorvFfiStatus fault_status_into(QorvAwaitEventResult* out) noexcept {
  if (out != nullptr) {
    out->status = fault_status();
    out->has_event = 0;
    std::memset(&out->event, 0, sizeof out->event);
  }
  return fault_status();
}

// The family of an error that names a field, by the field name's prefix: 7 control-like
// records, 8 object and cache-reference records, 2 other cache records; none otherwise.
std::optional<std::uint32_t> ffi_error_family_for_named_field(std::string_view field) noexcept;

// {code, family, 0, 0} for a protocol error.
QorvFfiStatus from_core_error(const QorvError& error) noexcept;

}  // namespace qorv::ffi
