// The connection driver over real QUIC connections: the driver runs on the connection's strand,
// hands writes to the connection while its QUIC read stays pending and abandons the read for the
// other commands, so these tests pin that no frame is lost or reordered when that happens
// thousands of times, on two threads.
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime's allocator interface (its header is not installed here).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quic_fixture.hpp"
#include "runtime/async/one_shot.hpp"
#include "runtime/multiplex.hpp"

namespace qorv::quic::testing {
namespace {

using runtime::ConnectionSide;
using runtime::MultiplexedConnection;
using runtime::MultiplexedSessionTransport;

RuntimePacket session_frame(MessageType type, std::uint32_t session_id, std::uint32_t frame_id,
                            std::size_t body_len = 24) {
  runtime::Bytes body(body_len, static_cast<std::uint8_t>(frame_id));
  return *RuntimePacket::make(CommonHeader::for_message(type, session_id, frame_id), {},
                              std::move(body));
}

class MultiplexOverQuicTest : public QuicFixture {};

TEST_F(MultiplexOverQuicTest, SessionsPingPongWhileHeldFramesArriveInOrder) {
  constexpr std::uint32_t kRounds = 300;
  run([&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto listener = listen();
    QUIC_CO_ASSERT(listener != nullptr);
    auto [accepted, connected] = co_await (listener->accept() && connect(*listener));
    QUIC_CO_ASSERT_OK(accepted);
    QUIC_CO_ASSERT_OK(connected);
    MultiplexedConnection server(std::move(*accepted), ConnectionSide::Server);
    MultiplexedConnection client(std::move(*connected), ConnectionSide::Client);

    // Open two sessions. The server writes frames for each session right after its
    // acknowledgement, before the client has registered it: the client holds them.
    std::vector<std::unique_ptr<MultiplexedSessionTransport>> client_sessions;
    std::vector<std::unique_ptr<MultiplexedSessionTransport>> server_sessions;
    for (std::uint32_t id : {5u, 6u}) {
      QUIC_CO_ASSERT_OK(
          co_await client.write_packet(session_frame(MessageType::SessionOpen, 0, id)));
      auto open = co_await server.read_control_packet();
      QUIC_CO_ASSERT_OK(open);
      QUIC_CO_ASSERT(open->header.frame_id == id);
      auto server_session = co_await server.register_session(id);
      QUIC_CO_ASSERT_OK(server_session);
      QUIC_CO_ASSERT_OK(
          co_await server.write_packet(session_frame(MessageType::SessionOpenAck, id, 1)));
      for (std::uint32_t f = 2; f <= 4; ++f) {
        QUIC_CO_ASSERT_OK(co_await (*server_session)
                              ->write_packet(session_frame(MessageType::ResultPush, id, f)));
      }
      auto ack = co_await client.read_control_packet();
      QUIC_CO_ASSERT_OK(ack);
      QUIC_CO_ASSERT(ack->header.message_type == MessageType::SessionOpenAck);
      auto client_session = co_await client.register_session(id);
      QUIC_CO_ASSERT_OK(client_session);
      for (std::uint32_t f = 2; f <= 4; ++f) {
        auto held = co_await (*client_session)->read_packet();
        QUIC_CO_ASSERT_OK(held);
        QUIC_CO_ASSERT(held->header.frame_id == f);
      }
      client_sessions.push_back(std::move(*client_session));
      server_sessions.push_back(std::move(*server_session));
    }

    // Both sessions ping-pong at once: every write on either side reaches the connection while
    // that side's QUIC read is pending.
    auto echo = [](MultiplexedSessionTransport& s) -> Task<bool> {
      for (std::uint32_t i = 0; i < kRounds; ++i) {
        auto request = co_await s.read_packet();
        if (!request || request->header.frame_id != 100 + i) co_return false;
        auto reply =
            session_frame(MessageType::ResultPush, s.session_id(), 100 + i, request->body.size());
        if (!co_await s.write_packet(reply)) co_return false;
      }
      co_return true;
    };
    auto ping = [](MultiplexedSessionTransport& s) -> Task<bool> {
      for (std::uint32_t i = 0; i < kRounds; ++i) {
        // Vary the size so some frames span several QUIC packets.
        const std::size_t len = (i % 7 == 0) ? 40000 : 24 + i;
        if (!co_await s.write_packet(
                session_frame(MessageType::FrameSubmit, s.session_id(), 100 + i, len))) {
          co_return false;
        }
        auto reply = co_await s.read_packet();
        if (!reply || reply->header.frame_id != 100 + i || reply->body.size() != len) {
          co_return false;
        }
      }
      co_return true;
    };
    auto [e5, e6, p5, p6] = co_await (echo(*server_sessions[0]) && echo(*server_sessions[1]) &&
                                      ping(*client_sessions[0]) && ping(*client_sessions[1]));
    EXPECT_TRUE(e5 && e6 && p5 && p6);

    // The server closes the connection: the client's sessions learn it on their next read.
    QUIC_CO_ASSERT_OK(co_await server.close());
    auto after = co_await client_sessions[0]->read_packet();
    QUIC_CO_ASSERT(!after.has_value());
    EXPECT_EQ(after.error().kind(), runtime::RuntimeErrorKind::TransportClosed);
  });
}

// 20 MiB frames exceed the transport's 16 MiB send high-water mark, so some writes must wait for
// the peer to grant room. Both ends write at once: were a driver to stop reading while its write
// waits, neither side would return receive credit and both would hang until the idle time-out.
TEST_F(MultiplexOverQuicTest, FramesAboveTheSendWindowStillGoOutWhenBothSidesWriteAtOnce) {
  constexpr std::uint32_t kMaxFrame = 24u << 20;
  constexpr std::size_t kBig = 20u << 20;
  // 120 MiB through ThreadSanitizer on a loaded machine can leave a connection silent for longer
  // than the fixture's short idle time-out. A hang still fails the test: the idle time-out ends
  // both connections well before the run limit.
  idle_timeout_ = std::chrono::seconds(30);
  run(
      [&]() -> Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto listener = listen(kMaxFrame);
        QUIC_CO_ASSERT(listener != nullptr);
        auto [accepted, connected] = co_await (listener->accept() && connect(*listener, kMaxFrame));
        QUIC_CO_ASSERT_OK(accepted);
        QUIC_CO_ASSERT_OK(connected);
        MultiplexedConnection server(std::move(*accepted), ConnectionSide::Server);
        MultiplexedConnection client(std::move(*connected), ConnectionSide::Client);
        auto client_session = co_await client.register_session(9);
        QUIC_CO_ASSERT_OK(client_session);
        auto server_session = co_await server.register_session(9);
        QUIC_CO_ASSERT_OK(server_session);

        auto send_and_receive = [&](MultiplexedSessionTransport& s) -> Task<bool> {
          auto sender = [&]() -> Task<bool> {
            for (std::uint32_t i = 0; i < 3; ++i) {
              const auto frame = session_frame(MessageType::FrameSubmit, 9, i, kBig);
              auto written = co_await s.write_packet(frame);
              if (!written) {
                ADD_FAILURE() << "write " << i << ": " << written.error().message();
                co_return false;
              }
            }
            co_return true;
          };
          auto receiver = [&]() -> Task<bool> {
            for (std::uint32_t i = 0; i < 3; ++i) {
              auto frame = co_await s.read_packet();
              if (!frame) ADD_FAILURE() << "read " << i << ": " << frame.error().message();
              if (frame && frame->header.frame_id != i) {
                ADD_FAILURE() << "read " << i << ": frame " << frame->header.frame_id;
              }
              if (!frame || frame->header.frame_id != i || frame->body.size() != kBig ||
                  frame->body.front() != static_cast<std::uint8_t>(i)) {
                co_return false;
              }
            }
            co_return true;
          };
          auto send_op = sender();
          auto receive_op = receiver();
          auto [sent, received] = co_await (std::move(send_op) && std::move(receive_op));
          co_return sent&& received;
        };
        auto client_op = send_and_receive(**client_session);
        auto server_op = send_and_receive(**server_session);
        auto [client_ok, server_ok] = co_await (std::move(client_op) && std::move(server_op));
        EXPECT_TRUE(client_ok);
        EXPECT_TRUE(server_ok);
        QUIC_CO_ASSERT_OK(co_await server.close());
      },
      std::chrono::seconds(60));
}

// Heap memory in use by this process, in bytes. Not the resident size: under the sanitizers that
// also counts freed memory held back in quarantine, which says nothing about what is kept.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The peer sends far more than a session nobody reads may hold: the driver stops reading, QUIC's
// flow control stops the peer, and the heap stays within a budget; reading the session then resumes
// the stream with nothing lost and in order.
TEST_F(MultiplexOverQuicTest, ASessionNobodyReadsHoldsThePeerBackInsteadOfGrowingMemory) {
  constexpr std::uint32_t kMaxFrame = 2u << 20;
  constexpr std::size_t kFrame = 1u << 20;
  // 256 MiB, four times the budget, keeps the run short on two cores under the sanitizers (a
  // quarter of that under ThreadSanitizer, which is several times slower).
  constexpr std::uint32_t kFrames = test::kBuildSlowdown > 2 ? 64 : 256;
  constexpr std::size_t kBudget = 64u << 20;
  idle_timeout_ = std::chrono::seconds(30);
  run(
      [&]() -> Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto listener = listen(kMaxFrame);
        QUIC_CO_ASSERT(listener != nullptr);
        auto [accepted, connected] = co_await (listener->accept() && connect(*listener, kMaxFrame));
        QUIC_CO_ASSERT_OK(accepted);
        QUIC_CO_ASSERT_OK(connected);
        MultiplexedConnection server(std::move(*accepted), ConnectionSide::Server);
        MultiplexedConnection client(std::move(*connected), ConnectionSide::Client);
        auto client_session = co_await client.register_session(9);
        QUIC_CO_ASSERT_OK(client_session);
        auto server_session = co_await server.register_session(9);
        QUIC_CO_ASSERT_OK(server_session);
        const std::size_t baseline = heap_in_use();

        std::atomic<std::uint32_t> written{0};
        auto sender = [&]() -> Task<bool> {
          for (std::uint32_t i = 0; i < kFrames; ++i) {
            auto sent = co_await (*client_session)
                            ->write_packet(session_frame(MessageType::FrameSubmit, 9, i, kFrame));
            if (!sent) {
              ADD_FAILURE() << "write " << i << ": " << sent.error().message();
              co_return false;
            }
            written.fetch_add(1);
          }
          co_return true;
        };
        // Nobody reads until the sender has made no progress for a second; then the session is
        // read to the end.
        auto reader = [&]() -> Task<bool> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          std::uint32_t seen = written.load();
          for (int quiet = 0; quiet < 10;) {
            timer.expires_after(std::chrono::milliseconds(100));
            co_await timer.async_wait(asio::use_awaitable);
            const std::uint32_t now = written.load();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
          }
          const std::size_t grown = heap_in_use() - std::min(baseline, heap_in_use());
          EXPECT_LT(seen, kFrames) << "the sender was never held back";
          EXPECT_LT(grown, kBudget) << "heap in use grew by " << grown << " bytes";
          ::testing::Test::RecordProperty("heap_growth_while_held_back", std::to_string(grown));
          for (std::uint32_t i = 0; i < kFrames; ++i) {
            auto frame = co_await (*server_session)->read_packet();
            if (!frame || frame->header.frame_id != i || frame->body.size() != kFrame ||
                frame->body.front() != static_cast<std::uint8_t>(i)) {
              ADD_FAILURE() << "read " << i << ": "
                            << (frame ? std::to_string(frame->header.frame_id)
                                      : frame.error().message());
              co_return false;
            }
          }
          co_return true;
        };
        auto send_op = sender();
        auto read_op = reader();
        auto [sent, read] = co_await (std::move(send_op) && std::move(read_op));
        EXPECT_TRUE(sent);
        EXPECT_TRUE(read);
        QUIC_CO_ASSERT_OK(co_await server.close());
      },
      std::chrono::seconds(120));
}

