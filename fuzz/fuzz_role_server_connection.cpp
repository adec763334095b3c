// Plays a hostile client against a server's connections, one at a time over the in-memory
// transport: the connection task (hello, probes, admission, the session registry the connections
// share) and every session it admits.
//
// The input is a sequence of steps (see `Step`). Frame steps put bytes on the wire towards the
// server; the hello, open and submit steps build valid requests from a few input bytes so the
// fuzzer reaches admitted sessions and live operations at once; host steps play the server's host
// (answer an operation, drop it, close a session); a reconnect ends the connection and starts
// the next, where opens may resume the sessions of the earlier ones with the tokens they were
// granted. Each admitted session's host waits for events all the time. Before all of it, the
// input's first byte may ask that one allocation of one step be refused (see `Refusal` in
// role_support.hpp; the last step is the end of the run, when the client goes and the sessions are
// let go): the host catches the std::bad_alloc around its call and goes on. After every step the
// bounds are checked:
// - a session's pending-input queue holds at most its limit;
// - a session's operation tables hold at most its in-flight limit (the limit its
//   SESSION_OPEN_ACK granted): live operations are bounded by it, and an ended operation must
//   not keep an entry;
// - the runs a session keeps of its ended operations stay within its bound;
// - a session's lifecycle holds at most its own live entry, and its closed ids within their bound;
// - the connection task's record of the ids it granted stays within its bound;
// - the registry holds at most one record per session granted in the run (and one more once
//   memory was refused: see `most_records`);
// and so is the consistency of what the server keeps:
// - the registry's records against its indexes: the ids in use, the live count and the live ids
//   of each connection, the inactive count; only the running connection owns active records, and
//   only records it acknowledged; inactive records are resumable ones;
// - every id the connection acknowledged stays in its record of granted ids (or below its floor);
// - each session's live operations against its frame index, and that index against its second
//   one; its pre-submit reservations against theirs and against the live operations; its
//   lifecycle's two maps;
// and once a client has gone: the connection task has ended, no record is left active, only
// resumable records stay, and when every session is let go nothing is left running.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <vector>

#include "core/control.hpp"
#include "core/handshake.hpp"
#include "core/operation_state.hpp"
#include "core/submit.hpp"
#include "role_support.hpp"
#include "runtime/async/queue.hpp"
#include "runtime/multiplex.hpp"
#include "runtime/server/connection_task.hpp"
#include "runtime/server/server_session.hpp"
#include "runtime/server/session_registry.hpp"
#include "support/memory_transport.hpp"

