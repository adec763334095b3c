// Memory held by idle QUIC connections and sessions, and what long use leaves behind, on loopback
// with the io_context run by two threads as in production:
// - IdleQuicConnections: 100 connections, each with a frame sent both ways so that streams,
//   readers and receive buffers have been used, then left idle. Reports heap and resident bytes
//   per connection end (client and server ends live in this one process, so the total is divided
//   by twice the number of connections) and per connection (both ends).
// - IdleSessions: 1,000 sessions registered on each end of one multiplexed QUIC connection.
//   Reports heap and resident bytes per session per end.
// - IdleRoleConnections: 100 client connections to a QorvServer, each with its hello done and one
//   session open on both sides, then left idle. Reports bytes per connection (both ends).
// - IdleRoleSessions: 1,000 sessions opened by a QorvClient on one connection and accepted by the
//   server, then left idle. Reports bytes per session (both ends).
// - CompletedOperations: 200,000 operations submitted and answered one after another on one
//   session. Reports the heap bytes each side still holds per completed operation: after the
//   run each side's session is dropped, and the heap it gives back is compared with what a
//   session that answered only the warm-up operations gives back.
// - EndedOperationHistory: 200,000 operations submitted to one server session and answered one
//   after another, fed to the session's decoder in-process (no network), under the default bound
//   on the ended history (4,096 ranges; the second argument, 0 for the largest setting). One row
//   per way a peer may number its operations and frames: ids rising together by one; operation
//   ids by one and frame ids by two; ids rising together with every other operation answered by
//   RESULT_DROP_REASON instead of a result; operation ids by eight (a counter several sessions
//   share) and frame ids by one; and ids scattered (operation and frame ids both a multiplicative
//   hash modulo a prime). Reports the heap bytes the session holds per ended operation, all it
//   holds over the idle session in MiB (the session after 1,000 warm-up operations on ids of
//   their own), the ranges it remembers at the end and the submits it refused.
// - ClientOperationIds: one client session, 200,000 operations submitted and answered one after
//   another, frame ids rising by one. One row per way the client numbers its operations: ids by
//   eight (a counter several sessions share) and ids scattered (a multiplicative hash modulo a
//   prime), as in EndedOperationHistory. Reports the heap bytes the client's session holds per
//   completed operation (and the server's), measured as in CompletedOperations against a session
//   that answered only the 1,000 warm-up operations (on ids of their own), and all the client's
//   session holds over that one in MiB.
// - SessionChurn: one client connection on which 100,000 sessions are opened and closed in turn,
//   after 5,000 warm-up sessions (more than either end's bounded record of retired session ids).
//   The server runs in a child process so that each side's heap is measured on its own. Reports
//   the heap bytes per session the client and the server each still hold.
// - ExpiredOperationsC: a server host and a client host through the exported C calls only, one
//   session pair; 40,000 operations after 1,000 warm-up ones, one at a time. The client submits
//   each and sends an EXPIRE_AT for it (flags 0x3, a deadline long past); the server host, holding
//   both the FRAME_SUBMIT and the EXPIRE_AT, answers with qorv_server_send_result, which must fail
//   (the library sends a RESULT_DROP_REASON instead), and waits on for the operation's lifecycle
//   event; the client reads the drop. Reports the heap bytes per operation the process (both
//   ends) holds once warm, and the server's share: what closing the server session handle gives
//   back, against a session that answered only the warm-up.
// Heap bytes are malloc's in-use bytes (mallinfo2, with every thread allocating from the one arena
// it reports on); resident bytes come from /proc/self/statm and
// include whatever the allocator keeps, so they are the coarser of the two figures.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "c_loopback.hpp"
#include "loopback_runtime.hpp"
#include "memory_usage.hpp"
#include "quic/quic.hpp"
#include "role_hosts.hpp"
#include "runtime/client/client.hpp"
#include "runtime/multiplex.hpp"
#include "runtime/server/server.hpp"

