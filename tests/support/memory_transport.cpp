/*
 * Connects two framed transports in memory. Each end writes encoded frames as chunks onto a queue
 * its peer reads. A shared MemoryEnd keeps the test controls and counters under one mutex, and its
 * condition variable wakes the test's wait helpers after each change. Reads feed chunks into a
 * StreamPacketReader that cuts them into frames; an injected failure or end of stream is stored
 * and reported only once the frames already buffered are used up. Writes may park on a one-shot
 * gate until the test releases them.
 */
#include "support/memory_transport.hpp"

#include <algorithm>
#include <new>

namespace qorv::test {

using runtime::Bytes;
using runtime::Result;
using runtime::RuntimeError;
using runtime::RuntimePacket;
using runtime::Task;

void MemoryEnd::set_write_chunk_size(std::size_t n) {
  std::lock_guard lock(mutex_);
  chunk_size_ = n;
}

void MemoryEnd::deliver(Bytes bytes) { inbound_.send(MemoryChunk{std::move(bytes), {}, false}); }

void MemoryEnd::fail_reads(RuntimeError error) {
  inbound_.send(MemoryChunk{{}, std::move(error), false});
}

void MemoryEnd::fail_writes(RuntimeError error) {
  std::lock_guard lock(mutex_);
  write_failure_ = std::move(error);
}

void MemoryEnd::fail_close(RuntimeError error) {
  std::lock_guard lock(mutex_);
  close_failure_ = std::move(error);
}

void MemoryEnd::hold_writes() {
  std::lock_guard lock(mutex_);
  hold_ = true;
}

void MemoryEnd::release_writes() {
  // The gates are swapped out under the lock and opened after it is released. A resumed write
  // takes the same mutex to read its failure and chunk size.
  std::vector<runtime::async::OneShotSender<bool>> held;
  {
    std::lock_guard lock(mutex_);
    hold_ = false;
    held.swap(held_);
  }
  for (auto& gate : held) gate.send(true);
  changed_.notify_all();
}

bool MemoryEnd::release_one_write() {
  runtime::async::OneShotSender<bool> gate;
  {
    std::lock_guard lock(mutex_);
    if (held_.empty()) return false;
    // held_ is filled with push_back, so the front entry is the oldest held write.
    gate = std::move(held_.front());
    held_.erase(held_.begin());
  }
  gate.send(true);
  changed_.notify_all();
  return true;
}

std::size_t MemoryEnd::chunks_read() const {
  std::lock_guard lock(mutex_);
  return chunks_read_;
}

bool MemoryEnd::wait_chunks_read(std::size_t n, std::chrono::milliseconds limit) {
  // wait_for evaluates the predicate with the mutex held, so the counters are read consistently.
  // Each mutator notifies changed_ after changing them.
  return wait_until([&] { return chunks_read_ >= n; }, limit);
}

std::size_t MemoryEnd::held_writes() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::size_t MemoryEnd::frames_written() const {
  std::lock_guard lock(mutex_);
  return frames_written_;
}

std::size_t MemoryEnd::close_count() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

bool MemoryEnd::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

bool MemoryEnd::wait_held_writes(std::size_t n, std::chrono::milliseconds limit) {
  return wait_until([&] { return held_.size() >= n; }, limit);
}

bool MemoryEnd::wait_frames_written(std::size_t n, std::chrono::milliseconds limit) {
  return wait_until([&] { return frames_written_ >= n; }, limit);
}

bool MemoryEnd::wait_destroyed(std::chrono::milliseconds limit) {
  return wait_until([&] { return destroyed_; }, limit);
}

std::pair<std::unique_ptr<MemoryTransport>, std::unique_ptr<MemoryTransport>>
MemoryTransport::make_pair(runtime::RuntimeTransportKind kind) {
  // Each end's own inbound sender goes into its MemoryEnd for deliver and fail_reads. Each
  // transport receives from its own queue and sends into the peer's queue, so a writes into to_b
  // and b writes into to_a.
  auto [to_a, a_inbound] = runtime::async::Queue<MemoryChunk>::make();
  auto [to_b, b_inbound] = runtime::async::Queue<MemoryChunk>::make();
  auto a_end = std::make_shared<MemoryEnd>();
  auto b_end = std::make_shared<MemoryEnd>();
  a_end->inbound_ = to_a;
  b_end->inbound_ = to_b;
  std::unique_ptr<MemoryTransport> a(
      new MemoryTransport(kind, a_end, std::move(a_inbound), std::move(to_b)));
  std::unique_ptr<MemoryTransport> b(
      new MemoryTransport(kind, b_end, std::move(b_inbound), std::move(to_a)));
  return {std::move(a), std::move(b)};
}

MemoryTransport::MemoryTransport(runtime::RuntimeTransportKind kind, std::shared_ptr<MemoryEnd> end,
                                 runtime::async::QueueReceiver<MemoryChunk> inbound,
                                 runtime::async::QueueSender<MemoryChunk> peer)
    : kind_(kind), end_(std::move(end)), inbound_(std::move(inbound)), peer_(std::move(peer)) {}

MemoryTransport::~MemoryTransport() {
  finish_sending();
  // A write held at its gate ends now (it fails), as a write on a dropped connection does.
  std::vector<runtime::async::OneShotSender<bool>> held;
  {
    // destroyed_ is set before the senders are dropped, so a write that gets past its gate finds
    // it and fails with the closed error instead of sending.
    std::lock_guard lock(end_->mutex_);
    end_->destroyed_ = true;
    held.swap(end_->held_);
  }
  held.clear();
  end_->changed_.notify_all();
}

RuntimeError MemoryTransport::end_of_stream_error() {
  return RuntimeError::io(runtime::IoErrorKind::UnexpectedEof, "memory transport peer closed");
}

void MemoryTransport::finish_sending() {
  // Called from close() and from the destructor; closed_ makes the second call do nothing.
  if (closed_) return;
  closed_ = true;
  try {
    peer_.send(MemoryChunk{{}, {}, true});
  } catch (const std::bad_alloc&) {
    // No room for the marker (this runs in the destructor too): the peer still reads the end,
    // since this is its last sender and it goes below.
  }
  peer_.reset();
}

std::optional<Result<RuntimePacket>> MemoryTransport::next_ready() {
  // Frames already cut come before a stored failure. For example, two whole frames followed by a
  // fail_reads chunk give two packets and then the error, which repeats on every later read.
  auto next = reader_.next_packet(kMaxFrameSize);
  if (!next) {
    read_failure_ = next.error();
    return Result<RuntimePacket>(qorv::unexpected(next.error()));
  }
  if (*next) return Result<RuntimePacket>(std::move(**next));
  if (read_failure_) return Result<RuntimePacket>(qorv::unexpected(*read_failure_));
  return std::nullopt;
}

void MemoryTransport::absorb(std::optional<MemoryChunk> chunk) {
  {
    std::lock_guard lock(end_->mutex_);
    ++end_->chunks_read_;
  }
  end_->changed_.notify_all();
  // A missing chunk counts as end of stream, just like the marker. Only the first failure is kept,
  // so a later end of stream cannot replace an injected error.
  if (!chunk || chunk->end_of_stream) {
    if (!read_failure_) read_failure_ = end_of_stream_error();
  } else if (chunk->failure) {
    if (!read_failure_) read_failure_ = std::move(chunk->failure);
  } else {
    reader_.append(chunk->bytes);
  }
}

Result<std::optional<RuntimePacket>> MemoryTransport::try_read_packet() {
  for (;;) {
    if (auto ready = next_ready()) {
      if (!*ready) return qorv::unexpected(std::move(*ready).error());
      return std::optional<RuntimePacket>(std::move(**ready));
    }
    auto next = inbound_.try_receive();
    // Non-blocking: an empty queue returns an empty optional. Chunks already absorbed stay
    // buffered for the next call.
    if (next.status == runtime::async::ReceiveStatus::Empty) return std::optional<RuntimePacket>();
    absorb(std::move(next.item));
  }
}

Task<Result<RuntimePacket>> MemoryTransport::read_packet() {
  for (;;) {
    if (auto ready = next_ready()) co_return std::move(*ready);
    // Cancel-safe: an abandoned receive takes nothing, and bytes absorbed earlier stay in reader_.
    absorb(co_await inbound_.receive());
  }
}

Task<Result<void>> MemoryTransport::write_packet(const RuntimePacket& packet) {
  auto bytes = packet.to_bytes();
  // A packet that cannot be encoded is reported as a protocol error before any gate or counter is
  // touched.
  if (!bytes) co_return qorv::unexpected(RuntimeError::protocol(bytes.error()));
  const auto closed_error = [] {
    return RuntimeError::io(runtime::IoErrorKind::BrokenPipe, "memory transport is closed");
  };
  if (closed_) co_return qorv::unexpected(closed_error());
  // Past the gate the write uses only these, so the transport may be dropped while it is held.
  auto end = end_;
  auto peer = peer_;

  std::optional<runtime::async::OneShotReceiver<bool>> gate;
  {
    std::lock_guard lock(end->mutex_);
    if (end->hold_) {
      auto [sender, receiver] = runtime::async::make_one_shot<bool>();
      end->held_.push_back(std::move(sender));
      gate.emplace(std::move(receiver));
    }
  }
  if (gate) {
    end->changed_.notify_all();
    co_await gate->receive();
  }

  // The failure and chunk size are read after the gate. A fail_writes or set_write_chunk_size
  // issued while the write is held therefore still applies to it.
  std::size_t chunk_size = 0;
  std::optional<RuntimeError> failure;
  {
    std::lock_guard lock(end->mutex_);
    failure = end->write_failure_;
    chunk_size = end->chunk_size_;
    if (end->destroyed_) failure = closed_error();
  }
  if (failure) co_return qorv::unexpected(std::move(*failure));
  if (chunk_size == 0 || chunk_size >= bytes->size()) {
    peer.send(MemoryChunk{std::move(*bytes), {}, false});
  } else {
    // With a 100-byte frame and a chunk size of 40, this sends chunks of 40, 40 and 20 bytes. A
    // size of 0, or one at least as large as the frame, sends the frame whole.
    for (std::size_t at = 0; at < bytes->size(); at += chunk_size) {
      const std::size_t n = std::min(chunk_size, bytes->size() - at);
      peer.send(MemoryChunk{Bytes(bytes->begin() + static_cast<std::ptrdiff_t>(at),
                                  bytes->begin() + static_cast<std::ptrdiff_t>(at + n)),
                            {},
                            false});
    }
  }
  {
    std::lock_guard lock(end->mutex_);
    // This counts whole frames rather than chunks, and only writes that reached the peer.
    ++end->frames_written_;
  }
  end->changed_.notify_all();
  co_return Result<void>{};
}

Task<Result<void>> MemoryTransport::close() {
  std::optional<RuntimeError> failure;
  {
    std::lock_guard lock(end_->mutex_);
    // The close is counted even when it is made to fail. A failed close does not finish sending,
    // so the peer sees no end of stream from it.
    ++end_->closes_;
    failure = end_->close_failure_;
  }
  end_->changed_.notify_all();
  if (failure) co_return qorv::unexpected(std::move(*failure));
  finish_sending();
  co_return Result<void>{};
}

}  // namespace qorv::test
