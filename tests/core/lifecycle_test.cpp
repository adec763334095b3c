/*
 * Tests ConnectionLifecycle, the per-connection record of session states. SESSION_OPEN_ACK,
 * SESSION_CLOSE and SESSION_CLOSE_ACK records move a session through Open or OpenResumed, Closing,
 * ClosePending and Closed, and validate_flow_update checks FLOW_UPDATE routing against those
 * states. Every refused call must leave the lifecycle equal to a copy taken before it, so most
 * tests snapshot it and compare with operator==. A closed session leaves both the sessions() and
 * opened_states() maps and survives only in closed_ids(), a record of runs of ids whose count is
 * bounded. Ids forgotten from that record are answered as never seen.
 */
#include "core/lifecycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace qorv {
namespace {

using L = SessionLifecycleState;

// Builds an ack with fixed field values so installed sessions can be checked field by field. Only
// status 1 gets a non-zero session_error_code; every other status leaves it 0.
SessionOpenAckMetadata open_ack(std::uint32_t session_id, std::uint8_t status) {
  SessionOpenAckMetadata ack{};
  ack.session_id = session_id;
  ack.session_status = status;
  ack.schema_id = 11;
  ack.schema_version = 12;
  ack.open_ack_value_44 = 44;
  ack.session_error_code = status == 1 ? 0x10006u : 0u;
  ack.profile_id = 3;
  ack.max_in_flight = 16;
  ack.session_priority_class = 2;
  return ack;
}

// Tests read the two values back as the session's highest_operation_id and status_code once a
// SESSION_CLOSE is applied.
SessionCloseMetadata close_record(std::uint64_t highest, std::uint32_t value_16) {
  SessionCloseMetadata close{};
  close.highest_operation_id = highest;
  close.close_value_16 = value_16;
  return close;
}

// The defaults are distinct non-zero values, so a test can see whether a close ack overwrote the
// session's fields.
SessionCloseAckMetadata close_ack(std::uint8_t status, std::uint64_t highest = 77,
                                  std::uint32_t value_12 = 12) {
  SessionCloseAckMetadata ack{};
  ack.close_status = status;
  ack.highest_operation_id = highest;
  ack.close_ack_value_12 = value_12;
  return ack;
}

// Wraps CommonHeader::for_message, which lets a test pair any message type with any session id,
// including mismatched ones.
CommonHeader header(MessageType type, std::uint32_t session_id) {
  return CommonHeader::for_message(type, session_id);
}

// Every other field stays zero-initialised, so a case only sets what it means to test.
FlowUpdateMetadata flow(std::uint8_t scope) {
  FlowUpdateMetadata f{};
  f.scope_kind = scope;
  return f;
}

// Builds the invalid_protocol_combination error whose reason text a failing call must match
// exactly.
QorvError combination(const char* reason) {
  return QorvError::invalid_protocol_combination(reason);
}

// Asserts that `r` failed with `error` and that `life` is exactly `before`.
template <class R>
void expect_unchanged_failure(const R& r, const QorvError& error, const ConnectionLifecycle& life,
                              const ConnectionLifecycle& before) {
  // ASSERT_FALSE returns only from this helper, so the calling loop goes on to later cases. The
  // streamed text is the expected error's message.
  ASSERT_FALSE(r) << error.message();
  EXPECT_EQ(r.error(), error) << r.error().message();
  // Compares the whole lifecycle by operator==, so any partial write by a refused call shows up
  // here.
  EXPECT_EQ(life, before);
}

TEST(ConnectionLifecycleTest, AcceptedAckInstallsSessionWithItsFields) {
  ConnectionLifecycle life;
  // Status 0 installs the session as Open and status 3 installs it as OpenResumed.
  ASSERT_TRUE(life.apply_session_open_ack(open_ack(5, 0)));
  ASSERT_TRUE(life.apply_session_open_ack(open_ack(6, 3)));
  const SessionLifecycle* s = life.session(5);
  ASSERT_NE(s, nullptr);
  // The brace list follows SessionLifecycle's member order. Its values are the ones open_ack(5, 0)
  // sets, with state Open for status 0.
  EXPECT_EQ(*s, (SessionLifecycle{0, 5, 11, 12, 44, 0, 3, 16, L::Open, 2}));
  EXPECT_EQ(life.session(6)->state, L::OpenResumed);
  // opened_states() keeps the state each session opened in, separately from its current state.
  EXPECT_EQ(life.opened_states().at(5), L::Open);
  EXPECT_EQ(life.opened_states().at(6), L::OpenResumed);
}

TEST(ConnectionLifecycleTest, OpenAckFailuresChangeNothing) {
  ConnectionLifecycle life;
  ASSERT_TRUE(life.apply_session_open_ack(open_ack(5, 0)));
  ASSERT_TRUE(life.apply_session_open_ack(open_ack(8, 0)));
  // Closing id 8 with status 2 lets the cases below show that a closed id still blocks a reopen.
  ASSERT_TRUE(life.apply_session_close_ack(header(MessageType::SessionCloseAck, 8), close_ack(2)));
  struct Case {
    SessionOpenAckMetadata ack;
    QorvError error;
  };
  const std::vector<Case> cases = {
      {open_ack(7, 1), combination("rejected SESSION_OPEN_ACK must not install a session_id")},
      {open_ack(7, 2), combination("rejected SESSION_OPEN_ACK must not install a session_id")},
      {open_ack(0, 0), combination("successful SESSION_OPEN_ACK requires a non-zero session_id")},
      {open_ack(0, 3), combination("successful SESSION_OPEN_ACK requires a non-zero session_id")},
      {open_ack(5, 0), QorvError::session_already_exists(5)},
      {open_ack(5, 3), QorvError::session_already_exists(5)},
      {open_ack(8, 0), QorvError::session_already_exists(8)},  // Closed ids stay taken
      // A hand-built status outside the parser's range installs nothing.
      {open_ack(7, 4), QorvError::unknown_enum_value("session_status", 4)},
      {open_ack(0, 0xFF), QorvError::unknown_enum_value("session_status", 0xFF)},
  };
  // A single snapshot serves every case, so a case that wrongly changed the lifecycle would also
  // make all later cases fail.
  const ConnectionLifecycle before = life;
  for (const auto& c : cases) {
    expect_unchanged_failure(life.apply_session_open_ack(c.ack), c.error, life, before);
  }
  // Rejected acknowledgements without an id succeed and change nothing.
  EXPECT_TRUE(life.apply_session_open_ack(open_ack(0, 1)));
  // Rejected statuses 1 and 2 are accepted as long as they carry id 0; they install nothing.
  EXPECT_TRUE(life.apply_session_open_ack(open_ack(0, 2)));
  EXPECT_EQ(life, before);
}

TEST(ConnectionLifecycleTest, CloseMovesOpenSessionToClosing) {
  ConnectionLifecycle life;
  ASSERT_TRUE(life.apply_session_open_ack(open_ack(9, 3)));
  // The close record's two values replace the session's highest_operation_id and status_code,
  // checked below as 40 and 6.
  ASSERT_TRUE(life.begin_session_close(header(MessageType::SessionClose, 9), close_record(40, 6)));
  const SessionLifecycle* s = life.session(9);
  EXPECT_EQ(s->state, L::Closing);
  EXPECT_EQ(s->highest_operation_id, 40u);
  EXPECT_EQ(s->status_code, 6u);
}

TEST(ConnectionLifecycleTest, CloseFailuresChangeNothing) {
  ConnectionLifecycle life;
  // After the next three calls, id 1 is Open, 2 is Closing, 3 is ClosePending and 4 is Closed.
  // That covers each state that refuses a SESSION_CLOSE.
  for (std::uint32_t id : {1, 2, 3, 4}) ASSERT_TRUE(life.apply_session_open_ack(open_ack(id, 0)));
  ASSERT_TRUE(life.begin_session_close(header(MessageType::SessionClose, 2), close_record(1, 1)));
  ASSERT_TRUE(life.apply_session_close_ack(header(MessageType::SessionCloseAck, 3), close_ack(1)));
  ASSERT_TRUE(life.apply_session_close_ack(header(MessageType::SessionCloseAck, 4), close_ack(2)));
  struct Case {
    CommonHeader header;
    QorvError error;
  };
  const std::vector<Case> cases = {
      {header(MessageType::SessionCloseAck, 1),
       combination("SESSION_CLOSE lifecycle transition requires a SESSION_CLOSE header")},
      {header(MessageType::SessionClose, 0),
       combination("SESSION_CLOSE requires header.session_id!=0")},
      {header(MessageType::SessionClose, 9), QorvError::session_unknown(9)},
      {header(MessageType::SessionClose, 2), QorvError::session_not_open(2)},  // Closing
      {header(MessageType::SessionClose, 3), QorvError::session_not_open(3)},  // ClosePending
      {header(MessageType::SessionClose, 4), QorvError::session_not_open(4)},  // Closed
  };
  // The case order reflects the check order: header type first, then a zero id, then the lookup,
  // then the session's state.
  const ConnectionLifecycle before = life;
  for (const auto& c : cases) {
    // close_record(99, 99) uses values that appear nowhere else, so a refused call that still
    // wrote its record would break the equality check.
    expect_unchanged_failure(life.begin_session_close(c.header, close_record(99, 99)), c.error,
                             life, before);
  }
}

TEST(ConnectionLifecycleTest, CloseAckStatusTable) {
  struct Case {
    std::uint8_t opened_status;  // SESSION_OPEN_ACK status: 0 new, 3 resumed
    bool close_first;
    std::uint8_t close_status;
    L expected;
  };
  // Each row is traced from a fresh lifecycle. For example, {0, true, 3, Open} opens as Open, a
  // SESSION_CLOSE moves it to Closing, and close status 3 returns it to the state kept in
  // opened_states(), which is Open. Row {0, false, 2, Closed} shows an ack can close a session
  // that never saw a SESSION_CLOSE.
  const std::vector<Case> cases = {
      {0, true, 0, L::Closing}, {0, true, 1, L::ClosePending}, {0, true, 2, L::Closed},
      {0, true, 3, L::Open},    {3, true, 3, L::OpenResumed},  {3, false, 3, L::OpenResumed},
      {0, false, 2, L::Closed}, {3, false, 0, L::Closing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "opened " << int{c.opened_status} << " close first "
                                    << c.close_first << " close_status " << int{c.close_status});
    ConnectionLifecycle life;
    ASSERT_TRUE(life.apply_session_open_ack(open_ack(5, c.opened_status)));
    if (c.close_first) {
      ASSERT_TRUE(
          life.begin_session_close(header(MessageType::SessionClose, 5), close_record(3, 4)));
    }
    // The ack's 70 and 71 overwrite the 3 and 4 from close_record, which the checks below rely on.
    ASSERT_TRUE(life.apply_session_close_ack(header(MessageType::SessionCloseAck, 5),
                                             close_ack(c.close_status, 70, 71)));
    EXPECT_EQ(life.state_of(5), c.expected);
    const SessionLifecycle* s = life.session(5);
    if (c.expected == L::Closed) {
      // A closed session keeps only its id.
      EXPECT_EQ(s, nullptr);
      EXPECT_TRUE(life.is_closed(5));
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state, c.expected);
    EXPECT_EQ(s->highest_operation_id, 70u);
    EXPECT_EQ(s->status_code, 71u);
    EXPECT_FALSE(life.is_closed(5));
  }
}

TEST(ConnectionLifecycleTest, CloseAckOnPendingAndRepeatedAcks) {
  ConnectionLifecycle life;
  ASSERT_TRUE(life.apply_session_open_ack(open_ack(5, 0)));
  // One header serves every ack, so only the close status changes between calls.
  const auto h = header(MessageType::SessionCloseAck, 5);
  // ClosePending still accepts status 0, which moves it to Closing, and then status 2, which
  // closes it.
  ASSERT_TRUE(life.apply_session_close_ack(h, close_ack(1)));
  ASSERT_TRUE(life.apply_session_close_ack(h, close_ack(0)));
  ASSERT_TRUE(life.apply_session_close_ack(h, close_ack(2)));
  // Once the session is Closed, even status 3 fails with session_not_open rather than
  // session_unknown.
  const ConnectionLifecycle before = life;
  expect_unchanged_failure(life.apply_session_close_ack(h, close_ack(3)),
                           QorvError::session_not_open(5), life, before);
}

TEST(ConnectionLifecycleTest, CloseAckFailuresChangeNothing) {
  ConnectionLifecycle life;
  ASSERT_TRUE(life.apply_session_open_ack(open_ack(5, 0)));
  struct Case {
    CommonHeader header;
    QorvError error;
  };
  // Every case carries close_ack(2), which would close session 5 if any check let it through, so
  // an unchanged lifecycle shows nothing closed.
  const std::vector<Case> cases = {
      {header(MessageType::SessionClose, 5),
       combination("SESSION_CLOSE_ACK lifecycle transition requires a SESSION_CLOSE_ACK header")},
      {header(MessageType::SessionCloseAck, 0),
       combination("SESSION_CLOSE_ACK requires header.session_id!=0")},
      {header(MessageType::SessionCloseAck, 6), QorvError::session_unknown(6)},
  };
  const ConnectionLifecycle before = life;
  for (const auto& c : cases) {
    expect_unchanged_failure(life.apply_session_close_ack(c.header, close_ack(2)), c.error, life,
                             before);
  }
  // A hand-built record outside the parser's range is refused, not mapped to a state.
  expect_unchanged_failure(
      life.apply_session_close_ack(header(MessageType::SessionCloseAck, 5), close_ack(4)),
      QorvError::unknown_enum_value("close_status", 4), life, before);
}

TEST(ConnectionLifecycleTest, ClosedFlagRefusesEverythingFirst) {
  ConnectionLifecycle life;
  ASSERT_TRUE(life.apply_session_open_ack(open_ack(5, 0)));
  // The flag is set directly, without any close message, and the live session 5 stays in the maps.
  life.set_closed(true);
  const ConnectionLifecycle before = life;
  const auto not_open = QorvError::connection_not_open();
  EXPECT_EQ(not_open.message(), "connection is not open");
  // Inputs that would fail for other reasons still report the closed connection.
  expect_unchanged_failure(life.apply_session_open_ack(open_ack(0, 0)), not_open, life, before);
  expect_unchanged_failure(life.apply_session_open_ack(open_ack(6, 0)), not_open, life, before);
  // A FLOW_UPDATE header and id 0 would each fail a close check on their own; the closed flag
  // still wins.
  expect_unchanged_failure(
      life.begin_session_close(header(MessageType::FlowUpdate, 0), close_record(1, 1)), not_open,
      life, before);
  expect_unchanged_failure(
      life.apply_session_close_ack(header(MessageType::SessionCloseAck, 5), close_ack(2)), not_open,
      life, before);
  expect_unchanged_failure(life.validate_flow_update(header(MessageType::FlowUpdate, 0), flow(0)),
                           not_open, life, before);
}

TEST(ConnectionLifecycleTest, FlowUpdateScopeAndRetryRules) {
  ConnectionLifecycle life;
  // Sets up id 5 Open, id 6 Closed through status 2, and id 7 ClosePending through status 1. This
  // covers a live, a closed and a closing target.
  ASSERT_TRUE(life.apply_session_open_ack(open_ack(5, 0)));
  ASSERT_TRUE(life.apply_session_open_ack(open_ack(6, 0)));
  ASSERT_TRUE(life.apply_session_close_ack(header(MessageType::SessionCloseAck, 6), close_ack(2)));
  ASSERT_TRUE(life.apply_session_open_ack(open_ack(7, 0)));
  ASSERT_TRUE(life.apply_session_close_ack(header(MessageType::SessionCloseAck, 7), close_ack(1)));

  const char* kConn =
      "connection-scope FLOW_UPDATE requires header.session_id=0 and non-connection fields "
      "cleared";
  const char* kSess =
      "session-scope FLOW_UPDATE requires header.session_id!=0 and non-session fields cleared";
  const char* kOp = "operation-scope FLOW_UPDATE requires header.session_id!=0 and operation_id!=0";
  const char* kRetry = "FLOW_UPDATE retry_after_ms requires retry_after_valid flag";

  struct Case {
    const char* name;
    MessageType type;
    std::uint32_t session_id;
    FlowUpdateMetadata flow;
    std::optional<QorvError> error;
  };
  // Starts from flow(scope) and applies one edit, so each case reads as the single field or fields
  // that differ from a clean record.
  auto with = [](std::uint8_t scope, auto&& edit) {
    FlowUpdateMetadata f = flow(scope);
    edit(f);
    return f;
  };
  // Scope 0 needs id 0 and no session value, operation value or operation id. Scope 1 needs a
  // non-zero id, a known live session, no connection value and no operation id. Scope 2 needs a
  // non-zero id and operation id, but allows every scope value. A non-zero retry_after_ms needs
  // flag 0x2; 0x1 alone is refused.
  const std::vector<Case> cases = {
      {"wrong header", MessageType::Backpressure, 0, flow(0),
       combination("FLOW_UPDATE routing validation requires a FLOW_UPDATE header")},
      {"connection", MessageType::FlowUpdate, 0,
       with(0, [](auto& f) { f.connection_scope_value = 9; }), std::nullopt},
      {"connection with session id", MessageType::FlowUpdate, 5, flow(0), combination(kConn)},
      {"connection with session value", MessageType::FlowUpdate, 0,
       with(0, [](auto& f) { f.session_scope_value = 1; }), combination(kConn)},
      {"connection with operation value", MessageType::FlowUpdate, 0,
       with(0, [](auto& f) { f.operation_scope_value = 1; }), combination(kConn)},
      {"connection with operation id", MessageType::FlowUpdate, 0,
       with(0, [](auto& f) { f.operation_id = 1; }), combination(kConn)},
      {"session", MessageType::FlowUpdate, 5, with(1, [](auto& f) { f.session_scope_value = 10; }),
       std::nullopt},
      {"session on ClosePending", MessageType::FlowUpdate, 7, flow(1), std::nullopt},
      {"session with connection value", MessageType::FlowUpdate, 5,
       with(1,
            [](auto& f) {
              f.session_scope_value = 10;
              f.connection_scope_value = 1;
            }),
       combination(kSess)},
      {"session with operation id", MessageType::FlowUpdate, 5,
       with(1, [](auto& f) { f.operation_id = 3; }), combination(kSess)},
      {"session without session id", MessageType::FlowUpdate, 0, flow(1), combination(kSess)},
      {"session unknown", MessageType::FlowUpdate, 9, flow(1), QorvError::session_unknown(9)},
      {"session closed", MessageType::FlowUpdate, 6, flow(1), QorvError::session_unknown(6)},
      {"operation with all values", MessageType::FlowUpdate, 5,
       with(2,
            [](auto& f) {
              f.operation_id = 3;
              f.connection_scope_value = 1;
              f.session_scope_value = 2;
              f.operation_scope_value = 3;
            }),
       std::nullopt},
      {"operation without id", MessageType::FlowUpdate, 5, flow(2), combination(kOp)},
      {"operation without session", MessageType::FlowUpdate, 0,
       with(2, [](auto& f) { f.operation_id = 3; }), combination(kOp)},
      {"operation closed", MessageType::FlowUpdate, 6, with(2, [](auto& f) { f.operation_id = 3; }),
       QorvError::session_unknown(6)},
      {"retry with valid flag", MessageType::FlowUpdate, 0,
       with(0,
            [](auto& f) {
              f.retry_after_ms = 100;
              // With flag 0x2 the retry is accepted. The next case sets only 0x1 and is refused
              // with kRetry.
              f.flow_flags = 0x2;
            }),
       std::nullopt},
      {"retry without valid flag", MessageType::FlowUpdate, 0,
       with(0,
            [](auto& f) {
              f.retry_after_ms = 100;
              f.flow_flags = 0x1;
            }),
       combination(kRetry)},
      // The scope rule comes before the retry rule.
      {"scope rule before retry rule", MessageType::FlowUpdate, 5,
       with(0, [](auto& f) { f.retry_after_ms = 1; }), combination(kConn)},
      // A hand-built scope outside the parser's range is refused, not routed.
      {"unknown scope", MessageType::FlowUpdate, 5, flow(3),
       QorvError::unknown_enum_value("scope_kind", 3)},
      // The retry rule comes before the session lookup.
      {"retry rule before session lookup", MessageType::FlowUpdate, 9,
       with(1, [](auto& f) { f.retry_after_ms = 1; }), combination(kRetry)},
      {"valid flag without retry", MessageType::FlowUpdate, 5,
       with(1, [](auto& f) { f.flow_flags = 0x2; }), std::nullopt},
  };
  // The snapshot holds across successful cases too, so validate_flow_update never changes the
  // lifecycle, whether it accepts or refuses.
  const ConnectionLifecycle before = life;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The header is rebuilt from each case's type and id, so the wrong-header case only differs in
    // MessageType.
    const auto r = life.validate_flow_update(header(c.type, c.session_id), c.flow);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error) << r.error().message();
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(life, before);
  }
}