namespace {

namespace asio = boost::asio;
using qorv::quic::QuicFramedListener;
using qorv::quic::QuicTransport;
using qorv::runtime::FramedTransport;
using qorv::runtime::RuntimePacket;
using qorv::runtime::SocketAddress;
using qorv::runtime::Task;

using Runtime = qorv::bench::LoopbackRuntime;

using qorv::bench::Usage;

Usage usage() {
  return qorv::bench::memory_usage(std::chrono::milliseconds(200), qorv::bench::LargeBlocks::Left);
}

RuntimePacket small_frame(std::uint32_t session_id, std::uint32_t frame_id) {
  return *RuntimePacket::make(
      qorv::CommonHeader::for_message(qorv::MessageType::FrameSubmit, session_id, frame_id), {},
      qorv::runtime::Bytes(64, 0x5a));
}

std::unique_ptr<QuicFramedListener> bind_listener(Runtime& rt) {
  auto config = qorv::bench::loopback_server_config();
  return std::move(*QuicFramedListener::bind_with_limits(rt.executor(), config, 1u << 20));
}

struct Pair {
  std::unique_ptr<FramedTransport> client;
  std::unique_ptr<FramedTransport> server;
};

// Connects, accepts, and sends one frame each way.
Task<Pair> connect_pair(Runtime& rt, QuicFramedListener& listener) {
  const SocketAddress addr = *listener.local_addr();
  auto config = qorv::bench::loopback_client_config();
  auto c =
      co_await QuicTransport::connect_with_limits(rt.executor(), std::move(config), addr, 1u << 20);
  if (!c) throw std::runtime_error(c.error().message());
  Pair pair;
  pair.client = std::move(*c);
  const auto hello = small_frame(1, 0);
  auto w = co_await pair.client->write_packet(hello);
  if (!w) throw std::runtime_error(w.error().message());
  auto s = co_await listener.accept();
  if (!s) throw std::runtime_error(s.error().message());
  pair.server = std::move(*s);
  auto r = co_await pair.server->read_packet();
  if (!r) throw std::runtime_error(r.error().message());
  auto w2 = co_await pair.server->write_packet(hello);
  if (!w2) throw std::runtime_error(w2.error().message());
  auto r2 = co_await pair.client->read_packet();
  if (!r2) throw std::runtime_error(r2.error().message());
  co_return pair;
}

void IdleQuicConnections(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Runtime rt;
    auto listener = bind_listener(rt);
    // One connection first, so that process-wide first-use costs (TLS, thread-local buffers)
    // are in the baseline.
    auto warm =
        rt.block_on<Pair>([&]() -> Task<Pair> { co_return co_await connect_pair(rt, *listener); });
    const Usage before = usage();
    std::vector<Pair> pairs;
    pairs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      pairs.push_back(rt.block_on<Pair>(
          [&]() -> Task<Pair> { co_return co_await connect_pair(rt, *listener); }));
    }
    const Usage after = usage();
    const double ends = 2.0 * static_cast<double>(n);
    state.counters["heap_per_end"] = (after.heap - before.heap) / ends;
    state.counters["rss_per_end"] = (after.resident - before.resident) / ends;
    state.counters["heap_per_conn"] = (after.heap - before.heap) / static_cast<double>(n);
    state.counters["rss_per_conn"] = (after.resident - before.resident) / static_cast<double>(n);
    pairs.clear();
    warm = Pair();
    listener.reset();
  }
}
BENCHMARK(IdleQuicConnections)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

void IdleSessions(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  using qorv::runtime::ConnectionSide;
  using qorv::runtime::MultiplexedConnection;
  using Session = qorv::runtime::MultiplexedSessionTransport;
  for (auto _ : state) {
    Runtime rt;
    auto listener = bind_listener(rt);
    auto pair =
        rt.block_on<Pair>([&]() -> Task<Pair> { co_return co_await connect_pair(rt, *listener); });
    MultiplexedConnection client(std::move(pair.client), ConnectionSide::Client);
    MultiplexedConnection server(std::move(pair.server), ConnectionSide::Server);
    auto register_on = [&](MultiplexedConnection& conn, std::uint32_t id) {
      return rt.block_on<std::unique_ptr<Session>>([&]() -> Task<std::unique_ptr<Session>> {
        auto s = co_await conn.register_session(id);
        if (!s) throw std::runtime_error(s.error().message());
        co_return std::move(*s);
      });
    };
    std::vector<std::unique_ptr<Session>> sessions;
    sessions.reserve(2 * n + 2);
    // The drivers start with the first session; keep that out of the per-session figure.
    sessions.push_back(register_on(client, 1));
    sessions.push_back(register_on(server, 1));
    const Usage before = usage();
    for (std::uint32_t id = 2; id < n + 2; ++id) {
      sessions.push_back(register_on(client, id));
      sessions.push_back(register_on(server, id));
    }
    const Usage after = usage();
    const double ends = 2.0 * static_cast<double>(n);
    state.counters["heap_per_session_end"] = (after.heap - before.heap) / ends;
    state.counters["rss_per_session_end"] = (after.resident - before.resident) / ends;
    sessions.clear();
    rt.block_on<int>([&]() -> Task<int> {
      (void)co_await server.close();
      co_return 0;
    });
  }
}
BENCHMARK(IdleSessions)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The roles: a QorvServer on the listener and QorvClients connecting to it.
struct RoleSession {
  std::shared_ptr<qorv::runtime::QorvClient> client;
  qorv::runtime::QorvClientSession client_session;
  qorv::runtime::QorvServerSession server_session;
};

