// The two calls that serve both roles: closing a connection handle (with everything the store
// keeps under it) and reading a session's wire id. Neither blocks or touches the network: closing
// drops the store's references, and the connection's driver closes the transport once its last
// holder lets go.
#include <memory>
#include <utility>

#include "ffi/handle_store.hpp"
#include "ffi/status.hpp"
#include "qorv/qorv.h"

namespace qorv::ffi {
namespace {

QorvFfiStatus close_connection_handle(const QorvHandle& connection) {
  // The entries are swept under the lock; what they held may end other objects as it goes, which
  // never takes the store lock again. A server's policy bridge then waits, with the lock
  // released, for a host callback still running on another thread.
  return close_ffi_connection(connection);
}

QorvFfiStatus session_wire_id(const QorvHandle& session, std::uint32_t* out) {
  if (out == nullptr) return argument_status(QORV_DETAIL_SESSION_ID_OUT);
  auto store = handle_store();
  auto s = store->get<SessionResource>(session, QORV_HANDLE_SESSION);
  if (!s) return handle_status(QORV_HANDLE_SESSION);
  *out = (*s)->wire_session_id;
  return status_ok();
}

}  // namespace
}  // namespace qorv::ffi

extern "C" {

QORV_API QorvFfiStatus qorv_client_close_connection(QorvHandle connection) noexcept try {
  return qorv::ffi::close_connection_handle(connection);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_connection_close(QorvHandle connection) noexcept try {
  return qorv::ffi::close_connection_handle(connection);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_session_id(QorvHandle session, uint32_t* out) noexcept try {
  return qorv::ffi::session_wire_id(session, out);
} catch (...) {
  return qorv::ffi::fault_status();
}

}  // extern "C"