// ---- closed sessions: what is kept of them ----

// Opens `id` and closes it at once with a SESSION_CLOSE_ACK of status 2.
void open_and_close(ConnectionLifecycle& life, std::uint32_t id) {
  // Status 0 opens the session and status 2 closes it straight from Open, with no SESSION_CLOSE.
  // The closed id ends up only in closed_ids().
  ASSERT_TRUE(life.apply_session_open_ack(open_ack(id, 0))) << "open " << id;
  ASSERT_TRUE(life.apply_session_close_ack(header(MessageType::SessionCloseAck, id), close_ack(2)))
      << "close " << id;
}

// One call about a session id, and what it answers for a closed id and for an id never seen
// (none: success).
struct IdQuery {
  const char* name;
  // Plain function pointers take captureless lambdas as well as close_ack_call instantiations.
  ConnectionLifecycle::Check (*call)(ConnectionLifecycle& life, std::uint32_t id);
  // Each column maps an id to the expected error; returning nullopt means the call must succeed.
  std::optional<QorvError> (*closed)(std::uint32_t id);
  std::optional<QorvError> (*never_seen)(std::uint32_t id);
};

std::optional<QorvError> none(std::uint32_t) { return std::nullopt; }
std::optional<QorvError> already_exists(std::uint32_t id) {
  return QorvError::session_already_exists(id);
}
std::optional<QorvError> not_open(std::uint32_t id) { return QorvError::session_not_open(id); }
std::optional<QorvError> unknown(std::uint32_t id) { return QorvError::session_unknown(id); }
std::optional<QorvError> wrong_close_header(std::uint32_t) {
  return combination("SESSION_CLOSE lifecycle transition requires a SESSION_CLOSE header");
}
std::optional<QorvError> wrong_ack_header(std::uint32_t) {
  return combination("SESSION_CLOSE_ACK lifecycle transition requires a SESSION_CLOSE_ACK header");
}