using qorv::bench::check;
using qorv::bench::value_or_throw;

// A role client connected to `addr` (nothing sent yet: the hello goes with the first open).
std::shared_ptr<qorv::runtime::QorvClient> connect_client(Runtime& rt, SocketAddress addr) {
  return rt.block_on<std::shared_ptr<qorv::runtime::QorvClient>>(
      [&]() -> Task<std::shared_ptr<qorv::runtime::QorvClient>> {
        auto transport = value_or_throw(co_await QuicTransport::connect_with_limits(
            rt.executor(), qorv::bench::loopback_client_config(), addr, 1u << 20));
        co_return qorv::runtime::QorvClient::from_boxed_transport(std::move(transport));
      });
}

// Opens one session on `client` (its connection's hello first, if not done) and accepts it.
RoleSession open_role_session(Runtime& rt, qorv::runtime::QorvServer& server,
                              std::shared_ptr<qorv::runtime::QorvClient> client) {
  using qorv::runtime::QorvServerSession;
  std::promise<QorvServerSession> accepted;
  auto accepted_future = accepted.get_future();
  asio::co_spawn(rt.executor(), server.accept(),
                 [&](std::exception_ptr e, qorv::runtime::Result<QorvServerSession> s) {
                   if (e || !s) {
                     accepted.set_exception(std::make_exception_ptr(std::runtime_error("accept")));
                   } else {
                     accepted.set_value(std::move(*s));
                   }
                 });
  auto* c = client.get();
  auto opened = rt.block_on<qorv::runtime::QorvClientSession>(
      [c]() -> Task<qorv::runtime::QorvClientSession> {
        co_return value_or_throw(co_await c->open_session_with({}));
      });
  return RoleSession{std::move(client), std::move(opened), accepted_future.get()};
}

std::shared_ptr<qorv::runtime::QorvServer> role_server(Runtime& rt, SocketAddress& addr) {
  auto listener = bind_listener(rt);
  addr = *listener->local_addr();
  return qorv::runtime::QorvServer::from_boxed_listener(std::move(listener), {});
}

void IdleRoleConnections(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Runtime rt;
    SocketAddress addr;
    auto server = role_server(rt, addr);
    auto connect = [&] {
      auto client = connect_client(rt, addr);
      return open_role_session(rt, *server, std::move(client));
    };
    auto warm = connect();
    const Usage before = usage();
    std::vector<RoleSession> connections;
    connections.reserve(n);
    for (std::size_t i = 0; i < n; ++i) connections.push_back(connect());
    const Usage after = usage();
    state.counters["heap_per_conn"] = (after.heap - before.heap) / static_cast<double>(n);
    state.counters["rss_per_conn"] = (after.resident - before.resident) / static_cast<double>(n);
    connections.clear();
    warm = RoleSession();
    server.reset();
  }
}
BENCHMARK(IdleRoleConnections)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

void IdleRoleSessions(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Runtime rt;
    SocketAddress addr;
    auto server = role_server(rt, addr);
    auto client = connect_client(rt, addr);
    // The hello and the drivers' start belong to the connection, not to the sessions.
    auto first = open_role_session(rt, *server, client);
    const Usage before = usage();
    std::vector<RoleSession> sessions;
    sessions.reserve(n);
    for (std::size_t i = 0; i < n; ++i) sessions.push_back(open_role_session(rt, *server, client));
    const Usage after = usage();
    state.counters["heap_per_session"] = (after.heap - before.heap) / static_cast<double>(n);
    state.counters["rss_per_session"] = (after.resident - before.resident) / static_cast<double>(n);
    sessions.clear();
    first = RoleSession();
    client.reset();
    server.reset();
  }
}
BENCHMARK(IdleRoleSessions)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Answers `count` submits on `s`, each with a small result.
Task<int> answer_submits(qorv::runtime::QorvServerSession* s, std::uint64_t count) {
  using qorv::runtime::QorvServerEvent;
  const qorv::runtime::Bytes body(8, 0x42);
  const qorv::ResultPushMetadata record;
  for (std::uint64_t done = 0; done < count;) {
    auto event = value_or_throw(co_await s->await_event());
    auto* submitted = std::get_if<QorvServerEvent::Operation>(&event.value);
    if (submitted == nullptr) continue;  // the lifecycle event of an earlier result
    auto op = qorv::runtime::QorvServerOperation::from_event(std::move(*submitted));
    check(co_await op->send_result(*s, record, body));
    ++done;
  }
  co_return 0;
}

