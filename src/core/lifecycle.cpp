/*
 * Tracks each session of one connection through SESSION_OPEN_ACK, SESSION_CLOSE and
 * SESSION_CLOSE_ACK, and checks FLOW_UPDATE routing against the live sessions. A live session has
 * an entry in sessions_, and opened_states_ keeps the state it was opened in so that a refused
 * close can restore it. A session that reaches Closed is retired into closed_ids_. That bounded
 * record lets later messages tell a closed id from one never seen. Each transition first refuses a
 * closed connection, a wrong header type and a zero session id, and checks everything before it
 * changes anything.
 */
#include "core/lifecycle.hpp"

namespace qorv {

using L = SessionLifecycleState;

std::string_view session_lifecycle_state_name(SessionLifecycleState state) noexcept {
  switch (state) {
    case L::Open:
      return "Open";
    case L::OpenResumed:
      return "OpenResumed";
    case L::Closing:
      return "Closing";
    case L::ClosePending:
      return "ClosePending";
    case L::Closed:
      return "Closed";
  }
  // This is reached only for a value that is none of the five enumerators.
  return "Unknown";
}

const SessionLifecycle* ConnectionLifecycle::session(std::uint32_t session_id) const {
  const auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : &it->second;
}

std::optional<SessionLifecycleState> ConnectionLifecycle::state_of(std::uint32_t session_id) const {
  // Live entries are checked first; a retired id reports Closed without an entry, and an id
  // trimmed from the closed record reports none.
  if (const auto it = sessions_.find(session_id); it != sessions_.end()) return it->second.state;
  if (closed_ids_.contains(session_id)) return L::Closed;
  return std::nullopt;
}

// A retired id gets SessionNotOpen; any other id gets SessionUnknown, including one already
// trimmed from the closed record.
QorvError ConnectionLifecycle::not_live(std::uint32_t session_id) const {
  return closed_ids_.contains(session_id) ? QorvError::session_not_open(session_id)
                                          : QorvError::session_unknown(session_id);
}

// The id joins the closed record before the entries go, so a failed allocation leaves the session
// live and everything as it was; erasing and forgetting take no memory. Forgetting after the insert
// may drop the id just closed when it is the lowest, which is what the bound asks for.
void ConnectionLifecycle::retire(std::map<std::uint32_t, SessionLifecycle>::iterator it) {
  const std::uint32_t id = it->first;
  closed_ids_.insert({id});
  opened_states_.erase(id);
  sessions_.erase(it);
  closed_ids_.forget_lowest_runs_over(max_closed_runs_);
}

ConnectionLifecycle::Check ConnectionLifecycle::apply_session_open_ack(
    const SessionOpenAckMetadata& ack) {
  if (closed_) return unexpected(QorvError::connection_not_open());
  // Statuses 1 and 2 install nothing; the only check is that they carry no session id.
  if (ack.session_status == 1 || ack.session_status == 2) {
    if (ack.session_id != 0) {
      return unexpected(QorvError::invalid_protocol_combination(
          "rejected SESSION_OPEN_ACK must not install a session_id"));
    }
    return {};
  }
  // Status 0 opens a fresh session and status 3 opens a resumed one (see `opened` below).
  if (ack.session_status != 0 && ack.session_status != 3) {
    // A parsed record never carries more than 3; refuse rather than install a session for it.
    return unexpected(QorvError::unknown_enum_value("session_status", ack.session_status));
  }
  if (ack.session_id == 0) {
    return unexpected(QorvError::invalid_protocol_combination(
        "successful SESSION_OPEN_ACK requires a non-zero session_id"));
  }
  // An id still in the closed record cannot be opened again.
  if (sessions_.contains(ack.session_id) || closed_ids_.contains(ack.session_id)) {
    return unexpected(QorvError::session_already_exists(ack.session_id));
  }
  const L opened = ack.session_status == 3 ? L::OpenResumed : L::Open;
  SessionLifecycle entry;
  entry.highest_operation_id = 0;
  entry.session_id = ack.session_id;
  entry.schema_id = ack.schema_id;
  entry.schema_version = ack.schema_version;
  entry.open_ack_value_44 = ack.open_ack_value_44;
  entry.status_code = ack.session_error_code;
  entry.profile_id = ack.profile_id;
  entry.max_in_flight = ack.max_in_flight;
  entry.state = opened;
  entry.session_priority_class = ack.session_priority_class;
  // Both nodes are made before either map changes; inserting a made node cannot throw.
  std::map<std::uint32_t, SessionLifecycleState> opened_node{{ack.session_id, opened}};
  std::map<std::uint32_t, SessionLifecycle> session_node{{ack.session_id, entry}};
  // `merge` leaves an existing key untouched, so any stale entry is erased first so that the new
  // opened state is the one kept.
  opened_states_.erase(ack.session_id);
  opened_states_.merge(opened_node);
  sessions_.merge(session_node);
  return {};
}

ConnectionLifecycle::Check ConnectionLifecycle::begin_session_close(
    const CommonHeader& header, const SessionCloseMetadata& close) {
  if (closed_) return unexpected(QorvError::connection_not_open());
  if (header.message_type != MessageType::SessionClose) {
    return unexpected(QorvError::invalid_protocol_combination(
        "SESSION_CLOSE lifecycle transition requires a SESSION_CLOSE header"));
  }
  if (header.session_id == 0) {
    return unexpected(
        QorvError::invalid_protocol_combination("SESSION_CLOSE requires header.session_id!=0"));
  }
  const auto it = sessions_.find(header.session_id);
  if (it == sessions_.end()) return unexpected(not_live(header.session_id));
  // An entry whose state `is_session_open` rejects gets SessionNotOpen, although it is live.
  if (!is_session_open(it->second.state)) {
    return unexpected(QorvError::session_not_open(header.session_id));
  }
  // The close's values are recorded now and are overwritten by a later ack that does not retire
  // the session.
  it->second.state = L::Closing;
  it->second.highest_operation_id = close.highest_operation_id;
  it->second.status_code = close.close_value_16;
  return {};
}

ConnectionLifecycle::Check ConnectionLifecycle::apply_session_close_ack(
    const CommonHeader& header, const SessionCloseAckMetadata& ack) {
  if (closed_) return unexpected(QorvError::connection_not_open());
  if (header.message_type != MessageType::SessionCloseAck) {
    return unexpected(QorvError::invalid_protocol_combination(
        "SESSION_CLOSE_ACK lifecycle transition requires a SESSION_CLOSE_ACK header"));
  }
  if (header.session_id == 0) {
    return unexpected(
        QorvError::invalid_protocol_combination("SESSION_CLOSE_ACK requires header.session_id!=0"));
  }
  // Only live sessions have entries: a Closed one is in the closed record.
  const auto it = sessions_.find(header.session_id);
  if (it == sessions_.end()) return unexpected(not_live(header.session_id));
  // Any live entry is accepted, whatever its state. For example, close_status 1 makes it
  // ClosePending and stores the ack's operation id and value.
  L next = L::Closing;
  switch (ack.close_status) {
    case 0:
      next = L::Closing;
      break;
    case 1:
      next = L::ClosePending;
      break;
    case 2:
      next = L::Closed;
      break;
    case 3: {
      // The server refused the close: the session returns to the state it was opened in.
      const auto opened = opened_states_.find(header.session_id);
      if (opened == opened_states_.end()) {
        return unexpected(QorvError::session_unknown(header.session_id));
      }
      next = opened->second;
      break;
    }
    default:
      // A parsed record never carries more than 3; refuse rather than invent a state.
      return unexpected(QorvError::unknown_enum_value("close_status", ack.close_status));
  }
  // Retiring drops the entry, so this ack's operation id and value are not stored.
  if (next == L::Closed) {
    retire(it);
    return {};
  }
  it->second.state = next;
  it->second.highest_operation_id = ack.highest_operation_id;
  it->second.status_code = ack.close_ack_value_12;
  return {};
}

// This only checks and changes nothing.
ConnectionLifecycle::Check ConnectionLifecycle::validate_flow_update(
    const CommonHeader& header, const FlowUpdateMetadata& flow) const {
  if (closed_) return unexpected(QorvError::connection_not_open());
  if (header.message_type != MessageType::FlowUpdate) {
    return unexpected(QorvError::invalid_protocol_combination(
        "FLOW_UPDATE routing validation requires a FLOW_UPDATE header"));
  }
  switch (flow.scope_kind) {
    case FlowUpdateMetadata::scope_connection:
      if (header.session_id != 0 || flow.session_scope_value != 0 ||
          flow.operation_scope_value != 0 || flow.operation_id != 0) {
        return unexpected(QorvError::invalid_protocol_combination(
            "connection-scope FLOW_UPDATE requires header.session_id=0 and non-connection fields "
            "cleared"));
      }
      break;
    case FlowUpdateMetadata::scope_session:
      if (header.session_id == 0 || flow.connection_scope_value != 0 ||
          flow.operation_scope_value != 0 || flow.operation_id != 0) {
        return unexpected(QorvError::invalid_protocol_combination(
            "session-scope FLOW_UPDATE requires header.session_id!=0 and non-session fields "
            "cleared"));
      }
      break;
    case FlowUpdateMetadata::scope_operation:
      // Operation scope does not require the connection or session values to be cleared.
      if (header.session_id == 0 || flow.operation_id == 0) {
        return unexpected(QorvError::invalid_protocol_combination(
            "operation-scope FLOW_UPDATE requires header.session_id!=0 and operation_id!=0"));
      }
      break;
    default:
      // A parsed record never has another scope; refuse rather than route an unknown scope.
      return unexpected(QorvError::unknown_enum_value("scope_kind", flow.scope_kind));
  }
  // A non-zero retry_after_ms needs the flag, but the flag with a zero value is accepted.
  if (flow.retry_after_ms != 0 && (flow.flow_flags & FlowUpdateMetadata::retry_after_valid) == 0) {
    return unexpected(QorvError::invalid_protocol_combination(
        "FLOW_UPDATE retry_after_ms requires retry_after_valid flag"));
  }
  // Connection scope never consults the session map.
  if (flow.scope_kind == FlowUpdateMetadata::scope_connection) return {};
  // A closed session counts as unknown here; only live sessions have entries.
  if (!sessions_.contains(header.session_id)) {
    return unexpected(QorvError::session_unknown(header.session_id));
  }
  return {};
}

}  // namespace qorv
