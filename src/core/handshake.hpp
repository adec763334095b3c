// Metadata records of the connection hello, the session open/close handshakes, the transport
// probe and session migration, plus the classification of a SESSION_OPEN_ACK for resumption.
//
// Each record is a plain value with the wire's field names. `parse` reads the first `size` bytes
// (later bytes are ignored) and runs the record's checks in its fixed order: the first failing
// check decides the error. Reserved fields are not stored: `parse` checks them in the raw bytes
// and the writers write zero. Writers re-check only what each record documents below.
//
// Pure functions on values; any thread. Nothing here blocks or can be cancelled.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "core/expected.hpp"

namespace qorv {

// CLIENT_HELLO (64 bytes, empty body). Checks, in parse and in `to_bytes`: the version window is
// ordered and includes version 1, wire format 0 is offered, the profile and payload-kind bitmaps
// are non-empty.
struct ClientHelloMetadata {
  static constexpr std::size_t size = 64;

  std::uint8_t min_version = 0;
  std::uint8_t max_version = 0;
  std::uint16_t supported_wire_format_bitmap = 0;
  std::uint32_t supported_profile_bitmap = 0;
  std::uint32_t supported_payload_kind_bitmap = 0;
  std::uint32_t supported_codec_bitmap = 0;
  std::uint32_t supported_compression_bitmap = 0;
  std::uint32_t supported_dtype_bitmap = 0;
  std::uint32_t supported_layout_bitmap = 0;
  std::uint16_t cache_digest_bitmap = 0;
  std::uint16_t cache_object_bitmap = 0;  // bit k-1 = cache object kind k
  std::uint16_t client_hello_value_32 = 0;
  std::uint16_t client_hello_value_34 = 0;
  std::uint64_t client_hello_value_36 = 0;
  std::uint16_t client_hello_value_44 = 0;
  std::uint16_t client_hello_value_46 = 0;
  std::uint16_t client_hello_value_48 = 0;
  std::uint16_t client_hello_value_50 = 0;
  std::uint64_t client_hello_value_52 = 0;
  std::uint32_t client_hello_value_60 = 0;

  static expected<ClientHelloMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const ClientHelloMetadata&, const ClientHelloMetadata&) = default;
};

inline constexpr std::uint32_t kServerHelloFlagsMask = 0x1;

// SERVER_HELLO_ACK (80 bytes, empty body). Parse checks `reserved0`, then the flags; `to_bytes`
// re-checks the flags only. Whether the answer fits the hello is `validate_against_client_hello`.
struct ServerHelloAckMetadata {
  static constexpr std::size_t size = 80;

  std::uint8_t selected_version = 0;
  std::uint8_t selected_wire_format = 0;
  std::uint8_t server_hello_value_2 = 0;
  // byte 3: reserved0
  std::uint32_t server_hello_value_4 = 0;
  std::uint32_t accepted_profile_bitmap = 0;
  std::uint32_t accepted_payload_kind_bitmap = 0;
  std::uint32_t accepted_codec_bitmap = 0;
  std::uint32_t accepted_compression_bitmap = 0;
  std::uint32_t accepted_dtype_bitmap = 0;
  std::uint32_t accepted_layout_bitmap = 0;
  std::uint32_t cache_digest_bitmap = 0;  // 32 bits here, 16 in the hello
  std::uint32_t cache_object_bitmap = 0;  // 32 bits here, 16 in the hello
  std::uint32_t server_hello_value_40 = 0;
  std::uint32_t server_hello_value_44 = 0;
  std::uint16_t server_hello_value_48 = 0;
  std::uint16_t max_in_flight = 0;
  std::uint64_t server_hello_value_52 = 0;
  std::uint32_t server_hello_value_60 = 0;
  std::uint32_t resume_window_ms = 0;
  std::uint64_t server_hello_value_68 = 0;
  std::uint32_t server_hello_flags = 0;

  static expected<ServerHelloAckMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  // The selected version lies in the hello's window, the selected wire format is one the hello
  // offered, and every accepted bitmap is a subset of the hello's matching bitmap; checked in
  // that order, each failure InvalidProtocolCombination.
  expected<void, QorvError> validate_against_client_hello(const ClientHelloMetadata& hello) const;

