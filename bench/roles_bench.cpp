// Client and server roles over QUIC on loopback, in one process with the io_context run by two
// threads as in production (the server's and the client's coroutines share it):
// - RoleRoundTrip/<size>: submit -> result with one request outstanding on one session, the
//   server echoing a result of the same size. Reports p50_us and p99_us of the round trip,
//   calls_per_s, cpu_us_per_call (the process's CPU, both ends, per round trip),
//   switches_per_call (the process's context switches per round trip) and round_trips.
// - RoleManySessions/<sessions>: that many sessions on one connection, 4 requests in flight on
//   each (a new submit for every result); reports calls_per_s and cpu_us_per_call.
// - RoleSessionScale: 16 against 4,096 sessions as above, alternating; reports the CPU per call of
//   each and their ratio (of the medians, and the median of the paired ratios).
// - RoleSetup: connect + hello + open + first result on a fresh connection; reports median_us,
//   connect_median_us for the QUIC connect alone, open_median_us up to the open's end, and
//   second_open_median_us for a further open on the same connection.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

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
using qorv::bench::process_context_switches;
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
using qorv::bench::Hosts;
using qorv::bench::value_or_throw;

// Answers `count` submits on `s` with a result of `size` bytes each.
Task<int> echo(QorvServerSession* s, std::uint64_t count, std::size_t size) {
  const Bytes body(size, 0x42);
  const qorv::ResultPushMetadata record;
  for (std::uint64_t done = 0; done < count;) {
    auto event = value_or_throw(co_await s->await_event());
    auto* submitted = std::get_if<QorvServerEvent::Operation>(&event.value);
    if (submitted == nullptr) continue;
    auto op = QorvServerOperation::from_event(std::move(*submitted));
    check(co_await op->send_result(*s, record, body));
    ++done;
  }
  co_return 0;
}

// Waits for the next terminal result on `c`.
Task<void> next_result(QorvClientSession* c) {
  for (;;) {
    auto event = value_or_throw(co_await c->await_client_event_packet());
    if (const auto* frame = event.runtime_event();
        frame && frame->context.message_type == qorv::to_u8(qorv::MessageType::ResultPush)) {
      co_return;
    }
  }
}

qorv::FrameSubmitMetadata work(std::uint64_t op) {
  qorv::FrameSubmitMetadata m;
  m.operation_id = op;
  return m;
}

void RoleRoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::uint32_t rounds = size <= 64 ? 20000 : 10000;
  std::vector<double> samples;
  for (auto _ : state) {
    Hosts hosts;
    auto client = hosts.run(hosts.connect());
    auto pair = hosts.open(*client);
    auto serving = hosts.spawn(echo(&pair.server, rounds, size));
    samples.clear();
    samples.reserve(rounds);
    const Bytes payload(size, 0x11);
    const auto start = Clock::now();
    const double cpu_start = process_cpu_us();
    const double switches_start = process_context_switches();
    hosts.run([&]() -> Task<int> {
      for (std::uint32_t i = 1; i <= rounds; ++i) {
        const auto t0 = Clock::now();
        check(co_await pair.client.submit(work(i), payload, i, 0, 0, 0));
        co_await next_result(&pair.client);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      co_return 0;
    }());
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    state.counters["calls_per_s"] = rounds / elapsed;
    // Both ends' CPU (client, server, both drivers and transports) per round trip.
    state.counters["cpu_us_per_call"] = (process_cpu_us() - cpu_start) / rounds;
    state.counters["switches_per_call"] = (process_context_switches() - switches_start) / rounds;
    state.counters["round_trips"] = rounds;
    serving.get();
  }
  percentiles(state, samples);
}
BENCHMARK(RoleRoundTrip)
    ->Arg(64)
    ->Arg(4096)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One session's share: keeps `in_flight` requests outstanding until `total` have completed.
Task<int> keep_in_flight(QorvClientSession* c, std::uint32_t total, std::uint32_t in_flight) {
  const Bytes payload(64, 0x11);
  std::uint32_t submitted = 0;
  for (; submitted < in_flight; ++submitted) {
    check(co_await c->submit(work(submitted + 1), payload, submitted + 1, 0, 0, 0));
  }
  for (std::uint32_t done = 0; done < total; ++done) {
    co_await next_result(c);
    if (submitted < total) {
      ++submitted;
      check(co_await c->submit(work(submitted), payload, submitted, 0, 0, 0));
    }
  }
  co_return 0;
}

