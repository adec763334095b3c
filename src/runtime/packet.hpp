// RuntimePacket: one whole frame in memory (header, metadata bytes, body bytes).
//
// Every frame the runtime sends is built with `make`, which makes the header's two lengths equal to
// the vectors' sizes; received frames are rebuilt with `from_parts`. Plain value type; any thread.
//
// BufferPool: a small, bounded, process-wide store of large byte buffers, so that a stream of
// large frames reuses the same memory instead of allocating (and page-faulting) a fresh buffer per
// frame. Transports take the bodies they receive from it and give back the buffers of frames the
// peer has acknowledged; a producer may take its frame's body from it and a consumer done with a
// received frame may hand it back. Any thread (one mutex, taken once per large buffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/expected.hpp"
#include "core/header.hpp"

namespace qorv::runtime {

using Bytes = std::vector<std::uint8_t>;

struct RuntimePacket {
  CommonHeader header;
  Bytes metadata;
  Bytes body;

  // `RuntimePacket::new`: sets meta_len and body_len from the vectors; fails with
  // MessageLengthOverflow when the frame would not fit 32 bits (vectors are released).
  static expected<RuntimePacket, QorvError> make(CommonHeader header, Bytes metadata, Bytes body);
  // Keeps the header's declared lengths; only the totals must agree.
  static expected<RuntimePacket, QorvError> from_parts(CommonHeader header, Bytes metadata,
                                                       Bytes body);
  // The whole frame: header, metadata, body; one allocation at the final size.
  expected<Bytes, QorvError> to_bytes() const;
  // Appends the whole frame to `out` (for writers that batch frames into one buffer).
  expected<void, QorvError> append_to(Bytes& out) const;

  // 40 + metadata + body, as held.
  std::uint64_t wire_size() const noexcept {
    return CommonHeader::size + metadata.size() + body.size();
  }

  friend bool operator==(const RuntimePacket&, const RuntimePacket&) = default;
};

class BufferPool {
 public:
  // Only buffers at least this large are kept: smaller ones are cheap to allocate, and an idle
  // connection's small buffers must be freed, not parked here.
  static constexpr std::size_t kMinCapacity = 128 * 1024;
  // What the pool holds at most, in buffers and in bytes; a buffer that does not fit pushes out the
  // oldest ones (or is freed when it alone exceeds the bound). The pool is the process's memory
  // kept while idle, so it stays small: room for one 16 MiB body, or a handful of the 1 MiB
  // segments large bodies are gathered in. A larger pool cut the page faults of a stream of
  // 16 MiB frames but did not show a throughput gain worth keeping 64 MiB after the stream ends.
  static constexpr std::size_t kMaxBuffers = 16;
  static constexpr std::size_t kMaxBytes = 16u << 20;

  // An empty buffer with at least `capacity` bytes reserved: a kept one when one fits (without
  // being more than twice as large as asked), otherwise a new one.
  static Bytes acquire(std::size_t capacity);
  // The same, taking only a kept buffer of at most `most` bytes (a new one is reserved at exactly
  // `capacity`), for callers that bound the memory they hold.
  static Bytes acquire(std::size_t capacity, std::size_t most);
  // Keeps the buffer's storage for a later acquire, or frees it (see above). The buffer is left
  // empty either way.
  static void release(Bytes& buffer) noexcept;
  // The same, but the buffer is kept only when it fits beside what the pool holds: nothing is
  // pushed out for it. For buffers less likely to be asked for again than those already kept,
  // such as the segments of a large body given back while the pool holds a frame-sized buffer.
  static void offer(Bytes& buffer) noexcept;
  // Releases the frame's metadata and body.
  static void release(RuntimePacket& packet) noexcept;
  // Bytes of storage held for reuse.
  static std::size_t held_bytes() noexcept;
  // Frees everything held.
  static void clear() noexcept;
};

}  // namespace qorv::runtime
