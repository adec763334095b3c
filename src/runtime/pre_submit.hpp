// PreSubmitDeadlineReservations: the DEADLINE frames a session has seen (server) or sent (client)
// ahead of the FRAME_SUBMIT of the operation they schedule, and the wall clock used to judge them.
//
// A reservation binds one operation id to one frame id and keeps the whole DEADLINE record. The
// FRAME_SUBMIT that follows takes it out again (matched, or refused on a mismatch). A reservation
// whose deadline passes first is never removed: from then on every reserve, submit and (on the
// server) event wait of the session fails, which is the intended way a late submit poisons its
// session.
//
// Every call takes the caller's `now` (milliseconds since 1970) and uses that one value for all its
// checks, so the set never reads a clock and tests never wait. Every failure leaves the set as it
// was, except the two submit mismatches, which consume the reservation involved. A call that
// throws for want of memory leaves the set as it was too. A submit that may still fail after it
// took its reservation out holds it (`hold_for_submit`) and puts it back (`restore`) when it does.
//
// No lock of its own: the set is a field of a client or server session and is only touched while
// the caller holds that session's asynchronous lock. Nothing here suspends or can be cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "core/control.hpp"
#include "core/expected.hpp"
#include "runtime/runtime_error.hpp"

namespace qorv::runtime {

// Wall-clock milliseconds since 1970: seconds times 1000 plus the whole milliseconds of the
// sub-second part; 0 for a clock set before 1970, the largest 64-bit value when it does not fit.
std::uint64_t current_unix_ms();
// The same conversion for a given instant.
std::uint64_t unix_ms_at(std::chrono::system_clock::time_point at);
// The same conversion from an already split time since 1970 (saturating).
std::uint64_t unix_ms_from_parts(std::uint64_t seconds, std::uint32_t subsec_nanos);

class PreSubmitDeadlineReservations {
 public:
  struct Reservation {
    SchedulingMetadata deadline;  // the whole DEADLINE record; its operation id is the key
    std::uint32_t frame_id = 0;   // the frame id the FRAME_SUBMIT must carry

    friend bool operator==(const Reservation&, const Reservation&) = default;
  };

  // A limit of 0 is taken as 1.
  explicit PreSubmitDeadlineReservations(std::uint16_t limit);

  // Records a DEADLINE sent or received before its operation's FRAME_SUBMIT.
  expected<void, RuntimeError> reserve(std::uint32_t frame_id, const SchedulingMetadata& record,
                                       std::uint64_t now);
  // A reservation taken out of the set, whole (its entries of both indexes), or none.
  class Held {
   public:
    Held() = default;
    // The reserved record; null when the submit had no reservation.
    const SchedulingMetadata* deadline() const noexcept {
      return by_operation_ ? &by_operation_.mapped().deadline : nullptr;
    }

   private:
    friend class PreSubmitDeadlineReservations;
    std::map<std::uint64_t, Reservation>::node_type by_operation_;
    std::map<std::uint32_t, std::uint64_t>::node_type by_frame_;
  };

  // Takes out the reservation for a FRAME_SUBMIT: the reserved record, none when this submit has
  // no reservation, or an error (a mismatch consumes the reservation it names).
  expected<std::optional<SchedulingMetadata>, RuntimeError> take_for_submit(
      std::uint64_t operation_id, std::uint32_t frame_id, std::uint64_t now);
  // The same, handing the reservation out whole for `restore`; allocates nothing.
  expected<Held, RuntimeError> hold_for_submit(std::uint64_t operation_id, std::uint32_t frame_id,
                                               std::uint64_t now);
  // Puts a held reservation back as it was; does nothing for an empty one. Allocates nothing.
  void restore(Held held) noexcept;
  // Removes the operation's reservation only when it carries `frame_id`.
  void discard(std::uint64_t operation_id, std::uint32_t frame_id);
  // Fails when any reservation has expired at `now`; removes nothing.
  expected<void, RuntimeError> reject_expired(std::uint64_t now) const;

  std::uint16_t limit() const noexcept { return limit_; }
  std::size_t size() const noexcept { return by_operation_.size(); }
  bool empty() const noexcept { return by_operation_.empty(); }
  const std::map<std::uint64_t, Reservation>& by_operation() const noexcept {
    return by_operation_;
  }
  const std::map<std::uint32_t, std::uint64_t>& by_frame() const noexcept { return by_frame_; }

  friend bool operator==(const PreSubmitDeadlineReservations&,
                         const PreSubmitDeadlineReservations&) = default;

 private:
  std::uint16_t limit_;
  std::map<std::uint64_t, Reservation> by_operation_;
  std::map<std::uint32_t, std::uint64_t> by_frame_;
};

}  // namespace qorv::runtime
