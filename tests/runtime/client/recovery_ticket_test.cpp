// The "QRTK" ticket bytes: every check of `from_bytes` at its boundary, and the highest operation
// id a session reports.
#include "runtime/client/recovery_ticket.hpp"

#include <gtest/gtest.h>

#include "core/bytes.hpp"
#include "runtime/client/client_session.hpp"
#include "support/client_session_access.hpp"

namespace qorv::runtime {
namespace {

using Access = QorvClientSessionTestAccess;

// Builds a ticket from a fixed 28-byte head followed by `token_present` bytes of 0xAB. Because
// `token_len`, the length the head declares, is passed separately from `token_present`, a caller
// can build tickets whose token is short, long or missing.
Bytes ticket_bytes(std::uint16_t version, std::uint16_t flags, std::uint32_t session_id,
                   std::uint32_t token_len, std::size_t token_present, std::uint64_t highest = 0) {
  // 28 bytes is the smallest head the parser accepts; "27 bytes" below is one byte short of it and
  // is reported as truncated.
  Bytes b(28, 0);
  b[0] = 'Q', b[1] = 'R', b[2] = 'T', b[3] = 'K';
  store_u16(b, 4, version);
  store_u16(b, 6, flags);
  store_u32(b, 8, session_id);
  store_u32(b, 12, token_len);
  // The resume window is always 1234, which lets the decode test check it as `resume_window_ms`.
  store_u32(b, 16, 1234);
  // The highest id is written even when flags are 0; the flags decide whether the parser reads it.
  store_u64(b, 20, highest);
  b.insert(b.end(), token_present, 0xAB);
  return b;
}

// Each case breaks exactly one check and keeps every earlier check passing, so the reason returned
// names the first check that fails. The two token-length cases sit on either side of the 32-bit
// limit. For UINT32_MAX - 27, adding the 28-byte head gives UINT32_MAX + 1, which wraps, so the
// reason is "ticket length overflows". For UINT32_MAX - 28, the sum is exactly UINT32_MAX and does
// not wrap, so parsing goes on to the length comparison and fails there.
TEST(RecoveryTicketTest, FromBytesReportsTheFirstFailingCheck) {
  Bytes bad_magic = ticket_bytes(1, 0, 5, 3, 3);
  // A valid 28-byte head with an empty token; removing one byte makes it 27 bytes, so it fails as
  // truncated before the empty-token check is ever reached.
  Bytes head_27 = ticket_bytes(1, 0, 5, 0, 0);
  head_27.pop_back();
  // The magic is changed after building so that every other field of this ticket stays valid.
  bad_magic[3] = 'X';
  struct Case {
    const char* name;
    Bytes bytes;
    std::string reason;
  } cases[] = {
      {"empty", {}, "ticket is truncated"},
      {"27 bytes", head_27, "ticket is truncated"},
      {"magic", bad_magic, "magic does not match QRTK"},
      {"version 0", ticket_bytes(0, 0, 5, 3, 3), "version is unsupported"},
      {"version 2", ticket_bytes(2, 0, 5, 3, 3), "version is unsupported"},
      {"flags 2", ticket_bytes(1, 2, 5, 3, 3), "reserved flags are non-zero"},
      {"session 0", ticket_bytes(1, 0, 0, 3, 3), "session id is zero"},
      {"token 0 at exactly 28 bytes", ticket_bytes(1, 0, 5, 0, 0), "resume token is empty"},
      {"token length wraps", ticket_bytes(1, 0, 5, UINT32_MAX - 27, 0), "ticket length overflows"},
      {"token length at the limit", ticket_bytes(1, 0, 5, UINT32_MAX - 28, 0),
       "ticket has truncated or trailing token bytes"},
      {"token 5 missing", ticket_bytes(1, 0, 5, 5, 0),
       "ticket has truncated or trailing token bytes"},
      {"token short by one", ticket_bytes(1, 0, 5, 5, 4),
       "ticket has truncated or trailing token bytes"},
      {"token long by one", ticket_bytes(1, 0, 5, 5, 6),
       "ticket has truncated or trailing token bytes"},
  };
  // Every case must be refused. The error must equal `invalid_recovery_ticket` with the expected
  // reason, and its message must carry the shared prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = QorvSessionRecoveryTicket::from_bytes(c.bytes);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), RuntimeError::invalid_recovery_ticket(c.reason));
    EXPECT_EQ(parsed.error().message(), "invalid session recovery ticket: " + c.reason);
  }
}

// Both tickets carry 99 in the highest-id bytes. Only flag bit 1 makes the parser keep that value;
// with flags 0 the value is ignored.
TEST(RecoveryTicketTest, FlagsDecideWhetherTheHighestOperationIdIsRead) {
  auto without = QorvSessionRecoveryTicket::from_bytes(ticket_bytes(1, 0, 5, 2, 2, 99));
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->highest_operation_id.has_value());
  EXPECT_EQ(without->session_id, 5u);
  EXPECT_EQ(without->resume_window_ms, 1234u);
  EXPECT_EQ(without->resume_token, (Bytes{0xAB, 0xAB}));

