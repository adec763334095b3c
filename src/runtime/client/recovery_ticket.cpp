/*
 * Converts a session recovery ticket to and from its byte form: a 28-byte head holding magic,
 * version, flags, session id, token length, resume window and highest operation id, then the
 * token. from_bytes checks a span in a fixed order and returns the first failure before it builds
 * a ticket.
 */
#include "runtime/client/recovery_ticket.hpp"

#include <algorithm>

#include "core/bytes.hpp"

namespace qorv::runtime {

namespace {
constexpr std::uint8_t kMagic[4] = {'Q', 'R', 'T', 'K'};
constexpr std::uint16_t kFlagHighestOperation = 0x1;
}  // namespace

std::vector<std::uint8_t> QorvSessionRecoveryTicket::to_bytes() const {
  // Sized once for head and token: one allocation, and no vector::insert after a fixed-size
  // construction, where GCC 12's -Warray-bounds reports a false out-of-bounds copy in Release.
  std::vector<std::uint8_t> out(head_size + resume_token.size(), 0);
  for (std::size_t i = 0; i < 4; ++i) out[i] = kMagic[i];
  store_u16(out, 4, version);
  // Bit 0 is what tells a present id of 0 from an absent one, since both store zero at offset 20.
  store_u16(out, 6, highest_operation_id ? kFlagHighestOperation : std::uint16_t{0});
  store_u32(out, 8, session_id);
  store_u32(out, 12, static_cast<std::uint32_t>(resume_token.size()));
  store_u32(out, 16, resume_window_ms);
  store_u64(out, 20, highest_operation_id.value_or(0));
  std::copy(resume_token.begin(), resume_token.end(), out.begin() + head_size);
  return out;
}

expected<QorvSessionRecoveryTicket, RuntimeError> QorvSessionRecoveryTicket::from_bytes(
    std::span<const std::uint8_t> bytes) {
  const auto fail = [](std::string_view why) {
    return unexpected(RuntimeError::invalid_recovery_ticket(why));
  };
  if (bytes.size() < head_size) return fail("ticket is truncated");
  for (std::size_t i = 0; i < 4; ++i) {
    if (bytes[i] != kMagic[i]) return fail("magic does not match QRTK");
  }
  if (load_u16(bytes, 4) != version) return fail("version is unsupported");
  const std::uint16_t flags = load_u16(bytes, 6);
  // Only 0 and 1 pass; a span with any other bit set is refused.
  if (flags > kFlagHighestOperation) return fail("reserved flags are non-zero");
  const std::uint32_t session_id = load_u32(bytes, 8);
  if (session_id == 0) return fail("session id is zero");
  const std::uint32_t token_len = load_u32(bytes, 12);
  if (token_len == 0) return fail("resume token is empty");
  // The total is summed in 64 bits; a ticket longer than 32 bits can describe is refused.
  const std::uint64_t total = std::uint64_t{head_size} + token_len;
  if (total > UINT32_MAX) return fail("ticket length overflows");
  // The span must hold exactly the head plus the token: for a 5-byte token, 33 bytes; 32 or 34 are
  // refused.
  if (bytes.size() != total) return fail("ticket has truncated or trailing token bytes");

  QorvSessionRecoveryTicket ticket;
  // With the flag clear, bytes 20 to 27 are not read, so whatever they hold the id stays empty.
  if (flags == kFlagHighestOperation) ticket.highest_operation_id = load_u64(bytes, 20);
  ticket.resume_token.assign(bytes.begin() + head_size, bytes.end());
  ticket.session_id = session_id;
  ticket.resume_window_ms = load_u32(bytes, 16);
  return ticket;
}

}  // namespace qorv::runtime
