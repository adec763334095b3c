// QUIC transport benchmarks over loopback, with the io_context run by two threads as in
// production:
// - QuicBulkOneWay: 1 GiB in 1 MiB frames from client to server, timed from the first write until
//   the client's close returns (the peer acknowledged everything, FIN included).
// - QuicBulkBothWays: the same 1 GiB from client to server and from server to client, each on a
//   fresh connection, alternating in every iteration; reports each direction's throughput and
//   their ratio.
// - QuicBulkLargeFrames / SessionBulkLargeFramesOverQuic: 1 GiB in 16 MiB frames against 1 GiB in
//   1 MiB frames, alternating in every iteration; reports the ratios of throughput and page faults.
// - BulkSmallFrames: 256 MiB in 1 KiB frames, bare and from session to session, alternating;
//   reports the CPU seconds per GiB of each and their ratio.
// - QuicPingPong64: a 64-byte frame sent and echoed back; reports the median and the 99th
//   percentile round trip in microseconds.
// - SessionFanOut64OverQuic: 256 sessions on one connection (and their 256 peers on the other end),
//   each keeping 4 frames of 64 bytes in flight that the peer echoes; items per second are
//   responses.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "loopback_runtime.hpp"
#include "quic/quic.hpp"
#include "runtime/multiplex.hpp"

namespace {

namespace asio = boost::asio;
using qorv::quic::QuicFramedListener;
using qorv::quic::QuicTransport;
using qorv::runtime::BufferPool;
using qorv::runtime::RuntimePacket;
using qorv::runtime::SocketAddress;
using qorv::runtime::Task;

using Runtime = qorv::bench::LoopbackRuntime;

struct Pair {
  std::unique_ptr<QuicFramedListener> listener;
  std::unique_ptr<QuicTransport> client;
  std::unique_ptr<qorv::runtime::FramedTransport> server;
};

Pair connect_pair(Runtime& rt, std::uint32_t max) {
  auto server_config = qorv::bench::loopback_server_config();
  Pair pair;
  pair.listener =
      std::move(*QuicFramedListener::bind_with_limits(rt.executor(), server_config, max));
  const SocketAddress addr = *pair.listener->local_addr();
  pair.client =
      rt.block_on<std::unique_ptr<QuicTransport>>([&]() -> Task<std::unique_ptr<QuicTransport>> {
        auto config = qorv::bench::loopback_client_config();
        auto c = co_await QuicTransport::connect_with_limits(rt.executor(), std::move(config), addr,
                                                             max);
        if (!c) throw std::runtime_error(c.error().message());
        co_return std::move(*c);
      });
  pair.server = rt.block_on<std::unique_ptr<qorv::runtime::FramedTransport>>(
      [&]() -> Task<std::unique_ptr<qorv::runtime::FramedTransport>> {
        // The server learns of the stream from the client's first bytes.
        auto hello = *RuntimePacket::make(
            qorv::CommonHeader::for_message(qorv::MessageType::FrameSubmit, 1, 0), {}, {});
        auto w = co_await pair.client->write_packet(hello);
        if (!w) throw std::runtime_error(w.error().message());
        auto s = co_await pair.listener->accept();
        if (!s) throw std::runtime_error(s.error().message());
        auto r = co_await (*s)->read_packet();
        if (!r) throw std::runtime_error(r.error().message());
        co_return std::move(*s);
      });
  return pair;
}

// Two sessions with id 1, one on each end of a connected pair, each behind its connection's driver;
// the server closes the connection when they go.
struct SessionPair {
  using Session = qorv::runtime::MultiplexedSessionTransport;

  SessionPair(Runtime& runtime, Pair& pair)
      : rt(runtime),
        client(std::move(pair.client), qorv::runtime::ConnectionSide::Client),
        server(std::move(pair.server), qorv::runtime::ConnectionSide::Server),
        client_session(register_on(client)),
        server_session(register_on(server)) {}
  ~SessionPair() {
    client_session.reset();
    server_session.reset();
    rt.block_on<int>([&]() -> Task<int> {
      (void)co_await server.close();
      co_return 0;
    });
  }

  std::unique_ptr<Session> register_on(qorv::runtime::MultiplexedConnection& conn) {
    return rt.block_on<std::unique_ptr<Session>>([&]() -> Task<std::unique_ptr<Session>> {
      co_return std::move(*co_await conn.register_session(1));
    });
  }

