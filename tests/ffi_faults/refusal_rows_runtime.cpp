// The runtime steps of the refusal table (see refusal_table.hpp).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/control.hpp"
#include "core/handshake.hpp"
#include "core/submit.hpp"
#include "ffi_faults/refusal_table.hpp"
#include "runtime/async/parked.hpp"
#include "runtime/async/queue.hpp"
#include "runtime/client/client.hpp"
#include "runtime/multiplex.hpp"
#include "runtime/operation_frame_index.hpp"
#include "runtime/pre_submit.hpp"
#include "runtime/stream_packet_reader.hpp"
#include "support/byte_builder.hpp"
#include "support/client_session_access.hpp"
#include "support/memory_transport.hpp"
#include "support/scripted_peer.hpp"

namespace qorv::test {
namespace {

using runtime::Bytes;

// ---- the stream reader ----

// A RESULT_PUSH frame of `total` bytes: 32 bytes of metadata, the body filling the rest.
Bytes frame_of(std::size_t total) {
  // Metadata bytes run 1 to 32 so that any byte moved or lost shows in a whole-frame comparison.
  // `total` must be at least 72: the body takes `total` minus 40 minus the 32 metadata bytes. For
  // example, 200 gives a 128-byte body.
  Bytes metadata(32);
  for (std::size_t i = 0; i < metadata.size(); ++i) metadata[i] = static_cast<std::uint8_t>(i + 1);
  Bytes body(total - 40 - metadata.size());
  // The byte pattern i*7+3 wraps modulo 256 through the cast. It differs from the metadata
  // pattern, so a body cut at the wrong place does not compare equal.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // The trailing 1 and 9 go to frame_bytes as given. The rows only compare the whole encoding, so
  // the frame's header fields are never read here.
  return frame_bytes(MessageType::ResultPush, metadata, body, 1, 9);
}

// 102400 bytes, which stays well under kFrameLimit so the limit never refuses it. It is large
// enough that the first 10240-byte piece holds only part of the body.
constexpr std::size_t kLargeFrame = 100 * 1024;
constexpr std::size_t kFirstPiece = 10 * 1024;
// This is 1048576 bytes, passed as the limit to every accept_header and next_packet call in these
// rows.
constexpr std::uint64_t kFrameLimit = 1 << 20;

// Every count the reader keeps about the bytes it holds.
std::string describe(const runtime::StreamPacketReader& reader) {
  std::ostringstream out;
  // expected_len is an optional. It prints "none" until a header has been accepted, so a snapshot
  // also records whether the header step happened.
  out << "expected " << (reader.expected_len() ? std::to_string(*reader.expected_len()) : "none")
      << ", buffered " << reader.buffered() << ", consumed " << reader.consumed() << ", pending "
      << reader.pending_size() << ", reserved " << reader.reserved();
  return out.str();
}

// A reader fed some of `frame`, and the frame the step cut, if any.
struct FedReader {
  // The encoded frame stays here so that later steps can append the rest of it and compare what
  // was cut against it.
  Bytes frame;
  runtime::StreamPacketReader reader;
  // This is empty until take_next succeeds. The check lambdas test it before comparing.
  std::optional<runtime::RuntimePacket> taken;
};

// The step that cuts the next frame.
void take_next(FedReader& fed) {
  // next_packet returns an error-or-optional. The outer check requires no error, and the inner one
  // requires that a whole frame was ready rather than more bytes being needed.
  auto next = fed.reader.next_packet(kFrameLimit);
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->has_value());
  fed.taken = std::move(**next);
}

// The frame the reader cuts next must be `frame`, whole.
void expect_frame(runtime::StreamPacketReader& reader, const Bytes& frame) {
  // This reads like take_next, but it runs during a row's final check rather than as the step.
  // After the frame is cut, the reader must hold no leftover bytes.
  auto next = reader.next_packet(kFrameLimit);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  ASSERT_TRUE(next->has_value()) << describe(reader);
  EXPECT_EQ((*next)->to_bytes().value(), frame);
  EXPECT_TRUE(reader.empty());
}

// Each refusal_row below gets, in order: a name, a builder of the starting state, the step under
// test, a one-line snapshot of the state, and a final check.
void add_reader_rows(std::vector<RefusalRow>& rows) {
  // A large frame whose first bytes are buffered: accepting its header moves them into the body
  // gathered apart, in segments.
  rows.push_back(refusal_row(
      "stream_reader_accept_header",
      [] {
        FedReader fed{frame_of(kLargeFrame), {}, {}};
        // Only the first 10240 of the 102400 bytes arrive, so the step accepts the header while
        // most of the body is still missing.
        fed.reader.append(std::span(fed.frame).first(kFirstPiece));
        return fed;
      },
      [](FedReader& fed) { ASSERT_TRUE(fed.reader.accept_header(kFrameLimit).has_value()); },
      [](const FedReader& fed) { return describe(fed.reader); },
      [](FedReader& fed) {
        // Accepting the header records the whole frame's length and keeps the 10240 bytes already
        // buffered rather than dropping them.
        EXPECT_EQ(fed.reader.expected_len(), kLargeFrame);
        EXPECT_EQ(fed.reader.buffered(), kFirstPiece);
        // The remaining 92160 bytes complete the frame, which must then cut out whole and leave
        // the reader empty.
        fed.reader.append(std::span(fed.frame).subspan(kFirstPiece));
        expect_frame(fed.reader, fed.frame);
      }));
  // The same frame with all of its body gathered: the step cuts it.
  rows.push_back(refusal_row(
      "stream_reader_take_gathered_frame",
      [] {
        FedReader fed{frame_of(kLargeFrame), {}, {}};
        fed.reader.append(std::span(fed.frame).first(kFirstPiece));
        // In this row the header is accepted during setup, with EXPECT rather than ASSERT because
        // this lambda returns a value. The step is then only the cut.
        EXPECT_TRUE(fed.reader.accept_header(kFrameLimit).has_value());
        fed.reader.append(std::span(fed.frame).subspan(kFirstPiece));
        return fed;
      },
      take_next, [](const FedReader& fed) { return describe(fed.reader); },
      [](FedReader& fed) {
        ASSERT_TRUE(fed.taken.has_value());
        EXPECT_EQ(fed.taken->to_bytes().value(), fed.frame);
        EXPECT_TRUE(fed.reader.empty()) << describe(fed.reader);
      }));
  // A small frame buffered whole, with the start of the next one behind it.
  rows.push_back(refusal_row(
      "stream_reader_take_buffered_frame",
      [] {
        FedReader fed{frame_of(200), {}, {}};
        // The whole 200-byte frame is buffered, then its first 50 bytes again as the start of a
        // second frame.
        fed.reader.append(fed.frame);
        fed.reader.append(std::span(fed.frame).first(50));
        return fed;
      },
      take_next, [](const FedReader& fed) { return describe(fed.reader); },
      [](FedReader& fed) {
        ASSERT_TRUE(fed.taken.has_value());
        EXPECT_EQ(fed.taken->to_bytes().value(), fed.frame);
        // After the first frame is cut, the 50 bytes behind it must remain buffered.
        EXPECT_EQ(fed.reader.buffered(), 50u);
        // Appending the other 150 bytes completes the second copy, which must cut out equal to the
        // first.
        fed.reader.append(std::span(fed.frame).subspan(50));
        expect_frame(fed.reader, fed.frame);
      }));
}

// ---- pre-submit reservations ----

constexpr std::uint64_t kNow = 1'000'000;

// Every deadline built here is kNow plus 60000, that is 1060000. This is the value the expected
// string in the reservation row checks.
SchedulingMetadata deadline_for(std::uint64_t operation_id) {
  SchedulingMetadata record;
  record.operation_id = operation_id;
  record.deadline_unix_ms = kNow + 60'000;
  return record;
}

// Both indexes of the reservations, in one line.
std::string describe(const runtime::PreSubmitDeadlineReservations& reservations) {
  std::ostringstream out;
  out << "by operation:";
  // by_operation pairs each operation id with its reservation, printed as
  // operation->frame@deadline.
  for (const auto& [operation_id, reservation] : reservations.by_operation()) {
    out << ' ' << operation_id << "->" << reservation.frame_id << '@'
        << reservation.deadline.deadline_unix_ms;
  }
  out << " by frame:";
  // The reverse index is printed separately, so a reservation missing from one index shows up in
  // the snapshot.
  for (const auto& [frame_id, operation_id] : reservations.by_frame()) {
    out << ' ' << frame_id << "->" << operation_id;
  }
  return out.str();
}

void add_reservation_rows(std::vector<RefusalRow>& rows) {
  rows.push_back(refusal_row(
      "pre_submit_reserve",
      [] {
        // The argument 4 goes to the constructor as given. Operation 1 is reserved on frame 10
        // before the step runs.
        runtime::PreSubmitDeadlineReservations reservations(4);
        EXPECT_TRUE(reservations.reserve(10, deadline_for(1), kNow).has_value());
        return reservations;
      },
      [](runtime::PreSubmitDeadlineReservations& reservations) {
        // The step reserves operation 2 on frame 20 at the same kNow.
        ASSERT_TRUE(reservations.reserve(20, deadline_for(2), kNow).has_value());
      },
      [](const runtime::PreSubmitDeadlineReservations& reservations) {
        return describe(reservations);
      },
      [](runtime::PreSubmitDeadlineReservations& reservations) {
        // Both indexes must gain the new entry: 2->20 at 1060000 by operation and 20->2 by frame,
        // beside the existing 1->10.
        EXPECT_EQ(describe(reservations),
                  "by operation: 1->10@1060000 2->20@1060000 by frame: 10->1 20->2");
      }));
}

// ---- the multiplexed connection's records ----

std::string describe(const runtime::PendingSessionPackets& hold) {
  // Frame count and byte count are both kept by the hold, so a step that updates one and not the
  // other changes this snapshot.
  return std::to_string(hold.size()) + " frames, " + std::to_string(hold.byte_count()) + " bytes";
}

// The count, the ends of the order they go in, and how many of the ordered ids are found.
std::string describe(const runtime::RetiredSessionIds& retired) {
  const auto& order = retired.oldest_first();
  std::ostringstream out;
  // oldest_first and size are counted separately, so the snapshot shows whether the order and the
  // lookup set agree in length.
  out << retired.size() << " ids, " << order.size() << " in order, oldest";
  for (std::size_t i = 0; i < std::min<std::size_t>(3, order.size()); ++i) out << ' ' << order[i];
  out << ", newest";
  // Printing starts at size minus min(3, size). With 5 ids it starts at index 2 and prints the
  // three newest. With 2 ids it starts at 0.
  for (std::size_t i = order.size() - std::min<std::size_t>(3, order.size()); i < order.size(); ++i) {
    out << ' ' << order[i];
  }
  std::size_t found = 0;
  // Each ordered id is looked up with contains(). A "found" below the ordered count means the
  // order names ids the lookup has lost.
  for (const std::uint32_t id : order) found += retired.contains(id) ? 1 : 0;
  out << ", " << found << " found";
  return out.str();
}

runtime::RuntimePacket small_frame(std::uint32_t frame_id) {
  // Each such frame counts 51 bytes in the hold, which is the per-frame figure the push row's
  // check uses.
  return make_frame(MessageType::Progress, Bytes(8, 1), Bytes(3, 2), 5, frame_id);
}

// One row made of the rows `row(n)` for n in [first, last): for a step whose allocations depend on
// how full a container already is (a deque takes a new block only every so many items).
template <class MakeRow>
RefusalRow for_each_size(std::string name, std::size_t first, std::size_t last, MakeRow row) {
  // The row's body builds and runs one inner row per starting size in [first, last).
  return RefusalRow{std::move(name), [first, last, row] {
                      for (std::size_t n = first; n < last; ++n) {
                        // Failures are labelled with the starting size, since every inner row has
                        // the same name.
                        SCOPED_TRACE("starting with " + std::to_string(n));
                        row(n).run();
                        // This stops at the first failing size, so one fault is not reported again
                        // for every larger size.
                        if (::testing::Test::HasFailure()) return;
                      }
                    }};
}

void add_connection_rows(std::vector<RefusalRow>& rows) {
  struct Held {
    runtime::PendingSessionPackets hold;
    // Frame 100 is kept apart from the held frames numbered 0 to held-1.
    runtime::RuntimePacket next;
  };
  // From 0 to 23 frames are already held before the push, so the push meets the container at each
  // of those fills.
  rows.push_back(for_each_size("pending_session_packets_push", 0, 24, [](std::size_t held) {
    return refusal_row(
        "push",
        [held] {
          Held start{{}, small_frame(100)};
          for (std::size_t i = 0; i < held; ++i) {
            EXPECT_TRUE(start.hold.push(small_frame(static_cast<std::uint32_t>(i))).has_value());
          }
          return start;
        },
        [](Held& h) { ASSERT_TRUE(h.hold.push(std::move(h.next)).has_value()); },
        [](const Held& h) { return describe(h.hold); },
        [held](Held& h) {
          EXPECT_EQ(h.hold.size(), held + 1);
          // Each frame adds 51 bytes. For example, 3 held frames plus the pushed one give 4 frames
          // and 204 bytes.
          EXPECT_EQ(h.hold.byte_count(), (held + 1) * 51u);
        });
  }));

  // A new id, an id remembered again (it becomes the newest), and a new id at the bound (the
  // oldest goes), each after ids 1..n were remembered.
  struct RememberCase {
    const char* name;
    // fewest and most bound the range of ids 1..n remembered before the step, as [fewest, most).
    std::size_t fewest;
    std::size_t most;
    std::uint32_t id;
  };
  static constexpr std::size_t kFull = runtime::RetiredSessionIds::kMaxRemembered;
  // Id 9999 is outside 1..n. Id 2 with at least 3 remembered sits between the oldest and the
  // newest. The last case starts at kFull and runs up to 128 past it.
  for (const RememberCase c : {RememberCase{"retired_ids_remember_new", 0, 300, 9999},
                               RememberCase{"retired_ids_remember_again", 3, 300, 2},
                               RememberCase{"retired_ids_remember_past_the_bound", kFull,
                                            kFull + 129, 9999}}) {
    rows.push_back(for_each_size(c.name, c.fewest, c.most, [c](std::size_t remembered) {
      return refusal_row(
          "remember",
          [remembered] {
            runtime::RetiredSessionIds retired;
            // Ids are remembered oldest first from 1, so past kFull the lowest ones are the ones
            // forgotten.
            for (std::size_t id = 1; id <= remembered; ++id) {
              retired.remember(static_cast<std::uint32_t>(id));
            }
            return retired;
          },
          [c](runtime::RetiredSessionIds& retired) { retired.remember(c.id); },
          [](const runtime::RetiredSessionIds& retired) { return describe(retired); },
          [c, remembered](runtime::RetiredSessionIds& retired) {
            // Whichever case runs, the id remembered by the step must end up newest and be found.
            EXPECT_EQ(retired.oldest_first().back(), c.id);
            EXPECT_TRUE(retired.contains(c.id));
            // The size grows by one only when the id is new (greater than n) and is capped at
            // kFull. For example, n=10 with 9999 gives 11, and n=5 with 2 stays at 5.
            EXPECT_EQ(retired.size(), std::min(kFull, remembered + (c.id > remembered)));
          });
    }));
  }
}

// A connection whose driver runs on its own threads, over one end of an in-memory pair.
struct RunningConnection {
  RunningConnection() {
    // The connection takes one end as the client. The other end is kept as peer so the pair stays
    // open while the row runs.
    auto [mine, theirs] = MemoryTransport::make_pair();
    peer = std::move(theirs);
    connection.emplace(std::move(mine), runtime::ConnectionSide::Client);
    // The driver is started on ctx's threads before any row step, so a step's allocations are only
    // those of the registration.
    ctx.run(connection->ensure_started());
  }

