// The client object: connection hello, session open and resume.
#include "runtime/client/client.hpp"

#include <algorithm>

namespace qorv::runtime {

namespace {

RuntimeError message_error(std::string_view text) { return RuntimeError::unexpected_message(text); }

template <std::size_t N>
Bytes to_vector(const std::array<std::uint8_t, N>& bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

ClientHelloMetadata build_client_hello(const QorvClientConfig& config, std::uint16_t cache_bitmap) {
  ClientHelloMetadata hello;
  hello.min_version = 1;
  hello.max_version = 1;
  hello.supported_wire_format_bitmap = 0x0001;
  hello.supported_profile_bitmap = 3;
  hello.supported_payload_kind_bitmap = 0x73;
  hello.cache_object_bitmap = cache_bitmap;
  hello.client_hello_value_34 = 1;
  hello.client_hello_value_46 =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(config.open_value_16, 0xFFFF));
  hello.client_hello_value_52 = config.requested_session_id;
  return hello;
}

}  // namespace

Result<std::uint16_t> cache_object_bitmap(std::span<const CacheObjectKind> kinds) {
  std::uint16_t bitmap = 0;
  for (const CacheObjectKind kind : kinds) {
    if (kind.value() == 0) {
      return unexpected(message_error("cache object kind cannot map to CLIENT_HELLO bitmap"));
    }
    if (kind.value() > 16) {
      return unexpected(message_error("cache object kind exceeds CLIENT_HELLO bitmap"));
    }
    bitmap = static_cast<std::uint16_t>(bitmap | kind.bitmap_bit());
  }
  return bitmap;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (which rules out overlong
    // forms, surrogates and values above U+10FFFF).
    std::size_t len = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is replaced by one U+FFFD.
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      const std::uint8_t b = bytes[i + j];
      const std::uint8_t lo = j == 1 ? low : std::uint8_t{0x80};
      const std::uint8_t hi = j == 1 ? high : std::uint8_t{0xBF};
      if (b < lo || b > hi) break;
    }
    if (j == len) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    } else {
      append_utf8(out, 0xFFFD);
    }
    i += j;
  }
  return out;
}

QorvClient::QorvClient(std::unique_ptr<FramedTransport> transport, QorvClientConfig config)
    : config_(std::move(config)),
      connection_(MultiplexedConnection::start(std::move(transport), ConnectionSide::Client)),
      lifecycle_(std::make_shared<ClientConnectionLifecycle>()) {}

std::shared_ptr<QorvClient> QorvClient::from_boxed_transport(
    std::unique_ptr<FramedTransport> transport, QorvClientConfig config) {
  return std::shared_ptr<QorvClient>(new QorvClient(std::move(transport), std::move(config)));
}

Task<bool> QorvClient::hello_established() {
  auto guard = co_await hello_lock_.lock();
  co_return hello_established_;
}

Task<ConnectionLifecycle> QorvClient::lifecycle_snapshot() {
  auto shared = lifecycle_;
  auto guard = co_await shared->lock.lock();
  co_return shared->lifecycle;
}

Task<Result<void>> QorvClient::write_answered(RuntimePacket packet, std::uint32_t& owed) {
  // Started first, so the write below queues its command before it first suspends; the check
  // after it makes an abandonment before that point change nothing.
  co_await connection_.ensure_started();
  co_await throw_if_abandoned();
  ++owed;
  auto written = co_await connection_.write_packet(std::move(packet));
  if (!written) {
    --owed;
    co_return written;
  }
  co_return Result<void>{};
}

Task<Result<RuntimePacket>> QorvClient::read_answer() {
  co_return co_await connection_.read_control_packet();
}

std::optional<Result<FlowUpdateMetadata>> QorvClient::latest_connection_flow_update() const {
  auto frame = latest_connection_frame(MessageType::FlowUpdate);
  if (!frame) return std::nullopt;
  if (frame->metadata.size() != FlowUpdateMetadata::size || !frame->body.empty()) {
    return unexpected(message_error("client received malformed FLOW_UPDATE lengths"));
  }
  auto record = FlowUpdateMetadata::parse(frame->metadata);
  if (!record) return unexpected(RuntimeError::protocol(std::move(record).error()));
  if (auto valid = ConnectionLifecycle().validate_flow_update(frame->header, *record); !valid) {
    return unexpected(RuntimeError::protocol(std::move(valid).error()));
  }
  return std::move(*record);
}

Result<void> QorvClient::accept_hello_ack(const RuntimePacket& frame,
                                          const ClientHelloMetadata& sent) {
  if (!frame.body.empty()) {
    return unexpected(message_error("SERVER_HELLO_ACK body must be empty without extensions"));
  }
  auto ack = ServerHelloAckMetadata::parse(frame.metadata);
  if (!ack) return unexpected(RuntimeError::protocol(std::move(ack).error()));
  if (auto valid = ack->validate_against_client_hello(sent); !valid) {
    return unexpected(RuntimeError::protocol(std::move(valid).error()));
  }
  return {};
}