  Runtime& rt;
  qorv::runtime::MultiplexedConnection client;
  qorv::runtime::MultiplexedConnection server;
  std::unique_ptr<Session> client_session;
  std::unique_ptr<Session> server_session;
};

constexpr std::size_t kBulkFrame = 1u << 20;
constexpr std::size_t kBulkFrames = 1024;

// CPU time (user + system, every thread of the process: both ends) and minor page faults, summed
// over the timed sections of a benchmark's iterations; `later_minflt` leaves out the first one, in
// which a fresh process first touches the memory the transfer keeps reusing (the send queue up to
// its high-water mark, the receive window, the reused frame buffers).
struct Usage {
  double cpu_s = 0;
  double minflt = 0;
  double later_minflt = 0;
  int iterations = 0;
  static Usage now() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const timeval& tv) {
      return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return {secs(ru.ru_utime) + secs(ru.ru_stime), static_cast<double>(ru.ru_minflt)};
  }
};
Usage bulk_usage;

// Reports CPU seconds per GiB and minor faults per MB (10^6 bytes) of what the iterations moved.
void report_bulk_usage(benchmark::State& state) {
  const double bytes = static_cast<double>(state.iterations()) * kBulkFrame * kBulkFrames;
  state.counters["cpu_s_per_GiB"] = bulk_usage.cpu_s / (bytes / (1u << 30));
  state.counters["minflt_per_MB"] = bulk_usage.minflt / (bytes / 1e6);
  if (state.iterations() > 1) {
    state.counters["later_minflt_per_MB"] =
        bulk_usage.later_minflt / (bytes / static_cast<double>(state.iterations()) *
                                   static_cast<double>(state.iterations() - 1) / 1e6);
  }
  bulk_usage = Usage();
}

// What one bulk transfer took: wall time, CPU time of the process and its minor page faults.
struct BulkRun {
  double seconds = 0;
  double cpu_s = 0;
  double minflt = 0;
};

// Streams `bytes` (1 GiB unless told) in frames of `frame_len` bytes from `writer` to `reader`
// (closing `writer` after the last one when asked) and measures it: until the writer is done and
// the reader has all.
BulkRun stream_frames(Runtime& rt, qorv::runtime::FramedTransport& writer,
                      qorv::runtime::FramedTransport& reader, bool close_writer,
                      std::size_t frame_len, std::size_t bytes = kBulkFrame * kBulkFrames) {
  const std::size_t frames = bytes / frame_len;
  const Usage before = Usage::now();
  const auto start = std::chrono::steady_clock::now();
  auto received = std::async(std::launch::async, [&] {
    return rt.block_on<std::size_t>([&]() -> Task<std::size_t> {
      std::size_t total = 0;
      for (std::size_t i = 0; i < frames; ++i) {
        auto r = co_await reader.read_packet();
        if (!r) throw std::runtime_error(r.error().message());
        total += r->wire_size();
        // Done with the frame: its body's storage serves a later one.
        BufferPool::release(*r);
      }
      co_return total;
    });
  });
  rt.block_on<int>([&]() -> Task<int> {
    for (std::size_t i = 0; i < frames; ++i) {
      // Each frame is built and handed over, as a sender producing data would.
      auto body = BufferPool::acquire(frame_len - qorv::CommonHeader::size);
      body.resize(frame_len - qorv::CommonHeader::size, 0x5a);
      auto frame = *RuntimePacket::make(
          qorv::CommonHeader::for_message(qorv::MessageType::FrameSubmit, 1, 1), {},
          std::move(body));
      auto w = co_await writer.write_packet_owned(std::move(frame));
      if (!w) throw std::runtime_error(w.error().message());
    }
    if (close_writer) (void)co_await writer.close();
    co_return 0;
  });
  if (received.get() != frame_len * frames) throw std::runtime_error("short read");
  BulkRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Usage after = Usage::now();
  run.cpu_s = after.cpu_s - before.cpu_s;
  run.minflt = after.minflt - before.minflt;
  return run;
}

