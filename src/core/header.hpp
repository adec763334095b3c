// The 40-byte frame header (`CommonHeader`) and the one-byte message-type code (`MessageType`).
//
// Parsing never allocates and never copies: `parse_packet` hands back views into the caller's
// buffer. Checks run in a fixed order and the first failure decides the error. Pure functions on
// values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "core/expected.hpp"

namespace qorv {

enum class MessageType : std::uint8_t {
  ClientHello = 1,
  ServerHelloAck = 2,
  Reserved3 = 3,
  Reserved4 = 4,
  Reserved5 = 5,
  Reserved6 = 6,
  SessionOpen = 7,
  SessionOpenAck = 8,
  SessionClose = 9,
  SessionCloseAck = 10,
  FrameSubmit = 16,
  FrameCancel = 17,
  ResultPush = 18,
  ResultDrop = 19,
  CachePut = 20,
  CacheAck = 21,
  CacheInvalidate = 22,
  FlowUpdate = 23,
  ResultHint = 24,
  TransportProbe = 25,
  TransportProbeAck = 26,
  Reserved27 = 27,
  Reserved28 = 28,
  Reserved32 = 32,
  Reserved33 = 33,
  Cancel = 48,
  Abort = 49,
  PriorityUpdate = 50,
  Deadline = 51,
  ExpireAt = 52,
  Supersede = 53,
  BudgetUpdate = 54,
  Progress = 55,
  PartialResult = 56,
  Backpressure = 57,
  CreditUpdate = 58,
  CapabilityNegotiation = 59,
  DegradeProfile = 60,
  RouteHint = 61,
  ExecutionHint = 62,
  TraceContext = 63,
  ResultDropReason = 64,
  ObjectDeclare = 65,
  ObjectRef = 66,
  ObjectRelease = 67,
  ObjectPatch = 68,
  ObjectDelta = 69,
  CacheReference = 70,
  CacheMiss = 71,
  ErrorRecoverable = 72,
  RetryAfter = 73,
};

constexpr std::uint8_t to_u8(MessageType t) noexcept { return static_cast<std::uint8_t>(t); }

// True for exactly the 51 valid codes (those with a row in the message table: 1-10, 16-28, 32, 33
// and 48-73).
bool is_valid_message_type(std::uint8_t code) noexcept;

// The message type of a one-byte code, or UnknownMessageType for a code that is not valid.
expected<MessageType, QorvError> message_type_try_from_u8(std::uint8_t code);

// The protocol's name of a message type ("FRAME_SUBMIT"), from the message table: the valid codes
// that name no message print as "UNASSIGNED_0x03" (the code in hexadecimal), a value that is no
// valid code as "UNKNOWN".
std::string_view message_type_name(MessageType t) noexcept;

inline constexpr std::array<std::uint8_t, 4> kMagic{'Q', 'O', 'R', 'V'};
inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::uint8_t kWireFormat = 0;
inline constexpr std::uint8_t kHeaderLen = 40;
inline constexpr std::uint32_t kHeaderFlagsMask = 0x3F;

struct PacketView;

struct CommonHeader {
  static constexpr std::size_t size = 40;

  std::uint8_t version = kProtocolVersion;
  std::uint8_t wire_format = kWireFormat;
  MessageType message_type = MessageType::ClientHello;
  std::uint8_t header_len = kHeaderLen;
  std::uint32_t flags = 0;
  std::uint32_t meta_len = 0;
  std::uint32_t body_len = 0;
  std::uint32_t session_id = 0;
  std::uint32_t frame_id = 0;
  std::uint32_t header_word = 0;
  std::uint64_t trace_id = 0;

  // A header as the runtime builds it for sending: version 1, wire format 0, length 40, the rest 0.
  static CommonHeader for_message(MessageType type, std::uint32_t session_id = 0,
                                  std::uint32_t frame_id = 0) noexcept {
    CommonHeader h;
    h.message_type = type;
    h.session_id = session_id;
    h.frame_id = frame_id;
    return h;
  }

  // Reads the first 40 bytes of `bytes` (any length >= 40); later bytes are not looked at.
  static expected<CommonHeader, QorvError> parse(std::span<const std::uint8_t> bytes);
  // `bytes` must hold exactly one whole frame; returns views into it.
  static expected<PacketView, QorvError> parse_packet(std::span<const std::uint8_t> bytes);
  // 40 + meta_len + body_len, or MessageLengthOverflow when it does not fit 32 bits.
  static expected<std::uint32_t, QorvError> packet_len(const CommonHeader& header);
  // The 40 wire bytes; re-checks header_len and flags only.
  expected<std::array<std::uint8_t, 40>, QorvError> to_bytes() const;
  // Writes the 40 bytes into `out` (which must hold 40); same checks as `to_bytes`.
  expected<void, QorvError> write(std::span<std::uint8_t> out) const;

  friend bool operator==(const CommonHeader&, const CommonHeader&) = default;
};

struct PacketView {
  CommonHeader header;
  std::span<const std::uint8_t> metadata;
  std::span<const std::uint8_t> body;
};

}  // namespace qorv
