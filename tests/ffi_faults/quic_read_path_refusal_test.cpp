// Refused allocations in a QUIC endpoint's read path, over loopback. The endpoints' io_contexts are
// run on the test thread, one turn at a time, so that the failing allocator can be armed for
// exactly one turn of one side: from the moment a datagram sits in that side's socket until the
// side has nothing left to do with it (the socket wait's completion and its hand-over to the
// endpoint's strand, the read, the routing tables, the connection's own handling of the
// datagram, whatever it completes and sends, and the next wait). Every allocation of that turn is
// refused in turn, one per run. A refused run may lose the datagram (QUIC sends it again) or end
// the connection it was for with an error both hosts see; it must let no exception out of the
// run loop, leave the endpoint reading, and leave every other connection working. Once their
// clients have gone, the connections of each run end, and nothing is left in the endpoint's
// tables.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ffi_faults/failing_allocator.hpp"
#include "quic/connection.hpp"
#include "quic/quic.hpp"
#include "support/certificates.hpp"
#include "support/quic_datagrams.hpp"
#include "support/time_scale.hpp"

namespace qorv::quic {
namespace {

namespace asio = boost::asio;
using runtime::RuntimePacket;
using runtime::Task;
using test::FailingAllocations;
using test::round_trip;
using test::submit_frame;
using test::version_probe;

constexpr std::uint32_t kMax = 1u << 20;

std::chrono::seconds hang_limit() { return std::chrono::seconds(60) * test::time_scale(); }

asio::ip::udp::endpoint loopback() {
  return asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
}

QuicTuning tuning() {
  QuicTuning t;
  // Nothing ends for want of traffic while the test runs (no keep-alive fires either): a
  // connection that stalls is caught by the hang limit, not turned into a time-out.
  t.idle_timeout = std::chrono::minutes(10);
  t.handshake_timeout = std::chrono::minutes(10);
  return t;
}

// Runs one side's io_context with every ready handler, noting the exceptions its run loop let
// out. `refuse`: the allocation of this thread, counted from here, to refuse.
struct Turn {
  std::size_t ran = 0;  // handlers run
  bool refused = false;
};
Turn run_turn(asio::io_context& context, std::vector<std::string>& escaped,
              std::optional<std::size_t> refuse = std::nullopt) {
  std::optional<FailingAllocations> armed;
  if (refuse) armed.emplace(*refuse);
  Turn turn;
  for (;;) {
    try {
      turn.ran += context.poll();
      break;
    } catch (const std::exception& e) {
      ++turn.ran;
      escaped.emplace_back(e.what());
    }
  }
  turn.refused = armed && armed->refused();
  return turn;
}

// ---------------------------------------------------------------------------------------------
// A lone endpoint, answering probes: the smallest wake-up there is.

TEST(QuicReadPathRefusal, EveryAllocationOfAWakeUpRefusedLeavesTheEndpointReading) {
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  auto endpoint =
      *detail::Endpoint::open(context.get_executor(), loopback(), true, tuning(), nullptr);
  asio::post(endpoint->strand(), [endpoint] { endpoint->start_receiving(); });
  std::vector<std::string> escaped;
  run_turn(context, escaped);
  asio::ip::udp::socket probe(context, loopback());
  probe.non_blocking(true);
  const auto pkt = version_probe();
  // Sends a probe and runs the endpoint's turn (`refuse` as run_turn); whether an answer came.
  auto answered = [&](std::optional<std::size_t> refuse, bool* refused) {
    probe.send_to(asio::buffer(pkt), endpoint->local_endpoint());
    const bool r = run_turn(context, escaped, refuse).refused;
    if (refused != nullptr) *refused = r;
    // The answer may take another turn (a wait queued again after a refusal).
    run_turn(context, escaped);
    bool any = false;
    for (;;) {
      std::vector<std::uint8_t> reply(1500);
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = probe.receive_from(asio::buffer(reply), from, 0, ec);
      if (ec) break;
      any = any || n > 0;
    }
    return any;
  };
  // The first wake-ups make what later ones reuse.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(answered(std::nullopt, nullptr));
  std::size_t refusals = 0;
  for (std::size_t allowed = 0;; ++allowed) {
    ASSERT_LT(allowed, 100u) << "no wake-up got through";
    bool refused = false;
    (void)answered(allowed, &refused);
    EXPECT_TRUE(escaped.empty()) << "allocation " << allowed << ": " << escaped.front();
    escaped.clear();
    EXPECT_TRUE(answered(std::nullopt, nullptr))
        << "allocation " << allowed << ": the endpoint no longer answers";
    if (HasFailure() || !refused) break;
    ++refusals;
  }
  endpoint->abandon();
  // An optimized build may answer a probe from memory it already holds: nothing to refuse then.
  if (refusals == 0) GTEST_SKIP() << "the wake-up allocated nothing in this build";
}

// ---------------------------------------------------------------------------------------------
// A listener and its clients.

// The endpoints' io_contexts (the listener's, with its connections; the clients') and the hosts'
// (the server host's tasks that accept and echo; the test's conversations), all run on this
// thread. The hosts' tasks run apart from the endpoints, so that a refused turn of an endpoint is
// the library's work alone: what it completes reaches a host through that host's queue.
class Loopback {
  // Each io_context's work may hold what another's made: they are freed once all of it has ended
  // (see the destructor).
  std::unique_ptr<asio::io_context> contexts_[4] = {
      std::make_unique<asio::io_context>(), std::make_unique<asio::io_context>(),
      std::make_unique<asio::io_context>(), std::make_unique<asio::io_context>()};

