// Exports of library-owned byte buffers (kind 5), under both of their names. They reach the
// store's buffer table directly and never take the store lock.
#include <vector>

#include "ffi/handle_store.hpp"

using namespace qorv::ffi;

namespace {

// Copies the host's bytes into a vector that the store then owns, so the host may free or reuse
// `data` as soon as the call returns. `out_handle` and `out_view` are written only after the store
// accepts the buffer, and are left untouched on any error.
QorvFfiStatus buffer_acquire_copy(const std::uint8_t* data, std::uint32_t len,
                                  QorvHandle* out_handle, QorvBufferView* out_view) {
  if (out_handle == nullptr || out_view == nullptr) {
    return argument_status(QORV_DETAIL_BUFFER_ACQUIRE_OUT);
  }
  // A null pointer is accepted only with length zero, which yields an empty library-owned buffer.
  // Null with any other length is refused before anything is read.
  if (data == nullptr && len != 0) return argument_status(QORV_DETAIL_NULL_WITH_LENGTH);
  std::vector<std::uint8_t> bytes;
  if (len != 0) bytes.assign(data, data + len);
  auto buffer = store_owned_buffer(std::move(bytes));
  if (!buffer) return buffer.error();
  *out_handle = buffer->handle;
  *out_view = QorvBufferView{buffer->data, buffer->len};
  return status_ok();
}

QorvFfiStatus buffer_view(QorvHandle handle, QorvBufferView* out_view) {
  if (out_view == nullptr) return argument_status(QORV_DETAIL_BUFFER_VIEW_OUT);
  // The view is looked up by handle alone in the process buffer table, and its `data` points into
  // library-owned memory.
  auto view = process_buffers().view(handle);
  if (!view) return view.error();
  *out_view = *view;
  return status_ok();
}

QorvFfiStatus buffer_release(QorvHandle handle) { return process_buffers().remove(handle); }

}  // namespace

extern "C" {

// Each export is a noexcept function-try-block, so any exception becomes `fault_status()` instead
// of crossing the C boundary; a failed allocation while copying the bytes is one example. The
// metadata-named exports below share the same bodies.
QORV_API QorvFfiStatus qorv_buffer_acquire_copy(const uint8_t* data, uint32_t len,
                                                QorvHandle* out_handle,
                                                QorvBufferView* out_view) noexcept try {
  return buffer_acquire_copy(data, len, out_handle, out_view);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_object_metadata_buffer_acquire_copy(const uint8_t* data, uint32_t len,
                                                                QorvHandle* out_handle,
                                                                QorvBufferView* out_view) noexcept
    try {
  return buffer_acquire_copy(data, len, out_handle, out_view);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_buffer_view(QorvHandle handle, QorvBufferView* out_view) noexcept try {
  return buffer_view(handle, out_view);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_object_metadata_buffer_view(QorvHandle handle,
                                                        QorvBufferView* out_view) noexcept try {
  return buffer_view(handle, out_view);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_buffer_release(QorvHandle handle) noexcept try {
  return buffer_release(handle);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_object_metadata_buffer_release(QorvHandle handle) noexcept try {
  return buffer_release(handle);
} catch (...) {
  return qorv::ffi::fault_status();
}

}  // extern "C"
