// The request/response path through the exported C calls only, as a host sees it: this program
// includes nothing of the library but qorv/qorv.h and links the shared library. A server bound over
// loopback QUIC and a client connection to it live in one process (the library's run time serves
// both ends); host threads make the blocking calls.
// - CRoundTrip/<size>: one request outstanding on one session. The client thread submits and
//   waits for its result; a server thread waits for events in batches and sends a result of the
//   same size for every submit. Reports p50_us and p99_us of the round trip (submit call to result
//   record), calls_per_s and cpu_us_per_call (the process's CPU, both ends and the host threads,
//   per round trip), switches_per_call (the process's context switches per round trip) and
//   round_trips. The same figures as the roles' RoleRoundTrip, so the two compare directly.
// - CManySessions: 256 sessions on one connection, 4 requests in flight on each (a new submit for
//   every result), each session end served by a host thread of its own; reports calls_per_s.
// Every result must name the operation handle its submit returned, and every submit must get
// exactly one result: a run that loses, repeats or mismatches one stops the program.
// Each run also reports load_1m, the machine's load average when it ended.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_stats.hpp"
#include "c_loopback.hpp"
#include "qorv/qorv.h"

namespace {

using Clock = std::chrono::steady_clock;
using qorv::bench::CLoopback;
using qorv::bench::kWaitMs;
using qorv::bench::must;
using qorv::bench::percentiles;
using qorv::bench::process_context_switches;
using qorv::bench::process_cpu_us;
using qorv::bench::put_u64;
using qorv::bench::release_payload;

constexpr std::uint32_t kSubmitRecordLen = 72;
constexpr std::uint32_t kResultRecordLen = 64;
// The open asks for (and the server grants) 4 requests in flight per session.
constexpr std::uint16_t kInFlight = 4;

// A run whose figures cannot be trusted: say why and stop.
[[noreturn]] void fail(const char* what, std::uint64_t a, std::uint64_t b) {
  std::fprintf(stderr, "%s (%llu, %llu)\n", what, static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(b));
  std::abort();
}

void report_load(benchmark::State& state) {
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1m"] = load[0];
}

// Builds FRAME_SUBMIT records with a body of `size` bytes and submits them on one session, and
// checks the results that come back against the operation handles the submits returned.
class Submitter {
 public:
  Submitter(QorvHandle session, std::size_t size)
      : session_(session), frame_(kSubmitRecordLen + size, 0x11) {
    std::fill_n(frame_.begin(), kSubmitRecordLen, std::uint8_t{0});
  }
  // Operation ids and frame ids both count from 1, one per submit.
  void submit(std::uint64_t n) {
    put_u64(frame_.data() + 40, n);  // the record's operation_id
    QorvSubmitRequest r{};
    r.session = session_;
    r.operation_id = n;
    r.frame_id = static_cast<std::uint32_t>(n);
    r.frame = frame_.data();
    r.frame_len = static_cast<std::uint32_t>(frame_.size());
    QorvHandle operation{};
    must(qorv_client_submit(r, &operation), "submit");
    if (operation.kind != QORV_HANDLE_OPERATION || operation.id == 0) {
      fail("submit returned no operation handle", n, operation.kind);
    }
    if (!open_.emplace(n, operation).second) fail("operation id submitted twice", n, 0);
  }

  // A result record: it must name a submitted operation by its id and by the handle the submit
  // returned, once.
  void resolve(const QorvEventRecord& e) {
    auto it = open_.find(e.operation_id);
    if (it == open_.end()) fail("result for no open operation", e.operation_id, e.operation.id);
    const QorvHandle want = it->second;
    if (e.operation.kind != want.kind || e.operation.id != want.id ||
        e.operation.generation != want.generation) {
      fail("result names another operation handle", e.operation.id, want.id);
    }
    open_.erase(it);
    ++resolved_;
  }

  // Every submit of the run was answered, each by its own result.
  void expect_all_resolved(std::uint64_t submitted) const {
    if (!open_.empty() || resolved_ != submitted) {
      fail("operations left without their result", open_.size(), submitted - resolved_);
    }
  }

  QorvHandle session() const { return session_; }

 private:
  QorvHandle session_;
  std::vector<std::uint8_t> frame_;
  std::unordered_map<std::uint64_t, QorvHandle> open_;
  std::uint64_t resolved_ = 0;
};

// Waits for up to `batch` events of a client session; returns how many results arrived, each
// checked against its submit.
std::uint32_t await_results(Submitter& client, std::uint32_t batch) {
  QorvEventRecord events[kInFlight];
  QorvAwaitEventsRequest r{};
  r.session = client.session();
  r.max_events = batch;
  r.timeout_ms = kWaitMs;
  std::uint32_t count = 0;
  must(qorv_client_await_events(r, events, batch, &count), "client await events");
  std::uint32_t results = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (events[i].event_kind == QORV_EVENT_RESULT_PUSH) {
      client.resolve(events[i]);
      ++results;
    }
    release_payload(events[i]);
  }
  return results;
}

