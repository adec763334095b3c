/*
 * Builds whole frames from a header and two byte vectors and writes them out, and runs the
 * process-wide store of large buffers behind BufferPool. The store is one heap-allocated PoolState
 * reached through pool_state(): a mutex, the kept buffers with the oldest first, and the sum of
 * their capacities. acquire takes the newest kept buffer whose capacity falls in the asked range.
 * release and offer both go through keep, which parks a buffer at the newest end; for release it
 * first evicts from the oldest end until both bounds hold. Storage the store lets go of is
 * destroyed only after the mutex is unlocked.
 */
#include "runtime/packet.hpp"

#include <array>
#include <mutex>

namespace qorv::runtime {

namespace {
// The largest value a 32-bit header length field can carry.
constexpr std::uint64_t kU32Max = 0xFFFFFFFFull;

struct PoolState {
  // Reserving the full count up front means the push_back in keep never reallocates, so keeping a
  // buffer allocates nothing under the lock and cannot throw inside the noexcept release.
  PoolState() { buffers.reserve(BufferPool::kMaxBuffers); }
  std::mutex mutex;
  std::vector<Bytes> buffers;  // oldest first; never grows past its reserved size
  // Sum of the capacities of the kept buffers, held at or below kMaxBytes.
  std::size_t bytes = 0;
};

PoolState& pool_state() {
  // Never destroyed: buffers may be released by threads still running at exit.
  static PoolState* state = new PoolState;
  return *state;
}
}  // namespace

// Accepts a kept buffer up to twice the asked size: asking for 200 KiB takes any kept buffer of
// 200 to 400 KiB.
Bytes BufferPool::acquire(std::size_t capacity) { return acquire(capacity, 2 * capacity); }

Bytes BufferPool::acquire(std::size_t capacity, std::size_t most) {
  // Small requests skip the store and its mutex and always get a fresh allocation.
  if (capacity >= kMinCapacity) {
    PoolState& pool = pool_state();
    std::unique_lock lock(pool.mutex);
    // The newest fitting buffer: the one most likely still in the cache.
    for (auto it = pool.buffers.rbegin(); it != pool.buffers.rend(); ++it) {
      const std::size_t have = it->capacity();
      if (have >= capacity && have <= most) {
        Bytes out = std::move(*it);
        // it.base() points one past the element a reverse iterator names, so std::prev gives the
        // forward position to erase; later buffers shift down and the oldest-first order holds.
        pool.buffers.erase(std::prev(it.base()));
        pool.bytes -= have;
        return out;
      }
    }
  }
  // A fresh buffer is reserved at exactly `capacity`, whatever `most` would allow.
  Bytes out;
  out.reserve(capacity);
  return out;
}

namespace {
// Keeps `buffer` for reuse (pushing out the oldest buffers to make room, when `push_out`) or frees
// it; see BufferPool::release and BufferPool::offer.
void keep(Bytes& buffer, bool push_out) noexcept {
  // The caller's vector is emptied first, so it is left empty whether its storage is kept, dropped
  // or pushed out.
  Bytes taken = std::move(buffer);
  buffer = Bytes();
  const std::size_t size = taken.capacity();
  // Buffers outside the kept range are freed here as `taken` goes out of scope; one above
  // kMaxBytes could not fit even in an empty store.
  if (size < BufferPool::kMinCapacity || size > BufferPool::kMaxBytes) return;
  taken.clear();
  // Whatever is pushed out (or `taken`, when it finds no room) is freed after the lock is let go.
  std::array<Bytes, BufferPool::kMaxBuffers> evicted;
  std::size_t n = 0;
  PoolState& pool = pool_state();
  std::lock_guard lock(pool.mutex);
  // n counts the buffers already moved out from the oldest end; the store is full while the rest
  // fill the count or the byte total would pass kMaxBytes.
  const auto full = [&] {
    return pool.buffers.size() - n >= BufferPool::kMaxBuffers ||
           pool.bytes + size > BufferPool::kMaxBytes;
  };
  if (!push_out && full()) return;
  // Ends because size is at most kMaxBytes: once every kept buffer is evicted, neither bound
  // holds. Example: with 12 MiB held, releasing 8 MiB evicts the oldest buffers until at most 8
  // MiB remain.
  while (full()) {
    pool.bytes -= pool.buffers[n].capacity();
    evicted[n] = std::move(pool.buffers[n]);
    ++n;
  }
  // The moved-from slots at the front are dropped in one erase.
  pool.buffers.erase(pool.buffers.begin(), pool.buffers.begin() + static_cast<std::ptrdiff_t>(n));
  pool.bytes += size;
  pool.buffers.push_back(std::move(taken));
}
}  // namespace

void BufferPool::release(Bytes& buffer) noexcept { keep(buffer, true); }

void BufferPool::offer(Bytes& buffer) noexcept { keep(buffer, false); }

void BufferPool::release(RuntimePacket& packet) noexcept {
  release(packet.metadata);
  release(packet.body);
}

std::size_t BufferPool::held_bytes() noexcept {
  PoolState& pool = pool_state();
  std::lock_guard lock(pool.mutex);
  return pool.bytes;
}

void BufferPool::clear() noexcept {
  // The buffers are moved into a local array declared before the lock, so their storage is freed
  // after the unlock.
  std::array<Bytes, kMaxBuffers> all;
  PoolState& pool = pool_state();
  std::lock_guard lock(pool.mutex);
  for (std::size_t i = 0; i < pool.buffers.size(); ++i) all[i] = std::move(pool.buffers[i]);
  pool.buffers.clear();
  pool.bytes = 0;
}

expected<RuntimePacket, QorvError> RuntimePacket::make(CommonHeader header, Bytes metadata,
                                                       Bytes body) {
  // Sizes are checked before they are narrowed into the 32-bit header fields.
  if (metadata.size() > kU32Max || body.size() > kU32Max) {
    return unexpected(QorvError::message_length_overflow());
  }
  // The lengths now match the vectors, so packet_len checks only the resulting total; any error it
  // reports is passed back unchanged.
  header.meta_len = static_cast<std::uint32_t>(metadata.size());
  header.body_len = static_cast<std::uint32_t>(body.size());
  auto len = CommonHeader::packet_len(header);
  if (!len) return unexpected(std::move(len).error());
  return RuntimePacket{header, std::move(metadata), std::move(body)};
}

expected<RuntimePacket, QorvError> RuntimePacket::from_parts(CommonHeader header, Bytes metadata,
                                                             Bytes body) {
  auto len = CommonHeader::packet_len(header);
  if (!len) return unexpected(std::move(len).error());
  // Only the total is compared: a header declaring meta_len 10 and body_len 20 is accepted with 15
  // metadata and 15 body bytes, since both give the header size plus 30.
  const std::uint64_t actual = CommonHeader::size + std::uint64_t{metadata.size()} + body.size();
  if (actual != *len) return unexpected(QorvError::packet_length_mismatch(*len, actual));
  return RuntimePacket{header, std::move(metadata), std::move(body)};
}

expected<void, QorvError> RuntimePacket::append_to(Bytes& out) const {
  auto len = CommonHeader::packet_len(header);
  if (!len) return unexpected(std::move(len).error());
  const std::size_t start = out.size();
  // Reserving the whole frame first means the header write and both inserts do not reallocate.
  out.reserve(start + *len);
  // The header is written in place into zero-filled room grown at the end of `out`.
  out.resize(start + CommonHeader::size);
  if (auto r = header.write(std::span(out).subspan(start)); !r) {
    // On failure `out` is cut back to its old size, so the bytes already in it stay as they were.
    out.resize(start);
    return unexpected(std::move(r).error());
  }
  out.insert(out.end(), metadata.begin(), metadata.end());
  out.insert(out.end(), body.begin(), body.end());
  return {};
}

expected<Bytes, QorvError> RuntimePacket::to_bytes() const {
  Bytes out;
  if (auto r = append_to(out); !r) return unexpected(std::move(r).error());
  return out;
}

}  // namespace qorv::runtime
