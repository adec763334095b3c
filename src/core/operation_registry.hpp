// OperationRegistry: one session's table of operations and the rules that move them.
//
// Every FRAME_SUBMIT opens an operation; this table records its parent and group relations, applies
// state changes under fixed transition rules, cancels by scope (target, subtree, group, session),
// applies PRIORITY_UPDATE / DEADLINE / EXPIRE_AT records and supersedes operations whose armed
// expiry has passed.
//
// Only live operations keep a record. An operation that reaches a terminal state leaves its id in
// compact sets of runs (per session: one of every ended id, and beside it one per terminal state
// other than Completed, holding the ids that ended so; plus its group's and its parent's), so that
// late frames for it are still refused as before, with the same errors naming the same states,
// rather than mistaken for new work; memory grows with the live operations, not with the session's
// history. Scheduling fields of an ended operation are not kept: nothing reads them. An owner that
// bounds its history forgets the lowest ended ids (`forget_ended_through`); a forgotten id is
// unknown, as one never registered.
//
// Every call either succeeds or returns a `QorvError` and leaves the table exactly as it was; a
// call that throws for want of memory leaves it so too. A call that changes several sets (an end,
// a cancel of many operations, a restore) makes every node it may need first and then commits
// with splices that cannot fail.
// A plain value without I/O or locking: the owning session serialises access (any thread, one at a
// time). Time is always passed in by the caller, so nothing here reads a clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/control.hpp"
#include "core/error.hpp"
#include "core/expected.hpp"
#include "core/header.hpp"
#include "core/id_ranges.hpp"
#include "core/operation_state.hpp"
#include "core/strided_runs.hpp"

namespace qorv {

struct OperationRecord {
  std::optional<std::uint64_t> parent_operation_id;
  std::optional<std::uint64_t> operation_group_id;  // non-zero when present
  std::uint32_t session_id = 0;
  std::uint64_t operation_id = 0;
  std::uint64_t deadline_unix_ms = 0;
  std::uint64_t expire_at_unix_ms = 0;
  std::uint64_t scheduling_value_8 = 0;
  std::uint32_t scheduling_flags = 0;  // bit 0 (`expire_valid`) arms the expiry
  std::uint32_t priority = 0;
  OperationState state = OperationState::Accepted;

  friend bool operator==(const OperationRecord&, const OperationRecord&) = default;
};

// The scheduling fields of one operation, as returned by scheduling updates and by expiry.
struct OperationScheduling {
  std::uint64_t deadline_unix_ms = 0;
  std::uint64_t expire_at_unix_ms = 0;
  std::uint64_t scheduling_value_8 = 0;
  std::uint32_t scheduling_flags = 0;
  std::uint32_t priority = 0;

  friend bool operator==(const OperationScheduling&, const OperationScheduling&) = default;
};

enum class CancelScope : std::uint8_t {
  Target = 0,   // the target alone
  Subtree = 1,  // the target and all its descendants, at any depth
  Group = 2,    // every operation sharing the target's operation_group_id
  Session = 3,  // every operation of the request's session
};

struct CancelRequest {
  std::uint32_t session_id = 0;
  std::uint64_t operation_id = 0;  // the target
  CancelScope scope = CancelScope::Target;
};

// What a lookup finds: a copy of a live operation's record, or for an ended operation the record
// rebuilt from what is kept of it (ids, relations, terminal state; scheduling fields 0). Reads like
// a pointer: test it, then use `->`.
class FoundOperation {
 public:
  FoundOperation() = default;
  explicit FoundOperation(OperationRecord record) : record_(std::move(record)) {}

  explicit operator bool() const noexcept { return record_.has_value(); }
  const OperationRecord* operator->() const noexcept { return &*record_; }
  const OperationRecord& operator*() const noexcept { return *record_; }
  friend bool operator==(const FoundOperation& found, std::nullptr_t) noexcept {
    return !found.record_;
  }

 private:
  std::optional<OperationRecord> record_;
};

class OperationRegistry {
 public:
  using Check = expected<void, QorvError>;

  // One session's ended operations: every ended id, and the ids of those that ended other than
  // Completed, one set per state (Superseded, Cancelled, Failed): most operations complete, so the
  // outcome costs runs only where it differs.
  struct EndedOperations {
    StridedIds all;
    std::array<StridedIds, 3> not_completed;
    friend bool operator==(const EndedOperations&, const EndedOperations&) = default;
  };

  // Adds a new operation in state Accepted with all scheduling fields 0 (whatever the given record
  // holds there). Named `register_operation` because `register` is a C++ keyword.
  Check register_operation(const OperationRecord& record);

  // The operation, live or ended, or nothing when the id was never registered.
  FoundOperation operation(std::uint64_t operation_id) const;
  // The operation's state, or nothing when the id was never registered.
  std::optional<OperationState> state(std::uint64_t operation_id) const;
  // True while the operation is registered and not terminal.
  bool is_live(std::uint64_t operation_id) const { return operations_.contains(operation_id); }