// One instantiation per close status gives a plain function pointer for each of the four rows
// below.
template <std::uint8_t Status>
ConnectionLifecycle::Check close_ack_call(ConnectionLifecycle& life, std::uint32_t id) {
  return life.apply_session_close_ack(header(MessageType::SessionCloseAck, id), close_ack(Status));
}

// For a closed id, a reopen is refused as already existing and a close or close ack as not open.
// For an id never seen, a reopen succeeds and a close is unknown. Flow updates are unknown in both
// cases.
const IdQuery kIdQueries[] = {
    {"reopen",
     [](ConnectionLifecycle& life, std::uint32_t id) {
       return life.apply_session_open_ack(open_ack(id, 0));
     },
     already_exists, none},
    {"reopen resumed",
     [](ConnectionLifecycle& life, std::uint32_t id) {
       return life.apply_session_open_ack(open_ack(id, 3));
     },
     already_exists, none},
    {"close",
     [](ConnectionLifecycle& life, std::uint32_t id) {
       return life.begin_session_close(header(MessageType::SessionClose, id), close_record(1, 1));
     },
     not_open, unknown},
    {"close ack 0", close_ack_call<0>, not_open, unknown},
    {"close ack 1", close_ack_call<1>, not_open, unknown},
    {"close ack 2", close_ack_call<2>, not_open, unknown},
    {"close ack 3", close_ack_call<3>, not_open, unknown},
    // The header is checked before the session table, for a closed id as for any other.
    {"close under a close ack header",
     [](ConnectionLifecycle& life, std::uint32_t id) {
       return life.begin_session_close(header(MessageType::SessionCloseAck, id),
                                       close_record(1, 1));
     },
     wrong_close_header, wrong_close_header},
    {"close ack under a close header",
     [](ConnectionLifecycle& life, std::uint32_t id) {
       return life.apply_session_close_ack(header(MessageType::SessionClose, id), close_ack(2));
     },
     wrong_ack_header, wrong_ack_header},
    {"session-scope flow update",
     [](ConnectionLifecycle& life, std::uint32_t id) {
       return life.validate_flow_update(header(MessageType::FlowUpdate, id), flow(1));
     },
     unknown, unknown},
    {"operation-scope flow update",
     [](ConnectionLifecycle& life, std::uint32_t id) {
       FlowUpdateMetadata f = flow(2);
       f.operation_id = 3;
       return life.validate_flow_update(header(MessageType::FlowUpdate, id), f);
     },
     unknown, unknown},
};

