/*
 * Converts wall-clock instants to whole milliseconds since 1970 with saturation, and keeps the
 * pre-submit DEADLINE reservations in two maps changed in step: by_operation_ maps an operation id
 * to its record and frame id, and by_frame_ maps that frame id back. reserve checks everything
 * first and then splices in node handles built aside. hold_for_submit lifts both nodes out into a
 * Held that restore can put back without allocating, and take_for_submit is hold_for_submit with
 * the held reservation dropped at once. reserve and both submit calls first run reject_expired, so
 * one expired reservation makes each of them fail.
 */
#include "runtime/pre_submit.hpp"

#include <limits>

namespace qorv::runtime {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

RuntimeError expired_error() {
  return RuntimeError::unexpected_message("pre-submit DEADLINE expired before FRAME_SUBMIT");
}

}  // namespace

std::uint64_t unix_ms_from_parts(std::uint64_t seconds, std::uint32_t subsec_nanos) {
  // Sub-millisecond nanoseconds are dropped: 1 s and 999,999,999 ns give 999 ms here and 1999 in
  // all.
  const std::uint64_t subsec_ms = subsec_nanos / 1'000'000u;
  // The overflow test divides instead of multiplying: seconds * 1000 + subsec_ms fits only while
  // seconds is at most (max - subsec_ms) / 1000, and past that the result saturates.
  if (seconds > (kMaxU64 - subsec_ms) / 1000u) return kMaxU64;
  return seconds * 1000u + subsec_ms;
}

std::uint64_t unix_ms_at(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto since = at.time_since_epoch();
  // Instants before 1970 give 0 instead of wrapping through the unsigned casts below.
  if (since < decltype(since)::zero()) return 0;
  const auto secs = duration_cast<seconds>(since);
  // For a non-negative span the remainder after whole seconds lies in 0 to 999,999,999 ns, so it
  // fits the 32-bit argument.
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  return unix_ms_from_parts(static_cast<std::uint64_t>(secs.count()),
                            static_cast<std::uint32_t>(nanos.count()));
}

std::uint64_t current_unix_ms() { return unix_ms_at(std::chrono::system_clock::now()); }

PreSubmitDeadlineReservations::PreSubmitDeadlineReservations(std::uint16_t limit)
    : limit_(limit == 0 ? std::uint16_t{1} : limit) {}

expected<void, RuntimeError> PreSubmitDeadlineReservations::reject_expired(
    std::uint64_t now) const {
  // Ascending operation order, as the map iterates; the first expired reservation decides.
  for (const auto& [operation_id, reservation] : by_operation_) {
    // A deadline equal to `now` counts as expired, which is why reserve refuses a deadline equal
    // to `now`.
    if (now >= reservation.deadline.deadline_unix_ms) return unexpected(expired_error());
  }
  return {};
}

expected<void, RuntimeError> PreSubmitDeadlineReservations::reserve(
    std::uint32_t frame_id, const SchedulingMetadata& record, std::uint64_t now) {
  // The expired scan runs before any argument check, so while an expired reservation remains even
  // a valid new one is refused.
  if (auto scan = reject_expired(now); !scan) return scan;
  if (frame_id == 0 || record.operation_id == 0) {
    return unexpected(RuntimeError::unexpected_message(
        "pre-submit DEADLINE requires non-zero operation and frame ids"));
  }
  if (record.deadline_unix_ms <= now) {
    return unexpected(RuntimeError::unexpected_message("pre-submit DEADLINE is already expired"));
  }
  // Both ids must be free, so the two maps stay one-to-one.
  if (by_operation_.contains(record.operation_id) || by_frame_.contains(frame_id)) {
    return unexpected(
        RuntimeError::unexpected_message("pre-submit DEADLINE reservation is duplicated"));
  }
  // The limit counts reservations: with limit 2 and two held, a third is refused until a submit or
  // discard removes one.
  if (by_operation_.size() >= limit_) {
    return unexpected(
        RuntimeError::unexpected_message("pre-submit DEADLINE reservation limit exceeded"));
  }
  // Both entries are made apart first and then spliced in, which cannot fail: a refusal leaves
  // neither index changed.
  std::map<std::uint64_t, Reservation> operation_entry;
  operation_entry.emplace(record.operation_id, Reservation{record, frame_id});
  std::map<std::uint32_t, std::uint64_t> frame_entry;
  frame_entry.emplace(frame_id, record.operation_id);
  // Inserting an extracted node allocates nothing, and both keys were checked absent above, so
  // both inserts take effect.
  by_operation_.insert(operation_entry.extract(operation_entry.begin()));
  by_frame_.insert(frame_entry.extract(frame_entry.begin()));
  return {};
}

