// Test access to a client session's tables: tests read them to check what a call recorded and
// seed them to start from a state that would take many frames to reach. Each function returns a
// reference to the member, const for a const session.
#pragma once

#include <concepts>
#include <type_traits>

#include "runtime/client/client_session.hpp"

namespace qorv::runtime {

template <class S>
concept ClientSessionRef = std::same_as<std::remove_cvref_t<S>, QorvClientSession>;

struct QorvClientSessionTestAccess {
  // The ticket as stored, its highest operation id not brought up to date.
  static auto& recovery_ticket(ClientSessionRef auto&& s) { return s.recovery_ticket_; }
  // Frames a close kept while it waited for its acknowledgement.
  static auto& read_ahead(ClientSessionRef auto&& s) { return s.read_ahead_; }
  // Local lifecycle events not yet handed to the host.
  static auto& local_lifecycle(ClientSessionRef auto&& s) { return s.local_lifecycle_; }
  static auto& lifecycle(ClientSessionRef auto&& s) { return s.lifecycle_; }
  static auto& transport(ClientSessionRef auto&& s) { return s.transport_; }
  static auto& next_frame_id(ClientSessionRef auto&& s) { return s.next_frame_id_; }
  static auto& operation_frames(ClientSessionRef auto&& s) { return s.operation_frames_; }
  static auto& local_terminal_states(ClientSessionRef auto&& s) { return s.local_terminal_states_; }
  static auto& pending_terminal_controls(ClientSessionRef auto&& s) {
    return s.pending_terminal_controls_;
  }
  static auto& used_operation_ids(ClientSessionRef auto&& s) { return s.used_operation_ids_; }
  static auto& pre_submit_deadlines(ClientSessionRef auto&& s) { return s.pre_submit_deadlines_; }
  static auto& highest_submitted_operation_id(ClientSessionRef auto&& s) {
    return s.highest_submitted_operation_id_;
  }
  static auto& in_flight_limit(ClientSessionRef auto&& s) { return s.in_flight_limit_; }
  // Takes a submitted id out of the used ids, as a submit whose frame did not go out does.
  static void forget_used_operation_id(QorvClientSession& s, std::uint64_t operation_id) {
    s.forget_used_operation_id(operation_id);
  }
};

}  // namespace qorv::runtime
