// The path and the peer misbehave: a lossy, reordering, duplicating UDP relay between the roles; a
// quiet connection kept up by keep-alives; a vanished peer found by the idle time-out; a server
// host that stops reading, holding the client's writes back until it reads again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "e2e_fixture.hpp"

namespace qorv::test::e2e {
namespace {

using M = MessageType;

// Bytes that tell their operation and position apart.
Bytes pattern(std::uint64_t op, std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(op * 31 + i * 7);
  return b;
}

// A result for every submit, in order, each echoing its payload's pattern at `answer_size`.
Task<Result<void>> serve_echo(QorvServerSession* s, std::uint64_t count, std::size_t answer_size) {
  for (std::uint64_t expected = 1; expected <= count;) {
    auto event = co_await s->await_event();
    if (!event) co_return unexpected(std::move(event).error());
    auto* submitted = std::get_if<QorvServerEvent::Operation>(&event->value);
    if (submitted == nullptr) continue;
    auto op = QorvServerOperation::from_event(std::move(*submitted));
    if (op->operation_id() != expected) {
      co_return unexpected(RuntimeError::internal("submits out of order"));
    }
    ++expected;
    const Bytes answer = pattern(op->operation_id() + 1000, answer_size);
    auto sent = co_await op->send_result(*s, ResultPushMetadata{}, answer);
    if (!sent) co_return unexpected(std::move(sent).error());
    // The payload arrived intact.
    if (op->event().tail.first() != pattern(op->operation_id(), op->event().tail.first().size())) {
      co_return unexpected(RuntimeError::internal("submit payload corrupted"));
    }
  }
  co_return Result<void>{};
}

// Reads `count` results in order and checks each body.
Task<Result<void>> read_results(QorvClientSession* c, std::uint32_t first, std::uint64_t count,
                                std::size_t answer_size) {
  for (std::uint32_t frame = first; frame < first + count;) {
    auto event = co_await c->await_client_event_packet();
    if (!event) co_return unexpected(std::move(event).error());
    const auto* result = event->runtime_event();
    if (result == nullptr) continue;
    if (result->context.message_type != to_u8(M::ResultPush) || result->context.frame_id != frame) {
      co_return unexpected(RuntimeError::internal("results out of order"));
    }
    if (result->tail.first() != pattern(frame + 1000, answer_size)) {
      co_return unexpected(RuntimeError::internal("result corrupted"));
    }
    ++frame;
  }
  co_return Result<void>{};
}

TEST(LossyPathTest, BulkAndRequestResponseArriveIntactAndInOrder) {
  Hosts hosts(true);
  auto& relay = hosts.add_relay(7);
  UdpRelay::Impairment impairment;
  impairment.loss = 0.05;
  impairment.duplicate = 0.02;
  impairment.reorder = 0.05;
  relay.set_impairment(impairment);
  auto client = hosts.connect();
  ASSERT_TRUE(client);
  auto pair = hosts.open(*client);
  ASSERT_TRUE(pair);
  auto& [c, s] = *pair;

  // Bulk: 64 submits of 24 KiB written back to back, answered with 24 KiB each.
  constexpr std::uint64_t kBulk = 64;
  constexpr std::size_t kSize = 24 * 1024;
  auto serving = hosts.server().spawn(serve_echo(&s, kBulk + 40, kSize));
  for (std::uint32_t op = 1; op <= kBulk; ++op) {
    ASSERT_TRUE(ok(hosts.on_client(c.submit(work(op), pattern(op, kSize), op, 0, 0, 0))));
  }
  ASSERT_TRUE(ok(hosts.on_client(read_results(&c, 1, kBulk, kSize))));

  // Request/response: 40 round trips of one small request each.
  for (std::uint32_t op = kBulk + 1; op <= kBulk + 40; ++op) {
    ASSERT_TRUE(ok(hosts.on_client(c.submit(work(op), pattern(op, 64), op, 0, 0, 0))));
    ASSERT_TRUE(ok(hosts.on_client(read_results(&c, op, 1, kSize))));
  }
  ASSERT_TRUE(ok(TwoThreadContext::wait(std::move(serving), patience())));
  const auto to_server = relay.counters(UdpRelay::Direction::ToServer);
  const auto to_client = relay.counters(UdpRelay::Direction::ToClient);
  // The path really misbehaved.
  EXPECT_GT(to_server.dropped + to_client.dropped, 0u);
  EXPECT_GT(to_server.duplicated + to_client.duplicated, 0u);
  EXPECT_GT(to_server.delayed + to_client.delayed, 0u);
}

quic::QuicTuning short_idle() {
  auto tuning = Hosts::default_tuning();
  tuning.idle_timeout = std::chrono::milliseconds(1000) * kSlowdown;
  return tuning;
}

// No frames for three idle time-outs: keep-alive PINGs hold the connection, and a round trip
// afterwards works.
TEST(IdleTest, AQuietConnectionStaysUp) {
  Hosts hosts(false, short_idle());
  auto client = hosts.connect();
  ASSERT_TRUE(client);
  auto pair = hosts.open(*client);
  ASSERT_TRUE(pair);
  std::this_thread::sleep_for(short_idle().idle_timeout * 3);
  ASSERT_TRUE(ok(hosts.on_client(pair->client.submit(work(1), Bytes{1}, 1, 0, 0, 0))));
  auto handle = take_submit(hosts, pair->server);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(
      ok(hosts.on_server(handle->send_result(pair->server, ResultPushMetadata{}, Bytes{2}))));
  auto result = hosts.on_client(pair->client.await_client_event_packet());
  ASSERT_TRUE(ok(result));
}

// The path is cut without a word: both ends find out by the idle time-out, and their waits fail
// instead of hanging.
TEST(IdleTest, AVanishedPeerIsDetectedByTheIdleTimeout) {
  Hosts hosts(true, short_idle());
  auto& relay = hosts.add_relay();
  auto client = hosts.connect();
  ASSERT_TRUE(client);
  auto pair = hosts.open(*client);
  ASSERT_TRUE(pair);
  relay.cut();
  auto* cs = &pair->client;
  auto* ss = &pair->server;
  auto client_wait = hosts.client().spawn([cs] { return cs->await_client_event_packet(); });
  auto server_wait = hosts.server().spawn([ss] { return ss->await_event(); });
  auto client_end = TwoThreadContext::wait(std::move(client_wait), patience());
  auto server_end = TwoThreadContext::wait(std::move(server_wait), patience());
  ASSERT_FALSE(client_end.has_value());
  ASSERT_FALSE(server_end.has_value());
  EXPECT_NE(client_end.error().message().find("timed out"), std::string::npos)
      << client_end.error().message();
  EXPECT_NE(server_end.error().message().find("timed out"), std::string::npos)
      << server_end.error().message();
}

quic::QuicTuning small_windows() {
  auto tuning = Hosts::default_tuning();
  tuning.receive_window = 1u << 20;
  tuning.send_high_water = 1u << 20;
  return tuning;
}

// The server host stops reading its session: its driver stops reading once the session's queue
// is full, QUIC flow control holds the client back, and the client's writes block. Once the
// server reads again every frame arrives, in order and intact, and the writes finish.
TEST(BackPressureTest, AServerThatStopsReadingBlocksTheClientUntilItReadsAgain) {
  // 32 MiB in 64 KiB submits: far more than the driver's queue limit (8 MiB) and the windows.
  // All of them are live at once, so the session is granted an in-flight limit that fits them.
  constexpr std::uint32_t kFrames = 512;
  runtime::QorvServerConfig config;
  config.max_in_flight = kFrames;
  Hosts hosts(true, small_windows(), std::move(config));
  auto client = hosts.connect();
  ASSERT_TRUE(client);
  runtime::QorvClientConfig open_config;
  open_config.requested_in_flight_limit = kFrames;
  auto pair = hosts.open(*client, std::move(open_config));
  ASSERT_TRUE(pair);
  auto& [c, s] = *pair;

  constexpr std::size_t kSize = 64 * 1024;
  std::atomic<std::uint32_t> written{0};
  auto* cs = &c;
  auto writing = hosts.client().spawn([cs, &written]() -> Task<Result<void>> {
    for (std::uint32_t op = 1; op <= kFrames; ++op) {
      auto w = co_await cs->submit(work(op), pattern(op, kSize), op, 0, 0, 0);
      if (!w) co_return w;
      written.store(op, std::memory_order_relaxed);
    }
    co_return Result<void>{};
  });
  // Wait until the writer stalls: no progress for a second.
  std::uint32_t last = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000) * kSlowdown);
    const std::uint32_t now = written.load(std::memory_order_relaxed);
    if (now == last) break;
    last = now;
  }
  EXPECT_LT(last, kFrames) << "the writes never blocked";
  // What got through is bounded by the queue limit plus the windows and buffers in between.
  EXPECT_LT(std::uint64_t{last} * kSize, 16u << 20);
  EXPECT_GT(std::uint64_t{last} * kSize, 8u << 20);

  // The server reads again: everything arrives in order, and the writer finishes.
  auto* ss = &s;
  auto reading = hosts.server().spawn([ss]() -> Task<Result<void>> {
    for (std::uint64_t expected = 1; expected <= kFrames;) {
      auto event = co_await ss->await_event();
      if (!event) co_return unexpected(std::move(event).error());
      auto* submitted = std::get_if<QorvServerEvent::Operation>(&event->value);
      if (submitted == nullptr) continue;
      if (submitted->operation_id != expected ||
          submitted->event.tail.first() != pattern(expected, kSize)) {
        co_return unexpected(RuntimeError::internal("submit lost, reordered or corrupted"));
      }
      ++expected;
    }
    co_return Result<void>{};
  });
  EXPECT_TRUE(ok(TwoThreadContext::wait(std::move(writing), patience(std::chrono::seconds(60)))));
  EXPECT_TRUE(ok(TwoThreadContext::wait(std::move(reading), patience(std::chrono::seconds(60)))));
}

}  // namespace
}  // namespace qorv::test::e2e
