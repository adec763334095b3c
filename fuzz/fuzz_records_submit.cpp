// Fuzzes the submit, result and result-hint records: any input parses or fails cleanly, and a
// record that parses writes back (through `to_bytes` and through `write`) to the bytes it came
// from.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/submit.hpp"
#include "fuzz_support.hpp"

using namespace qorv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  fuzz::round_trip_to_bytes<FrameSubmitMetadata>(in);
  fuzz::round_trip_write<FrameSubmitMetadata>(in);
  fuzz::round_trip_to_bytes<ResultPushMetadata>(in);
  fuzz::round_trip_write<ResultPushMetadata>(in);
  fuzz::round_trip_to_bytes<ResultHintMetadata>(in);
  return 0;
}
