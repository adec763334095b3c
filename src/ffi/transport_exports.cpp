// The exported functions of the run time, the transport store, the bare-transport calls and the
// probe: each forwards to its body in transport_runtime.cpp or transport_calls.cpp.
#include "ffi/transport_calls.hpp"
#include "ffi/transport_runtime.hpp"
#include "qorv/qorv.h"

using namespace qorv::ffi;

extern "C" {

QORV_API QorvFfiStatus qorv_transport_runtime_shutdown(void) noexcept {
  transport_runtime_shutdown();
  return kStatusOk;
}

QORV_API QorvFfiStatus qorv_transport_client_security_config_create(
    QorvClientSecurityConfigRequest request, QorvHandle* out_config) noexcept {
  return transport_client_security_config_create(request, out_config);
}

QORV_API QorvFfiStatus qorv_transport_server_security_config_create(
    QorvServerSecurityConfigRequest request, QorvHandle* out_config) noexcept {
  return transport_server_security_config_create(request, out_config);
}

QORV_API QorvFfiStatus qorv_transport_connect(QorvTransportEndpointRequest request,
                                              QorvHandle* out) noexcept {
  return transport_connect(request, out);
}

QORV_API QorvFfiStatus qorv_transport_listen(QorvTransportEndpointRequest request,
                                             QorvHandle* out) noexcept {
  return transport_listen(request, out);
}

QORV_API QorvFfiStatus qorv_transport_accept(QorvTransportAcceptRequest request,
                                             QorvHandle* out) noexcept {
  return transport_accept(request, out);
}

QORV_API QorvFfiStatus qorv_transport_close(QorvHandle handle) noexcept {
  return transport_close(handle);
}

QORV_API QorvFfiStatus qorv_transport_listener_endpoint(QorvHandle listener, QorvHandle* out_handle,
                                                        QorvBufferView* out_view) noexcept {
  return transport_listener_endpoint(listener, out_handle, out_view);
}

QORV_API QorvFfiStatus qorv_transport_read_batch(QorvTransportReadBatchRequest request,
                                                 QorvTransportReadBatchResult* out) noexcept {
  return transport_read_batch(request, out);
}

QORV_API QorvFfiStatus qorv_transport_write_batch(QorvTransportWriteBatchRequest request) noexcept {
  return transport_write_batch(request);
}

QORV_API QorvFfiStatus qorv_transport_probe(QorvTransportProbeRequest request,
                                            QorvTransportProbeResult* out) noexcept {
  return transport_probe(request, out);
}

}  // extern "C"
