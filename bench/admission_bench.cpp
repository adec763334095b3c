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
#include "role_hosts.hpp"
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
using qorv::bench::Hosts;
using qorv::bench::value_or_throw;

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
