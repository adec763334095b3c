// The server's connection task: one detached coroutine per accepted connection that serves the
// connection's control channel (session id 0) until the connection ends. It answers
// TRANSPORT_PROBE at any time, runs the hello (CLIENT_HELLO -> SERVER_HELLO_ACK) exactly once,
// and admits each SESSION_OPEN: protocol checks, the host's policy, the session registry (new ids,
// resumes, expiry, ownership), then registration with the driver, the SESSION_OPEN_ACK and the
// hand-over of the new `QorvServerSession` to `accept`.
//
// An id is reserved in the registry before the registry lock is released, so two connections are
// never granted one id. The final record and the connection's record of the id are in place before
// the SESSION_OPEN_ACK is written: a connection error or an exception (a refused allocation) before
// the write, or a write the connection reports failed, undoes the reservation (a resumed record
// goes back as it was); once the write has started the admission stands, since the client may hold
// the ack, and an exception then ends the connection as below, which releases the record for a
// resume as after any connection loss. However the task ends, its loop over, an exception or its
// coroutine destroyed unfinished, the records of the connection's live sessions are released (made
// resumable or removed), and a refused allocation ends the connection as an error does; neither
// undo nor release needs memory, so the registry is never left with a reservation or an active
// record of a connection that has gone. A connection never grants an id twice: every id it
// admitted stays taken for its lifetime, since the driver keeps dropping frames for sessions that
// ended there. The ids it admitted are kept as strided runs (one run for ids that rise at a steady
// pace) within `max_connection_session_ranges`; past it the lowest are forgotten: a client that
// asks for a forgotten id again is answered as for one never granted here, and the server never
// picks one at or below the highest forgotten id.
//
// Bounds: an open is refused (0x10007) once the connection holds `max_sessions_per_connection` live
// sessions or the server holds `max_sessions` live sessions; resumable records of ended sessions
// are bounded apart (`max_resumable_sessions`, and `max_resumable_sessions_per_address` for the
// peer address the transport reports) and never refuse an open; while `max_queued_sessions`
// admitted sessions wait for an accept, the task reads nothing more from its control channel
// (frames wait in the transport; none is dropped or refused) until an accept makes room.
// Connection-scope FLOW_UPDATE and ERROR_RECOVERABLE frames (session id 0) are checked like a
// session's decoder checks them and dropped; a malformed one ends the connection.
//
// Threading: the task runs on the run time's executor; it shares only the registry, the policy
// object and the admitted-session queue with other tasks. Errors end the task (and close the
// connection) and are reported nowhere. The task is not cancelled by anything here; closing the
// connection from the other side ends it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/async/one_shot.hpp"
#include "runtime/async/queue.hpp"
#include "runtime/multiplex.hpp"
#include "runtime/server/server_config.hpp"
#include "runtime/server/server_session.hpp"
#include "runtime/server/session_registry.hpp"

namespace qorv::runtime {

// Process-wide counter of server connections; the first connection gets 1.
extern std::atomic<std::uint64_t> NEXT_CONNECTION_NONCE;

// The session error codes of a refused SESSION_OPEN and their texts live with the records; these
// are the texts the server sends with them.
inline constexpr std::string_view kRejectProfileText = "requested profile is unsupported";
inline constexpr std::string_view kRejectSchemaText = "requested schema is unsupported";
inline constexpr std::string_view kRejectInFlightText =
    "requested in-flight limit exceeds the server limit";
// Sent with 0x10007 when an open would pass `max_sessions_per_connection` or `max_sessions`.
inline constexpr std::string_view kRejectConnectionSessionsText =
    "connection session limit reached";
inline constexpr std::string_view kRejectServerSessionsText = "server session limit reached";

// Room in the admitted-session queue: connection tasks that found it full wait here, and the
// queue's receiver wakes them when it has taken the queue below its bound. Any thread.
class AdmittedSessionRoom {
 public:
  // Meters `queue` so that taking it below `capacity` items wakes the waiters.
  static std::shared_ptr<AdmittedSessionRoom> bound(
      const async::QueueSender<QorvServerSession>& queue, std::size_t capacity);

  std::size_t capacity() const noexcept { return capacity_; }
  // Waits until `queue` holds fewer than `capacity()` sessions or its receiver is gone.
  Task<void> wait_for_room(const async::QueueSender<QorvServerSession>& queue);
  // Wakes every waiter (each checks the queue again).
  void wake_all();

  explicit AdmittedSessionRoom(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::vector<async::OneShotSender<bool>> waiters_;
};

// The detached task body. Never fails outward. Without a `room` the task never pauses (for a
// caller that drains `sessions` itself). `source_address` is the peer's address, when the
// transport knows it: the sessions admitted here keep their resumable records under it.
// `granted_ids`, when given, is the record the task keeps of the ids it admits, under that
// record's own bound, so that a caller can look at it between admissions (each is recorded before
// its session is handed to `sessions`); without it the task keeps its own, bounded by
// `config.max_connection_session_ranges`.
Task<void> serve_connection(TransportId transport_id, MultiplexedConnection connection,
                            QorvServerConfig config, std::shared_ptr<SessionRegistry> registry,
                            async::QueueSender<QorvServerSession> sessions,
                            std::shared_ptr<AdmittedSessionRoom> room = nullptr,
                            std::optional<boost::asio::ip::address> source_address = std::nullopt,
                            std::shared_ptr<GrantedSessionIds> granted_ids = nullptr);

// Answers one TRANSPORT_PROBE received on the control channel.
Task<Result<void>> respond_to_connection_probe(MultiplexedConnection& connection,
                                               const RuntimePacket& probe);

}  // namespace qorv::runtime