  friend bool operator==(const ServerHelloAckMetadata&, const ServerHelloAckMetadata&) = default;
};

inline constexpr std::uint8_t kSessionFlagsMask = 0x0F;
inline constexpr std::uint8_t kSessionFlagAllowResume = 0x01;
inline constexpr std::uint8_t kSessionPriorityClassMax = 2;

// SESSION_OPEN (48 bytes; the frame body is the resume token of `resume_token_len` bytes). Parse
// checks `reserved0`, the flags, then the priority class; the writers re-check the flags only.
struct SessionOpenMetadata {
  static constexpr std::size_t size = 48;

  std::uint32_t requested_session_id = 0;  // 0: the server chooses
  std::uint16_t profile_id = 0;
  std::uint8_t session_priority_class = 0;
  std::uint8_t session_flags = 0;
  std::uint32_t schema_id = 0;
  std::uint32_t schema_version = 0;
  std::uint32_t open_value_16 = 0;
  std::uint16_t requested_in_flight_limit = 0;
  // bytes 22-23: reserved0
  std::uint32_t open_value_24 = 0;
  std::uint32_t resume_token_len = 0;
  std::uint64_t open_value_32 = 0;
  std::uint64_t open_value_40 = 0;

  bool allow_resume() const noexcept { return (session_flags & kSessionFlagAllowResume) != 0; }

  static expected<SessionOpenMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;
  // Requires `out` to hold `size` bytes, then checks like `to_bytes` and writes the first `size`.
  expected<void, QorvError> write(std::span<std::uint8_t> out) const;

  friend bool operator==(const SessionOpenMetadata&, const SessionOpenMetadata&) = default;
};

inline constexpr std::uint32_t kSessionAckFlagsMask = 0x1F;
inline constexpr std::uint32_t kSessionAckFlagResumeEnabled = 0x1;

// `session_status` values of SESSION_OPEN_ACK.
inline constexpr std::uint8_t kSessionStatusAccepted = 0;
inline constexpr std::uint8_t kSessionStatusRejected = 1;
inline constexpr std::uint8_t kSessionStatusRejectedOther = 2;
inline constexpr std::uint8_t kSessionStatusResumed = 3;

// Session error codes the server writes into a refusing SESSION_OPEN_ACK.
inline constexpr std::uint32_t kSessionErrorProfileUnsupported = 0x10002;
inline constexpr std::uint32_t kSessionErrorSchemaUnsupported = 0x10003;
inline constexpr std::uint32_t kSessionErrorResumeRefused = 0x10006;
inline constexpr std::uint32_t kSessionErrorLimitRefused = 0x10007;

// SESSION_OPEN_ACK (56 bytes; the body is the resume token when accepted, the reason text when
// rejected). Parse checks the flags, the priority class, then the status; `to_bytes` re-checks
// the flags only.
struct SessionOpenAckMetadata {
  static constexpr std::size_t size = 56;

  std::uint32_t session_id = 0;
  std::uint16_t profile_id = 0;
  std::uint8_t session_priority_class = 0;
  std::uint8_t session_status = 0;
  std::uint32_t schema_id = 0;
  std::uint32_t schema_version = 0;
  std::uint16_t open_ack_value_16 = 0;
  std::uint16_t max_in_flight = 0;
  std::uint32_t open_ack_value_20 = 0;
  std::uint32_t resume_window_ms = 0;
  std::uint32_t resume_token_len = 0;
  std::uint32_t extension_len = 0;
  std::uint32_t open_ack_value_36 = 0;
  std::uint32_t open_ack_value_40 = 0;
  std::uint32_t open_ack_value_44 = 0;
  std::uint32_t session_error_code = 0;
  std::uint32_t session_ack_flags = 0;

  bool resume_enabled() const noexcept {
    return (session_ack_flags & kSessionAckFlagResumeEnabled) != 0;
  }

  static expected<SessionOpenAckMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const SessionOpenAckMetadata&, const SessionOpenAckMetadata&) = default;
};

// SESSION_CLOSE (24 bytes, empty body). Parse checks `reserved0`, `close_reason` (0..5), then
// `in_flight_policy` (0..1); `to_bytes` checks nothing.
struct SessionCloseMetadata {
  static constexpr std::size_t size = 24;

