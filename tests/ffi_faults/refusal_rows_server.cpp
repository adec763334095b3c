// The server steps of the refusal table (see refusal_table.hpp): the session registry's records and
// their indexes, a connection's granted ids, a session's FRAME_SUBMIT, the frames that end one of
// its operations (received, and sent by the host), and a session's move. Beside the rows that must
// change nothing, rows for the steps that must not fail at all: taking records out (which undoes
// and clean-ups are built from) and moving a session, with no allocation allowed, and the release
// of a connection's records with each allocation refused in turn; and a row for the admission of
// an open, which may end its connection but must keep whatever its acknowledgement told the client.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ffi_faults/refusal_table.hpp"
#include "runtime/async/queue.hpp"
#include "runtime/server/server_test_support.hpp"
#include "runtime/server/session_registry.hpp"
#include "support/poll_through_refusals.hpp"

namespace qorv::test {
namespace {

using runtime::GrantedSessionIds;
using runtime::RuntimeSessionRecord;
using runtime::SessionRecords;

const boost::asio::ip::address kAddressA = boost::asio::ip::make_address("192.0.2.1");
const boost::asio::ip::address kAddressB = boost::asio::ip::make_address("2001:db8::2");

RuntimeSessionRecord record(bool active, std::uint64_t owner, std::uint64_t expires_at_ms,
                            std::optional<boost::asio::ip::address> from = std::nullopt) {
  RuntimeSessionRecord r;
  r.active = active;
  r.resume_enabled = true;
  r.owner_connection_id = owner;
  r.expires_at_ms = expires_at_ms;
  r.source_address = from;
  return r;
}

// Ids 1 and 2 live on connections 7 and 8, 3 resumable from A, 4 resumable without an address,
// 6 resumable from A, 10 live on connection 7.
SessionRecords starting_records() {
  SessionRecords records;
  records.emplace(1, record(true, 7, 100, kAddressA));
  records.emplace(2, record(true, 8, 100));
  records.emplace(3, record(false, 7, 300, kAddressA));
  records.emplace(4, record(false, 8, 400));
  records.emplace(6, record(false, 8, 600, kAddressA));
  records.emplace(10, record(true, 7, 100, kAddressB));
  return records;
}

// Every record and everything the indexes answer, in one line.
std::string describe(const SessionRecords& records) {
  std::ostringstream out;
  for (const auto& [id, r] : records) {
    out << id << (r.active ? " live" : " ended") << " o" << r.owner_connection_id << " e"
        << r.expires_at_ms << " a" << (r.source_address ? r.source_address->to_string() : "-")
        << "; ";
  }
  const auto lowest = records.lowest_free(GrantedSessionIds{});
  out << "| lowest free " << (lowest ? std::to_string(*lowest) : "none") << ", live "
      << records.live_sessions();
  for (const std::uint64_t owner : {7u, 8u, 9u}) {
    out << " (" << owner << ": " << records.live_sessions_of(owner) << ')';
  }
  out << ", ended " << records.inactive_sessions() << " (A "
      << records.inactive_sessions_from(kAddressA) << ", B "
      << records.inactive_sessions_from(kAddressB) << ") | " << records.check_indexes();
  return out.str();
}

// Rows for steps on the starting records.
template <class Step, class After>
RefusalRow records_row(std::string name, Step step, After after) {
  return refusal_row(
      std::move(name), [] { return starting_records(); }, step,
      [](const SessionRecords& records) { return describe(records); },
      [after](SessionRecords& records) {
        EXPECT_EQ(records.check_indexes(), "");
        after(records);
      });
}

// A step that must go through with no allocation allowed at all.
template <class Start, class Step, class After>
RefusalRow no_allocation_row(std::string name, Start start, Step step, After after) {
  return RefusalRow{std::move(name), [start, step, after] {
                      auto state = start();
                      bool refused = false;
                      {
                        FailingAllocations armed(0);
                        step(state);
                        refused = armed.refused();
                      }
                      EXPECT_FALSE(refused) << "the step asked for memory";
                      after(state);
                    }};
}

void records_rows(std::vector<RefusalRow>& rows) {
  rows.push_back(records_row(
      "session_records_emplace_live",
      [](SessionRecords& records) { records.emplace(5, record(true, 7, 500)); },
      [](SessionRecords& records) {
        EXPECT_EQ(records.live_sessions_of(7), 3u);
        EXPECT_EQ(records.lowest_free(GrantedSessionIds{}), 7u);
      }));
  rows.push_back(records_row(
      "session_records_emplace_resumable",
      [](SessionRecords& records) { records.emplace(5, record(false, 9, 500, kAddressB)); },
      [](SessionRecords& records) {
        EXPECT_EQ(records.inactive_sessions_from(kAddressB), 1u);
        EXPECT_EQ(records.lowest_free(GrantedSessionIds{}), 7u);
      }));
  rows.push_back(records_row(
      "session_records_assign_resumable_as_live",
      [](SessionRecords& records) { records.insert_or_assign(3, record(true, 9, 900, kAddressB)); },
      [](SessionRecords& records) {
        EXPECT_EQ(records.live_sessions_of(9), 1u);
        EXPECT_EQ(records.inactive_sessions_from(kAddressA), 1u);
      }));
  rows.push_back(records_row(
      "session_records_assign_live_as_live",
      [](SessionRecords& records) { records.insert_or_assign(10, record(true, 7, 999)); },
      [](SessionRecords& records) {
        EXPECT_EQ(records.live_sessions_of(7), 2u);
        EXPECT_EQ(records.find(10)->second.expires_at_ms, 999u);
      }));
  rows.push_back(records_row(
      "session_records_set_inactive",
      [](SessionRecords& records) { records.set_inactive(records.find(10)); },
      [](SessionRecords& records) {
        EXPECT_EQ(records.live_sessions_of(7), 1u);
        EXPECT_EQ(records.inactive_sessions_from(kAddressB), 1u);
      }));
  rows.push_back(records_row(
      "session_records_take",
      [](SessionRecords& records) {
        auto taken = records.take(records.find(3));
        EXPECT_TRUE(taken);
        // Kept in the records, so the snapshot of a refused run would show one that went.
        records.put_back(std::move(taken));
        auto again = records.take(records.find(3));
        EXPECT_FALSE(records.contains(3));
        EXPECT_EQ(records.check_indexes(), "");
        records.put_back(std::move(again));
      },
      [](SessionRecords& records) { EXPECT_EQ(records.inactive_sessions_from(kAddressA), 2u); }));

  // Taking out never allocates: from the middle of a run of ids (which splits it), the last
  // inactive record of an address, a live record, every expired record, those past the bounds,
  // and a taken record put back.
  const auto start = [] { return starting_records(); };
  rows.push_back(no_allocation_row(
      "session_records_erase_needs_no_memory", start,
      [](SessionRecords& records) {
        records.erase(2);
        records.erase(records.find(10));
        auto node = records.extract(1);
        EXPECT_TRUE(node);
      },
      [](SessionRecords& records) {
        EXPECT_EQ(records.check_indexes(), "");
        EXPECT_EQ(records.lowest_free(GrantedSessionIds{}), 1u);
        EXPECT_EQ(records.live_sessions(), 0u);
      }));
  rows.push_back(no_allocation_row(
      "session_records_purge_and_trim_need_no_memory",
      [] {
        auto records = starting_records();
        std::vector<SessionRecords::node_type> taken;
        taken.reserve(8);
        return std::pair{std::move(records), std::move(taken)};
      },
      [](auto& state) {
        auto& [records, taken] = state;
        records.purge_expired(301, taken);                   // 3
        records.trim_inactive({1, 8}, std::nullopt, taken);  // 4, past the total
        records.trim_inactive({8, 0}, kAddressA, taken);     // 6, past A's share
      },
      [](auto& state) {
        auto& [records, taken] = state;
        EXPECT_EQ(records.check_indexes(), "");
        EXPECT_EQ(taken.size(), 3u);
        EXPECT_EQ(records.inactive_sessions(), 0u);
        EXPECT_EQ(records.live_sessions(), 3u);
      }));
  rows.push_back(no_allocation_row(
      "session_records_put_back_needs_no_memory",
      [] {
        auto records = starting_records();
        auto taken = records.take(records.find(6));
        // The address's entry goes meanwhile: the taken record brings its own.
        records.erase(3);
        return std::pair{std::move(records), std::move(taken)};
      },
      [](auto& state) { state.first.put_back(std::move(state.second)); },
      [](auto& state) {
        EXPECT_EQ(state.first.check_indexes(), "");
        EXPECT_EQ(state.first.inactive_sessions_from(kAddressA), 1u);
        EXPECT_EQ(state.first.find(6)->second.expires_at_ms, 600u);
      }));
}

// The release of connection 7's records (at its end) with each allocation refused in turn: it
// never fails, leaves no live record of 7 and no other connection's record touched; a record that
// found no memory to stay resumable is gone.
RefusalRow connection_release_row() {
  return RefusalRow{"connection_release_never_fails", [] {
                      const runtime::ResumableBounds bounds{3, 1};
                      for (std::size_t allowed = 0; allowed < kMostAllocationsPerStep; ++allowed) {
                        runtime::SessionRegistry registry;
                        registry.with_lock([](SessionRecords& records) {
                          records = starting_records();
                          auto closing = record(true, 7, 700, kAddressA);
                          closing.resume_enabled = false;
                          records.emplace(7, std::move(closing));
                        });
                        bool refused = false;
                        {
                          FailingAllocations armed(allowed);
                          try {
                            runtime::mark_connection_sessions_inactive(registry, 7, bounds);
                          } catch (const std::bad_alloc&) {
                            ADD_FAILURE() << "allocation " << allowed << ": the release threw";
                          }
                          refused = armed.refused();
                        }
                        registry.with_lock([&](const SessionRecords& records) {
                          SCOPED_TRACE(describe(records));
                          EXPECT_EQ(records.check_indexes(), "") << "allocation " << allowed;
                          EXPECT_EQ(records.live_sessions_of(7), 0u) << "allocation " << allowed;
                          EXPECT_FALSE(records.contains(7)) << "allocation " << allowed;
                          // The other connection's live session is untouched.
                          EXPECT_EQ(records.live_sessions_of(8), 1u) << "allocation " << allowed;
                          if (!refused) {
                            // 1 and 10 ended; A past its share keeps its newest (6), and the
                            // three left (4, 6, 10) are within the total.
                            EXPECT_EQ(records.inactive_sessions_from(kAddressA), 1u);
                            EXPECT_TRUE(records.contains(6));
                            EXPECT_EQ(records.inactive_sessions(), 3u);
                            EXPECT_TRUE(records.contains(10));
                          }
                        });
                        if (!refused || ::testing::Test::HasFailure()) return;
                      }
                      ADD_FAILURE() << "the release never ran through";
                    }};
}

void granted_rows(std::vector<RefusalRow>& rows) {
  struct Granted {
    GrantedSessionIds ids{GrantedSessionIds::kLeastMaxRuns};
  };
  const auto start = [] {
    Granted g;
    for (const std::uint32_t id : {2u, 4u, 6u, 40u}) g.ids.insert(id);
    return g;
  };
  const auto snapshot = [](const Granted& g) {
    std::ostringstream out;
    for (std::uint32_t id = 1; id <= 200; ++id) {
      if (g.ids.contains(id)) out << id << ' ';
    }
    out << "| runs " << g.ids.ids().range_count() << " floor " << g.ids.floor();
    return out.str();
  };
  rows.push_back(refusal_row(
      "granted_session_ids_insert", start, [](Granted& g) { g.ids.insert(100); }, snapshot,
      [](Granted& g) { EXPECT_TRUE(g.ids.contains(100)); }));
  // At its bound of runs: the insert forgets the lowest.
  const auto full = [] {
    Granted g;
    for (const std::uint32_t id : {2u, 4u, 6u, 40u, 77u, 150u, 200u}) g.ids.insert(id);
    return g;
  };
  rows.push_back(refusal_row(
      "granted_session_ids_insert_forgetting", full, [](Granted& g) { g.ids.insert(111); },
      snapshot,
      [full](Granted& g) {
        EXPECT_TRUE(g.ids.contains(111));
        EXPECT_GT(g.ids.floor(), full().ids.floor());
        EXPECT_LE(g.ids.ids().range_count(), g.ids.max_runs());
      }));
}

// ---- a session's FRAME_SUBMIT ----

// Everything of the session a submit touches.
std::string describe(const runtime::QorvServerSession& session) {
  std::ostringstream out;
  for (const auto& [id, op] : session.operations().operations()) {
    out << "op " << id << " state " << static_cast<int>(op.state) << " deadline "
        << op.deadline_unix_ms << "; ";
  }
  for (const auto& binding : session.operation_frames().bindings()) {
    out << "bound " << binding.operation_id << "->" << binding.frame_id << "; ";
  }
  for (const auto& [op, reservation] : session.reservations().by_operation()) {
    out << "reserved " << op << "@" << reservation.frame_id << "; ";
  }
  out << "by frame " << session.reservations().by_frame().size() << ", pending "
      << session.pending_inputs().size() << ", ended runs " << session.ended_ranges();
  return out.str();
}

// A session with four live operations (the frame index full at its first size) and, when asked,
// a DEADLINE received before the submit of operation 50 on frame 500.
runtime::QorvServerSession submitting_session(bool reserved) {
  auto session = server::make_session();
  for (std::uint64_t op = 1; op <= 4; ++op) {
    EXPECT_TRUE(
        session.decode_server_event(server::submit_frame(op, static_cast<std::uint32_t>(op * 10)))
            .has_value());
  }
  if (reserved) {
    SchedulingMetadata deadline;
    deadline.operation_id = 50;
    deadline.deadline_unix_ms = std::uint64_t{1} << 62;
    EXPECT_TRUE(
        session
            .decode_server_event(make_frame(MessageType::Deadline, server::record_bytes(deadline),
                                            {}, server::kSid, 500))
            .has_value());
    EXPECT_EQ(session.reservations().size(), 1u);
  }
  return session;
}

void submit_rows(std::vector<RefusalRow>& rows) {
  for (const bool reserved : {false, true}) {
    rows.push_back(refusal_row(
        reserved ? "server_submit_with_pre_submit_deadline" : "server_submit",
        [reserved] { return submitting_session(reserved); },
        [](runtime::QorvServerSession& session) {
          ASSERT_TRUE(session.decode_server_event(server::submit_frame(50, 500)).has_value());
        },
        [](const runtime::QorvServerSession& session) { return describe(session); },
        [reserved](runtime::QorvServerSession& session) {
          EXPECT_EQ(session.bound_frame(50), 500u);
          EXPECT_TRUE(session.reservations().empty());
          const auto op = session.operations().operation(50);
          ASSERT_TRUE(op);
          EXPECT_EQ(op->deadline_unix_ms != 0, reserved);
        }));
  }
}

// A session moves with no memory at all: handing one over (to the host, through a queue) cannot
// lose it.
void session_move_row(std::vector<RefusalRow>& rows) {
  rows.push_back(no_allocation_row(
      "server_session_moves_without_memory",
      [] {
        auto session = submitting_session(true);
        EXPECT_TRUE(session.queue_lifecycle(3, OperationState::Cancelled).has_value());
        return std::pair{std::move(session), runtime::QorvServerSession()};
      },
      [](auto& state) {
        runtime::QorvServerSession moved(std::move(state.first));
        state.second = std::move(moved);
      },
      [](auto& state) {
        EXPECT_EQ(state.second.session_id(), server::kSid);
        EXPECT_EQ(state.second.pending_inputs().size(), 1u);
        EXPECT_EQ(state.second.operations().size(), 4u);
      }));
}

// What ending an operation touches: the session's tables, its ended bindings and the lifecycle
// events queued for the host.
std::string describe_ends(const runtime::QorvServerSession& session) {
  std::ostringstream out;
  out << describe(session) << ", ended bindings " << session.ended_binding_ranges();
  for (const auto& input : session.pending_inputs()) {
    if (const auto* lifecycle = std::get_if<runtime::PendingServerInput::Lifecycle>(&input.value)) {
      out << "; queued " << lifecycle->operation_id << " " << static_cast<int>(lifecycle->state);
    }
  }
  return out.str();
}

// The frames that end an operation, each ending operation 2 (frame 20) of `submitting_session`:
// the operation ends, its binding moves to the ended pairs and its lifecycle event is queued.
void end_rows(std::vector<RefusalRow>& rows) {
  ControlRequestMetadata control;
  control.operation_id = 2;
  SupersedeMetadata supersede;
  supersede.operation_id = 2;
  const struct {
    const char* name;
    MessageType type;
    runtime::Bytes metadata;
    OperationState outcome;
  } ends[] = {
      {"server_frame_cancel", MessageType::FrameCancel, {}, OperationState::Cancelled},
      {"server_cancel", MessageType::Cancel, server::record_bytes(control),
       OperationState::Cancelled},
      {"server_abort", MessageType::Abort, server::record_bytes(control), OperationState::Failed},
      {"server_supersede", MessageType::Supersede, server::record_bytes(supersede),
       OperationState::Superseded},
  };
  for (const auto& end : ends) {
    rows.push_back(refusal_row(
        end.name, [] { return submitting_session(false); },
        [type = end.type, metadata = end.metadata](runtime::QorvServerSession& session) {
          ASSERT_TRUE(session.decode_server_event(make_frame(type, metadata, {}, server::kSid, 20))
                          .has_value());
        },
        [](const runtime::QorvServerSession& session) { return describe_ends(session); },
        [outcome = end.outcome](runtime::QorvServerSession& session) {
          EXPECT_EQ(session.operations().state(2), outcome);
          EXPECT_FALSE(session.operation_frames().frame_of(2));
          EXPECT_EQ(session.bound_frame(2), 20u);
          EXPECT_EQ(session.bound_operation(20), 2u);
          ASSERT_EQ(session.pending_inputs().size(), 1u);
          EXPECT_EQ(std::get<runtime::PendingServerInput::Lifecycle>(
                        session.pending_inputs().front().value),
                    (runtime::PendingServerInput::Lifecycle{2, outcome}));
        }));
  }
}

// ---- the ends a session's host sends ----

// A session transport that keeps what is handed over to it, and allocates nothing while a step
// runs: the coroutine of the step's one write is made with the transport. What a call does after
// its frame is handed over is then only what the session itself does.
class KeepingTransport final : public runtime::FramedTransport {
 public:
  explicit KeepingTransport(std::shared_ptr<std::vector<runtime::RuntimePacket>> written)
      : written_(std::move(written)) {
    written_->reserve(4);
    prepared_.emplace(take());
  }

