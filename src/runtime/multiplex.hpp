// The multiplexed connection: one framed transport shared by many sessions, served by one driver
// task that alone reads from and writes to the transport.
//
// `MultiplexedConnection` owns the transport until its driver starts (on the first write, control
// read, registration or close) and is the front door to the driver's command queue; copies share
// one connection. Each registered session gets a `MultiplexedSessionTransport`, a FramedTransport
// over the command queue and the session's own event queue. The driver routes frames with session
// id 0 (and SESSION_OPEN_ACKs for unregistered ids) to the control queue, frames of a registered
// session to its queue, holds frames for ids announced by a SESSION_OPEN_ACK until they register,
// drops without a word frames for ids that were registered and later unregistered (the peer may
// send for a session before it learns that this side ended it; a frame for an id never seen still
// fails the connection), and turns every transport failure into one `DriverFailure` that every
// waiter sees. Writes reach
// the transport in the order their commands were queued; one that must wait for the peer to grant
// room does not stop the driver from reading (two peers writing large frames at each other would
// otherwise both wait for ever), and a close waits until the writes before it are done.
//
// On a client, connection-scope frames that are not answers skip the control queue: see
// ConnectionScopeFrames.
//
// Back-pressure: the driver stops reading from the transport while any session queue or the
// control queue holds more than 4,096 frames or 8,388,608 bytes (a frame counts 40 + metadata +
// body bytes), and reads again once that queue's reader has drained it back within both limits;
// the transport's flow control then holds the peer back, and nothing is lost. Frames held for
// announced ids are capped at the same figures across all ids together, as well as per id. So one
// session (or the control queue) left unread stalls its whole connection: every session on it
// waits (its frames queued behind wait, they do not fail) until that reader catches up.
//
// Write lane: the frames handed to the driver for writing and not yet taken by the transport (in
// the command queue, or waiting while the transport is above its own send high-water mark) are
// bounded in bytes by the lane's high-water mark, by default the transport's. A session write that
// would lift them past the mark is refused at once with `write_lane_full_error()`, queueing
// nothing, so a peer that stops reading cannot make this side hold writes without bound (callers
// that give up on their writes would otherwise leave them queued for ever). An empty lane takes a
// frame of any size, so a frame larger than the mark can still be written. `reserve_write_room`
// takes the room before a caller records anything for its write. Two kinds of writes are counted
// but never refused, as refusing them would break more than waiting costs: the connection's own
// (hello, opens and their acknowledgements, probe answers), each awaited by the one task that runs
// the control exchange, which a refusal would end (on a server, with the connection); and the
// frames that end a session (SESSION_CLOSE, SESSION_CLOSE_ACK), one per close, which a refusal
// would leave half done.
//
// Memory: the driver's records (the registered sessions, the announced ids and the frames held
// for them, the retired ids) live and die with its connection. A step of the driver's loop that
// throws for want of memory ends the driver, and they go with the transport, which is dropped
// unclosed; every waiter learns it from its queue ending or its reply being dropped, as when the
// connection fails. So those records promise nothing more on a throw, except where said below. A
// step of the write lane's writer that finds no memory fails the lane as a failed write does: the
// connection ends with the failure "out of memory", which every waiter sees.
//
// Only acknowledgements that may come from the legitimate sender announce an id: the driver of a
// client announces the ids of SESSION_OPEN_ACKs it reads and writes; the driver of a server only
// those it writes, so a client cannot make a server hold frames for invented ids.
//
// The driver's states and their transitions ("dropped" = the transport is let go unclosed; a write
// in flight is one the transport has taken on but not finished):
//
//   from              event                                          to
//   serving           read error, frame for a never-seen id          failed (recorded, broadcast)
//   serving           Close, end of the command queue, control       closing (no more commands;
//                     frame with no reader and no session            reads go on)
//   closing           every write taken on is done                   ended (transport closed,
//                                                                    Close answered)
//   closing           read error                                     ended: after a Close as
//                                                                    from failed; else once the
//                                                                    writes are done (closed)
//   serving, closing  write fails                                    ended (broadcast, dropped)
//   serving, closing  held frames over their limit                   ended (broadcast, dropped)
//   failed            Close                                          ended (answered with the
//                                                                    failure, dropped)
//   failed            end of the command queue                       ended once writes are done
//                                                                    (transport closed)
//
// Ending on a failure with a write in flight answers that write with the failure and drops the
// transport at once, which cuts the write short: it never reports success for data that may not
// reach the peer, and the peer cannot go on reading from a connection this side has given up.
//
// Threading: every object here may be used from any thread of the run time; operations are
// coroutines. `read_control_packet` and a session's `read_packet` may be abandoned through the
// awaiting coroutine's cancellation slot and lose nothing; one session read waits at a time (an
// overlapping one fails with RuntimeError::Internal and leaves the waiting one undisturbed);
// writes, registrations and closes are meant to be awaited to the end (an abandoned one still
// reaches the driver, and its answer is discarded).
//
// In place on the driver's strand: a session read that waits on the driver's strand is handed its
// frame by the driver at once, the session's code running inside the driver's turn until it waits
// again (a read from a plain executor of the same io_context that cannot be abandoned waits there
// too; a read from any other executor, a strand of its own say, resumes on that executor). A
// session write made on the driver's strand is taken by the driver without the command queue when
// no command waits before it, and behind the writes already taken otherwise; order, limits and
// failures are as for a queued write. So is one made on a thread outside the run time (a host's
// blocking call) while the driver's strand is idle and built for caller turns
// (runtime/async/caller_turn.hpp): the caller holds the strand for the hand-over alone, and the
// transport sends the frame from the caller's thread; when the strand is busy the write goes
// through the command queue as before.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/expected.hpp"
#include "runtime/async/async_mutex.hpp"
#include "runtime/async/one_shot.hpp"
#include "runtime/async/queue.hpp"
#include "runtime/packet.hpp"
#include "runtime/runtime_error.hpp"
#include "runtime/transport.hpp"