// Runs every query on a copy of `life` about `id` and checks its answer, taken from the `closed`
// or the `never_seen` column; a failing call must leave the copy as it was.
void expect_answers(const ConnectionLifecycle& life, std::uint32_t id, bool closed) {
  for (const IdQuery& q : kIdQueries) {
    SCOPED_TRACE(q.name);
    // Each query runs on its own copy, so a successful one such as reopening a never-seen id
    // cannot change what later queries see.
    ConnectionLifecycle copy = life;
    const auto answer = q.call(copy, id);
    const std::optional<QorvError> expected = closed ? q.closed(id) : q.never_seen(id);
    if (!expected) {
      EXPECT_TRUE(answer) << answer.error().message();
      continue;
    }
    // A refused query is compared against the untouched original, so the copy must still equal it.
    expect_unchanged_failure(answer, *expected, copy, life);
  }
  // Both kinds of id have no session entry. Only is_closed and state_of can tell a closed id from
  // an unseen one.
  EXPECT_EQ(life.session(id), nullptr);
  EXPECT_EQ(life.is_closed(id), closed);
  EXPECT_EQ(life.state_of(id), closed ? std::optional<L>(L::Closed) : std::nullopt);
}

// A closed session leaves both maps, yet every call about its id answers as it did while its
// entry stayed in them (Closed is final: no reopen, no second close, no flow update), whether it
// closed straight from Open, after a SESSION_CLOSE or from ClosePending, and whatever else lives.
TEST(ConnectionLifecycleTest, AClosedIdIsAnsweredAsBeforeFromTheClosedRecord) {
  struct Path {
    const char* name;
    std::uint8_t opened_status;
    bool close_first;
    // A value of 2 means no extra ack is sent, because a status 2 ack would already close the
    // session.
    std::uint8_t pending_status;  // a close ack applied before the final one (2: none)
  };
  // For example, "close pending, closed" opens id 8 as Open, a status 1 ack makes it ClosePending,
  // and the final status 2 closes it. "closing by ack" goes from OpenResumed to Closing by a
  // status 0 ack.
  const Path paths[] = {
      {"open to closed", 0, false, 2},
      {"resumed, closing, closed", 3, true, 2},
      {"close pending, closed", 0, false, 1},
      {"closing by ack, closed", 3, false, 0},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    ConnectionLifecycle life;
    // Ids 4 and 12 sit on both sides of 8 and stay open, so the closed record must not catch its
    // neighbours.
    ASSERT_TRUE(life.apply_session_open_ack(open_ack(4, 0)));
    ASSERT_TRUE(life.apply_session_open_ack(open_ack(8, path.opened_status)));
    ASSERT_TRUE(life.apply_session_open_ack(open_ack(12, 0)));
    if (path.close_first) {
      ASSERT_TRUE(
          life.begin_session_close(header(MessageType::SessionClose, 8), close_record(5, 6)));
    }
    const auto h = header(MessageType::SessionCloseAck, 8);
    if (path.pending_status != 2) {
      ASSERT_TRUE(life.apply_session_close_ack(h, close_ack(path.pending_status)));
    }
    ASSERT_TRUE(life.apply_session_close_ack(h, close_ack(2)));

    // Only 4 and 12 remain, so id 8 left the sessions map when it closed.
    EXPECT_EQ(life.sessions().size(), 2u);
    EXPECT_FALSE(life.sessions().contains(8));
    EXPECT_FALSE(life.opened_states().contains(8));
    expect_answers(life, 8, true);
    // The live neighbours are untouched, and an id never seen is still unknown.
    EXPECT_EQ(life.state_of(4), L::Open);
    EXPECT_EQ(life.state_of(12), L::Open);
    expect_answers(life, 9, false);
  }
}

