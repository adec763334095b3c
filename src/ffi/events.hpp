// Event delivery of the C interface: the 164-byte event record built for every event a session
// hands to its host (a frame its peer sent, or an operation lifecycle change the role made), the
// operation handles found, made and freed as events are delivered, and the waits that deliver them
// (`qorv_client_await_events`, `qorv_server_await_events`, `qorv_client_await_event`).
//
// Threads: the waits run on host threads and block them; each event is taken from the session on
// the calling thread under the session's asynchronous lock (a wait with nothing ready parks the
// thread until the session's connection delivers a frame, see caller_loop.hpp), and its record is
// built there under the handle-store lock. Waits on different sessions run in parallel; a second
// wait on one session queues behind the first.
//
// Cancellation: a wait that times out or whose caller gives up loses nothing: an event taken from
// the session after the caller stopped waiting is kept in the session cell and handed to the next
// wait before anything newer.
#pragma once

#include <cstdint>
#include <memory>

#include "core/operation_state.hpp"
#include "ffi/handle_store.hpp"
#include "ffi/status.hpp"
#include "ffi/transport_runtime.hpp"
#include "qorv/qorv.h"
#include "runtime/events.hpp"
#include "runtime/server/server_session.hpp"

namespace qorv::ffi {

// The event kind of a frame's message type.
std::uint32_t event_kind_for(std::uint8_t message_type) noexcept;

// The operation id an event names: the record's `operation_id` for the record types that carry
// one (FRAME_SUBMIT, the control records, OBJECT_REF, OBJECT_RELEASE), else 0.
std::uint64_t event_operation_id(const runtime::QorvRuntimeEventMetadata& metadata) noexcept;

// The record of one packet event of a `role` session. `session` is the handle as the host passed
// it to the wait, `connection` the connection handle stored with the session. On the server a
// FRAME_SUBMIT makes a new operation handle owning a `QorvServerOperation` that keeps the
// submit's ids and context only (its record and body go to the host in the payload buffer); on the
// client a RESULT_PUSH, RESULT_DROP or RESULT_DROP_REASON frees the operation handle it resolves
// to. Locks the store.
Mapped<QorvEventRecord> build_packet_record(QorvFfiRole role, runtime::QorvRuntimeEvent event,
                                            const QorvHandle& session,
                                            const QorvHandle& connection);

// The record of one operation lifecycle event; its payload is a one-byte buffer holding the
// operation's state code. A server operation's handle is freed here when its terminal reply was
// already recorded (the record then carries an all-zero operation handle). Locks the store.
Mapped<QorvEventRecord> build_lifecycle_record(const QorvHandle& session,
                                               const QorvHandle& connection,
                                               std::uint64_t operation_id, OperationState state);

// The bodies of the three wait exports.
QorvFfiStatus await_events(QorvFfiRole role, const QorvAwaitEventsRequest& request,
                           QorvEventRecord* events, std::uint32_t capacity, std::uint32_t* count);
QorvFfiStatus client_await_event(const QorvHandle& session, QorvAwaitEventResult* out);

}  // namespace qorv::ffi