  runtime::RuntimeTransportKind transport_kind() const override {
    return runtime::RuntimeTransportKind::Quic;
  }
  runtime::Result<std::optional<runtime::RuntimePacket>> try_read_packet() override {
    return std::nullopt;
  }
  runtime::Task<runtime::Result<runtime::RuntimePacket>> read_packet() override {
    co_return unexpected(runtime::RuntimeError::internal("nothing to read"));
  }
  runtime::Task<runtime::Result<void>> write_packet(const runtime::RuntimePacket&) override {
    co_return unexpected(runtime::RuntimeError::internal("frames are handed over"));
  }
  runtime::Task<runtime::Result<void>> hand_over_packet(runtime::RuntimePacket packet,
                                                        bool& handed_over) override {
    pending_.emplace(std::move(packet));
    handed_over_ = &handed_over;
    if (!prepared_) {
      ADD_FAILURE() << "a step wrote more than one frame";
      return take();
    }
    auto write = std::move(*prepared_);
    prepared_.reset();
    return write;
  }
  runtime::Task<runtime::Result<void>> close() override { co_return runtime::Result<void>{}; }

 private:
  runtime::Task<runtime::Result<void>> take() {
    written_->push_back(std::move(*pending_));
    *handed_over_ = true;
    co_return runtime::Result<void>{};
  }

