// Plays a hostile server against one client session over the in-memory transport: the client's
// hello and open are answered with valid acknowledgements (the first input bytes choose the
// acknowledged in-flight limit, the session id and whether a resume token is issued), then the
// input is a sequence of steps (see `Step`): frames of any kind from the server, results and
// runtime controls built for the operations the client has in flight, and the host's own calls
// (submit, cancel, DEADLINE ahead of a submit, wait for events, close). Before all of it, the
// input's first byte may ask that one allocation of one step be refused (see `Refusal` in
// role_support.hpp; the open counts as step 0, the last step is the end of the run, when the
// server goes and the session and client are let go): the host catches the std::bad_alloc around
// its call and goes on. After every step the bounds are checked:
// - the client's operation tables (frame <-> operation, server-side ends, cancels waiting for the
//   server) hold at most the acknowledged in-flight limit: live operations are bounded by it, and
//   an ended operation must not keep an entry;
// - the local lifecycle queue and the frames a close kept hold at most their limits;
// - the record of used operation ids holds at most the session's bound of runs (set small, so
//   that inputs of a few operations reach the point where it forgets its lowest ids);
// - a frame for the session sent after a burst of connection-scope frames reaches the host's wait,
//   unless the connection has failed (a frame for a session id the client never saw, or a read
//   failure): a failed connection reads no more, and its sessions' waits see the failure once and
//   then wait until their caller gives up;
// and so is the consistency of the session's tables: the frame index against its second index,
// the client's own ends and the cancels awaiting the server against the live operations, the
// live operations against the frame ids and operation ids used, the pre-submit reservations
// against their second index, the live operations and the used ids, and the session's and the
// connection's lifecycle records. Once the server has gone and the session and client are let
// go, nothing is left running.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "core/control.hpp"
#include "core/handshake.hpp"
#include "core/submit.hpp"
#include "role_support.hpp"
#include "runtime/client/client.hpp"
#include "runtime/client/client_session.hpp"
#include "runtime/multiplex.hpp"
#include "runtime/pre_submit.hpp"
#include "runtime/runtime_error.hpp"
#include "support/client_session_access.hpp"
#include "support/memory_transport.hpp"

namespace {

using Access = qorv::runtime::QorvClientSessionTestAccess;

using qorv::MessageType;
using qorv::fuzz::bound;
using qorv::fuzz::Bytes;
using qorv::fuzz::FrameFields;
using qorv::fuzz::FuzzInput;
using qorv::fuzz::record_bytes;
namespace runtime = qorv::runtime;

enum Step : std::uint8_t {
  kRawFrame,   // any type byte, flags, session, frame id, metadata and body
  kResult,     // RESULT_PUSH or RESULT_DROP for a frame in flight (or any frame id)
  kControl,    // a runtime frame of a chosen type with its record's size, patched by the input
  kSubmit,     // the host submits
  kCancel,     // the host cancels a frame
  kAwait,      // the host takes the events that are ready
  kClose,      // the host closes the session
  kCloseAck,   // the server acknowledges a close
  kFlowBurst,  // more connection-scope FLOW_UPDATEs than a queue holds, then a session frame
  kHostEnd,    // the host ends an operation itself (CANCEL, ABORT, SUPERSEDE) or sends a DEADLINE
  kStepCount,
};
constexpr const char* kStepNames[kStepCount] = {
    "raw frame", "result", "control",   "submit",     "cancel",
    "await",     "close",  "close ack", "flow burst", "host end",
};

// Runtime frame types a server may send (and a few it may not), with their metadata size, where
// the record keeps the operation id and the trailing part's length (-1: nowhere).
using qorv::fuzz::ControlShape;
constexpr ControlShape kControls[] = {
    {48, 32, 0, 20},  {49, 32, 0, 20},  {50, 32, 0, -1},  {51, 32, 0, -1},  {52, 32, 0, -1},
    {53, 32, 0, 28},  {54, 40, 0, -1},  {55, 32, 0, 28},  {56, 40, 0, -1},  {57, 32, -1, -1},
    {58, 32, -1, -1}, {59, 32, -1, 24}, {61, 32, 0, 24},  {63, 32, -1, 28}, {64, 32, 0, 20},
    {65, 48, -1, 36}, {66, 48, 0, 44},  {67, 32, 0, 20},  {68, 40, -1, 36}, {70, 56, -1, 44},
    {71, 32, -1, 24}, {72, 32, -1, 28}, {73, 32, -1, 28}, {22, 32, -1, -1}, {23, 32, 12, -1},
    {24, 16, 0, -1},  {10, 16, -1, -1}, {8, 56, -1, -1},  {20, 40, -1, -1}, {3, 0, -1, -1},
};

constexpr std::uint8_t kBurstMarker = 0xB5;
// A host-end kind byte from this value up sends a DEADLINE instead of ending an operation.
constexpr std::uint8_t kDeadlineKinds = 0xF0;
// How far ahead the host's DEADLINEs lie: no run lasts that long, so none expires during one.
constexpr std::uint64_t kDeadlineAheadMs = 3'600'000;

class ClientRun {
 public:
  // Runs the hello and the open (step 0); false when the client refused the acknowledgements or
  // the open failed for want of memory.
  bool open(FuzzInput& in) {
    qorv::fuzz::trace(in.offset(), "open");
    qorv::fuzz::refusal().begin_step(0);
    bool opened = false;
    try {
      opened = open_session(in);
    } catch (const std::bad_alloc&) {
      qorv::fuzz::refusal().caught();
    }
    qorv::fuzz::refusal().end_step();
    if (opened) check_indexes();
    return opened;
  }