// Both maps hold exactly the live sessions (open or closing) through a mixed history.
TEST(ConnectionLifecycleTest, BothMapsHoldOnlyLiveSessions) {
  ConnectionLifecycle life;
  for (std::uint32_t id = 1; id <= 8; ++id) {
    // Even ids open as OpenResumed (status 3) and odd ids as Open (status 0).
    ASSERT_TRUE(life.apply_session_open_ack(open_ack(id, id % 2 == 0 ? 3 : 0)));
  }
  const auto ack = [&](std::uint32_t id, std::uint8_t status) {
    return life.apply_session_close_ack(header(MessageType::SessionCloseAck, id),
                                        close_ack(status));
  };
  // Id 2 goes to Closing and is never acked, so it stays live.
  ASSERT_TRUE(life.begin_session_close(header(MessageType::SessionClose, 2), close_record(1, 1)));
  ASSERT_TRUE(ack(3, 1));
  ASSERT_TRUE(ack(4, 0));
  // Id 4 went Closing through ack 0, and ack 3 restores the OpenResumed it opened with.
  ASSERT_TRUE(ack(4, 3));  // back to OpenResumed
  // Ids close in the order 5, 1, 7, 3, yet they still end up as the single run checked below.
  for (std::uint32_t id : {5u, 1u, 7u, 3u}) ASSERT_TRUE(ack(id, 2));

  const std::vector<std::uint32_t> live = {2, 4, 6, 8};
  std::vector<std::uint32_t> in_sessions, in_opened;
  for (const auto& [id, entry] : life.sessions()) {
    in_sessions.push_back(id);
    EXPECT_NE(entry.state, L::Closed) << id;
  }
  // Comparing against {2, 4, 6, 8} expects both maps to iterate in ascending id order.
  for (const auto& [id, state] : life.opened_states()) in_opened.push_back(id);
  EXPECT_EQ(in_sessions, live);
  EXPECT_EQ(in_opened, live);
  EXPECT_EQ(life.state_of(2), L::Closing);
  EXPECT_EQ(life.state_of(4), L::OpenResumed);
  EXPECT_EQ(life.closed_ids().size(), 4u);
  // 1, 3, 5, 7: one run.
  EXPECT_EQ(life.closed_ids().range_count(), 1u);
  for (std::uint32_t id : {1u, 3u, 5u, 7u}) EXPECT_EQ(life.state_of(id), L::Closed) << id;

  // Copies compare equal, and the closed record takes part in the comparison.
  ConnectionLifecycle copy = life;
  EXPECT_EQ(copy, life);
  // Closing id 8 on the copy changes its maps and closed record, so the copies no longer compare
  // equal.
  ASSERT_TRUE(copy.apply_session_close_ack(header(MessageType::SessionCloseAck, 8), close_ack(2)));
  EXPECT_NE(copy, life);
}

