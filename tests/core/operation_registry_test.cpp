/*
 * Tests OperationRegistry, which tracks operations by id with a session, an optional parent and an
 * optional group, moves them through eight states, and still answers for them after they end.
 * Registration, transition, complete, abort, cancel, scheduling updates and expiry are each
 * checked for the order of their validation rules. Many tests copy the registry before a failing
 * call and compare it afterwards to show that failures change nothing. op builds a record and
 * drive_to reaches a state through allowed moves. Later tests show that ended operations shrink to
 * id ranges yet answer as before, until forget_ended_through drops them.
 */
#include "core/operation_registry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace qorv {
namespace {

using S = OperationState;
using Ids = std::vector<std::uint64_t>;

// All eight states in code order. The index into this array is the row and column of the
// transition table below.
constexpr std::array<S, 8> kAllStates{S::Accepted,   S::Running,   S::Partial, S::WaitingTool,
                                      S::Superseded, S::Cancelled, S::Failed,  S::Completed};

// The defaults give session 1 and no parent or group, which every rule accepts for a fresh id.
OperationRecord op(std::uint64_t id, std::uint32_t session = 1,
                   std::optional<std::uint64_t> parent = std::nullopt,
                   std::optional<std::uint64_t> group = std::nullopt) {
  OperationRecord r;
  r.operation_id = id;
  r.session_id = session;
  r.parent_operation_id = parent;
  r.operation_group_id = group;
  return r;
}

// Drives a freshly registered operation into `state` through allowed moves only.
void drive_to(OperationRegistry& reg, std::uint64_t id, S state) {
  // From Accepted only Running, Superseded, Cancelled and Failed are allowed, so Partial,
  // WaitingTool and Completed are reached via Running.
  switch (state) {
    case S::Accepted:
      return;
    case S::Partial:
    case S::WaitingTool:
    case S::Completed:
      ASSERT_TRUE(reg.transition(id, S::Running));
      ASSERT_TRUE(reg.transition(id, state));
      return;
    default:
      ASSERT_TRUE(reg.transition(id, state));
  }
}

TEST(OperationRegistryTest, RegisterChecksRunInOrder) {
  // Operations 1 and 2 live in sessions 1 and 2, which provides a duplicate id and a cross-session
  // parent.
  OperationRegistry reg;
  ASSERT_TRUE(reg.register_operation(op(1, 1)));
  ASSERT_TRUE(reg.register_operation(op(2, 2)));
  struct Case {
    OperationRecord record;
    QorvError error;
  };
  // Each record breaks the rule of its error plus, where possible, later rules, so the list fixes
  // the check order: session, id, self-parent, zero group, duplicate id, unknown parent, parent's
  // session. For example, op(5, 1, 9, 0) has both a zero group and an unknown parent 9, and only
  // the group is reported.
  const std::vector<Case> cases = {
      {op(0, 0),
       QorvError::invalid_operation_relationship("operation session_id must be non-zero")},
      {op(0, 1), QorvError::invalid_operation_relationship("operation_id must be non-zero")},
      {op(5, 1, 5, 0),
       QorvError::invalid_operation_relationship("operation cannot be its own parent")},
      {op(5, 1, 9, 0), QorvError::invalid_operation_relationship(
                           "operation_group_id must be non-zero when present")},
      {op(1, 1, 9), QorvError::operation_already_exists(1)},
      {op(5, 1, 9), QorvError::operation_unknown(9)},
      {op(5, 1, 2), QorvError::invalid_operation_relationship(
                        "parent operation must belong to the same session")},
  };
  // Copy taken before the failures; operator== must show that each refused registration left the
  // registry untouched.
  const OperationRegistry before = reg;
  for (const auto& c : cases) {
    auto r = reg.register_operation(c.record);
    ASSERT_FALSE(r) << c.error.message();
    EXPECT_EQ(r.error(), c.error) << r.error().message();
    EXPECT_EQ(reg, before);
  }
}

TEST(OperationRegistryTest, RegisterStartsAcceptedWithSchedulingCleared) {
  OperationRegistry reg;
  // The caller's state and scheduling fields are set to show that registration ignores them, while
  // group 3 is kept.
  OperationRecord r = op(5, 1, std::nullopt, 3);
  r.state = S::Completed;
  r.priority = 9;
  r.expire_at_unix_ms = 100;
  r.scheduling_flags = 1;
  ASSERT_TRUE(reg.register_operation(r));
  // Accepted because parent 5 now exists in the same session.
  ASSERT_TRUE(reg.register_operation(op(6, 1, 5)));
  const auto stored = reg.operation(5);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->state, S::Accepted);
  // scheduling_of gives the scheduling fields, which must all equal a default-built
  // OperationScheduling.
  EXPECT_EQ(scheduling_of(*stored), OperationScheduling{});
  EXPECT_EQ(stored->operation_group_id, std::optional<std::uint64_t>(3));
  EXPECT_EQ(reg.operation(6)->parent_operation_id, std::optional<std::uint64_t>(5));
  EXPECT_EQ(reg.operation(7), nullptr);
}

