// Memory a server holds for peers that declare large frames and then send them at a trickle, on
// loopback with the io_context run by two threads as in production:
// - TricklingLargeFrames: 200 QUIC connections to a QorvServer, each with its hello done and one
//   session open (the idle server), then each writes the header and record of a FRAME_SUBMIT
//   declaring a 60 MiB frame and, for three seconds, 40 bytes of its body a second. Reports the
//   heap and resident bytes the trickling frames add over the idle server (in MiB, and in bytes
//   per connection), and for scale what each idle connection costs over the bare server.
// Heap bytes are malloc's in-use bytes, its arena's and the large blocks it maps on their own
// (mallinfo2, with every thread allocating from the one arena it reports on): a large buffer
// reserved ahead counts whether or not its pages were touched. Resident bytes come from
// /proc/self/statm and count only touched pages. Both ends of every connection live in this one
// process; what the clients hold for their small writes is freed once acknowledged.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "loopback_runtime.hpp"
#include "memory_usage.hpp"
#include "quic/quic.hpp"
#include "role_hosts.hpp"
#include "runtime/server/server.hpp"

namespace {

namespace asio = boost::asio;
using qorv::CommonHeader;
using qorv::MessageType;
using qorv::bench::check;
using qorv::bench::value_or_throw;
using qorv::quic::QuicFramedListener;
using qorv::quic::QuicTransport;
using qorv::runtime::Bytes;
using qorv::runtime::QorvServer;
using qorv::runtime::QorvServerSession;
using qorv::runtime::RuntimePacket;
using qorv::runtime::SocketAddress;
using qorv::runtime::Task;

using Runtime = qorv::bench::LoopbackRuntime;

constexpr std::uint32_t kMaxFrame = 64u << 20;
constexpr std::uint32_t kDeclared = 60u << 20;

using qorv::bench::Usage;

Usage usage() {
  return qorv::bench::memory_usage(std::chrono::milliseconds(300),
                                   qorv::bench::LargeBlocks::Counted);
}

template <class Record>
Bytes record_bytes(const Record& record) {
  auto fixed = value_or_throw(record.to_bytes());
  return Bytes(fixed.begin(), fixed.end());
}

RuntimePacket frame(MessageType type, Bytes metadata, std::uint32_t session_id = 0,
                    std::uint32_t frame_id = 0) {
  return value_or_throw(RuntimePacket::make(CommonHeader::for_message(type, session_id, frame_id),
                                            std::move(metadata), {}));
}

// A raw client: its hello done and one session open, written frame by frame.
struct Peer {
  std::unique_ptr<QuicTransport> transport;
  std::uint32_t session_id = 0;
};

Task<Peer> connect_peer(Runtime& rt, SocketAddress addr) {
  Peer peer;
  peer.transport = value_or_throw(co_await QuicTransport::connect_with_limits(
      rt.executor(), qorv::bench::loopback_client_config(), addr, kMaxFrame));
  qorv::ClientHelloMetadata hello;
  hello.min_version = 1;
  hello.max_version = 1;
  hello.supported_wire_format_bitmap = 1;
  hello.supported_profile_bitmap = 0x2;
  hello.supported_payload_kind_bitmap = 1;
  check(
      co_await peer.transport->write_packet(frame(MessageType::ClientHello, record_bytes(hello))));
  auto ack = value_or_throw(co_await peer.transport->read_packet());
  if (ack.header.message_type != MessageType::ServerHelloAck) throw std::runtime_error("hello");
  qorv::SessionOpenMetadata open;
  open.profile_id = 2;
  open.schema_id = 4097;
  open.schema_version = 3;
  open.requested_in_flight_limit = 4;
  check(co_await peer.transport->write_packet(frame(MessageType::SessionOpen, record_bytes(open))));
  auto opened = value_or_throw(co_await peer.transport->read_packet());
  auto answer = value_or_throw(qorv::SessionOpenAckMetadata::parse(opened.metadata));
  if (answer.session_status != 0) throw std::runtime_error("open refused");
  peer.session_id = answer.session_id;
  co_return peer;
}

// Takes `n` sessions from the server and keeps them.
Task<std::vector<QorvServerSession>> accept_sessions(std::shared_ptr<QorvServer> server,
                                                     std::size_t n) {
  std::vector<QorvServerSession> sessions;
  while (sessions.size() < n) sessions.push_back(value_or_throw(co_await server->accept()));
  co_return sessions;
}

void TricklingLargeFrames(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr int kSeconds = 3;
  for (auto _ : state) {
    Runtime rt;
    auto listener = value_or_throw(QuicFramedListener::bind_with_limits(
        rt.executor(), qorv::bench::loopback_server_config(), kMaxFrame));
    const SocketAddress addr = *listener->local_addr();
    auto server = QorvServer::from_boxed_listener(std::move(listener), {});
    auto accepting =
        asio::co_spawn(rt.executor(), accept_sessions(server, n + 1), asio::use_future);
    // One connection first, so that process-wide first-use costs are in the baseline.
    std::vector<Peer> peers;
    peers.reserve(n + 1);
    peers.push_back(
        rt.block_on<Peer>([&]() -> Task<Peer> { co_return co_await connect_peer(rt, addr); }));
    const Usage bare = usage();
    for (std::size_t i = 0; i < n; ++i) {
      peers.push_back(
          rt.block_on<Peer>([&]() -> Task<Peer> { co_return co_await connect_peer(rt, addr); }));
    }
    auto sessions = accepting.get();
    const Usage idle = usage();

    // Each peer declares a 60 MiB FRAME_SUBMIT on its session and sends its record, then 40 body
    // bytes a second (a header-only frame's bytes are, to the server, the next 40 of the body).
    for (std::size_t i = 1; i <= n; ++i) {
      Peer* peer = &peers[i];
      rt.block_on<int>([peer]() -> Task<int> {
        qorv::FrameSubmitMetadata submit;
        submit.operation_id = 1;
        RuntimePacket declared =
            frame(MessageType::FrameSubmit, record_bytes(submit), peer->session_id, 1);
        declared.header.body_len = kDeclared - CommonHeader::size - qorv::FrameSubmitMetadata::size;
        check(co_await peer->transport->write_packet(declared));
        co_return 0;
      });
    }
    const RuntimePacket trickle = frame(MessageType::FrameCancel, {});
    for (int second = 0; second < kSeconds; ++second) {
      const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      for (std::size_t i = 1; i <= n; ++i) {
        Peer* peer = &peers[i];
        rt.block_on<int>([peer, &trickle]() -> Task<int> {
          check(co_await peer->transport->write_packet(trickle));
          co_return 0;
        });
      }
      std::this_thread::sleep_until(next);
    }
    const Usage trickling = usage();

    const double count = static_cast<double>(n);
    constexpr double kMiB = 1024.0 * 1024.0;
    state.counters["heap_over_idle_MiB"] = (trickling.heap - idle.heap) / kMiB;
    state.counters["rss_over_idle_MiB"] = (trickling.resident - idle.resident) / kMiB;
    state.counters["heap_over_idle_per_conn"] = (trickling.heap - idle.heap) / count;
    state.counters["idle_heap_per_conn"] = (idle.heap - bare.heap) / count;
    peers.clear();
    sessions.clear();
    server.reset();
  }
}
BENCHMARK(TricklingLargeFrames)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