// Sessions opened and closed in turn, with ids that rise at a steady pace (or several live at
// once, closed out of order), leave one run of closed ids however many there were.
TEST(ConnectionLifecycleTest, ClosedIdsRisingAtAnyPaceCostOneRun) {
  struct Pace {
    const char* name;
    std::uint32_t first;
    std::uint32_t step;
    std::uint32_t live;  // sessions open at once; each group closes in reverse order
  };
  const Pace paces[] = {
      {"one by one", 1, 1, 1},
      {"by three", 2, 3, 1},
      {"by eight, four live", 7, 8, 4},
      {"one by one, sixteen live", 1, 1, 16},
  };
  // 2000 divides evenly by 1, 4 and 16, so every group is full and exactly kSessions ids close.
  constexpr std::uint32_t kSessions = 2000;
  for (const Pace& pace : paces) {
    SCOPED_TRACE(pace.name);
    ConnectionLifecycle life;
    std::size_t most_runs = 0;
    // Each pass opens the next pace.live ids, first + j * step. For example, "by eight, four live"
    // opens 7, 15, 23 and 31 on its first pass and closes them in the order 31, 23, 15, 7.
    for (std::uint32_t k = 0; k < kSessions; k += pace.live) {
      std::vector<std::uint32_t> group;
      for (std::uint32_t j = k; j < k + pace.live; ++j) group.push_back(pace.first + j * pace.step);
      for (auto id : group) ASSERT_TRUE(life.apply_session_open_ack(open_ack(id, 0)));
      for (auto it = group.rbegin(); it != group.rend(); ++it) {
        ASSERT_TRUE(
            life.apply_session_close_ack(header(MessageType::SessionCloseAck, *it), close_ack(2)));
        // The run count is sampled after every single close, so a temporary split within a group
        // counts too.
        most_runs = std::max(most_runs, life.closed_ids().range_count());
      }
      // Once the group has closed, its ids join the earlier ones in a single run.
      ASSERT_EQ(life.closed_ids().range_count(), 1u) << "after " << k + pace.live << " sessions";
    }
    EXPECT_TRUE(life.sessions().empty());
    EXPECT_TRUE(life.opened_states().empty());
    EXPECT_EQ(life.closed_ids().size(), kSessions);
    // Out of order within a group, the group's ids wait in a run of their own at most.
    EXPECT_LE(most_runs, 2u);
    EXPECT_EQ(life.state_of(pace.first), L::Closed);
    // This is the last id opened, for example 2 + 1999 * 3 = 5999 for the "by three" pace.
    EXPECT_EQ(life.state_of(pace.first + (kSessions - 1) * pace.step), L::Closed);
  }
}