// Uses a fresh registry per pair so each check starts from exactly the from state. Terminal rows
// are all zero.
TEST(OperationRegistryTest, TransitionTableCoversEveryPair) {
  // Rows: from; columns: to, in code order. 1 = allowed.
  constexpr std::array<std::array<int, 8>, 8> allowed{{
      {0, 1, 0, 0, 1, 1, 1, 0},  // Accepted
      {0, 0, 1, 1, 1, 1, 1, 1},  // Running
      {0, 0, 1, 1, 1, 1, 1, 1},  // Partial
      {0, 1, 0, 0, 1, 1, 1, 0},  // WaitingTool
      {0, 0, 0, 0, 0, 0, 0, 0},  // Superseded
      {0, 0, 0, 0, 0, 0, 0, 0},  // Cancelled
      {0, 0, 0, 0, 0, 0, 0, 0},  // Failed
      {0, 0, 0, 0, 0, 0, 0, 0},  // Completed
  }};
  for (std::size_t f = 0; f < 8; ++f) {
    for (std::size_t t = 0; t < 8; ++t) {
      OperationRegistry reg;
      ASSERT_TRUE(reg.register_operation(op(1)));
      drive_to(reg, 1, kAllStates[f]);
      const auto r = reg.transition(1, kAllStates[t]);
      const std::string pair = std::string(operation_state_name(kAllStates[f])) + " -> " +
                               std::string(operation_state_name(kAllStates[t]));
      // The free predicate must agree with both the table and the registry's own transition.
      EXPECT_EQ(operation_transition_allowed(kAllStates[f], kAllStates[t]), allowed[f][t] == 1)
          << pair;
      if (allowed[f][t]) {
        EXPECT_TRUE(r) << pair;
        EXPECT_EQ(reg.operation(1)->state, kAllStates[t]) << pair;
      } else {
        ASSERT_FALSE(r) << pair;
        EXPECT_EQ(r.error(), QorvError::invalid_operation_transition(kAllStates[f], kAllStates[t]))
            << pair;
        // A refused transition keeps the old state, and its error names both states.
        EXPECT_EQ(reg.operation(1)->state, kAllStates[f]) << pair;
      }
    }
  }
}