// Frames of 2 and 7 MiB in turn from one session to its peer: the receiver's credit top-ups then
// fall at every offset against its window, and each one must reach the sender.
TEST_F(MultiplexOverQuicTest, AlternatingTwoAndSevenMebibyteFramesAllArrive) {
  constexpr std::uint32_t kMaxFrame = 8u << 20;
  constexpr std::uint32_t kFrames = 10;
  run(
      [&]() -> Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto listener = listen(kMaxFrame);
        QUIC_CO_ASSERT(listener != nullptr);
        auto [accepted, connected] = co_await (listener->accept() && connect(*listener, kMaxFrame));
        QUIC_CO_ASSERT_OK(accepted);
        QUIC_CO_ASSERT_OK(connected);
        MultiplexedConnection server(std::move(*accepted), ConnectionSide::Server);
        MultiplexedConnection client(std::move(*connected), ConnectionSide::Client);
        auto client_session = co_await client.register_session(3);
        QUIC_CO_ASSERT_OK(client_session);
        auto server_session = co_await server.register_session(3);
        QUIC_CO_ASSERT_OK(server_session);
        // The client opens the stream; the server can write only once it has.
        QUIC_CO_ASSERT_OK(co_await (*client_session)
                              ->write_packet(session_frame(MessageType::FrameSubmit, 3, 100)));
        auto request = co_await (*server_session)->read_packet();
        QUIC_CO_ASSERT_OK(request);

        auto size_of = [](std::uint32_t i) -> std::size_t { return (i % 2 == 0 ? 2u : 7u) << 20; };
        auto sender = [&]() -> Task<bool> {
          for (std::uint32_t i = 0; i < kFrames; ++i) {
            auto written =
                co_await (*server_session)
                    ->write_packet(session_frame(MessageType::ResultPush, 3, i, size_of(i)));
            if (!written) {
              ADD_FAILURE() << "write " << i << ": " << written.error().message();
              co_return false;
            }
          }
          co_return true;
        };
        auto receiver = [&]() -> Task<std::uint32_t> {
          std::uint32_t delivered = 0;
          for (std::uint32_t i = 0; i < kFrames; ++i) {
            auto frame = co_await (*client_session)->read_packet();
            if (!frame) {
              ADD_FAILURE() << "read " << i << ": " << frame.error().message();
              break;
            }
            if (frame->header.frame_id != i || frame->body.size() != size_of(i) ||
                frame->body.back() != static_cast<std::uint8_t>(i)) {
              ADD_FAILURE() << "read " << i << ": wrong frame " << frame->header.frame_id;
              break;
            }
            ++delivered;
          }
          co_return delivered;
        };
        auto send_op = sender();
        auto receive_op = receiver();
        auto [sent, delivered] = co_await (std::move(send_op) && std::move(receive_op));
        EXPECT_TRUE(sent);
        EXPECT_EQ(delivered, kFrames);
        QUIC_CO_ASSERT_OK(co_await server.close());
      },
      std::chrono::seconds(90));
}