  bool open_session(FuzzInput& in) {
    auto [near, far] = qorv::test::MemoryTransport::make_pair();
    client_end_ = near->end();
    far_ = std::move(far);
    runtime::QorvClientConfig config;
    config.requested_in_flight_limit = static_cast<std::uint16_t>(1 + in.u8() % 8);
    const std::uint8_t setup = in.u8();
    config.session_flags = setup & 1;
    config.max_used_operation_ranges = 16;
    acknowledged_limit_ = static_cast<std::uint16_t>(1 + (setup >> 1) % 8);
    session_id_ = 1 + in.u8();
    {
      qorv::fuzz::Armed armed;
      client_ = runtime::QorvClient::from_boxed_transport(std::move(near), config);
    }

    qorv::fuzz::Call<runtime::Result<runtime::QorvClientSession>> opening(
        io_, [&] { return client_->open_session_with(config); });
    auto hello_frame = next_client_frame(MessageType::ClientHello);
    if (!hello_frame) return false;
    auto hello = qorv::ClientHelloMetadata::parse(hello_frame->metadata);
    if (!hello) return false;
    qorv::ServerHelloAckMetadata ack;
    ack.selected_version = 1;
    ack.accepted_profile_bitmap = hello->supported_profile_bitmap & 0x2;
    ack.accepted_payload_kind_bitmap = hello->supported_payload_kind_bitmap;
    ack.accepted_codec_bitmap = hello->supported_codec_bitmap;
    ack.accepted_compression_bitmap = hello->supported_compression_bitmap;
    ack.accepted_dtype_bitmap = hello->supported_dtype_bitmap;
    ack.accepted_layout_bitmap = hello->supported_layout_bitmap;
    ack.cache_digest_bitmap = hello->cache_digest_bitmap;
    ack.server_hello_value_48 = 1;
    ack.max_in_flight = acknowledged_limit_;
    ack.server_hello_value_60 = 64u << 20;
    ack.resume_window_ms = 120000;
    auto ack_bytes = record_bytes(ack);
    if (!ack_bytes) return false;
    send({.type = 2}, *ack_bytes, {});

    auto open_frame = next_client_frame(MessageType::SessionOpen);
    if (!open_frame) return false;
    auto request = qorv::SessionOpenMetadata::parse(open_frame->metadata);
    if (!request) return false;
    qorv::SessionOpenAckMetadata open_ack;
    open_ack.session_id = session_id_;
    open_ack.profile_id = request->profile_id;
    open_ack.session_priority_class = request->session_priority_class;
    open_ack.schema_id = request->schema_id;
    open_ack.schema_version = request->schema_version;
    open_ack.open_ack_value_16 = 2;
    open_ack.max_in_flight = acknowledged_limit_;
    open_ack.open_ack_value_20 = 30000;
    open_ack.resume_window_ms = 120000;
    open_ack.open_ack_value_36 = session_id_;
    Bytes token;
    if (request->allow_resume()) {
      token.assign(24, 0x33);
      open_ack.resume_token_len = 24;
      open_ack.session_ack_flags = 1;
    }
    auto open_ack_bytes = record_bytes(open_ack);
    if (!open_ack_bytes) return false;
    send({.type = 8, .session_id = session_id_}, *open_ack_bytes, token);

    auto opened = opening.finish();
    if (!opened || !*opened) return false;
    // The host takes the session; a move may allocate (see the session's header).
    qorv::fuzz::Armed armed;
    session_ = std::make_unique<runtime::QorvClientSession>(std::move(**opened));
    return true;
  }