TEST(OperationRegistryTest, CompleteAndAbortDifferFromTransition) {
  for (const S from : kAllStates) {
    OperationRegistry reg;
    ASSERT_TRUE(reg.register_operation(op(1)));
    ASSERT_TRUE(reg.register_operation(op(2)));
    drive_to(reg, 1, from);
    drive_to(reg, 2, from);
    // complete accepts Accepted, Running and Partial, while abort accepts every non-terminal
    // state, WaitingTool included. Each refusal names the target it would have used, Completed or
    // Failed.
    const bool can_complete = from == S::Accepted || from == S::Running || from == S::Partial;
    const auto c = reg.complete(1);
    EXPECT_EQ(c.has_value(), can_complete) << operation_state_name(from);
    if (!c) {
      EXPECT_EQ(c.error(), QorvError::invalid_operation_transition(from, S::Completed));
    }
    EXPECT_EQ(reg.operation(1)->state, can_complete ? S::Completed : from);

    const auto a = reg.abort(2);
    EXPECT_EQ(a.has_value(), !is_terminal(from)) << operation_state_name(from);
    if (!a) {
      EXPECT_EQ(a.error(), QorvError::invalid_operation_transition(from, S::Failed));
    }
    EXPECT_EQ(reg.operation(2)->state, is_terminal(from) ? from : S::Failed);
  }
  // `transition` refuses what `complete` allows.
  OperationRegistry reg;
  ASSERT_TRUE(reg.register_operation(op(1)));
  // From Accepted the table forbids moving to Completed through transition, but complete allows
  // it.
  EXPECT_FALSE(reg.transition(1, S::Completed));
  EXPECT_TRUE(reg.complete(1));
}

TEST(OperationRegistryTest, UnknownOperationIsReportedByEveryCall) {
  OperationRegistry reg;
  const auto unknown = QorvError::operation_unknown(4);
  EXPECT_EQ(reg.transition(4, S::Running).error(), unknown);
  EXPECT_EQ(reg.complete(4).error(), unknown);
  EXPECT_EQ(reg.abort(4).error(), unknown);
  // The cancel request is {session, target, scope}.
  EXPECT_EQ(reg.cancel({1, 4, CancelScope::Target}).error(), unknown);
  // Even with a time of 0, the unknown id is reported rather than a not-expired answer.
  EXPECT_EQ(reg.expire_if_stale(4, 0).error(), unknown);
}

// Target 5 with children 7 and 3, grandchild 9 under 7; 11 is unrelated; 20 is in session 2.
class CancelTest : public ::testing::Test {
 protected:
  // Group 100 holds 5, 7 and 20, so a group cancel crosses into session 2, while session and
  // subtree cancels do not.
  void SetUp() override {
    ASSERT_TRUE(reg.register_operation(op(5, 1, std::nullopt, 100)));
    ASSERT_TRUE(reg.register_operation(op(7, 1, 5, 100)));
    ASSERT_TRUE(reg.register_operation(op(3, 1, 5)));
    ASSERT_TRUE(reg.register_operation(op(9, 1, 7)));
    ASSERT_TRUE(reg.register_operation(op(11, 1, std::nullopt, 200)));
    ASSERT_TRUE(reg.register_operation(op(20, 2, std::nullopt, 100)));
  }
  OperationRegistry reg;
};

TEST_F(CancelTest, SubtreeCollectsEveryDepth) {
  // The returned ids are the operations that changed state, in ascending order rather than tree
  // order.
  EXPECT_EQ(*reg.cancel({1, 5, CancelScope::Subtree}), (Ids{3, 5, 7, 9}));
  EXPECT_EQ(reg.operation(11)->state, S::Accepted);
}

TEST_F(CancelTest, SubtreeWalksThroughTerminalNodes) {
  // Operation 7, already Completed, is left as it is and omitted from the result, yet its child 9
  // is still cancelled through it.
  ASSERT_TRUE(reg.complete(7));
  EXPECT_EQ(*reg.cancel({1, 5, CancelScope::Subtree}), (Ids{3, 5, 9}));
  EXPECT_EQ(reg.operation(7)->state, S::Completed);
  EXPECT_EQ(reg.operation(9)->state, S::Cancelled);
}

TEST_F(CancelTest, ScopesCollectTheirOperations) {
  {
    // Each block works on a copy so the scopes don't see each other's effects.
    OperationRegistry r = reg;
    EXPECT_EQ(*r.cancel({1, 7, CancelScope::Target}), (Ids{7}));
    EXPECT_EQ(r.operation(9)->state, S::Accepted);
  }
  {
    // A group may span sessions: the registry's contract collects every member.
    OperationRegistry r = reg;
    EXPECT_EQ(*r.cancel({1, 7, CancelScope::Group}), (Ids{5, 7, 20}));
  }
  {
    OperationRegistry r = reg;
    EXPECT_EQ(*r.cancel({1, 9, CancelScope::Session}), (Ids{3, 5, 7, 9, 11}));
    EXPECT_EQ(r.operation(20)->state, S::Accepted);
    // A second session cancel finds nothing left to change and returns an empty list rather than
    // an error.
    EXPECT_EQ(*r.cancel({1, 9, CancelScope::Session}), Ids{});  // all terminal now
  }
}

