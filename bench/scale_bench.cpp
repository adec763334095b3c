// How the client and server roles scale with connections and with the run time's threads, over
// QUIC on loopback:
// - RoleManyConnections/<n>: n client connections with one session each and one request in
//   flight on each (a new submit for every result), the server echoing 64 bytes; both roles in
//   one process sharing an io_context run by two threads, as in production. Reports calls_per_s
//   and cpu_us_per_call (the process's CPU, both ends, per round trip).
// - RoleServerThreads/<t>: the server in a process of its own (forked) whose io_context is run by
//   t threads, serving 64 connections of a client process (four threads) as above. Reports
//   calls_per_s and, for t > 1, vs_one_thread: calls_per_s over that of a one-thread server
//   measured just before it in the same run (rounds alternate: one thread, t threads, ...).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench_stats.hpp"
#include "loopback_runtime.hpp"
#include "role_hosts.hpp"
#include "quic/quic.hpp"
#include "runtime/client/client.hpp"
#include "runtime/server/server.hpp"

namespace {

namespace asio = boost::asio;
using qorv::bench::process_cpu_us;
using qorv::runtime::Bytes;
using qorv::runtime::QorvClient;
using qorv::runtime::QorvClientSession;
using qorv::runtime::QorvServer;
using qorv::runtime::QorvServerEvent;
using qorv::runtime::QorvServerOperation;
using qorv::runtime::QorvServerSession;
using qorv::runtime::SocketAddress;
using qorv::runtime::Task;
using Clock = std::chrono::steady_clock;

using qorv::bench::check;
using qorv::bench::value_or_throw;

// Room for every connection of the largest run from the one loopback address.
qorv::quic::QuicTuning many_connections() {
  qorv::quic::QuicTuning t;
  t.max_connections_per_address = 4096;
  t.max_handshakes_per_address = 64;
  t.accept_backlog = 1024;
  return t;
}

// Answers `count` submits on `s` (or all, until the session ends) with a 64-byte result each.
Task<int> echo(std::shared_ptr<QorvServerSession> s, std::uint64_t count) {
  const Bytes body(64, 0x42);
  const qorv::ResultPushMetadata record;
  for (std::uint64_t done = 0; done < count;) {
    auto event = co_await s->await_event();
    if (!event) co_return 0;
    auto* submitted = std::get_if<QorvServerEvent::Operation>(&event->value);
    if (submitted == nullptr) continue;
    auto op = QorvServerOperation::from_event(std::move(*submitted));
    if (!co_await op->send_result(*s, record, body)) co_return 0;
    ++done;
  }
  co_return 0;
}

// Accepts `sessions` sessions and serves `count` submits on each.
Task<int> serve_all(std::shared_ptr<QorvServer> server, asio::any_io_executor ex,
                    std::size_t sessions, std::uint64_t count) {
  for (std::size_t i = 0; i < sessions; ++i) {
    auto session = co_await server->accept();
    if (!session) co_return 0;
    auto shared = std::make_shared<QorvServerSession>(std::move(*session));
    asio::co_spawn(ex, echo(std::move(shared), count), asio::detached);
  }
  co_return 0;
}

Task<void> next_result(QorvClientSession* c) {
  for (;;) {
    auto event = value_or_throw(co_await c->await_client_event_packet());
    if (const auto* frame = event.runtime_event();
        frame && frame->context.message_type == qorv::to_u8(qorv::MessageType::ResultPush)) {
      co_return;
    }
  }
}

// One session's share: `rounds` round trips, one at a time, numbered from `first`.
Task<int> round_trips(QorvClientSession* c, std::uint32_t first, std::uint32_t rounds) {
  const Bytes payload(64, 0x11);
  for (std::uint32_t i = first; i < first + rounds; ++i) {
    qorv::FrameSubmitMetadata m;
    m.operation_id = i;
    check(co_await c->submit(m, payload, i, 0, 0, 0));
    co_await next_result(c);
  }
  co_return 0;
}

// A run time of `threads` threads.
class Runtime {
 public:
  explicit Runtime(int threads) : guard_(ioc_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return ioc_.get_executor(); }
  template <class T>
  std::future<T> spawn(Task<T> task) {
    return asio::co_spawn(ioc_, std::move(task), asio::use_future);
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

struct ClientSide {
  std::vector<std::shared_ptr<QorvClient>> clients;
  std::vector<QorvClientSession> sessions;
  std::uint32_t next_id = 1;  // operation ids only grow on a session
};

// Connects `n` clients to `to` and opens one session on each, a few at a time.
ClientSide connect_all(Runtime& rt, const SocketAddress& to, std::size_t n) {
  ClientSide side;
  side.clients.resize(n);
  side.sessions.reserve(n);
  constexpr std::size_t kAtOnce = 32;
  for (std::size_t first = 0; first < n; first += kAtOnce) {
    const std::size_t last = std::min(n, first + kAtOnce);
    std::vector<std::future<std::shared_ptr<QorvClient>>> connecting;
    for (std::size_t i = first; i < last; ++i) {
      connecting.push_back(rt.spawn(
          [](asio::any_io_executor ex, SocketAddress peer) -> Task<std::shared_ptr<QorvClient>> {
            auto transport = value_or_throw(co_await qorv::quic::QuicTransport::connect_with_limits(
                ex, qorv::bench::loopback_client_config(), peer, 1u << 20));
            co_return QorvClient::from_boxed_transport(std::move(transport));
          }(rt.executor(), to)));
    }
    std::vector<std::future<qorv::runtime::Result<QorvClientSession>>> opening;
    for (std::size_t i = first; i < last; ++i) {
      side.clients[i] = connecting[i - first].get();
      opening.push_back(rt.spawn(side.clients[i]->open_session_with({})));
    }
    for (auto& o : opening) side.sessions.push_back(value_or_throw(o.get()));
  }
  return side;
}

struct Figures {
  double calls_per_s = 0;
  double cpu_us_per_call = 0;
};

// Runs `rounds` round trips on every session at once.
Figures drive(Runtime& rt, ClientSide& side, std::uint32_t rounds) {
  std::vector<std::future<int>> tasks;
  tasks.reserve(side.sessions.size());
  const auto start = Clock::now();
  const double cpu_start = process_cpu_us();
  for (auto& s : side.sessions) tasks.push_back(rt.spawn(round_trips(&s, side.next_id, rounds)));
  side.next_id += rounds;
  for (auto& t : tasks) t.get();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double calls = static_cast<double>(rounds) * static_cast<double>(side.sessions.size());
  return {calls / elapsed, (process_cpu_us() - cpu_start) / calls};
}

constexpr std::uint32_t kWarmUp = 5;

std::uint32_t rounds_for(std::size_t connections, std::uint32_t total) {
  return std::max<std::uint32_t>(20, total / static_cast<std::uint32_t>(connections));
}

void RoleManyConnections(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Runtime rt(2);
    auto listener = value_or_throw(qorv::quic::QuicFramedListener::bind_with_limits(
        rt.executor(), qorv::bench::loopback_server_config(), 1u << 20, many_connections()));
    const SocketAddress address = *listener->local_addr();
    auto server = QorvServer::from_boxed_listener(std::move(listener), {});
    const std::uint32_t rounds = rounds_for(n, 40000);
    auto serving = rt.spawn(serve_all(server, rt.executor(), n, kWarmUp + rounds));
    {
      auto side = connect_all(rt, address, n);
      // A short warm-up, then the measured run.
      (void)drive(rt, side, kWarmUp);
      const Figures f = drive(rt, side, rounds);
      state.SetIterationTime(static_cast<double>(rounds) * static_cast<double>(n) / f.calls_per_s);
      state.counters["calls_per_s"] = f.calls_per_s;
      state.counters["cpu_us_per_call"] = f.cpu_us_per_call;
    }
    serving.get();
    server.reset();
  }
}
BENCHMARK(RoleManyConnections)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Arg(1024)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A forked server process on `threads` threads; `port` is read from it through a pipe.
class ServerProcess {
 public:
  explicit ServerProcess(int threads) {
    // The certificates are made at run time: made here, both processes share them.
    (void)qorv::test::shared_test_pki();
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(fds[0]);
      serve(threads, fds[1]);  // never returns
    }
    ::close(fds[1]);
    std::uint16_t port = 0;
    if (::read(fds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
      throw std::runtime_error("server process failed to start");
    }
    ::close(fds[0]);
    address_ = SocketAddress{asio::ip::make_address("127.0.0.1"), port};
  }
  ~ServerProcess() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    (void)::waitpid(pid_, &status, 0);
  }
  const SocketAddress& address() const noexcept { return address_; }

