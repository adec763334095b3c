// Batch reads and writes, frame checks and request checks of the bare-transport calls, over a
// stored in-memory connection, plus the probe's median arithmetic.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "ffi/ffi_test_support.hpp"
#include "ffi/handle_store.hpp"
#include "ffi/transport_calls.hpp"
#include "ffi/transport_runtime.hpp"
#include "ffi/transport_store.hpp"
#include "support/memory_transport.hpp"
#include "support/time_scale.hpp"

namespace qorv::ffi {
namespace {

using runtime::Bytes;
using runtime::RuntimeError;
using runtime::RuntimePacket;
using test::MemoryTransport;
using testing::val;

// Renders a status as {code, family, value, detail}, so a failed comparison prints all four
// numbers.
std::string text(const QorvFfiStatus& s) {
  return "{" + std::to_string(s.code) + ", " + std::to_string(s.family) + ", " +
         std::to_string(s.value) + ", " + std::to_string(s.detail) + "}";
}
// Lets an expected status be written as four numbers and compared as text with a rendered result.
std::string text(std::uint32_t c, std::uint32_t f, std::uint32_t v, std::uint32_t d) {
  return text(QorvFfiStatus{c, f, v, d});
}

// Serializes a FrameSubmit packet with a four-byte second part of ones and body_len body bytes,
// each equal to the low byte of frame_id, so frames with different ids have different bytes;
// to_bytes's result is dereferenced unchecked.
Bytes wire(std::uint32_t frame_id, std::size_t body_len) {
  auto p = RuntimePacket::make(CommonHeader::for_message(MessageType::FrameSubmit, 1, frame_id),
                               Bytes(4, 1), Bytes(body_len, static_cast<std::uint8_t>(frame_id)));
  return *p->to_bytes();
}

// The frames of a batch-read buffer.
std::vector<Bytes> unpack(const QorvTransportReadBatchResult& out) {
  std::vector<Bytes> frames;
  const std::uint8_t* p = val(out.buffer.data);
  const std::uint32_t len = val(out.buffer.len);
  std::uint32_t at = 0;
  // Each record is a 4-byte length read by load_u32, followed by that many frame bytes; the loop
  // stops once fewer than 4 bytes remain.
  while (at + 4 <= len) {
    const std::uint32_t n = load_u32(std::span<const std::uint8_t>(p + at, 4), 0);
    frames.emplace_back(p + at + 4, p + at + 4 + n);
    at += 4 + n;
  }
  // The cursor must end exactly at len, so bytes left over after the last whole record fail the
  // test.
  EXPECT_EQ(at, len);
  return frames;
}

// Each test gets a fresh in-memory transport pair. The first end is wrapped as a stored connection
// with a 1024-byte frame limit, and the tests reach it through handle_. TearDown shuts the run
// time down, so the next test starts a new one.
class TransportBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = transport_runtime();
    auto pair = MemoryTransport::make_pair();
    // The tests queue incoming frames with end_->deliver and count outgoing ones with
    // end_->frames_written.
    end_ = pair.first->end();
    peer_end_ = pair.second->end();
    // The fixture owns the peer transport for the whole test.
    peer_ = std::move(pair.second);
    auto h = insert_resource(kKindTransportConnection,
                             wrap_connection(rt, std::move(pair.first), 1024), rt->epoch());
    ASSERT_TRUE(h.has_value());
    handle_ = *h;
  }
  void TearDown() override { transport_runtime_shutdown(); }

  // As the tests show, zero for max_packets or max_bytes means no limit on that measure, and the
  // timeout defaults to 2000 ms.
  QorvFfiStatus read(QorvTransportReadBatchResult& out, std::uint32_t max_packets,
                     std::uint64_t max_bytes, std::uint32_t timeout_ms = 2000) {
    QorvTransportReadBatchRequest r{};
    r.connection = handle_;
    r.max_packets = max_packets;
    r.max_bytes = max_bytes;
    r.timeout_ms = timeout_ms;
    return transport_read_batch(r, &out);
  }