  std::shared_ptr<std::vector<runtime::RuntimePacket>> written_;
  std::optional<runtime::RuntimePacket> pending_;
  bool* handed_over_ = nullptr;
  std::optional<runtime::Task<runtime::Result<void>>> prepared_;
};

struct Sending {
  std::shared_ptr<std::vector<runtime::RuntimePacket>> written =
      std::make_shared<std::vector<runtime::RuntimePacket>>();
  runtime::QorvServerSession session;
  std::shared_ptr<const runtime::QorvServerOperation> operation;  // operation 2's handle
};

// Operations 1 to 5 on frames 10 to 50, of which the client cancelled 1 and 3: operation 2 ends
// between ended ids and bindings, inside their runs. With `expire_flags`, operation 2's EXPIRE_AT
// (with those flags) has passed.
Sending sending_session(std::uint32_t expire_flags) {
  Sending s;
  s.session = server::make_session(std::make_unique<KeepingTransport>(s.written));
  for (std::uint64_t op = 1; op <= 5; ++op) {
    auto event = s.session.decode_server_event(
        server::submit_frame(op, static_cast<std::uint32_t>(op * 10)));
    if (!event) {
      ADD_FAILURE() << "submit " << op;
      continue;
    }
    if (op == 2) {
      s.operation = runtime::QorvServerOperation::from_event(
          std::get<runtime::QorvServerEvent::Operation>(std::move(event->value)));
    }
  }
  for (const std::uint32_t frame : {10u, 30u}) {
    EXPECT_TRUE(
        s.session
            .decode_server_event(make_frame(MessageType::FrameCancel, {}, {}, server::kSid, frame))
            .has_value());
  }
  if (expire_flags != 0) {
    SchedulingMetadata expiry;
    expiry.operation_id = 2;
    expiry.deadline_unix_ms = 1;  // long past
    expiry.scheduling_flags = expire_flags;
    EXPECT_TRUE(s.session
                    .decode_server_event(make_frame(
                        MessageType::ExpireAt, server::record_bytes(expiry), {}, server::kSid, 20))
                    .has_value());
  }
  return s;
}

// The host's calls, each a coroutine of its own so that its records live while it runs.
runtime::Task<runtime::Result<void>> send_result(Sending& s) {
  static const runtime::Bytes body{4, 2};
  co_return co_await s.operation->send_result(s.session, ResultPushMetadata{}, body);
}
runtime::Task<runtime::Result<void>> send_drop(Sending& s) {
  ResultDropReasonMetadata drop;
  drop.operation_id = 2;
  drop.drop_reason_code = 1;
  drop.runtime_role = 2;
  co_return co_await s.operation->send_result_drop(s.session, drop, {});
}
runtime::Task<runtime::Result<void>> send_control(Sending& s, MessageType type) {
  ControlRequestMetadata control;
  control.operation_id = 2;
  control.runtime_role = 2;
  co_return co_await s.session.send_control_request(type, control, {});
}
runtime::Task<runtime::Result<void>> send_cancel(Sending& s) {
  co_return co_await send_control(s, MessageType::Cancel);
}
runtime::Task<runtime::Result<void>> send_abort(Sending& s) {
  co_return co_await send_control(s, MessageType::Abort);
}
runtime::Task<runtime::Result<void>> send_supersede(Sending& s) {
  SupersedeMetadata supersede;
  supersede.operation_id = 2;
  const runtime::Bytes payload = server::record_bytes(supersede);
  co_return co_await runtime::send_server_runtime_frame(
      s.session, nullptr, 20, static_cast<std::uint8_t>(MessageType::Supersede), payload);
}

using SendFn = runtime::Task<runtime::Result<void>> (*)(Sending&);

runtime::Task<void> returning(SendFn send, Sending& s,
                              std::optional<runtime::Result<void>>& returned) {
  returned.emplace(co_await send(s));
}

// Each way the host ends operation 2 of `sending_session`, with every allocation refused in turn:
// a call refused before its frame is handed over (or, with no frame, before it returns) throws and
// leaves the session as it was; one that returned has ended the operation whole: its state, its
// binding among the ended ones, its lifecycle event queued, its frame written.
void sent_end_rows(std::vector<RefusalRow>& rows) {
  const struct {
    const char* name;
    std::uint32_t expire_flags;
    SendFn send;
    OperationState outcome;
    std::optional<MessageType> frame;  // what the call writes
    bool fails;                        // it returns the expiry's error
  } ends[] = {
      {"server_sent_result", 0, send_result, OperationState::Completed, MessageType::ResultPush,
       false},
      {"server_sent_result_drop", 0, send_drop, OperationState::Superseded,
       MessageType::ResultDropReason, false},
      {"server_sent_cancel", 0, send_cancel, OperationState::Cancelled, MessageType::Cancel, false},
      {"server_sent_abort", 0, send_abort, OperationState::Failed, MessageType::Abort, false},
      {"server_sent_supersede", 0, send_supersede, OperationState::Superseded,
       MessageType::Supersede, false},
      {"server_result_of_expired", 0x1, send_result, OperationState::Superseded, std::nullopt,
       true},
      {"server_result_of_expired_with_drop", 0x3, send_result, OperationState::Superseded,
       MessageType::ResultDropReason, true},
  };
  for (const auto& end : ends) {
    rows.push_back(RefusalRow{
        end.name, [end] {
          const auto snapshot = [](const Sending& s) {
            return describe_ends(s.session) + ", written " + std::to_string(s.written->size());
          };
          const auto after = [&end](const Sending& s, const runtime::Result<void>& returned) {
            EXPECT_EQ(returned.has_value(), !end.fails);
            EXPECT_EQ(s.session.operations().state(2), end.outcome);
            EXPECT_FALSE(s.session.operation_frames().frame_of(2));
            EXPECT_EQ(s.session.bound_frame(2), 20u);
            EXPECT_EQ(s.session.bound_operation(20), 2u);
            ASSERT_FALSE(s.session.pending_inputs().empty());
            EXPECT_EQ(std::get<runtime::PendingServerInput::Lifecycle>(
                          s.session.pending_inputs().back().value),
                      (runtime::PendingServerInput::Lifecycle{2, end.outcome}));
            ASSERT_EQ(s.written->size(), end.frame ? 1u : 0u);
            if (end.frame) {
              EXPECT_EQ(s.written->front().header.message_type, *end.frame);
              EXPECT_EQ(s.written->front().header.frame_id, 20u);
            }
          };
          for (std::size_t allowed = 0; allowed < kMostAllocationsPerStep; ++allowed) {
            auto s = sending_session(end.expire_flags);
            if (::testing::Test::HasFailure()) return;
            const auto before = snapshot(s);
            boost::asio::io_context here;
            std::optional<runtime::Result<void>> returned;
            std::exception_ptr failed;
            bool threw = false;
            bool refused = false;
            {
              FailingAllocations armed(allowed);
              try {
                boost::asio::co_spawn(here, returning(end.send, s, returned),
                                      [&failed](std::exception_ptr e) { failed = e; });
                here.run();
              } catch (const std::bad_alloc&) {
                threw = true;
              }
              refused = armed.refused();
            }
            if (failed) {
              try {
                std::rethrow_exception(failed);
              } catch (const std::bad_alloc&) {
                threw = true;
              }
            }
            if (returned) {
              // Through, or refused only once the call had returned.
              EXPECT_TRUE(refused || !threw);
              after(s, *returned);
              if (!refused || ::testing::Test::HasFailure()) return;
              continue;
            }
            EXPECT_TRUE(refused) << "the call neither returned nor was refused";
            EXPECT_TRUE(threw) << "allocation " << allowed
                               << " was refused and the call did not say so";
            EXPECT_EQ(snapshot(s), before) << "allocation " << allowed;
            if (::testing::Test::HasFailure()) return;
          }
          ADD_FAILURE() << "the call never ran through";
        }});
  }
}

// ---- a connection's admission ----

// A connection task on this thread's own io_context over one end of an in-memory pair; the row
// plays the client on the other end.
struct Admitting {
  explicit Admitting(runtime::QorvServerConfig config) {
    auto [near, far] = MemoryTransport::make_pair();
    server_end = near->end();
    client = std::move(far);
    auto [sender, receiver] = runtime::async::Queue<runtime::QorvServerSession>::make();
    admitted = std::move(receiver);
    auto connection =
        runtime::MultiplexedConnection::start(std::move(near), runtime::ConnectionSide::Server);
    boost::asio::co_spawn(
        io,
        watch(runtime::serve_connection(runtime::TransportId::Quic, std::move(connection),
                                        std::move(config), registry, std::move(sender), nullptr,
                                        std::nullopt, granted),
              ended),
        boost::asio::detached);
    pump();
  }