 private:
  [[noreturn]] static void serve(int threads, int report) {
    try {
      Runtime rt(threads);
      auto listener = value_or_throw(qorv::quic::QuicFramedListener::bind_with_limits(
          rt.executor(), qorv::bench::loopback_server_config(), 1u << 20, many_connections()));
      const std::uint16_t port = listener->local_addr()->port;
      auto server = QorvServer::from_boxed_listener(std::move(listener), {});
      auto serving = rt.spawn(serve_all(server, rt.executor(), SIZE_MAX, UINT64_MAX));
      (void)!::write(report, &port, sizeof port);
      ::close(report);
      for (;;) ::pause();  // until the benchmark kills it
    } catch (const std::exception& e) {
      std::fprintf(stderr, "server process: %s\n", e.what());
    }
    ::_exit(1);
  }

  pid_t pid_ = -1;
  SocketAddress address_;
};

double server_run(int threads, std::size_t connections) {
  ServerProcess server(threads);
  Runtime rt(4);
  auto side = connect_all(rt, server.address(), connections);
  (void)drive(rt, side, kWarmUp);
  return drive(rt, side, rounds_for(connections, 40000)).calls_per_s;
}

void RoleServerThreads(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr std::size_t kConnections = 64;
  constexpr int kRounds = 3;
  for (auto _ : state) {
    std::vector<double> mine;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
      const double one = threads > 1 ? server_run(1, kConnections) : 0.0;
      const double here = server_run(threads, kConnections);
      mine.push_back(here);
      if (threads > 1) ratios.push_back(here / one);
    }
    std::sort(mine.begin(), mine.end());
    std::sort(ratios.begin(), ratios.end());
    state.SetIterationTime(1.0);
    state.counters["calls_per_s"] = mine[mine.size() / 2];
    if (!ratios.empty()) state.counters["vs_one_thread"] = ratios[ratios.size() / 2];
  }
}
BENCHMARK(RoleServerThreads)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
