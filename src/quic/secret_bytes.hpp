// SecretBytes: a byte vector whose memory is zeroed before it is freed (also on reallocation), for
// private keys. Plain value type; any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace qorv::quic {

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: allocator rebinding
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    // explicit_bzero is not optimised away even though the memory is freed right after.
    explicit_bzero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace qorv::quic