// The id a client gives its k-th operation (k counts from 0).
using OperationIds = std::uint64_t (*)(std::uint64_t k);

constexpr OperationIds kRisingIds = [](std::uint64_t k) -> std::uint64_t { return k + 1; };

// Submits operations `first` .. `first + count - 1` on the session, one at a time, each waiting
// for its result: the k-th with operation id `ids(k)` and frame id k + 1.
void complete_operations(Runtime& rt, RoleSession& pair, OperationIds ids, std::uint64_t first,
                         std::uint64_t count) {
  auto answering =
      asio::co_spawn(rt.executor(), answer_submits(&pair.server_session, count), asio::use_future);
  auto* c = &pair.client_session;
  rt.block_on<int>([c, ids, first, count]() -> Task<int> {
    const qorv::runtime::Bytes payload(64, 0x11);
    for (std::uint64_t k = first; k < first + count; ++k) {
      qorv::FrameSubmitMetadata record;
      record.operation_id = ids(k);
      check(co_await c->submit(record, payload, static_cast<std::uint32_t>(k + 1), 0, 0, 0));
      for (;;) {
        auto event = value_or_throw(co_await c->await_client_event_packet());
        const auto* frame = event.runtime_event();
        if (frame && frame->context.message_type == qorv::to_u8(qorv::MessageType::ResultPush)) {
          break;
        }
      }
    }
    co_return 0;
  });
  answering.get();
}

// The heap a side's session gives back when it is dropped.
template <class Session>
double given_back(Session& session) {
  const Usage before = usage();
  session = Session();
  return before.heap - usage().heap;
}

// What a busy session gives back when it is dropped, over what one that answered only the warm-up
// gives back, per side, in bytes.
struct HeldOverWarmUp {
  double server = 0;
  double client = 0;
};

// Two sessions of one role client on a role server over loopback: both answer `warm_up` operations
// numbered by `warm_ids`, then `busy_work(rt, busy)` runs on the second alone.
template <class BusyWork>
HeldOverWarmUp held_over_warm_up(OperationIds warm_ids, std::uint64_t warm_up, BusyWork busy_work) {
  Runtime rt;
  SocketAddress addr;
  auto server = role_server(rt, addr);
  auto client = connect_client(rt, addr);
  auto warm_only = open_role_session(rt, *server, client);
  auto busy = open_role_session(rt, *server, client);
  complete_operations(rt, warm_only, warm_ids, 0, warm_up);
  complete_operations(rt, busy, warm_ids, 0, warm_up);
  busy_work(rt, busy);
  const double server_warm = given_back(warm_only.server_session);
  const double server_busy = given_back(busy.server_session);
  const double client_warm = given_back(warm_only.client_session);
  const double client_busy = given_back(busy.client_session);
  warm_only = RoleSession();
  busy = RoleSession();
  client.reset();
  server.reset();
  return {server_busy - server_warm, client_busy - client_warm};
}

