// Record builders shared by the client's runtime-frame tests (outbound frames and the inbound
// decoder): each returns the metadata bytes of one record with the named fields set and the rest
// zero, as its writer encodes them, plus the error constructors those tests compare against.
// Plain functions; no state, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/bytes.hpp"
#include "core/control.hpp"
#include "runtime/packet.hpp"
#include "runtime/runtime_error.hpp"

namespace qorv::test::client_records {

using runtime::Bytes;
using runtime::RuntimeError;

template <std::size_t N>
Bytes vec(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

inline RuntimeError msg(std::string_view text) { return RuntimeError::unexpected_message(text); }
inline RuntimeError combination(std::string_view text) {
  return RuntimeError::protocol(QorvError::invalid_protocol_combination(text));
}

inline Bytes control(std::uint64_t op, std::uint32_t diag = 0, std::uint8_t role = 1) {
  ControlRequestMetadata r;
  r.operation_id = op;
  r.runtime_role = role;
  r.diagnostic_len = diag;
  return vec(*r.to_bytes());
}
inline Bytes scheduling(std::uint64_t op, std::uint64_t deadline) {
  SchedulingMetadata r;
  r.operation_id = op;
  r.deadline_unix_ms = deadline;
  return vec(*r.to_bytes());
}
inline Bytes supersede(std::uint64_t op, std::uint32_t diag = 0) {
  SupersedeMetadata r;
  r.operation_id = op;
  r.diagnostic_len = diag;
  return vec(*r.to_bytes());
}
inline Bytes progress(std::uint64_t op, std::uint32_t len = 0) {
  ProgressMetadata r;
  r.operation_id = op;
  r.body_len = len;
  return vec(*r.to_bytes());
}
// The writer keeps any level, so the level is stored into the encoded bytes directly.
inline Bytes pressure(std::uint16_t level) {
  Bytes b = vec(*PressureMetadata{}.to_bytes());
  store_u16(b, 16, level);
  return b;
}
inline Bytes trace(std::uint64_t trace_id, std::uint64_t span = 2, std::uint32_t len = 0) {
  TraceContextMetadata r;
  r.trace_id = trace_id;
  r.span_id = span;
  r.body_len = len;
  return vec(*r.to_bytes());
}
inline Bytes flow(std::uint8_t scope, std::uint64_t op, std::uint32_t retry = 0,
                  std::uint32_t flags = 0) {
  FlowUpdateMetadata r;
  r.scope_kind = scope;
  r.operation_id = op;
  r.retry_after_ms = retry;
  r.flow_flags = flags;
  return vec(*r.to_bytes());
}

}  // namespace qorv::test::client_records