 public:
  asio::io_context& server_host = *contexts_[0];
  asio::io_context& client_host = *contexts_[1];
  asio::io_context& server = *contexts_[2];
  asio::io_context& client = *contexts_[3];
  std::vector<std::string> escaped;
  std::shared_ptr<detail::Endpoint> endpoint;
  std::unique_ptr<QuicFramedListener> listener;
  SocketAddress server_address;

  Loopback() {
    for (auto& c : contexts_) works_.push_back(asio::make_work_guard(*c));
    const auto& pki = test::shared_test_pki();
    auto config = QuicServerEndpointConfig::with_single_certificate(
        SocketAddress{asio::ip::make_address("127.0.0.1"), 0}, pki.leaf.certificate_der,
        SecretBytes(pki.leaf.key.pkcs8_der.begin(), pki.leaf.key.pkcs8_der.end()));
    endpoint = *detail::Endpoint::open(server.get_executor(), loopback(), true, tuning(),
                                       *config.server_config());
    asio::post(endpoint->strand(), [ep = endpoint] { ep->start_receiving(); });
    listener = std::make_unique<QuicFramedListener>(endpoint, kMax);
    served_ = asio::co_spawn(server_host, serve(*listener), asio::use_future);
    server_address = *listener->local_addr();
  }
  // The listener closes and every connection ends (the test has dropped its clients): then
  // nothing of one io_context is left in another's. Should that not come, they are left
  // allocated rather than freed under each other (the test has failed already).
  ~Loopback() {
    listener.reset();
    endpoint.reset();
    works_.clear();
    if (!run_until([&] { return ready(served_) && idle_; })) {
      ADD_FAILURE() << "the loopback never ended";
      for (auto& c : contexts_) (void)c.release();
    }
  }

  // One turn of every side, the clients' first.
  void turn() {
    std::size_t ran = 0;
    for (auto* c : {&client_host, &client, &server_host, &server}) {
      if (c->stopped()) c->restart();
      ran += run_turn(*c, escaped).ran;
    }
    // Once the work guards are gone, a context with no work left stops.
    idle_ = ran == 0;
    for (auto& c : contexts_) idle_ = idle_ && c->stopped();
  }

