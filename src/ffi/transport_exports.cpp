// The exported functions of the run time, the transport store, the bare-transport calls and the
// probe: each forwards to its body in transport_runtime.cpp or transport_calls.cpp.
#include "ffi/transport_calls.hpp"
#include "ffi/transport_runtime.hpp"
#include "qorv/qorv.h"

using namespace qorv::ffi;

extern "C" {

// Returns ok only when transport_runtime_shutdown returns; a failed allocation stops that body
// between its steps by throwing, the handler below reports it, and calling this again finishes the
// work.
QORV_API QorvFfiStatus qorv_transport_runtime_shutdown(void) noexcept try {
  transport_runtime_shutdown();
  return kStatusOk;
} catch (...) {
  // The function-try-block turns every exception into a status, so none crosses the C boundary,
  // where leaving a noexcept function would end the process.
  return qorv::ffi::fault_status();
}

// The request structs come from C by value and go to the bodies in transport_calls.hpp by
// reference.
QORV_API QorvFfiStatus qorv_transport_client_security_config_create(
    QorvClientSecurityConfigRequest request, QorvHandle* out_config) noexcept try {
  return transport_client_security_config_create(request, out_config);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_transport_server_security_config_create(
    QorvServerSecurityConfigRequest request, QorvHandle* out_config) noexcept try {
  return transport_server_security_config_create(request, out_config);
} catch (...) {
  return qorv::ffi::fault_status();
}

// Connect, listen, accept, read, write and probe block this host thread while a run-time task does
// the network work; called on a run-time worker, those that wait refuse with {3, 4, 0, 107}.
QORV_API QorvFfiStatus qorv_transport_connect(QorvTransportEndpointRequest request,
                                              QorvHandle* out) noexcept try {
  return transport_connect(request, out);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_transport_listen(QorvTransportEndpointRequest request,
                                             QorvHandle* out) noexcept try {
  return transport_listen(request, out);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_transport_accept(QorvTransportAcceptRequest request,
                                             QorvHandle* out) noexcept try {
  return transport_accept(request, out);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_transport_close(QorvHandle handle) noexcept try {
  return transport_close(handle);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_transport_listener_endpoint(QorvHandle listener, QorvHandle* out_handle,
                                                        QorvBufferView* out_view) noexcept try {
  return transport_listener_endpoint(listener, out_handle, out_view);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_transport_read_batch(QorvTransportReadBatchRequest request,
                                                 QorvTransportReadBatchResult* out) noexcept try {
  return transport_read_batch(request, out);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_transport_write_batch(QorvTransportWriteBatchRequest request) noexcept
    try {
  return transport_write_batch(request);
} catch (...) {
  return qorv::ffi::fault_status();
}

// The result carries medians from probe_medians, each list sorted on its own: round trips {300,
// 100, 200} sort to {100, 200, 300}, and element 3 / 2 = 1 gives 200 microseconds.
QORV_API QorvFfiStatus qorv_transport_probe(QorvTransportProbeRequest request,
                                            QorvTransportProbeResult* out) noexcept try {
  return transport_probe(request, out);
} catch (...) {
  return qorv::ffi::fault_status();
}

}  // extern "C"
