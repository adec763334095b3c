/*
 * Tracks operations per session through their states. Live operations are full records in
 * operations_, keyed by id. Once an operation reaches a terminal state its record is dropped and
 * only its id is kept: in per-session id sets (one for all ended ids, plus one for each terminal
 * state other than Completed) and in range sets keyed by its group and by its parent. Lookups such
 * as operation and state fall back from the live table to these sets and rebuild what they hold.
 * Every change that moves ids is split in two: a prepare step allocates all needed nodes into a
 * Nodes holder, and a noexcept commit step only links them in, so a failed allocation leaves the
 * registry unchanged.
 */
#include "core/operation_registry.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace qorv {

using S = OperationState;

// Accepted and WaitingTool may only start running or end without completing. Running and Partial
// may also complete, report Partial again or wait on a tool. Terminal states allow nothing.
bool operation_transition_allowed(OperationState from, OperationState to) noexcept {
  switch (from) {
    case S::Accepted:
    case S::WaitingTool:
      return to == S::Running || to == S::Superseded || to == S::Cancelled || to == S::Failed;
    case S::Running:
    case S::Partial:
      return to == S::Partial || to == S::WaitingTool || to == S::Superseded ||
             to == S::Cancelled || to == S::Failed || to == S::Completed;
    case S::Superseded:
    case S::Cancelled:
    case S::Failed:
    case S::Completed:
      return false;
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

// Copies the five scheduling fields out of a record, so they outlive the record once it is erased.
OperationScheduling scheduling_of(const OperationRecord& r) noexcept {
  return {r.deadline_unix_ms, r.expire_at_unix_ms, r.scheduling_value_8, r.scheduling_flags,
          r.priority};
}

namespace {
// Index of a terminal state other than Completed in `not_completed`.
constexpr std::size_t ended_index(OperationState s) noexcept {
  // The subtraction maps Superseded to 0 and requires the other terminal states except Completed
  // to follow it consecutively in OperationState; ended_state is its inverse.
  return static_cast<std::size_t>(s) - static_cast<std::size_t>(OperationState::Superseded);
}
constexpr OperationState ended_state(std::size_t index) noexcept {
  return static_cast<OperationState>(index + static_cast<std::size_t>(OperationState::Superseded));
}
}  // namespace

// Scans every session's ended sets, so the cost grows with the number of sessions. An id that is
// in all but in none of the not_completed sets ended as Completed, because Completed is recorded
// only by that absence.
std::optional<OperationRegistry::Ended> OperationRegistry::ended(std::uint64_t operation_id) const {
  for (const auto& [session_id, sets] : ended_) {
    if (!sets.all.contains(operation_id)) continue;
    for (std::size_t i = 0; i < sets.not_completed.size(); ++i) {
      if (sets.not_completed[i].contains(operation_id)) return Ended{session_id, ended_state(i)};
    }
    return Ended{session_id, S::Completed};
  }
  return std::nullopt;
}

// Linear in the number of owners, and returns the first owner whose ranges contain the id;
// operation() uses it to rebuild the parent and group of an ended id.
std::optional<std::uint64_t> OperationRegistry::ended_owner(
    const std::map<std::uint64_t, IdRanges>& sets, std::uint64_t operation_id) {
  for (const auto& [owner, ids] : sets) {
    if (ids.contains(operation_id)) return owner;
  }
  return std::nullopt;
}

namespace {
// True only when the all set and every not_completed set are empty; such a session entry is then
// erased.
bool no_ids(const auto& sets) {
  return sets.all.empty() && std::all_of(sets.not_completed.begin(), sets.not_completed.end(),
                                         [](const StridedIds& ids) { return ids.empty(); });
}

// The owners' maps of ended ids, each with the fresh entries made for it.
template <class Owners>
void prepare_owner(const Owners& owners, const std::optional<std::uint64_t>& owner,
                   std::uint64_t id, bool alone, Owners& fresh, std::size_t& ranges) {
  // An operation without this owner adds nothing.
  if (!owner) return;
  const auto it = owners.find(*owner);
  // There is no set for this owner yet. One empty entry is prepared in fresh, only once even if
  // several ends in a batch share the owner, and it is counted as one range.
  if (it == owners.end()) {
    if (!fresh.contains(*owner)) fresh.try_emplace(*owner);
    ranges += 1;
    return;
  }
  // An existing set is counted exactly only when this end is alone. Within a batch, earlier
  // inserts change the set, so one range, the most an insert adds, is counted instead.
  ranges += alone ? it->second.most_added_by_insert(id) : 1;
}

template <class Owners>
void commit_owner(Owners& owners, const std::optional<std::uint64_t>& owner, std::uint64_t id,
                  Owners& fresh, IdRanges::Nodes& ranges) noexcept {
  if (!owner) return;
  auto it = owners.find(*owner);
  // A missing owner entry is moved in from fresh by node handle, which needs no allocation and
  // keeps this step noexcept.
  if (it == owners.end()) it = owners.insert(fresh.extract(*owner)).position;
  it->second.insert(id, ranges);
}
}  // namespace

void OperationRegistry::prepare_end(Nodes& nodes, const OperationRecord& record, OperationState to,
                                    bool alone) const {
  const std::uint64_t id = record.operation_id;
  const auto sets = ended_.find(record.session_id);
  // Creates the session's entry among the prepared nodes ahead of time, at most once per batch.
  if (sets == ended_.end() && !nodes.sessions.contains(record.session_id)) {
    nodes.sessions.try_emplace(record.session_id);
  }
  // An insert into an empty set takes one run; one that follows other changes of the step is
  // counted at the most any insert takes.
  const auto runs_for = [&](const StridedIds* ids) -> std::size_t {
    if (!alone) return StridedIds::kMostAddedByInsert;
    return ids == nullptr ? 1 : ids->most_added_by_insert({id});
  };
  const EndedOperations* current = sets == ended_.end() ? nullptr : &sets->second;
  // Example: the first Cancelled end in a session with no ended sets counts 1 run for all plus 1
  // for the Cancelled set.
  std::size_t runs = runs_for(current != nullptr ? &current->all : nullptr);
  if (to != S::Completed) {
    runs += runs_for(current != nullptr ? &current->not_completed[ended_index(to)] : nullptr);
  }
  std::size_t ranges = 0;
  prepare_owner(ended_by_group_, record.operation_group_id, id, alone, nodes.groups, ranges);
  prepare_owner(ended_by_parent_, record.parent_operation_id, id, alone, nodes.parents, ranges);
  // The counted nodes are allocated here, before any ended set changes.
  nodes.runs.make(runs);
  nodes.ranges.make(ranges);
}

void OperationRegistry::commit_end(Nodes& nodes, const OperationRecord& record,
                                   OperationState to) noexcept {
  const std::uint64_t id = record.operation_id;
  auto sets = ended_.find(record.session_id);
  if (sets == ended_.end()) {
    // Takes the session entry that prepare_end made; without that step, extract would find nothing
    // to move.
    sets = ended_.insert(nodes.sessions.extract(record.session_id)).position;
  }
  // Both inserts draw their nodes from nodes.runs, which prepare_end made for them.
  sets->second.all.insert({id}, nodes.runs);
  if (to != S::Completed) sets->second.not_completed[ended_index(to)].insert({id}, nodes.runs);
  commit_owner(ended_by_group_, record.operation_group_id, id, nodes.groups, nodes.ranges);
  commit_owner(ended_by_parent_, record.parent_operation_id, id, nodes.parents, nodes.ranges);
}

void OperationRegistry::prepare_unend(Nodes& nodes, const OperationRecord& ended) const {
  const std::uint64_t id = ended.operation_id;
  // Needs the operation to be ended, since its session entry is dereferenced unchecked; restore
  // passes a record that operation() rebuilt from the ended sets, so the entries exist.
  const EndedOperations& sets = ended_.find(ended.session_id)->second;
  // Erasing an id from the middle of a run can split it in two, so a removal may need new nodes as
  // well.
  std::size_t runs = sets.all.most_added_by_erase(id);
  if (ended.state != S::Completed) {
    runs += sets.not_completed[ended_index(ended.state)].most_added_by_erase(id);
  }
  std::size_t ranges = 0;
  if (ended.operation_group_id) {
    ranges += ended_by_group_.find(*ended.operation_group_id)->second.most_added_by_erase(id);
  }
  if (ended.parent_operation_id) {
    ranges += ended_by_parent_.find(*ended.parent_operation_id)->second.most_added_by_erase(id);
  }
  nodes.runs.make(runs);
  nodes.ranges.make(ranges);
}

void OperationRegistry::commit_unend(Nodes& nodes, const OperationRecord& ended) noexcept {
  const std::uint64_t id = ended.operation_id;
  auto& sets = ended_.find(ended.session_id)->second;
  if (ended.state != S::Completed) {
    sets.not_completed[ended_index(ended.state)].erase(id, nodes.runs);
  }
  sets.all.erase(id, nodes.runs);
  if (ended.operation_group_id) {
    ended_by_group_.find(*ended.operation_group_id)->second.erase(id, nodes.ranges);
  }
  if (ended.parent_operation_id) {
    ended_by_parent_.find(*ended.parent_operation_id)->second.erase(id, nodes.ranges);
  }
}

// Runs after commit_unend to drop any session or owner entry that the removal left empty; erasing
// only frees memory, so this stays noexcept.
void OperationRegistry::drop_empty_sets(const OperationRecord& record) noexcept {
  if (const auto sets = ended_.find(record.session_id);
      sets != ended_.end() && no_ids(sets->second)) {
    ended_.erase(sets);
  }
  const auto drop = [](std::map<std::uint64_t, IdRanges>& owners,
                       const std::optional<std::uint64_t>& owner) {
    if (!owner) return;
    if (const auto it = owners.find(*owner); it != owners.end() && it->second.empty()) {
      owners.erase(it);
    }
  };
  drop(ended_by_group_, record.operation_group_id);
  drop(ended_by_parent_, record.parent_operation_id);
}

// Every node the end takes is made before the ended sets change, and the operation leaves the live
// table only once its id is in all of them: a failed allocation leaves it live as it was.
void OperationRegistry::retire(Live::iterator it, OperationState to) {
  Nodes nodes;
  // alone is true here because this is a single end, so exact counts from the current sets are
  // enough.
  prepare_end(nodes, it->second, to, true);
  commit_end(nodes, it->second, to);
  operations_.erase(it);
}

// Totals the ranges or runs over every session set and every owner set.
std::size_t OperationRegistry::ended_range_count() const noexcept {
  std::size_t n = 0;
  for (const auto& [session_id, sets] : ended_) {
    n += sets.all.range_count();
    for (const auto& ids : sets.not_completed) n += ids.range_count();
  }
  for (const auto* owners : {&ended_by_group_, &ended_by_parent_}) {
    for (const auto& [owner, ids] : *owners) n += ids.range_count();
  }
  return n;
}

// Gives an upper bound on the runs and ranges that ending this operation as `to` would add. It is
// 0 when the operation is not live or `to` is not terminal.
std::size_t OperationRegistry::ended_runs_added(std::uint64_t operation_id,
                                                OperationState to) const noexcept {
  const auto it = operations_.find(operation_id);
  if (it == operations_.end() || !is_terminal(to)) return 0;
  const OperationRecord& record = it->second;
  // An owner's set is a plain range set: one more range at most.
  std::size_t n = (record.operation_group_id ? 1u : 0u) + (record.parent_operation_id ? 1u : 0u);
  const auto sets = ended_.find(record.session_id);
  // Without a session entry, each new set takes one run. Example: an operation with a group and a
  // parent, ending Cancelled in such a session, gives 1 + 1 + 2 = 4.
  if (sets == ended_.end()) return n + (to == S::Completed ? 1u : 2u);
  n += sets->second.all.most_added_by_insert({operation_id});
  if (to != S::Completed) {
    n += sets->second.not_completed[ended_index(to)].most_added_by_insert({operation_id});
  }
  return n;
}

// Returns the smallest of the last ids of each set's first run or range, or nullopt when every set
// is empty.
std::optional<std::uint64_t> OperationRegistry::first_ended_run_last() const noexcept {
  std::optional<std::uint64_t> lowest;
  const auto take = [&lowest](std::optional<std::uint64_t> last) {
    if (last && (!lowest || *last < *lowest)) lowest = last;
  };
  for (const auto& [session_id, sets] : ended_) {
    take(sets.all.first_run_last());
    for (const auto& ids : sets.not_completed) take(ids.first_run_last());
  }
  for (const auto* owners : {&ended_by_group_, &ended_by_parent_}) {
    for (const auto& [owner, ids] : *owners) {
      // For an owner set, the high end of the first range plays that part.
      if (!ids.empty()) take(ids.ranges().begin()->second);
    }
  }
  return lowest;
}

// Calls forget_through(last) on every session and owner set, then erases the entries that were
// left empty.
void OperationRegistry::forget_ended_through(std::uint64_t last) noexcept {
  for (auto it = ended_.begin(); it != ended_.end();) {
    it->second.all.forget_through(last);
    for (auto& ids : it->second.not_completed) ids.forget_through(last);
    it = no_ids(it->second) ? ended_.erase(it) : std::next(it);
  }
  for (auto* owners : {&ended_by_group_, &ended_by_parent_}) {
    for (auto it = owners->begin(); it != owners->end();) {
      it->second.forget_through(last);
      it = it->second.empty() ? owners->erase(it) : std::next(it);
    }
  }
}

OperationRegistry::Check OperationRegistry::register_operation(const OperationRecord& record) {
  // The checks run in this order, and the first failure is returned.
  if (record.session_id == 0) {
    return unexpected(
        QorvError::invalid_operation_relationship("operation session_id must be non-zero"));
  }
  if (record.operation_id == 0) {
    return unexpected(QorvError::invalid_operation_relationship("operation_id must be non-zero"));
  }
  // An optional is compared with the id here, which is false when there is no parent.
  if (record.parent_operation_id == record.operation_id) {
    return unexpected(
        QorvError::invalid_operation_relationship("operation cannot be its own parent"));
  }
  // True only when a group id is present and zero, so an absent group passes.
  if (record.operation_group_id == std::uint64_t{0}) {
    return unexpected(QorvError::invalid_operation_relationship(
        "operation_group_id must be non-zero when present"));
  }
  // Ended ids count as taken, so an id whose operation has ended cannot be registered again.
  if (operations_.contains(record.operation_id) || ended(record.operation_id)) {
    return unexpected(QorvError::operation_already_exists(record.operation_id));
  }
  if (record.parent_operation_id) {
    // The parent may be live or ended, since operation() looks in both, but it must share the
    // session.
    const auto parent = operation(*record.parent_operation_id);
    if (!parent) return unexpected(QorvError::operation_unknown(*record.parent_operation_id));
    if (parent->session_id != record.session_id) {
      return unexpected(QorvError::invalid_operation_relationship(
          "parent operation must belong to the same session"));
    }
  }
  // Only the four ids are copied. The state and scheduling fields of record are ignored, and the
  // stored record keeps OperationRecord's defaults for them.
  OperationRecord stored;
  stored.parent_operation_id = record.parent_operation_id;
  stored.operation_group_id = record.operation_group_id;
  stored.session_id = record.session_id;
  stored.operation_id = record.operation_id;
  operations_.emplace(record.operation_id, stored);
  return {};
}

FoundOperation OperationRegistry::operation(std::uint64_t operation_id) const {
  if (const auto it = operations_.find(operation_id); it != operations_.end()) {
    return FoundOperation(it->second);
  }
  const auto found = ended(operation_id);
  if (!found) return {};
  // Rebuilt from the ended sets: the parent and group come from scans of the owner maps, and the
  // scheduling fields keep their defaults.
  OperationRecord rebuilt;
  rebuilt.parent_operation_id = ended_owner(ended_by_parent_, operation_id);
  rebuilt.operation_group_id = ended_owner(ended_by_group_, operation_id);
  rebuilt.session_id = found->session_id;
  rebuilt.operation_id = operation_id;
  rebuilt.state = found->state;
  return FoundOperation(std::move(rebuilt));
}

std::optional<OperationState> OperationRegistry::state(std::uint64_t operation_id) const {
  if (const auto it = operations_.find(operation_id); it != operations_.end()) {
    return it->second.state;
  }
  if (const auto found = ended(operation_id)) return found->state;
  return std::nullopt;
}

OperationRegistry::Check OperationRegistry::transition(std::uint64_t operation_id,
                                                       OperationState to) {
  const auto it = operations_.find(operation_id);
  // An ended operation is reported as an invalid transition out of its final state, not as
  // unknown.
  if (it == operations_.end()) {
    const auto found = ended(operation_id);
    if (!found) return unexpected(QorvError::operation_unknown(operation_id));
    return unexpected(QorvError::invalid_operation_transition(found->state, to));
  }
  const OperationState from = it->second.state;
  if (!operation_transition_allowed(from, to)) {
    return unexpected(QorvError::invalid_operation_transition(from, to));
  }
  // A terminal target moves the id into the ended sets and drops the record; any other target just
  // updates the state in place.
  if (is_terminal(to)) {
    retire(it, to);
  } else {
    it->second.state = to;
  }
  return {};
}

// Whatever the record and the operation's standing, every node is made before anything changes:
// the ended sets it leaves (which may split a run), those it joins, its live record.
bool OperationRegistry::restore(const OperationRecord& record) {
  const bool ends = is_terminal(record.state);
  // A live operation takes the whole record if it stays non-terminal. If the record is terminal,
  // the operation ends under the record's own session, group and parent.
  if (const auto it = operations_.find(record.operation_id); it != operations_.end()) {
    if (!ends) {
      it->second = record;
      return true;
    }
    Nodes nodes;
    prepare_end(nodes, record, record.state, true);
    commit_end(nodes, record, record.state);
    operations_.erase(it);
    return true;
  }
  // An operation whose history was forgotten comes back all the same.
  const FoundOperation was = operation(record.operation_id);
  Nodes nodes;
  if (was) prepare_unend(nodes, *was);
  if (ends) {
    // An end prepared after an unend cannot be counted exactly, because the unend will have
    // changed the sets by commit time; that is why alone is false then.
    prepare_end(nodes, record, record.state, !was);
  } else {
    // A non-terminal record waits in its own map node, which extract below moves into operations_
    // without allocating.
    nodes.live.emplace(record.operation_id, record);
  }
  // The unend commits before the end, so an operation restored from one terminal state to another
  // leaves its old sets before joining its new ones.
  if (was) commit_unend(nodes, *was);
  if (ends) {
    commit_end(nodes, record, record.state);
  } else {
    operations_.insert(nodes.live.extract(nodes.live.begin()));
  }
  if (was) drop_empty_sets(*was);
  // True when the id was already ended, false when it was new; the live case returned true above.
  return static_cast<bool>(was);
}

OperationRegistry::Check OperationRegistry::complete(std::uint64_t operation_id) {
  const auto it = operations_.find(operation_id);
  if (it == operations_.end()) {
    const auto found = ended(operation_id);
    if (!found) return unexpected(QorvError::operation_unknown(operation_id));
    return unexpected(QorvError::invalid_operation_transition(found->state, S::Completed));
  }
  const OperationState from = it->second.state;
  // Unlike the transition table, this accepts Accepted as a starting state; WaitingTool is still
  // refused.
  if (from != S::Accepted && from != S::Running && from != S::Partial) {
    return unexpected(QorvError::invalid_operation_transition(from, S::Completed));
  }
  retire(it, S::Completed);
  return {};
}

OperationRegistry::Check OperationRegistry::abort(std::uint64_t operation_id) {
  const auto it = operations_.find(operation_id);
  if (it == operations_.end()) {
    const auto found = ended(operation_id);
    if (!found) return unexpected(QorvError::operation_unknown(operation_id));
    return unexpected(QorvError::invalid_operation_transition(found->state, S::Failed));
  }
  retire(it, S::Failed);  // a live operation is never terminal
  return {};
}

std::vector<std::uint64_t> OperationRegistry::live_subtree_ids(std::uint64_t root) const {
  // Live children by parent, built once, so the walk is linear in the live table instead of one
  // full scan per level. Ended operations are walked as ranges of their parent's ended children.
  std::multimap<std::uint64_t, std::uint64_t> children;
  for (const auto& [id, record] : operations_) {
    if (record.parent_operation_id) children.emplace(*record.parent_operation_id, id);
  }
  std::vector<std::uint64_t> live;
  // The root itself is collected only when it is live; an ended root still has its descendants
  // walked.
  if (operations_.contains(root)) live.push_back(root);
  // Each frontier entry is a range [lo, hi] of operations whose children are still to be found.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> frontier{{root, root}};
  while (!frontier.empty()) {
    const auto [lo, hi] = frontier.back();
    frontier.pop_back();
    // Live children of any id in [lo, hi] are collected and pushed to be walked one by one.
    for (auto it = children.lower_bound(lo); it != children.end() && it->first <= hi; ++it) {
      live.push_back(it->second);
      frontier.emplace_back(it->second, it->second);
    }
    // Ended children are not collected, but their id ranges join the frontier, so live operations
    // below an ended one are still found. Example: a root 5 with live child 7, ended children
    // 8..10 and a live 12 whose parent is 9 yields 5, 7, 12.
    for (auto it = ended_by_parent_.lower_bound(lo);
         it != ended_by_parent_.end() && it->first <= hi; ++it) {
      for (const auto& [child_lo, child_hi] : it->second.ranges()) {
        frontier.emplace_back(child_lo, child_hi);
      }
    }
  }
  // The result is in walk order, not sorted.
  return live;
}

expected<std::vector<std::uint64_t>, QorvError> OperationRegistry::cancel(
    const CancelRequest& request) {
  // The target may be ended; it still fixes the session check and, for Group, the group to match.
  const auto target = operation(request.operation_id);
  if (!target) return unexpected(QorvError::operation_unknown(request.operation_id));
  if (target->session_id != request.session_id) {
    return unexpected(QorvError::invalid_operation_relationship(
        "cancel request session_id must match the target operation"));
  }
  // Only live operations can be cancelled; ended ones are skipped, so they are not collected.
  std::vector<std::uint64_t> collected;
  switch (request.scope) {
    case CancelScope::Target:
      if (operations_.contains(request.operation_id)) collected.push_back(request.operation_id);
      break;
    case CancelScope::Subtree:
      collected = live_subtree_ids(request.operation_id);
      break;
    case CancelScope::Group:
      if (!target->operation_group_id) {
        return unexpected(QorvError::invalid_operation_relationship(
            "group cancel requires the target operation to have an operation_group_id"));
      }
      for (const auto& [id, record] : operations_) {
        // Optionals are compared here, and the target has a group, so only live operations with
        // that same group match.
        if (record.operation_group_id == target->operation_group_id) collected.push_back(id);
      }
      break;
    case CancelScope::Session:
      for (const auto& [id, record] : operations_) {
        if (record.session_id == request.session_id) collected.push_back(id);
      }
      break;
  }
  // Sorting makes the returned list ascending whatever the scope.
  std::sort(collected.begin(), collected.end());
  // All or nothing: every node each end may take is made before the first one is committed. Each
  // end after the first is counted at the most one can take, as the ones before it change the
  // sets; what is left over is freed on return.
  Nodes nodes;
  for (const std::uint64_t id : collected) {
    // alone is true only for a single id, so a batch is prepared with upper bounds.
    prepare_end(nodes, operations_.find(id)->second, S::Cancelled, collected.size() == 1);
  }
  for (const std::uint64_t id : collected) {
    const auto it = operations_.find(id);
    // Commits are noexcept, so once every prepare has succeeded the batch cannot stop halfway.
    commit_end(nodes, it->second, S::Cancelled);
    operations_.erase(it);
  }
  return collected;
}

namespace {
// An armed expiry of 0 never fires.
bool stale(const OperationRecord& record, std::uint64_t now_unix_ms) noexcept {
  const bool armed = (record.scheduling_flags & SchedulingMetadata::expire_valid) != 0;
  // Example: with the flag set, an expire_at of 1000 is stale at now 1000 but not at 999.
  return armed && record.expire_at_unix_ms != 0 && record.expire_at_unix_ms <= now_unix_ms;
}
}  // namespace

// False for unknown and ended operations alike.
bool OperationRegistry::is_stale(std::uint64_t operation_id, std::uint64_t now_unix_ms) const {
  const auto it = operations_.find(operation_id);
  return it != operations_.end() && stale(it->second, now_unix_ms);
}

expected<std::optional<OperationScheduling>, QorvError> OperationRegistry::expire_if_stale(
    std::uint64_t operation_id, std::uint64_t now_unix_ms) {
  const auto it = operations_.find(operation_id);
  if (it == operations_.end()) {
    if (!ended(operation_id)) return unexpected(QorvError::operation_unknown(operation_id));
    return std::optional<OperationScheduling>{};  // terminal: never expires again
  }
  OperationRecord& record = it->second;
  if (!stale(record, now_unix_ms)) return std::optional<OperationScheduling>{};
  // Copied before retire erases the record it reads from.
  const OperationScheduling scheduling = scheduling_of(record);
  // Expiry ends the operation as Superseded, which the transition table allows from every live
  // state.
  retire(it, S::Superseded);
  return std::optional<OperationScheduling>{scheduling};
}

expected<OperationScheduling, QorvError> OperationRegistry::apply_scheduling_update(
    std::uint32_t session_id, MessageType message_type, const SchedulingMetadata& scheduling) {
  const auto it = operations_.find(scheduling.operation_id);
  if (it == operations_.end()) {
    const auto found = ended(scheduling.operation_id);
    if (!found) return unexpected(QorvError::operation_unknown(scheduling.operation_id));
    if (found->session_id != session_id) {
      return unexpected(QorvError::invalid_operation_relationship(
          "scheduling update session_id must match the target operation"));
    }
    // An ended operation in the right session is reported as a transition from its final state to
    // itself.
    return unexpected(QorvError::invalid_operation_transition(found->state, found->state));
  }
  OperationRecord& record = it->second;
  if (record.session_id != session_id) {
    return unexpected(QorvError::invalid_operation_relationship(
        "scheduling update session_id must match the target operation"));
  }
  // The message type is checked before anything is written, so a wrong type changes nothing.
  if (message_type != MessageType::PriorityUpdate && message_type != MessageType::Deadline &&
      message_type != MessageType::ExpireAt) {
    return unexpected(QorvError::invalid_protocol_combination(
        "scheduling update requires PRIORITY_UPDATE, DEADLINE, or EXPIRE_AT"));
  }
  // scheduling_value_8 is copied for every accepted message type.
  record.scheduling_value_8 = scheduling.scheduling_value_8;
  switch (message_type) {
    case MessageType::PriorityUpdate:
      record.priority = scheduling.priority;
      break;
    case MessageType::Deadline:
      record.deadline_unix_ms = scheduling.deadline_unix_ms;
      break;
    default:  // ExpireAt
      // EXPIRE_AT carries its time in deadline_unix_ms and also replaces scheduling_flags, which
      // is where expire_valid arms the expiry. The other types leave the flags as they were.
      record.expire_at_unix_ms = scheduling.deadline_unix_ms;
      record.scheduling_flags = scheduling.scheduling_flags;
      break;
  }
  return scheduling_of(record);
}

namespace {
void append_ids(const IdRanges& ids, std::vector<std::uint64_t>& out) {
  for (const auto& [lo, hi] : ids.ranges()) {
    // Ranges are inclusive, so [3, 5] gives 3, 4, 5. Breaking at hi, rather than testing id <= hi,
    // also ends the loop when hi is the largest uint64_t value.
    for (std::uint64_t id = lo;; ++id) {
      out.push_back(id);
      if (id == hi) break;
    }
  }
}
}  // namespace

// Collects live ids by a scan of the live table, adds ended ids expanded from the group's ranges,
// then sorts them together.
std::vector<std::uint64_t> OperationRegistry::group_operation_ids(std::uint64_t group_id) const {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, record] : operations_) {
    if (record.operation_group_id == group_id) ids.push_back(id);
  }
  if (const auto it = ended_by_group_.find(group_id); it != ended_by_group_.end()) {
    append_ids(it->second, ids);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::uint64_t> OperationRegistry::session_operation_ids(
    std::uint32_t session_id) const {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, record] : operations_) {
    if (record.session_id == session_id) ids.push_back(id);
  }
  if (const auto it = ended_.find(session_id); it != ended_.end()) {
    // Ended ids come from the session's all set, which holds every ended state including
    // Completed.
    it->second.all.for_each([&ids](const StridedIds::Point& p) { ids.push_back(p[0]); });
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace qorv