  // ctx is declared first, so it is destroyed last, after connection and peer.
  TwoThreadContext ctx;
  std::unique_ptr<MemoryTransport> peer;
  std::optional<runtime::MultiplexedConnection> connection;
};

void add_registration_rows(std::vector<RefusalRow>& rows) {
  // A registration refused on the caller's side, before or after its command reached the driver,
  // leaves the id free to register: the registration it may have left has no reader, and the
  // next one for the id takes its place.
  rows.push_back(RefusalRow{"multiplex_register_session", [] {
                              // Each count of allowed allocations gets a fresh connection, so a
                              // refused run cannot affect the next count.
                              for (std::size_t allowed = 0; allowed < kMostAllocationsPerStep;
                                   ++allowed) {
                                RunningConnection c;
                                bool refused = false;
                                runtime::Result<std::unique_ptr<runtime::MultiplexedSessionTransport>>
                                    registered = nullptr;
                                {
                                  FailingAllocations armed(allowed);
                                  try {
                                    // The registration runs on a local io_context on this thread,
                                    // so the armed allocations are its own. done.get() rethrows
                                    // anything the coroutine threw.
                                    boost::asio::io_context here;
                                    auto done = boost::asio::co_spawn(
                                        here, c.connection->register_session(5),
                                        boost::asio::use_future);
                                    here.run();
                                    registered = done.get();
                                  } catch (...) {
                                    // Asio reports a refusal inside its own machinery as the
                                    // error code no_memory.
                                    if (!runtime::async::detail::is_refused_allocation(
                                            std::current_exception())) {
                                      // Exceptions other than a refused allocation propagate and
                                      // fail the row.
                                      throw;
                                    }
                                  }
                                  // This is read while armed is still in scope, so a refusal
                                  // during cleanup of the local context is also counted.
                                  refused = armed.refused();
                                }
                                // Nothing was refused, so the registration ran through with this
                                // many allocations. Larger counts would only repeat it, and the
                                // row ends here.
                                if (!refused) {
                                  EXPECT_TRUE(registered.has_value() && *registered != nullptr);
                                  return;
                                }
                                // Replacing the result releases any transport the refused attempt
                                // returned before id 5 is registered again.
                                registered = nullptr;
                                // This is unarmed and on the connection's own threads. It must
                                // succeed whether or not the refused attempt reached the driver.
                                auto again = c.ctx.run(c.connection->register_session(5));
                                EXPECT_TRUE(again.has_value())
                                    << "allocation " << allowed << ": " << again.error().message();
                                if (::testing::Test::HasFailure()) return;
                              }
                              // This is reached only if every count below kMostAllocationsPerStep
                              // was refused.
                              ADD_FAILURE() << "the step never ran through";
                            }});
}

// ---- the operation <-> frame index ----

std::string describe(const runtime::OperationFrameIndex& index) {
  std::ostringstream out;
  for (const auto& binding : index.bindings()) {
    // value_or(0) prints 0 when the reverse lookup misses, so a binding present in one direction
    // only shows in the snapshot.
    out << binding.operation_id << "->" << binding.frame_id << '/'
        << index.operation_of(binding.frame_id).value_or(0) << ' ';
  }
  out << "size " << index.size();
  return out.str();
}

void add_index_rows(std::vector<RefusalRow>& rows) {
  // Four bindings fill the arrays' first room: the fifth grows both.
  for (const std::uint64_t operation : {3u, 50u}) {
    rows.push_back(refusal_row(
        operation < 10 ? "operation_frame_index_bind_inside" : "operation_frame_index_bind_last",
        [] {
          runtime::OperationFrameIndex index;
          for (std::uint64_t id : {1u, 5u, 7u, 9u}) {
            // Ids 1, 5, 7 and 9 go to frames 99, 95, 93 and 91, none of which is 60.
            EXPECT_TRUE(index.bind(id, static_cast<std::uint32_t>(100 - id)));
          }
          return index;
        },
        [operation](runtime::OperationFrameIndex& index) {
          ASSERT_TRUE(index.bind(operation, 60));
        },
        [](const runtime::OperationFrameIndex& index) { return describe(index); },
        [operation](runtime::OperationFrameIndex& index) {
          // The new binding must answer in both directions, and the count must reach 5.
          EXPECT_EQ(index.frame_of(operation), 60u);
          EXPECT_EQ(index.operation_of(60), operation);
          EXPECT_EQ(index.size(), 5u);
        }));
  }
}

// ---- the async queue ----

std::size_t weigh(const int& item) { return static_cast<std::size_t>(item); }

struct MeteredQueue {
  // The gauge is shared: the meter gets a copy of the pointer, and the row reads any_over through
  // it.
  std::shared_ptr<runtime::async::QueueGauge> gauge;
  runtime::async::QueueSender<int> sender;
  runtime::async::QueueReceiver<int> receiver;
};

void add_queue_rows(std::vector<RefusalRow>& rows) {
  // Four items fill the ring's room: the fifth grows it, and takes the queue over its limits.
  rows.push_back(refusal_row(
      "queue_send_metered",
      [] {
        auto [sender, receiver] = runtime::async::Queue<int>::make();
        MeteredQueue q{std::make_shared<runtime::async::QueueGauge>(nullptr), std::move(sender),
                       std::move(receiver)};
        // The values 4 and 100 and the weigh function go to the meter as given. This happens
        // before any send, so all five sends are metered.
        q.sender.meter({4, 100, &weigh, q.gauge});
        for (int i = 1; i <= 4; ++i) {
          EXPECT_EQ(q.sender.send(int{i}), runtime::async::SendStatus::Sent);
        }
        return q;
      },
      [](MeteredQueue& q) {
        // Even past its limits, the queue must still accept the item; metering marks the gauge
        // rather than refusing the send.
        ASSERT_EQ(q.sender.send(int{50}), runtime::async::SendStatus::Sent);
      },
      [](const MeteredQueue& q) {
        const auto load = q.receiver.load();
        return std::to_string(load.items) + " items weighing " + std::to_string(load.weight) +
               (q.gauge->any_over() ? ", over" : "");
      },
      [](MeteredQueue& q) {
        EXPECT_TRUE(q.gauge->any_over());
        // The items must come out in the order sent, with 50 last.
        for (int expected : {1, 2, 3, 4, 50}) {
          auto next = q.receiver.try_receive();
          ASSERT_EQ(next.status, runtime::async::ReceiveStatus::Item);
          EXPECT_EQ(*next.item, expected);
        }
        // After the queue is drained, the gauge must no longer be over, so receiving lowers what
        // sending raised.
        EXPECT_FALSE(q.gauge->any_over());
      }));
}

// ---- the client session ----

// A client session over the in-memory transport, with a DEADLINE reserved for operation 7 (frame
// 7) and one operation (1, frame 1) live; the scripted server keeps what it reads.
struct ClientWithDeadline {
  ClientWithDeadline() {
    auto [near, far] = MemoryTransport::make_pair();
    peer = std::make_unique<ScriptedPeer>(ctx, std::move(far));
    client = runtime::QorvClient::from_boxed_transport(std::move(near));
    // The scripted server answers only the hello and the open. Any other frame gets nullopt and is
    // kept for expect() to read.
    peer->set_responder(
        [](const runtime::RuntimePacket& f) -> std::optional<std::vector<runtime::RuntimePacket>> {
          if (f.header.message_type == MessageType::ClientHello) {
            ServerHelloAckMetadata ack;
            ack.selected_version = 1;
            ack.accepted_profile_bitmap = 3;
            ack.max_in_flight = 8;
            return std::vector{make_frame(MessageType::ServerHelloAck, to_bytes(ack))};
          }
          if (f.header.message_type == MessageType::SessionOpen) {
            SessionOpenAckMetadata ack;
            ack.session_id = 1;
            ack.profile_id = 2;
            ack.session_priority_class = 1;
            ack.schema_id = 0x1001;
            ack.schema_version = 3;
            ack.max_in_flight = 4;
            return std::vector{make_frame(MessageType::SessionOpenAck, to_bytes(ack), {}, 1)};
          }
          return std::nullopt;
        });
    auto opened = ctx.run(client->open_session_with({}));
    // If the open fails, the session stays default-constructed. The row checks HasFailure right
    // after construction and stops.
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return;
    }
    session = std::move(*opened);
    SchedulingMetadata deadline;
    deadline.operation_id = 7;
    // The deadline is ten minutes after the current time, so it cannot pass while the row runs.
    deadline.deadline_unix_ms = runtime::current_unix_ms() + 600'000;
    // The DEADLINE for operation 7 goes out on frame 7 before operation 7 is submitted, which
    // leaves a pre-submit reservation in the session.
    EXPECT_TRUE(ctx.run(session.send_runtime_frame(to_bytes(deadline), 7,
                                                   to_u8(MessageType::Deadline)))
                    .has_value());
    // Operation 1 is submitted on frame 1, so the peer reads it before the step's own submit.
    EXPECT_TRUE(ctx.run(session.submit(submit_record(1), {1}, 1, 0, 0, 0)).has_value());
  }
  ~ClientWithDeadline() {
    // The session, the client and the peer are released in that order, while ctx, declared first,
    // still exists.
    session = runtime::QorvClientSession();
    client.reset();
    peer.reset();
  }