void CompletedOperations(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  constexpr std::uint64_t kWarmUp = 1000;
  for (auto _ : state) {
    const HeldOverWarmUp held =
        held_over_warm_up(kRisingIds, kWarmUp, [&](Runtime& rt, RoleSession& busy) {
          complete_operations(rt, busy, kRisingIds, kWarmUp, n);
        });
    const double ops = static_cast<double>(n);
    state.counters["server_heap_per_op"] = held.server / ops;
    state.counters["client_heap_per_op"] = held.client / ops;
  }
}
BENCHMARK(CompletedOperations)->Arg(200'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A session transport that takes every frame and delivers none (the decoder is fed directly).
class SinkTransport final : public FramedTransport {
 public:
  qorv::runtime::RuntimeTransportKind transport_kind() const override {
    return qorv::runtime::RuntimeTransportKind::Quic;
  }
  qorv::runtime::Result<std::optional<RuntimePacket>> try_read_packet() override {
    return std::optional<RuntimePacket>();
  }
  Task<qorv::runtime::Result<RuntimePacket>> read_packet() override {
    throw std::runtime_error("the decoder is fed directly");
  }
  Task<qorv::runtime::Result<void>> write_packet(const RuntimePacket&) override {
    co_return qorv::runtime::Result<void>{};
  }
  Task<qorv::runtime::Result<void>> close() override { co_return qorv::runtime::Result<void>{}; }
};

qorv::runtime::QorvServerSession sink_session(std::uint32_t max_ended_ranges) {
  qorv::runtime::QorvServerSessionInit init;
  init.session_id = 1;
  init.owner_connection_id = 1;
  init.transport = std::make_unique<SinkTransport>();
  init.registry = std::make_shared<qorv::runtime::SessionRegistry>();
  init.max_in_flight = 4;
  init.max_ended_ranges = max_ended_ranges;
  qorv::SessionOpenAckMetadata ack;
  ack.session_id = 1;
  ack.profile_id = 2;
  ack.schema_id = 4097;
  ack.schema_version = 3;
  check(init.lifecycle.apply_session_open_ack(ack));
  return qorv::runtime::QorvServerSession(std::move(init));
}

// How a peer numbers its operations and frames, and how the server's host answers them.
struct IdPattern {
  const char* name;
  std::uint64_t (*operation)(std::uint64_t k);  // the k-th operation's id
  std::uint32_t (*frame)(std::uint64_t k);      // the frame id of its FRAME_SUBMIT
  bool drop_odd;  // every other operation is answered with RESULT_DROP_REASON, not RESULT_PUSH
};

// The patterns stay below this id; the warm-up's operations rise from it, so they never collide
// with the measured ones and cost the history a range or so.
constexpr std::uint64_t kWarmUpBase = 0xF000'0000;
// A prime below kWarmUpBase: k times a multiplier that is no multiple of it is distinct for every
// k below it.
constexpr std::uint64_t kScatterPrime = 2'147'483'647;

constexpr IdPattern kWarmUpIds{
    "warm_up", [](std::uint64_t k) { return kWarmUpBase + k; },
    [](std::uint64_t k) { return static_cast<std::uint32_t>(kWarmUpBase + k); }, false};

// Operation ids by eight (a counter several sessions share), frame ids by one.
constexpr IdPattern kOperationStride8{
    "operation_stride_8", [](std::uint64_t k) { return 8 * k + 3; },
    [](std::uint64_t k) { return static_cast<std::uint32_t>(k + 1); }, false};
// Operation and frame ids both a multiplicative hash modulo a prime: distinct, in no order.
constexpr IdPattern kScattered{
    "scattered", [](std::uint64_t k) { return (k * 2'654'435'761u) % kScatterPrime + 1; },
    [](std::uint64_t k) {
      return static_cast<std::uint32_t>((k * 1'103'515'245u) % kScatterPrime + 1);
    },
    false};

constexpr IdPattern kEndedHistoryPatterns[] = {
    {"rising", [](std::uint64_t k) { return k + 1; },
     [](std::uint64_t k) { return static_cast<std::uint32_t>(k + 1); }, false},
    {"frame_stride_2", [](std::uint64_t k) { return k + 1; },
     [](std::uint64_t k) { return static_cast<std::uint32_t>(2 * k + 1); }, false},
    {"drop_every_other", [](std::uint64_t k) { return k + 1; },
     [](std::uint64_t k) { return static_cast<std::uint32_t>(k + 1); }, true},
    kOperationStride8,
    kScattered,
};

// Submits operations `first` .. `first + count - 1` of `ids` and answers each accepted one before
// the next; returns how many were refused.
std::uint64_t end_operations(Runtime& rt, qorv::runtime::QorvServerSession& session,
                             const IdPattern& ids, std::uint64_t first, std::uint64_t count) {
  using qorv::runtime::QorvServerEvent;
  using qorv::runtime::QorvServerOperation;
  std::uint64_t refused = 0;
  const qorv::runtime::Bytes body(8, 0x42);
  const qorv::runtime::Bytes payload(64, 0x11);
  for (std::uint64_t k = first; k < first + count; ++k) {
    qorv::FrameSubmitMetadata record;
    record.operation_id = ids.operation(k);
    auto meta = record.to_bytes();
    auto frame = *RuntimePacket::make(
        qorv::CommonHeader::for_message(qorv::MessageType::FrameSubmit, 1, ids.frame(k)),
        qorv::runtime::Bytes(meta->begin(), meta->end()), payload);
    auto event = session.decode_server_event(std::move(frame));
    if (!event) {
      ++refused;
      continue;
    }
    auto op = QorvServerOperation::from_event(
        std::get<QorvServerEvent::Operation>(std::move(event->value)));
    const bool dropped = ids.drop_odd && k % 2 == 1;
    rt.block_on<int>([&]() -> Task<int> {
      if (dropped) {
        qorv::ResultDropReasonMetadata reason;
        reason.operation_id = op->operation_id();
        reason.drop_reason_code = 3;
        check(co_await op->send_result_drop(session, reason, {}));
      } else {
        check(co_await op->send_result(session, qorv::ResultPushMetadata{}, body));
      }
      value_or_throw(co_await session.await_event());  // its lifecycle event
      co_return 0;
    });
  }
  return refused;
}

void EndedOperationHistory(benchmark::State& state, const IdPattern& ids) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const auto bound = state.range(1) == 0 ? std::numeric_limits<std::uint32_t>::max()
                                         : static_cast<std::uint32_t>(state.range(1));
  constexpr std::uint64_t kWarmUp = 1000;
  for (auto _ : state) {
    Runtime rt;
    auto session = sink_session(bound);
    end_operations(rt, session, kWarmUpIds, 0, kWarmUp);
    const Usage before = usage();
    const std::uint64_t refused = end_operations(rt, session, ids, 0, n);
    const Usage after = usage();
    const double held = after.heap - before.heap;
    state.counters["heap_per_op"] = held / static_cast<double>(n);
    state.counters["heap_over_idle_MiB"] = held / (1024.0 * 1024.0);
    state.counters["ended_ranges"] = static_cast<double>(session.ended_ranges());
    state.counters["refused"] = static_cast<double>(refused);
  }
}

// One row per pattern. Arguments: operations, bound on the ended ranges (0: the largest setting).
[[maybe_unused]] const bool kEndedOperationHistoryRows = [] {
  for (const IdPattern& ids : kEndedHistoryPatterns) {
    const std::string name = std::string("EndedOperationHistory/") + ids.name;
    benchmark::RegisterBenchmark(name.c_str(), EndedOperationHistory, ids)
        ->Args({200'000, qorv::runtime::kDefaultMaxEndedRanges})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

// One client session whose operation ids follow `ids`, its operations submitted and answered one
// after another; the session that answered only the warm-up is the baseline, as in
// CompletedOperations. Frame ids rise by one whatever the pattern says: a client's must rise.
void ClientOperationIds(benchmark::State& state, const IdPattern& ids) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  constexpr std::uint64_t kWarmUp = 1000;
  for (auto _ : state) {
    // The warm-up's ids rise from kWarmUpBase, above every id of the patterns.
    const HeldOverWarmUp held =
        held_over_warm_up(kWarmUpIds.operation, kWarmUp, [&](Runtime& rt, RoleSession& busy) {
          complete_operations(rt, busy, ids.operation, kWarmUp, n);
        });
    const double ops = static_cast<double>(n);
    state.counters["client_heap_per_op"] = held.client / ops;
    state.counters["client_heap_over_idle_MiB"] = held.client / (1024.0 * 1024.0);
    state.counters["server_heap_per_op"] = held.server / ops;
  }
}

[[maybe_unused]] const bool kClientOperationIdsRows = [] {
  for (const IdPattern* ids : {&kOperationStride8, &kScattered}) {
    const std::string name = std::string("ClientOperationIds/") + ids->name;
    benchmark::RegisterBenchmark(name.c_str(), ClientOperationIds, *ids)
        ->Arg(200'000)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

// Accepts every session and closes each once its client asks.
Task<void> close_sessions_on_request(std::shared_ptr<qorv::runtime::QorvServer> server) {
  for (;;) {
    auto session = co_await server->accept();
    if (!session) co_return;
    while (!session->pending_close()) {
      if (!co_await session->await_event()) co_return;
    }
    if (!co_await session->close_in_place()) co_return;
  }
}

// Writes or reads all `len` bytes of a pipe; false when the other end is gone.
bool write_all(int fd, const void* data, std::size_t len) {
  const auto* at = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t done = ::write(fd, at, len);
    if (done <= 0) return false;
    at += done;
    len -= static_cast<std::size_t>(done);
  }
  return true;
}
bool read_all(int fd, void* data, std::size_t len) {
  auto* at = static_cast<char*>(data);
  while (len > 0) {
    const ssize_t done = ::read(fd, at, len);
    if (done <= 0) return false;
    at += done;
    len -= static_cast<std::size_t>(done);
  }
  return true;
}

// A QorvServer on loopback in a child process, so that its heap and the client's are measured
// apart. The child runs `close_sessions_on_request` and answers commands on a pipe: 'm' with its
// heap in use (a double), and it ends at 'q' or when the pipe closes. Create it while this process
// runs no thread of its own (no run time alive).
class ServerProcess {
 public:
  ServerProcess() {
    // The certificates are made once per process: made here first, the child's server presents
    // the ones this side's client trusts.
    (void)qorv::test::shared_test_pki();
    int down[2];
    int up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      serve(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    commands_ = down[1];
    replies_ = up[0];
    if (!read_all(replies_, &port_, sizeof port_)) throw std::runtime_error("server process");
  }
  ~ServerProcess() {
    (void)write_all(commands_, "q", 1);
    ::close(commands_);
    ::close(replies_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  SocketAddress address() const {
    return SocketAddress{asio::ip::make_address("127.0.0.1"), port_};
  }
  double heap() {
    double heap = 0;
    if (!write_all(commands_, "m", 1) || !read_all(replies_, &heap, sizeof heap)) {
      throw std::runtime_error("server process");
    }
    return heap;
  }

 private:
  // The child's whole life: it never returns into the benchmark, and ends with _exit so that
  // nothing of the parent's (buffered output, the benchmark's state) is flushed or destroyed, nor
  // its own run time, whose accept never ends.
  [[noreturn]] static void serve(int commands, int replies) {
    try {
      Runtime rt;
      SocketAddress addr;
      auto server = role_server(rt, addr);
      asio::co_spawn(rt.executor(), close_sessions_on_request(std::move(server)), asio::detached);
      if (!write_all(replies, &addr.port, sizeof addr.port)) ::_exit(1);
      char command = 0;
      while (read_all(commands, &command, 1) && command == 'm') {
        const double heap = usage().heap;
        if (!write_all(replies, &heap, sizeof heap)) break;
      }
      ::_exit(0);
    } catch (...) {
      ::_exit(1);
    }
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  int replies_ = -1;
  std::uint16_t port_ = 0;
};

// Opens `count` sessions on `client` one after another and closes each before the next.
void open_and_close_sessions(Runtime& rt, const std::shared_ptr<qorv::runtime::QorvClient>& client,
                             std::uint64_t count) {
  auto* c = client.get();
  rt.block_on<int>([c, count]() -> Task<int> {
    for (std::uint64_t i = 0; i < count; ++i) {
      auto session = value_or_throw(co_await c->open_session_with({}));
      check(co_await session.close_in_place());
    }
    co_return 0;
  });
}

void SessionChurn(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  // Past the bounded record of retired session ids on either end (4,096), so that only what
  // grows without bound is counted.
  constexpr std::uint64_t kWarmUp = 5000;
  for (auto _ : state) {
    ServerProcess server;
    Runtime rt;
    const SocketAddress addr = server.address();
    auto client = connect_client(rt, addr);
    open_and_close_sessions(rt, client, kWarmUp);
    const double client_before = usage().heap;
    const double server_before = server.heap();
    open_and_close_sessions(rt, client, n);
    const double client_after = usage().heap;
    const double server_after = server.heap();
    const double sessions = static_cast<double>(n);
    state.counters["client_heap_per_session"] = (client_after - client_before) / sessions;
    state.counters["server_heap_per_session"] = (server_after - server_before) / sessions;
    client.reset();
  }
}
BENCHMARK(SessionChurn)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Expired operations answered by a C host ----

using qorv::bench::CLoopback;
using qorv::bench::kWaitMs;
using qorv::bench::must;

constexpr std::uint32_t kSubmitRecordLen = 72;
constexpr std::uint32_t kResultRecordLen = 64;
constexpr std::uint32_t kSchedulingRecordLen = 32;
constexpr std::uint32_t kExpireAtType = 52;

[[noreturn]] void fail(const char* what, std::uint64_t value) {
  std::fprintf(stderr, "%s (%llu)\n", what, static_cast<unsigned long long>(value));
  std::abort();
}

// Waits for one event of a session of either role; its payload is released at once.
QorvEventRecord next_event(QorvHandle session, bool server) {
  QorvAwaitEventsRequest r{};
  r.session = session;
  r.max_events = 1;
  r.timeout_ms = kWaitMs;
  QorvEventRecord event{};
  std::uint32_t count = 0;
  must(server ? qorv_server_await_events(r, &event, 1, &count)
              : qorv_client_await_events(r, &event, 1, &count),
       "await events");
  if (count != 1) fail("a wait returned no event", count);
  qorv::bench::release_payload(event);
  return event;
}

// The server host of `count` operations: once it holds an operation's FRAME_SUBMIT and its
// EXPIRE_AT it answers it with a result, which must fail, and it keeps waiting for events until
// the last operation's lifecycle event is delivered.
void answer_expired(QorvHandle session, std::uint64_t count) {
  struct Pending {
    QorvHandle operation{};
    bool expired = false;
  };
  std::unordered_map<std::uint64_t, Pending> pending;
  std::vector<std::uint8_t> result(kResultRecordLen + 8, 0x42);
  std::fill_n(result.begin(), kResultRecordLen, std::uint8_t{0});
  std::uint64_t answered = 0;
  std::uint64_t last = 0;
  bool last_ended = false;
  while (answered < count || !last_ended) {
    const QorvEventRecord e = next_event(session, true);
    if (e.event_kind == QORV_EVENT_LIFECYCLE) {
      if (answered == count && e.operation_id == last) last_ended = true;
      continue;
    }
    if (e.event_kind == QORV_EVENT_FRAME_SUBMIT) {
      pending[e.operation_id].operation = e.operation;
    } else if (e.has_header && e.message_type == kExpireAtType) {
      pending[e.operation_id].expired = true;
    } else {
      continue;
    }
    auto it = pending.find(e.operation_id);
    if (it->second.operation.id == 0 || !it->second.expired) continue;
    const QorvFfiStatus sent = qorv_server_send_result(it->second.operation, result.data(),
                                                       static_cast<std::uint32_t>(result.size()));
    if (sent.code == 0) fail("an expired operation's result was sent", e.operation_id);
    last = e.operation_id;
    pending.erase(it);
    ++answered;
  }
}

// Submits operations first + 1 .. first + count on the client session (operation and frame ids
// alike), each followed by an EXPIRE_AT that arms its expiry in the past with a drop asked for
// (flags 0x3), and reads each one's RESULT_DROP_REASON before the next.
void expire_operations(const CLoopback::Pair& pair, std::uint64_t first, std::uint64_t count) {
  std::thread server([&] { answer_expired(pair.server, count); });
  std::vector<std::uint8_t> frame(kSubmitRecordLen + 64, 0x11);
  std::fill_n(frame.begin(), kSubmitRecordLen, std::uint8_t{0});
  std::uint8_t expire[kSchedulingRecordLen] = {};
  qorv::bench::put_u64(expire + 20, 1);  // deadline_unix_ms: long past
  expire[28] = 0x3;                      // scheduling_flags: armed, drop when it passes
  for (std::uint64_t op = first + 1; op <= first + count; ++op) {
    qorv::bench::put_u64(frame.data() + 40, op);  // the record's operation_id
    QorvSubmitRequest submit{};
    submit.session = pair.client;
    submit.operation_id = op;
    submit.frame_id = static_cast<std::uint32_t>(op);
    submit.frame = frame.data();
    submit.frame_len = static_cast<std::uint32_t>(frame.size());
    QorvHandle operation{};
    must(qorv_client_submit(submit, &operation), "submit");
    qorv::bench::put_u64(expire, op);
    QorvRuntimeFrameSendRequest send{};
    send.handle = pair.client;
    send.message_type = kExpireAtType;
    send.frame_id = static_cast<std::uint32_t>(op);
    send.payload = expire;
    send.payload_len = kSchedulingRecordLen;
    must(qorv_runtime_frame_send(send), "EXPIRE_AT");
    for (;;) {
      const QorvEventRecord e = next_event(pair.client, false);
      if (e.event_kind == QORV_EVENT_RESULT_DROP && e.operation_id == op) break;
      if (e.event_kind == QORV_EVENT_RESULT_PUSH) fail("an expired operation got a result", op);
    }
  }
  server.join();
}

// The heap given back when a server session handle is closed.
double given_back_by_close(QorvHandle server_session) {
  const Usage before = usage();
  must(qorv_server_close(server_session), "server close");
  return before.heap - usage().heap;
}

void ExpiredOperationsC(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  constexpr std::uint64_t kWarmUp = 1000;
  for (auto _ : state) {
    CLoopback loopback(4);
    const auto pairs = loopback.open(2);
    const auto& warm_only = pairs[0];
    const auto& busy = pairs[1];
    expire_operations(warm_only, 0, kWarmUp);
    expire_operations(busy, 0, kWarmUp);
    const Usage before = usage();
    expire_operations(busy, kWarmUp, n);
    const Usage after = usage();
    const double ops = static_cast<double>(n);
    state.counters["heap_per_op"] = (after.heap - before.heap) / ops;
    const double server_warm = given_back_by_close(warm_only.server);
    const double server_busy = given_back_by_close(busy.server);
    state.counters["server_heap_per_op"] = (server_busy - server_warm) / ops;
  }
}
BENCHMARK(ExpiredOperationsC)->Arg(40'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
