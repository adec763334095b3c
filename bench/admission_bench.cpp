// Session admission under load, client and server roles over QUIC on loopback in one process (two
// run-time threads, as in production):
// - SessionOpenRate/<held>: the server holds <held> open sessions (spread over connections of at
//   most 1,000 sessions each); then a fresh connection opens 500 more, each open waiting for the
//   server's accept. Reports opens_per_s, and p50_us and p99_us of one open. The rate at 20,000
//   held should be at least half the rate at 1,000: an open must not cost time in the sessions
//   held.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench_stats.hpp"
#include "loopback_runtime.hpp"
#include "quic/quic.hpp"
#include "runtime/client/client.hpp"
#include "runtime/server/server.hpp"

namespace {

namespace asio = boost::asio;
using qorv::bench::percentiles;
using qorv::runtime::QorvClient;
using qorv::runtime::QorvClientSession;
using qorv::runtime::QorvServer;
using qorv::runtime::QorvServerSession;
using qorv::runtime::SocketAddress;
using qorv::runtime::Task;
using Clock = std::chrono::steady_clock;

template <class R>
auto value_or_throw(R r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

class Hosts {
 public:
  Hosts() : guard_(ioc_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    auto config = qorv::bench::loopback_server_config();
    auto listener = value_or_throw(
        qorv::quic::QuicFramedListener::bind_with_limits(executor(), config, 1u << 20));
    address_ = *listener->local_addr();
    server_ = QorvServer::from_boxed_listener(std::move(listener), {});
  }
  ~Hosts() {
    server_.reset();
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return ioc_.get_executor(); }

  template <class T>
  std::future<T> spawn(Task<T> task) {
    return asio::co_spawn(ioc_, std::move(task), asio::use_future);
  }
  template <class T>
  T run(Task<T> task) {
    return spawn(std::move(task)).get();
  }

  Task<std::shared_ptr<QorvClient>> connect() {
    auto config = qorv::bench::loopback_client_config();
    const SocketAddress to = address_;
    auto transport = value_or_throw(co_await qorv::quic::QuicTransport::connect_with_limits(
        executor(), std::move(config), to, 1u << 20));
    co_return QorvClient::from_boxed_transport(std::move(transport));
  }

  struct Pair {
    QorvClientSession client;
    QorvServerSession server;
  };
  Pair open(QorvClient& client) {
    auto accepting = spawn(server_->accept());
    auto opened = value_or_throw(run(client.open_session_with({})));
    return Pair{std::move(opened), value_or_throw(accepting.get())};
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  SocketAddress address_;
  std::shared_ptr<QorvServer> server_;
};

void SessionOpenRate(benchmark::State& state) {
  const auto held = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kPerConnection = 1000;
  constexpr int kMeasured = 500;
  std::vector<double> samples;
  for (auto _ : state) {
    Hosts hosts;
    std::vector<std::shared_ptr<QorvClient>> clients;
    std::vector<Hosts::Pair> kept;
    kept.reserve(held + kMeasured);
    for (std::size_t i = 0; i < held; ++i) {
      if (i % kPerConnection == 0) clients.push_back(hosts.run(hosts.connect()));
      kept.push_back(hosts.open(*clients.back()));
    }
    auto fresh = hosts.run(hosts.connect());
    samples.clear();
    const auto start = Clock::now();
    for (int i = 0; i < kMeasured; ++i) {
      const auto t0 = Clock::now();
      kept.push_back(hosts.open(*fresh));
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    state.counters["opens_per_s"] = kMeasured / elapsed;
    percentiles(state, samples);
  }
}
BENCHMARK(SessionOpenRate)
    ->Arg(1000)
    ->Arg(20000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