  // Step `index` of the run; every byte a step reads is read before its first role call, so that
  // a call cut short by a refusal leaves the rest of the input decoding as it would.
  void step(FuzzInput& in, std::size_t index) {
    const std::size_t at = in.offset();
    const auto which = static_cast<std::uint8_t>(in.u8() % kStepCount);
    qorv::fuzz::trace(at, kStepNames[which]);
    qorv::fuzz::refusal().begin_step(index);
    try {
      act(in, which);
    } catch (const std::bad_alloc&) {
      qorv::fuzz::refusal().caught();
    }
    qorv::fuzz::pump(io_);
    qorv::fuzz::refusal().end_step();
    drain_client_frames();
    check_bounds();
    check_indexes();
    if (qorv::fuzz::tracing()) {
      std::fprintf(stderr, "  live operations %zu%s%s\n", session_->operation_frames().size(),
                   burst_sent_ ? ", burst sent" : "",
                   connection_failed_ ? ", connection failed" : "");
    }
  }

  void act(FuzzInput& in, std::uint8_t which) {
    switch (which) {
      case kRawFrame: {
        FrameFields f;
        f.type = in.u8();
        f.flags = in.u8() & 0x3F;
        f.session_id = session_choice(in.u8());
        f.frame_id = frame_choice(in.u8());
        f.trace_id = in.u8();
        auto metadata = in.bytes(in.u8());
        auto body = in.bytes(in.u8() % 64);
        send(f, metadata, body);
        break;
      }
      case kResult: {
        const std::uint8_t kind = in.u8();
        FrameFields f{.type = static_cast<std::uint8_t>((kind & 1) != 0 ? 19 : 18)};
        f.session_id = session_choice(in.u8());
        f.frame_id = frame_choice(in.u8());
        if (f.type == 19) {
          send(f, {}, {});
        } else {
          send(f, Bytes(qorv::ResultPushMetadata::size, 0), in.bytes(in.u8() % 16));
        }
        break;
      }
      case kControl: {
        const auto& shape = kControls[in.u8() % std::size(kControls)];
        FrameFields f{.type = shape.type};
        f.session_id = session_choice(in.u8());
        const std::uint8_t operation_choice = in.u8();
        const std::uint64_t operation = operation_pick(operation_choice);
        // The frame id of that operation, or any.
        f.frame_id = (operation_choice & 0x40) != 0 ? in.u8() : frame_of(operation);
        Bytes metadata(shape.meta_len, 0);
        if (shape.operation_at >= 0) {
          qorv::fuzz::put_le(metadata, static_cast<std::size_t>(shape.operation_at), operation, 8);
        }
        auto body = in.bytes(in.u8() % 16);
        if (shape.part_len_at >= 0) {
          qorv::fuzz::put_le(metadata, static_cast<std::size_t>(shape.part_len_at), body.size(), 4);
        }
        for (int patches = in.u8() % 4; patches > 0 && !metadata.empty(); --patches) {
          const std::size_t at = in.u8() % metadata.size();
          metadata[at] = in.u8();
        }
        send(f, metadata, body);
        break;
      }
      case kSubmit: {
        qorv::FrameSubmitMetadata record;
        const std::uint8_t op = in.u8();
        record.operation_id = (op & 0x80) != 0 ? op & 0x7F : ++next_operation_id_;
        if (record.operation_id == 0) record.operation_id = 1;
        const std::uint8_t frame = in.u8();
        const std::uint32_t frame_id =
            (frame & 0x80) != 0 ? frame & 0x7F : Access::next_frame_id(*session_);
        auto payload = in.bytes(in.u8() % 16);
        note(qorv::fuzz::call(
            io_, [&] { return session_->submit(record, std::move(payload), frame_id, 0, 0, 0); }));
        break;
      }
      case kCancel: {
        const std::uint32_t frame_id = frame_choice(in.u8());
        note(qorv::fuzz::call(io_, [&] { return session_->cancel_frame(frame_id); }));
        break;
      }
      case kAwait:
        take_events(1 + in.u8() % 32);
        break;
      case kClose:
        note(qorv::fuzz::call(io_, [&] { return session_->close_with(); }));
        break;
      case kCloseAck: {
        qorv::SessionCloseAckMetadata ack;
        ack.close_status = in.u8() % 3;
        ack.highest_operation_id = in.u8();
        if (auto meta = record_bytes(ack)) {
          send({.type = 10, .session_id = session_choice(in.u8())}, *meta, {});
        }
        break;
      }
      case kFlowBurst:
        flow_burst(in);
        break;
      case kHostEnd:
        host_end(in);
        break;
    }
  }