TEST_F(CancelTest, FailedCancelChangesNothing) {
  const OperationRegistry before = reg;
  // Operation 3 has no group, so a group cancel of it is refused.
  auto r = reg.cancel({1, 3, CancelScope::Group});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QorvError::invalid_operation_relationship(
                           "group cancel requires the target operation to have an "
                           "operation_group_id"));
  // Request session 2 against target 5, which is in session 1.
  r = reg.cancel({2, 5, CancelScope::Subtree});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QorvError::invalid_operation_relationship(
                           "cancel request session_id must match the target operation"));
  // Both faults at once: the session rule is checked before the group rule.
  r = reg.cancel({2, 3, CancelScope::Group});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QorvError::invalid_operation_relationship(
                           "cancel request session_id must match the target operation"));
  EXPECT_EQ(reg, before);
}

TEST(OperationRegistryTest, ListsByGroupAndSessionAscending) {
  OperationRegistry reg;
  // Registered out of order; 30 is in session 2 yet in group 7, and 20 has no group.
  for (std::uint64_t id : {40, 10, 30, 20}) {
    ASSERT_TRUE(
        reg.register_operation(op(id, id == 30 ? 2u : 1u, std::nullopt,
                                  id == 20 ? std::nullopt : std::optional<std::uint64_t>(7))));
  }
  // Lists come back ascending whatever the registration order, and an unknown group gives an empty
  // list.
  EXPECT_EQ(reg.group_operation_ids(7), (Ids{10, 30, 40}));
  EXPECT_EQ(reg.group_operation_ids(8), Ids{});
  EXPECT_EQ(reg.session_operation_ids(1), (Ids{10, 20, 40}));
}

// deadline_unix_ms carries the time for both DEADLINE and EXPIRE_AT updates.
SchedulingMetadata scheduling(std::uint64_t id, std::uint64_t value_8, std::uint32_t priority,
                              std::uint64_t at_ms, std::uint32_t flags) {
  SchedulingMetadata m{};
  m.operation_id = id;
  m.scheduling_value_8 = value_8;
  m.priority = priority;
  m.deadline_unix_ms = at_ms;
  m.scheduling_flags = flags;
  return m;
}