  static runtime::Task<void> watch(runtime::Task<void> task, std::shared_ptr<bool> ended) {
    co_await std::move(task);
    *ended = true;
  }

  // Runs what is ready until nothing is; a handler refused memory is passed over, and resumptions
  // refused memory are queued again, as a host's run loop does.
  void pump() {
    poll_through_refusals(io, [] {});
  }
  void send(const runtime::RuntimePacket& packet) {
    auto bytes = packet.to_bytes();
    ASSERT_TRUE(bytes.has_value());
    server_end->deliver(std::move(*bytes));
  }
  // The frames the server wrote since the last call.
  std::vector<runtime::RuntimePacket> received() {
    std::vector<runtime::RuntimePacket> frames;
    for (;;) {
      auto frame = client->try_read_packet();
      if (!frame || !*frame) return frames;
      frames.push_back(std::move(**frame));
    }
  }
  // The client goes; the sessions admitted meanwhile are let go.
  void end() {
    client.reset();
    pump();
    while (admitted.try_receive().item) {
    }
    pump();
  }

  std::shared_ptr<runtime::SessionRegistry> registry = std::make_shared<runtime::SessionRegistry>();
  std::shared_ptr<GrantedSessionIds> granted = std::make_shared<GrantedSessionIds>();
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
  std::shared_ptr<MemoryEnd> server_end;
  std::unique_ptr<MemoryTransport> client;
  runtime::async::QueueReceiver<runtime::QorvServerSession> admitted;
  boost::asio::io_context io;  // last, so it goes first, with what still waits on it
};

// An open of id 9 that allows a resume, new or resuming the record a connection that has gone left
// (token 1, 2, ..., 24), with every allocation of its admission refused in turn. A refusal may end
// the connection, but a client that holds the acknowledgement holds what it says: the id stays in
// the connection's record of granted ids, and the registry keeps the id's record with the token
// the acknowledgement carried, which resumes it once the connection has ended. Whatever the
// refusal, no record stays active for the connection once it has gone, and the indexes agree.
void admission_rows(std::vector<RefusalRow>& rows) {
  for (const bool resume : {false, true}) {
    rows.push_back(RefusalRow{
        resume ? "server_admission_of_a_resume" : "server_admission_of_an_open", [resume] {
          runtime::QorvServerConfig config;
          config.hello_deadline_ms = 0;
          runtime::Bytes old_token(24);
          for (std::size_t i = 0; i < old_token.size(); ++i) {
            old_token[i] = static_cast<std::uint8_t>(i + 1);
          }
          for (std::size_t allowed = 0; allowed < kMostAllocationsPerStep; ++allowed) {
            Admitting a(config);
            if (resume) {
              a.registry->with_lock([&](SessionRecords& records) {
                RuntimeSessionRecord left = record(false, 1, runtime::current_unix_ms() + 600'000);
                left.session_id = 9;
                left.schema_id = 4097;
                left.schema_version = 3;
                left.profile = 2;
                left.resume_token = runtime::ResumeToken(old_token);
                left.resume_token_len = static_cast<std::uint32_t>(old_token.size());
                records.emplace(9, std::move(left));
              });
            }
            a.send(server::hello_frame());
            a.pump();
            const auto hello = a.received();
            ASSERT_EQ(hello.size(), 1u);
            ASSERT_EQ(hello[0].header.message_type, MessageType::ServerHelloAck);

            auto open = server::open_request(9, true);
            runtime::Bytes token;
            if (resume) {
              token = old_token;
              open.resume_token_len = static_cast<std::uint32_t>(token.size());
            }
            a.send(server::open_frame(open, token));
            bool refused = false;
            {
              FailingAllocations armed(allowed);
              a.pump();
              refused = armed.refused();
            }
            std::optional<std::pair<std::uint32_t, runtime::Bytes>> acked;
            for (auto& frame : a.received()) {
              if (frame.header.message_type != MessageType::SessionOpenAck) continue;
              const auto ack = SessionOpenAckMetadata::parse(frame.metadata);
              ASSERT_TRUE(ack.has_value());
              ASSERT_EQ(ack->session_status, resume ? 3u : 0u) << "allocation " << allowed;
              acked.emplace(ack->session_id, std::move(frame.body));
            }
            SCOPED_TRACE("allocation " + std::to_string(allowed) +
                         (acked ? ", acknowledged" : ", not acknowledged"));
            if (!refused) {
              ASSERT_TRUE(acked);
            }
            if (acked) {
              EXPECT_TRUE(a.granted->contains(acked->first));
            }
            const auto keeps_acked = [&](const SessionRecords& records, bool ended) {
              EXPECT_EQ(records.check_indexes(), "");
              if (ended) {
                EXPECT_EQ(records.live_sessions(), 0u);
              }
              if (!acked) return;
              const auto it = records.find(acked->first);
              ASSERT_NE(it, records.end()) << "the id the client was granted has no record";
              EXPECT_TRUE(it->second.resume_token.matches(acked->second))
                  << "the record does not take the token the client was given";
              if (ended) {
                EXPECT_FALSE(it->second.active);
              }
            };
            a.registry->with_lock([&](const SessionRecords& records) {
              keeps_acked(records, false);
              return 0;
            });
            a.end();
            EXPECT_TRUE(*a.ended) << "the connection task ends once its client has gone";
            a.registry->with_lock([&](const SessionRecords& records) {
              keeps_acked(records, true);
              return 0;
            });
            if (!refused || ::testing::Test::HasFailure()) return;
          }
          ADD_FAILURE() << "the admission never ran through";
        }});
  }
}

}  // namespace

std::vector<RefusalRow> server_refusal_rows() {
  std::vector<RefusalRow> rows;
  records_rows(rows);
  rows.push_back(connection_release_row());
  granted_rows(rows);
  submit_rows(rows);
  end_rows(rows);
  sent_end_rows(rows);
  session_move_row(rows);
  admission_rows(rows);
  return rows;
}

}  // namespace qorv::test
