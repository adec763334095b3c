// The two interfaces through which the runtime sees the network: `FramedTransport` (one connection
// that carries whole frames) and `FramedListener` (a source of such connections).
//
// Threading: an implementation is owned by one holder and used by one task at a time; shared
// implementations guard themselves. Operations are Boost.Asio coroutines.
//
// Cancellation: `read_packet` and `accept` may be abandoned through the awaiting coroutine's
// cancellation slot (for example when a race with another operation is lost). An abandoned
// operation completes by throwing boost::system::system_error(operation_aborted) out of the
// co_await, as Asio operations do, and loses nothing: bytes already received stay buffered in the
// transport for the next read, and a connection already established stays queued for the next
// accept. `write_packet` and `close` are not meant to be abandoned.
//
// Lifetime: dropping a transport ends its connection at once. A `write_packet` still pending then
// completes (with an error), and its coroutine touches nothing of the dropped transport once it
// resumes: the connection driver, when a failure ends it, drops the transport with a write in
// flight rather than keep a connection the peer could still read from.
//
// Placement: a transport that does its work on one strand may name it (`work_strand`); a task that
// alone drives the transport may then run there, so that its operations start inline and their
// completions stay on the strand instead of crossing threads twice per operation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/expected.hpp"
#include "runtime/async/task.hpp"
#include "runtime/packet.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime_error.hpp"

namespace qorv::runtime {

using WorkStrand = boost::asio::strand<boost::asio::any_io_executor>;

// The send high-water mark assumed for a transport that names none of its own: the QUIC
// transport's default, equal to its default receive window. What the peer's credit lets be in
// flight is bounded by that window, so queuing more ahead of the acknowledgements adds no
// throughput; it only keeps more frames' buffers alive (and, in a fresh process, first touched).
inline constexpr std::uint64_t kDefaultSendHighWater = 8u << 20;

// A bound or remote socket address (IPv4 or IPv6 with port).
struct SocketAddress {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;

  // "127.0.0.1:4433" or "[::1]:4433".
  std::string to_string() const {
    const std::string host = ip.to_string();
    return (ip.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

class FramedTransport {
 public:
  virtual ~FramedTransport() = default;

  virtual RuntimeTransportKind transport_kind() const = 0;
  // The strand all of this transport's work runs on, or nothing when it has none.
  virtual std::optional<WorkStrand> work_strand() const { return std::nullopt; }
  // A whole frame that is already buffered, `std::nullopt` when none is ready; never waits.
  virtual Result<std::optional<RuntimePacket>> try_read_packet() = 0;
  // The next whole frame.
  virtual Task<Result<RuntimePacket>> read_packet() = 0;
  // Queues one whole frame for sending when that needs no wait and may overlap a pending
  // `read_packet`: true when it was queued (as a completed `write_packet`), false when nothing was
  // done and `write_packet` must be used. Only on the transport's work strand.
  virtual bool try_write_packet(const RuntimePacket&) { return false; }
  // Sends one whole frame; the packet is only borrowed for the duration of the call.
  virtual Task<Result<void>> write_packet(const RuntimePacket& packet) = 0;
  // The same for a frame the caller gives up: a transport that keeps frames until the peer has them
  // may keep this one's buffers instead of copying them.
  virtual Task<Result<void>> write_packet_owned(RuntimePacket packet) {
    auto op = write_packet(packet);
    co_return co_await std::move(op);
  }
  // `write_packet_owned` for a caller that records what the write changes as the frame is handed
  // over: `handed_over` is set once the transport has taken the frame, from which point only a
  // failure the transport reports takes it back. An exception before that point means the frame was
  // not taken; after it, the call throws nothing but the abandonment of its wait. A transport
  // without a hand-over of its own counts the frame as handed over from the start.
  virtual Task<Result<void>> hand_over_packet(RuntimePacket packet, bool& handed_over) {
    handed_over = true;
    auto op = write_packet_owned(std::move(packet));
    co_return co_await std::move(op);
  }
  // try_write_packet for a frame the caller gives up; on false the packet is left as it was.
  virtual bool try_write_packet_owned(RuntimePacket& packet) { return try_write_packet(packet); }
  // Finishes the sending side and waits for the peer to have everything.
  virtual Task<Result<void>> close() = 0;
  // The peer's address, when the transport has one; fixed for the transport's life. Any thread.
  virtual std::optional<SocketAddress> peer_addr() const { return std::nullopt; }
  // How many bytes of frames this transport holds unsent before a write waits, when it has such a
  // mark. A connection over it bounds its own queue of writes by the same figure.
  virtual std::optional<std::uint64_t> send_high_water() const { return std::nullopt; }
  // Takes room for a frame of `bytes` in a bounded queue of writes, before the caller changes
  // anything for that write: a write refused for want of room is then refused before it has had
  // effects, and the write that follows is not refused for room. The next write of this transport
  // uses the room; `release_write_room` gives it back when no write follows. A transport whose
  // writes are not bounded this way always has room.
  virtual Result<void> reserve_write_room(std::size_t bytes) {
    (void)bytes;
    return {};
  }
  virtual void release_write_room() {}
  // The transport carries the server role's end of a connection: until this end has written its
  // SERVER_HELLO_ACK, the peer may send only frames the size of those that can precede a hello,
  // and a larger one fails the read before its body is held. Called before the first read. A
  // transport that cannot bound its reads this way ignores it; one that is not told keeps reading
  // frames of any size up to its own limit.
  virtual void limit_frames_until_hello() {}
};

class FramedListener {
 public:
  virtual ~FramedListener() = default;

  virtual RuntimeTransportKind transport_kind() const = 0;
  virtual Result<SocketAddress> local_addr() const = 0;
  virtual Task<Result<std::unique_ptr<FramedTransport>>> accept() = 0;
};

}  // namespace qorv::runtime