  // The views point into frames, so the frames must outlive the call.
  QorvFfiStatus write(const std::vector<Bytes>& frames) {
    std::vector<QorvBufferView> views;
    for (const auto& f : frames) views.push_back(QorvBufferView{f.data(), uint32_t(f.size())});
    QorvTransportWriteBatchRequest r{};
    r.connection = handle_;
    r.buffers = views.data();
    r.buffer_count = static_cast<std::uint32_t>(views.size());
    return transport_write_batch(r);
  }

  QorvHandle handle_{};
  std::shared_ptr<test::MemoryEnd> end_;
  std::shared_ptr<test::MemoryEnd> peer_end_;
  std::unique_ptr<MemoryTransport> peer_;
};

// With three frames queued, a limit of two returns frames 1 and 2 in order. The next call with no
// limits returns frame 3 alone, so frames over the limit stay queued.
TEST_F(TransportBatchTest, BatchStopsAtItsFrameCountAndKeepsTheRest) {
  for (std::uint32_t i = 1; i <= 3; ++i) end_->deliver(wire(i, 10));
  QorvTransportReadBatchResult out;
  ASSERT_EQ(text(read(out, 2, 0)), text(0, 0, 0, 0));
  EXPECT_EQ(val(out.packet_count), 2u);
  auto frames = unpack(out);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], wire(1, 10));
  EXPECT_EQ(frames[1], wire(2, 10));
  ASSERT_EQ(text(read(out, 0, 0)), text(0, 0, 0, 0));
  EXPECT_EQ(unpack(out), std::vector<Bytes>{wire(3, 10)});
}

// A frame costs its length plus its 4-byte prefix. For example, a budget of 4 + first.size()
// returns exactly one frame and a buffer of that many bytes; the second frame of the same size
// does not fit.
TEST_F(TransportBatchTest, ByteBudgetCountsFourBytesPerFrame) {
  const Bytes first = wire(1, 20);
  end_->deliver(first);
  end_->deliver(wire(2, 20));
  QorvTransportReadBatchResult out;
  ASSERT_EQ(text(read(out, 0, 4 + first.size())), text(0, 0, 0, 0));
  EXPECT_EQ(val(out.packet_count), 1u);
  EXPECT_EQ(val(out.buffer.len), 4 + first.size());
  // A budget below the first frame's cost refuses and keeps it for a later call.
  ASSERT_EQ(text(read(out, 0, 4 + first.size() - 1)), text(1, 4, 0, 104));
  // The refused call with status {1, 4, 0, 104} still writes its output record, leaving
  // packet_count at zero.
  EXPECT_EQ(val(out.packet_count), 0u) << "the result record is zeroed";
  ASSERT_EQ(text(read(out, 0, 0)), text(0, 0, 0, 0));
  EXPECT_EQ(unpack(out), std::vector<Bytes>{wire(2, 20)});
}

// With nothing arriving, a 50 ms timeout gives {5, 4, 0, 1}.
TEST_F(TransportBatchTest, ReadWithNothingArrivingTimesOut) {
  QorvTransportReadBatchResult out;
  EXPECT_EQ(text(read(out, 0, 0, 50)), text(5, 4, 0, 1));
  // Nothing was lost by the abandoned read: a frame sent now is the next one read.
  end_->deliver(wire(9, 1));
  ASSERT_EQ(text(read(out, 0, 0)), text(0, 0, 0, 0));
  EXPECT_EQ(unpack(out), std::vector<Bytes>{wire(9, 1)});
}

// Frames already collected are returned; the failure that followed them is reported next.
TEST_F(TransportBatchTest, FailureAfterCollectedFramesIsReportedOnTheNextCall) {
  // Two frames are queued before the reset. The first call returns both with success, and only the
  // second reports the reset, as {0xFFFF, 4, 0, 106}.
  end_->deliver(wire(1, 5));
  end_->deliver(wire(2, 5));
  end_->fail_reads(RuntimeError::io(runtime::IoErrorKind::ConnectionReset, "reset"));
  QorvTransportReadBatchResult out;
  ASSERT_EQ(text(read(out, 0, 0)), text(0, 0, 0, 0));
  EXPECT_EQ(unpack(out), (std::vector<Bytes>{wire(1, 5), wire(2, 5)}));
  EXPECT_EQ(text(read(out, 0, 0)), text(0xFFFF, 4, 0, 106));
}