namespace {

using qorv::MessageType;
using qorv::OperationState;
using qorv::fuzz::bound;
using qorv::fuzz::Bytes;
using qorv::fuzz::FrameFields;
using qorv::fuzz::FuzzInput;
using qorv::fuzz::record_bytes;
namespace runtime = qorv::runtime;

enum Step : std::uint8_t {
  kRawFrame,  // any type byte, flags, session, frame id, metadata and body
  kHello,     // a CLIENT_HELLO built from a profile bitmap
  kOpen,      // a SESSION_OPEN: requested id, in-flight limit, resume with a token seen
  kSubmit,    // a FRAME_SUBMIT on a session
  kControl,   // a runtime frame of a chosen type with its record's size, patched by the input
  kHost,      // the server's host answers, drops or closes
  kConnectionScope,  // a well-formed FLOW_UPDATE or ERROR_RECOVERABLE with session id 0
  kReconnect,        // the client goes away and connects again: its sessions may then be resumed
  kStepCount,
};
constexpr const char* kStepNames[kStepCount] = {
    "raw frame", "hello", "open", "submit", "control", "host", "connection scope", "reconnect",
};

// Runtime frame types a client may send on a session (and a few it may not), with their
// metadata size, where the record keeps the operation id and the trailing part's length
// (-1: nowhere).
using qorv::fuzz::ControlShape;
constexpr ControlShape kControls[] = {
    {17, 0, -1, -1},  {48, 32, 0, 20},  {49, 32, 0, 20},  {50, 32, 0, -1},  {51, 32, 0, -1},
    {52, 32, 0, -1},  {53, 32, 0, 28},  {54, 40, 0, -1},  {55, 32, 0, 28},  {56, 40, 0, -1},
    {23, 32, 12, -1}, {72, 32, -1, 28}, {73, 32, -1, 28}, {63, 32, -1, 28}, {9, 24, 8, -1},
    {25, 16, -1, 4},  {20, 40, -1, -1}, {65, 48, -1, 36}, {70, 56, -1, 44}, {64, 32, 0, 20},
    {22, 32, -1, -1}, {59, 32, -1, 24}, {61, 32, 0, 24},  {67, 32, -1, 20}, {3, 0, -1, -1},
};

constexpr std::uint8_t kReconnectMarker = 0x7C;

// How many rounds of waits the hosts get, once the client has gone, to read what is still queued
// for their sessions: a round ends a wait only by taking a frame (a failed one takes one too),
// and a run sends far fewer frames than this, so only waits that fail without taking anything
// reach the cap.
constexpr std::size_t kEndRounds = 512;

struct HostSession {
  runtime::QorvServerSession session;
  std::deque<std::shared_ptr<const runtime::QorvServerOperation>> operations;
  // The host's wait for events, parked while none is ready; stopped (abandoned) before each of
  // the host's own calls on the session, which is used by one task at a time.
  std::unique_ptr<qorv::fuzz::Call<int>> waiting;
};

// A host that waits for events all the time: takes up to `budget` events, stopping at the first
// failure (a wait that keeps failing must not be retried for ever); returns how many it took.
// One wait parked across steps costs far less than a wait started and abandoned after each step
// for each session.
runtime::Task<int> take_events(HostSession& host, int budget) {
  int taken = 0;
  for (; taken < budget; ++taken) {
    auto got = co_await host.session.await_event();
    if (!got) break;
    if (auto* op = std::get_if<runtime::QorvServerEvent::Operation>(&got->value)) {
      host.operations.push_back(runtime::QorvServerOperation::from_event(std::move(*op)));
      // Operations that ended without the host keep no handle here either.
      if (host.operations.size() > 64) host.operations.pop_front();
    }
  }
  co_return taken;
}

class ServerRun {
 public:
  ServerRun() : first_connection_(runtime::NEXT_CONNECTION_NONCE.load()) { connect(); }

  // The defaults, but a session remembers few runs of ended operations, and a connection few runs
  // of the ids it granted, so that inputs of a few operations or opens already reach the point
  // where the oldest history is forgotten.
  static runtime::QorvServerConfig config() {
    runtime::QorvServerConfig config;
    config.max_ended_operation_ranges = 16;
    config.max_connection_session_ranges = 4;
    return config;
  }

  // A client connects: a new connection task over the registry every connection of the run
  // shares, so that a later connection can resume the sessions of an earlier one.
  void connect() {
    auto [near, far] = qorv::test::MemoryTransport::make_pair();
    server_end_ = near->end();
    far_ = std::move(far);
    auto [sender, receiver] = runtime::async::Queue<runtime::QorvServerSession>::make();
    admitted_ = std::move(receiver);
    granted_ids_.clear();
    granted_record_ =
        std::make_shared<runtime::GrantedSessionIds>(config().max_connection_session_ranges);
    hello_done_ = false;
    task_ended_ = false;
    auto connection =
        runtime::MultiplexedConnection::start(std::move(near), runtime::ConnectionSide::Server);
    // The id the connection task takes as it starts (one task starts at a time).
    current_connection_ = runtime::NEXT_CONNECTION_NONCE.load();
    boost::asio::co_spawn(
        io_,
        watch_task(runtime::serve_connection(runtime::TransportId::Quic, std::move(connection),
                                             config(), registry_, std::move(sender), nullptr,
                                             std::nullopt, granted_record_)),
        boost::asio::detached);
    qorv::fuzz::pump(io_);
  }