expected<std::optional<SchedulingMetadata>, RuntimeError>
PreSubmitDeadlineReservations::take_for_submit(std::uint64_t operation_id, std::uint32_t frame_id,
                                               std::uint64_t now) {
  auto held = hold_for_submit(operation_id, frame_id, now);
  if (!held) return unexpected(std::move(held).error());
  // The Held is destroyed on return, so a found reservation is consumed for good once its record
  // is copied out.
  if (held->deadline() == nullptr) return std::optional<SchedulingMetadata>{};
  return std::optional<SchedulingMetadata>{*held->deadline()};
}

expected<PreSubmitDeadlineReservations::Held, RuntimeError>
PreSubmitDeadlineReservations::hold_for_submit(std::uint64_t operation_id, std::uint32_t frame_id,
                                               std::uint64_t now) {
  if (auto scan = reject_expired(now); !scan) return unexpected(std::move(scan).error());
  // Each error is made before the reservation it consumes goes, so that a refusal changes nothing.
  if (const auto it = by_operation_.find(operation_id); it != by_operation_.end()) {
    // The operation was reserved with another frame id: both its entries go, so a later submit for
    // it finds no reservation.
    if (it->second.frame_id != frame_id) {
      auto mismatch = RuntimeError::unexpected_message(
          "FRAME_SUBMIT does not match its pre-submit DEADLINE frame id");
      by_frame_.erase(it->second.frame_id);
      by_operation_.erase(it);
      return unexpected(std::move(mismatch));
    }
    Held taken;
    // Here frame_id equals the reserved one, so the by_frame_ node extracted belongs to this
    // reservation.
    taken.by_frame_ = by_frame_.extract(frame_id);
    taken.by_operation_ = by_operation_.extract(it);
    return taken;
  }
  const auto frame = by_frame_.find(frame_id);
  // Neither id is reserved: this is a success with an empty Held, whose deadline() is null.
  if (frame == by_frame_.end()) return Held{};
  // The frame id was promised to another operation: that reservation can never be matched now.
  auto mismatch = RuntimeError::unexpected_message(
      "FRAME_SUBMIT does not match its pre-submit DEADLINE operation id");
  // frame->second is the other operation's id; that entry is erased first, while `frame` is still
  // valid to read it from.
  by_operation_.erase(frame->second);
  by_frame_.erase(frame);
  return unexpected(std::move(mismatch));
}

void PreSubmitDeadlineReservations::restore(Held held) noexcept {
  // Moving node handles back in allocates nothing, which keeps this noexcept; the empty Held of a
  // submit with no reservation changes nothing.
  if (held.by_operation_) by_operation_.insert(std::move(held.by_operation_));
  if (held.by_frame_) by_frame_.insert(std::move(held.by_frame_));
}

void PreSubmitDeadlineReservations::discard(std::uint64_t operation_id, std::uint32_t frame_id) {
  const auto it = by_operation_.find(operation_id);
  // An unknown operation, or one reserved with another frame id, leaves the set unchanged.
  if (it == by_operation_.end() || it->second.frame_id != frame_id) return;
  by_frame_.erase(frame_id);
  by_operation_.erase(it);
}

}  // namespace qorv::runtime
