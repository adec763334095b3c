/*
 * Reads and writes the 40-byte frame header. `parse` tests the fixed bytes, the flags and the
 * message-type code, then copies the remaining fields into a `CommonHeader`. `parse_packet` adds
 * the rule that the buffer is exactly 40 + meta_len + body_len long and splits it into metadata
 * and body views. `write` and `to_bytes` go the other way. When `parse` fails,
 * `first_header_fault` re-runs the checks one at a time so that the error names the first check in
 * order.
 */
#include "core/header.hpp"

#include <algorithm>

#include "core/bytes.hpp"
#include "core/message_table.hpp"

namespace qorv {

bool is_valid_message_type(std::uint8_t code) noexcept { return message_row(code).assigned; }

expected<MessageType, QorvError> message_type_try_from_u8(std::uint8_t code) {
  if (!is_valid_message_type(code)) return unexpected(QorvError::unknown_message_type(code));
  return static_cast<MessageType>(code);
}

std::string_view message_type_name(MessageType t) noexcept {
  const std::string_view name = message_row(t).name;
  // Codes with no row in the message table have an empty name and print as "UNKNOWN".
  return name.empty() ? std::string_view("UNKNOWN") : name;
}

namespace {

// The first failing header check, in the documented order; called only when one fails.
QorvError first_header_fault(std::span<const std::uint8_t> bytes) {
  if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) return QorvError::invalid_magic();
  // Only one version byte is accepted, so any other major version is refused here.
  if (bytes[4] != kProtocolVersion) return QorvError::unsupported_version_major(bytes[4]);
  if (bytes[5] != kWireFormat) return QorvError::unsupported_wire_format(bytes[5]);
  if (bytes[7] != kHeaderLen) return QorvError::invalid_header_length(bytes[7]);
  const std::uint32_t flags = load_u32(bytes, 8);
  // The mask covers exactly the low six bits, so `>` catches any reserved bit: for example, 0x40 >
  // 0x3F is refused.
  if (flags > kHeaderFlagsMask) return QorvError::reserved_bits_set(flags, kHeaderFlagsMask);
  // This is reached only when every earlier check passed, so the message-type byte must be the
  // fault. `parse` guarantees the 40 bytes read above.
  return QorvError::unknown_message_type(bytes[6]);
}

}  // namespace

expected<CommonHeader, QorvError> CommonHeader::parse(std::span<const std::uint8_t> bytes) {
  // The length is checked before any load, so every read at offsets 0 to 39 stays in range.
  if (bytes.size() < size) return unexpected(QorvError::source_too_short(size, bytes.size()));
  // Every check passes exactly when magic, version, wire format and header length match as one
  // word (the message-type byte masked out), the flags fit and the type is valid; only a failing
  // header pays for finding which check failed first.
  constexpr std::uint64_t kFixedMask = 0xFF00FFFFFFFFFFFFull;
  constexpr std::uint64_t kFixed =
      std::uint64_t{kMagic[0]} | std::uint64_t{kMagic[1]} << 8 | std::uint64_t{kMagic[2]} << 16 |
      std::uint64_t{kMagic[3]} << 24 | std::uint64_t{kProtocolVersion} << 32 |
      std::uint64_t{kWireFormat} << 40 | std::uint64_t{kHeaderLen} << 56;
  if ((load_u64(bytes, 0) & kFixedMask) != kFixed || load_u32(bytes, 8) > kHeaderFlagsMask ||
      !is_valid_message_type(bytes[6])) {
    return unexpected(first_header_fault(bytes));
  }
  // version, wire_format and header_len keep their defaults, which equal the bytes just checked.
  CommonHeader h;
  h.message_type = static_cast<MessageType>(bytes[6]);
  h.flags = load_u32(bytes, 8);
  h.meta_len = load_u32(bytes, 12);
  h.body_len = load_u32(bytes, 16);
  h.session_id = load_u32(bytes, 20);
  h.frame_id = load_u32(bytes, 24);
  h.header_word = load_u32(bytes, 28);
  h.trace_id = load_u64(bytes, 32);
  return h;
}

expected<std::uint32_t, QorvError> CommonHeader::packet_len(const CommonHeader& header) {
  // The sum is done in 64 bits so it cannot wrap: meta_len 0xFFFFFFF0 plus body_len 0x20 plus 40
  // exceeds 0xFFFFFFFF and is refused, not truncated.
  const std::uint64_t total =
      std::uint64_t{size} + std::uint64_t{header.meta_len} + std::uint64_t{header.body_len};
  if (total > 0xFFFFFFFFull) return unexpected(QorvError::message_length_overflow());
  return static_cast<std::uint32_t>(total);
}

expected<PacketView, QorvError> CommonHeader::parse_packet(std::span<const std::uint8_t> bytes) {
  auto header = parse(bytes);
  if (!header) return unexpected(std::move(header).error());
  auto len = packet_len(*header);
  if (!len) return unexpected(std::move(len).error());
  // The length must match exactly, so trailing bytes are refused as well as missing ones.
  if (bytes.size() != *len) {
    return unexpected(QorvError::packet_length_mismatch(*len, bytes.size()));
  }
  // Because the length matched exactly, the rest after the metadata is exactly body_len bytes.
  return PacketView{*header, bytes.subspan(size, header->meta_len),
                    bytes.subspan(size + header->meta_len)};
}

expected<void, QorvError> CommonHeader::write(std::span<std::uint8_t> out) const {
  if (out.size() < size) return unexpected(QorvError::destination_too_short(size, out.size()));
  // Only header_len and flags are checked here.
  if (header_len != kHeaderLen) return unexpected(QorvError::invalid_header_length(header_len));
  if (flags > kHeaderFlagsMask) {
    return unexpected(QorvError::reserved_bits_set(flags, kHeaderFlagsMask));
  }
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  // version and wire_format are written as held, so `parse` would refuse the result if they differ
  // from the constants.
  out[4] = version;
  out[5] = wire_format;
  out[6] = to_u8(message_type);
  out[7] = kHeaderLen;
  store_u32(out, 8, flags);
  store_u32(out, 12, meta_len);
  store_u32(out, 16, body_len);
  store_u32(out, 20, session_id);
  store_u32(out, 24, frame_id);
  store_u32(out, 28, header_word);
  store_u64(out, 32, trace_id);
  return {};
}

expected<std::array<std::uint8_t, 40>, QorvError> CommonHeader::to_bytes() const {
  std::array<std::uint8_t, 40> out{};
  // On failure the error is returned in place of the zero-filled array.
  if (auto r = write(out); !r) return unexpected(std::move(r).error());
  return out;
}

}  // namespace qorv