  // Step `index` of the run; every byte a step reads is read before its first role call, so that
  // a call cut short by a refusal leaves the rest of the input decoding as it would.
  void step(FuzzInput& in, std::size_t index) {
    const std::size_t at = in.offset();
    const auto which = static_cast<std::uint8_t>(in.u8() % kStepCount);
    qorv::fuzz::trace(at, kStepNames[which]);
    qorv::fuzz::refusal().begin_step(index);
    bool serving = false;  // for a connection-scope step: whether the connection was serving
    try {
      serving = act(in, which);
    } catch (const std::bad_alloc&) {
      qorv::fuzz::refusal().caught();
    }
    settle();
    qorv::fuzz::refusal().end_step();
    if (which == kConnectionScope && serving && !qorv::fuzz::refusal().refused_in_step()) {
      bound(!task_ended_, "conn-scope",
            "a well-formed connection-scope FLOW_UPDATE or ERROR_RECOVERABLE leaves the "
            "connection up");
    }
    check_bounds();
    check_indexes();
    if (qorv::fuzz::tracing()) {
      std::size_t operations = 0;
      for (const auto& host : sessions_) operations += host->operations.size();
      std::fprintf(stderr, "  hello %d, granted %zu, tokens %zu, sessions %zu, operations %zu%s\n",
                   hello_done_ ? 1 : 0, granted_, tokens_.size(), sessions_.size(), operations,
                   task_ended_ ? ", connection ended" : "");
    }
  }

  // What a step does; for a connection-scope step, whether the connection was serving before it.
  bool act(FuzzInput& in, std::uint8_t which) {
    switch (which) {
      case kRawFrame: {
        FrameFields f;
        f.type = in.u8();
        f.flags = in.u8() & 0x3F;
        f.session_id = session_id(in.u8());
        f.frame_id = in.u8();
        f.trace_id = in.u8();
        auto metadata = in.bytes(in.u8());
        auto body = in.bytes(in.u8() % 64);
        send(f, metadata, body);
        break;
      }
      case kHello: {
        qorv::ClientHelloMetadata hello;
        hello.min_version = 1;
        hello.max_version = 1;
        hello.supported_wire_format_bitmap = 1;
        hello.supported_profile_bitmap = in.u8();
        hello.supported_payload_kind_bitmap = 1;
        hello.cache_object_bitmap = in.u8();
        if (auto meta = record_bytes(hello)) send({.type = 1}, *meta, {});
        break;
      }
      case kOpen: {
        qorv::SessionOpenMetadata open;
        const std::uint8_t requested = in.u8();
        const std::uint8_t flags = in.u8();
        open.profile_id = 2;
        open.schema_id = 4097;
        open.schema_version = 3;
        open.requested_in_flight_limit = static_cast<std::uint16_t>(in.u8() % 6);
        open.session_flags = flags & 1;
        Bytes token;
        if ((flags & 2) != 0 && !tokens_.empty()) {
          // A resume of a session this connection was granted, with its token.
          const auto& [id, bytes] = tokens_[requested % tokens_.size()];
          open.requested_session_id = id;
          open.session_flags = 1;
          token = bytes;
        } else if ((flags & 4) != 0) {
          open.requested_session_id = requested;
        }
        open.resume_token_len = static_cast<std::uint32_t>(token.size());
        if (auto meta = record_bytes(open)) send({.type = 7}, *meta, token);
        break;
      }
      case kSubmit: {
        qorv::FrameSubmitMetadata submit;
        FrameFields f{.type = 16};
        f.session_id = session_id(in.u8());
        f.frame_id = in.u8();
        const std::uint8_t op = in.u8();
        // Mostly fresh rising ids, sometimes one already used.
        submit.operation_id = (op & 0x80) != 0 ? op & 0x7F : ++next_operation_id_;
        if (submit.operation_id == 0) submit.operation_id = 1;
        submit.submit_mode = in.u8() % 3;
        auto body = in.bytes(in.u8() % 16);
        if (auto meta = record_bytes(submit)) send(f, *meta, body);
        break;
      }
      case kControl: {
        const auto& shape = kControls[in.u8() % std::size(kControls)];
        FrameFields f{.type = shape.type};
        f.session_id = session_id(in.u8());
        f.frame_id = in.u8();
        Bytes metadata(shape.meta_len, 0);
        if (shape.operation_at >= 0) {
          qorv::fuzz::put_le(metadata, static_cast<std::size_t>(shape.operation_at), in.u8(), 8);
        }
        auto body = in.bytes(in.u8() % 16);
        if (shape.part_len_at >= 0) {
          qorv::fuzz::put_le(metadata, static_cast<std::size_t>(shape.part_len_at), body.size(), 4);
        }
        // A few bytes of the record set by the input (scope kinds, deadlines, flags, roles).
        for (int patches = in.u8() % 4; patches > 0 && !metadata.empty(); --patches) {
          const std::size_t at = in.u8() % metadata.size();
          metadata[at] = in.u8();
        }
        send(f, metadata, body);
        break;
      }
      case kHost:
        host_action(in);
        break;
      case kConnectionScope:
        return connection_scope(in);
      case kReconnect:
        // A new connection starts from nothing but the registry, so a reconnect every few steps
        // would keep runs shallow: only a marker byte asks for one (the fuzzer finds it through
        // its comparison hints).
        if (in.u8() != kReconnectMarker) break;
        disconnect();
        connect();
        break;
    }
    return false;
  }