  // A runtime frame the host sends to end an operation; a server that never answers leaves the
  // cancel waiting, which must not keep the client from cancelling a later operation.
  void host_end(FuzzInput& in) {
    const std::uint8_t kind_byte = in.u8();
    if (kind_byte >= kDeadlineKinds) {
      host_deadline(in);
      return;
    }
    const std::uint8_t kind = kind_byte % 3;
    const std::uint64_t operation = operation_pick(in.u8());
    std::optional<Bytes> payload;
    std::uint8_t type = 53;
    if (kind < 2) {
      qorv::ControlRequestMetadata control;
      control.operation_id = operation;
      control.runtime_role = in.u8() % 8;
      payload = record_bytes(control);
      type = static_cast<std::uint8_t>(48 + kind);
    } else {
      qorv::SupersedeMetadata supersede;
      supersede.operation_id = operation;
      payload = record_bytes(supersede);
    }
    if (!payload) return;
    const std::uint32_t frame_id = frame_of(operation);
    note(qorv::fuzz::call(io_,
                          [&] { return session_->send_runtime_frame(*payload, frame_id, type); }));
  }

  // A DEADLINE from the host: for a live operation it updates its schedule; for any other id it
  // reserves that operation id and a frame id for a FRAME_SUBMIT to come (by default one of the
  // next few frame ids, from 0x80 on any frame id).
  void host_deadline(FuzzInput& in) {
    const std::uint64_t operation = operation_pick(in.u8());
    const std::uint8_t frame = in.u8();
    std::uint32_t frame_id = frame_of(operation);
    if (frame_id == 0) {
      frame_id = (frame & 0x80) != 0 ? frame & 0x7F : Access::next_frame_id(*session_) + frame % 8;
    }
    qorv::SchedulingMetadata deadline;
    deadline.operation_id = operation;
    deadline.deadline_unix_ms = runtime::current_unix_ms() + kDeadlineAheadMs;
    auto payload = record_bytes(deadline);
    if (!payload) return;
    constexpr auto kDeadline = static_cast<std::uint8_t>(MessageType::Deadline);
    note(qorv::fuzz::call(
        io_, [&] { return session_->send_runtime_frame(*payload, frame_id, kDeadline); }));
  }

  // More connection-scope FLOW_UPDATEs than the connection queues for a reader that never comes
  // (this build's queues fill at `kMaxPackets`, see CMakeLists.txt): the client must take them as
  // they arrive, or its sessions stall behind them. A connection that has failed is exempt: its
  // driver reads nothing after the failure, so the frame for the session stays unread by design.
  void flow_burst(FuzzInput& in) {
    qorv::FlowUpdateMetadata flow;
    flow.scope_kind = qorv::FlowUpdateMetadata::scope_connection;
    flow.backpressure_level = in.u8() % (qorv::FlowUpdateMetadata::backpressure_level_max + 1);
    // A burst costs as much as dozens of other steps: only a marker byte asks for one (the fuzzer
    // finds it through its comparison hints), and only the first in a run is sent whole (a second
    // shows nothing the first did not); otherwise one FLOW_UPDATE is sent. The step's bytes are
    // all read first, so that what follows decodes the same whatever the session's state.
    constexpr std::size_t kOverQueue = runtime::PendingSessionPackets::kMaxPackets + 104;
    std::size_t count = in.u8() == kBurstMarker ? kOverQueue + in.u8() : 1;
    auto metadata = record_bytes(flow);
    if (!metadata) return;
    // Only a session whose host is waiting with nothing left to take shows a stall.
    if (!take_events(64)) return;
    if (count > 1 && std::exchange(burst_sent_, true)) count = 1;
    const auto one = qorv::fuzz::frame_bytes({.type = 23}, *metadata, {});
    Bytes burst;
    burst.reserve(one.size() * count);
    for (std::size_t i = 0; i < count; ++i) burst.insert(burst.end(), one.begin(), one.end());
    client_end_->deliver(std::move(burst));
    send({.type = 58, .session_id = session_id_}, Bytes(qorv::PressureMetadata::size, 0), {});
    if (count == 1) return;
    auto got = qorv::fuzz::call(io_, [&] { return session_->await_client_event_packet(); });
    note(got);
    // A wait refused memory in this step has no result to show.
    bound(got.has_value() || connection_failed_ || qorv::fuzz::refusal().refused_in_step(),
          "backlog",
          "a frame for the session reaches it after a burst of connection-scope FLOW_UPDATEs");
  }