Task<Result<void>> QorvClient::settle_owed_answers() {
  while (owed_hello_acks_ > 0 || owed_open_acks_ > 0) {
    auto frame = co_await read_answer();
    if (!frame) co_return unexpected(std::move(frame).error());
    const MessageType type = frame->header.message_type;
    // Answers come in the order of their requests, and a hello always goes before the open that
    // sent it. The frame settles the oldest debt whatever its type.
    if (owed_hello_acks_ > 0) {
      --owed_hello_acks_;
      if (type != MessageType::ServerHelloAck) {
        co_return unexpected(message_error("client expected SERVER_HELLO_ACK"));
      }
      // The hello of an abandoned open: its answer settles the hello for the connection.
      if (auto accepted = accept_hello_ack(*frame, owed_hello_); !accepted) co_return accepted;
      hello_established_ = true;
      hello_sent_ = owed_hello_;
      continue;
    }
    --owed_open_acks_;
    if (type != MessageType::SessionOpenAck) {
      co_return unexpected(message_error("client expected SESSION_OPEN_ACK"));
    }
    // Belongs to an open whose caller has gone; it never becomes another open's answer. A
    // session it granted has no owner here: it is closed, so that neither side keeps it.
    if (auto closed = co_await close_unowned_session(*frame); !closed) co_return closed;
  }
  co_return Result<void>{};
}

Task<Result<void>> QorvClient::close_unowned_session(const RuntimePacket& frame) {
  auto ack = SessionOpenAckMetadata::parse(frame.metadata);
  // A refusal, or an answer too malformed to name a session, granted nothing to close.
  if (!ack || ack->session_id == 0 || ack->session_status == kSessionStatusRejected ||
      ack->session_status == kSessionStatusRejectedOther) {
    co_return Result<void>{};
  }
  // Registering takes the frames the driver held for the id; the unregistration that follows
  // makes it drop the rest (the SESSION_CLOSE_ACK among them) quietly.
  auto transport = co_await connection_.register_session(ack->session_id);
  if (!transport) co_return unexpected(std::move(transport).error());
  SessionCloseMetadata close;
  close.close_reason = 1;
  close.close_value_20 = ack->session_id;
  auto metadata = close.to_bytes();
  if (!metadata) co_return unexpected(RuntimeError::protocol(std::move(metadata).error()));
  auto packet =
      RuntimePacket::make(CommonHeader::for_message(MessageType::SessionClose, ack->session_id, 0),
                          to_vector(*metadata), {});
  if (!packet) co_return unexpected(RuntimeError::protocol(std::move(packet).error()));
  auto written = co_await (*transport)->write_packet_owned(std::move(*packet));
  (void)co_await (*transport)->close();
  co_return written;
}

Task<Result<void>> QorvClient::ensure_hello(const QorvClientConfig& config) {
  auto bitmap = cache_object_bitmap(config.cache_object_kinds);
  if (!bitmap) co_return unexpected(std::move(bitmap).error());
  auto guard = co_await hello_lock_.lock();
  if (auto settled = co_await settle_owed_answers(); !settled) co_return settled;
  if (hello_established_) {
    if ((*bitmap & ~hello_sent_.cache_object_bitmap) != 0) {
      co_return unexpected(
          message_error("session cache hints exceed the established CLIENT_HELLO capability"));
    }
    co_return Result<void>{};
  }

  const ClientHelloMetadata hello = build_client_hello(config, *bitmap);
  auto metadata = hello.to_bytes();
  if (!metadata) co_return unexpected(RuntimeError::protocol(std::move(metadata).error()));
  auto packet = RuntimePacket::make(CommonHeader::for_message(MessageType::ClientHello),
                                    to_vector(*metadata), {});
  if (!packet) co_return unexpected(RuntimeError::protocol(std::move(packet).error()));
  owed_hello_ = hello;
  if (auto written = co_await write_answered(std::move(*packet), owed_hello_acks_); !written) {
    co_return written;
  }

  auto frame = co_await read_answer();
  if (!frame) co_return unexpected(std::move(frame).error());
  // The frame answers the hello whatever its type: the debt goes before any check, or the next
  // open would wait for an answer that never comes instead of sending CLIENT_HELLO again.
  --owed_hello_acks_;
  if (frame->header.message_type != MessageType::ServerHelloAck) {
    co_return unexpected(message_error("client expected SERVER_HELLO_ACK"));
  }
  if (auto accepted = accept_hello_ack(*frame, hello); !accepted) co_return accepted;
  hello_established_ = true;
  hello_sent_ = hello;
  co_return Result<void>{};
}

Task<Result<QorvClientSession>> QorvClient::open_session_with(QorvClientConfig config) {
  co_return co_await open_session_inner(std::move(config), std::nullopt);
}

Task<Result<QorvClientSession>> QorvClient::resume_session_with(QorvSessionRecoveryTicket ticket,
                                                                QorvClientConfig config) {
  co_return co_await open_session_inner(std::move(config), std::move(ticket));
}