// A null output record gives detail 130, and a budget of 2^32 bytes gives detail 103. A damaged
// handle check gives {2, 5, 0, 10} even while that budget is still too large, so the handle is
// checked before the budget.
TEST_F(TransportBatchTest, ReadChecks) {
  QorvTransportReadBatchRequest r{};
  r.connection = handle_;
  EXPECT_EQ(text(transport_read_batch(r, nullptr)), text(1, 0, 0, 130));
  // Starting from a record from testing::filled shows that the refusal resets packet_count to
  // zero.
  auto out = testing::filled<QorvTransportReadBatchResult>();
  r.max_bytes = 1ull << 32;
  EXPECT_EQ(text(transport_read_batch(r, &out)), text(1, 0, 0, 103));
  EXPECT_EQ(val(out.packet_count), 0u);
  r.connection.check ^= 1;
  EXPECT_EQ(text(transport_read_batch(r, &out)), text(2, 5, 0, 10)) << "handle before budget";
}

// Frames before the refused one are written and the rest are not. The detail is the refused
// frame's index. Tracing frames_written: 1 after the bad magic at index 1, 2 after the oversized
// frame at index 1, then 4 after frames 6 and 7 precede the 30 zero bytes at index 2. The frame
// one byte short at index 0 adds none.
TEST_F(TransportBatchTest, WriteStopsAtTheFirstRefusedFrame) {
  Bytes bad_magic = wire(2, 3);
  bad_magic[0] = 'X';
  EXPECT_EQ(text(write({wire(1, 3), bad_magic, wire(3, 3)})), text(4, 4, 0, 1));
  EXPECT_EQ(end_->frames_written(), 1u);
  EXPECT_EQ(text(write({wire(4, 3), wire(5, 2000)})), text(1, 4, 0, 1)) << "over the frame limit";
  EXPECT_EQ(end_->frames_written(), 2u);
  EXPECT_EQ(text(write({wire(6, 3), wire(7, 3), Bytes(30, 0)})), text(1, 0, 0, 2));
  Bytes long_by_one = wire(8, 3);
  long_by_one.pop_back();
  EXPECT_EQ(text(write({long_by_one})), text(4, 4, 0, 0));
  EXPECT_EQ(end_->frames_written(), 4u);
}

// An empty batch and a non-zero reserved field both give the request detail. With three views, the
// null pointer with length 5 at index 2 is reported even though views 0 and 1 are empty, and
// nothing is written. So every view's pointer and length are checked before any frame goes out.
TEST_F(TransportBatchTest, WriteChecks) {
  QorvTransportWriteBatchRequest r{};
  r.connection = handle_;
  EXPECT_EQ(text(transport_write_batch(r)), text(1, 0, 0, QORV_DETAIL_WRITE_BATCH_REQUEST));
  const QorvBufferView views[3] = {{nullptr, 0}, {nullptr, 0}, {nullptr, 5}};
  r.buffers = views;
  r.buffer_count = 3;
  r.reserved = 1;
  EXPECT_EQ(text(transport_write_batch(r)), text(1, 0, 0, QORV_DETAIL_WRITE_BATCH_REQUEST));
  r.reserved = 0;
  EXPECT_EQ(text(transport_write_batch(r)), text(1, 0, 0, 2));
  EXPECT_EQ(end_->frames_written(), 0u);
}

