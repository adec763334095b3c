// Shared fixture for the QUIC transport tests: an io_context run by two threads (as in
// production), a listener on loopback with a run-time certificate, relays to put in front of it,
// and frame helpers.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "quic/quic.hpp"
#include "support/certificates.hpp"
#include "support/time_scale.hpp"
#include "support/udp_relay.hpp"

namespace qorv::quic::testing {

namespace asio = boost::asio;
using runtime::RuntimePacket;
using runtime::Task;

inline RuntimePacket make_frame(std::size_t meta_len, std::size_t body_len,
                                std::uint32_t frame_id = 1) {
  runtime::Bytes meta(meta_len);
  runtime::Bytes body(body_len);
  for (std::size_t i = 0; i < meta_len; ++i) meta[i] = static_cast<std::uint8_t>(i * 7 + frame_id);
  for (std::size_t i = 0; i < body_len; ++i) body[i] = static_cast<std::uint8_t>(i * 13 + frame_id);
  return *RuntimePacket::make(CommonHeader::for_message(MessageType::FrameSubmit, 1, frame_id),
                              std::move(meta), std::move(body));
}

inline SecretBytes secret(const std::vector<std::uint8_t>& bytes) {
  return SecretBytes(bytes.begin(), bytes.end());
}

class QuicFixture : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kMax = 1u << 20;
  // Sanitizers slow the run time several-fold, more on a busy machine: a handshake can then
  // outlast the short time-out below (the server drops it while the client, done first, carries
  // on, and an accept waits for good), bulk transfers the run limit, and a starved process the
  // default idle time-out. The time-outs and the run limit are stretched by this factor.
  static inline const int kSlowdown = test::time_scale();

  asio::io_context ioc_;
  std::vector<std::unique_ptr<test::UdpRelay>> relays_;
  // Stretched like the run limit: a starved test process must not look like a vanished peer.
  std::chrono::milliseconds idle_timeout_{5000 * kSlowdown};
  std::chrono::milliseconds handshake_timeout_{3000};
  std::uint64_t receive_window_ = QuicTuning{}.receive_window;

  asio::any_io_executor ex() { return ioc_.get_executor(); }

  QuicTuning tuning() {
    QuicTuning t;
    t.idle_timeout = idle_timeout_;
    t.handshake_timeout = handshake_timeout_ * kSlowdown;
    t.receive_window = receive_window_;
    return t;
  }

  std::unique_ptr<QuicFramedListener> listen(std::uint32_t max = kMax,
                                             const std::string& host = "127.0.0.1") {
    const auto& pki = test::shared_test_pki();
    auto config = QuicServerEndpointConfig::with_single_certificate(
        SocketAddress{asio::ip::make_address(host), 0}, pki.leaf.certificate_der,
        secret(pki.leaf.key.pkcs8_der));
    auto listener = QuicFramedListener::bind_with_limits(ex(), config, max, tuning());
    EXPECT_TRUE(listener.has_value()) << (listener ? "" : listener.error().message());
    return listener ? std::move(*listener) : nullptr;
  }

  Task<Result<std::unique_ptr<QuicTransport>>> connect(
      const QuicFramedListener& listener, std::uint32_t max = kMax, std::string name = "localhost",
      std::optional<std::vector<std::uint8_t>> root = {}) {
    auto addr = *listener.local_addr();
    auto op = connect_to(addr, max, std::move(name), std::move(root));
    co_return co_await std::move(op);
  }

  Task<Result<std::unique_ptr<QuicTransport>>> connect_to(
      SocketAddress addr, std::uint32_t max = kMax, std::string name = "localhost",
      std::optional<std::vector<std::uint8_t>> root = {}) {
    const auto& pki = test::shared_test_pki();
    auto config = QuicClientEndpointConfig::with_root_certificate(
        SocketAddress{
            addr.ip.is_v4() ? asio::ip::make_address("0.0.0.0") : asio::ip::make_address("::"), 0},
        std::move(name), root ? *root : pki.ca.certificate_der);
    co_return co_await QuicTransport::connect_with_limits(ex(), std::move(config), addr, max,
                                                          tuning());
  }

  // A client and the server side of its connection, as the listener accepted it.
  struct Pair {
    std::unique_ptr<QuicTransport> client;
    std::unique_ptr<runtime::FramedTransport> server;
  };

  // Connects a client (to `via` when given, e.g. a relay, else straight to the listener), writes
  // `first` from it, only then accepts on `listener`, and checks that the server reads `first`
  // back. Each failing step adds a test failure and yields nullopt.
  Task<std::optional<Pair>> connect_and_deliver(QuicFramedListener& listener, RuntimePacket first,
                                                std::uint32_t max = kMax,
                                                std::optional<SocketAddress> via = {}) {
    // Kept out of the co_await expression, as in connect(): built inside it, the address came
    // out corrupted under g++ 12.
    const SocketAddress addr = via ? *via : *listener.local_addr();
    auto client = co_await connect_to(addr, max);
    if (!succeeded(client)) co_return std::nullopt;
    auto w = co_await (*client)->write_packet(first);
    if (!succeeded(w)) co_return std::nullopt;
    auto server = co_await listener.accept();
    if (!succeeded(server)) co_return std::nullopt;
    auto got = co_await (*server)->read_packet();
    if (!succeeded(got)) co_return std::nullopt;
    EXPECT_EQ(*got, first);
    co_return Pair{std::move(*client), std::move(*server)};
  }

