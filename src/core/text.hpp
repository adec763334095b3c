// Number-to-text helpers used to build the library's fixed message texts: decimal and the
// `0x`-prefixed lower-case hexadecimal forms (plain and zero-padded). Pure functions; any thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace qorv {

inline std::string dec(std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

inline std::string dec_signed(std::int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

// "0x" followed by lower-case hex digits, padded with zeros so that the whole text is at least
// `min_width` characters ("0x0b" for 11 with width 4).
inline std::string hex(std::uint64_t value, std::size_t min_width = 0) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, 16);
  std::string digits(buf, end);
  std::string out = "0x";
  if (min_width > digits.size() + 2) out.append(min_width - digits.size() - 2, '0');
  out += digits;
  return out;
}

}  // namespace qorv