  // The client goes away; then the checks of a connection that has ended, and its sessions are
  // let go.
  void disconnect() {
    far_.reset();
    qorv::fuzz::pump(io_);
    // A session's queue may still hold frames the client sent before it went, and while it is
    // full it holds the connection's reads back, by design: the connection sees its client go
    // only after them. A host that reads takes them, a wait at a time, each failed wait followed
    // by the next, until every wait is parked for want of frames or the connection has ended. A
    // session whose host is not waiting (see `stuck`) reads nothing more, so it is let go, as a
    // host that stops reading a session must do in the end. The sessions whose hosts read are
    // kept, so a connection that fails to end for any other reason still breaks the bound.
    for (std::size_t round = 0; round < kEndRounds && !task_ended_; ++round) {
      // What the connection still reads may open sessions: it admits them, and their acks go
      // nowhere, so they are counted as granted here.
      granted_ += take_admitted();
      pump_sessions();
      std::erase_if(sessions_,
                    [](const std::unique_ptr<HostSession>& host) { return !host->waiting; });
      qorv::fuzz::pump(io_);
      const bool parked = std::none_of(
          sessions_.begin(), sessions_.end(),
          [](const std::unique_ptr<HostSession>& host) { return host->waiting->done(); });
      if (parked) break;
    }
    granted_ += take_admitted();  // those the last round admitted
    bound(task_ended_, "task-end", "the connection task ends once its client has gone");
    bound(registry_->size() <= most_records(), "registry",
          "registry records <= sessions granted, after the connection ended");
    registry_->with_lock([](const runtime::SessionRegistry::Map& records) {
      for (const auto& [id, record] : records) {
        bound(!record.active, "registry",
              "no registry record stays active after its connection ended");
        bound(record.resume_enabled, "registry", "only resumable records outlive their connection");
      }
      return 0;
    });
    {
      qorv::fuzz::Armed armed;
      stop_waiting();
      sessions_.clear();
      admitted_ = {};
    }
    bound(qorv::fuzz::drained(io_), "drained",
          "nothing runs on after the connection and its sessions end");
  }

