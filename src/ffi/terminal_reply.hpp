// The one road of a server operation's terminal reply (a RESULT_PUSH, or a RESULT_DROP_REASON
// naming the operation) through the C interface: `qorv_server_send_result`,
// `qorv_server_drop_stale_result` and a RESULT_DROP_REASON through `qorv_runtime_frame_send` on an
// operation handle all send theirs here.
//
// An operation gets at most one terminal reply. Under the session's lock the send first checks that
// its handle still resolves and carries no recorded reply (all terminal sends of a session hold
// that lock, so no other reply can slip in between), then sends, and records the reply in the
// handle store as soon as its frame was queued: on success, when the call failed after queuing (an
// expired operation's own drop), and when the caller's wait was abandoned after queuing (the frame
// goes out regardless). A handle whose reply is recorded is freed once its lifecycle event has also
// been delivered; until then it refuses every further terminal reply.
//
// Threads: a host thread, through `run_on_session`. The store lock is taken briefly inside the
// session's lock (for the check and the record), never across a wait.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "ffi/handle_store.hpp"
#include "ffi/role_objects.hpp"
#include "ffi/status.hpp"
#include "qorv/qorv.h"

namespace qorv::ffi {

// What a terminal send learns while it runs. It lives in the send's own coroutine frame, so a send
// its caller abandoned still writes into live memory.
struct TerminalSendReport {
  bool frame_queued = false;  // the frame reached the connection's queue: it goes out
  bool expired = false;       // a result found its operation expired (see the session's sender)
};

namespace detail {

// How the locked part of a terminal send ended, when it did not fail.
enum class TerminalSendEnd : std::uint8_t {
  sent,             // the reply went out and is recorded
  expired,          // the operation had expired and no drop was written: nothing is recorded
  expired_dropped,  // the operation had expired and the library's drop was queued: recorded
  already_replied,  // the handle is gone or already carries a reply: nothing was sent
};

// The status of an expired operation's failed result: the transition error's code and family,
// with the detail that tells whether the library's drop is on its way.
inline QorvFfiStatus expired_result_status(bool dropped) noexcept {
  QorvFfiStatus status = from_core_error(QorvError::invalid_operation_transition(
      OperationState::Superseded, OperationState::Completed));
  status.detail = dropped ? QORV_DETAIL_RESULT_EXPIRED_DROPPED : QORV_DETAIL_RESULT_EXPIRED;
  return status;
}

}  // namespace detail

// Runs `send(session, report)` (a coroutine yielding Result<void>) under the lock of `cell`, the
// session `owner` names, as the terminal reply of `operation`, with `timeout_ms` as for
// `run_on_session`. Success, {2,5,0,3} when the handle no longer takes a reply (nothing is sent),
// {4,5,0,QORV_DETAIL_RESULT_EXPIRED(_DROPPED)} for an expired operation's result, or the send's
// failure.
template <class Send>
QorvFfiStatus send_terminal_reply(std::shared_ptr<ServerSessionCell> cell, const QorvHandle& owner,
                                  const QorvHandle& operation, Send send,
                                  std::uint32_t timeout_ms) {
  using End = detail::TerminalSendEnd;
  auto body = [owner, operation, send = std::move(send)](
                  ServerSessionCell& c) mutable -> runtime::Task<runtime::Result<End>> {
    if (!handle_store()->awaits_terminal_reply(operation)) co_return End::already_replied;
    TerminalSendReport report;
    runtime::Result<void> sent;
    // A handle another thread swept meanwhile leaves nothing to record.
    const auto record = [&] { handle_store()->record_terminal_operation_reply(owner, operation); };
    try {
      sent = co_await send(c.session, report);
    } catch (...) {
      if (report.frame_queued) record();
      throw;
    }
    if (sent || report.frame_queued) record();
    if (report.expired) co_return report.frame_queued ? End::expired_dropped : End::expired;
    if (!sent) co_return unexpected(std::move(sent).error());
    co_return End::sent;
  };
  auto ended = run_on_session(std::move(cell), std::move(body), timeout_ms);
  if (!ended) return ended.error();
  switch (*ended) {
    case End::sent:
      return status_ok();
    case End::expired:
      return detail::expired_result_status(false);
    case End::expired_dropped:
      return detail::expired_result_status(true);
    case End::already_replied:
      break;
  }
  return handle_status(QORV_HANDLE_OPERATION);
}

}  // namespace qorv::ffi