// A refused request and a refused frame must be told apart by their detail, at every index a
// frame can have: the frame at index 128 (the number a refused request once carried too) and
// the largest index a batch of this size allows.
TEST_F(TransportBatchTest, RequestRefusalIsNoFrameIndex) {
  // 300 views, so the frame detail can reach 299.
  std::vector<QorvBufferView> views(300, QorvBufferView{nullptr, 0});
  QorvTransportWriteBatchRequest r{};
  r.connection = handle_;
  r.buffers = views.data();
  r.buffer_count = static_cast<std::uint32_t>(views.size());
  for (const std::uint32_t index : {128u, 299u}) {
    SCOPED_TRACE(index);
    views[index] = QorvBufferView{nullptr, 5};
    const QorvFfiStatus frame = transport_write_batch(r);
    // The view is restored before reserved is set, so the reserved field is the second call's only
    // fault.
    views[index] = QorvBufferView{nullptr, 0};
    EXPECT_EQ(text(frame), text(1, 0, 0, index));
    r.reserved = 1;
    const QorvFfiStatus request = transport_write_batch(r);
    r.reserved = 0;
    EXPECT_EQ(text(request), text(1, 0, 0, QORV_DETAIL_WRITE_BATCH_REQUEST));
    EXPECT_NE(request.detail, frame.detail);
  }
  EXPECT_EQ(end_->frames_written(), 0u);
}

// Thirty zero bytes fail as {1, 0, 0, 0}, and a well-formed frame survives a round trip unchanged.
// The same frame under a limit one byte below its size fails as FrameTooLarge. One byte past the
// length its header states fails as PacketLengthMismatch.
TEST(PacketFromBytes, ChecksInOrder) {
  EXPECT_EQ(text(status_from_runtime_error(packet_from_bytes(Bytes(30, 0), 1000).error())),
            text(1, 0, 0, 0));
  const Bytes ok = wire(1, 10);
  EXPECT_EQ(packet_from_bytes(ok, 1000)->to_bytes(), ok);
  auto too_long = packet_from_bytes(ok, static_cast<std::uint32_t>(ok.size() - 1));
  EXPECT_EQ(too_long.error().kind(), runtime::RuntimeErrorKind::FrameTooLarge);
  Bytes extra = ok;
  extra.push_back(0);
  auto mismatch = packet_from_bytes(extra, 1000);
  ASSERT_NE(mismatch.error().protocol_error(), nullptr);
  EXPECT_EQ(mismatch.error().protocol_error()->kind(), QorvErrorKind::PacketLengthMismatch);
}

// The expected values fit this pattern: the median is element n/2 of the sorted list, and the
// first result is the second argument times 1,000,000 divided by the median. For example, {100,
// 300, 200} has median 200, and 32,768 × 1,000,000 / 200 = 163,840,000. A median of 0 is reported
// as 1, so {0} with 5 gives 5,000,000.
TEST(ProbeMedians, SortsEachListOnItsOwn) {
  EXPECT_EQ(probe_medians({100, 300, 200}, 32768),
            (std::pair<std::uint64_t, std::uint64_t>{163'840'000, 200}));
  EXPECT_EQ(probe_medians({10, 40, 20, 30}, 1).second, 30u) << "upper middle of an even count";
  EXPECT_EQ(probe_medians({0}, 5), (std::pair<std::uint64_t, std::uint64_t>{5'000'000, 1}));
}

