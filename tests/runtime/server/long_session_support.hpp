// A long session between the real client and the real server over the in-memory transport: the
// two roles opened with chosen settings, the ways honest clients number their operations and
// frames, and one round of four operations submitted, taken and answered.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/client/client.hpp"
#include "runtime/client/client_session.hpp"
#include "runtime/server/server_test_support.hpp"

namespace qorv::test::server {

using runtime::QorvClientSession;
using runtime::QorvServer;
using runtime::QorvServerConfig;
using runtime::QorvServerEvent;
using runtime::QorvServerOperation;
using runtime::QorvServerSession;
using runtime::Result;
using runtime::RuntimeError;
using runtime::Task;

// A session the real client opened and the real server accepted, over an in-memory transport.
// Members are destroyed sessions first, then the roles.
struct OpenedPair {
  std::shared_ptr<QorvServer> server;
  std::shared_ptr<runtime::QorvClient> client;
  QorvClientSession client_session;
  QorvServerSession server_session;
};

// Opens a session with the given settings (by default both roles' own: in-flight limit 4, the
// default bounds on the server's ended history and the client's used ids).
inline void open_pair(TwoThreadContext& ctx, OpenedPair& pair,
                      const runtime::QorvClientConfig& client_config = {},
                      const QorvServerConfig& server_config = {}) {
  auto listener = std::make_unique<TestListener>();
  auto feed = listener->control();
  pair.server = QorvServer::from_boxed_listener(std::move(listener), server_config);
  auto [near, far] = MemoryTransport::make_pair();
  ASSERT_EQ(feed->feed.send(std::unique_ptr<runtime::FramedTransport>(std::move(near))),
            runtime::async::SendStatus::Sent);
  auto server = pair.server;
  auto accepting = ctx.spawn([server] { return server->accept(); });
  pair.client = runtime::QorvClient::from_boxed_transport(std::move(far));
  auto opened = ctx.run(pair.client->open_session_with(client_config));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto accepted = TwoThreadContext::wait(std::move(accepting));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  pair.client_session = std::move(*opened);
  pair.server_session = std::move(*accepted);
}

// How a client numbers its operations and frames, and how the server's host answers them.
struct IdPattern {
  const char* name;
  std::uint64_t (*operation)(std::uint64_t k);  // the k-th operation's id
  std::uint32_t (*frame)(std::uint64_t k);      // the frame id of its FRAME_SUBMIT
  bool drop_odd;  // every other operation is answered with RESULT_DROP_REASON, not RESULT_PUSH
};

inline void PrintTo(const IdPattern& ids, std::ostream* out) { *out << ids.name; }

constexpr std::size_t kInFlight = 4;
inline const Bytes kAnswerBody = {4, 2};
// The order in which the host answers the four operations of a round.
inline const std::vector<std::size_t> kAnswerOrder = {2, 0, 3, 1};

inline std::string failure(std::string_view step, std::uint64_t k, const RuntimeError& error) {
  return std::string(step) + " of operation " + std::to_string(k) + ": " + error.message();
}

// One round: the client submits operations first .. first+3, the server's host takes the four
// FRAME_SUBMITs and answers them in another order than they came, and the client reads the four
// answers. What went wrong, or nothing.
inline Task<std::optional<std::string>> exchange_round(QorvClientSession& client,
                                                       QorvServerSession& server,
                                                       const IdPattern& ids, std::uint64_t first) {
  for (std::uint64_t k = first; k < first + kInFlight; ++k) {
    FrameSubmitMetadata work;
    work.operation_id = ids.operation(k);
    auto sent = co_await client.submit(work, Bytes(1, 7), ids.frame(k), 0, 0, 0);
    if (!sent) co_return failure("client submit", k, sent.error());
  }

  std::vector<std::shared_ptr<const QorvServerOperation>> taken;
  while (taken.size() < kInFlight) {
    const std::uint64_t k = first + taken.size();
    auto event = co_await server.await_event();
    if (!event) co_return failure("server read of the FRAME_SUBMIT", k, event.error());
    // The lifecycle events of the previous round's answers come first.
    if (std::holds_alternative<QorvServerEvent::Lifecycle>(event->value)) continue;
    auto* submitted = std::get_if<QorvServerEvent::Operation>(&event->value);
    if (!submitted) co_return std::string("server yielded a frame other than FRAME_SUBMIT");
    if (submitted->operation_id != ids.operation(k) || submitted->frame_id != ids.frame(k)) {
      co_return "server took operation " + std::to_string(submitted->operation_id) + " on frame " +
          std::to_string(submitted->frame_id) + " for operation " + std::to_string(k);
    }
    taken.push_back(QorvServerOperation::from_event(std::move(*submitted)));
  }

  for (const std::size_t i : kAnswerOrder) {
    const std::uint64_t k = first + i;
    const QorvServerOperation& op = *taken[i];
    Result<void> answered;
    if (ids.drop_odd && k % 2 == 1) {
      ResultDropReasonMetadata drop;
      drop.operation_id = op.operation_id();
      drop.drop_reason_code = 3;
      answered = co_await op.send_result_drop(server, drop, {});
    } else {
      answered = co_await op.send_result(server, ResultPushMetadata{}, kAnswerBody);
    }
    if (!answered) co_return failure("server answer", k, answered.error());
  }

  std::vector<bool> seen(kInFlight, false);
  for (std::size_t n = 0; n < kInFlight; ++n) {
    auto event = co_await client.await_client_event_packet();
    if (!event) co_return failure("client read of an answer", first + n, event.error());
    const auto* answer = event->runtime_event();
    if (!answer) co_return std::string("client yielded a local lifecycle event");
    std::size_t i = 0;
    while (i < kInFlight && (seen[i] || ids.frame(first + i) != answer->context.frame_id)) ++i;
    if (i == kInFlight) {
      co_return "client read an answer on frame " + std::to_string(answer->context.frame_id) +
          ", which names no operation of this round that is still unanswered";
    }
    seen[i] = true;
    const MessageType kind = ids.drop_odd && (first + i) % 2 == 1 ? MessageType::ResultDropReason
                                                                  : MessageType::ResultPush;
    if (answer->context.message_type != to_u8(kind)) {
      co_return "client read message type " + std::to_string(answer->context.message_type) +
          " for operation " + std::to_string(first + i);
    }
  }
  if (!client.operation_frames().empty())
    co_return std::string("client still holds a live operation");
  co_return std::nullopt;
}

// Operations per row: enough to pass every point where a bound that refused submits stopped
// honest sessions (about 2,000 and 4,000 operations) and to keep the scattered row forgetting
// for a while. QORV_TEST_OPERATIONS sets another count (the rows' figures are reported for
// 100,000); each row is a test of its own, so the rows run side by side.
inline std::uint64_t operations_per_row() {
  if (const char* set = std::getenv("QORV_TEST_OPERATIONS")) {
    const std::uint64_t n = std::strtoull(set, nullptr, 10);
    if (n >= kInFlight) return n - n % kInFlight;
  }
  return 6'000;
}

// How honest clients number their operations and frames. The client numbers frames upward (it
// refuses a frame id that moves backward), so the scattered pattern scatters the operation ids and
// lets the frame ids rise by uneven steps.
inline const IdPattern kRising = {"rising", [](std::uint64_t k) { return k + 1; },
                                  [](std::uint64_t k) { return static_cast<std::uint32_t>(k + 1); },
                                  false};
inline const IdPattern kFrameIdsByTwo = {
    "frame_ids_by_two", [](std::uint64_t k) { return k + 1; },
    [](std::uint64_t k) { return static_cast<std::uint32_t>(2 * k + 1); }, false};
inline const IdPattern kEveryOtherDropped = {
    "every_other_dropped", [](std::uint64_t k) { return k + 1; },
    [](std::uint64_t k) { return static_cast<std::uint32_t>(k + 1); }, true};
inline const IdPattern kOperationIdsByEight = {
    "operation_ids_by_eight", [](std::uint64_t k) { return 8 * k + 3; },
    [](std::uint64_t k) { return static_cast<std::uint32_t>(k + 1); }, false};
// Distinct: k times a multiplier that is no multiple of the prime, for k below the prime.
inline const IdPattern kScattered = {
    "scattered", [](std::uint64_t k) { return (k * 2'654'435'761u) % 1'000'000'007u + 1; },
    [](std::uint64_t k) { return static_cast<std::uint32_t>(k * 1000 + (k * 7919) % 997 + 1); },
    false};

// A row's name: the pattern's.
inline std::string pattern_name(const testing::TestParamInfo<IdPattern>& row) {
  return std::string(row.param.name);
}

}  // namespace qorv::test::server
