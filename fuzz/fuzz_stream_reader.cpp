// Fuzzes the stream reader: the input is split into pieces whose sizes come from the input
// itself, fed to the reader step by step. Every frame handed out must re-serialise to the bytes it
// was cut from, and an error must leave the reader unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "runtime/stream_packet_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::uint64_t max_frame = (std::uint64_t{data[1]} + 1) * 64;
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  qorv::runtime::StreamPacketReader reader;
  std::size_t fed = 0;
  std::size_t handed_out = 0;
  while (true) {
    const std::size_t before = reader.buffered();
    auto next = reader.next_packet(max_frame);
    if (!next) {
      if (reader.buffered() != before) std::abort();
      return 0;
    }
    if (*next) {
      auto bytes = (*next)->to_bytes();
      if (!bytes || bytes->size() > max_frame) std::abort();
      if (std::memcmp(bytes->data(), stream.data() + handed_out, bytes->size()) != 0) std::abort();
      handed_out += bytes->size();
      continue;
    }
    if (fed == stream.size()) return 0;
    const std::size_t n = std::min(piece, stream.size() - fed);
    std::memcpy(reader.scratch().data(), stream.data() + fed, n);
    reader.commit(n);
    fed += n;
  }
}
