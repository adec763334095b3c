// Temporary stand-in for the status record until the shared header lands.
#pragma once

#include <cstdint>

#include "core/error.hpp"

extern "C" {
// Four 32-bit words, compared field by field by the `operator==` below. `make_status` fills them
// in declaration order: code, family, value, detail.
typedef struct QorvFfiStatus {
  std::uint32_t code;
  std::uint32_t family;
  std::uint32_t value;
  std::uint32_t detail;
} QorvFfiStatus;
}

inline bool operator==(const QorvFfiStatus& a, const QorvFfiStatus& b) noexcept {
  return a.code == b.code && a.family == b.family && a.value == b.value && a.detail == b.detail;
}
namespace qorv::ffi {
constexpr QorvFfiStatus make_status(std::uint32_t code, std::uint32_t family, std::uint32_t value,
                                    std::uint32_t detail) noexcept {
  return QorvFfiStatus{code, family, value, detail};
}
// Argument errors keep family and value at zero and carry in `detail` which argument was wrong, as
// the callers' `QORV_DETAIL_*` constants show.
constexpr QorvFfiStatus argument_status(std::uint32_t detail) noexcept {
  return make_status(1, 0, 0, detail);
}
// The handle's kind goes into `detail`, so handle errors for different kinds compare unequal.
constexpr QorvFfiStatus handle_status(std::uint32_t kind) noexcept {
  return make_status(2, 5, 0, kind);
}
inline QorvFfiStatus from_core_error(const QorvError&) noexcept { return {4, 4, 0, 0}; }
}  // namespace qorv::ffi

extern "C" {
#pragma pack(push, 4)
// Under 4-byte packing `id` sits at offset 4, and the record is 20 bytes (4 + 8 + 4 + 4) with no
// padding. A host that declares these records must use the same packing, or its offsets will
// differ.
typedef struct QorvHandle {
  std::uint32_t kind;
  std::uint64_t id;
  std::uint32_t generation;
  std::uint32_t check;
} QorvHandle;
// On a 64-bit target this is 12 bytes, because packing drops the 4 bytes of tail padding that
// 8-byte alignment would add.
typedef struct QorvBufferView {
  const std::uint8_t* data;
  std::uint32_t len;
} QorvBufferView;
// On a 64-bit target `data` starts at offset 20, directly after the 20-byte handle, and the whole
// record is 32 bytes.
typedef struct QorvOwnedBuffer {
  QorvHandle handle;
  const std::uint8_t* data;
  std::uint32_t len;
} QorvOwnedBuffer;
typedef struct QorvClientSecurityConfigRequest {
  std::uint32_t transport_id;
  std::uint32_t reserved;
  const std::uint8_t* server_name_ptr;
  std::uint32_t server_name_len;
  const std::uint8_t* trusted_root_ptr;
  std::uint32_t trusted_root_len;
} QorvClientSecurityConfigRequest;
typedef struct QorvServerSecurityConfigRequest {
  std::uint32_t transport_id;
  std::uint32_t reserved;
  const std::uint8_t* certificate_ptr;
  std::uint32_t certificate_len;
  const std::uint8_t* private_key_ptr;
  std::uint32_t private_key_len;
} QorvServerSecurityConfigRequest;
// On a 64-bit target the embedded handle starts at offset 20 and `max_frame_len` at offset 40,
// giving 56 bytes in all.
typedef struct QorvTransportEndpointRequest {
  std::uint32_t transport_id;
  std::uint32_t reserved0;
  const std::uint8_t* endpoint_ptr;
  std::uint32_t endpoint_len;
  QorvHandle security_config;
  std::uint64_t max_frame_len;
  std::uint32_t timeout_ms;
  std::uint32_t reserved1;
} QorvTransportEndpointRequest;
typedef struct QorvTransportAcceptRequest {
  QorvHandle listener;
  std::uint32_t timeout_ms;
  std::uint32_t reserved;
} QorvTransportAcceptRequest;
typedef struct QorvTransportReadBatchRequest {
  QorvHandle connection;
  std::uint32_t max_packets;
  std::uint32_t timeout_ms;
  std::uint64_t max_bytes;
} QorvTransportReadBatchRequest;
typedef struct QorvTransportReadBatchResult {
  QorvOwnedBuffer buffer;
  std::uint64_t packet_count;
} QorvTransportReadBatchResult;
typedef struct QorvTransportWriteBatchRequest {
  QorvHandle connection;
  const QorvBufferView* buffers;
  std::uint32_t buffer_count;
  std::uint32_t reserved;
} QorvTransportWriteBatchRequest;
typedef struct QorvTransportProbeRequest {
  std::uint32_t transport_id;
  std::uint32_t reserved0;
  const std::uint8_t* endpoint_ptr;
  std::uint32_t endpoint_len;
  QorvHandle security_config;
  std::uint64_t max_frame_len;
  std::uint32_t timeout_ms;
  std::uint32_t reserved1;
  std::uint32_t samples;
  std::uint32_t payload_bytes;
} QorvTransportProbeRequest;
typedef struct QorvTransportProbeResult {
  std::uint32_t samples_requested;
  std::uint32_t samples_completed;
  std::uint64_t median_throughput;
  std::uint64_t median_rtt_us;
} QorvTransportProbeResult;
#pragma pack(pop)
}

#include <vector>

#include "core/expected.hpp"
namespace qorv::ffi {
// Takes the bytes by value, so callers move their vector in. The returned record's handle, data
// and len are what the buffer exports hand to the host.
expected<QorvOwnedBuffer, QorvFfiStatus> store_owned_buffer(std::vector<std::uint8_t> bytes);
void invalidate_all_ffi_handles();
}  // namespace qorv::ffi
