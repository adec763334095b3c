// QorvClient: the client role on one connection. It owns the connection's MultiplexedConnection,
// runs the connection hello (CLIENT_HELLO / SERVER_HELLO_ACK) once, and opens or resumes sessions
// (SESSION_OPEN / SESSION_OPEN_ACK), each of which it registers with the connection driver and
// hands out as a QorvClientSession.
//
// Locks, always taken in this order and only by opens: the open lock (one open or resume at a time
// per connection, held from start to end), the hello lock (held while the hello is settled, never
// while SESSION_OPEN is written), the connection-lifecycle lock (held only to apply an
// acknowledgement or a completed close; shared with the sessions). No lock is held by a caller.
//
// Any thread of the run time may call; the client is shared by reference count and each open keeps
// it alive while it runs. An open may be abandoned at any suspension point (its caller's time-out
// cancels the awaiting coroutine). A request that was queued before the abandonment still goes
// out, and its answer still arrives: the client counts the answers owed on the connection from the
// moment a request is queued, and the next open consumes them before its own exchange. An owed
// SERVER_HELLO_ACK is validated and establishes the hello (so a connection whose hello went out
// never sends a second CLIENT_HELLO); an owed SESSION_OPEN_ACK never becomes another open's
// answer, and a session it granted is closed with SESSION_CLOSE, since nobody owns it. A frame
// taken as an answer settles its request's debt whatever its type, so a wrong answer never leaves
// a debt behind that would swallow a later open's answer.
//
// Connection-scope frames that inform rather than answer (FLOW_UPDATE, ERROR_RECOVERABLE and the
// others a client reads with session id 0) never reach the control queue: the driver keeps the
// newest of each kind as it arrives (`latest_connection_frame`), so any number of them costs
// nothing, stalls no session and is never taken for an open's answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/control.hpp"
#include "core/handshake.hpp"
#include "core/object_cache.hpp"
#include "runtime/async/async_mutex.hpp"
#include "runtime/client/client_session.hpp"
#include "runtime/client/recovery_ticket.hpp"
#include "runtime/multiplex.hpp"
#include "runtime/transport.hpp"

namespace qorv::runtime {

// The options of one session open.
struct QorvClientConfig {
  std::vector<CacheObjectKind> cache_object_kinds;  // the first open's kinds go into CLIENT_HELLO
  std::uint32_t requested_session_id = 0;           // 0: the server chooses
  std::uint32_t schema_id = 0x1001;
  std::uint32_t schema_version = 3;
  std::uint32_t open_value_16 = 500;
  std::uint32_t open_value_24 = 30000;
  std::uint32_t resume_token_capacity = 0;  // 0: no limit
  std::uint16_t profile_id = 2;
  std::uint16_t requested_in_flight_limit = 4;
  std::uint8_t session_flags = 0;  // bit 0: allow_resume
  std::uint8_t session_priority_class = 1;
  // Runs of used operation ids the session remembers, so that a submit reusing one is refused
  // before it is sent. Ids that rise at a steady pace (by one, or by a stride when sessions share
  // a counter) cost one run however many operations are submitted; ids in no order about a run
  // each. Past this bound the session forgets its oldest ids, the lowest first, and a submit
  // reusing a forgotten id is sent (the server's history decides); an id still live is always
  // refused. At most about 80 bytes a run (at least `StridedIds::kMostAddedByInsert`, 3, are
  // kept).
  std::uint32_t max_used_operation_ranges = kDefaultMaxUsedOperationRanges;
};

// The CLIENT_HELLO bitmap of cache object kinds: kind k sets bit k - 1.
Result<std::uint16_t> cache_object_bitmap(std::span<const CacheObjectKind> kinds);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

class QorvClient : public std::enable_shared_from_this<QorvClient> {
 public:
  // Prepares the connection over `transport`; sends nothing (the driver starts with the first
  // write) and cannot fail.
  static std::shared_ptr<QorvClient> from_boxed_transport(
      std::unique_ptr<FramedTransport> transport, QorvClientConfig config = {});

  Task<Result<QorvClientSession>> open_session_with(QorvClientConfig config);
  // The same open from a ticket: its session id is requested, `allow_resume` alone is set and its
  // token is sent as the resume token.
  Task<Result<QorvClientSession>> resume_session_with(QorvSessionRecoveryTicket ticket,
                                                      QorvClientConfig config);

  const QorvClientConfig& config() const noexcept { return config_; }
  // The newest connection-scope frame of `type` the server sent, as it arrived. Any thread.
  std::optional<RuntimePacket> latest_connection_frame(MessageType type) const {
    return connection_.connection_scope().latest(type);
  }
  // How many connection-scope frames the server has sent.
  std::uint64_t connection_frames_received() const {
    return connection_.connection_scope().received();
  }
  // The newest connection-scope FLOW_UPDATE: nothing before the first; its record, or the reason
  // it is malformed. Any thread.
  std::optional<Result<FlowUpdateMetadata>> latest_connection_flow_update() const;
  // Snapshots, each under its lock.
  Task<bool> hello_established();
  Task<ConnectionLifecycle> lifecycle_snapshot();

 private:
  // The open both public opens share: a fresh session, or a resumed one from `ticket`.
  Task<Result<QorvClientSession>> open_session_inner(
      QorvClientConfig config, std::optional<QorvSessionRecoveryTicket> ticket);
  // The hello half of an open; the caller holds the open lock.
  Task<Result<void>> ensure_hello(const QorvClientConfig& config);

  QorvClient(std::unique_ptr<FramedTransport> transport, QorvClientConfig config);

  // Queues `packet` and counts the answer it is owed in `owed` from the moment it is queued; a
  // write the driver reports failed owes nothing.
  Task<Result<void>> write_answered(RuntimePacket packet, std::uint32_t& owed);
  // The next control frame, each an answer to the oldest request still owed one.
  Task<Result<RuntimePacket>> read_answer();
  // Consumes the answers owed to abandoned requests; the caller holds the open and hello locks.
  Task<Result<void>> settle_owed_answers();
  // Sends SESSION_CLOSE for the session an owed SESSION_OPEN_ACK granted, which nobody owns.
  Task<Result<void>> close_unowned_session(const RuntimePacket& frame);
  static Result<void> accept_hello_ack(const RuntimePacket& frame, const ClientHelloMetadata& sent);

  QorvClientConfig config_;
  MultiplexedConnection connection_;
  // The connection's session lifecycle record, shared with its sessions. It holds entries for the
  // live sessions only; a closed session's id is kept in a record of strided runs (one run for ids
  // the server grants at a steady pace) and only the lowest closed ids are forgotten, past
  // `ConnectionLifecycle::kDefaultMaxClosedRuns` runs, so the record does not grow with every
  // session the connection ever had.
  std::shared_ptr<ClientConnectionLifecycle> lifecycle_;

  async::AsyncMutex open_lock_;
  // Guarded by the open lock: the answers owed to requests whose caller gave up, and the
  // CLIENT_HELLO an owed SERVER_HELLO_ACK answers.
  std::uint32_t owed_hello_acks_ = 0;
  std::uint32_t owed_open_acks_ = 0;
  ClientHelloMetadata owed_hello_;

  async::AsyncMutex hello_lock_;
  // Guarded by the hello lock.
  bool hello_established_ = false;
  ClientHelloMetadata hello_sent_;
};

}  // namespace qorv::runtime
