#include "core/message_table.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>

#include "core/message_rules.hpp"
#include "core/operation_registry.hpp"

namespace qorv {
namespace {

std::set<int> codes_where(bool (*pred)(std::uint8_t)) {
  std::set<int> out;
  for (int code = 0; code < 256; ++code) {
    if (pred(static_cast<std::uint8_t>(code))) out.insert(code);
  }
  return out;
}

std::set<int> range(int first, int last, std::set<int> more = {}) {
  for (int code = first; code <= last; ++code) more.insert(code);
  return more;
}

// The table decides which codes are valid: exactly the 51 codes 1-10, 16-28, 32, 33 and 48-73.
TEST(MessageTable, AssignsARowToExactlyTheValidCodes) {
  const std::set<int> valid = range(1, 10, range(16, 28, range(48, 73, {32, 33})));
  ASSERT_EQ(valid.size(), 51u);
  for (int code = 0; code < 256; ++code) {
    const auto c = static_cast<std::uint8_t>(code);
    EXPECT_EQ(is_valid_message_type(c), valid.contains(code)) << code;
    EXPECT_EQ(message_row(c).assigned, is_valid_message_type(c)) << code;
    if (!is_valid_message_type(c)) {
      EXPECT_FALSE(message_row(c).event) << code;
      EXPECT_FALSE(message_row(c).runtime_frame) << code;
    }
  }
}

// The protocol's names come from the table: one for every valid code, all distinct, the codes that
// name no message by their code, and "UNKNOWN" for a value that is no valid code.
TEST(MessageTable, NamesEveryValidCode) {
  const std::pair<int, std::string_view> cases[] = {
      {1, "CLIENT_HELLO"},
      {3, "UNASSIGNED_0x03"},
      {10, "SESSION_CLOSE_ACK"},
      {16, "FRAME_SUBMIT"},
      {26, "TRANSPORT_PROBE_ACK"},
      {27, "UNASSIGNED_0x1b"},
      {33, "UNASSIGNED_0x21"},
      {48, "CANCEL"},
      {63, "TRACE_CONTEXT"},
      {73, "RETRY_AFTER"},
      {11, "UNKNOWN"},
      {255, "UNKNOWN"},
  };
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(message_type_name(static_cast<MessageType>(code)), name) << code;
  }
  std::set<std::string_view> names;
  for (int code = 0; code < 256; ++code) {
    const auto c = static_cast<std::uint8_t>(code);
    if (is_valid_message_type(c)) names.insert(message_type_name(static_cast<MessageType>(c)));
  }
  EXPECT_EQ(names.size(), 51u);
  EXPECT_FALSE(names.contains("UNKNOWN"));
}

// Which messages each role's decoder and runtime-frame sender take, as the roles have always
// taken them.
TEST(MessageTable, DirectionsGiveEachRoleItsMessages) {
  struct Case {
    const char* what;
    bool (*pred)(std::uint8_t);
    std::set<int> codes;
  };
  const Case cases[] = {
      {"client decoder", client_decodes, range(48, 73, {18, 19, 22, 23, 24})},
      {"server decoder", server_decodes, range(48, 73, {9, 16, 17, 22, 23})},
      {"client runtime frames", client_sends_runtime_frame, range(48, 73, {20, 21, 22, 23})},
      {"server runtime frames", server_sends_runtime_frame, range(48, 73, {22, 23, 24})},
      {"connection scope", connection_scope, {23, 57, 58, 59, 60, 61, 62, 63, 72, 73}},
  };
  for (const auto& c : cases) EXPECT_EQ(codes_where(c.pred), c.codes) << c.what;
}

TEST(MessageTable, ShapesOfFramesWithAndWithoutRecords) {
  using M = MessageType;
  struct Case {
    M type;
    MetadataRule metadata;
    std::uint16_t size;
    BodyRule body;
    SessionIdRule session;
  };
  const Case cases[] = {
      {M::FrameSubmit, MetadataRule::Exact, 72, BodyRule::Any, SessionIdRule::Equal},
      {M::FrameCancel, MetadataRule::Empty, 0, BodyRule::Empty, SessionIdRule::Equal},
      {M::ResultDrop, MetadataRule::Empty, 0, BodyRule::Empty, SessionIdRule::Equal},
      {M::SessionClose, MetadataRule::Record, 24, BodyRule::Any, SessionIdRule::Equal},
      {M::FlowUpdate, MetadataRule::Exact, 32, BodyRule::Empty, SessionIdRule::Any},
      {M::BudgetUpdate, MetadataRule::Exact, 40, BodyRule::Empty, SessionIdRule::Equal},
      {M::PartialResult, MetadataRule::Exact, 40, BodyRule::Declared, SessionIdRule::Equal},
      {M::CreditUpdate, MetadataRule::Exact, 32, BodyRule::Empty, SessionIdRule::ZeroOrEqual},
      {M::ObjectPatch, MetadataRule::Exact, 40, BodyRule::DeclaredSum, SessionIdRule::Equal},
      {M::CacheReference, MetadataRule::Exact, 56, BodyRule::Declared, SessionIdRule::Equal},
      {M::ErrorRecoverable, MetadataRule::Exact, 32, BodyRule::Declared,
       SessionIdRule::ZeroOrEqual},
  };
  for (const auto& c : cases) {
    const MessageRow& row = message_row(c.type);
    EXPECT_EQ(row.metadata, c.metadata) << message_type_name(c.type);
    EXPECT_EQ(row.metadata_size, c.size) << message_type_name(c.type);
    EXPECT_EQ(row.body, c.body) << message_type_name(c.type);
    EXPECT_EQ(row.session, c.session) << message_type_name(c.type);
  }
}

// An object delta declares its metadata and payload parts; their sum is capped at the largest
// frame body rather than wrapping.
TEST(MessageRules, ObjectDeltaDeclaresTheCappedSumOfItsParts) {
  ObjectDeltaMetadata delta;
  delta.metadata_len = 3;
  delta.payload_len = 4;
  EXPECT_EQ(declared_body_len(delta), 7u);
  delta.metadata_len = 0xFFFFFFFF;
  delta.payload_len = 2;
  EXPECT_EQ(declared_body_len(delta), 0xFFFFFFFFu);
}

// The server session checks its operations' moves against the core's transition table; these are
// the answers it has always given, for every pair of states.
TEST(OperationTransitions, ServerAnswersForEveryPairOfStates) {
  using S = OperationState;
  constexpr std::array<S, 8> states{S::Accepted,   S::Running,   S::Partial, S::WaitingTool,
                                    S::Superseded, S::Cancelled, S::Failed,  S::Completed};
  // Rows: from; columns: to, in the order above.
  constexpr bool allowed[8][8] = {
      /* Accepted    */ {0, 1, 0, 0, 1, 1, 1, 0},
      /* Running     */ {0, 0, 1, 1, 1, 1, 1, 1},
      /* Partial     */ {0, 0, 1, 1, 1, 1, 1, 1},
      /* WaitingTool */ {0, 1, 0, 0, 1, 1, 1, 0},
      /* Superseded  */ {0, 0, 0, 0, 0, 0, 0, 0},
      /* Cancelled   */ {0, 0, 0, 0, 0, 0, 0, 0},
      /* Failed      */ {0, 0, 0, 0, 0, 0, 0, 0},
      /* Completed   */ {0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (std::size_t from = 0; from < states.size(); ++from) {
    for (std::size_t to = 0; to < states.size(); ++to) {
      EXPECT_EQ(operation_transition_allowed(states[from], states[to]), allowed[from][to])
          << operation_state_name(states[from]) << " -> " << operation_state_name(states[to]);
    }
  }
}

}  // namespace
}  // namespace qorv