  // One state change under the transition rules (Partial -> Partial is the only self-move).
  Check transition(std::uint64_t operation_id, OperationState to);
  // To Completed from Accepted, Running or Partial (unlike `transition`, Accepted may complete).
  Check complete(std::uint64_t operation_id);
  // To Failed from any non-terminal state.
  Check abort(std::uint64_t operation_id);
  // Cancels every non-terminal operation the scope collects; returns their ids ascending
  // (terminal operations are skipped, so the list may be empty).
  expected<std::vector<std::uint64_t>, QorvError> cancel(const CancelRequest& request);
  // Supersedes the operation when its armed expiry is not after `now_unix_ms`; returns its
  // scheduling fields when it did, none otherwise. An expiry of 0 never fires.
  expected<std::optional<OperationScheduling>, QorvError> expire_if_stale(
      std::uint64_t operation_id, std::uint64_t now_unix_ms);
  // Whether `expire_if_stale` would supersede the operation at `now_unix_ms`: it is live and its
  // armed expiry is not after then. For an owner that makes what the expiry's end takes first.
  bool is_stale(std::uint64_t operation_id, std::uint64_t now_unix_ms) const;
  // Applies a PRIORITY_UPDATE, DEADLINE or EXPIRE_AT record to its target operation and returns the
  // operation's updated scheduling fields. Every update copies `scheduling_value_8`; EXPIRE_AT
  // also replaces `scheduling_flags`, which arms or disarms the expiry.
  expected<OperationScheduling, QorvError> apply_scheduling_update(
      std::uint32_t session_id, MessageType message_type, const SchedulingMetadata& scheduling);

  // Puts an operation's record back exactly as given (live again when its state is not
  // terminal); for an owner that undoes a change it made (a change whose frame could not be sent),
  // and so knows the operation existed even when its history has been forgotten since. Returns
  // whether the operation was still known, live or ended. All or nothing: when it throws for want
  // of memory the operation is as it was.
  bool restore(const OperationRecord& record);

  // Ids of every operation, live or ended, with that group / that session, ascending.
  std::vector<std::uint64_t> group_operation_ids(std::uint64_t group_id) const;
  std::vector<std::uint64_t> session_operation_ids(std::uint32_t session_id) const;

  // The live operations.
  const std::map<std::uint64_t, OperationRecord>& operations() const noexcept {
    return operations_;
  }
  // The number of live operations.
  std::size_t size() const noexcept { return operations_.size(); }
  // The ended sets as kept: by session, and the ended members of each group and of each parent.
  const std::map<std::uint32_t, EndedOperations>& ended_by_session() const noexcept {
    return ended_;
  }
  const std::map<std::uint64_t, IdRanges>& ended_by_group() const noexcept {
    return ended_by_group_;
  }
  const std::map<std::uint64_t, IdRanges>& ended_by_parent() const noexcept {
    return ended_by_parent_;
  }
  // The number of runs that record ended operations (what the history costs).
  std::size_t ended_range_count() const noexcept;
  // The most runs the live operation's end in state `to` would add to the ended sets now (0 for
  // an operation that is not live).
  std::size_t ended_runs_added(std::uint64_t operation_id, OperationState to) const noexcept;
  // The highest id of the lowest run of any ended set: forgetting through it drops a whole run.
  std::optional<std::uint64_t> first_ended_run_last() const noexcept;
  // Forgets every ended operation whose id is at most `last`: from then on it is unknown, as if
  // never registered. Takes no memory, so it cannot fail.
  void forget_ended_through(std::uint64_t last) noexcept;

  friend bool operator==(const OperationRegistry&, const OperationRegistry&) = default;

 private:
  struct Ended {
    std::uint32_t session_id = 0;
    OperationState state = OperationState::Completed;
  };
  using Live = std::map<std::uint64_t, OperationRecord>;

  // Nodes made ahead of a change of the ended sets: fresh entries for the sessions, groups and
  // parents that have none yet, nodes for the runs of the sessions' sets and for the ranges of
  // the owners' sets (any set takes any of them), and a live record's node.
  struct Nodes {
    std::map<std::uint32_t, EndedOperations> sessions;
    std::map<std::uint64_t, IdRanges> groups;
    std::map<std::uint64_t, IdRanges> parents;
    StridedIds::Nodes runs;
    IdRanges::Nodes ranges;
    Live live;
  };

  std::optional<Ended> ended(std::uint64_t operation_id) const;
  // Owner of an ended id in `sets` (a group or a parent), if any.
  static std::optional<std::uint64_t> ended_owner(const std::map<std::uint64_t, IdRanges>& sets,
                                                  std::uint64_t operation_id);
  // Makes in `nodes` what ending `record` in state `to` takes: counted against the sets as they
  // are when the end is `alone` in its step, else the most one end can take (it follows others).
  void prepare_end(Nodes& nodes, const OperationRecord& record, OperationState to,
                   bool alone) const;
  // Adds `record`'s id to the ended sets of its session, state, group and parent, with the nodes
  // `prepare_end` made; cannot fail. The live table is not touched.
  void commit_end(Nodes& nodes, const OperationRecord& record, OperationState to) noexcept;
  // The same pair for taking an ended operation (`ended`, as `operation` rebuilds it) out of every
  // ended set. Entries left empty stay until `drop_empty_sets`.
  void prepare_unend(Nodes& nodes, const OperationRecord& ended) const;
  void commit_unend(Nodes& nodes, const OperationRecord& ended) noexcept;
  // Drops the entries of `record`'s session, group and parent that hold no id.
  void drop_empty_sets(const OperationRecord& record) noexcept;
  // Moves a live operation that has just become terminal (`to`) to the ended sets. A failed
  // allocation leaves it live as it was.
  void retire(Live::iterator it, OperationState to);
  // Live ids of the target's subtree (the target included when live), walking through ended
  // operations too: a finished parent can still have live descendants.
  std::vector<std::uint64_t> live_subtree_ids(std::uint64_t root) const;

  Live operations_;
  std::map<std::uint32_t, EndedOperations> ended_;     // by session id
  std::map<std::uint64_t, IdRanges> ended_by_group_;   // group id -> ended members
  std::map<std::uint64_t, IdRanges> ended_by_parent_;  // parent id -> ended children
};

// True when `transition` allows from -> to.
bool operation_transition_allowed(OperationState from, OperationState to) noexcept;

OperationScheduling scheduling_of(const OperationRecord& record) noexcept;

}  // namespace qorv