// Read the positions as deadline, expire_at, value_8, flags, priority. PRIORITY_UPDATE copies
// value_8 8 and priority 5 but ignores time 900 and flags 1. DEADLINE then sets deadline 900 and
// value_8 9, keeping priority 5 despite the 6 it carries. EXPIRE_AT sets expire_at 1000 from the
// same time field, flags 3 and value_8 10.
TEST(OperationRegistryTest, SchedulingUpdatesSetTheirOwnField) {
  OperationRegistry reg;
  ASSERT_TRUE(reg.register_operation(op(1)));
  auto r = reg.apply_scheduling_update(1, MessageType::PriorityUpdate, scheduling(1, 8, 5, 900, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (OperationScheduling{0, 0, 8, 0, 5}));
  r = reg.apply_scheduling_update(1, MessageType::Deadline, scheduling(1, 9, 6, 900, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (OperationScheduling{900, 0, 9, 0, 5}));
  r = reg.apply_scheduling_update(1, MessageType::ExpireAt, scheduling(1, 10, 7, 1000, 3));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (OperationScheduling{900, 1000, 10, 3, 5}));
  EXPECT_EQ(scheduling_of(*reg.operation(1)), *r);
}

TEST(OperationRegistryTest, SchedulingUpdateFailuresChangeNothing) {
  OperationRegistry reg;
  ASSERT_TRUE(reg.register_operation(op(1, 1)));
  ASSERT_TRUE(reg.register_operation(op(2, 1)));
  // Operation 2 is Cancelled so the terminal check has a target, and 3 stays unknown.
  ASSERT_TRUE(reg.transition(2, S::Cancelled));
  struct Case {
    std::uint32_t session;
    MessageType type;
    std::uint64_t target;
    QorvError error;
  };
  // The rows fix the order: unknown target, session mismatch, terminal state, message type. A
  // terminal operation is reported as a move from its state to itself.
  const std::vector<Case> cases = {
      {1, MessageType::Deadline, 3, QorvError::operation_unknown(3)},
      {2, MessageType::Deadline, 1,
       QorvError::invalid_operation_relationship(
           "scheduling update session_id must match the target operation")},
      // Terminal is reported before the message type is looked at.
      {1, MessageType::Cancel, 2,
       QorvError::invalid_operation_transition(S::Cancelled, S::Cancelled)},
      {1, MessageType::Deadline, 2,
       QorvError::invalid_operation_transition(S::Cancelled, S::Cancelled)},
      {1, MessageType::Cancel, 1,
       QorvError::invalid_protocol_combination(
           "scheduling update requires PRIORITY_UPDATE, DEADLINE, or EXPIRE_AT")},
  };
  const OperationRegistry before = reg;
  for (const auto& c : cases) {
    // The first argument is the request's session; the target comes from the metadata's
    // operation_id.
    const auto r = reg.apply_scheduling_update(c.session, c.type, scheduling(c.target, 1, 1, 1, 1));
    ASSERT_FALSE(r) << c.error.message();
    EXPECT_EQ(r.error(), c.error) << r.error().message();
    EXPECT_EQ(reg, before);
  }
}

TEST(OperationRegistryTest, ExpiryFiresAtTheExactMillisecond) {
  struct Case {
    std::uint64_t expire_at;
    std::uint32_t flags;
    std::uint64_t now;
    bool fires;
  };
  // Expiry fires once now reaches expire_at (999 does not, 1000 does), and only when flags bit 0
  // is set: flags 1 and 3 fire, flags 2 does not.
  const std::vector<Case> cases = {
      {1000, 1, 999, false}, {1000, 1, 1000, true},
      {1000, 3, 5000, true}, {1000, 2, 5000, false},  // not armed
      {0, 1, 5000, false},                            // an expiry of 0 never fires
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.expire_at << " flags " << c.flags << " now " << c.now);
    OperationRegistry reg;
    ASSERT_TRUE(reg.register_operation(op(1)));
    // The earlier DEADLINE of 77 shows that expiry returns the whole scheduling, not only the
    // expiry fields.
    ASSERT_TRUE(reg.apply_scheduling_update(1, MessageType::Deadline, scheduling(1, 4, 0, 77, 0)));
    ASSERT_TRUE(reg.apply_scheduling_update(1, MessageType::ExpireAt,
                                            scheduling(1, 5, 0, c.expire_at, c.flags)));
    // The outer result is success, and the inner optional holds the scheduling only when the
    // operation was superseded.
    const auto r = reg.expire_if_stale(1, c.now);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), c.fires);
    if (c.fires) {
      // value_8 is 5 from the last update, and priority is 0 since none was set.
      EXPECT_EQ(**r, (OperationScheduling{77, c.expire_at, 5, c.flags, 0}));
    }
    EXPECT_EQ(reg.operation(1)->state, c.fires ? S::Superseded : S::Accepted);
  }
}

TEST(OperationRegistryTest, ExpiryLeavesTerminalOperationsAlone) {
  OperationRegistry reg;
  ASSERT_TRUE(reg.register_operation(op(1)));
  // Expiry is armed at 10 with flags 1, then the operation is completed before any check.
  ASSERT_TRUE(reg.apply_scheduling_update(1, MessageType::ExpireAt, scheduling(1, 0, 0, 10, 1)));
  ASSERT_TRUE(reg.complete(1));
  const auto r = reg.expire_if_stale(1, 100);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(reg.operation(1)->state, S::Completed);
  // A superseded operation refuses to complete.
  ASSERT_TRUE(reg.register_operation(op(2)));
  // The first argument is session 1; target 2 comes from the metadata, is armed to expire at 10
  // and is superseded at exactly 10.
  ASSERT_TRUE(reg.apply_scheduling_update(1, MessageType::ExpireAt, scheduling(2, 0, 0, 10, 1)));
  ASSERT_TRUE(reg.expire_if_stale(2, 10));
  EXPECT_EQ(reg.complete(2).error(),
            QorvError::invalid_operation_transition(S::Superseded, S::Completed));
}

}  // namespace
}  // namespace qorv

