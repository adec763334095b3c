// The runtime steps of the refusal table (see refusal_table.hpp).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/control.hpp"
#include "core/handshake.hpp"
#include "core/submit.hpp"
#include "ffi_faults/refusal_table.hpp"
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
  Bytes metadata(32);
  for (std::size_t i = 0; i < metadata.size(); ++i) metadata[i] = static_cast<std::uint8_t>(i + 1);
  Bytes body(total - 40 - metadata.size());
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return frame_bytes(MessageType::ResultPush, metadata, body, 1, 9);
}

constexpr std::size_t kLargeFrame = 100 * 1024;
constexpr std::size_t kFirstPiece = 10 * 1024;
constexpr std::uint64_t kFrameLimit = 1 << 20;

// Every count the reader keeps about the bytes it holds.
std::string describe(const runtime::StreamPacketReader& reader) {
  std::ostringstream out;
  out << "expected " << (reader.expected_len() ? std::to_string(*reader.expected_len()) : "none")
      << ", buffered " << reader.buffered() << ", consumed " << reader.consumed() << ", pending "
      << reader.pending_size() << ", reserved " << reader.reserved();
  return out.str();
}

// A reader fed some of `frame`, and the frame the step cut, if any.
struct FedReader {
  Bytes frame;
  runtime::StreamPacketReader reader;
  std::optional<runtime::RuntimePacket> taken;
};

// The step that cuts the next frame.
void take_next(FedReader& fed) {
  auto next = fed.reader.next_packet(kFrameLimit);
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->has_value());
  fed.taken = std::move(**next);
}

// The frame the reader cuts next must be `frame`, whole.
void expect_frame(runtime::StreamPacketReader& reader, const Bytes& frame) {
  auto next = reader.next_packet(kFrameLimit);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  ASSERT_TRUE(next->has_value()) << describe(reader);
  EXPECT_EQ((*next)->to_bytes().value(), frame);
  EXPECT_TRUE(reader.empty());
}

void add_reader_rows(std::vector<RefusalRow>& rows) {
  // A large frame whose first bytes are buffered: accepting its header moves them into the body
  // gathered apart, in segments.
  rows.push_back(refusal_row(
      "stream_reader_accept_header",
      [] {
        FedReader fed{frame_of(kLargeFrame), {}, {}};
        fed.reader.append(std::span(fed.frame).first(kFirstPiece));
        return fed;
      },
      [](FedReader& fed) { ASSERT_TRUE(fed.reader.accept_header(kFrameLimit).has_value()); },
      [](const FedReader& fed) { return describe(fed.reader); },
      [](FedReader& fed) {
        EXPECT_EQ(fed.reader.expected_len(), kLargeFrame);
        EXPECT_EQ(fed.reader.buffered(), kFirstPiece);
        fed.reader.append(std::span(fed.frame).subspan(kFirstPiece));
        expect_frame(fed.reader, fed.frame);
      }));
  // The same frame with all of its body gathered: the step cuts it.
  rows.push_back(refusal_row(
      "stream_reader_take_gathered_frame",
      [] {
        FedReader fed{frame_of(kLargeFrame), {}, {}};
        fed.reader.append(std::span(fed.frame).first(kFirstPiece));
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
        fed.reader.append(fed.frame);
        fed.reader.append(std::span(fed.frame).first(50));
        return fed;
      },
      take_next, [](const FedReader& fed) { return describe(fed.reader); },
      [](FedReader& fed) {
        ASSERT_TRUE(fed.taken.has_value());
        EXPECT_EQ(fed.taken->to_bytes().value(), fed.frame);
        EXPECT_EQ(fed.reader.buffered(), 50u);
        fed.reader.append(std::span(fed.frame).subspan(50));
        expect_frame(fed.reader, fed.frame);
      }));
}

// ---- pre-submit reservations ----

constexpr std::uint64_t kNow = 1'000'000;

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
  for (const auto& [operation_id, reservation] : reservations.by_operation()) {
    out << ' ' << operation_id << "->" << reservation.frame_id << '@'
        << reservation.deadline.deadline_unix_ms;
  }
  out << " by frame:";
  for (const auto& [frame_id, operation_id] : reservations.by_frame()) {
    out << ' ' << frame_id << "->" << operation_id;
  }
  return out.str();
}

void add_reservation_rows(std::vector<RefusalRow>& rows) {
  rows.push_back(refusal_row(
      "pre_submit_reserve",
      [] {
        runtime::PreSubmitDeadlineReservations reservations(4);
        EXPECT_TRUE(reservations.reserve(10, deadline_for(1), kNow).has_value());
        return reservations;
      },
      [](runtime::PreSubmitDeadlineReservations& reservations) {
        ASSERT_TRUE(reservations.reserve(20, deadline_for(2), kNow).has_value());
      },
      [](const runtime::PreSubmitDeadlineReservations& reservations) {
        return describe(reservations);
      },
      [](runtime::PreSubmitDeadlineReservations& reservations) {
        EXPECT_EQ(describe(reservations),
                  "by operation: 1->10@1060000 2->20@1060000 by frame: 10->1 20->2");
      }));
}

}  // namespace

std::vector<RefusalRow> runtime_refusal_rows() {
  std::vector<RefusalRow> rows;
  add_reader_rows(rows);
  add_reservation_rows(rows);
  return rows;
}

}  // namespace qorv::test
