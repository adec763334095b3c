// ConnectionLifecycle: which sessions exist on one connection and where each stands between its
// SESSION_OPEN_ACK and the end of its SESSION_CLOSE.
//
// It applies SESSION_OPEN_ACK, SESSION_CLOSE and SESSION_CLOSE_ACK records and checks the routing
// of FLOW_UPDATE records against the session table, reporting every violation as a `QorvError`.
// A call that fails, or throws for want of memory, changes nothing.
//
// The two maps hold live sessions only (open or closing). A session that reaches Closed leaves
// both, and its id goes into a record of closed ids kept as strided runs: ids granted at any
// steady pace (1, 2, 3... or 3, 6, 9...) cost one run however many sessions closed, so a
// connection that opens and closes sessions for weeks holds what it held after the first few. A
// closed id is answered as before: it cannot be opened again (SessionAlreadyExists), closing it
// is SessionNotOpen, a FLOW_UPDATE for it names an unknown session, and `state_of` reports it
// Closed. What a closed session's entry held besides (status code, highest operation id...) is
// not kept.
//
// Scattered ids cost up to a run each, so the runs of closed ids are bounded
// (`max_closed_runs`): past the bound the lowest closed ids are forgotten first, and a forgotten
// id is answered as one never seen (a peer that grants it again opens a new session).
//
// A plain value without I/O or locking; the owner serialises access (the client under its
// connection-lifecycle lock, the server per admitted session). Any thread, one at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "core/control.hpp"
#include "core/error.hpp"
#include "core/expected.hpp"
#include "core/handshake.hpp"
#include "core/header.hpp"
#include "core/strided_runs.hpp"

namespace qorv {

enum class SessionLifecycleState : std::uint8_t {
  Open = 0,
  OpenResumed = 1,
  Closing = 2,
  ClosePending = 3,
  Closed = 4,
};

std::string_view session_lifecycle_state_name(SessionLifecycleState state) noexcept;

constexpr bool is_session_open(SessionLifecycleState s) noexcept {
  return s == SessionLifecycleState::Open || s == SessionLifecycleState::OpenResumed;
}
constexpr bool is_session_closing(SessionLifecycleState s) noexcept {
  return s == SessionLifecycleState::Closing || s == SessionLifecycleState::ClosePending;
}

// One session's entry, copied from its SESSION_OPEN_ACK unless noted.
struct SessionLifecycle {
  std::uint64_t highest_operation_id = 0;  // from the last SESSION_CLOSE / SESSION_CLOSE_ACK
  std::uint32_t session_id = 0;
  std::uint32_t schema_id = 0;
  std::uint32_t schema_version = 0;
  std::uint32_t open_ack_value_44 = 0;
  // The ack's session_error_code when opened; then the last close's close_value_16 or the last
  // close ack's close_ack_value_12.
  std::uint32_t status_code = 0;
  std::uint16_t profile_id = 0;
  std::uint16_t max_in_flight = 0;
  SessionLifecycleState state = SessionLifecycleState::Open;
  std::uint8_t session_priority_class = 0;

  friend bool operator==(const SessionLifecycle&, const SessionLifecycle&) = default;
};

class ConnectionLifecycle {
 public:
  using Check = expected<void, QorvError>;

  // The runs of closed ids a lifecycle remembers unless told otherwise.
  static constexpr std::size_t kDefaultMaxClosedRuns = 4096;
  // No bound is set below what one close may add, so the id just closed always has room.
  static constexpr std::size_t kLeastMaxClosedRuns = StridedIds::kMostAddedByInsert;

  ConnectionLifecycle() = default;
  // A lifecycle remembering at most `max_closed_runs` runs of closed ids (taken as at least
  // `kLeastMaxClosedRuns`).
  explicit ConnectionLifecycle(std::size_t max_closed_runs) noexcept
      : max_closed_runs_(std::max(max_closed_runs, kLeastMaxClosedRuns)) {}

  // Records a parsed SESSION_OPEN_ACK: an accepted one (status 0 or 3) installs its session; a
  // rejected one (1 or 2) must carry session id 0 and changes nothing; any other status is refused.
  Check apply_session_open_ack(const SessionOpenAckMetadata& ack);
  // Records an outgoing or incoming SESSION_CLOSE for an open session.
  Check begin_session_close(const CommonHeader& header, const SessionCloseMetadata& close);
  // Records a SESSION_CLOSE_ACK; status 0 -> Closing, 1 -> ClosePending, 2 -> Closed, 3 -> back to
  // the state the session was opened in. No SESSION_CLOSE needs to precede it. A session that
  // becomes Closed leaves the maps for the record of closed ids.
  Check apply_session_close_ack(const CommonHeader& header, const SessionCloseAckMetadata& ack);
  // Checks a FLOW_UPDATE's scope fields against its header and the session table; changes nothing.
  Check validate_flow_update(const CommonHeader& header, const FlowUpdateMetadata& flow) const;

  // The live sessions (open or closing) and the states they were opened in.
  const std::map<std::uint32_t, SessionLifecycle>& sessions() const noexcept { return sessions_; }
  const std::map<std::uint32_t, SessionLifecycleState>& opened_states() const noexcept {
    return opened_states_;
  }
  // A live session's entry; none for a closed or unknown id.
  const SessionLifecycle* session(std::uint32_t session_id) const;
  // A live session's state, Closed for a remembered closed id, none for an id never seen (or
  // forgotten).
  std::optional<SessionLifecycleState> state_of(std::uint32_t session_id) const;
  // Whether `session_id` is remembered as closed.
  bool is_closed(std::uint32_t session_id) const { return closed_ids_.contains(session_id); }
  // The remembered closed ids, and the most runs they may take.
  const StridedIds& closed_ids() const noexcept { return closed_ids_; }
  std::size_t max_closed_runs() const noexcept { return max_closed_runs_; }

  // While closed, every call fails with ConnectionNotOpen before looking at anything else. Only the
  // owner sets it (when the connection ends); none of the record calls does.
  bool closed() const noexcept { return closed_; }
  void set_closed(bool closed) noexcept { closed_ = closed; }

  friend bool operator==(const ConnectionLifecycle&, const ConnectionLifecycle&) = default;

 private:
  // Moves the live session at `it` to the record of closed ids, then forgets the lowest closed
  // ids while the record is over its bound.
  void retire(std::map<std::uint32_t, SessionLifecycle>::iterator it);
  // What a close or close acknowledgement for an id without a live entry is told: a closed
  // session is not open; any other id is unknown.
  QorvError not_live(std::uint32_t session_id) const;

  std::map<std::uint32_t, SessionLifecycle> sessions_;
  std::map<std::uint32_t, SessionLifecycleState> opened_states_;
  StridedIds closed_ids_;
  std::size_t max_closed_runs_ = kDefaultMaxClosedRuns;
  bool closed_ = false;
};

}  // namespace qorv