  // A relay in front of `listener`, started (with `filter`, when given, set first). The fixture
  // owns it; stop it to end its forwarding.
  test::UdpRelay& add_relay(const QuicFramedListener& listener, std::uint64_t seed = 1,
                            test::UdpRelay::Filter filter = {}) {
    relays_.push_back(
        std::make_unique<test::UdpRelay>(ex(), to_udp_endpoint(*listener.local_addr()), seed));
    if (filter) relays_.back()->set_filter(std::move(filter));
    relays_.back()->start();
    return *relays_.back();
  }

  // connect_and_deliver through `relay`.
  Task<std::optional<Pair>> connect_via(QuicFramedListener& listener, const test::UdpRelay& relay,
                                        RuntimePacket first, std::uint32_t max = kMax) {
    const SocketAddress via = to_socket_address(relay.address());
    auto op = connect_and_deliver(listener, std::move(first), max, via);
    co_return co_await std::move(op);
  }

  // Writes `frame` on `from`, reads the next frame on `to` and expects it equal to `frame`. False
  // (with a test failure) when the write or the read fails.
  static Task<bool> deliver(runtime::FramedTransport& from, runtime::FramedTransport& to,
                            const RuntimePacket& frame) {
    auto w = co_await from.write_packet(frame);
    if (!succeeded(w)) co_return false;
    auto got = co_await to.read_packet();
    if (!succeeded(got)) co_return false;
    EXPECT_EQ(*got, frame);
    co_return true;
  }

  // Writes the frames `make(0)` .. `make(count - 1)` on `from` while reading as many on `to`, and
  // checks that each arrives intact and in order. False (with a test failure naming the first
  // broken frame) when a write or a read fails or a frame differs.
  static Task<bool> deliver_all(runtime::FramedTransport& from, runtime::FramedTransport& to,
                                std::uint32_t count,
                                std::function<RuntimePacket(std::uint32_t)> make) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto writer = [&]() -> Task<bool> {
      for (std::uint32_t i = 0; i < count; ++i) {
        auto w = co_await from.write_packet(make(i));
        if (!w) {
          ADD_FAILURE() << "write " << i << ": " << w.error().message();
          co_return false;
        }
      }
      co_return true;
    };
    auto reader = [&]() -> Task<bool> {
      for (std::uint32_t i = 0; i < count; ++i) {
        auto got = co_await to.read_packet();
        if (!got) {
          ADD_FAILURE() << "read " << i << ": " << got.error().message();
          co_return false;
        }
        if (!(*got == make(i))) {
          ADD_FAILURE() << "frame " << i << " arrived damaged or out of order";
          co_return false;
        }
      }
      co_return true;
    };
    auto [written, read] = co_await (writer() && reader());
    co_return written&& read;
  }

  // Connects a client and accepts its connection before either side writes anything.
  Task<std::optional<Pair>> connect_and_accept(QuicFramedListener& listener) {
    auto client = co_await connect(listener);
    if (!succeeded(client)) co_return std::nullopt;
    auto server = co_await listener.accept();
    if (!succeeded(server)) co_return std::nullopt;
    co_return Pair{std::move(*client), std::move(*server)};
  }

  // The check of QUIC_CO_ASSERT_OK for helpers that return a value.
  template <typename R>
  static bool succeeded(const R& r) {
    if (!r) ADD_FAILURE() << "unexpected error: " << r.error().message();
    return static_cast<bool>(r);
  }

  // Runs `body` on the io_context with two threads until it and every connection it left behind
  // have finished. Fails the test if that takes longer than `limit` (stretched by kSlowdown; the
  // limit only catches hangs).
  void run(std::function<Task<void>()> body,
           std::chrono::seconds limit = std::chrono::seconds(30)) {
    limit *= kSlowdown;
    std::exception_ptr error;
    std::mutex mu;
    std::condition_variable cv;
    bool body_done = false;
    bool all_done = false;
    asio::co_spawn(ioc_, std::move(body), [&](std::exception_ptr e) {
      std::lock_guard lock(mu);
      error = e;
      body_done = true;
    });
    std::thread watchdog([&] {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, limit, [&] { return all_done; })) ioc_.stop();
    });
    std::thread second([&] { ioc_.run(); });
    ioc_.run();
    second.join();
    {
      std::lock_guard lock(mu);
      all_done = true;
    }
    cv.notify_all();
    watchdog.join();
    std::lock_guard lock(mu);
    ASSERT_TRUE(body_done) << "test body did not finish in time";
    if (error) std::rethrow_exception(error);
  }
};

// Awaits `r` and fails the test (returning from the coroutine) when it holds an error.
#define QUIC_CO_ASSERT_OK(r)                                          \
  do {                                                                \
    if (!(r)) {                                                       \
      ADD_FAILURE() << "unexpected error: " << (r).error().message(); \
      co_return;                                                      \
    }                                                                 \
  } while (0)

// ASSERT_* cannot return from a coroutine: fail and co_return instead.
#define QUIC_CO_ASSERT(cond)                          \
  do {                                                \
    if (!(cond)) {                                    \
      ADD_FAILURE() << "assertion failed: " << #cond; \
      co_return;                                      \
    }                                                 \
  } while (0)

// QUIC_CO_ASSERT for a case of a table, named in the failure.
#define CASE_CO_ASSERT(cond, what)                                \
  do {                                                            \
    if (!(cond)) {                                                \
      ADD_FAILURE() << (what) << ": assertion failed: " << #cond; \
      co_return;                                                  \
    }                                                             \
  } while (0)

}  // namespace qorv::quic::testing