  // The last step, `index`: the client goes away for good.
  void finish(std::size_t index, std::size_t at) {
    qorv::fuzz::trace(at, "end of the run");
    qorv::fuzz::refusal().begin_step(index);
    disconnect();
    qorv::fuzz::refusal().end_step();
  }

 private:
  runtime::Task<void> watch_task(runtime::Task<void> task) {
    co_await std::move(task);
    task_ended_ = true;
  }

  // The most records the registry may hold: one per session granted, and one more once memory was
  // refused, since an admission whose acknowledgement was being written when the refusal came
  // stands, as the client may hold it, though the acknowledgement may never have left.
  std::size_t most_records() const { return granted_ + (qorv::fuzz::refusal().refused() ? 1 : 0); }

  // 0: the connection itself; then the ids granted so far; from 0xC0 on, ids never granted.
  std::uint32_t session_id(std::uint8_t choice) const {
    if (choice == 0) return 0;
    if (choice >= 0xC0 || granted_ids_.empty()) return choice & 0x3F;
    return granted_ids_[(choice - 1u) % granted_ids_.size()];
  }

  void send(const FrameFields& f, const Bytes& metadata, const Bytes& body) {
    server_end_->deliver(qorv::fuzz::frame_bytes(f, metadata, body));
  }

  // Our own client sends these with session id 0; a connection past its hello drops them and
  // goes on serving (a malformed one may still end it, which is why only well-formed ones are
  // sent here). Returns whether the connection was serving, which the step then checks.
  bool connection_scope(FuzzInput& in) {
    const std::uint8_t kind = in.u8();
    Bytes metadata;
    FrameFields f;
    if ((kind & 1) == 0) {
      qorv::FlowUpdateMetadata flow;
      flow.scope_kind = qorv::FlowUpdateMetadata::scope_connection;
      flow.update_reason = in.u8() % (qorv::FlowUpdateMetadata::update_reason_max + 1);
      flow.backpressure_level = in.u8() % (qorv::FlowUpdateMetadata::backpressure_level_max + 1);
      flow.connection_scope_value = in.u16();
      if (auto meta = record_bytes(flow)) metadata = *meta;
      f.type = static_cast<std::uint8_t>(MessageType::FlowUpdate);
    } else {
      qorv::RecoverableErrorMetadata error;
      if (auto meta = record_bytes(error)) metadata = *meta;
      f.type = static_cast<std::uint8_t>(MessageType::ErrorRecoverable);
    }
    if (metadata.empty()) return false;
    const bool serving = hello_done_ && !task_ended_;
    send(f, metadata, {});
    return serving;
  }

  void host_action(FuzzInput& in) {
    const std::uint8_t choice = in.u8();
    const std::uint8_t action = in.u8() % 4;
    // Read before anything can return early, so that what follows decodes the same whatever
    // the sessions' state.
    const std::size_t result_len = action == 0 ? in.u8() % 8 : 0;
    if (sessions_.empty()) return;
    auto& host = *sessions_[choice % sessions_.size()];
    auto& session = host.session;
    switch (action) {
      case 0:
      case 1: {
        if (host.operations.empty()) return;
        auto operation = std::move(host.operations.front());
        host.operations.pop_front();
        host.waiting.reset();
        if (action == 0) {
          qorv::ResultPushMetadata result;
          const Bytes body(result_len, 0x5A);
          qorv::fuzz::call(io_, [&] { return operation->send_result(session, result, body); });
        } else {
          qorv::ResultDropReasonMetadata drop;
          drop.operation_id = operation->operation_id();
          drop.drop_reason_code = 1;
          drop.runtime_role = 2;
          qorv::fuzz::call(io_, [&] { return operation->send_result_drop(session, drop, {}); });
        }
        break;
      }
      case 2:
        host.waiting.reset();
        qorv::fuzz::call(io_, [&] { return session.close_in_place(); });
        break;
      case 3: {
        // The host ends an operation with an ABORT of its own.
        if (host.operations.empty()) return;
        qorv::ControlRequestMetadata abort;
        abort.operation_id = host.operations.back()->operation_id();
        abort.runtime_role = 2;
        host.waiting.reset();
        qorv::fuzz::call(
            io_, [&] { return session.send_control_request(MessageType::Abort, abort, {}); });
        break;
      }
    }
  }

