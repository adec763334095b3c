// Benchmarks of the connection driver on a two-thread run time, over a loopback transport that
// costs next to nothing: awaited writes one after another (each a command round trip through the
// driver, which abandons its pending read for every one), and inbound frames routed to a session.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/async/queue.hpp"
#include "runtime/multiplex.hpp"

namespace {

using namespace qorv;
using namespace qorv::runtime;

// Writes are counted and dropped; reads come from a queue the benchmark fills.
class LoopTransport final : public FramedTransport {
 public:
  explicit LoopTransport(async::QueueReceiver<RuntimePacket> inbound)
      : inbound_(std::move(inbound)) {}
  RuntimeTransportKind transport_kind() const override { return RuntimeTransportKind::Quic; }
  Result<std::optional<RuntimePacket>> try_read_packet() override {
    auto next = inbound_.try_receive();
    if (next.status == async::ReceiveStatus::Item) return std::move(next.item);
    return std::optional<RuntimePacket>();
  }
  Task<Result<RuntimePacket>> read_packet() override {
    auto next = co_await inbound_.receive();
    if (!next) co_return unexpected(RuntimeError::io(IoErrorKind::UnexpectedEof, "loop ended"));
    co_return std::move(*next);
  }
  Task<Result<void>> write_packet(const RuntimePacket&) override { co_return Result<void>{}; }
  Task<Result<void>> close() override { co_return Result<void>{}; }

 private:
  async::QueueReceiver<RuntimePacket> inbound_;
};

// Two threads run the context; the work guard keeps `run()` from returning while no task is
// queued.
struct Runtime {
  Runtime() : work(boost::asio::make_work_guard(context)) {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { context.run(); });
  }
  // The guard is released and the context stopped before joining, so the threads return even while
  // work such as a driver's pending read is still outstanding.
  ~Runtime() {
    work.reset();
    context.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(Task<T> task) {
    // Blocks the calling thread until the task finishes on the context's threads; an exception
    // thrown by the task is rethrown from `get()`.
    return boost::asio::co_spawn(context, std::move(task), boost::asio::use_future).get();
  }
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

// The header carries `session_id` so the driver can route the frame; the two `Bytes` parts have 72
// and 256 bytes.
RuntimePacket frame(std::uint32_t session_id) {
  return *RuntimePacket::make(CommonHeader::for_message(MessageType::FrameSubmit, session_id),
                              Bytes(72), Bytes(256));
}

// Each write is awaited before the next starts, so every frame is a separate round trip through
// the driver; results are discarded.
Task<void> write_sequentially(MultiplexedConnection& conn, int count) {
  for (int i = 0; i < count; ++i) (void)co_await conn.write_packet(frame(0));
}

Task<void> read_frames(MultiplexedSessionTransport& session, int count) {
  for (int i = 0; i < count; ++i) (void)co_await session.read_packet();
}

void BM_DriverAwaitedWrites(benchmark::State& state) {
  Runtime rt;
  auto [feed, inbound] = async::Queue<RuntimePacket>::make();
  MultiplexedConnection conn(std::make_unique<LoopTransport>(std::move(inbound)),
                             ConnectionSide::Client);
  const int n = 1000;
  // Each iteration writes `n` frames, so for example 5 iterations report 5000 items.
  for (auto _ : state) rt.run(write_sequentially(conn, n));
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DriverAwaitedWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DriverInboundRouting(benchmark::State& state) {
  Runtime rt;
  auto [feed, inbound] = async::Queue<RuntimePacket>::make();
  MultiplexedConnection conn(std::make_unique<LoopTransport>(std::move(inbound)),
                             ConnectionSide::Client);
  // Session 1 is registered before any frame is fed, matching the id that `frame(1)` carries.
  auto session = std::move(*rt.run(conn.register_session(1)));
  const int n = 1000;
  for (auto _ : state) {
    // All `n` frames are queued before any read, so the driver routes from a full queue while the
    // session drains it.
    for (int i = 0; i < n; ++i) feed.send(frame(1));
    rt.run(read_frames(*session, n));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DriverInboundRouting)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
