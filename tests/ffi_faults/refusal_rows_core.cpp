// The core steps of the refusal table (see refusal_table.hpp).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/id_ranges.hpp"
#include "core/lifecycle.hpp"
#include "core/operation_registry.hpp"
#include "core/schema.hpp"
#include "core/strided_runs.hpp"
#include "ffi_faults/refusal_table.hpp"

namespace qorv::test {
namespace {

using S = OperationState;

// ---- snapshots: every table, index and count of a state, in one line ----

template <std::size_t D>
std::string describe(const StridedRuns<D>& runs) {
  // Writes the point count, then each run under its first key with every dimension's lo and step
  // and the run's count, then each second_starts entry as its key in angle brackets followed by
  // its first key.
  std::ostringstream out;
  out << runs.size() << " in";
  for (const auto& [first, run] : runs.runs()) {
    out << " [" << first << ':';
    for (std::size_t d = 0; d < D; ++d) out << ' ' << run.lo[d] << '+' << run.step[d];
    out << " x" << run.count << ']';
  }
  for (const auto& [second, first] : runs.second_starts()) out << " <" << second << '>' << first;
  return out.str();
}

// Prints the id count, then each stored range by its lo and hi bounds.
std::string describe(const IdRanges& ids) {
  std::ostringstream out;
  out << ids.size() << " in";
  for (const auto& [lo, hi] : ids.ranges()) out << " [" << lo << ',' << hi << ']';
  return out.str();
}

// Prints no count, only each range's lo, hi and the value_lo it maps to; an empty map prints as an
// empty string.
std::string describe(const IdRangeMap& map) {
  std::ostringstream out;
  for (const auto& [lo, range] : map.ranges()) {
    out << " [" << lo << ',' << range.hi << "]->" << range.value_lo;
  }
  return out.str();
}

// Prints every field of each session entry joined by '/', with the state and priority class cast
// to int so that they print as numbers rather than as characters.
std::string describe(const ConnectionLifecycle& lifecycle) {
  std::ostringstream out;
  out << "sessions:";
  for (const auto& [id, e] : lifecycle.sessions()) {
    out << ' ' << id << '/' << e.session_id << '/' << static_cast<int>(e.state) << '/'
        << e.highest_operation_id << '/' << e.status_code << '/' << e.schema_id << '/'
        << e.schema_version << '/' << e.open_ack_value_44 << '/' << e.profile_id << '/'
        << e.max_in_flight << '/' << static_cast<int>(e.session_priority_class);
  }
  out << " opened:";
  for (const auto& [id, state] : lifecycle.opened_states()) {
    out << ' ' << id << '/' << static_cast<int>(state);
  }
  // The closed ids reuse the IdRanges snapshot, so the closed set's range layout is part of this
  // line too; the closed-connection note is added only when closed() is true.
  out << " closed: " << describe(lifecycle.closed_ids()) << " bound " << lifecycle.max_closed_runs()
      << (lifecycle.closed() ? " connection closed" : "");
  return out.str();
}

// An absent parent or group prints as '-', so a missing id and an id of 0 give different
// snapshots.
std::string describe(const OperationRecord& r) {
  std::ostringstream out;
  out << r.operation_id << "{s" << r.session_id << " p"
      << (r.parent_operation_id ? std::to_string(*r.parent_operation_id) : "-") << " g"
      << (r.operation_group_id ? std::to_string(*r.operation_group_id) : "-") << ' '
      << operation_state_name(r.state) << " d" << r.deadline_unix_ms << " e" << r.expire_at_unix_ms
      << " v" << r.scheduling_value_8 << " f" << r.scheduling_flags << " pr" << r.priority << '}';
  return out.str();
}

std::string describe(const OperationRegistry& registry) {
  std::ostringstream out;
  out << "live:";
  for (const auto& [id, record] : registry.operations())
    out << ' ' << id << '=' << describe(record);
  for (const auto& [session, sets] : registry.ended_by_session()) {
    out << " | session " << session << " all " << describe(sets.all);
    // Slot i of not_completed is labelled with the state whose value is i + 4, so the labels
    // follow the order of OperationState.
    for (std::size_t i = 0; i < sets.not_completed.size(); ++i) {
      out << "; ended " << operation_state_name(static_cast<S>(i + 4)) << ' '
          << describe(sets.not_completed[i]);
    }
  }
  for (const auto& [group, ids] : registry.ended_by_group()) {
    out << " | group " << group << ' ' << describe(ids);
  }
  for (const auto& [parent, ids] : registry.ended_by_parent()) {
    out << " | parent " << parent << ' ' << describe(ids);
  }
  return out.str();
}

std::string describe(const SchemaRegistry& schemas) {
  std::ostringstream out;
  for (const auto& [key, d] : schemas.entries()) {
    out << ' ' << key.first << '.' << key.second << '/' << d.schema_id << '.' << d.schema_version
        << '/' << d.schema_mode << '/' << d.schema_hash;
  }
  return out.str();
}

// ---- starting states ----

struct Op {
  // Only id is required; the other fields default to an Accepted operation in session 1 with no
  // group and no parent.
  std::uint64_t id;
  S state = S::Accepted;
  std::optional<std::uint64_t> group = std::nullopt;
  std::optional<std::uint64_t> parent = std::nullopt;
  std::uint32_t session = 1;
};

// Copies only the ids, leaving state at OperationRecord's default; registry_of moves the state
// with real calls instead.
OperationRecord record_of(const Op& op) {
  OperationRecord r;
  r.operation_id = op.id;
  r.session_id = op.session;
  r.operation_group_id = op.group;
  r.parent_operation_id = op.parent;
  return r;
}

// Registers the operations in the order given, then moves each to its state (ended ones in the
// order given too, which decides how their runs are joined).
OperationRegistry registry_of(std::initializer_list<Op> ops) {
  // Every operation is registered before any is moved, so an operation's parent or group peers
  // already exist when it ends.
  OperationRegistry registry;
  for (const Op& op : ops) EXPECT_TRUE(registry.register_operation(record_of(op)).has_value());
  for (const Op& op : ops) {
    // Accepted is the state a registered operation already has, so no call is made.
    if (op.state == S::Accepted) continue;
    // Completed is reached through complete() rather than transition(), directly from Accepted.
    if (op.state == S::Completed) {
      EXPECT_TRUE(registry.complete(op.id).has_value());
      continue;
    }
    // Running, Superseded, Cancelled and Failed are reached from Accepted in one transition; any
    // other state, such as Partial, first goes Accepted to Running and then to its own state.
    if (op.state != S::Running && op.state != S::Superseded && op.state != S::Cancelled &&
        op.state != S::Failed) {
      EXPECT_TRUE(registry.transition(op.id, S::Running).has_value());
    }
    EXPECT_TRUE(registry.transition(op.id, op.state).has_value());
  }
  // A failed step is reported by EXPECT_TRUE but does not stop the build, so a bad starting state
  // still yields a registry.
  return registry;
}

// Builds a record for restore() that, unlike record_of, carries its state, plus priority 4 and
// deadline 900.
OperationRecord live_record(std::uint64_t id, S state, std::optional<std::uint64_t> group,
                            std::optional<std::uint64_t> parent = std::nullopt) {
  OperationRecord r = record_of(Op{id, state, group, parent});
  r.state = state;
  r.priority = 4;
  r.deadline_unix_ms = 900;
  return r;
}

// Opens every id of both lists first, then close-acks the closed ones, since a session has to be
// open before its close can be acknowledged.
ConnectionLifecycle lifecycle_of(std::initializer_list<std::uint32_t> open,
                                 std::initializer_list<std::uint32_t> closed,
                                 std::size_t max_closed_runs) {
  ConnectionLifecycle lifecycle(max_closed_runs);
  for (const auto list : {open, closed}) {
    for (const std::uint32_t id : list) {
      SessionOpenAckMetadata ack;
      ack.session_id = id;
      EXPECT_TRUE(lifecycle.apply_session_open_ack(ack).has_value());
    }
  }
  for (const std::uint32_t id : closed) {
    SessionCloseAckMetadata ack;
    // Status 2 is the one the close-ack table expects to leave a session Closed.
    ack.close_status = 2;
    EXPECT_TRUE(lifecycle
                    .apply_session_close_ack(
                        CommonHeader::for_message(MessageType::SessionCloseAck, id), ack)
                    .has_value());
  }
  return lifecycle;
}

IdRanges ranges_of(std::initializer_list<std::uint64_t> ids) {
  IdRanges set;
  for (const std::uint64_t id : ids) set.insert(id);
  return set;
}

// Works for any set type with a Point type and insert, as used for StridedIds and StridedIdPairs.
template <class Runs>
Runs runs_of(std::initializer_list<typename Runs::Point> points) {
  Runs runs;
  for (const auto& p : points) runs.insert(p);
  return runs;
}

// ---- rows ----

void add_lifecycle_rows(std::vector<RefusalRow>& rows) {
  // Each row gives a name, a builder of the starting state, the step under test, a snapshot of the
  // state as text and a check of the state.
  rows.push_back(refusal_row(
      "lifecycle_open_ack", [] { return ConnectionLifecycle{}; },
      [](ConnectionLifecycle& lifecycle) {
        SessionOpenAckMetadata ack;
        ack.session_id = 7;
        ASSERT_TRUE(lifecycle.apply_session_open_ack(ack).has_value());
      },
      [](const ConnectionLifecycle& lifecycle) { return describe(lifecycle); },
      [](ConnectionLifecycle& lifecycle) {
        EXPECT_EQ(lifecycle.state_of(7), SessionLifecycleState::Open);
      }));
  rows.push_back(refusal_row(
      "lifecycle_begin_close",
      [] {
        // Sessions 1, 2 and 3 are open and none is closed; session 2 is the one to close.
        return lifecycle_of({1, 2, 3}, {}, ConnectionLifecycle::kDefaultMaxClosedRuns);
      },
      [](ConnectionLifecycle& lifecycle) {
        SessionCloseMetadata close;
        close.highest_operation_id = 40;
        ASSERT_TRUE(
            lifecycle
                .begin_session_close(CommonHeader::for_message(MessageType::SessionClose, 2), close)
                .has_value());
      },
      [](const ConnectionLifecycle& lifecycle) { return describe(lifecycle); },
      [](ConnectionLifecycle& lifecycle) {
        EXPECT_EQ(lifecycle.state_of(2), SessionLifecycleState::Closing);
      }));
  // Every close status; the closing one with the id inside a run of closed ids (a split), alone,
  // and pushing the record over its bound.
  struct CloseAck {
    const char* name;
    std::uint32_t status;
    std::uint32_t id;
    std::size_t max_closed_runs;
    SessionLifecycleState after;
  };
  // Statuses 0, 1 and 3 leave session 15 Closing, ClosePending and Open; status 2 closes it, with
  // 15 or 100 as the id, and with either the default or the least bound on closed runs.
  const CloseAck acks[] = {
      {"lifecycle_close_ack_closing", 0, 15, ConnectionLifecycle::kDefaultMaxClosedRuns,
       SessionLifecycleState::Closing},
      {"lifecycle_close_ack_pending", 1, 15, ConnectionLifecycle::kDefaultMaxClosedRuns,
       SessionLifecycleState::ClosePending},
      {"lifecycle_close_ack_refused", 3, 15, ConnectionLifecycle::kDefaultMaxClosedRuns,
       SessionLifecycleState::Open},
      {"lifecycle_close_ack_closed_in_a_run", 2, 15, ConnectionLifecycle::kDefaultMaxClosedRuns,
       SessionLifecycleState::Closed},
      {"lifecycle_close_ack_closed_alone", 2, 100, ConnectionLifecycle::kDefaultMaxClosedRuns,
       SessionLifecycleState::Closed},
      {"lifecycle_close_ack_closed_over_bound", 2, 100, ConnectionLifecycle::kLeastMaxClosedRuns,
       SessionLifecycleState::Closed},
  };
  for (const CloseAck& c : acks) {
    rows.push_back(refusal_row(
        c.name,
        [c] {
          // Every close-ack row starts from the same state: 5, 15 and 100 open and seven ids
          // closed, 80 being the highest, so 100 closes beyond all of them.
          return lifecycle_of({5, 15, 100}, {10, 20, 30, 35, 41, 77, 80}, c.max_closed_runs);
        },
        [c](ConnectionLifecycle& lifecycle) {
          SessionCloseAckMetadata ack;
          // The table holds the status as uint32_t; the metadata field takes uint8_t, so it is
          // narrowed here.
          ack.close_status = static_cast<std::uint8_t>(c.status);
          ack.highest_operation_id = 9;
          ASSERT_TRUE(lifecycle
                          .apply_session_close_ack(
                              CommonHeader::for_message(MessageType::SessionCloseAck, c.id), ack)
                          .has_value());
        },
        [](const ConnectionLifecycle& lifecycle) { return describe(lifecycle); },
        [c](ConnectionLifecycle& lifecycle) {
          // Closing 100 under the least bound expects session 100 to be gone and id 10, the lowest
          // closed id, to no longer be reported as closed.
          if (c.status == 2 && c.max_closed_runs == ConnectionLifecycle::kLeastMaxClosedRuns) {
            EXPECT_FALSE(lifecycle.session(c.id));
            EXPECT_FALSE(lifecycle.is_closed(10));
          } else {
            // Every other row checks only the session's state against the table.
            EXPECT_EQ(lifecycle.state_of(c.id), c.after);
          }
        }));
  }
}

// The registry's rows: every mutator, with parents and groups so that every ended set is touched,
// and ends that split runs so that every set takes nodes.
void add_registry_rows(std::vector<RefusalRow>& rows) {
  // One snapshot lambda serves every registry row.
  const auto snapshot = [](const OperationRegistry& registry) { return describe(registry); };
  rows.push_back(refusal_row(
      "registry_register",
      [] {
        // Operation 3 is registered between ended 2 and 4 with group 7 and parent 1, the same
        // group and parent as the ended operations.
        return registry_of({{1}, {2, S::Completed, 7, 1}, {4, S::Cancelled, 7}});
      },
      [](OperationRegistry& registry) {
        ASSERT_TRUE(registry.register_operation(record_of(Op{3, S::Accepted, 7, 1})).has_value());
      },
      snapshot, [](OperationRegistry& registry) { EXPECT_EQ(registry.state(3), S::Accepted); }));

  // One operation's end, to every state, by every call that ends one: the id falls inside the runs
  // of ended ids (10, 20, 30 ended alike, one run of the session's set and of their state's) and
  // joins its group's and its parent's sets.
  struct End {
    const char* name;
    S to;
    int call;  // 0 transition, 1 complete, 2 abort, 3 expiry
  };
  const End ends[] = {
      {"registry_transition_running", S::Running, 0},
      {"registry_transition_partial", S::Partial, 0},
      {"registry_transition_waiting", S::WaitingTool, 0},
      {"registry_transition_completed", S::Completed, 0},
      {"registry_transition_superseded", S::Superseded, 0},
      {"registry_transition_cancelled", S::Cancelled, 0},
      {"registry_transition_failed", S::Failed, 0},
      {"registry_complete", S::Completed, 1},
      {"registry_abort", S::Failed, 2},
      {"registry_expire", S::Superseded, 3},
  };
  for (const End& e : ends) {
    // Targets that are not terminal leave 10, 20 and 30 Cancelled instead; for example, Partial
    // gives Cancelled peers, while Failed gives Failed peers.
    const S ended = is_terminal(e.to) ? e.to : S::Cancelled;
    rows.push_back(refusal_row(
        e.name,
        [ended, e] {
          // Accepted is the one state that can only move to Running.
          const S from = e.to == S::Running ? S::Accepted : S::Running;
          auto registry = registry_of(
              {{1}, {10, ended, 7, 1}, {15, from, 7, 1}, {20, ended, 7, 1}, {30, ended, 7, 1}});
          // An expiry at 50 is set on operation 15 before each row, so expire_if_stale at time 60
          // in the expiry row finds it past its time.
          SchedulingMetadata expire;
          expire.operation_id = 15;
          expire.deadline_unix_ms = 50;
          expire.scheduling_flags = SchedulingMetadata::expire_valid;
          EXPECT_TRUE(
              registry.apply_scheduling_update(1, MessageType::ExpireAt, expire).has_value());
          return registry;
        },
        [e](OperationRegistry& registry) {
          switch (e.call) {
            case 0:
              ASSERT_TRUE(registry.transition(15, e.to).has_value());
              break;
            case 1:
              ASSERT_TRUE(registry.complete(15).has_value());
              break;
            case 2:
              ASSERT_TRUE(registry.abort(15).has_value());
              break;
            default: {
              // The result is an optional of an optional: the outer one holds the call's success,
              // and this row needs the inner one present too.
              const auto expired = registry.expire_if_stale(15, 60);
              ASSERT_TRUE(expired.has_value());
              ASSERT_TRUE(expired->has_value());
            }
          }
        },
        snapshot,
        [e](OperationRegistry& registry) {
          // Ending must keep the operation readable with its group 7 and parent 1.
          EXPECT_EQ(registry.state(15), e.to);
          EXPECT_EQ(registry.operation(15)->operation_group_id, std::uint64_t{7});
          EXPECT_EQ(registry.operation(15)->parent_operation_id, std::uint64_t{1});
        }));
  }

  // Cancels by every scope, each over operations whose ends each take nodes of some set.
  struct Cancel {
    const char* name;
    CancelScope scope;
    std::uint64_t target;
    std::vector<std::uint64_t> cancelled;
  };
  // Expected ids are in ascending order. Group gives 1, 5 and 9, the operations tagged group 3
  // that are not yet ended (7 has already Failed). Subtree from 2 gives 2, 4, 6 and 8, leaving out
  // 3, which has already Completed, while still reaching 6 and 8 below it. Session gives every
  // operation of session 1 that is not yet ended.
  const Cancel cancels[] = {
      {"registry_cancel_target", CancelScope::Target, 5, {5}},
      {"registry_cancel_group", CancelScope::Group, 1, {1, 5, 9}},
      {"registry_cancel_subtree", CancelScope::Subtree, 2, {2, 4, 6, 8}},
      {"registry_cancel_session", CancelScope::Session, 1, {1, 2, 4, 5, 6, 8, 9}},
  };
  for (const Cancel& c : cancels) {
    rows.push_back(refusal_row(
        c.name,
        [] {
          // Operation 11 is the only one in session 2; every cancel row checks that it stays live.
          return registry_of({{1, S::Running, 3},
                              {2, S::Running},
                              {3, S::Completed, std::nullopt, 2},
                              {4, S::Accepted, std::nullopt, 2},
                              {5, S::Running, 3},
                              {6, S::Partial, std::nullopt, 3},
                              {7, S::Failed, 3},
                              {8, S::Accepted, std::nullopt, 6},
                              {9, S::WaitingTool, 3},
                              {11, S::Running, std::nullopt, std::nullopt, 2}});
        },
        [c](OperationRegistry& registry) {
          // The returned list is compared as a whole, so both order and content must match.
          const auto cancelled = registry.cancel(CancelRequest{1, c.target, c.scope});
          ASSERT_TRUE(cancelled.has_value());
          EXPECT_EQ(*cancelled, c.cancelled);
        },
        snapshot,
        [c](OperationRegistry& registry) {
          for (const std::uint64_t id : c.cancelled) EXPECT_EQ(registry.state(id), S::Cancelled);
          EXPECT_TRUE(registry.is_live(11));
        }));
  }

  rows.push_back(refusal_row(
      "registry_scheduling_update",
      [] {
        // A single running operation in group 3 is the target of the update.
        return registry_of({{1, S::Running, 3}});
      },
      [](OperationRegistry& registry) {
        SchedulingMetadata update;
        update.operation_id = 1;
        // Both priority and scheduling_value_8 are set, but the check reads back only priority.
        update.priority = 6;
        update.scheduling_value_8 = 12;
        ASSERT_TRUE(
            registry.apply_scheduling_update(1, MessageType::PriorityUpdate, update).has_value());
      },
      snapshot,
      [](OperationRegistry& registry) { EXPECT_EQ(registry.operation(1)->priority, 6u); }));

  rows.push_back(refusal_row(
      "registry_forget_ended",
      [] {
        // Operations 1 and 2 have ended and 3 is still running; forgetting through 2 must make
        // operation 2 unknown.
        return registry_of({{1, S::Cancelled, 3}, {2, S::Completed, 3, 1}, {3, S::Running}});
      },
      [](OperationRegistry& registry) { registry.forget_ended_through(2); }, snapshot,
      [](OperationRegistry& registry) { EXPECT_FALSE(registry.state(2)); }));

  // Restores: the undo of an end (the ended operation live again, its id taken out of runs that
  // split), an ended operation put back in another terminal state, the undo of a non-terminal
  // move, a live operation ended by a restore, and one whose history was forgotten (unknown).
  struct Restore {
    const char* name;
    OperationRecord record;
    bool known;
  };
  // Operation 2 sits between Cancelled 1 and 3, and operation 4 is the Partial parent of 5. The
  // other-end row also gives 2 parent 4; the live row strips 4's group; the forgotten row restores
  // 6, which was never registered, and expects restore to return false.
  const Restore restores[] = {
      {"registry_restore_ended_live", live_record(2, S::Running, 7), true},
      {"registry_restore_ended_other_end", live_record(2, S::Failed, 7, 4), true},
      {"registry_restore_live", live_record(4, S::Running, std::nullopt), true},
      {"registry_restore_live_ended", live_record(4, S::Failed, 7), true},
      {"registry_restore_forgotten", live_record(6, S::Partial, 7), false},
  };
  for (const Restore& r : restores) {
    rows.push_back(refusal_row(
        r.name,
        [] {
          // Operations 1, 2 and 3 end alike in group 7, and 5 ends Completed under parent 4, so
          // the ended, group and parent sets all hold ids before a restore.
          return registry_of({{1, S::Cancelled, 7},
                              {2, S::Cancelled, 7},
                              {3, S::Cancelled, 7},
                              {4, S::Partial},
                              {5, S::Completed, 7, 4}});
        },
        [r](OperationRegistry& registry) { EXPECT_EQ(registry.restore(r.record), r.known); },
        snapshot,
        [r](OperationRegistry& registry) {
          // After a restore, even of a forgotten operation, the record must be readable with the
          // restored state, group and parent.
          EXPECT_EQ(registry.operation(r.record.operation_id)->state, r.record.state);
          EXPECT_EQ(registry.operation(r.record.operation_id)->operation_group_id,
                    r.record.operation_group_id);
          EXPECT_EQ(registry.operation(r.record.operation_id)->parent_operation_id,
                    r.record.parent_operation_id);
          // The operation is expected to be live exactly when the restored state is not terminal.
          EXPECT_EQ(registry.is_live(r.record.operation_id), !is_terminal(r.record.state));
        }));
  }
}

void add_set_rows(std::vector<RefusalRow>& rows) {
  const auto ids = [](const IdRanges& set) { return describe(set); };
  rows.push_back(refusal_row(
      "id_ranges_insert_alone",
      [] {
        // 1 and 2 form one range and 9 another; 5 joins neither, giving three ranges.
        return ranges_of({1, 2, 9});
      },
      [](IdRanges& set) { ASSERT_TRUE(set.insert(5)); }, ids,
      [](IdRanges& set) { EXPECT_EQ(set.range_count(), 3u); }));
  rows.push_back(refusal_row(
      "id_ranges_erase_split",
      [] {
        // 1 to 5 is one range; erasing 3 splits it into 1 to 2 and 4 to 5.
        return ranges_of({1, 2, 3, 4, 5});
      },
      [](IdRanges& set) { ASSERT_TRUE(set.erase(3)); }, ids,
      [](IdRanges& set) { EXPECT_EQ(set.range_count(), 2u); }));
  // Keys 1 to 5 map to 101 to 105, rising with the key, while 9 maps to 20; each row gets its own
  // copy from this builder.
  const auto map_of = [] {
    IdRangeMap map;
    for (std::uint64_t k = 1; k <= 5; ++k) map.insert(k, 100 + k);
    map.insert(9, 20);
    return map;
  };
  const auto map_snapshot = [](const IdRangeMap& map) { return describe(map); };
  rows.push_back(refusal_row(
      "id_range_map_insert_alone", map_of, [](IdRangeMap& map) { ASSERT_TRUE(map.insert(7, 1)); },
      map_snapshot, [](IdRangeMap& map) { EXPECT_EQ(map.find(7), std::uint64_t{1}); }));
  rows.push_back(refusal_row(
      "id_range_map_erase_split", map_of, [](IdRangeMap& map) { ASSERT_TRUE(map.erase(3)); },
      map_snapshot, [](IdRangeMap& map) { EXPECT_EQ(map.find(4), std::uint64_t{104}); }));

  const auto single = [](const StridedIds& runs) { return describe(runs); };
  rows.push_back(refusal_row(
      "strided_ids_insert_across_a_run",
      [] {
        // Ids 10, 20, 30 and 40 are evenly spaced by 10; inserting 25 lands inside that span off
        // the step.
        return runs_of<StridedIds>({{10}, {20}, {30}, {40}});
      },
      [](StridedIds& runs) { ASSERT_TRUE(runs.insert({25})); }, single,
      [](StridedIds& runs) { EXPECT_EQ(runs.range_count(), 3u); }));
  rows.push_back(refusal_row(
      "strided_ids_erase_split",
      [] {
        // Erasing 20 removes the middle of three evenly spaced ids.
        return runs_of<StridedIds>({{10}, {20}, {30}});
      },
      [](StridedIds& runs) { ASSERT_TRUE(runs.erase(20)); }, single,
      [](StridedIds& runs) { EXPECT_EQ(runs.range_count(), 2u); }));
  const auto pairs = [](const StridedIdPairs& runs) { return describe(runs); };
  const auto pair_runs = [] {
    // The first three pairs step by 2 in both coordinates, while 100, 100 stands apart.
    return runs_of<StridedIdPairs>({{1, 10}, {3, 12}, {5, 14}, {100, 100}});
  };
  rows.push_back(refusal_row(
      "strided_pairs_insert_across_a_run", pair_runs,
      [](StridedIdPairs& runs) {
        // The pair 4, 11 falls between 3, 12 and 5, 14, with its second coordinate falling while
        // the run's rises.
        ASSERT_TRUE(runs.insert({4, 11}));
      },
      pairs, [](StridedIdPairs& runs) { EXPECT_EQ(runs.range_count(), 5u); }));
  rows.push_back(refusal_row(
      "strided_pairs_insert_across_two_runs",
      [] {
        // The first three pairs step by 2 and 2, the last three by 10 and 2; the pair 4, 2 falls
        // inside the first run's span in its first coordinate and inside the second run's span in
        // its second.
        return runs_of<StridedIdPairs>({{1, 50}, {3, 52}, {5, 54}, {20, 1}, {30, 3}, {40, 5}});
      },
      [](StridedIdPairs& runs) {
        ASSERT_TRUE(runs.insert({4, 2}));
      },
      pairs, [](StridedIdPairs& runs) { EXPECT_TRUE(runs.contains(4)); }));
  rows.push_back(refusal_row(
      "strided_pairs_erase_split", pair_runs,
      [](StridedIdPairs& runs) { ASSERT_TRUE(runs.erase(3)); }, pairs,
      [](StridedIdPairs& runs) { EXPECT_EQ(runs.range_count(), 3u); }));

  rows.push_back(refusal_row(
      "schema_install", [] { return SchemaRegistry::standard(); },
      [](SchemaRegistry& schemas) {
        // The standard token-delta schema with version 4 and hash 99 must install as an upgrade,
        // leaving two entries.
        SchemaDescriptorHeader d = standard_token_delta_schema();
        d.schema_version = 4;
        d.schema_hash = 99;
        const auto installed = schemas.install(d);
        ASSERT_TRUE(installed.has_value());
        EXPECT_EQ(*installed, SchemaInstallOutcome::Upgraded);
      },
      [](const SchemaRegistry& schemas) { return describe(schemas); },
      [](SchemaRegistry& schemas) { EXPECT_EQ(schemas.size(), 2u); }));
  rows.push_back(refusal_row(
      "schema_invalidate", [] { return SchemaRegistry::standard(); },
      [](SchemaRegistry& schemas) { ASSERT_TRUE(schemas.invalidate(4097, 3).has_value()); },
      [](const SchemaRegistry& schemas) { return describe(schemas); },
      [](SchemaRegistry& schemas) { EXPECT_TRUE(schemas.empty()); }));
}

}  // namespace

// Rows are gathered as lifecycle rows, then registry rows, then set and schema rows.
std::vector<RefusalRow> core_refusal_rows() {
  std::vector<RefusalRow> rows;
  add_lifecycle_rows(rows);
  add_registry_rows(rows);
  add_set_rows(rows);
  return rows;
}

}  // namespace qorv::test