// One run of `sessions` sessions on one connection, 4 requests in flight on each, `total` calls
// in all: the wall time and the process's CPU time (both ends) of the calls.
struct ManyRun {
  double seconds = 0;
  double cpu_us = 0;
  std::uint32_t calls = 0;
};
ManyRun many_sessions(std::uint32_t sessions, std::uint32_t total) {
  constexpr std::uint32_t kInFlight = 4;
  const std::uint32_t per_session = std::max<std::uint32_t>(total / sessions, kInFlight);
  Hosts hosts;
  auto client = hosts.run(hosts.connect());
  std::vector<Hosts::Pair> pairs;
  pairs.reserve(sessions);
  for (std::uint32_t i = 0; i < sessions; ++i) pairs.push_back(hosts.open(*client));
  std::vector<std::future<int>> tasks;
  for (auto& p : pairs) tasks.push_back(hosts.spawn(echo(&p.server, per_session, 64)));
  const auto start = Clock::now();
  const double cpu_start = process_cpu_us();
  for (auto& p : pairs)
    tasks.push_back(hosts.spawn(keep_in_flight(&p.client, per_session, kInFlight)));
  for (auto& t : tasks) t.get();
  ManyRun run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu_us = process_cpu_us() - cpu_start;
  run.calls = sessions * per_session;
  return run;
}

// RoleManySessions/<sessions>: that many sessions on one connection, 4 requests in flight on each
// (a new submit for every result); reports calls_per_s and cpu_us_per_call.
void RoleManySessions(benchmark::State& state) {
  const auto sessions = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    const ManyRun run = many_sessions(sessions, 102400);
    state.SetIterationTime(run.seconds);
    state.counters["calls_per_s"] = run.calls / run.seconds;
    state.counters["cpu_us_per_call"] = run.cpu_us / run.calls;
  }
}
BENCHMARK(RoleManySessions)
    ->Arg(16)
    ->Arg(256)
    ->Arg(4096)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// 16 and 4,096 sessions on one connection, alternating in every iteration so that both run under
// the same load; reports each one's median CPU per call, the ratio of the medians and the median
// of the iterations' ratios.
void RoleSessionScale(benchmark::State& state) {
  std::vector<double> few, many, ratios;
  for (auto _ : state) {
    const bool many_first = few.size() % 2 == 1;
    ManyRun a, b;
    if (many_first) b = many_sessions(4096, 102400);
    a = many_sessions(16, 102400);
    if (!many_first) b = many_sessions(4096, 102400);
    few.push_back(a.cpu_us / a.calls);
    many.push_back(b.cpu_us / b.calls);
    ratios.push_back(many.back() / few.back());
    state.SetIterationTime(a.seconds + b.seconds);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["cpu_us_per_call_16"] = median(few);
  state.counters["cpu_us_per_call_4096"] = median(many);
  state.counters["cpu_4096_over_16"] = median(many) / median(few);
  // The median of each iteration's own ratio, the steadier figure on a busy machine.
  state.counters["cpu_4096_over_16_paired"] = median(ratios);
}
BENCHMARK(RoleSessionScale)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void RoleSetup(benchmark::State& state) {
  constexpr int kRounds = 50;
  std::vector<double> samples;
  std::vector<double> connects;
  std::vector<double> opens;
  std::vector<double> second_opens;
  for (auto _ : state) {
    Hosts hosts;
    samples.clear();
    connects.clear();
    opens.clear();
    second_opens.clear();
    for (int i = 0; i < kRounds; ++i) {
      auto accepting = hosts.spawn(hosts.server().accept());
      const auto t0 = Clock::now();
      auto client = hosts.run(hosts.connect());
      connects.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      auto session = value_or_throw(hosts.run(client->open_session_with({})));
      opens.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      auto server_session = value_or_throw(accepting.get());
      auto serving = hosts.spawn(echo(&server_session, 1, 64));
      hosts.run([&]() -> Task<int> {
        check(co_await session.submit(work(1), Bytes(64, 1), 1, 0, 0, 0));
        co_await next_result(&session);
        co_return 0;
      }());
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      serving.get();
      // A second open on the now warm connection.
      auto accepting_second = hosts.spawn(hosts.server().accept());
      const auto t1 = Clock::now();
      auto second = value_or_throw(hosts.run(client->open_session_with({})));
      second_opens.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t1).count());
      (void)value_or_throw(accepting_second.get());
    }
    state.SetIterationTime(1e-6 * [&] {
      double sum = 0;
      for (double s : samples) sum += s;
      return sum;
    }());
  }
  std::sort(samples.begin(), samples.end());
  std::sort(connects.begin(), connects.end());
  std::sort(opens.begin(), opens.end());
  std::sort(second_opens.begin(), second_opens.end());
  state.counters["median_us"] = samples[samples.size() / 2];
  // The QUIC and TLS handshake alone, the first part of the above.
  state.counters["connect_median_us"] = connects[connects.size() / 2];
  // Connect, hello and open, without the first operation.
  state.counters["open_median_us"] = opens[opens.size() / 2];
  // A further open on the same connection once it is established.
  state.counters["second_open_median_us"] = second_opens[second_opens.size() / 2];
}
BENCHMARK(RoleSetup)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