// Answers `count` submits on a server session with a result of `size` bytes each, waiting for
// events `batch` at a time. A session's lifecycle records (each sent result completes its
// operation) come back through the same waits and are only released.
void serve(QorvHandle session, std::uint64_t count, std::size_t size, std::uint32_t batch) {
  std::vector<std::uint8_t> result(kResultRecordLen + size, 0x42);
  std::fill_n(result.begin(), kResultRecordLen, std::uint8_t{0});
  std::vector<QorvEventRecord> events(batch);
  QorvAwaitEventsRequest r{};
  r.session = session;
  r.max_events = batch;
  r.timeout_ms = kWaitMs;
  std::unordered_map<std::uint64_t, std::uint64_t> seen;  // operation id -> handle id
  for (std::uint64_t done = 0; done < count;) {
    std::uint32_t got = 0;
    must(qorv_server_await_events(r, events.data(), batch, &got), "server await events");
    for (std::uint32_t i = 0; i < got; ++i) {
      const QorvEventRecord& e = events[i];
      if (e.event_kind == QORV_EVENT_FRAME_SUBMIT) {
        if (e.operation.kind != QORV_HANDLE_OPERATION || e.operation.id == 0) {
          fail("submit event without an operation handle", e.operation_id, e.operation.kind);
        }
        if (!seen.emplace(e.operation_id, e.operation.id).second) {
          fail("operation id delivered twice", e.operation_id, e.operation.id);
        }
        must(qorv_server_send_result(e.operation, result.data(),
                                     static_cast<std::uint32_t>(result.size())),
             "send result");
        ++done;
      }
      release_payload(e);
    }
  }
}

void CRoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::uint32_t rounds = size <= 64 ? 20000 : 10000;
  std::vector<double> samples;
  for (auto _ : state) {
    CLoopback loopback(kInFlight);
    const auto pair = loopback.open(1).front();
    // A batch of two: in the steady state the lifecycle record of the last result is queued and
    // the next submit is on its way, so the batch fills at once. A larger batch would hold each
    // submit back for the wait's 1 ms look for more events, as no further event can come before
    // this submit is answered.
    std::thread server([&] { serve(pair.server, rounds, size, 2); });
    Submitter client(pair.client, size);
    samples.clear();
    samples.reserve(rounds);
    const auto start = Clock::now();
    const double cpu_start = process_cpu_us();
    const double switches_start = process_context_switches();
    for (std::uint32_t i = 1; i <= rounds; ++i) {
      const auto t0 = Clock::now();
      client.submit(i);
      while (await_results(client, 1) == 0) {
      }
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    state.counters["calls_per_s"] = rounds / elapsed;
    state.counters["cpu_us_per_call"] = (process_cpu_us() - cpu_start) / rounds;
    state.counters["switches_per_call"] = (process_context_switches() - switches_start) / rounds;
    state.counters["round_trips"] = rounds;
    server.join();
    client.expect_all_resolved(rounds);
  }
  percentiles(state, samples);
  report_load(state);
}
BENCHMARK(CRoundTrip)
    ->Arg(64)
    ->Arg(4096)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One client session's share: keeps kInFlight requests outstanding until `total` have completed.
void keep_in_flight(QorvHandle session, std::uint32_t total) {
  Submitter client(session, 64);
  std::uint32_t submitted = 0;
  for (; submitted < kInFlight; ++submitted) client.submit(submitted + 1);
  for (std::uint32_t done = 0; done < total;) {
    const std::uint32_t results = await_results(client, 1);
    done += results;
    for (std::uint32_t i = 0; i < results && submitted < total; ++i) client.submit(++submitted);
  }
  client.expect_all_resolved(total);
}

void CManySessions(benchmark::State& state) {
  constexpr std::uint32_t kSessions = 256;
  constexpr std::uint32_t kPerSession = 400;
  for (auto _ : state) {
    CLoopback loopback(kInFlight);
    const auto pairs = loopback.open(kSessions);
    // A host thread per session end: a wait blocks its thread, and a session with nothing to
    // deliver must not hold up the others. Each wait takes one event, so a result is answered (and
    // a new request submitted) as soon as it arrives rather than after a batch's 1 ms look for
    // more.
    std::vector<std::thread> threads;
    threads.reserve(2 * kSessions);
    for (const auto& p : pairs) {
      threads.emplace_back([p] { serve(p.server, kPerSession, 64, 1); });
    }
    const auto start = Clock::now();
    const double cpu_start = process_cpu_us();
    for (const auto& p : pairs)
      threads.emplace_back([p] { keep_in_flight(p.client, kPerSession); });
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    state.counters["calls_per_s"] = kSessions * kPerSession / elapsed;
    state.counters["cpu_us_per_call"] = (process_cpu_us() - cpu_start) / (kSessions * kPerSession);
  }
  report_load(state);
}
BENCHMARK(CManySessions)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