TEST(EndpointRequest, ChecksInOrder) {
  // The endpoint length below subtracts one to leave out the array's terminating NUL.
  const std::uint8_t endpoint[] = "quic://127.0.0.1:1";
  const std::uint8_t bad_utf8[] = {0xFF};
  QorvTransportEndpointRequest base{};
  base.transport_id = 1;
  base.endpoint_ptr = endpoint;
  base.endpoint_len = sizeof endpoint - 1;
  struct Case {
    const char* what;
    void (*change)(QorvTransportEndpointRequest&, const std::uint8_t*);
    std::uint32_t detail;
  };
  // A set reserved1 together with a wrong transport id still gives 123, so the reserved fields are
  // checked before the transport id (107). A null endpoint gives detail 1; invalid UTF-8 or an
  // empty endpoint gives 124; a frame limit of 2^32 gives 103.
  const Case cases[] = {
      {"reserved0", [](auto& r, auto) { r.reserved0 = 1; }, 123},
      {"reserved1 before transport", [](auto& r, auto) { r.reserved1 = 1, r.transport_id = 2; },
       123},
      {"transport", [](auto& r, auto) { r.transport_id = 2; }, 107},
      {"null endpoint", [](auto& r, auto) { r.endpoint_ptr = nullptr; }, 1},
      {"not utf8", [](auto& r, auto p) { r.endpoint_ptr = p, r.endpoint_len = 1; }, 124},
      {"empty", [](auto& r, auto) { r.endpoint_len = 0; }, 124},
      {"frame limit", [](auto& r, auto) { r.max_frame_len = 1ull << 32; }, 103},
  };
  for (const auto& c : cases) {
    auto r = base;
    c.change(r, bad_utf8);
    auto checked = check_endpoint_request(r, false, 125);
    ASSERT_FALSE(checked.has_value()) << c.what;
    EXPECT_EQ(text(checked.error()), text(1, 0, 0, c.detail)) << c.what;
  }
  // With the flag true, the otherwise valid base is refused with the detail passed in, 126.
  EXPECT_EQ(text(check_endpoint_request(base, true, 126).error()), text(1, 0, 0, 126));
  auto defaults = check_endpoint_request(base, false, 125);
  ASSERT_TRUE(defaults.has_value());
  // A zero frame limit becomes 64 << 20 bytes, and a zero timeout becomes 30,000 ms.
  EXPECT_EQ(defaults->max_frame_len, 64u << 20);
  EXPECT_EQ(defaults->timeout_ms, 30'000u);
}

}  // namespace
}  // namespace qorv::ffi

namespace qorv::ffi {
namespace {

// Name lookups that block until the test lets them go; counts those under way.
struct LookupGate {
  // Guards waiting and open; changed is notified when a lookup starts blocking and when the gate
  // opens.
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool open = false;
};
// slow_lookup reaches the gate through this global because it is installed as a plain function.
LookupGate* g_lookup_gate = nullptr;

// Counts itself as waiting, wakes the test, blocks until the gate opens, then answers loopback
// with the port it was asked for.
runtime::Result<runtime::SocketAddress> slow_lookup(const std::string&, std::uint16_t port) {
  std::unique_lock lock(g_lookup_gate->mutex);
  ++g_lookup_gate->waiting;
  g_lookup_gate->changed.notify_all();
  g_lookup_gate->changed.wait(lock, [] { return g_lookup_gate->open; });
  return runtime::SocketAddress{boost::asio::ip::address_v4::loopback(), port};
}

// Two slow name lookups at once must not hold both workers: other calls go on meanwhile. The
// lookups block until the quick call has returned, so a quick call stuck behind them would time
// out.
TEST(NameResolution, SlowLookupsDoNotStallTheWorkers) {
  LookupGate gate;
  g_lookup_gate = &gate;
  set_name_lookup(&slow_lookup);
  auto rt = transport_runtime();
  auto resolve = [rt] {
    return run_async_mapped(
        rt, [] { return resolve_socket("slow.invalid:4433"); }, 600'000);
  };
  // Each lookup runs on its own thread, so both can be blocked on the run time at once.
  auto first = std::async(std::launch::async, resolve);
  auto second = std::async(std::launch::async, resolve);
  const auto open_gate = [&gate] {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.changed.notify_all();
  };
  // The test waits up to a scaled 30 s for both lookups to block. If they never do, it opens the
  // gate so the lookup threads can return before the assertion fails.
  bool started = false;
  {
    std::unique_lock lock(gate.mutex);
    started = gate.changed.wait_for(lock, test::scaled(std::chrono::seconds(30)),
                                    [&] { return gate.waiting == 2; });
  }
  if (!started) open_gate();
  ASSERT_TRUE(started) << "the two lookups never started";
  // The gate is still shut here, so this call can finish within its scaled 10 s only if some
  // worker is free.
  auto quick = run_async_mapped(
      rt, []() -> runtime::Task<runtime::Result<int>> { co_return 5; },
      static_cast<std::uint32_t>(test::scaled(std::chrono::milliseconds(10'000)).count()));
  open_gate();
  EXPECT_TRUE(quick.has_value());
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->port, 4433);
  // There is no fixture, so the test restores the lookup and shuts the run time down itself.
  set_name_lookup(nullptr);
  transport_runtime_shutdown();
}

}  // namespace
}  // namespace qorv::ffi
