// MemoryTransport: an in-memory FramedTransport pair for tests of everything built on transports
// (the multiplexed connection, the client and server roles, the C interface).
//
// `MemoryTransport::make_pair()` gives two connected ends; a frame written on one is read on the
// other. Each end has a `MemoryEnd` of test controls that stays usable after the transport has been
// handed to the code under test: delivery in chunks of any size (or raw bytes), injected read,
// write and close failures, writes held until released, and counters of closes and destruction.
//
// Reads follow the FramedTransport contract: a read abandoned through its coroutine's cancellation
// slot throws operation_aborted and loses nothing (bytes already taken stay in the end's frame
// cutter). Any thread; one reader and one writer at a time per end, as for every transport. The
// blocking `wait_*` helpers are for the test's own thread, never for a worker thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/async/one_shot.hpp"
#include "runtime/async/queue.hpp"
#include "runtime/packet.hpp"
#include "runtime/runtime_error.hpp"
#include "runtime/stream_packet_reader.hpp"
#include "runtime/transport.hpp"

namespace qorv::test {

// One chunk of what reaches an end's reader.
struct MemoryChunk {
  runtime::Bytes bytes;
  std::optional<runtime::RuntimeError> failure;  // a read failure injected at this point
  bool end_of_stream = false;                    // the peer closed or went away
};

class MemoryEnd {
 public:
  // Frames written on this end reach the peer in chunks of at most `n` bytes (0: whole frames).
  void set_write_chunk_size(std::size_t n);
  // Hands raw bytes to this end's reader, as if the peer had written them.
  void deliver(runtime::Bytes bytes);
  // This end's reads fail with `error` once the bytes delivered before it are used up, and every
  // later read fails the same way.
  void fail_reads(runtime::RuntimeError error);
  // Every later write on this end fails with `error`; nothing reaches the peer.
  void fail_writes(runtime::RuntimeError error);
  // Every later close on this end fails with `error` (it still counts as a close).
  void fail_close(runtime::RuntimeError error);
  // From now on writes wait, before anything reaches the peer, until `release_writes`; a write
  // held when its transport is dropped fails at once ("memory transport is closed").
  void hold_writes();
  // Lets every held write go on and stops holding new ones.
  void release_writes();
  // Lets only the oldest held write go on; later writes are still held. False if none is held.
  bool release_one_write();

  std::size_t held_writes() const;
  std::size_t frames_written() const;
  std::size_t close_count() const;
  // Chunks (delivered bytes, failures, end of stream) this end's reader has taken in.
  std::size_t chunks_read() const;
  bool destroyed() const;

  // Block the test thread until the condition holds; false when `limit` passes first.
  bool wait_held_writes(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool wait_frames_written(std::size_t n,
                           std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool wait_chunks_read(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool wait_destroyed(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  friend class MemoryTransport;

  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, pred);
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t chunk_size_ = 0;
  std::optional<runtime::RuntimeError> write_failure_;
  std::optional<runtime::RuntimeError> close_failure_;
  bool hold_ = false;
  std::vector<runtime::async::OneShotSender<bool>> held_;
  std::size_t frames_written_ = 0;
  std::size_t closes_ = 0;
  std::size_t chunks_read_ = 0;
  bool destroyed_ = false;
  // Feeds this end's own reader (for `deliver` and `fail_reads`).
  runtime::async::QueueSender<MemoryChunk> inbound_;
};

class MemoryTransport final : public runtime::FramedTransport {
 public:
  static constexpr std::uint64_t kMaxFrameSize = 64ull << 20;

  static std::pair<std::unique_ptr<MemoryTransport>, std::unique_ptr<MemoryTransport>> make_pair(
      runtime::RuntimeTransportKind kind = runtime::RuntimeTransportKind::Quic);

  ~MemoryTransport() override;

  const std::shared_ptr<MemoryEnd>& end() const noexcept { return end_; }

  runtime::RuntimeTransportKind transport_kind() const override { return kind_; }
  runtime::Result<std::optional<runtime::RuntimePacket>> try_read_packet() override;
  runtime::Task<runtime::Result<runtime::RuntimePacket>> read_packet() override;
  runtime::Task<runtime::Result<void>> write_packet(const runtime::RuntimePacket& packet) override;
  runtime::Task<runtime::Result<void>> close() override;

  // The error a read reports once the peer has closed or gone.
  static runtime::RuntimeError end_of_stream_error();

 private:
  MemoryTransport(runtime::RuntimeTransportKind kind, std::shared_ptr<MemoryEnd> end,
                  runtime::async::QueueReceiver<MemoryChunk> inbound,
                  runtime::async::QueueSender<MemoryChunk> peer);

  // A frame or failure that is ready without waiting, if any.
  std::optional<runtime::Result<runtime::RuntimePacket>> next_ready();
  void absorb(std::optional<MemoryChunk> chunk);
  void finish_sending();

  runtime::RuntimeTransportKind kind_;
  std::shared_ptr<MemoryEnd> end_;
  runtime::async::QueueReceiver<MemoryChunk> inbound_;
  runtime::async::QueueSender<MemoryChunk> peer_;
  runtime::StreamPacketReader reader_;
  std::optional<runtime::RuntimeError> read_failure_;
  bool closed_ = false;
};

}  // namespace qorv::test