  // Runs every side until `done` (or, false, the hang limit).
  bool run_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + hang_limit();
    for (;;) {
      turn();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      // Only timers are left: wait for one of them.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  template <class T>
  static bool ready(const std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Runs `task` as the test's host to its end: nothing at the hang limit.
  template <class T>
  std::optional<T> finish(Task<T> task) {
    auto done = asio::co_spawn(client_host, std::move(task), asio::use_future);
    if (!run_until([&] { return ready(done); })) return std::nullopt;
    return done.get();
  }

  Task<Result<std::unique_ptr<QuicTransport>>> connect() {
    const auto& pki = test::shared_test_pki();
    auto config = QuicClientEndpointConfig::with_root_certificate(
        SocketAddress{asio::ip::make_address("127.0.0.1"), 0}, "localhost", pki.ca.certificate_der);
    co_return co_await QuicTransport::connect_with_limits(client.get_executor(), std::move(config),
                                                          server_address, kMax, tuning());
  }

  // A connected client that has had one frame echoed; null when that failed.
  std::unique_ptr<QuicTransport> connected() {
    auto made = finish(connect());
    if (!made || !*made) return nullptr;
    std::unique_ptr<QuicTransport> t = std::move(**made);
    auto first = finish(round_trip(*t, submit_frame(16, 1)));
    if (!first || *first) return nullptr;
    return t;
  }

  std::size_t live() const { return endpoint->connection_counts().live; }

  std::string tables() const {
    const auto counts = endpoint->connection_counts();
    const auto routes = endpoint->route_counts();
    return "live " + std::to_string(counts.live) + ", handshaking " +
           std::to_string(counts.half_open) + ", established " +
           std::to_string(counts.established) + ", routed " + std::to_string(routes.routed) +
           ", own ids " + std::to_string(routes.owned);
  }

 private:
  // The server's host: accepts every connection and echoes its frames.
  static Task<void> echo(std::unique_ptr<runtime::FramedTransport> t) {
    for (;;) {
      auto got = co_await t->read_packet();
      if (!got) co_return;
      auto sent = co_await t->write_packet(*got);
      if (!sent) co_return;
    }
  }
  static Task<void> serve(QuicFramedListener& listener) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto accepted = co_await listener.accept();
      if (!accepted) co_return;
      asio::co_spawn(ex, echo(std::move(*accepted)), asio::detached);
    }
  }

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works_;
  std::future<void> served_;
  bool idle_ = false;
};

// What a victim's host may see after a refusal: its conversation went through (the datagram was
// lost and sent again), or its connection ended with an error naming the cause.
bool acceptable_end(const std::string& error) {
  return error.find("internal error") != std::string::npos ||
         error.find("closed by peer") != std::string::npos;
}

enum class Datagram {
  // A client's first Initial: a new connection for the listener.
  FirstInitial,
  // The client's last handshake flight: the server's side of the connection is established and
  // handed to the waiting accept.
  HandshakeEnd,
  // A frame from a client to its server connection.
  FrameToServer,
  // Frames from two clients, read by the listener in one wake-up.
  FramesFromTwoClients,
  // The echo of a frame, to its client.
  FrameToClient,
};

struct Row {
  const char* name;
  Datagram datagram;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row kRows[] = {
    {"FirstInitialOfANewConnection", Datagram::FirstInitial},
    {"LastHandshakeFlight", Datagram::HandshakeEnd},
    {"FrameToTheServer", Datagram::FrameToServer},
    {"FramesOfTwoClientsInOneWakeUp", Datagram::FramesFromTwoClients},
    {"FrameToTheClient", Datagram::FrameToClient},
};

class QuicReadPathRefusalOverLoopback : public ::testing::TestWithParam<Row> {};

TEST_P(QuicReadPathRefusalOverLoopback, LosesAtMostItsDatagramOrConnection) {
  const Row& row = GetParam();
  Loopback loop;
  // A connection made before any refusal, used after each.
  auto bystander = loop.connected();
  ASSERT_TRUE(bystander);
  const bool server_side = row.datagram != Datagram::FrameToClient;
  const bool connects =
      row.datagram == Datagram::FirstInitial || row.datagram == Datagram::HandshakeEnd;
  std::size_t refusals = 0;
  std::uint32_t next_id = 100;
  for (std::size_t allowed = 0;; ++allowed) {
    ASSERT_LT(allowed, 3000u) << "no run got through";
    SCOPED_TRACE("allocation " + std::to_string(allowed));
    // The victims: clients whose datagrams the refused turn reads.
    std::vector<std::unique_ptr<QuicTransport>> victims;
    std::vector<std::future<std::optional<std::string>>> conversations;
    std::future<Result<std::unique_ptr<QuicTransport>>> connecting;
    if (connects) {
      connecting = asio::co_spawn(loop.client_host, loop.connect(), asio::use_future);
    } else {
      const int count = row.datagram == Datagram::FramesFromTwoClients ? 2 : 1;
      for (int i = 0; i < count; ++i) {
        victims.push_back(loop.connected());
        ASSERT_TRUE(victims.back()) << "a victim could not connect before its refusal";
      }
      for (auto& v : victims) {
        conversations.push_back(asio::co_spawn(
            loop.client_host, round_trip(*v, submit_frame(64, next_id++)), asio::use_future));
      }
    }
    // Up to the refused turn: the datagrams go out (for the client's row, the server echoes them;
    // for the handshake's end, every turn of the handshake but the server's last).
    run_turn(loop.client_host, loop.escaped);
    run_turn(loop.client, loop.escaped);
    if (row.datagram == Datagram::HandshakeEnd) {
      // The client is done once it has sent its last flight, in the turn before its host learns.
      const auto until = std::chrono::steady_clock::now() + hang_limit();
      while (!Loopback::ready(connecting)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the handshake never ended";
        run_turn(loop.server_host, loop.escaped);
        run_turn(loop.server, loop.escaped);
        run_turn(loop.client, loop.escaped);
        run_turn(loop.client_host, loop.escaped);
      }
    }
    if (!server_side) {
      run_turn(loop.server, loop.escaped);
      run_turn(loop.server_host, loop.escaped);
      run_turn(loop.server, loop.escaped);
    }
    ASSERT_TRUE(loop.escaped.empty()) << loop.escaped.front();
    const bool refused =
        run_turn(server_side ? loop.server : loop.client, loop.escaped, allowed).refused;
    EXPECT_TRUE(loop.escaped.empty()) << "an exception left the run loop: " << loop.escaped.front();
    loop.escaped.clear();

    // Each victim's conversation goes through, or ends with an error naming the cause.
    if (connects) {
      ASSERT_TRUE(loop.run_until([&] { return Loopback::ready(connecting); }))
          << "the connect never finished";
      auto made = connecting.get();
      if (made) {
        victims.push_back(std::move(*made));
      } else {
        EXPECT_TRUE(acceptable_end(made.error().message())) << made.error().message();
      }
    } else {
      for (auto& c : conversations) {
        ASSERT_TRUE(loop.run_until([&] { return Loopback::ready(c); }))
            << "a victim's conversation never finished";
        const auto error = c.get();
        if (error) {
          EXPECT_TRUE(acceptable_end(*error)) << *error;
        }
      }
    }
    // A victim left working still works, over an endpoint that still reads.
    for (auto& v : victims) {
      auto again = loop.finish(round_trip(*v, submit_frame(64, next_id++)));
      ASSERT_TRUE(again) << "a victim's next conversation never finished";
      if (*again) {
        EXPECT_TRUE(acceptable_end(**again)) << **again;
      }
    }
    // So does the connection made before, and a new one.
    auto kept = loop.finish(round_trip(*bystander, submit_frame(64, next_id++)));
    ASSERT_TRUE(kept) << "the connection made before hangs";
    EXPECT_FALSE(*kept) << **kept;
    auto fresh = loop.connected();
    EXPECT_TRUE(fresh) << "a new connection failed";
    // Every connection of this run ends once its client has gone (and so the next run's refused
    // turn cannot take a close on its way).
    victims.clear();
    fresh.reset();
    EXPECT_TRUE(loop.run_until([&] { return loop.live() == 1; }))
        << "connections outlive their clients: " << loop.tables();
    if (HasFailure() || !refused) break;
    ++refusals;
  }
  EXPECT_GT(refusals, 0u);

  // Once every connection has closed, nothing is left in the endpoint's tables.
  bystander.reset();
  EXPECT_TRUE(loop.run_until([&] { return loop.live() == 0; })) << loop.tables();
  EXPECT_EQ(loop.tables(), "live 0, handshaking 0, established 0, routed 0, own ids 0");
}

INSTANTIATE_TEST_SUITE_P(Datagrams, QuicReadPathRefusalOverLoopback, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row_info) {
                           return std::string(row_info.param.name);
                         });

}  // namespace
}  // namespace qorv::quic