namespace qorv {
namespace {

// An operation that ended leaves only its id behind, yet every later call about it answers as it
// did while the whole record was kept: the same errors, naming the same terminal state.
TEST(OperationRegistryEndedTest, EndedOperationsAnswerAsBefore) {
  struct Case {
    const char* name;
    S state;
    void (*end)(OperationRegistry&, std::uint64_t);
  };
  // Each case ends operation 4 a different way; the captureless lambdas convert to the function
  // pointer.
  const Case cases[] = {
      {"transition to Superseded", S::Superseded,
       [](OperationRegistry& r, std::uint64_t id) {
         ASSERT_TRUE(r.transition(id, S::Superseded));
       }},
      {"expiry", S::Superseded,
       [](OperationRegistry& r, std::uint64_t id) {
         SchedulingMetadata expire;
         expire.operation_id = id;
         expire.deadline_unix_ms = 50;
         expire.scheduling_flags = SchedulingMetadata::expire_valid;
         ASSERT_TRUE(r.apply_scheduling_update(1, MessageType::ExpireAt, expire));
         ASSERT_TRUE(r.expire_if_stale(id, 60)->has_value());
       }},
      {"cancel", S::Cancelled,
       [](OperationRegistry& r, std::uint64_t id) {
         ASSERT_EQ(*r.cancel({1, id, CancelScope::Target}), (Ids{id}));
       }},
      {"abort", S::Failed,
       [](OperationRegistry& r, std::uint64_t id) { ASSERT_TRUE(r.abort(id)); }},
      {"complete", S::Completed,
       [](OperationRegistry& r, std::uint64_t id) { ASSERT_TRUE(r.complete(id)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperationRegistry reg;
    ASSERT_TRUE(reg.register_operation(op(4, 1, std::nullopt, 9)));
    c.end(reg, 4);
    // size counts live operations only, yet operation and state still return the ended record's
    // state, session and group.
    EXPECT_EQ(reg.size(), 0u);
    ASSERT_TRUE(reg.operation(4));
    EXPECT_EQ(reg.operation(4)->state, c.state);
    EXPECT_EQ(reg.operation(4)->session_id, 1u);
    EXPECT_EQ(reg.operation(4)->operation_group_id, std::optional<std::uint64_t>(9));
    EXPECT_EQ(reg.state(4), std::optional<S>(c.state));

    const OperationRegistry before = reg;
    // Every call below must fail or come back empty just as for a live terminal record, with
    // errors naming the stored state.
    EXPECT_EQ(reg.register_operation(op(4)).error(), QorvError::operation_already_exists(4));
    for (const S to : kAllStates) {
      EXPECT_EQ(reg.transition(4, to).error(),
                QorvError::invalid_operation_transition(c.state, to));
    }
    EXPECT_EQ(reg.complete(4).error(),
              QorvError::invalid_operation_transition(c.state, S::Completed));
    EXPECT_EQ(reg.abort(4).error(), QorvError::invalid_operation_transition(c.state, S::Failed));
    // Cancelling an ended target is not an error: it changes nothing and returns an empty list,
    // but the session check still applies.
    EXPECT_EQ(*reg.cancel({1, 4, CancelScope::Target}), Ids{});
    EXPECT_EQ(*reg.cancel({1, 4, CancelScope::Group}), Ids{});
    EXPECT_EQ(reg.cancel({2, 4, CancelScope::Target}).error(),
              QorvError::invalid_operation_relationship(
                  "cancel request session_id must match the target operation"));
    // Even the largest time does not expire an ended operation.
    EXPECT_EQ(*reg.expire_if_stale(4, ~std::uint64_t{0}), std::nullopt);
    SchedulingMetadata priority;
    priority.operation_id = 4;
    EXPECT_EQ(reg.apply_scheduling_update(1, MessageType::PriorityUpdate, priority).error(),
              QorvError::invalid_operation_transition(c.state, c.state));
    // A session mismatch is reported before the terminal state.
    EXPECT_EQ(reg.apply_scheduling_update(2, MessageType::PriorityUpdate, priority).error(),
              QorvError::invalid_operation_relationship(
                  "scheduling update session_id must match the target operation"));
    // The ended parent keeps its session 1, so a child in session 2 is refused.
    EXPECT_EQ(reg.register_operation(op(5, 2, 4)).error(),
              QorvError::invalid_operation_relationship(
                  "parent operation must belong to the same session"));
    EXPECT_EQ(reg, before);
    // An ended operation is still a valid parent; a cancel of its group or subtree reaches the
    // live members through it.
    ASSERT_TRUE(reg.register_operation(op(5, 1, 4, 9)));
    EXPECT_EQ(reg.session_operation_ids(1), (Ids{4, 5}));
    EXPECT_EQ(reg.group_operation_ids(9), (Ids{4, 5}));
    EXPECT_EQ(*reg.cancel({1, 4, CancelScope::Group}), (Ids{5}));
  }
}

// Root 1 and its 100 children end, leaving 100 live grandchildren reachable only through ended
// parents.
TEST(OperationRegistryEndedTest, SubtreeCancelWalksThroughEndedRanges) {
  // 1 <- 2..101 (all ended) <- each with a live child 1000+i.
  OperationRegistry reg;
  ASSERT_TRUE(reg.register_operation(op(1)));
  Ids live;
  for (std::uint64_t i = 2; i <= 101; ++i) {
    ASSERT_TRUE(reg.register_operation(op(i, 1, 1)));
    ASSERT_TRUE(reg.register_operation(op(1000 + i, 1, i)));
    live.push_back(1000 + i);
  }
  // Children complete before the root, after which size equals the 100 grandchildren.
  for (std::uint64_t i = 2; i <= 101; ++i) ASSERT_TRUE(reg.complete(i));
  ASSERT_TRUE(reg.complete(1));
  EXPECT_EQ(reg.size(), live.size());
  // The result is ascending, 1002 to 1101, which matches the order in which live was built.
  EXPECT_EQ(*reg.cancel({1, 1, CancelScope::Subtree}), live);
  EXPECT_EQ(reg.size(), 0u);
}

// Memory follows the live operations: a long history of ended operations costs a few ranges.
TEST(OperationRegistryEndedTest, EndedOperationsDoNotGrowTheRegistry) {
  OperationRegistry reg;
  // Every fourth id completes the last four in the order id-2, id, id-3, id-1, so ends arrive out
  // of order but size never passes 4.
  for (std::uint64_t id = 1; id <= 100'000; ++id) {
    ASSERT_TRUE(reg.register_operation(op(id)));
    // A few live at a time, ending out of order and in different states.
    if (id % 4 == 0) {
      ASSERT_TRUE(reg.complete(id - 2));
      ASSERT_TRUE(reg.complete(id));
      ASSERT_TRUE(reg.complete(id - 3));
      ASSERT_TRUE(reg.complete(id - 1));
    }
    ASSERT_LE(reg.size(), 4u);
  }
  EXPECT_EQ(reg.size(), 0u);
  // All 100000 ended ids collapse into one range, and any id in it, such as 77777, is still known.
  EXPECT_EQ(reg.ended_range_count(), 1u);
  EXPECT_EQ(reg.register_operation(op(77'777)).error(),
            QorvError::operation_already_exists(77'777));
  // A restore (an undone completion) makes the operation live again, with its record.
  OperationRecord back = op(50'000);
  back.state = S::Running;
  back.priority = 3;
  // Restoring 50000 takes it out of the middle of the range and splits the range in two;
  // completing it again merges them back.
  ASSERT_TRUE(reg.restore(back));
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg.operation(50'000)->priority, 3u);
  EXPECT_EQ(reg.ended_range_count(), 2u);
  ASSERT_TRUE(reg.complete(50'000));
  EXPECT_EQ(reg.ended_range_count(), 1u);
}

// Outcomes are kept beside one set of every ended id, so outcomes in a steady pattern cost a run
// each. Forgetting drops the lowest ids from every set, the group's and the parent's included:
// a forgotten operation is unknown, may be registered anew, and an owner that undoes a change
// can still put it back.
TEST(OperationRegistryEndedTest, ForgottenOperationsAreUnknownAndMayComeBack) {
  OperationRegistry reg;
  // Odd ids complete, 2, 6 and 10 are cancelled, and 4, 8 and 12 fail, giving three interleaved
  // outcome patterns.
  for (std::uint64_t id = 1; id <= 12; ++id) {
    ASSERT_TRUE(reg.register_operation(op(id)));
    if (id % 2 == 1) {
      ASSERT_TRUE(reg.complete(id));
    } else if (id % 4 == 2) {
      ASSERT_TRUE(reg.transition(id, S::Cancelled));
    } else {
      ASSERT_TRUE(reg.abort(id));
    }
  }
  ASSERT_TRUE(reg.register_operation(op(20, 1)));
  // 21 has parent 20 and group 7, so its end is recorded in those sets too.
  ASSERT_TRUE(reg.register_operation(op(21, 1, 20, 7)));
  ASSERT_TRUE(reg.complete(21));
  // Every id, the cancelled ones, the failed ones, and 21 in all three of its sets.
  EXPECT_EQ(reg.ended_range_count(), 6u);
  EXPECT_EQ(reg.first_ended_run_last(), std::optional<std::uint64_t>(10));

  // Ids 1 to 6 become unknown, while 7 to 12 keep their outcomes.
  reg.forget_ended_through(6);
  for (std::uint64_t id = 1; id <= 6; ++id) EXPECT_EQ(reg.state(id), std::nullopt) << id;
  EXPECT_EQ(reg.state(7), std::optional<S>(S::Completed));
  EXPECT_EQ(reg.state(8), std::optional<S>(S::Failed));
  EXPECT_EQ(reg.state(10), std::optional<S>(S::Cancelled));
  // Forgotten 2 is unknown, while kept 8 still answers as Failed.
  EXPECT_EQ(reg.abort(2).error(), QorvError::operation_unknown(2));
  EXPECT_EQ(reg.abort(8).error(), QorvError::invalid_operation_transition(S::Failed, S::Failed));
  // Session lists drop forgotten ids but still include ended 7 to 12 and 21.
  EXPECT_EQ(reg.session_operation_ids(1),
            (std::vector<std::uint64_t>{7, 8, 9, 10, 11, 12, 20, 21}));
  // Registered anew, as a new operation.
  ASSERT_TRUE(reg.register_operation(op(3)));
  EXPECT_EQ(reg.state(3), std::optional<S>(S::Accepted));
  // Put back by an undo although forgotten: live again as given.
  OperationRecord back = op(5);
  back.state = S::Running;
  // restore reports false here, yet 5 becomes live as Running.
  EXPECT_FALSE(reg.restore(back));
  EXPECT_EQ(reg.state(5), std::optional<S>(S::Running));

  // Forgetting through 21 drops every ended id, including 21 from its group and parent sets, and
  // leaves 3, 5 and 20 live.
  reg.forget_ended_through(21);
  EXPECT_EQ(reg.ended_range_count(), 0u);
  EXPECT_EQ(reg.first_ended_run_last(), std::nullopt);
  EXPECT_EQ(reg.group_operation_ids(7), std::vector<std::uint64_t>{});
  EXPECT_EQ(reg.operation(21), nullptr);
  EXPECT_EQ(reg.size(), 3u);  // 3, 5 and 20, still live
}

}  // namespace
}  // namespace qorv