  auto with = QorvSessionRecoveryTicket::from_bytes(ticket_bytes(1, 1, 5, 2, 2, 99));
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->highest_operation_id, std::optional<std::uint64_t>(99));
  // The writer gives back the same bytes.
  EXPECT_EQ(with->to_bytes(), ticket_bytes(1, 1, 5, 2, 2, 99));
  // `without` was parsed from bytes that held 99, yet it writes back zeros in that field, because
  // it has no highest id to write.
  EXPECT_EQ(without->to_bytes(), ticket_bytes(1, 0, 5, 2, 2, 0));
}

// The highest id a session reports is the larger of the ticket's highest id and its highest
// submitted id. For example, 5 and 7 give 7, while 5 and 4 give 5. The stored ticket keeps 5
// either way.
TEST(RecoveryTicketTest, SessionTicketCarriesTheHighestSubmittedOperation) {
  QorvSessionRecoveryTicket ticket;
  ticket.session_id = 3;
  ticket.resume_token = {1};
  ticket.highest_operation_id = 5;
  QorvClientSession resumed(3, nullptr, {}, 4, ticket, nullptr);
  EXPECT_EQ(resumed.recovery_ticket()->highest_operation_id, std::optional<std::uint64_t>(5));
  Access::highest_submitted_operation_id(resumed) = 7;  // operations 3 and 7 submitted
  EXPECT_EQ(resumed.recovery_ticket()->highest_operation_id, std::optional<std::uint64_t>(7));
  Access::highest_submitted_operation_id(resumed) = 4;
  EXPECT_EQ(resumed.recovery_ticket()->highest_operation_id, std::optional<std::uint64_t>(5));
  // `recovery_ticket()` computes the larger value each time it is called and never writes it back
  // into the stored ticket.
  EXPECT_EQ(Access::recovery_ticket(resumed)->highest_operation_id,
            std::optional<std::uint64_t>(5));

  // When the ticket has no highest id, the highest submitted id is the only source, so 2 is
  // reported.
  ticket.highest_operation_id.reset();
  QorvClientSession fresh(3, nullptr, {}, 4, ticket, nullptr);
  EXPECT_FALSE(fresh.recovery_ticket()->highest_operation_id.has_value());
  Access::highest_submitted_operation_id(fresh) = 2;
  EXPECT_EQ(fresh.recovery_ticket()->highest_operation_id, std::optional<std::uint64_t>(2));

  // With no ticket at all, the session reports no ticket, and no highest id is ever made up.
  QorvClientSession none(3, nullptr, {}, 4, std::nullopt, nullptr);
  EXPECT_FALSE(none.recovery_ticket().has_value());
}

}  // namespace
}  // namespace qorv::runtime
