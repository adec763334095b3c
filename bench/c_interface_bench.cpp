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
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_stats.hpp"
#include "qorv/qorv.h"
#include "support/certificates.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qorv::bench::percentiles;
using qorv::bench::process_context_switches;
using qorv::bench::process_cpu_us;

constexpr std::uint32_t kWaitMs = 10'000;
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

// A benchmark cannot go on after a failed call: say which and stop.
void must(QorvFfiStatus s, const char* what) {
  if (s.code == 0) return;
  std::fprintf(stderr, "%s failed: {%u, %u, %u, %u}\n", what, s.code, s.family, s.value, s.detail);
  std::abort();
}

void put_u64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void release_payload(const QorvEventRecord& e) {
  if (e.payload.handle.kind != 0) must(qorv_buffer_release(e.payload.handle), "buffer release");
}

void report_load(benchmark::State& state) {
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1m"] = load[0];
}

// A server connection and a client connection over loopback QUIC, made through the exports. The
// destructor closes both handles and shuts the library's run time down, so every run starts cold.
class Loopback {
 public:
  Loopback() {
    const auto& pki = qorv::test::shared_test_pki();
    QorvServerSecurityConfigRequest sc{};
    sc.transport_id = QORV_TRANSPORT_QUIC;
    sc.certificate_ptr = pki.leaf.certificate_der.data();
    sc.certificate_len = static_cast<std::uint32_t>(pki.leaf.certificate_der.size());
    sc.private_key_ptr = pki.leaf.key.pkcs8_der.data();
    sc.private_key_len = static_cast<std::uint32_t>(pki.leaf.key.pkcs8_der.size());
    QorvHandle server_config{};
    must(qorv_transport_server_security_config_create(sc, &server_config), "server config");

    QorvHandle listener{};
    must(qorv_transport_listen(endpoint("quic://127.0.0.1:0", server_config), &listener), "listen");
    QorvHandle text{};
    QorvBufferView view{};
    must(qorv_transport_listener_endpoint(listener, &text, &view), "listener endpoint");
    const std::string address(reinterpret_cast<const char*>(view.data), view.len);
    must(qorv_buffer_release(text), "buffer release");

    QorvServerBindRequest bind{};
    bind.id = kServerKey;
    bind.generation = 1;
    bind.listener = listener;
    bind.profiles = kProfiles;
    bind.profile_count = 1;
    bind.max_in_flight = kInFlight;
    bind.open_ack_value_16 = kInFlight;
    bind.open_ack_value_20 = 30'000;
    must(qorv_server_bind(bind, &server_), "server bind");

    QorvClientSecurityConfigRequest cc{};
    cc.transport_id = QORV_TRANSPORT_QUIC;
    cc.server_name_ptr = reinterpret_cast<const std::uint8_t*>("localhost");
    cc.server_name_len = 9;
    cc.trusted_root_ptr = pki.ca.certificate_der.data();
    cc.trusted_root_len = static_cast<std::uint32_t>(pki.ca.certificate_der.size());
    QorvHandle client_config{};
    must(qorv_transport_client_security_config_create(cc, &client_config), "client config");
    QorvHandle transport{};
    must(qorv_transport_connect(endpoint(address, client_config), &transport), "connect");
    QorvClientConnectRequest connect{};
    connect.id = kClientKey;
    connect.generation = 1;
    connect.transport = transport;
    must(qorv_client_connect(connect, &client_), "client connect");
    must(qorv_transport_close(server_config), "close server config");
    must(qorv_transport_close(client_config), "close client config");
  }
  ~Loopback() {
    must(qorv_connection_close(client_), "close client connection");
    must(qorv_connection_close(server_), "close server connection");
    must(qorv_transport_runtime_shutdown(), "run-time shutdown");
  }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  struct Pair {
    QorvHandle client;
    QorvHandle server;
  };

  // Opens `count` sessions, accepting each on a server thread, and pairs the two ends of each by
  // the wire session id.
  std::vector<Pair> open(std::uint32_t count) {
    std::vector<QorvHandle> accepted(count);
    std::thread acceptor([&] {
      for (std::uint32_t i = 0; i < count; ++i) {
        QorvServerAcceptRequest r{};
        r.handle = server_;
        r.new_id = next_key_ + count + i;
        r.new_generation = 1;
        r.timeout_ms = kWaitMs;
        must(qorv_server_accept(r, &accepted[i]), "server accept");
      }
    });
    std::map<std::uint32_t, QorvHandle> opened;
    for (std::uint32_t i = 0; i < count; ++i) {
      QorvSessionOpenRequest r{};
      r.connection = client_;
      r.session_handle_id = next_key_ + i;
      r.session_handle_generation = 1;
      r.profile_id = kProfiles[0];
      r.session_priority_class = 1;
      r.schema_id = 0x1001;
      r.schema_version = 3;
      r.open_value_16 = 500;
      r.requested_in_flight_limit = kInFlight;
      r.open_value_24 = 30'000;
      QorvHandle session{};
      must(qorv_client_open_session(r, &session), "open session");
      std::uint32_t id = 0;
      must(qorv_session_id(session, &id), "session id");
      opened[id] = session;
    }
    acceptor.join();
    next_key_ += 2ull * count;
    std::vector<Pair> pairs;
    for (const auto& s : accepted) {
      std::uint32_t id = 0;
      must(qorv_session_id(s, &id), "session id");
      pairs.push_back(Pair{opened.at(id), s});
    }
    return pairs;
  }

 private:
  static constexpr std::uint64_t kServerKey = 1;
  static constexpr std::uint64_t kClientKey = 2;
  static constexpr std::uint16_t kProfiles[1] = {2};

  static QorvTransportEndpointRequest endpoint(const std::string& text, QorvHandle config) {
    QorvTransportEndpointRequest r{};
    r.transport_id = QORV_TRANSPORT_QUIC;
    r.endpoint_ptr = reinterpret_cast<const std::uint8_t*>(text.data());
    r.endpoint_len = static_cast<std::uint32_t>(text.size());
    r.security_config = config;
    r.max_frame_len = 1u << 20;
    r.timeout_ms = kWaitMs;
    return r;
  }

  QorvHandle server_{};
  QorvHandle client_{};
  // Session handle keys of both roles share one store: each open takes a fresh range.
  std::uint64_t next_key_ = 100;
};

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
    Loopback loopback;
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
    Loopback loopback;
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
