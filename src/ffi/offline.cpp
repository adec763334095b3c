// The calls that need no connection and keep no state: the two session-recovery validators, the
// protocol constants, event dispatch to a host callback, the empty await record and the two
// migration validators. Each returns at once; any thread.
#include <cstring>
#include <span>

#include "core/handshake.hpp"
#include "ffi/status.hpp"

using namespace qorv;
using namespace qorv::ffi;

namespace {

// Callers reject a null pointer with a nonzero length before calling this, so null arrives here
// only with length 0 and becomes an empty span for the parser.
std::span<const std::uint8_t> bytes_of(const std::uint8_t* data, std::uint32_t len) noexcept {
  return data == nullptr ? std::span<const std::uint8_t>{} : std::span(data, len);
}

// Turns a broken recovery or migration rule into an invalid-protocol-combination core error, which
// `from_core_error` maps to the host status; `reason` is the text carried by that error.
QorvFfiStatus protocol_status(const char* reason) noexcept {
  return from_core_error(QorvError::invalid_protocol_combination(reason));
}

constexpr QorvProtocolVersion kProtocolVersion{1};

// Built once at compile time by an immediately invoked lambda, so `qorv_runtime_capabilities`
// returns this same value from both its body and its catch barrier.
constexpr QorvRuntimeCapabilities kRuntimeCapabilities = [] {
  QorvRuntimeCapabilities capabilities{};  // every byte set, the two reserved ones to 0
  capabilities.capability_value_0 = 4;
  capabilities.capability_value_2 = 4;
  capabilities.capability_value_4 = 0;
  capabilities.capability_value_6 = 0;
  capabilities.capability_value_8 = 1;
  capabilities.capability_value_10 = 1;
  capabilities.capability_value_12 = 0;
  capabilities.capability_value_14 = 0;
  capabilities.capability_value_16 = 4;
  capabilities.capability_value_18 = 26;
  capabilities.capability_value_20 = 0;
  capabilities.reserved_22 = 0;
  capabilities.capability_value_24 = 1;
  capabilities.capability_value_28 = 0x001E3FFF;
  capabilities.capability_value_32 = 0;
  return capabilities;
}();

}  // namespace

