// Helpers shared by the libFuzzer targets: the round-trip property every metadata record must
// keep. A record that parses writes back exactly the bytes it was parsed from (its reserved fields
// were zero, or it would not have parsed); any difference aborts so the fuzzer reports it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

namespace qorv::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// Parses `data`; when it parses, `to_bytes` must succeed and reproduce the first R::size bytes.
template <class R>
void round_trip_to_bytes(std::span<const std::uint8_t> data) {
  auto parsed = R::parse(data);
  if (!parsed) return;
  auto written = parsed->to_bytes();
  check(written.has_value());
  check(std::memcmp(written->data(), data.data(), R::size) == 0);
  auto again = R::parse(std::span<const std::uint8_t>(written->data(), written->size()));
  check(again.has_value() && *again == *parsed);
}

// The same through `write` into a caller buffer that starts dirty.
template <class R>
void round_trip_write(std::span<const std::uint8_t> data) {
  auto parsed = R::parse(data);
  if (!parsed) return;
  std::uint8_t out[R::size];
  std::memset(out, 0xA5, sizeof out);
  check(parsed->write(std::span<std::uint8_t>(out, sizeof out)).has_value());
  check(std::memcmp(out, data.data(), R::size) == 0);
}

// Parse only (records without writers): any input, no crash.
template <class R>
void parse_only(std::span<const std::uint8_t> data) {
  (void)R::parse(data);
}

}  // namespace qorv::fuzz