  // Reads what the server wrote (remembering granted ids and tokens), takes the sessions it
  // admitted, and lets every session's host take its events.
  void settle() {
    qorv::fuzz::pump(io_);
    read_server_frames();
    take_admitted();
    pump_sessions();
    read_server_frames();
  }

  // Takes the sessions the server admitted since the last call, each with a host; returns how
  // many.
  std::size_t take_admitted() {
    std::size_t taken = 0;
    for (;; ++taken) {
      auto next = admitted_.try_receive();
      if (!next.item) return taken;
      sessions_.push_back(std::make_unique<HostSession>(HostSession{std::move(*next.item), {}}));
    }
  }

  void read_server_frames() {
    if (!far_) return;
    for (;;) {
      auto frame = far_->try_read_packet();
      if (!frame || !*frame) return;
      if ((*frame)->header.message_type == MessageType::ServerHelloAck) hello_done_ = true;
      if ((*frame)->header.message_type != MessageType::SessionOpenAck) continue;
      auto ack = qorv::SessionOpenAckMetadata::parse((*frame)->metadata);
      if (!ack || ack->session_id == 0 || (ack->session_status != 0 && ack->session_status != 3)) {
        continue;
      }
      ++granted_;
      granted_ids_.push_back(ack->session_id);
      if (!(*frame)->body.empty()) tokens_.emplace_back(ack->session_id, (*frame)->body);
    }
  }

  // Each session's host waits for events until one would have to wait for the peer: a host whose
  // wait ended (it failed, took its budget of events, or was stopped for a call of the host's)
  // waits again, with a fresh budget, once per step.
  void pump_sessions() {
    for (auto& host : sessions_) {
      if (host->waiting && !host->waiting->done()) continue;
      host->waiting.reset();
      if (stuck(host->session)) continue;
      try {
        host->waiting = std::make_unique<qorv::fuzz::Call<int>>(io_, take_events(*host, 256));
      } catch (const std::bad_alloc&) {
        // The wait could not start: the host tries again after the next step.
        qorv::fuzz::refusal().caught();
      }
    }
  }

  // Whether a wait would fail at once and change nothing: the session's pending inputs start with
  // a frame only the host's dedicated calls take, or it has neither pending inputs nor a
  // transport (it was closed). Only the host's own calls change that, so no wait is started.
  static bool stuck(const runtime::QorvServerSession& session) {
    const auto& pending = session.pending_inputs();
    if (!pending.empty()) {
      return !std::holds_alternative<runtime::PendingServerInput::Lifecycle>(pending.front().value);
    }
    return !session.has_transport();
  }

  // Abandons every host's wait, as a host that lets its sessions go does.
  void stop_waiting() {
    for (auto& host : sessions_) host->waiting.reset();
  }