namespace qorv::runtime {

// Which role the local end of a connection plays.
enum class ConnectionSide : std::uint8_t { Client, Server };

// Settings of a connection's driver.
struct DriverSettings {
  // The write lane's high-water mark in bytes; unset: the transport's send high-water mark, or
  // kDefaultSendHighWater for a transport that names none.
  std::optional<std::uint64_t> write_high_water;
};

// The error of a session write refused because the write lane is past its high-water mark.
RuntimeError write_lane_full_error();

// The bytes of the frames in a connection's write lane, shared by the connection, its session
// transports and the driver's commands. Any thread.
class WriteLaneBudget {
 public:
  explicit WriteLaneBudget(std::uint64_t high_water) noexcept : high_water_(high_water) {}

  // Counts `bytes` when the lane is empty or stays within the mark with them; otherwise counts
  // nothing and returns false.
  bool try_take(std::uint64_t bytes) noexcept;
  // Counts `bytes` without a check.
  void take(std::uint64_t bytes) noexcept { queued_.fetch_add(bytes, std::memory_order_relaxed); }
  void give_back(std::uint64_t bytes) noexcept {
    queued_.fetch_sub(bytes, std::memory_order_relaxed);
  }

  std::uint64_t queued_bytes() const noexcept { return queued_.load(std::memory_order_relaxed); }
  std::uint64_t high_water() const noexcept { return high_water_; }

