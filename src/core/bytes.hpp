// Little-endian loads and stores at arbitrary (possibly unaligned) offsets.
//
// Every wire integer goes through these helpers: they copy byte-wise, so no field is ever read
// through a misaligned pointer. Callers guarantee the span is long enough. Pure functions; any
// thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace qorv {

template <class T>
requires std::is_unsigned_v<T>
constexpr T load_le(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value = static_cast<T>(value | (static_cast<T>(bytes[offset + i]) << (8 * i)));
  }
  return value;
}

template <class T>
requires std::is_unsigned_v<T>
constexpr void store_le(std::span<std::uint8_t> bytes, std::size_t offset, T value) noexcept {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

inline std::uint8_t load_u8(std::span<const std::uint8_t> b, std::size_t o) noexcept {
  return b[o];
}
inline std::uint16_t load_u16(std::span<const std::uint8_t> b, std::size_t o) noexcept {
  return load_le<std::uint16_t>(b, o);
}
inline std::uint32_t load_u32(std::span<const std::uint8_t> b, std::size_t o) noexcept {
  return load_le<std::uint32_t>(b, o);
}
inline std::uint64_t load_u64(std::span<const std::uint8_t> b, std::size_t o) noexcept {
  return load_le<std::uint64_t>(b, o);
}
inline void store_u8(std::span<std::uint8_t> b, std::size_t o, std::uint8_t v) noexcept {
  b[o] = v;
}
inline void store_u16(std::span<std::uint8_t> b, std::size_t o, std::uint16_t v) noexcept {
  store_le(b, o, v);
}
inline void store_u32(std::span<std::uint8_t> b, std::size_t o, std::uint32_t v) noexcept {
  store_le(b, o, v);
}
inline void store_u64(std::span<std::uint8_t> b, std::size_t o, std::uint64_t v) noexcept {
  store_le(b, o, v);
}

}  // namespace qorv
