// ConnectionLifecycle: which sessions exist on one connection and where each stands between its
// SESSION_OPEN_ACK and the end of its SESSION_CLOSE.
//
// It applies SESSION_OPEN_ACK, SESSION_CLOSE and SESSION_CLOSE_ACK records and checks the routing
// of FLOW_UPDATE records against the session table, reporting every violation as a `QorvError`.
// Every failing call changes nothing. Entries are never removed: a Closed session keeps its entry
// so its id can never be opened again on this connection.
//
// A plain value without I/O or locking; the owner serialises access (the client under its
// connection-lifecycle lock, the server per admitted session). Any thread, one at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "core/control.hpp"
#include "core/error.hpp"
#include "core/expected.hpp"
#include "core/handshake.hpp"
#include "core/header.hpp"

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

  // Records a parsed SESSION_OPEN_ACK: an accepted one (status 0 or 3) installs its session; a
  // rejected one (1 or 2) must carry session id 0 and changes nothing; any other status is refused.
  Check apply_session_open_ack(const SessionOpenAckMetadata& ack);
  // Records an outgoing or incoming SESSION_CLOSE for an open session.
  Check begin_session_close(const CommonHeader& header, const SessionCloseMetadata& close);
  // Records a SESSION_CLOSE_ACK; status 0 -> Closing, 1 -> ClosePending, 2 -> Closed, 3 -> back to
  // the state the session was opened in. No SESSION_CLOSE needs to precede it.
  Check apply_session_close_ack(const CommonHeader& header, const SessionCloseAckMetadata& ack);
  // Checks a FLOW_UPDATE's scope fields against its header and the session table; changes nothing.
  Check validate_flow_update(const CommonHeader& header, const FlowUpdateMetadata& flow) const;

  const std::map<std::uint32_t, SessionLifecycle>& sessions() const noexcept { return sessions_; }
  const std::map<std::uint32_t, SessionLifecycleState>& opened_states() const noexcept {
    return opened_states_;
  }
  const SessionLifecycle* session(std::uint32_t session_id) const;

  // While closed, every call fails with ConnectionNotOpen before looking at anything else. Only the
  // owner sets it (when the connection ends); none of the record calls does.
  bool closed() const noexcept { return closed_; }
  void set_closed(bool closed) noexcept { closed_ = closed; }

  friend bool operator==(const ConnectionLifecycle&, const ConnectionLifecycle&) = default;

 private:
  std::map<std::uint32_t, SessionLifecycle> sessions_;
  std::map<std::uint32_t, SessionLifecycleState> opened_states_;
  bool closed_ = false;
};

}  // namespace qorv
