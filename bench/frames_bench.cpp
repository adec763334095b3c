// Micro benchmarks of the frame layer: header parse and write, and the stream reader cutting
// frames out of a buffer that arrives in random-sized pieces, against a plain memcpy of the same
// bytes as the reference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/header.hpp"
#include "runtime/stream_packet_reader.hpp"

namespace {

using qorv::CommonHeader;
using qorv::MessageType;
using qorv::runtime::Bytes;
using qorv::runtime::StreamPacketReader;

Bytes header_bytes() {
  // A FRAME_SUBMIT header for session 7, frame 9; meta_len and body_len are only header fields,
  // and no metadata or body bytes follow.
  auto h = CommonHeader::for_message(MessageType::FrameSubmit, 7, 9);
  h.meta_len = 72;
  h.body_len = 1000;
  auto b = *h.to_bytes();
  return Bytes(b.begin(), b.end());
}

void BM_HeaderParse(benchmark::State& state) {
  const Bytes b = header_bytes();
  for (auto _ : state) {
    auto h = CommonHeader::parse(b);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HeaderParse);

void BM_HeaderWrite(benchmark::State& state) {
  const CommonHeader h = *CommonHeader::parse(header_bytes());
  // Forty bytes hold one header, the same header size make_stream subtracts from each frame.
  std::uint8_t out[40];
  for (auto _ : state) {
    auto r = h.write(out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HeaderWrite);

// A stream of frames of `frame_size` bytes, about 8 MiB in all, and random piece sizes.
struct Stream {
  Bytes bytes;
  std::vector<std::size_t> pieces;
  std::size_t frames = 0;
};

Stream make_stream(std::size_t frame_size) {
  // Each frame is exactly frame_size bytes: a 40-byte header whose body_len covers the rest,
  // filled with 0xAB, so frame_size must be at least 40.
  Stream s;
  auto h = CommonHeader::for_message(MessageType::ResultPush, 1, 0);
  h.body_len = static_cast<std::uint32_t>(frame_size - 40);
  // Whole frames are appended until the buffer reaches 8 MiB (8,388,608 bytes): 16,384-byte frames
  // give 512 frames, 64-byte ones 131,072.
  while (s.bytes.size() < (8u << 20)) {
    auto hb = *h.to_bytes();
    s.bytes.insert(s.bytes.end(), hb.begin(), hb.end());
    s.bytes.resize(s.bytes.size() + frame_size - 40, 0xAB);
    ++s.frames;
  }
  // The fixed seed gives every run, and both the reader and memcpy benchmarks, the same pieces.
  std::mt19937 rng(1);
  std::size_t total = 0;
  while (total < s.bytes.size()) {
    // Each piece is 1 to kScratchSize bytes and the last is clipped, so the pieces sum exactly to
    // the stream and each fits the reader's scratch.
    std::size_t n = 1 + rng() % StreamPacketReader::kScratchSize;
    n = std::min(n, s.bytes.size() - total);
    s.pieces.push_back(n);
    total += n;
  }
  return s;
}

void BM_StreamReader(benchmark::State& state) {
  const Stream s = make_stream(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    StreamPacketReader reader;
    std::size_t pos = 0;
    std::size_t got = 0;
    for (std::size_t n : s.pieces) {
      std::memcpy(reader.scratch().data(), s.bytes.data() + pos, n);
      // commit makes the n bytes just copied into scratch part of the reader's buffered input.
      reader.commit(n);
      pos += n;
      // After each piece every complete frame is taken out; an error or an empty result (no whole
      // frame buffered yet) ends the inner loop until more bytes arrive.
      while (true) {
        auto next = reader.next_packet(1u << 26);
        if (!next || !*next) break;
        ++got;
        benchmark::DoNotOptimize(**next);
      }
    }
    // Every frame built must come out once the last piece is committed.
    if (got != s.frames) state.SkipWithError("lost frames");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}
BENCHMARK(BM_StreamReader)->Arg(64)->Arg(16384);

void BM_MemcpyReference(benchmark::State& state) {
  const Stream s = make_stream(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> scratch(StreamPacketReader::kScratchSize);
  Bytes sink;
  // The same piece copies appended to one growing buffer, without cutting frames, give the cost of
  // moving the bytes alone; clear keeps the buffer's capacity between iterations.
  for (auto _ : state) {
    sink.clear();
    std::size_t pos = 0;
    for (std::size_t n : s.pieces) {
      std::memcpy(scratch.data(), s.bytes.data() + pos, n);
      sink.insert(sink.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
      pos += n;
    }
    benchmark::DoNotOptimize(sink.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}
BENCHMARK(BM_MemcpyReference)->Arg(64)->Arg(16384);

}  // namespace