Task<Result<QorvClientSession>> QorvClient::open_session_inner(
    QorvClientConfig config, std::optional<QorvSessionRecoveryTicket> ticket) {
  const auto self = shared_from_this();
  if (ticket) {
    config.requested_session_id = ticket->session_id;
    config.session_flags = kSessionFlagAllowResume;
  }
  auto open_guard = co_await open_lock_.lock();
  if (auto hello = co_await ensure_hello(config); !hello) co_return unexpected(hello.error());

  SessionOpenMetadata open;
  open.requested_session_id = config.requested_session_id;
  open.profile_id = config.profile_id;
  open.session_priority_class = config.session_priority_class;
  open.session_flags = config.session_flags;
  open.schema_id = config.schema_id;
  open.schema_version = config.schema_version;
  open.open_value_16 = config.open_value_16;
  open.requested_in_flight_limit = config.requested_in_flight_limit;
  open.open_value_24 = config.open_value_24;
  open.resume_token_len = ticket ? static_cast<std::uint32_t>(ticket->resume_token.size()) : 0;
  open.open_value_32 = 0;
  open.open_value_40 = config.requested_session_id;
  auto metadata = open.to_bytes();
  if (!metadata) co_return unexpected(RuntimeError::protocol(std::move(metadata).error()));
  auto packet = RuntimePacket::make(CommonHeader::for_message(MessageType::SessionOpen),
                                    to_vector(*metadata), ticket ? ticket->resume_token : Bytes{});
  if (!packet) co_return unexpected(RuntimeError::protocol(std::move(packet).error()));
  if (auto written = co_await write_answered(std::move(*packet), owed_open_acks_); !written) {
    co_return unexpected(written.error());
  }

  auto frame = co_await read_answer();
  if (!frame) co_return unexpected(std::move(frame).error());
  // Settled whatever the frame's type, as for the hello.
  --owed_open_acks_;
  if (frame->header.message_type != MessageType::SessionOpenAck) {
    co_return unexpected(message_error("client expected SESSION_OPEN_ACK"));
  }
  auto ack = SessionOpenAckMetadata::parse(frame->metadata);
  if (!ack) co_return unexpected(RuntimeError::protocol(std::move(ack).error()));
  auto recovery = validate_session_recovery_ack(*ack, open.resume_token_len != 0);
  if (!recovery) co_return unexpected(RuntimeError::protocol(std::move(recovery).error()));
  const std::uint64_t declared = std::uint64_t{ack->resume_token_len} + ack->extension_len;
  if (declared > UINT32_MAX) {
    co_return unexpected(message_error("SESSION_OPEN_ACK body length overflows"));
  }
  if (frame->body.size() != declared) {
    co_return unexpected(
        message_error("SESSION_OPEN_ACK body length does not match token and extension lengths"));
  }
  if (ack->session_status == kSessionStatusRejected ||
      ack->session_status == kSessionStatusRejectedOther) {
    co_return unexpected(
        RuntimeError::session_open_rejected(ack->session_error_code, utf8_lossy(frame->body)));
  }
  if (ack->extension_len != 0) {
    co_return unexpected(
        message_error("accepted SESSION_OPEN_ACK has an unsupported extension body"));
  }
  if (ack->resume_token_len != 0 && config.resume_token_capacity != 0 &&
      ack->resume_token_len > config.resume_token_capacity) {
    co_return unexpected(message_error("SESSION_OPEN_ACK resume token exceeds client capacity"));
  }

  std::optional<QorvSessionRecoveryTicket> session_ticket;
  if (ack->resume_token_len != 0) {
    session_ticket.emplace();
    session_ticket->highest_operation_id = ticket ? ticket->highest_operation_id : std::nullopt;
    session_ticket->resume_token = frame->body;
    session_ticket->session_id = ack->session_id;
    session_ticket->resume_window_ms = ack->resume_window_ms;
  }

  {
    auto shared = lifecycle_;
    auto lifecycle_guard = co_await shared->lock.lock();
    if (auto applied = shared->lifecycle.apply_session_open_ack(*ack); !applied) {
      co_return unexpected(RuntimeError::protocol(std::move(applied).error()));
    }
  }
  // The session's own record holds only its own entry, as the server builds it: the session only
  // ever looks up its own id, and a copy of the whole connection's record would make each open
  // cost as much memory as every session opened before it (quadratic in the sessions).
  ConnectionLifecycle session_lifecycle;
  if (auto own = session_lifecycle.apply_session_open_ack(*ack); !own) {
    co_return unexpected(RuntimeError::protocol(std::move(own).error()));
  }

  auto transport = co_await connection_.register_session(ack->session_id);
  if (!transport) co_return unexpected(std::move(transport).error());

  // The session's in-flight limit, which also bounds its pre-submit reservations: the server never
  // grants more than it acknowledged, and the client never holds more than it asked for.
  const std::uint16_t limit =
      std::max<std::uint16_t>(1, std::min(config.requested_in_flight_limit, ack->max_in_flight));
  QorvClientSession session(ack->session_id, std::move(*transport), std::move(session_lifecycle),
                            limit, std::move(session_ticket), lifecycle_,
                            config.max_used_operation_ranges);
  session.set_recovery_outcome(*recovery);
  co_return session;
}

}  // namespace qorv::runtime