  template <class Record>
  static Bytes to_bytes(const Record& record) {
    // This dereferences the encoding without a check, so it assumes the record encodes.
    auto bytes = record.to_bytes();
    return Bytes(bytes->begin(), bytes->end());
  }
  static FrameSubmitMetadata submit_record(std::uint64_t operation_id) {
    FrameSubmitMetadata record;
    record.operation_id = operation_id;
    return record;
  }

  // Runs the session's submit of operation 7 on this thread (so that the armed allocations are
  // the submit's own), until it ends.
  runtime::Result<void> submit_on_this_thread() {
    boost::asio::io_context here;
    auto done = boost::asio::co_spawn(
        here, session.submit(submit_record(7), {1, 2, 3}, 7, 0, 0, 0), boost::asio::use_future);
    here.run();
    return done.get();
  }

  TwoThreadContext ctx;
  std::unique_ptr<ScriptedPeer> peer;
  std::shared_ptr<runtime::QorvClient> client;
  runtime::QorvClientSession session;
};

// Every table of the session a submit may change.
std::string describe(const runtime::QorvClientSession& s) {
  using Access = runtime::QorvClientSessionTestAccess;
  std::ostringstream out;
  // The next frame id, the live bindings, the used operation ids with their run count, the highest
  // submitted id and the reservations make up the whole snapshot compared after a refusal.
  out << "next frame " << Access::next_frame_id(s) << ", live:";
  for (const auto& binding : s.operation_frames().bindings()) {
    out << ' ' << binding.operation_id << "->" << binding.frame_id;
  }
  out << ", used ids " << Access::used_operation_ids(s).size() << " in "
      << Access::used_operation_ids(s).range_count() << " runs, highest "
      << Access::highest_submitted_operation_id(s) << ", reservations "
      << describe(Access::pre_submit_deadlines(s));
  return out.str();
}

