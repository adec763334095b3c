/*
 * Stores byte vectors in a process-wide, lock-guarded map and hands back owned-buffer views of
 * them; handle invalidation does nothing.
 */
#include <map>
#include <mutex>

#include "ffi/c_shim.hpp"
namespace qorv::ffi {
expected<QorvOwnedBuffer, QorvFfiStatus> store_owned_buffer(std::vector<std::uint8_t> bytes) {
  static auto* m = new std::mutex;
  static auto* buffers = new std::map<std::uint64_t, std::vector<std::uint8_t>>;
  static std::uint64_t next = 0;
  std::lock_guard lock(*m);
  // Pre-increment makes the first key 1, never 0.
  auto& b = (*buffers)[++next] = std::move(bytes);
  return QorvOwnedBuffer{QorvHandle{5, next, 1, 0}, b.data(), static_cast<std::uint32_t>(b.size())};
}
void invalidate_all_ffi_handles() {}
}  // namespace qorv::ffi