  std::uint16_t close_reason = 0;
  std::uint8_t in_flight_policy = 0;
  // byte 3: reserved0
  std::uint32_t close_value_4 = 0;
  std::uint64_t highest_operation_id = 0;
  std::uint32_t close_value_16 = 0;
  std::uint32_t close_value_20 = 0;

  static expected<SessionCloseMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const SessionCloseMetadata&, const SessionCloseMetadata&) = default;
};

// SESSION_CLOSE_ACK (16 bytes, empty body). Parse checks `reserved0`, `reserved1`, then
// `close_status` (0..3); `to_bytes` checks nothing.
struct SessionCloseAckMetadata {
  static constexpr std::size_t size = 16;

  std::uint8_t close_status = 0;
  // byte 1: reserved0; bytes 2-3: reserved1
  std::uint64_t highest_operation_id = 0;
  std::uint32_t close_ack_value_12 = 0;

  static expected<SessionCloseAckMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const SessionCloseAckMetadata&, const SessionCloseAckMetadata&) = default;
};

// TRANSPORT_PROBE (16 bytes; body = `probe_payload_len` bytes, which the answering side checks
// against the frame). Parse checks the length only.
struct TransportProbeMetadata {
  static constexpr std::size_t size = 16;

  std::uint32_t probe_id = 0;
  std::uint32_t probe_payload_len = 0;
  std::uint64_t sent_unix_us = 0;

  static expected<TransportProbeMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const TransportProbeMetadata&, const TransportProbeMetadata&) = default;
};

// TRANSPORT_PROBE_ACK (16 bytes, empty body). Parse checks `reserved0`.
struct TransportProbeAckMetadata {
  static constexpr std::size_t size = 16;

  std::uint32_t probe_id = 0;
  // bytes 4-7: reserved0
  std::uint64_t responded_unix_us = 0;

  static expected<TransportProbeAckMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);
  expected<std::array<std::uint8_t, size>, QorvError> to_bytes() const;

  friend bool operator==(const TransportProbeAckMetadata&,
                         const TransportProbeAckMetadata&) = default;
};

// Session migration request (24 bytes; no message type carries it, the C validators read it).
// Both transport ids must be transport numbers 1..4: range first ("transport_id"), then non-zero.
struct SessionMigrateMetadata {
  static constexpr std::size_t size = 24;

  std::uint32_t old_transport_id = 0;
  std::uint32_t new_transport_id = 0;
  std::uint64_t last_result_frame = 0;
  std::uint64_t migrate_value_16 = 0;

  static expected<SessionMigrateMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);

  friend bool operator==(const SessionMigrateMetadata&, const SessionMigrateMetadata&) = default;
};

// Session migration acknowledgement (24 bytes; no message type carries it). Length check only.
struct SessionMigrateAckMetadata {
  static constexpr std::size_t size = 24;

  std::uint32_t migrate_ack_value_0 = 0;
  std::uint64_t resume_cursor = 0;
  std::uint32_t migrate_ack_value_12 = 0;
  std::uint64_t migrate_ack_value_16 = 0;

  static expected<SessionMigrateAckMetadata, QorvError> parse(std::span<const std::uint8_t> bytes);

  friend bool operator==(const SessionMigrateAckMetadata&,
                         const SessionMigrateAckMetadata&) = default;
};

// What a SESSION_OPEN_ACK means for resumption. `resume_window_ms` is meaningful for
// ResumeEnabled and Resumed and 0 otherwise.
struct SessionRecoveryOutcome {
  enum Kind : std::uint8_t {
    NotResumable = 0,
    ResumeEnabled = 1,  // a new session that may later be resumed
    Resumed = 2,
    ResumeRejected = 3,  // the server refused the resumption (session error 0x10006)
  };

  Kind kind = NotResumable;
  std::uint32_t resume_window_ms = 0;

  friend bool operator==(const SessionRecoveryOutcome&, const SessionRecoveryOutcome&) = default;
};

// Classifies `ack` given whether the SESSION_OPEN it answers carried a resume token; an ack
// whose resumption fields contradict each other is InvalidProtocolCombination.
expected<SessionRecoveryOutcome, QorvError> validate_session_recovery_ack(
    const SessionOpenAckMetadata& ack, bool request_had_token);

}  // namespace qorv