extern "C" {

// Any well-formed session-open metadata without a resume token passes. With a token,
// `allow_resume` is checked first, then a nonzero requested session id. Example: a token of length
// 8 with the flag set and requested id 0 fails with the bound-to-session-id reason.
QORV_API QorvFfiStatus qorv_session_recovery_request_validate(const uint8_t* data,
                                                              uint32_t len) noexcept try {
  // Null with length 0 is not an error: it reaches the parser as empty input, and the parser
  // decides whether that is valid.
  if (data == nullptr && len != 0) return argument_status(QORV_DETAIL_NULL_WITH_LENGTH);
  auto open = SessionOpenMetadata::parse(bytes_of(data, len));
  if (!open) return from_core_error(open.error());
  if (open->resume_token_len == 0) return status_ok();
  if (!open->allow_resume())
    return protocol_status("resume token requires allow_resume session flag");
  if (open->requested_session_id == 0) {
    return protocol_status("resume token must be bound to a requested session id");
  }
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

// The request is parsed only to learn whether it carried a resume token, and that flag goes to
// `validate_session_recovery_ack` along with the parsed ack. `out` is checked first and is written
// only on success, so a failed call leaves it as the host left it.
QORV_API QorvFfiStatus qorv_session_recovery_ack_validate(const uint8_t* request,
                                                          uint32_t request_len, const uint8_t* ack,
                                                          uint32_t ack_len,
                                                          QorvSessionRecoveryOutcome* out) noexcept
    try {
  if (out == nullptr) return argument_status(QORV_DETAIL_RECOVERY_ACK_OUT);
  if ((request == nullptr && request_len != 0) || (ack == nullptr && ack_len != 0)) {
    return argument_status(QORV_DETAIL_NULL_WITH_LENGTH);
  }
  auto open = SessionOpenMetadata::parse(bytes_of(request, request_len));
  if (!open) return from_core_error(open.error());
  auto acknowledgement = SessionOpenAckMetadata::parse(bytes_of(ack, ack_len));
  if (!acknowledgement) return from_core_error(acknowledgement.error());
  auto outcome = validate_session_recovery_ack(*acknowledgement, open->resume_token_len != 0);
  if (!outcome) return from_core_error(outcome.error());
  // Only the ResumeEnabled and Resumed outcomes carry a window; every other outcome reports 0,
  // whatever window the ack held.
  const bool has_window = outcome->kind == SessionRecoveryOutcome::ResumeEnabled ||
                          outcome->kind == SessionRecoveryOutcome::Resumed;
  *out = QorvSessionRecoveryOutcome{static_cast<std::uint32_t>(outcome->kind),
                                    has_window ? outcome->resume_window_ms : 0};
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

// The two constant queries return no status. Their answers are fixed at compile time, so nothing
// in them can fail; their barriers return the same constants, the only safe answer.
QORV_API QorvProtocolVersion qorv_current_protocol_version(void) noexcept try {
  return kProtocolVersion;
} catch (...) {
  return kProtocolVersion;
}

QORV_API QorvRuntimeCapabilities qorv_runtime_capabilities(void) noexcept try {
  return kRuntimeCapabilities;
} catch (...) {
  return kRuntimeCapabilities;
}

// The event is checked before the function pointer. The callback runs synchronously on the calling
// thread, and its nonzero result is returned bit for bit in the status's last word: for example,
// -1 becomes 0xFFFFFFFF.
QORV_API QorvFfiStatus qorv_dispatch_event(QorvEventCallback callback,
                                           const QorvEventRecord* event) noexcept try {
  if (event == nullptr) return argument_status(QORV_DETAIL_DISPATCH_EVENT);
  if (callback.function == nullptr) return argument_status(QORV_DETAIL_DISPATCH_FUNCTION);
  const std::int32_t result = callback.function(callback.user_data, event);
  if (result != 0) {
    return make_status(QORV_STATUS_CALLBACK_FAILED, QORV_FAMILY_ARGUMENT, 0,
                       static_cast<std::uint32_t>(result));
  }
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

// The not-ready status is both written into `out->status` and returned, so the host can read it
// from either place; the event record is zeroed byte by byte.
QORV_API QorvFfiStatus qorv_poll_empty(QorvAwaitEventResult* out) noexcept try {
  if (out == nullptr) return argument_status(QORV_DETAIL_POLL_EMPTY_OUT);
  const QorvFfiStatus not_ready = make_status(QORV_STATUS_NOT_READY, QORV_FAMILY_ARGUMENT, 0, 0);
  // Field by field: the three padding bytes stay as the host left them.
  out->status = not_ready;
  out->has_event = 0;
  std::memset(&out->event, 0, sizeof out->event);
  return not_ready;
} catch (...) {
  return qorv::ffi::fault_status();
}

// Both messages must parse before either rule is checked. The old and new transport ids must
// differ, and the ack's resume cursor may not fall behind `last_result_frame`. Example: with
// last_result_frame 10, a cursor of 9 fails and a cursor of 10 passes.
QORV_API QorvFfiStatus qorv_migration_recovery_validate(const uint8_t* migration,
                                                        uint32_t migration_len, const uint8_t* ack,
                                                        uint32_t ack_len) noexcept try {
  if ((migration == nullptr && migration_len != 0) || (ack == nullptr && ack_len != 0)) {
    return argument_status(QORV_DETAIL_NULL_WITH_LENGTH);
  }
  auto request = SessionMigrateMetadata::parse(bytes_of(migration, migration_len));
  if (!request) return from_core_error(request.error());
  auto acknowledgement = SessionMigrateAckMetadata::parse(bytes_of(ack, ack_len));
  if (!acknowledgement) return from_core_error(acknowledgement.error());
  if (request->old_transport_id == request->new_transport_id) {
    return protocol_status("session migration must bind a different transport");
  }
  if (acknowledgement->resume_cursor < request->last_result_frame) {
    return protocol_status("migration resume cursor cannot move behind the last result frame");
  }
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_migration_should_replay_frame(const uint8_t* ack, uint32_t ack_len,
                                                          uint64_t frame_sequence,
                                                          uint8_t* out_replay) noexcept try {
  if (out_replay == nullptr) return argument_status(QORV_DETAIL_REPLAY_OUT);
  if (ack == nullptr && ack_len != 0) return argument_status(QORV_DETAIL_NULL_WITH_LENGTH);
  auto acknowledgement = SessionMigrateAckMetadata::parse(bytes_of(ack, ack_len));
  if (!acknowledgement) return from_core_error(acknowledgement.error());
  *out_replay = frame_sequence >= acknowledgement->resume_cursor ? 1 : 0;
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

}  // extern "C"