// A session's live operations 1..8 (operation n on frame 10 + n), operations 1..n ended locally.
struct LocalEnds {
  runtime::QorvClientSession session;
};

// Each end prints as operation/state, followed by the event count and the live count. A state
// without its event, or the reverse, shows up as unequal counts.
std::string describe_local_ends(const runtime::QorvClientSession& s) {
  using Access = runtime::QorvClientSessionTestAccess;
  std::ostringstream out;
  out << "ends:";
  for (const auto& [operation_id, state] : Access::local_terminal_states(s)) {
    out << ' ' << operation_id << '/' << static_cast<int>(state);
  }
  out << ", events " << Access::local_lifecycle(s).size() << ", live " << s.operation_frames().size();
  return out.str();
}

void add_client_rows(std::vector<RefusalRow>& rows) {
  using Access = runtime::QorvClientSessionTestAccess;
  // A cancel's local end: its state and its lifecycle event, both or neither, whatever room the
  // queue of events already uses.
  rows.push_back(for_each_size("client_local_operation_end", 0, 8, [](std::size_t ended) {
    return refusal_row(
        "end",
        [ended] {
          LocalEnds start;
          for (std::uint64_t id = 1; id <= 8; ++id) {
            // Frames are bound directly through the test access, operation n on frame 10+n, with
            // no submit frames sent.
            Access::operation_frames(start.session).bind(id, static_cast<std::uint32_t>(10 + id));
          }
          for (std::uint64_t id = 1; id <= ended; ++id) {
            EXPECT_TRUE(start.session.complete_local_operation(id, OperationState::Cancelled));
          }
          return start;
        },
        [](LocalEnds& l) {
          // Operation 8 stays live in setup for every fill, so the step always ends a live
          // operation.
          ASSERT_TRUE(l.session.complete_local_operation(8, OperationState::Cancelled));
        },
        [](const LocalEnds& l) { return describe_local_ends(l.session); },
        [ended](LocalEnds& l) {
          // State and event must both have been added, making one more of each than the setup
          // ended.
          EXPECT_EQ(Access::local_terminal_states(l.session).size(), ended + 1);
          EXPECT_EQ(Access::local_lifecycle(l.session).size(), ended + 1);
        });
  }));
  rows.push_back(RefusalRow{"client_submit_with_deadline", [] {
                              for (std::size_t allowed = 0; allowed < kMostAllocationsPerStep;
                                   ++allowed) {
                                // Each count gets a new client and server pair, so a refused run
                                // leaves nothing behind for the next count.
                                ClientWithDeadline c;
                                if (::testing::Test::HasFailure()) return;
                                // This snapshot is taken before arming, so any setup allocations
                                // are not counted against the step.
                                const std::string before = describe(c.session);
                                bool threw = false;
                                bool refused = false;
                                runtime::Result<void> submitted;
                                {
                                  FailingAllocations armed(allowed);
                                  try {
                                    submitted = c.submit_on_this_thread();
                                  } catch (const std::bad_alloc&) {
                                    threw = true;
                                  }
                                  refused = armed.refused();
                                }
                                if (!refused) {
                                  EXPECT_FALSE(threw);
                                  EXPECT_TRUE(submitted.has_value());
                                  // The peer must have read the DEADLINE, then operation 1's
                                  // submit on frame 1, then operation 7's submit on frame 7, in
                                  // that order.
                                  c.peer->expect(MessageType::Deadline);
                                  EXPECT_EQ(c.peer->expect(MessageType::FrameSubmit).header.frame_id,
                                            1u);
                                  EXPECT_EQ(c.peer->expect(MessageType::FrameSubmit).header.frame_id,
                                            7u);
                                  // A submit that ran through uses up operation 7's reservation.
                                  EXPECT_TRUE(runtime::QorvClientSessionTestAccess::
                                                  pre_submit_deadlines(c.session)
                                                      .empty());
                                  return;
                                }
                                // A run refused after its frame was handed over has submitted.
                                if (!threw && submitted) continue;
                                // Any other refused run must leave every table of the session as
                                // it was before the submit.
                                EXPECT_EQ(describe(c.session), before) << "allocation " << allowed;
                                if (::testing::Test::HasFailure()) return;
                              }
                              ADD_FAILURE() << "the step never ran through";
                            }});
}

}  // namespace

std::vector<RefusalRow> runtime_refusal_rows() {
  std::vector<RefusalRow> rows;
  // Every adder appends to the same vector, so rows come out grouped by component in this order.
  add_reader_rows(rows);
  add_reservation_rows(rows);
  add_connection_rows(rows);
  add_registration_rows(rows);
  add_index_rows(rows);
  add_queue_rows(rows);
  add_client_rows(rows);
  return rows;
}

}  // namespace qorv::test
