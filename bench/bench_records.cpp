// Micro benchmarks of the hot metadata paths: decoding a full registered capability-token list
// with its registration check, and parsing and writing the submit and result records.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/capability_tokens.hpp"
#include "core/submit.hpp"

namespace {

std::vector<std::uint8_t> registered_token_body() {
  std::vector<std::string_view> tokens(qorv::kRegisteredCapabilityTokens.begin(),
                                       qorv::kRegisteredCapabilityTokens.end());
  // Sorting makes the body's token order independent of the order of kRegisteredCapabilityTokens.
  std::sort(tokens.begin(), tokens.end());
  std::vector<std::uint8_t> body;
  // Each token is written as its length in two bytes, low byte first, then its bytes: a 5-byte
  // token gives 0x05, 0x00 and the 5 bytes.
  for (auto t : tokens) {
    body.push_back(static_cast<std::uint8_t>(t.size()));
    body.push_back(static_cast<std::uint8_t>(t.size() >> 8));
    body.insert(body.end(), t.begin(), t.end());
  }
  return body;
}

void BM_DecodeRegisteredCapabilityTokens(benchmark::State& state) {
  const auto body = registered_token_body();
  const std::vector<std::string_view> no_extras;
  for (auto _ : state) {
    // Decodes the same body every iteration, with an empty list of extra tokens; DoNotOptimize
    // keeps the result, so the decode and its registration check cannot be dropped.
    auto r = qorv::decode_registered_capability_tokens(body, 18, no_extras);
    benchmark::DoNotOptimize(r);
  }
  // Bytes are the body's size per iteration, so the report gives decode throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeRegisteredCapabilityTokens);

void BM_FrameSubmitParseWrite(benchmark::State& state) {
  qorv::FrameSubmitMetadata m;
  m.operation_id = 42;
  m.payload_shape_flags = 1;
  m.tile_value_0 = 7;
  // The record is serialised once outside the loop; each iteration parses those same bytes and
  // writes them back into a buffer of exactly the record's size.
  const auto bytes = *m.to_bytes();
  std::array<std::uint8_t, qorv::FrameSubmitMetadata::size> out{};
  for (auto _ : state) {
    auto parsed = qorv::FrameSubmitMetadata::parse(bytes);
    auto written = parsed->write(out);
    // Both the write's result and the buffer are kept alive, so the compiler cannot drop the
    // write.
    benchmark::DoNotOptimize(written);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FrameSubmitParseWrite);

void BM_ResultPushParseWrite(benchmark::State& state) {
  qorv::ResultPushMetadata m;
  m.payload_shape_flags = 1;
  m.tile_count = 10;
  m.covered_tiles = 10;
  // Same parse-then-write loop as the submit record, for the result record's fixed size.
  const auto bytes = *m.to_bytes();
  std::array<std::uint8_t, qorv::ResultPushMetadata::size> out{};
  for (auto _ : state) {
    auto parsed = qorv::ResultPushMetadata::parse(bytes);
    auto written = parsed->write(out);
    benchmark::DoNotOptimize(written);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ResultPushParseWrite);

}  // namespace