  void check_bounds() {
    bound(registry_->size() <= most_records(), "registry", "registry records <= sessions granted");
    bound(granted_record_->ids().range_count() <= granted_record_->max_runs(), "granted",
          "runs of ids the connection granted <= the connection's bound");
    for (const auto& host : sessions_) {
      const auto& s = host->session;
      bound(s.pending_inputs().size() <= runtime::kMaxPendingServerInputs, "pending",
            "pending inputs <= their limit");
      const std::size_t limit = std::max<std::size_t>(1, s.max_in_flight());
      std::size_t live = 0;
      for (const auto& [id, record] : s.operations().operations()) {
        if (!qorv::is_terminal(record.state)) ++live;
      }
      bound(live <= limit, "in-flight", "live operations <= the session's in-flight limit");
      // Entries beyond the live operations belong to ended ones, which must keep none (counted
      // against the larger of the limit and the live count, so that this bound stays apart from
      // the one above).
      const std::size_t keep = std::max(limit, live);
      bound(s.operations().size() <= keep, "ended",
            "operation registry entries <= the in-flight limit (ended operations keep none)");
      bound(s.operation_frames().size() <= keep, "ended",
            "frame/operation maps <= the in-flight limit (ended operations keep none)");
      bound(s.ended_ranges() <= s.max_ended_ranges(), "history",
            "ended-operation runs <= the session's bound");
      const auto& lifecycle = s.lifecycle();
      bound(lifecycle.sessions().size() <= 1 && lifecycle.opened_states().size() <= 1, "lifecycle",
            "a session's lifecycle holds at most its own live entry");
      bound(lifecycle.closed_ids().range_count() <= lifecycle.max_closed_runs(), "lifecycle",
            "closed-id runs <= the lifecycle's bound");
    }
  }

  void check_indexes() {
    check_registry();
    for (const auto id : granted_ids_) {
      bound(granted_record_->contains(id) || id <= granted_record_->floor(), "granted",
            "every id the connection acknowledged stays in its record of granted ids, unless "
            "forgotten");
    }
    for (const auto& host : sessions_) check_session(host->session);
  }

  // The registry's records against its indexes, read through its const queries.
  void check_registry() {
    const std::uint64_t next_connection = runtime::NEXT_CONNECTION_NONCE.load();
    registry_->with_lock([&](const runtime::SessionRegistry::Map& records) {
      std::size_t active = 0;
      std::size_t inactive = 0;
      std::map<std::uint64_t, std::set<std::uint32_t>> live_by_owner;
      std::vector<std::uint32_t> ids;
      for (const auto& [id, record] : records) {
        ids.push_back(id);
        bound(record.session_id == id, "registry-index", "a record is kept under its own id");
        bound(record.resume_token.size() == record.resume_token_len &&
                  record.resume_enabled == !record.resume_token.empty(),
              "registry-index", "a record's token is there exactly when it may be resumed");
        if (record.active) {
          ++active;
          live_by_owner[record.owner_connection_id].insert(id);
        } else {
          ++inactive;
          bound(record.resume_enabled, "registry", "only resumable records stay inactive");
        }
      }
      bound(records.live_sessions() == active, "registry-index",
            "the live count is the number of active records");
      bound(records.inactive_sessions() == inactive, "registry-index",
            "the expiry order holds every inactive record once");
      for (std::uint64_t c = first_connection_; c < next_connection; ++c) {
        const auto found = live_by_owner.find(c);
        const std::set<std::uint32_t> none;
        const auto& mine = found != live_by_owner.end() ? found->second : none;
        bound(records.live_ids_of(c) == mine && records.live_sessions_of(c) == mine.size(),
              "registry-index", "the index by owner holds each connection's active records");
      }
      for (const auto& [owner, owned] : live_by_owner) {
        bound(owner == current_connection_ && !task_ended_, "registry-owner",
              "only the running connection owns active records");
        for (const auto id : owned) {
          bound(std::find(granted_ids_.begin(), granted_ids_.end(), id) != granted_ids_.end(),
                "registry-owner", "an active record is one the connection acknowledged");
        }
      }
      // The index of ids is read through a walk that costs more than the rest of a step: only
      // when the ids changed, or memory was refused in the step.
      if (ids != walked_ids_ || qorv::fuzz::refusal().refused_in_step()) {
        check_id_index(records);
        walked_ids_ = std::move(ids);
      }
      return 0;
    });
  }