  // The last step, `index`: the host takes what is left, the server goes away, then the host lets
  // the session and client go.
  void finish(std::size_t index, std::size_t at) {
    qorv::fuzz::trace(at, "end of the run");
    qorv::fuzz::refusal().begin_step(index);
    if (session_) {
      take_events(4096);
      check_bounds();
    }
    far_.reset();
    qorv::fuzz::pump(io_);
    if (session_) take_events(8);
    {
      qorv::fuzz::Armed armed;
      session_.reset();
      client_.reset();
    }
    qorv::fuzz::pump(io_);
    qorv::fuzz::refusal().end_step();
    bound(qorv::fuzz::drained(io_), "drained",
          "nothing runs on after the server and the session are gone");
  }

 private:
  void send(const FrameFields& f, const Bytes& metadata, const Bytes& body) {
    client_end_->deliver(qorv::fuzz::frame_bytes(f, metadata, body));
    qorv::fuzz::pump(io_);
  }

  // The next frame the client wrote, which must be of `type`.
  std::optional<runtime::RuntimePacket> next_client_frame(MessageType type) {
    qorv::fuzz::pump(io_);
    auto frame = far_->try_read_packet();
    if (!frame || !*frame || (*frame)->header.message_type != type) return std::nullopt;
    return std::move(**frame);
  }

  // What the client writes is read and dropped, as a server that takes it all would.
  void drain_client_frames() {
    if (!far_) return;
    for (;;) {
      auto frame = far_->try_read_packet();
      if (!frame || !*frame) return;
    }
  }

  // Mostly this session, sometimes the connection (0) or a session the client never opened.
  std::uint32_t session_choice(std::uint8_t choice) const {
    if (choice < 0xC0) return session_id_;
    if (choice < 0xE0) return 0;
    return choice & 0x1F;
  }

  // Mostly the frame of an operation in flight; from 0x80 on, any frame id.
  std::uint32_t frame_choice(std::uint8_t choice) const {
    const auto live = session_->operation_frames().bindings();
    if (choice >= 0x80 || live.empty()) return choice & 0x7F;
    return live[choice % live.size()].frame_id;
  }
  std::uint64_t operation_pick(std::uint8_t choice) const {
    const auto live = session_->operation_frames().bindings();
    if ((choice & 0x80) != 0 || live.empty()) return choice & 0x3F;
    return live[choice % live.size()].operation_id;
  }
  std::uint32_t frame_of(std::uint64_t operation) const {
    return session_->operation_frames().frame_of(operation).value_or(0);
  }

  // Remembers that the connection has gone when a call fails as a closed transport does: the
  // driver failed or ended, and each session sees that failure once (in whichever call reads or
  // writes next), so it must be noted wherever it shows.
  template <class T>
  void note(const runtime::Result<T>& got) {
    if (!got && got.error().kind() == runtime::RuntimeErrorKind::TransportClosed) {
      connection_failed_ = true;
    }
  }
  template <class T>
  void note(const std::optional<runtime::Result<T>>& got) {
    if (got) note(*got);
  }

  // The host waits for up to `n` events, stopping at the first wait that would block or fails;
  // true when it stopped because the next wait would block. The waits run one after another in
  // one call, as a host's loop would: only the last, which finds nothing ready, is abandoned.
  bool take_events(int n) {
    auto ended = qorv::fuzz::call(io_, [&] { return event_loop(n); });
    return !ended.has_value();
  }