// Streams kBulkFrames 1 MiB frames from `writer` to `reader` and sets the iteration's time.
void stream_bulk(benchmark::State& state, Runtime& rt, qorv::runtime::FramedTransport& writer,
                 qorv::runtime::FramedTransport& reader, bool close_writer) {
  BulkRun run;
  try {
    run = stream_frames(rt, writer, reader, close_writer, kBulkFrame);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.SetIterationTime(run.seconds);
  bulk_usage.cpu_s += run.cpu_s;
  bulk_usage.minflt += run.minflt;
  if (bulk_usage.iterations++ > 0) bulk_usage.later_minflt += run.minflt;
}

void QuicBulkOneWay(benchmark::State& state) {
  for (auto _ : state) {
    Runtime rt;
    auto pair = connect_pair(rt, 2 * kBulkFrame);
    stream_bulk(state, rt, *pair.client, *pair.server, true);
    pair = Pair();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkFrame * kBulkFrames));
  report_bulk_usage(state);
}
BENCHMARK(QuicBulkOneWay)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The same stream from a client session to a server session, each behind its connection's driver.
void SessionBulkOneWayOverQuic(benchmark::State& state) {
  for (auto _ : state) {
    Runtime rt;
    auto pair = connect_pair(rt, 2 * kBulkFrame);
    {
      SessionPair sessions(rt, pair);
      stream_bulk(state, rt, *sessions.client_session, *sessions.server_session, false);
    }
    pair = Pair();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkFrame * kBulkFrames));
  report_bulk_usage(state);
}
BENCHMARK(SessionBulkOneWayOverQuic)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// 1 GiB each way, client to server and server to client, each direction on a fresh connection
// and both in every iteration, so that the ratio compares runs made under the same conditions.
void QuicBulkBothWays(benchmark::State& state) {
  double up_s = 0, down_s = 0;
  for (auto _ : state) {
    BulkRun up, down;
    {
      Runtime rt;
      auto pair = connect_pair(rt, 2 * kBulkFrame);
      up = stream_frames(rt, *pair.client, *pair.server, true, kBulkFrame);
      pair = Pair();
    }
    {
      Runtime rt;
      auto pair = connect_pair(rt, 2 * kBulkFrame);
      down = stream_frames(rt, *pair.server, *pair.client, true, kBulkFrame);
      pair = Pair();
    }
    up_s += up.seconds;
    down_s += down.seconds;
    state.SetIterationTime(up.seconds + down.seconds);
  }
  const double bytes = static_cast<double>(state.iterations()) * kBulkFrame * kBulkFrames;
  state.SetBytesProcessed(static_cast<std::int64_t>(2 * bytes));
  state.counters["client_to_server_MBps"] = bytes / up_s / 1e6;
  state.counters["server_to_client_MBps"] = bytes / down_s / 1e6;
  // Throughput from server to client over that from client to server.
  state.counters["down_over_up"] = up_s / down_s;
}
BENCHMARK(QuicBulkBothWays)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// 1 GiB in 16 MiB frames and 1 GiB in 1 MiB frames from client to server, each on a fresh
// connection and both in every iteration; with `sessions`, between two sessions behind their
// connections' drivers. Reports the large frames' throughput and page faults relative to the
// small ones'.
void bulk_large_frames(benchmark::State& state, bool sessions) {
  constexpr std::size_t kLargeFrame = 16u << 20;
  BulkRun small_total, large_total;
  auto one = [&](std::size_t frame_len) {
    Runtime rt;
    auto pair = connect_pair(rt, static_cast<std::uint32_t>(2 * frame_len));
    BulkRun run;
    if (sessions) {
      SessionPair both(rt, pair);
      run = stream_frames(rt, *both.client_session, *both.server_session, false, frame_len);
    } else {
      run = stream_frames(rt, *pair.client, *pair.server, true, frame_len);
    }
    pair = Pair();
    return run;
  };
  for (auto _ : state) {
    // Alternating which goes first, so neither always pays for the process's first touches.
    const bool large_first = state.iterations() % 2 == 1;
    BulkRun small, large;
    if (large_first) large = one(kLargeFrame);
    small = one(kBulkFrame);
    if (!large_first) large = one(kLargeFrame);
    small_total.seconds += small.seconds;
    small_total.minflt += small.minflt;
    small_total.cpu_s += small.cpu_s;
    large_total.seconds += large.seconds;
    large_total.minflt += large.minflt;
    large_total.cpu_s += large.cpu_s;
    state.SetIterationTime(small.seconds + large.seconds);
  }
  const double bytes = static_cast<double>(state.iterations()) * kBulkFrame * kBulkFrames;
  state.SetBytesProcessed(static_cast<std::int64_t>(2 * bytes));
  state.counters["MBps_1MiB"] = bytes / small_total.seconds / 1e6;
  state.counters["MBps_16MiB"] = bytes / large_total.seconds / 1e6;
  state.counters["throughput_16_over_1"] = small_total.seconds / large_total.seconds;
  state.counters["minflt_16_over_1"] = large_total.minflt / std::max(small_total.minflt, 1.0);
  state.counters["minflt_per_MB_1MiB"] = small_total.minflt / (bytes / 1e6);
  state.counters["minflt_per_MB_16MiB"] = large_total.minflt / (bytes / 1e6);
  state.counters["cpu_16_over_1"] = large_total.cpu_s / std::max(small_total.cpu_s, 1e-9);
}
void QuicBulkLargeFrames(benchmark::State& state) { bulk_large_frames(state, false); }
void SessionBulkLargeFramesOverQuic(benchmark::State& state) { bulk_large_frames(state, true); }
BENCHMARK(QuicBulkLargeFrames)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(SessionBulkLargeFramesOverQuic)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// 256 MiB in 1 KiB frames from client to server, bare and between two sessions behind their
// connections' drivers, each on a fresh connection and both in every iteration (alternating which
// goes first). Reports each one's median CPU seconds per GiB, the ratio of the medians and the
// median of the iterations' ratios.
void BulkSmallFrames(benchmark::State& state) {
  constexpr std::size_t kSmallFrame = 1024;
  constexpr std::size_t kBytes = 256u << 20;
  std::vector<double> bare_cpu, session_cpu, ratios;
  auto one = [&](bool sessions) {
    Runtime rt;
    auto pair = connect_pair(rt, 2 * kBulkFrame);
    BulkRun run;
    if (sessions) {
      SessionPair both(rt, pair);
      run =
          stream_frames(rt, *both.client_session, *both.server_session, false, kSmallFrame, kBytes);
    } else {
      run = stream_frames(rt, *pair.client, *pair.server, true, kSmallFrame, kBytes);
    }
    pair = Pair();
    return run;
  };
  for (auto _ : state) {
    const bool sessions_first = bare_cpu.size() % 2 == 1;
    BulkRun bare, session;
    if (sessions_first) session = one(true);
    bare = one(false);
    if (!sessions_first) session = one(true);
    const double gib = static_cast<double>(kBytes) / (1u << 30);
    bare_cpu.push_back(bare.cpu_s / gib);
    session_cpu.push_back(session.cpu_s / gib);
    ratios.push_back(session.cpu_s / bare.cpu_s);
    state.SetIterationTime(bare.seconds + session.seconds);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["bare_cpu_s_per_GiB"] = median(bare_cpu);
  state.counters["session_cpu_s_per_GiB"] = median(session_cpu);
  state.counters["session_over_bare"] = median(session_cpu) / median(bare_cpu);
  // The median of each iteration's own ratio: the two runs of one iteration share the machine's
  // load, so this one is the steadier on a busy machine.
  state.counters["session_over_bare_paired"] = median(ratios);
}
BENCHMARK(BulkSmallFrames)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

// 64-byte frames bounced between `client` and `server` (one round at a time), with the median
// and 99th percentile of the round-trip time.
void ping_pong_64(benchmark::State& state, Runtime& rt, qorv::runtime::FramedTransport& client,
                  qorv::runtime::FramedTransport& server, std::vector<double>& samples,
                  std::optional<asio::any_io_executor> client_at = {},
                  std::optional<asio::any_io_executor> server_at = {}) {
  constexpr int kRounds = 20000;
  const auto ping =
      *RuntimePacket::make(qorv::CommonHeader::for_message(qorv::MessageType::FrameSubmit, 1, 1),
                           {}, qorv::runtime::Bytes(64 - qorv::CommonHeader::size, 0x11));
  auto echo = std::async(std::launch::async, [&] {
    return rt.block_on_at<int>(server_at.value_or(rt.executor()), [&]() -> Task<int> {
      for (int i = 0; i < kRounds; ++i) {
        auto r = co_await server.read_packet();
        if (!r) throw std::runtime_error(r.error().message());
        auto w = co_await server.write_packet(*r);
        if (!w) throw std::runtime_error(w.error().message());
      }
      co_return 0;
    });
  });
  samples.clear();
  samples.reserve(kRounds);
  const auto start = std::chrono::steady_clock::now();
  rt.block_on_at<int>(client_at.value_or(rt.executor()), [&]() -> Task<int> {
    for (int i = 0; i < kRounds; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto w = co_await client.write_packet(ping);
      if (!w) throw std::runtime_error(w.error().message());
      auto r = co_await client.read_packet();
      if (!r) throw std::runtime_error(r.error().message());
      samples.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    co_return 0;
  });
  state.SetIterationTime(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  echo.get();
  state.SetItemsProcessed(state.items_processed() + kRounds);
}

void report_percentiles(benchmark::State& state, std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}

void QuicPingPong64(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    Runtime rt;
    auto pair = connect_pair(rt, 1u << 20);
    ping_pong_64(state, rt, *pair.client, *pair.server, samples);
    pair = Pair();
  }
  report_percentiles(state, samples);
}
BENCHMARK(QuicPingPong64)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The same exchange between two sessions, each behind its connection's driver, as the client and
// server roles use it; with `on_strands`, each session's task runs on its connection's strand.
void session_ping_pong(benchmark::State& state, bool on_strands) {
  std::vector<double> samples;
  for (auto _ : state) {
    Runtime rt;
    auto pair = connect_pair(rt, 1u << 20);
    std::optional<asio::any_io_executor> client_at, server_at;
    if (on_strands) {
      client_at = *pair.client->work_strand();
      server_at = *pair.server->work_strand();
    }
    {
      SessionPair sessions(rt, pair);
      ping_pong_64(state, rt, *sessions.client_session, *sessions.server_session, samples,
                   client_at, server_at);
    }
    pair = Pair();
  }
  report_percentiles(state, samples);
}
void SessionPingPong64OverQuic(benchmark::State& state) { session_ping_pong(state, false); }
void SessionPingPong64OverQuicOnStrands(benchmark::State& state) { session_ping_pong(state, true); }
BENCHMARK(SessionPingPong64OverQuic)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(SessionPingPong64OverQuicOnStrands)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Many sessions on one connection, each keeping kDepth requests in flight: every response read
// sends the next request, so the connection carries kSessions * kDepth small frames at any time.
void SessionFanOut64OverQuic(benchmark::State& state) {
  using Session = qorv::runtime::MultiplexedSessionTransport;
  constexpr std::uint32_t kSessions = 256;
  constexpr int kDepth = 4;
  constexpr int kRoundsPerSession = 400;
  const auto ping =
      *RuntimePacket::make(qorv::CommonHeader::for_message(qorv::MessageType::FrameSubmit, 1, 1),
                           {}, qorv::runtime::Bytes(64 - qorv::CommonHeader::size, 0x11));
  for (auto _ : state) {
    Runtime rt;
    auto pair = connect_pair(rt, 1u << 20);
    {
      qorv::runtime::MultiplexedConnection client(std::move(pair.client),
                                                  qorv::runtime::ConnectionSide::Client);
      qorv::runtime::MultiplexedConnection server(std::move(pair.server),
                                                  qorv::runtime::ConnectionSide::Server);
      std::vector<std::unique_ptr<Session>> clients, servers;
      rt.block_on<int>([&]() -> Task<int> {
        // The server end first: a frame for an id it does not know would fail the connection.
        for (std::uint32_t id = 1; id <= kSessions; ++id) {
          servers.push_back(std::move(*co_await server.register_session(id)));
        }
        for (std::uint32_t id = 1; id <= kSessions; ++id) {
          clients.push_back(std::move(*co_await client.register_session(id)));
        }
        co_return 0;
      });
      auto echo = [&](Session& s) -> Task<void> {
        for (int i = 0; i < kRoundsPerSession; ++i) {
          auto r = co_await s.read_packet();
          if (!r) throw std::runtime_error(r.error().message());
          auto w = co_await s.write_packet_owned(std::move(*r));
          if (!w) throw std::runtime_error(w.error().message());
        }
      };
      auto drive = [&](Session& s, std::uint32_t id) -> Task<void> {
        auto frame = ping;
        frame.header.session_id = id;
        for (int i = 0; i < kDepth; ++i) {
          auto w = co_await s.write_packet(frame);
          if (!w) throw std::runtime_error(w.error().message());
        }
        for (int i = 0; i < kRoundsPerSession; ++i) {
          auto r = co_await s.read_packet();
          if (!r) throw std::runtime_error(r.error().message());
          if (i + kDepth >= kRoundsPerSession) continue;
          auto w = co_await s.write_packet(frame);
          if (!w) throw std::runtime_error(w.error().message());
        }
      };
      std::vector<std::future<void>> done;
      const auto start = std::chrono::steady_clock::now();
      for (std::uint32_t i = 0; i < kSessions; ++i) {
        done.push_back(asio::co_spawn(rt.executor(), echo(*servers[i]), asio::use_future));
        done.push_back(asio::co_spawn(rt.executor(), drive(*clients[i], i + 1), asio::use_future));
      }
      for (auto& d : done) d.get();
      state.SetIterationTime(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      clients.clear();
      servers.clear();
      rt.block_on<int>([&]() -> Task<int> {
        (void)co_await server.close();
        co_return 0;
      });
    }
    pair = Pair();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kSessions *
                          kRoundsPerSession);
}
BENCHMARK(SessionFanOut64OverQuic)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
