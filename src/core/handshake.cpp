/*
 * Implements the read and write paths of the handshake metadata records, plus the resumption
 * classifier for SESSION_OPEN_ACK. Each `parse` first calls `record::min_len`, which guards every
 * load that follows. It then loads every stored field at its fixed byte offset and runs the
 * record's checks in order, and the first failing `QORV_TRY` returns that error. Each writer goes
 * through a file-local `encode` overload, which writes the same offsets unchecked and puts zero in
 * reserved bytes. The `encoded` template wraps that in an array of the record's size. CLIENT_HELLO
 * shares one check function between `parse` and `to_bytes`. The other `to_bytes`/`write` methods
 * re-check at most their flag mask, and `validate_session_recovery_ack` maps an already parsed ack
 * to an outcome.
 */
#include "core/handshake.hpp"

#include "core/bytes.hpp"
#include "core/record_support.hpp"

namespace qorv {
namespace {

using record::Check;
using Bytes = std::span<const std::uint8_t>;
using Out = std::span<std::uint8_t>;

// ---- CLIENT_HELLO ----

// The hello's rules, shared by `parse` and `to_bytes` (same checks, same order).
Check check_client_hello(const ClientHelloMetadata& m) {
  // Ordering is tested first, so min 2 and max 1 reports this reason even though the window also
  // misses version 1.
  QORV_TRY(record::require(m.max_version >= m.min_version,
                           "CLIENT_HELLO version window must be ordered"));
  // Once the window is ordered, `min <= 1` and `max != 0` together mean version 1 lies inside it.
  // min 0 and max 1 pass. min 2 and max 3 fail on the min test. min 0 and max 0 fail on the max
  // test.
  QORV_TRY(record::require(m.min_version <= 1 && m.max_version != 0,
                           "CLIENT_HELLO version window must include QORV/1"));
  // Bit 0 stands for wire format 0. A bitmap of 0x0006 offers formats 1 and 2 only and fails here.
  QORV_TRY(record::require((m.supported_wire_format_bitmap & 0x1u) != 0,
                           "CLIENT_HELLO supported_wire_format_bitmap must include wire_format 0"));
  // Only the profile and payload-kind bitmaps must be non-empty. The codec, compression, dtype,
  // layout and cache bitmaps may be zero.
  QORV_TRY(
      record::require(m.supported_profile_bitmap != 0, "CLIENT_HELLO supported_profile_bitmap"));
  QORV_TRY(record::require(m.supported_payload_kind_bitmap != 0,
                           "CLIENT_HELLO supported_payload_kind_bitmap"));
  return {};
}

// Writes every field with no checks. The 20 fields fill offsets 0 to 63 with no gap, so
// CLIENT_HELLO has no reserved byte. Callers must run `check_client_hello` first, as `to_bytes`
// does.
void encode(const ClientHelloMetadata& m, Out out) {
  store_u8(out, 0, m.min_version);
  store_u8(out, 1, m.max_version);
  store_u16(out, 2, m.supported_wire_format_bitmap);
  store_u32(out, 4, m.supported_profile_bitmap);
  store_u32(out, 8, m.supported_payload_kind_bitmap);
  store_u32(out, 12, m.supported_codec_bitmap);
  store_u32(out, 16, m.supported_compression_bitmap);
  store_u32(out, 20, m.supported_dtype_bitmap);
  store_u32(out, 24, m.supported_layout_bitmap);
  store_u16(out, 28, m.cache_digest_bitmap);
  store_u16(out, 30, m.cache_object_bitmap);
  store_u16(out, 32, m.client_hello_value_32);
  store_u16(out, 34, m.client_hello_value_34);
  store_u64(out, 36, m.client_hello_value_36);
  store_u16(out, 44, m.client_hello_value_44);
  store_u16(out, 46, m.client_hello_value_46);
  store_u16(out, 48, m.client_hello_value_48);
  store_u16(out, 50, m.client_hello_value_50);
  store_u64(out, 52, m.client_hello_value_52);
  store_u32(out, 60, m.client_hello_value_60);
}

// ---- SERVER_HELLO_ACK ----

void encode(const ServerHelloAckMetadata& m, Out out) {
  // Same offsets as `ServerHelloAckMetadata::parse`. The last field ends at byte 79, filling the
  // 80-byte record.
  store_u8(out, 0, m.selected_version);
  store_u8(out, 1, m.selected_wire_format);
  store_u8(out, 2, m.server_hello_value_2);
  // Reserved bytes get a literal zero because the record has no field for them. `parse` refuses a
  // non-zero byte 3, so bytes from this writer pass that check.
  store_u8(out, 3, 0);  // reserved0
  store_u32(out, 4, m.server_hello_value_4);
  store_u32(out, 8, m.accepted_profile_bitmap);
  store_u32(out, 12, m.accepted_payload_kind_bitmap);
  store_u32(out, 16, m.accepted_codec_bitmap);
  store_u32(out, 20, m.accepted_compression_bitmap);
  store_u32(out, 24, m.accepted_dtype_bitmap);
  store_u32(out, 28, m.accepted_layout_bitmap);
  store_u32(out, 32, m.cache_digest_bitmap);
  store_u32(out, 36, m.cache_object_bitmap);
  store_u32(out, 40, m.server_hello_value_40);
  store_u32(out, 44, m.server_hello_value_44);
  store_u16(out, 48, m.server_hello_value_48);
  store_u16(out, 50, m.max_in_flight);
  store_u64(out, 52, m.server_hello_value_52);
  store_u32(out, 60, m.server_hello_value_60);
  store_u32(out, 64, m.resume_window_ms);
  store_u64(out, 68, m.server_hello_value_68);
  store_u32(out, 76, m.server_hello_flags);
}

// The accepted bitmap must set no bit that the offered one leaves clear.
Check subset(std::uint32_t accepted, std::uint32_t offered, std::string_view reason) {
  // `accepted & ~offered` keeps exactly the accepted bits the peer did not offer. accepted 0b0110
  // and offered 0b0100 leave 0b0010, so this fails. An accepted bitmap of 0 always passes.
  return record::require((accepted & ~offered) == 0, reason);
}

// ---- SESSION_OPEN ----

void encode(const SessionOpenMetadata& m, Out out) {
  // Offsets match `SessionOpenMetadata::parse`. Only bytes 22-23 are reserved, written as zero at
  // the step below.
  store_u32(out, 0, m.requested_session_id);
  store_u16(out, 4, m.profile_id);
  store_u8(out, 6, m.session_priority_class);
  store_u8(out, 7, m.session_flags);
  store_u32(out, 8, m.schema_id);
  store_u32(out, 12, m.schema_version);
  store_u32(out, 16, m.open_value_16);
  store_u16(out, 20, m.requested_in_flight_limit);
  store_u16(out, 22, 0);  // reserved0
  store_u32(out, 24, m.open_value_24);
  store_u32(out, 28, m.resume_token_len);
  store_u64(out, 32, m.open_value_32);
  store_u64(out, 40, m.open_value_40);
}

// ---- SESSION_OPEN_ACK ----

void encode(const SessionOpenAckMetadata& m, Out out) {
  // SESSION_OPEN_ACK fields fill offsets 0 to 55 with no gap, so this encoder writes no reserved
  // bytes.
  store_u32(out, 0, m.session_id);
  store_u16(out, 4, m.profile_id);
  store_u8(out, 6, m.session_priority_class);
  store_u8(out, 7, m.session_status);
  store_u32(out, 8, m.schema_id);
  store_u32(out, 12, m.schema_version);
  store_u16(out, 16, m.open_ack_value_16);
  store_u16(out, 18, m.max_in_flight);
  store_u32(out, 20, m.open_ack_value_20);
  store_u32(out, 24, m.resume_window_ms);
  store_u32(out, 28, m.resume_token_len);
  store_u32(out, 32, m.extension_len);
  store_u32(out, 36, m.open_ack_value_36);
  store_u32(out, 40, m.open_ack_value_40);
  store_u32(out, 44, m.open_ack_value_44);
  store_u32(out, 48, m.session_error_code);
  store_u32(out, 52, m.session_ack_flags);
}

// ---- SESSION_CLOSE / SESSION_CLOSE_ACK ----

void encode(const SessionCloseMetadata& m, Out out) {
  // Byte 3 is the only reserved byte. `highest_operation_id` sits at offset 8, so the 24-byte
  // record has no padding.
  store_u16(out, 0, m.close_reason);
  store_u8(out, 2, m.in_flight_policy);
  store_u8(out, 3, 0);  // reserved0
  store_u32(out, 4, m.close_value_4);
  store_u64(out, 8, m.highest_operation_id);
  store_u32(out, 16, m.close_value_16);
  store_u32(out, 20, m.close_value_20);
}

void encode(const SessionCloseAckMetadata& m, Out out) {
  // Bytes 1 and 2-3 are two separate reserved fields, each written zero and each checked on its
  // own by `parse`.
  store_u8(out, 0, m.close_status);
  store_u8(out, 1, 0);   // reserved0
  store_u16(out, 2, 0);  // reserved1
  store_u64(out, 4, m.highest_operation_id);
  store_u32(out, 12, m.close_ack_value_12);
}

// ---- TRANSPORT_PROBE / TRANSPORT_PROBE_ACK ----

void encode(const TransportProbeMetadata& m, Out out) {
  // Fields fill 0 to 15 and nothing is reserved, so `to_bytes` has nothing to check.
  store_u32(out, 0, m.probe_id);
  store_u32(out, 4, m.probe_payload_len);
  store_u64(out, 8, m.sent_unix_us);
}

void encode(const TransportProbeAckMetadata& m, Out out) {
  // Bytes 4-7 are reserved and written zero, so `parse` reads `responded_unix_us` from offset 8,
  // not 4.
  store_u32(out, 0, m.probe_id);
  store_u32(out, 4, 0);  // reserved0
  store_u64(out, 8, m.responded_unix_us);
}

// The array is value-initialised to all zero bytes, so any byte that `encode` does not store stays
// zero. `R::size` gives the length, so the span passed to `encode` is exactly as long as the
// record.
template <class R>
std::array<std::uint8_t, R::size> encoded(const R& m) {
  std::array<std::uint8_t, R::size> out{};
  encode(m, out);
  return out;
}

}  // namespace

// ---- CLIENT_HELLO ----

expected<ClientHelloMetadata, QorvError> ClientHelloMetadata::parse(Bytes bytes) {
  // Input longer than `size` is accepted and the tail ignored. Shorter input fails here, before
  // any load.
  QORV_TRY(record::min_len(bytes, size));
  ClientHelloMetadata m;
  m.min_version = load_u8(bytes, 0);
  m.max_version = load_u8(bytes, 1);
  m.supported_wire_format_bitmap = load_u16(bytes, 2);
  m.supported_profile_bitmap = load_u32(bytes, 4);
  m.supported_payload_kind_bitmap = load_u32(bytes, 8);
  m.supported_codec_bitmap = load_u32(bytes, 12);
  m.supported_compression_bitmap = load_u32(bytes, 16);
  m.supported_dtype_bitmap = load_u32(bytes, 20);
  m.supported_layout_bitmap = load_u32(bytes, 24);
  m.cache_digest_bitmap = load_u16(bytes, 28);
  m.cache_object_bitmap = load_u16(bytes, 30);
  m.client_hello_value_32 = load_u16(bytes, 32);
  m.client_hello_value_34 = load_u16(bytes, 34);
  m.client_hello_value_36 = load_u64(bytes, 36);
  m.client_hello_value_44 = load_u16(bytes, 44);
  m.client_hello_value_46 = load_u16(bytes, 46);
  m.client_hello_value_48 = load_u16(bytes, 48);
  m.client_hello_value_50 = load_u16(bytes, 50);
  m.client_hello_value_52 = load_u64(bytes, 52);
  m.client_hello_value_60 = load_u32(bytes, 60);
  // The checks run on the fully loaded record, so a failing input yields only an error and never a
  // partial record.
  QORV_TRY(check_client_hello(m));
  return m;
}

expected<std::array<std::uint8_t, ClientHelloMetadata::size>, QorvError>
ClientHelloMetadata::to_bytes() const {
  // The same checks as `parse`, in the same order, so a hand-built hello that `parse` would refuse
  // is not encoded.
  QORV_TRY(check_client_hello(*this));
  return encoded(*this);
}

// ---- SERVER_HELLO_ACK ----

expected<ServerHelloAckMetadata, QorvError> ServerHelloAckMetadata::parse(Bytes bytes) {
  QORV_TRY(record::min_len(bytes, size));
  ServerHelloAckMetadata m;
  m.selected_version = load_u8(bytes, 0);
  m.selected_wire_format = load_u8(bytes, 1);
  m.server_hello_value_2 = load_u8(bytes, 2);
  m.server_hello_value_4 = load_u32(bytes, 4);
  m.accepted_profile_bitmap = load_u32(bytes, 8);
  m.accepted_payload_kind_bitmap = load_u32(bytes, 12);
  m.accepted_codec_bitmap = load_u32(bytes, 16);
  m.accepted_compression_bitmap = load_u32(bytes, 20);
  m.accepted_dtype_bitmap = load_u32(bytes, 24);
  m.accepted_layout_bitmap = load_u32(bytes, 28);
  m.cache_digest_bitmap = load_u32(bytes, 32);
  m.cache_object_bitmap = load_u32(bytes, 36);
  m.server_hello_value_40 = load_u32(bytes, 40);
  m.server_hello_value_44 = load_u32(bytes, 44);
  m.server_hello_value_48 = load_u16(bytes, 48);
  m.max_in_flight = load_u16(bytes, 50);
  m.server_hello_value_52 = load_u64(bytes, 52);
  m.server_hello_value_60 = load_u32(bytes, 60);
  m.resume_window_ms = load_u32(bytes, 64);
  m.server_hello_value_68 = load_u64(bytes, 68);
  m.server_hello_flags = load_u32(bytes, 76);
  // Reserved byte 3 is read from the raw input because the record does not store it. It is checked
  // before the flags, so byte 3 = 1 with flags = 2 reports the reserved field.
  QORV_TRY(record::reserved_zero(load_u8(bytes, 3), "server_hello_ack.reserved0"));
  QORV_TRY(record::flag_mask(m.server_hello_flags, kServerHelloFlagsMask));
  return m;
}

expected<std::array<std::uint8_t, ServerHelloAckMetadata::size>, QorvError>
ServerHelloAckMetadata::to_bytes() const {
  // Only the flags are re-checked. The reserved byte needs no check because `encode` writes it as
  // zero, and all other fields are written as they stand.
  QORV_TRY(record::flag_mask(server_hello_flags, kServerHelloFlagsMask));
  return encoded(*this);
}

expected<void, QorvError> ServerHelloAckMetadata::validate_against_client_hello(
    const ClientHelloMetadata& hello) const {
  // Both bounds are inclusive: with a hello window of 1..3, version 3 passes and version 4 fails.
  QORV_TRY(record::require(
      selected_version >= hello.min_version && selected_version <= hello.max_version,
      "SERVER_HELLO_ACK selected version must be inside client window"));
  // A bit index of 32 or more is refused before it is used as a shift.
  const std::uint32_t offered_formats = hello.supported_wire_format_bitmap;
  // The 16-bit hello bitmap is widened to 32 bits, so formats 16 to 31 pass the `< 32` test but
  // shift in a zero bit and fail. With bitmap 0x0005, format 2 gives `(5 >> 2) & 1 = 1` and
  // passes, while format 1 gives 0 and fails.
  QORV_TRY(record::require(
      selected_wire_format < 32 && ((offered_formats >> selected_wire_format) & 0x1u) != 0,
      "SERVER_HELLO_ACK selected wire format must be client-supported"));
  // The bitmaps are checked in a fixed order (profile, payload kind, codec, compression, dtype,
  // layout, cache digest, cache object), and the reason names the first one that is not a subset.
  QORV_TRY(subset(accepted_profile_bitmap, hello.supported_profile_bitmap,
                  "SERVER_HELLO_ACK accepted_profile_bitmap"));
  QORV_TRY(subset(accepted_payload_kind_bitmap, hello.supported_payload_kind_bitmap,
                  "SERVER_HELLO_ACK accepted_payload_kind_bitmap"));
  QORV_TRY(subset(accepted_codec_bitmap, hello.supported_codec_bitmap,
                  "SERVER_HELLO_ACK accepted_codec_bitmap"));
  QORV_TRY(subset(accepted_compression_bitmap, hello.supported_compression_bitmap,
                  "SERVER_HELLO_ACK accepted_compression_bitmap"));
  QORV_TRY(subset(accepted_dtype_bitmap, hello.supported_dtype_bitmap,
                  "SERVER_HELLO_ACK accepted_dtype_bitmap"));
  QORV_TRY(subset(accepted_layout_bitmap, hello.supported_layout_bitmap,
                  "SERVER_HELLO_ACK accepted_layout_bitmap"));
  // The hello's cache bitmaps are 16 bits wide: any accepted bit from 16 up fails.
  QORV_TRY(subset(cache_digest_bitmap, hello.cache_digest_bitmap,
                  "SERVER_HELLO_ACK cache_digest_bitmap"));
  QORV_TRY(subset(cache_object_bitmap, hello.cache_object_bitmap,
                  "SERVER_HELLO_ACK cache_object_bitmap"));
  return {};
}

// ---- SESSION_OPEN ----

expected<SessionOpenMetadata, QorvError> SessionOpenMetadata::parse(Bytes bytes) {
  // Parse order is reserved bytes 22-23, then the flags against 0x0F, then the priority class. A
  // record that breaks all three reports the reserved field.
  QORV_TRY(record::min_len(bytes, size));
  SessionOpenMetadata m;
  m.requested_session_id = load_u32(bytes, 0);
  m.profile_id = load_u16(bytes, 4);
  m.session_priority_class = load_u8(bytes, 6);
  m.session_flags = load_u8(bytes, 7);
  m.schema_id = load_u32(bytes, 8);
  m.schema_version = load_u32(bytes, 12);
  m.open_value_16 = load_u32(bytes, 16);
  m.requested_in_flight_limit = load_u16(bytes, 20);
  m.open_value_24 = load_u32(bytes, 24);
  // `resume_token_len` is only read here. This parse does not compare it with the frame body.
  m.resume_token_len = load_u32(bytes, 28);
  m.open_value_32 = load_u64(bytes, 32);
  m.open_value_40 = load_u64(bytes, 40);
  QORV_TRY(record::reserved_zero(load_u16(bytes, 22), "session_open.reserved0"));
  QORV_TRY(record::flag_mask(m.session_flags, kSessionFlagsMask));
  // Priority classes above `kSessionPriorityClassMax` (2) are refused. The header documents this
  // helper's bound as inclusive (`close_reason` 0..5), so 0, 1 and 2 pass.
  QORV_TRY(record::enum_max(m.session_priority_class, kSessionPriorityClassMax,
                            "session_priority_class"));
  return m;
}

expected<std::array<std::uint8_t, SessionOpenMetadata::size>, QorvError>
SessionOpenMetadata::to_bytes() const {
  // Only the flag mask is re-checked, so the priority class is written as it stands.
  QORV_TRY(record::flag_mask(session_flags, kSessionFlagsMask));
  return encoded(*this);
}

expected<void, QorvError> SessionOpenMetadata::write(Out out) const {
  // The length check comes first, so a short `out` fails even when the flags are also bad. Only
  // the first `size` bytes of a longer `out` are written, and the rest keep their contents.
  QORV_TRY(record::dest_len(out, size));
  QORV_TRY(record::flag_mask(session_flags, kSessionFlagsMask));
  encode(*this, out);
  return {};
}

// ---- SESSION_OPEN_ACK ----

expected<SessionOpenAckMetadata, QorvError> SessionOpenAckMetadata::parse(Bytes bytes) {
  QORV_TRY(record::min_len(bytes, size));
  SessionOpenAckMetadata m;
  m.session_id = load_u32(bytes, 0);
  m.profile_id = load_u16(bytes, 4);
  m.session_priority_class = load_u8(bytes, 6);
  m.session_status = load_u8(bytes, 7);
  m.schema_id = load_u32(bytes, 8);
  m.schema_version = load_u32(bytes, 12);
  m.open_ack_value_16 = load_u16(bytes, 16);
  m.max_in_flight = load_u16(bytes, 18);
  m.open_ack_value_20 = load_u32(bytes, 20);
  m.resume_window_ms = load_u32(bytes, 24);
  m.resume_token_len = load_u32(bytes, 28);
  m.extension_len = load_u32(bytes, 32);
  m.open_ack_value_36 = load_u32(bytes, 36);
  m.open_ack_value_40 = load_u32(bytes, 40);
  m.open_ack_value_44 = load_u32(bytes, 44);
  m.session_error_code = load_u32(bytes, 48);
  m.session_ack_flags = load_u32(bytes, 52);
  // SESSION_OPEN_ACK has no reserved bytes. Its checks run flags (mask 0x1F), then priority class,
  // then status.
  QORV_TRY(record::flag_mask(m.session_ack_flags, kSessionAckFlagsMask));
  QORV_TRY(record::enum_max(m.session_priority_class, kSessionPriorityClassMax,
                            "session_priority_class"));
  // `kSessionStatusResumed` (3) is the largest status, so statuses 0 to 3 pass. This includes
  // `kSessionStatusRejectedOther` (2).
  QORV_TRY(record::enum_max(m.session_status, kSessionStatusResumed, "session_status"));
  return m;
}

expected<std::array<std::uint8_t, SessionOpenAckMetadata::size>, QorvError>
SessionOpenAckMetadata::to_bytes() const {
  QORV_TRY(record::flag_mask(session_ack_flags, kSessionAckFlagsMask));
  return encoded(*this);
}

// ---- SESSION_CLOSE ----

expected<SessionCloseMetadata, QorvError> SessionCloseMetadata::parse(Bytes bytes) {
  QORV_TRY(record::min_len(bytes, size));
  SessionCloseMetadata m;
  m.close_reason = load_u16(bytes, 0);
  m.in_flight_policy = load_u8(bytes, 2);
  m.close_value_4 = load_u32(bytes, 4);
  m.highest_operation_id = load_u64(bytes, 8);
  m.close_value_16 = load_u32(bytes, 16);
  m.close_value_20 = load_u32(bytes, 20);
  QORV_TRY(record::reserved_zero(load_u8(bytes, 3), "session_close.reserved0"));
  // `close_reason` may be 0 to 5 and `in_flight_policy` 0 to 1. The reserved byte is checked
  // before both.
  QORV_TRY(record::enum_max(m.close_reason, 5, "close_reason"));
  QORV_TRY(record::enum_max(m.in_flight_policy, 1, "in_flight_policy"));
  return m;
}

expected<std::array<std::uint8_t, SessionCloseMetadata::size>, QorvError>
SessionCloseMetadata::to_bytes() const {
  // No checks: an out-of-range `close_reason` is written as it stands, while reserved byte 3 is
  // still written as zero.
  return encoded(*this);
}

// ---- SESSION_CLOSE_ACK ----

expected<SessionCloseAckMetadata, QorvError> SessionCloseAckMetadata::parse(Bytes bytes) {
  QORV_TRY(record::min_len(bytes, size));
  SessionCloseAckMetadata m;
  m.close_status = load_u8(bytes, 0);
  m.highest_operation_id = load_u64(bytes, 4);
  m.close_ack_value_12 = load_u32(bytes, 12);
  // The two reserved fields are checked in byte order before `close_status`, whose range is 0 to
  // 3.
  QORV_TRY(record::reserved_zero(load_u8(bytes, 1), "session_close_ack.reserved0"));
  QORV_TRY(record::reserved_zero(load_u16(bytes, 2), "session_close_ack.reserved1"));
  QORV_TRY(record::enum_max(m.close_status, 3, "close_status"));
  return m;
}

expected<std::array<std::uint8_t, SessionCloseAckMetadata::size>, QorvError>
SessionCloseAckMetadata::to_bytes() const {
  return encoded(*this);
}

// ---- TRANSPORT_PROBE / TRANSPORT_PROBE_ACK ----

expected<TransportProbeMetadata, QorvError> TransportProbeMetadata::parse(Bytes bytes) {
  QORV_TRY(record::min_len(bytes, size));
  TransportProbeMetadata m;
  m.probe_id = load_u32(bytes, 0);
  m.probe_payload_len = load_u32(bytes, 4);
  // Only the length is checked. `probe_payload_len` is not compared with anything here.
  m.sent_unix_us = load_u64(bytes, 8);
  return m;
}

expected<std::array<std::uint8_t, TransportProbeMetadata::size>, QorvError>
TransportProbeMetadata::to_bytes() const {
  return encoded(*this);
}

expected<TransportProbeAckMetadata, QorvError> TransportProbeAckMetadata::parse(Bytes bytes) {
  QORV_TRY(record::min_len(bytes, size));
  TransportProbeAckMetadata m;
  m.probe_id = load_u32(bytes, 0);
  m.responded_unix_us = load_u64(bytes, 8);
  // Reserved bytes 4-7 are the only check beyond length.
  QORV_TRY(record::reserved_zero(load_u32(bytes, 4), "transport_probe_ack.reserved0"));
  return m;
}

expected<std::array<std::uint8_t, TransportProbeAckMetadata::size>, QorvError>
TransportProbeAckMetadata::to_bytes() const {
  return encoded(*this);
}

// ---- Session migration ----

expected<SessionMigrateMetadata, QorvError> SessionMigrateMetadata::parse(Bytes bytes) {
  QORV_TRY(record::min_len(bytes, size));
  SessionMigrateMetadata m;
  m.old_transport_id = load_u32(bytes, 0);
  m.new_transport_id = load_u32(bytes, 4);
  m.last_result_frame = load_u64(bytes, 8);
  m.migrate_value_16 = load_u64(bytes, 16);
  // All range checks run before any non-zero check. With old = 0 and new = 7, the error is the
  // shared "transport_id" range failure for new, not the old-id reason. With old = 0 and new = 2,
  // the error is `session_migrate.old_transport_id`.
  QORV_TRY(record::enum_max(m.old_transport_id, 4, "transport_id"));
  QORV_TRY(record::enum_max(m.new_transport_id, 4, "transport_id"));
  QORV_TRY(record::require(m.old_transport_id != 0, "session_migrate.old_transport_id"));
  QORV_TRY(record::require(m.new_transport_id != 0, "session_migrate.new_transport_id"));
  return m;
}

expected<SessionMigrateAckMetadata, QorvError> SessionMigrateAckMetadata::parse(Bytes bytes) {
  // Only the length is checked. `resume_cursor` is a u64 at offset 4, so it spans bytes 4-11 and
  // `migrate_ack_value_12` follows it.
  QORV_TRY(record::min_len(bytes, size));
  SessionMigrateAckMetadata m;
  m.migrate_ack_value_0 = load_u32(bytes, 0);
  m.resume_cursor = load_u64(bytes, 4);
  m.migrate_ack_value_12 = load_u32(bytes, 12);
  m.migrate_ack_value_16 = load_u64(bytes, 16);
  return m;
}

// ---- Resumption ----

expected<SessionRecoveryOutcome, QorvError> validate_session_recovery_ack(
    const SessionOpenAckMetadata& ack, bool request_had_token) {
  // This consistency check runs before the status switch, so resume_enabled with a zero window or
  // zero token length fails whatever the status, even for a rejection.
  const bool enabled = ack.resume_enabled();
  QORV_TRY(record::require(!enabled || (ack.resume_window_ms != 0 && ack.resume_token_len != 0),
                           "resume_enabled ack requires non-zero resume window and token bytes"));
  switch (ack.session_status) {
    // For an accepted ack, the outcome depends on the resume_enabled flag alone, and the window is
    // carried only when the flag is set.
    case kSessionStatusAccepted:
      if (enabled)
        return SessionRecoveryOutcome{SessionRecoveryOutcome::ResumeEnabled, ack.resume_window_ms};
      return SessionRecoveryOutcome{SessionRecoveryOutcome::NotResumable, 0};
    case kSessionStatusRejected:
      // Only the resume-refused error code turns a rejection into ResumeRejected. Other codes,
      // such as `kSessionErrorLimitRefused`, give NotResumable.
      if (ack.session_error_code == kSessionErrorResumeRefused) {
        return SessionRecoveryOutcome{SessionRecoveryOutcome::ResumeRejected, 0};
      }
      return SessionRecoveryOutcome{SessionRecoveryOutcome::NotResumable, 0};
    case kSessionStatusResumed:
      // A resumed ack must pass three checks in order: the request had a token, the error code is
      // zero, then resume_enabled is set. A tokenless request answered with status 3 fails on the
      // token, whatever the other fields hold.
      QORV_TRY(
          record::require(request_had_token, "resumed ack requires a resume token in the request"));
      QORV_TRY(record::require(ack.session_error_code == 0,
                               "resumed ack must not carry a session error"));
      QORV_TRY(record::require(enabled, "resumed ack must keep resume_enabled set"));
      return SessionRecoveryOutcome{SessionRecoveryOutcome::Resumed, ack.resume_window_ms};
    default:
      // Status 2, and any value a caller built by hand past the parser's range.
      return SessionRecoveryOutcome{SessionRecoveryOutcome::NotResumable, 0};
  }
}

}  // namespace qorv