 private:
  const std::uint64_t high_water_;
  std::atomic<std::uint64_t> queued_{0};
};

// One write's share of the lane, given back when the write is done with wherever that happens:
// taken by the transport, answered with a failure, or dropped with a queue the driver let go of.
class WriteLaneTicket {
 public:
  WriteLaneTicket() = default;
  // Takes over `bytes` already counted in `budget`.
  WriteLaneTicket(std::shared_ptr<WriteLaneBudget> budget, std::uint64_t bytes) noexcept
      : budget_(std::move(budget)), bytes_(bytes) {}
  WriteLaneTicket(WriteLaneTicket&& other) noexcept
      : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
  WriteLaneTicket& operator=(WriteLaneTicket&& other) noexcept {
    if (this != &other) {
      reset();
      budget_ = std::move(other.budget_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~WriteLaneTicket() { reset(); }

  // Counts `bytes` in place of what the ticket held (without a check).
  void resize(std::uint64_t bytes) noexcept {
    if (!budget_) return;
    if (bytes > bytes_) budget_->take(bytes - bytes_);
    if (bytes < bytes_) budget_->give_back(bytes_ - bytes);
    bytes_ = bytes;
  }
  void reset() noexcept {
    if (budget_ && bytes_ != 0) budget_->give_back(bytes_);
    budget_.reset();
    bytes_ = 0;
  }
  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  std::shared_ptr<WriteLaneBudget> budget_;
  std::uint64_t bytes_ = 0;
};

// One failure of the connection, as every waiter sees it.
struct DriverFailure {
  std::string message;
  RuntimeTransportKind transport_kind = RuntimeTransportKind::Quic;

  // The display text of `error` becomes the message.
  static DriverFailure from_error(RuntimeTransportKind kind, const RuntimeError& error);
  // RuntimeError::TransportClosed with this kind and message.
  RuntimeError to_error() const;

  friend bool operator==(const DriverFailure&, const DriverFailure&) = default;
};

// What the driver puts in the control queue and in a session's event queue.
using DriverEvent = std::variant<RuntimePacket, DriverFailure>;
// The driver's answer to a Write, Register or Close.
using DriverReply = expected<void, DriverFailure>;

struct DriverCommand {
  struct Write {
    RuntimePacket packet;
    async::OneShotSender<DriverReply> reply;
    // The frame's bytes in the write lane; given back when the write is done with.
    WriteLaneTicket ticket = {};
  };
  struct Register {
    std::uint32_t session_id = 0;
    async::QueueSender<DriverEvent> events;
    async::OneShotSender<DriverReply> reply;
  };
  struct Unregister {
    std::uint32_t session_id = 0;
  };
  struct Close {
    async::OneShotSender<DriverReply> reply;
  };

  std::variant<Write, Register, Unregister, Close> op;
};

// The driver's entrance for writes made on its strand: such a write skips the command queue and the
// driver's wake-up. `strand` is set once before the driver starts and read-only afterwards; `write`
// is touched on that strand only.
struct DriverDoor {
  std::optional<WorkStrand> strand;
  // `strand` as the executor a waiting read resumes on, made once: turning the strand into an
  // any_io_executor allocates, and every read would otherwise pay for it.
  std::optional<boost::asio::any_io_executor> strand_executor;
  // Set while the driver takes writes this way: takes the write (its reply comes as for a queued
  // Write, at once when the transport took the frame without waiting) and returns true; or leaves
  // it as it was and returns false when it must be queued (commands are waiting, or the driver is
  // closing, has failed or has ended).
  std::function<bool(DriverCommand::Write&)> write;
};

// The frame count at which a queue stops the driver reading (see Back-pressure above), and the
// cap on frames held for announced ids. Builds that must reach a full queue cheaply (the role fuzz
// targets, which would otherwise send thousands of frames to fill one) define it smaller; every
// other build keeps 4,096.
#ifndef QORV_QUEUED_FRAME_LIMIT
#define QORV_QUEUED_FRAME_LIMIT 4096
#endif

// Frames held for one session that was announced but has not registered yet.
class PendingSessionPackets {
 public:
  static constexpr std::size_t kMaxPackets = QORV_QUEUED_FRAME_LIMIT;
  static constexpr std::uint32_t kMaxBytes = 8'388'608;

  // Appends the frame (counted as 40 + metadata + body bytes, in 32 bits), or refuses it with the
  // failure text; a refused frame is not kept and the count is unchanged, as when the call throws
  // for want of memory.
  expected<void, std::string_view> push(RuntimePacket packet);
  // Everything held, in arrival order; the count is not lowered (the queue is only emptied whole).
  std::deque<RuntimePacket> take() { return std::move(packets_); }

  std::size_t size() const noexcept { return packets_.size(); }
  std::uint32_t byte_count() const noexcept { return bytes_; }

 private:
  std::deque<RuntimePacket> packets_;
  std::uint32_t bytes_ = 0;
};

// The session ids that were registered on a connection and later unregistered, so that frames the
// peer sent before it learnt of the end can be dropped quietly instead of failing the connection.
// Bounded: once `kMaxRemembered` ids are remembered, the oldest is forgotten first.
class RetiredSessionIds {
 public:
  static constexpr std::size_t kMaxRemembered = 4096;

  // Remembers `id` as the newest retired id; changes nothing when it throws for want of memory.
  void remember(std::uint32_t id);
  // Forgets `id` (it was registered again).
  void forget(std::uint32_t id);
  bool contains(std::uint32_t id) const { return ids_.contains(id); }
  std::size_t size() const noexcept { return ids_.size(); }
  // The remembered ids in the order they go, the oldest first.
  const std::deque<std::uint32_t>& oldest_first() const noexcept { return order_; }

 private:
  std::deque<std::uint32_t> order_;  // oldest first
  std::set<std::uint32_t> ids_;
};

// The newest frame of each connection-scope kind the server sent a client: the frames a client
// reads with session id 0 that inform rather than answer (FLOW_UPDATE, BACKPRESSURE, CREDIT_UPDATE,
// CAPABILITY_NEGOTIATION, DEGRADE_PROFILE, ROUTE_HINT, EXECUTION_HINT, TRACE_CONTEXT,
// ERROR_RECOVERABLE, RETRY_AFTER). The server may send them at any time and in any number, while
// the client reads its control queue only during opens: queued there they would fill it and stall
// every session on the connection, or be taken for an open's answer. So the client's driver hands
// each one here as it arrives, replacing the one of its type before. Any thread.
class ConnectionScopeFrames {
 public:
  // Whether a client keeps frames of `type` with session id 0 here: the messages its decoder
  // admits at the connection's scope (see `connection_scope` in the message table).
  static bool holds(MessageType type) noexcept;

  void keep(RuntimePacket packet);
  // The newest frame of `type` kept, if any.
  std::optional<RuntimePacket> latest(MessageType type) const;
  // How many have arrived in all.
  std::uint64_t received() const;

 private:
  mutable std::mutex mutex_;
  std::map<MessageType, RuntimePacket> latest_;
  std::uint64_t received_ = 0;
};

// What the driver task takes with it when it starts.
struct DriverStart {
  std::unique_ptr<FramedTransport> transport;
  async::QueueReceiver<DriverCommand> commands;
  async::QueueSender<DriverEvent> control;
  RuntimeTransportKind transport_kind = RuntimeTransportKind::Quic;
  ConnectionSide side = ConnectionSide::Client;
  // Given the driver's strand when it starts.
  std::shared_ptr<DriverDoor> door = std::make_shared<DriverDoor>();
  // Where a client's driver keeps connection-scope frames instead of the control queue.
  std::shared_ptr<ConnectionScopeFrames> connection_scope =
      std::make_shared<ConnectionScopeFrames>();
};

// The connection driver: the only code that touches the transport once it runs. Starts the driver
// on the transport's work strand, or else on a strand of its own made from the caller's executor,
// and returns; the driver runs until one of its end conditions.
Task<void> run_driver(DriverStart start);

class MultiplexedSessionTransport;

class MultiplexedConnection {
 public:
  // Takes the transport and prepares the queues; starts nothing, sends nothing, cannot fail.
  MultiplexedConnection(std::unique_ptr<FramedTransport> transport, ConnectionSide side,
                        DriverSettings settings = {});
  static MultiplexedConnection start(std::unique_ptr<FramedTransport> transport,
                                     ConnectionSide side, DriverSettings settings = {}) {
    return MultiplexedConnection(std::move(transport), side, settings);
  }

  RuntimeTransportKind transport_kind() const noexcept { return transport_kind_; }
  ConnectionSide side() const noexcept { return side_; }
  // The bytes now in the write lane, and its high-water mark.
  std::uint64_t queued_write_bytes() const noexcept { return lane_budget_->queued_bytes(); }
  std::uint64_t write_high_water() const noexcept { return lane_budget_->high_water(); }

  // Spawns the driver on the caller's executor unless it already runs (exactly once).
  Task<void> ensure_started();
  // Queues the frame behind earlier commands and waits until it is written (or refused).
  Task<Result<void>> write_packet(RuntimePacket packet);
  // The next control frame; one control read at a time, the others wait their turn.
  Task<Result<RuntimePacket>> read_control_packet();
  // Registers `session_id` with the driver; frames held for it come first on the new transport.
  // A call that fails, throws or is abandoned once its command is queued may leave the id
  // registered with no reader: its frames are dropped (those held for it included), and the next
  // registration of the id replaces it.
  Task<Result<std::unique_ptr<MultiplexedSessionTransport>>> register_session(
      std::uint32_t session_id);
  // Closes the transport and ends the driver (used by the server's connection task).
  Task<Result<void>> close();
  // On a client's connection: the connection-scope frames the server sent (they never reach the
  // control queue there).
  const ConnectionScopeFrames& connection_scope() const noexcept { return *connection_scope_; }

 private:
  struct ControlSlot {
    async::AsyncMutex mutex;
    async::QueueReceiver<DriverEvent> receiver;
  };
  struct StartSlot {
    async::AsyncMutex mutex;
    std::optional<DriverStart> start;
    std::atomic<bool> started{false};
  };

  RuntimeError closed_error(std::string_view text) const;

  std::shared_ptr<ControlSlot> control_;
  std::shared_ptr<StartSlot> start_;
  std::shared_ptr<DriverDoor> door_;
  std::shared_ptr<WriteLaneBudget> lane_budget_;
  std::shared_ptr<ConnectionScopeFrames> connection_scope_;
  async::QueueSender<DriverCommand> commands_;
  RuntimeTransportKind transport_kind_;
  ConnectionSide side_;
};

class MultiplexedSessionTransport final : public FramedTransport {
 public:
  MultiplexedSessionTransport(std::uint32_t session_id, async::QueueSender<DriverCommand> commands,
                              async::QueueReceiver<DriverEvent> events,
                              RuntimeTransportKind transport_kind,
                              std::shared_ptr<DriverDoor> door = nullptr,
                              std::shared_ptr<WriteLaneBudget> lane_budget = nullptr);
  // Unregisters the session unless it was closed.
  ~MultiplexedSessionTransport() override;
  MultiplexedSessionTransport(const MultiplexedSessionTransport&) = delete;
  MultiplexedSessionTransport& operator=(const MultiplexedSessionTransport&) = delete;

  std::uint32_t session_id() const noexcept { return session_id_; }

  RuntimeTransportKind transport_kind() const override { return transport_kind_; }
  Result<std::optional<RuntimePacket>> try_read_packet() override;
  Task<Result<RuntimePacket>> read_packet() override;
  Task<Result<void>> write_packet(const RuntimePacket& packet) override;
  // The frame goes to the driver as it is, without a copy.
  Task<Result<void>> write_packet_owned(RuntimePacket packet) override {
    return write(std::move(packet), nullptr);
  }
  // Handed over once its command is queued (or the driver took it in place). Everything the write
  // needs is made before that point; after it, a wait for the driver's answer that cannot be set
  // up for want of memory is not a failure of the write: the frame counts as written, and a
  // failure of the connection reaches the session through its next read.
  Task<Result<void>> hand_over_packet(RuntimePacket packet, bool& handed_over) override {
    return write(std::move(packet), &handed_over);
  }
  // Unregisters the session (once); the shared connection stays open. Always succeeds.
  Task<Result<void>> close() override;
  std::optional<std::uint64_t> send_high_water() const override;
  // Room in the connection's write lane for the next write (see the write lane above); refused
  // with `write_lane_full_error()`. Room taken earlier and not used yet is given back first.
  Result<void> reserve_write_room(std::size_t bytes) override;
  void release_write_room() override { reserved_.reset(); }

  // The bytes now in the connection's write lane (0 without a lane).
  std::uint64_t queued_write_bytes() const noexcept {
    return lane_budget_ ? lane_budget_->queued_bytes() : 0;
  }

 private:
  Task<Result<void>> write(RuntimePacket packet, bool* handed_over);
  Result<RuntimePacket> from_event(DriverEvent event) const;
  // Hands `write` to the driver without the command queue when that can be done at once: on the
  // driver's strand, or from outside the run time while the strand is idle (a caller turn).
  bool write_through_door(DriverCommand::Write& write);
  RuntimeError closed_error(std::string_view text) const;
  void unregister();

  std::uint32_t session_id_;
  async::QueueSender<DriverCommand> commands_;
  async::QueueReceiver<DriverEvent> events_;
  RuntimeTransportKind transport_kind_;
  std::shared_ptr<DriverDoor> door_;
  std::shared_ptr<WriteLaneBudget> lane_budget_;
  // Room taken by `reserve_write_room` for the next write.
  std::optional<WriteLaneTicket> reserved_;
  std::atomic<bool> closed_{false};
};

}  // namespace qorv::runtime
