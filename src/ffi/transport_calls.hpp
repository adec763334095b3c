// The bare-transport calls of the C interface (connect, listen, accept, close, listener endpoint,
// batch read, batch write), the transport probe, and the two security-configuration constructors:
// the bodies of their exports, and the asynchronous steps they run on the shared run time.
//
// Threads: the `transport_*` functions are called on host threads; each blocks its caller while a
// task on the run time does the network work, bounded by the call's time-out. Called on a worker
// thread of the run time, the calls that wait refuse with {3, 4, 0, 107}
// (QORV_DETAIL_ON_LIBRARY_THREAD).
//
// Cancellation: a time-out drops the call's task where it stands. Reads, accepts and lock waits
// lose nothing when dropped; a QUIC handshake cannot be interrupted, so a timed-out connect or
// probe lets it finish in the background and drops the connection it yields.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ffi/status.hpp"
#include "ffi/transport_store.hpp"
#include "qorv/qorv.h"
#include "runtime/packet.hpp"
#include "runtime/transport.hpp"

namespace qorv::ffi {

inline constexpr std::uint32_t kDefaultMaxFrameLen = 64u << 20;
inline constexpr std::uint32_t kFixedTimeoutMs = 30'000;
inline constexpr std::chrono::milliseconds kBatchFollowUpWait{1};

// An endpoint request after its checks, with the defaults applied.
struct EndpointRequest {
  std::uint32_t transport_id = 1;
  std::string endpoint;
  QorvHandle security_config{};
  std::uint32_t max_frame_len = kDefaultMaxFrameLen;
  std::uint32_t timeout_ms = kDefaultTimeoutMs;
};

// The shared checks of connect, listen and probe; `out_missing_detail` is the call's own detail
// for a null out pointer.
Mapped<EndpointRequest> check_endpoint_request(const QorvTransportEndpointRequest& request,
                                               bool out_missing, std::uint32_t out_missing_detail);

// Host and port (the text after the scheme) to the first socket address it names. IP literals are
// parsed here; names are looked up on a thread of their own, never on a worker.
runtime::Task<runtime::Result<runtime::SocketAddress>> resolve_socket(std::string host_port);

// The blocking name lookup `resolve_socket` uses (getaddrinfo); tests put a slow one in its place.
using NameLookup = runtime::Result<runtime::SocketAddress> (*)(const std::string& host,
                                                               std::uint16_t port);
void set_name_lookup(NameLookup lookup) noexcept;

// Opens a QUIC connection as the request describes (scheme, name, client security configuration).
runtime::Task<runtime::Result<std::unique_ptr<runtime::FramedTransport>>> connect_transport(
    EndpointRequest request);

// Binds a QUIC listener; yields it with its endpoint text ("quic://" and the bound address).
runtime::Task<runtime::Result<std::pair<std::unique_ptr<runtime::FramedListener>, std::string>>>
listen_transport(EndpointRequest request);

// One whole frame from a host buffer, checked against `limit`.
runtime::Result<runtime::RuntimePacket> packet_from_bytes(std::span<const std::uint8_t> bytes,
                                                          std::uint32_t limit);

// Medians of a probe's samples: {median throughput in bytes per second, median round trip in
// microseconds}; each list is sorted on its own and its element at n / 2 taken.
std::pair<std::uint64_t, std::uint64_t> probe_medians(std::vector<std::uint64_t> round_trips_us,
                                                      std::uint32_t payload_bytes);

QorvFfiStatus transport_client_security_config_create(
    const QorvClientSecurityConfigRequest& request, QorvHandle* out_config);
QorvFfiStatus transport_server_security_config_create(
    const QorvServerSecurityConfigRequest& request, QorvHandle* out_config);
QorvFfiStatus transport_connect(const QorvTransportEndpointRequest& request, QorvHandle* out);
QorvFfiStatus transport_listen(const QorvTransportEndpointRequest& request, QorvHandle* out);
QorvFfiStatus transport_accept(const QorvTransportAcceptRequest& request, QorvHandle* out);
QorvFfiStatus transport_close(const QorvHandle& handle);
QorvFfiStatus transport_listener_endpoint(const QorvHandle& listener, QorvHandle* out_buffer,
                                          QorvBufferView* out_view);
QorvFfiStatus transport_read_batch(const QorvTransportReadBatchRequest& request,
                                   QorvTransportReadBatchResult* out);
QorvFfiStatus transport_write_batch(const QorvTransportWriteBatchRequest& request);
QorvFfiStatus transport_probe(const QorvTransportProbeRequest& request,
                              QorvTransportProbeResult* out);

}  // namespace qorv::ffi