// Scattered ids cost up to a run each; the record stays within its bound, forgetting the lowest
// closed ids first. A forgotten id is answered as one never seen (it can be opened again); the
// ids closed last are still refused.
TEST(ConnectionLifecycleTest, ScatteredClosedIdsStayWithinTheBound) {
  EXPECT_EQ(ConnectionLifecycle().max_closed_runs(), ConnectionLifecycle::kDefaultMaxClosedRuns);
  // A bound of 0 is reported as StridedIds::kMostAddedByInsert.
  EXPECT_EQ(ConnectionLifecycle(0).max_closed_runs(), StridedIds::kMostAddedByInsert);

  constexpr std::size_t kBound = 8;
  ConnectionLifecycle life(kBound);
  EXPECT_EQ(life.max_closed_runs(), kBound);
  // Id 1 closes first and stays the lowest; the highest closes last.
  constexpr std::uint32_t kLowest = 1;
  // The formula below yields ids from 2 to 1'000'004. Id 1 lies below all of them and this id
  // above all of them.
  constexpr std::uint32_t kHighest = 4'000'000'000u;
  ASSERT_NO_FATAL_FAILURE(open_and_close(life, kLowest));
  constexpr std::uint32_t kSessions = 400;
  for (std::uint32_t k = 1; k <= kSessions; ++k) {
    // Distinct for k below the prime: k times a multiplier that is no multiple of it.
    const std::uint32_t id = static_cast<std::uint32_t>(k * 2'654'435'761ull % 1'000'003u) + 2;
    ASSERT_NO_FATAL_FAILURE(open_and_close(life, id));
    // The bound must hold after every insert, not only at the end.
    ASSERT_LE(life.closed_ids().range_count(), kBound) << "after " << k << " sessions";
  }
  ASSERT_NO_FATAL_FAILURE(open_and_close(life, kHighest));
  EXPECT_LE(life.closed_ids().range_count(), kBound);
  EXPECT_TRUE(life.sessions().empty());
  // 402 ids closed in all, yet the record holds fewer than 400, so some were forgotten.
  EXPECT_LT(life.closed_ids().size(), std::uint64_t{kSessions});

  // Id 1 was the lowest closed id, so it was among the first forgotten and now gets the never-seen
  // answers.
  expect_answers(life, kLowest, false);
  expect_answers(life, kHighest, true);
  // A forgotten id can be installed again as a fresh Open session.
  ASSERT_TRUE(life.apply_session_open_ack(open_ack(kLowest, 0)));
  EXPECT_EQ(life.state_of(kLowest), L::Open);
}

TEST(ConnectionLifecycleTest, StateNamesAndGroups) {
  // The name is the enumerator's own spelling.
  EXPECT_EQ(session_lifecycle_state_name(L::OpenResumed), "OpenResumed");
  EXPECT_EQ(session_lifecycle_state_name(L::ClosePending), "ClosePending");
  // OpenResumed counts as open and Closing does not; ClosePending counts as closing and Closed
  // does not.
  EXPECT_TRUE(is_session_open(L::OpenResumed));
  EXPECT_FALSE(is_session_open(L::Closing));
  EXPECT_TRUE(is_session_closing(L::ClosePending));
  EXPECT_FALSE(is_session_closing(L::Closed));
}

}  // namespace
}  // namespace qorv
