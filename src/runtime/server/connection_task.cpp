#include "runtime/server/connection_task.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <new>
#include <set>
#include <utility>

#include "core/lifecycle.hpp"
#include "core/message_table.hpp"
#include "runtime/async/race.hpp"

namespace qorv::runtime {

std::atomic<std::uint64_t> NEXT_CONNECTION_NONCE{1};

namespace {

unexpected<RuntimeError> unexpected_msg(std::string_view text) {
  return unexpected(RuntimeError::unexpected_message(text));
}
unexpected<RuntimeError> protocol(QorvError error) {
  return unexpected(RuntimeError::protocol(std::move(error)));
}

template <std::size_t N>
Bytes to_vector(const std::array<std::uint8_t, N>& bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

Task<bool> wait_deadline(boost::asio::steady_timer& timer) {
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return true;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

class ConnectionTask {
 public:
  ConnectionTask(TransportId transport_id, MultiplexedConnection connection,
                 QorvServerConfig config, std::shared_ptr<SessionRegistry> registry,
                 async::QueueSender<QorvServerSession> sessions,
                 std::shared_ptr<AdmittedSessionRoom> room,
                 std::optional<boost::asio::ip::address> source_address,
                 std::shared_ptr<GrantedSessionIds> watched_granted_ids)
      : connection_id_(NEXT_CONNECTION_NONCE.fetch_add(1)),
        transport_id_(transport_id),
        connection_(std::move(connection)),
        config_(std::move(config)),
        registry_(std::move(registry)),
        sessions_(std::move(sessions)),
        room_(std::move(room)),
        source_address_(std::move(source_address)),
        resumable_bounds_{config_.max_resumable_sessions,
                          config_.max_resumable_sessions_per_address},
        own_granted_ids_(config_.max_connection_session_ranges),
        watched_granted_ids_(std::move(watched_granted_ids)),
        granted_ids_(watched_granted_ids_ ? *watched_granted_ids_ : own_granted_ids_) {}

  Task<void> run() {
    ReleaseSessions release{*this};
    try {
      if (auto hello = co_await hello_before_deadline(); hello) co_await session_loop();
    } catch (const std::bad_alloc&) {
      // Refused memory ends the connection as an error in its loop does.
    }
    // Released before the close, so that a client that sees the close can resume at once.
    release.now();
    co_await connection_.close();
  }

 private:
  // Releases the records of the connection's live sessions (see
  // `mark_connection_sessions_inactive`) once, at `now` or else when destroyed: however the task
  // ends (its loop over, an exception, its coroutine destroyed unfinished), no record stays active
  // for a connection that has gone. Needs no memory, so it cannot fail.
  struct ReleaseSessions {
    ConnectionTask& task;
    bool done = false;

    void now() noexcept {
      if (std::exchange(done, true)) return;
      mark_connection_sessions_inactive(*task.registry_, task.connection_id_,
                                        task.resumable_bounds_);
    }
    ~ReleaseSessions() { now(); }
  };

  // The hello phase, ended by the hello deadline: the hello's own result when it finished first
  // (or at the same instant), else an error.
  Task<Result<void>> hello_before_deadline() {
    if (config_.hello_deadline_ms == 0) co_return co_await perform_server_hello();
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, std::chrono::milliseconds(config_.hello_deadline_ms));
    auto race = async::race(perform_server_hello(), wait_deadline(timer));
    auto raced = co_await std::move(race);
    if (raced.first) co_return std::move(*raced.first);
    co_return unexpected_msg("server hello deadline passed");
  }

  Task<Result<void>> perform_server_hello() {
    for (;;) {
      auto frame = co_await connection_.read_control_packet();
      if (!frame) co_return unexpected(std::move(frame).error());
      if (frame->header.message_type == MessageType::TransportProbe) {
        auto answered = co_await respond_to_connection_probe(connection_, *frame);
        if (!answered) co_return answered;
        continue;
      }
      if (frame->header.message_type != MessageType::ClientHello) {
        co_return unexpected_msg("server expected CLIENT_HELLO before SESSION_OPEN");
      }
      if (frame->metadata.size() != ClientHelloMetadata::size || !frame->body.empty()) {
        co_return unexpected_msg("server received malformed CLIENT_HELLO");
      }
      auto hello = ClientHelloMetadata::parse(frame->metadata);
      if (!hello) co_return protocol(std::move(hello).error());
      auto profiles = profile_bitmap(config_.profiles);
      if (!profiles) co_return unexpected(std::move(profiles).error());
      const std::uint32_t accepted_profiles = *profiles & hello->supported_profile_bitmap;
      if (accepted_profiles == 0) {
        co_return unexpected_msg("CLIENT_HELLO has no server-supported profile");
      }
      ServerHelloAckMetadata ack;
      ack.selected_version = 1;
      ack.selected_wire_format = 0;
      ack.accepted_profile_bitmap = accepted_profiles;
      ack.accepted_payload_kind_bitmap = hello->supported_payload_kind_bitmap;
      ack.accepted_codec_bitmap = hello->supported_codec_bitmap;
      ack.accepted_compression_bitmap = hello->supported_compression_bitmap;
      ack.accepted_dtype_bitmap = hello->supported_dtype_bitmap;
      ack.accepted_layout_bitmap = hello->supported_layout_bitmap;
      ack.cache_digest_bitmap = hello->cache_digest_bitmap;
      ack.cache_object_bitmap = static_cast<std::uint16_t>(
          hello->cache_object_bitmap & server_cache_object_bitmap(config_.cache_object_kinds));
      ack.server_hello_value_40 = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(config_.server_hello_value_40, 0xFFFF'FFFFu));
      ack.server_hello_value_44 = config_.server_hello_value_44;
      ack.server_hello_value_48 =
          hello->client_hello_value_34 == 0 ? std::uint16_t{1} : hello->client_hello_value_34;
      ack.max_in_flight = config_.max_in_flight;
      ack.server_hello_value_52 = std::uint64_t{hello->client_hello_value_44} |
                                  (std::uint64_t{hello->client_hello_value_46} << 16) |
                                  (std::uint64_t{hello->client_hello_value_48} << 32) |
                                  (std::uint64_t{hello->client_hello_value_50} << 48);
      ack.server_hello_value_60 = 64u << 20;
      ack.resume_window_ms = config_.resume_window_ms;
      if (auto fits = ack.validate_against_client_hello(*hello); !fits) {
        co_return protocol(std::move(fits).error());
      }
      auto meta = ack.to_bytes();
      if (!meta) co_return protocol(std::move(meta).error());
      auto packet = RuntimePacket::make(CommonHeader::for_message(MessageType::ServerHelloAck),
                                        to_vector(*meta), {});
      if (!packet) co_return protocol(std::move(packet).error());
      co_return co_await connection_.write_packet(std::move(*packet));
    }
  }

  Task<void> session_loop() {
    for (;;) {
      // While the admitted sessions fill their queue the next frame stays in the transport, so a
      // peer cannot queue sessions faster than the host accepts them.
      if (room_) co_await room_->wait_for_room(sessions_);
      auto frame = co_await connection_.read_control_packet();
      if (!frame) co_return;
      switch (frame->header.message_type) {
        case MessageType::TransportProbe:
          if (!co_await respond_to_connection_probe(connection_, *frame)) co_return;
          break;
        case MessageType::SessionOpen:
          if (!co_await accept_connection_session(std::move(*frame))) co_return;
          break;
        default:
          // Connection-scope advice (a client sends its connection-scope FLOW_UPDATE with session
          // id 0, and a peer may send any message a session takes at id 0): checked as a
          // session's decoder checks it; nothing here acts on it, so a well-formed one is
          // dropped. Any other frame, or a malformed one, ends the connection.
          if (!connection_scope(to_u8(frame->header.message_type))) co_return;
          if (!check_connection_scope_frame(std::move(*frame))) co_return;
          break;
      }
    }
  }

  // What the first registry scope decided.
  struct Scope {
    std::uint32_t granted = 0;
    std::uint32_t registry_reject = 0;  // 0: accepted by the registry
    std::string_view registry_text;     // sent with the registry's reject
    bool resumed = false;
    std::uint64_t expires_at_ms = 0;
    std::uint64_t last_operation_id = 0;
    SessionRecords::Taken taken;  // the resumed record, kept for an undo
    bool reserved = false;        // the registry holds a reservation for `granted`
    bool finalised = false;       // the admission stands: the final record stays
  };

  // The active record of a session this connection admits, as its reservation holds it; the final
  // record adds the resume token.
  RuntimeSessionRecord admitted_record(const SessionOpenMetadata& open, const Scope& scope) const {
    RuntimeSessionRecord record;
    record.session_id = scope.granted;
    record.schema_id = open.schema_id;
    record.schema_version = open.schema_version;
    record.expires_at_ms = scope.expires_at_ms;
    record.last_operation_id = scope.last_operation_id;
    record.owner_connection_id = connection_id_;
    record.profile = open.profile_id;
    record.active = true;
    record.source_address = source_address_;
    return record;
  }

  // Undoes the reservation of `scope` (or the final record that replaced it), unless the admission
  // stands, when the admission ends, however it ends: an error, an exception, or its coroutine
  // destroyed unfinished.
  struct ReservationUndo {
    ConnectionTask& task;
    Scope& scope;

    ~ReservationUndo() { task.undo_reservation(scope); }
  };

  Scope first_registry_scope(const SessionOpenMetadata& open, std::span<const std::uint8_t> token,
                             bool others_passed) {
    // Purged records (and their tokens) are destroyed after the lock is released.
    std::vector<SessionRecords::node_type> purged;
    return registry_->with_lock([&](SessionRegistry::Map& records) {
      Scope scope;
      const std::uint64_t now = current_unix_ms();
      records.purge_expired(now, purged);
      const std::uint32_t requested = open.requested_session_id;
      if (open.resume_token_len != 0) {
        auto it = records.find(requested);
        // An id admitted on this connection before is final here, even for a resume (unless it
        // was forgotten, see `granted_ids_`).
        const bool ok = it != records.end() && !granted_ids_.contains(requested) &&
                        it->second.resume_enabled && !it->second.active &&
                        it->second.expires_at_ms >= now && it->second.resume_token.matches(token);
        if (ok) {
          scope.granted = requested;
          scope.resumed = true;
          scope.last_operation_id = it->second.last_operation_id;
        } else {
          scope.registry_reject = kSessionErrorResumeRefused;
        }
      } else if (requested != 0) {
        if (records.contains(requested) || granted_ids_.contains(requested)) {
          scope.registry_reject = kSessionErrorLimitRefused;
        } else {
          scope.granted = requested;
        }
      } else {
        // The lowest id with no record that this connection was never granted (above the ids it
        // forgot).
        if (auto lowest = records.lowest_free(granted_ids_)) {
          scope.granted = *lowest;
        } else {
          scope.registry_reject = kSessionErrorLimitRefused;
        }
      }
      if (!others_passed || scope.registry_reject != 0) return scope;
      // The caps turn only an accepted open into a refusal: every other answer stays as it was.
      // They count live sessions only: records kept for resumption have a bound of their own.
      if (records.live_sessions_of(connection_id_) >= config_.max_sessions_per_connection) {
        scope.registry_reject = kSessionErrorLimitRefused;
        scope.registry_text = kRejectConnectionSessionsText;
        return scope;
      }
      if (!scope.resumed && records.live_sessions() >= config_.max_sessions) {
        scope.registry_reject = kSessionErrorLimitRefused;
        scope.registry_text = kRejectServerSessionsText;
        return scope;
      }

      scope.expires_at_ms = saturating_add(now, config_.resume_window_ms);
      RuntimeSessionRecord reservation = admitted_record(open, scope);
      // The resumed record is taken out whole, so that an undo puts it back without allocating;
      // so it is here when the reservation cannot be made.
      if (scope.resumed) scope.taken = records.take(records.find(scope.granted));
      try {
        records.emplace(scope.granted, std::move(reservation));
      } catch (...) {
        records.put_back(std::move(scope.taken));
        throw;
      }
      scope.reserved = true;
      return scope;
    });
  }

  // Takes no memory, so it cannot fail.
  void undo_reservation(Scope& scope) noexcept {
    if (!scope.reserved || scope.finalised) return;
    scope.reserved = false;
    std::vector<SessionRecords::node_type> dropped;
    registry_->with_lock([&](SessionRegistry::Map& records) {
      auto it = records.find(scope.granted);
      if (it != records.end() && it->second.owner_connection_id == connection_id_ &&
          it->second.active) {
        records.erase(it);
      }
      if (scope.taken) {
        const auto address = scope.taken.record().source_address;
        records.put_back(std::move(scope.taken));
        // Others may have filled the room it left meanwhile.
        records.trim_inactive(resumable_bounds_, address, dropped);
      }
    });
  }

  // Ok: the admission is complete (accepted or refused); an error ends the connection.
  Task<Result<void>> accept_connection_session(RuntimePacket frame) {
    auto parsed = SessionOpenMetadata::parse(frame.metadata);
    if (!parsed) co_return protocol(std::move(parsed).error());
    const SessionOpenMetadata open = *parsed;
    if (open.resume_token_len != 0) {
      if (!open.allow_resume()) {
        co_return protocol(QorvError::invalid_protocol_combination(
            "resume token requires allow_resume session flag"));
      }
      if (open.requested_session_id == 0) {
        co_return protocol(QorvError::invalid_protocol_combination(
            "resume token must be bound to a requested session id"));
      }
    }
    if (frame.body.size() != open.resume_token_len) {
      co_return unexpected_msg("SESSION_OPEN resume token length does not match body");
    }

    std::optional<SessionOpenReject> reject = config_.validate_client_open(open);
    if (!reject) {
      const QorvServerPolicyDecision decision = co_await config_.policy->evaluate(open);
      if (!decision.allow) reject = SessionOpenReject{decision.code, decision.reason.value_or("")};
    }

    Scope scope = first_registry_scope(open, frame.body, !reject);
    const ReservationUndo undo{*this, scope};
    if (!reject && scope.registry_reject != 0) {
      reject = SessionOpenReject{scope.registry_reject, std::string(scope.registry_text)};
    }

    SessionOpenAckMetadata ack;
    ack.profile_id = open.profile_id;
    ack.session_priority_class = open.session_priority_class;
    ack.schema_id = open.schema_id;
    ack.schema_version = open.schema_version;
    ack.open_ack_value_16 = config_.open_ack_value_16;
    ack.max_in_flight = config_.max_in_flight;
    ack.open_ack_value_20 = config_.open_ack_value_20;
    ack.resume_window_ms = config_.resume_window_ms;

    if (reject) {
      ack.session_status = kSessionStatusRejected;
      ack.extension_len = static_cast<std::uint32_t>(reject->text.size());
      ack.session_error_code = reject->code;
      co_return co_await write_ack(ack, Bytes(reject->text.begin(), reject->text.end()));
    }

    co_return co_await admit(open, scope, ack);
  }

  // The steps of an accepted open after the registry's. Everything the admission needs is made
  // first; then the granted id and the final record are put in place, both before the
  // SESSION_OPEN_ACK goes to the connection: once the ack may have been handed over, the client may
  // hold the id (and the token it carries), so the admission must stand. Until the write starts, an
  // error or an exception leaves the undo to the caller's `ReservationUndo`, as does a write the
  // connection reports failed (the ack never left). An exception once the write has started (or
  // the coroutine destroyed in its wait) leaves the admission standing, since the ack may be out;
  // the exception ends the connection, whose end releases the record: the client resumes it as
  // after any connection loss, and a record whose ack never left is one more resumable record
  // nobody claims, which expires.
  Task<Result<void>> admit(const SessionOpenMetadata& open, Scope& scope,
                           SessionOpenAckMetadata& ack) {
    ResumeToken token;
    if (open.allow_resume() && config_.resume_token_len != 0) {
      if (config_.resume_token_len > kMaxResumeTokenLen) {
        co_return unexpected_msg("configured resume token length exceeds runtime limit");
      }
      auto drawn = random_resume_token(config_.resume_token_len);
      if (!drawn) co_return unexpected(std::move(drawn).error());
      token = std::move(*drawn);
    }
    const bool resume_enabled = !token.empty();

    auto transport = co_await connection_.register_session(scope.granted);
    if (!transport) co_return unexpected(std::move(transport).error());

    ack.session_id = scope.granted;
    ack.session_status = scope.resumed ? kSessionStatusResumed : kSessionStatusAccepted;
    ack.resume_token_len = static_cast<std::uint32_t>(token.size());
    ack.open_ack_value_36 = scope.granted;
    ack.session_ack_flags = resume_enabled ? kSessionAckFlagResumeEnabled : 0;
    ConnectionLifecycle lifecycle;
    if (auto applied = lifecycle.apply_session_open_ack(ack); !applied) {
      co_return protocol(std::move(applied).error());
    }
    auto body = token.bytes();
    auto packet = ack_packet(ack, Bytes(body.begin(), body.end()));
    if (!packet) co_return unexpected(std::move(packet).error());

    RuntimeSessionRecord record = admitted_record(open, scope);
    record.resume_token = token;
    record.resume_token_len = static_cast<std::uint32_t>(token.size());
    record.resume_enabled = resume_enabled;

    QorvServerSessionInit init;
    init.session_id = scope.granted;
    init.owner_connection_id = connection_id_;
    init.transport_id = transport_id_;
    init.transport = std::move(*transport);
    init.registry = registry_;
    init.open_request = open;
    init.cache_object_kinds = config_.cache_object_kinds;
    init.server_hello_value_40 = config_.server_hello_value_40;
    init.server_hello_value_44 = config_.server_hello_value_44;
    init.lifecycle = std::move(lifecycle);
    init.max_in_flight = ack.max_in_flight;
    init.max_ended_ranges = config_.max_ended_operation_ranges;

    // Each of the two changes everything or nothing. An id granted here stays granted even when
    // the admission is undone: the connection never grants it again, which costs nothing.
    granted_ids_.insert(scope.granted);
    registry_->with_lock([&](SessionRegistry::Map& records) {
      records.insert_or_assign(scope.granted, std::move(record));
    });

    scope.finalised = true;
    if (auto written = co_await connection_.write_packet(std::move(*packet)); !written) {
      scope.finalised = false;
      co_return written;
    }

    if (sessions_.send(QorvServerSession(std::move(init))) != async::SendStatus::Sent) {
      (void)mark_session_inactive(*registry_, scope.granted, connection_id_, resumable_bounds_);
      co_return unexpected(RuntimeError::no_server_listener());
    }
    co_return Result<void>{};
  }

  static Result<RuntimePacket> ack_packet(const SessionOpenAckMetadata& ack, Bytes body) {
    auto meta = ack.to_bytes();
    if (!meta) return protocol(std::move(meta).error());
    auto packet =
        RuntimePacket::make(CommonHeader::for_message(MessageType::SessionOpenAck, ack.session_id),
                            to_vector(*meta), std::move(body));
    if (!packet) return protocol(std::move(packet).error());
    return std::move(*packet);
  }

  Task<Result<void>> write_ack(const SessionOpenAckMetadata& ack, Bytes body) {
    auto packet = ack_packet(ack, std::move(body));
    if (!packet) co_return unexpected(std::move(packet).error());
    co_return co_await connection_.write_packet(std::move(*packet));
  }

  const std::uint64_t connection_id_;
  const TransportId transport_id_;
  MultiplexedConnection connection_;
  const QorvServerConfig config_;
  std::shared_ptr<SessionRegistry> registry_;
  async::QueueSender<QorvServerSession> sessions_;
  std::shared_ptr<AdmittedSessionRoom> room_;
  const std::optional<boost::asio::ip::address> source_address_;
  const ResumableBounds resumable_bounds_;
  // The ids admitted on this connection, which it does not grant again: strided runs, one for ids
  // granted at a steady pace. Past `max_connection_session_ranges` runs the lowest are forgotten:
  // a client that asks for a forgotten id again is answered as for an id never granted here, and
  // the server's own picks stay above the highest forgotten id. Live sessions are found by owner
  // in the registry, not here. The caller's record when it gave one.
  GrantedSessionIds own_granted_ids_;
  const std::shared_ptr<GrantedSessionIds> watched_granted_ids_;
  GrantedSessionIds& granted_ids_;
};

}  // namespace

std::optional<SessionOpenReject> QorvServerConfig::validate_client_open(
    const SessionOpenMetadata& open) const {
  const QorvServerConfig& config = *this;
  const bool listed = std::find(config.profiles.begin(), config.profiles.end(), open.profile_id) !=
                      config.profiles.end();
  if (!listed || open.profile_id > 2) {
    return SessionOpenReject{kSessionErrorProfileUnsupported, std::string(kRejectProfileText)};
  }
  if (!config.schema_registry.lookup(open.schema_id, open.schema_version)) {
    return SessionOpenReject{kSessionErrorSchemaUnsupported, std::string(kRejectSchemaText)};
  }
  if (open.requested_in_flight_limit > config.max_in_flight) {
    return SessionOpenReject{kSessionErrorLimitRefused, std::string(kRejectInFlightText)};
  }
  return std::nullopt;
}

std::shared_ptr<AdmittedSessionRoom> AdmittedSessionRoom::bound(
    const async::QueueSender<QorvServerSession>& queue, std::size_t capacity) {
  auto room = std::make_shared<AdmittedSessionRoom>(capacity);
  std::weak_ptr<AdmittedSessionRoom> weak = room;
  async::QueueMeter<QorvServerSession> meter;
  // Over once `capacity` sessions wait; back within once the receiver took one of them.
  meter.max_items = room->capacity() - 1;
  meter.max_weight = std::numeric_limits<std::size_t>::max();
  meter.weigh = [](const QorvServerSession&) -> std::size_t { return 0; };
  meter.gauge = std::make_shared<async::QueueGauge>([weak] {
    if (auto alive = weak.lock()) alive->wake_all();
  });
  queue.meter(std::move(meter));
  return room;
}

Task<void> AdmittedSessionRoom::wait_for_room(const async::QueueSender<QorvServerSession>& queue) {
  for (;;) {
    if (queue.is_closed() || queue.load().items < capacity_) co_return;
    auto [sender, receiver] = async::make_one_shot<bool>();
    {
      std::lock_guard lock(mutex_);
      waiters_.push_back(std::move(sender));
    }
    // Room made between the look above and the registration woke nobody: look again.
    if (queue.is_closed() || queue.load().items < capacity_) co_return;
    co_await receiver.receive();
  }
}

void AdmittedSessionRoom::wake_all() {
  std::vector<async::OneShotSender<bool>> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) waiter.send(true);
}

Task<Result<void>> respond_to_connection_probe(MultiplexedConnection& connection,
                                               const RuntimePacket& probe) {
  auto parsed = TransportProbeMetadata::parse(probe.metadata);
  if (!parsed) co_return protocol(std::move(parsed).error());
  if (parsed->probe_payload_len != probe.body.size()) {
    co_return protocol(QorvError::field_length_mismatch(
        "transport_probe.probe_payload_bytes", parsed->probe_payload_len, probe.body.size()));
  }
  TransportProbeAckMetadata ack;
  ack.probe_id = parsed->probe_id;
  ack.responded_unix_us = unix_time_us();
  auto meta = ack.to_bytes();
  if (!meta) co_return protocol(std::move(meta).error());
  auto packet = RuntimePacket::make(CommonHeader::for_message(MessageType::TransportProbeAck),
                                    to_vector(*meta), {});
  if (!packet) co_return protocol(std::move(packet).error());
  co_return co_await connection.write_packet(std::move(*packet));
}

Task<void> serve_connection(TransportId transport_id, MultiplexedConnection connection,
                            QorvServerConfig config, std::shared_ptr<SessionRegistry> registry,
                            async::QueueSender<QorvServerSession> sessions,
                            std::shared_ptr<AdmittedSessionRoom> room,
                            std::optional<boost::asio::ip::address> source_address,
                            std::shared_ptr<GrantedSessionIds> granted_ids) {
  ConnectionTask task(transport_id, std::move(connection), std::move(config), std::move(registry),
                      std::move(sessions), std::move(room), std::move(source_address),
                      std::move(granted_ids));
  try {
    co_await task.run();
  } catch (const std::exception&) {
    // The task is detached: an abandoned wait at run-time shutdown ends it quietly.
  }
}

}  // namespace qorv::runtime