  // The registry's index of ids in use, read through the lowest free id it reports beyond each
  // prefix 1..k of ids, must hold exactly the records' ids (probed up to past the highest id a
  // run can name).
  static void check_id_index(const runtime::SessionRecords& records) {
    std::uint32_t top = 260;
    if (!records.empty()) top = std::max(top, std::prev(records.end())->first);
    // free_above[k]: the lowest id above k with no record.
    std::vector<std::uint32_t> free_above(top + 1);
    std::uint32_t next_free = top + 1;
    for (std::uint32_t k = top + 1; k-- > 0;) {
      if (!records.contains(k + 1)) next_free = k + 1;
      free_above[k] = next_free;
    }
    runtime::GrantedSessionIds prefix;
    for (std::uint32_t k = 0; k <= top; ++k) {
      if (k > 0) prefix.insert(k);
      bound(records.lowest_free(prefix) == free_above[k], "registry-index",
            "the index of ids in use holds exactly the records' ids");
    }
  }

  // A session's live operations against its frame index, its reservations, its lifecycle.
  static void check_session(const runtime::QorvServerSession& s) {
    const auto& frames = s.operation_frames();
    // The fuzz client's frame ids are one byte.
    qorv::fuzz::check_frame_index(frames, 256, "index");
    const auto& live = s.operations().operations();
    bound(live.size() == frames.size(), "index",
          "the frame index holds one binding per live operation");
    for (const auto& [id, record] : live) {
      bound(record.operation_id == id && !qorv::is_terminal(record.state), "index",
            "the live table holds live operations under their own ids");
      bound(frames.contains_operation(id), "index", "each live operation has its frame binding");
      bound(s.bound_frame(id) == frames.frame_of(id), "index",
            "a live operation's binding is its frame index's");
    }
    // Every frame id the client can name: the binding it reports, live or ended, names it back.
    for (std::uint32_t frame = 0; frame < 256; ++frame) {
      const auto operation = s.bound_operation(frame);
      if (!operation) continue;
      bound(s.bound_frame(*operation) == frame, "index",
            "a frame's binding, live or ended, is the binding of the operation it names");
      bound(frames.contains_frame(frame) == s.operations().is_live(*operation), "index",
            "a binding is live exactly when its operation is");
    }
    qorv::fuzz::check_reservations(s.reservations(), frames, "reservations");
    qorv::fuzz::check_lifecycle(s.lifecycle(), s.session_id(), "lifecycle");
  }

  boost::asio::io_context& io_ = qorv::fuzz::shared_io();
  std::shared_ptr<qorv::test::MemoryEnd> server_end_;
  std::unique_ptr<qorv::test::MemoryTransport> far_;
  std::shared_ptr<runtime::SessionRegistry> registry_ =
      std::make_shared<runtime::SessionRegistry>();
  runtime::async::QueueReceiver<runtime::QorvServerSession> admitted_;
  std::vector<std::unique_ptr<HostSession>> sessions_;
  std::vector<std::uint32_t> granted_ids_;
  // The connection task's own record of the ids it granted (the current connection's).
  std::shared_ptr<runtime::GrantedSessionIds> granted_record_;
  std::vector<std::pair<std::uint32_t, Bytes>> tokens_;
  std::size_t granted_ = 0;
  std::uint64_t next_operation_id_ = 0;
  // The records' ids when the index of ids was last walked.
  std::vector<std::uint32_t> walked_ids_;
  // The id of the run's first connection task, and of the current one's.
  const std::uint64_t first_connection_;
  std::uint64_t current_connection_ = 0;
  bool task_ended_ = false;
  bool hello_done_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::run_input({data, size}, [](FuzzInput& in) {
    {
      ServerRun run;
      std::size_t index = 0;
      for (; !in.empty() && index < 256; ++index) run.step(in, index);
      run.finish(index, in.offset());
    }
    qorv::fuzz::check_left_drained();
  });
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  return qorv::fuzz::mutate(data, size, max_size, seed);
}