  // The waits of `take_events`: true when one failed, false when `n` were taken.
  runtime::Task<bool> event_loop(int n) {
    for (int i = 0; i < n; ++i) {
      auto got = co_await session_->await_client_event_packet();
      note(got);
      if (!got) co_return true;
    }
    co_return false;
  }

  void check_bounds() {
    const auto& s = *session_;
    const std::size_t limit = acknowledged_limit_;
    bound(s.operation_frames().size() <= limit, "in-flight",
          "client live operations <= the acknowledged in-flight limit");
    // Entries of ended operations must not stay; counted against the larger of the limit and the
    // live count, so that this stays apart from the bound above.
    const std::size_t keep = std::max(limit, s.operation_frames().size());
    bound(Access::local_terminal_states(s).size() <= keep, "ended",
          "client server-side ends <= the acknowledged in-flight limit (ended operations keep "
          "none)");
    bound(Access::pending_terminal_controls(s).size() <= keep, "cancels",
          "client cancels awaiting the server <= the acknowledged in-flight limit");
    bound(Access::local_lifecycle(s).size() <= runtime::QorvClientSession::local_lifecycle_limit,
          "lifecycle", "client local lifecycle events <= their limit");
    bound(Access::read_ahead(s).size() <= runtime::QorvClientSession::read_ahead_limit,
          "read-ahead", "client frames kept by a close <= their limit");
    bound(s.used_operation_ranges() <= s.max_used_operation_ranges(), "used",
          "client used operation id runs <= the session's bound");
  }

  // The session's tables agree with one another, and its lifecycle records are whole.
  void check_indexes() {
    const auto& s = *session_;
    const auto& frames = s.operation_frames();
    const std::uint32_t next_frame = Access::next_frame_id(s);
    qorv::fuzz::check_frame_index(frames, std::max<std::uint32_t>(256, next_frame), "index");
    for (const auto& b : frames.bindings()) {
      bound(b.frame_id != 0 && b.frame_id < next_frame, "index",
            "a live operation's frame id is below the next frame id");
      bound(b.operation_id != 0 && b.operation_id <= Access::highest_submitted_operation_id(s),
            "index", "a live operation's id is at most the highest submitted");
    }
    for (const auto& [operation, state] : Access::local_terminal_states(s)) {
      bound(frames.contains_operation(operation), "index",
            "the client's own ends name live operations only");
    }
    for (const auto& [operation, state] : Access::pending_terminal_controls(s)) {
      bound(frames.contains_operation(operation), "index",
            "cancels awaiting the server name live operations only");
    }
    const auto& reservations = Access::pre_submit_deadlines(s);
    qorv::fuzz::check_reservations(reservations, frames, "reservations");
    for (const auto& [operation, reservation] : reservations.by_operation()) {
      bound(!Access::used_operation_ids(s).contains(operation), "reservations",
            "no reservation names an operation id already used");
    }
    qorv::fuzz::check_lifecycle(s.lifecycle(), session_id_, "lifecycle");
    // The connection's own record, which the client shares with its sessions.
    auto connection = qorv::fuzz::call(io_, [&] { return client_->lifecycle_snapshot(); });
    if (connection) qorv::fuzz::check_lifecycle(*connection, 0, "lifecycle");
  }

  boost::asio::io_context& io_ = qorv::fuzz::shared_io();
  std::shared_ptr<qorv::test::MemoryEnd> client_end_;
  std::unique_ptr<qorv::test::MemoryTransport> far_;
  std::shared_ptr<runtime::QorvClient> client_;
  std::unique_ptr<runtime::QorvClientSession> session_;
  std::uint32_t session_id_ = 0;
  std::uint16_t acknowledged_limit_ = 1;
  std::uint64_t next_operation_id_ = 0;
  // Set once a call saw the connection fail or end (see `note`).
  bool connection_failed_ = false;
  bool burst_sent_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::run_input({data, size}, [](FuzzInput& in) {
    {
      ClientRun run;
      std::size_t index = 1;  // the open is step 0
      if (run.open(in)) {
        for (; !in.empty() && index <= 256; ++index) run.step(in, index);
      }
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