// A session written from a thread outside the run time (a host's blocking call, which runs its
// coroutine on a loop of its own) while the connection's strand is idle: the caller hands the frame
// to the connection and sends it itself, so the write completes even while every worker of the run
// time is held, and the frame arrives once they go on.
TEST_F(MultiplexOverQuicTest, WriteFromOutsideTheRunTimeNeedsNoWorker) {
  run([&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto listener = listen();
    QUIC_CO_ASSERT(listener != nullptr);
    auto [accepted, connected] = co_await (listener->accept() && connect(*listener));
    QUIC_CO_ASSERT_OK(accepted);
    QUIC_CO_ASSERT_OK(connected);
    MultiplexedConnection server(std::move(*accepted), ConnectionSide::Server);
    MultiplexedConnection client(std::move(*connected), ConnectionSide::Client);
    constexpr std::uint32_t kId = 5;
    QUIC_CO_ASSERT_OK(
        co_await client.write_packet(session_frame(MessageType::SessionOpen, 0, kId)));
    QUIC_CO_ASSERT_OK(co_await server.read_control_packet());
    auto server_session = co_await server.register_session(kId);
    QUIC_CO_ASSERT_OK(server_session);
    QUIC_CO_ASSERT_OK(
        co_await server.write_packet(session_frame(MessageType::SessionOpenAck, kId, 1)));
    QUIC_CO_ASSERT_OK(co_await client.read_control_packet());
    auto client_session = co_await client.register_session(kId);
    QUIC_CO_ASSERT_OK(client_session);
    // Let the connection settle (acknowledgements, the driver's read armed) so its strand is idle.
    asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await settle.async_wait(asio::use_awaitable);

    // Both workers held until the host thread has written.
    std::mutex mu;
    std::condition_variable cv;
    int held = 0;
    bool release = false;
    auto hold = [&] {
      std::unique_lock lock(mu);
      ++held;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    };
    const RuntimePacket frame = session_frame(MessageType::FrameSubmit, kId, 7);
    std::optional<Result<void>> written;
    auto [done, finished] = runtime::async::make_one_shot<bool>();
    std::thread host([&, done = std::move(done)]() mutable {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return held == 2; });
      }
      asio::io_context own(1);
      asio::co_spawn(
          own,
          [&]() -> Task<void> {
            auto op = (*client_session)->write_packet(frame);
            written.emplace(co_await std::move(op));
          },
          asio::detached);
      own.run_for(test::scaled(std::chrono::seconds(5)));
      {
        std::lock_guard lock(mu);
        release = true;
      }
      cv.notify_all();
      done.send(true);
    });
    asio::post(ioc_, hold);
    asio::post(ioc_, hold);
    (void)co_await finished.receive();
    host.join();
    EXPECT_TRUE(written.has_value()) << "the write waited for a worker";
    if (written) QUIC_CO_ASSERT_OK(*written);
    auto got = co_await (*server_session)->read_packet();
    QUIC_CO_ASSERT_OK(got);
    EXPECT_EQ(*got, frame);
    QUIC_CO_ASSERT_OK(co_await client.close());
  });
}

}  // namespace
}  // namespace qorv::quic::testing
