// The server's connection task: one detached coroutine per accepted connection that serves the
// connection's control channel (session id 0) until the connection ends. It answers
// TRANSPORT_PROBE at any time, runs the hello (CLIENT_HELLO -> SERVER_HELLO_ACK) exactly once,
// and admits each SESSION_OPEN: protocol checks, the host's policy, the session registry (new ids,
// resumes, expiry, ownership), then registration with the driver, the SESSION_OPEN_ACK and the
// hand-over of the new `QorvServerSession` to `accept`.
//
// An id is reserved in the registry before the registry lock is released, so two connections are
// never granted one id; a connection error between the reservation and the final record undoes
// it. A connection never grants an id twice: every id it admitted stays taken for its lifetime,
// since the driver keeps dropping frames for sessions that ended there.
//
// Threading: the task runs on the run time's executor; it shares only the registry, the policy
// object and the admitted-session queue with other tasks. Errors end the task (and close the
// connection) and are reported nowhere. The task is not cancelled by anything here; closing the
// connection from the other side ends it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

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

// The detached task body. Never fails outward.
Task<void> serve_connection(TransportId transport_id, MultiplexedConnection connection,
                            QorvServerConfig config, std::shared_ptr<SessionRegistry> registry,
                            async::QueueSender<QorvServerSession> sessions);

// Answers one TRANSPORT_PROBE received on the control channel.
Task<Result<void>> respond_to_connection_probe(MultiplexedConnection& connection,
                                               const RuntimePacket& probe);

}  // namespace qorv::runtime
