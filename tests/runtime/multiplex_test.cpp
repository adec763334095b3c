#include "runtime/multiplex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support/memory_transport.hpp"
#include "support/two_thread_context.hpp"

namespace qorv::runtime {
namespace {

using test::MemoryEnd;
using test::MemoryTransport;
using test::TwoThreadContext;

constexpr auto kQuic = RuntimeTransportKind::Quic;

RuntimePacket packet(MessageType type, std::uint32_t session_id, std::uint32_t frame_id = 0,
                     std::size_t body_size = 0) {
  Bytes body(body_size);
  for (std::size_t i = 0; i < body_size; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return *RuntimePacket::make(CommonHeader::for_message(type, session_id, frame_id), Bytes{},
                              std::move(body));
}

RuntimePacket ack(std::uint32_t session_id) {
  return packet(MessageType::SessionOpenAck, session_id);
}
RuntimePacket submit(std::uint32_t session_id, std::uint32_t frame_id = 0) {
  return packet(MessageType::FrameSubmit, session_id, frame_id, 3);
}

RuntimeError closed(std::string text) {
  return RuntimeError::transport_closed(kQuic, std::move(text));
}

Bytes wire(const RuntimePacket& p) { return *p.to_bytes(); }
Bytes ack_and_frames(std::uint32_t id, std::uint32_t count);

// A connection over one end of a MemoryTransport pair; the test plays the peer on the other end.
class MultiplexTest : public ::testing::Test {
 protected:
  void make(ConnectionSide side = ConnectionSide::Client, DriverSettings settings = {}) {
    auto [mine, theirs] = MemoryTransport::make_pair(kQuic);
    local = mine->end();
    peer = std::move(theirs);
    conn.emplace(std::move(mine), side, settings);
  }

  void peer_send(const RuntimePacket& p) { ASSERT_TRUE(ctx.run(peer->write_packet(p))); }
  RuntimePacket peer_read() {
    auto r = ctx.run(peer->read_packet());
    EXPECT_TRUE(r);
    return r ? *r : RuntimePacket{};
  }
  Result<RuntimePacket> control() { return ctx.run(conn->read_control_packet()); }
  Result<void> write(RuntimePacket p) { return ctx.run(conn->write_packet(std::move(p))); }
  std::unique_ptr<MultiplexedSessionTransport> reg(std::uint32_t id) {
    auto r = ctx.run(conn->register_session(id));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? std::move(*r) : nullptr;
  }
  static Result<RuntimePacket> read(TwoThreadContext& c, MultiplexedSessionTransport& s) {
    return c.run(s.read_packet());
  }
  Result<RuntimePacket> read(MultiplexedSessionTransport& s) { return read(ctx, s); }

  TwoThreadContext ctx;
  std::unique_ptr<MemoryTransport> peer;
  std::shared_ptr<MemoryEnd> local;
  std::optional<MultiplexedConnection> conn;
};

// A driver run straight from its queues, so a test can queue commands synchronously and know their
// order exactly.
class DriverTest : public ::testing::Test {
 protected:
  // Makes the transport and the queues; commands may be queued and frames delivered before
  // `start` runs the driver.
  void prepare(ConnectionSide side = ConnectionSide::Client) {
    auto [mine, theirs] = MemoryTransport::make_pair(kQuic);
    local = mine->end();
    peer = std::move(theirs);
    auto [command_sender, command_receiver] = async::Queue<DriverCommand>::make();
    auto [control_sender, control_receiver] = async::Queue<DriverEvent>::make();
    commands = std::move(command_sender);
    control = std::move(control_receiver);
    prepared.emplace(DriverStart{std::move(mine), std::move(command_receiver),
                                 std::move(control_sender), kQuic, side});
  }
  void start(ConnectionSide side = ConnectionSide::Client) {
    if (!prepared) prepare(side);
    boost::asio::co_spawn(ctx.executor(), run_driver(std::move(*prepared)), boost::asio::detached);
    prepared.reset();
  }
  async::OneShotReceiver<DriverReply> queue_write(RuntimePacket p) {
    auto [reply, answer] = async::make_one_shot<DriverReply>();
    EXPECT_EQ(commands.send(DriverCommand{DriverCommand::Write{std::move(p), std::move(reply)}}),
              async::SendStatus::Sent);
    return std::move(answer);
  }
  async::OneShotReceiver<DriverReply> queue_close() {
    auto [reply, answer] = async::make_one_shot<DriverReply>();
    EXPECT_EQ(commands.send(DriverCommand{DriverCommand::Close{std::move(reply)}}),
              async::SendStatus::Sent);
    return std::move(answer);
  }
  // Starts the driver with a write of frame 1 that the transport holds.
  async::OneShotReceiver<DriverReply> start_with_held_write() {
    start();
    local->hold_writes();
    auto answer = queue_write(packet(MessageType::ClientHello, 0, 1));
    EXPECT_TRUE(local->wait_held_writes(1));
    return answer;
  }
  void expect_control(const DriverEvent& expected) {
    auto event = ctx.run(control.receive());
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, expected);
  }
  std::optional<DriverReply> reply(async::OneShotReceiver<DriverReply>& answer) {
    return ctx.run(answer.receive());
  }

  TwoThreadContext ctx;
  std::unique_ptr<MemoryTransport> peer;
  std::shared_ptr<MemoryEnd> local;
  async::QueueSender<DriverCommand> commands;
  async::QueueReceiver<DriverEvent> control;
  std::optional<DriverStart> prepared;
};

TEST_F(MultiplexTest, RoutesControlAndSessionFramesBySessionIdAndWritesInBothDirections) {
  make();
  auto session = reg(5);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->session_id(), 5u);
  peer_send(submit(5, 1));
  peer_send(packet(MessageType::ServerHelloAck, 0));
  EXPECT_EQ(*read(*session), submit(5, 1));
  EXPECT_EQ(*control(), packet(MessageType::ServerHelloAck, 0));
  ASSERT_TRUE(ctx.run(session->write_packet(submit(5, 2))));
  ASSERT_TRUE(write(packet(MessageType::ClientHello, 0)));
  EXPECT_EQ(peer_read(), submit(5, 2));
  EXPECT_EQ(peer_read(), packet(MessageType::ClientHello, 0));
}

TEST_F(MultiplexTest, RegisteringSessionZeroFailsBeforeAnythingIsSent) {
  make();
  auto r = ctx.run(conn->register_session(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RuntimeError::unexpected_message("multiplexed session id must be non-zero"));
  EXPECT_EQ(r.error().message(),
            "unexpected runtime message: multiplexed session id must be non-zero");
}

// Were the frame routed first, session 5 would be unknown and the connection would fail.
TEST_F(DriverTest, WaitingCommandGoesBeforeAFrameThatIsAlreadyBuffered) {
  prepare();
  local->deliver(wire(submit(5, 1)));
  auto [events_sender, events] = async::Queue<DriverEvent>::make();
  auto [reply, answer] = async::make_one_shot<DriverReply>();
  commands.send(
      DriverCommand{DriverCommand::Register{5, std::move(events_sender), std::move(reply)}});
  start();
  EXPECT_TRUE(*this->reply(answer));
  auto routed = ctx.run(events.receive());
  ASSERT_TRUE(routed);
  EXPECT_EQ(std::get<RuntimePacket>(*routed), submit(5, 1));
  EXPECT_EQ(control.try_receive().status, async::ReceiveStatus::Empty);
}

// A write the transport cannot take at once must not stop the reads: when both ends of a
// connection write large frames, each end's write waits for the other end to read.
TEST_F(DriverTest, ReadsGoOnWhileAWriteWaitsAndLaterWritesQueueBehindIt) {
  auto first = start_with_held_write();
  auto second = queue_write(packet(MessageType::ClientHello, 0, 2));
  local->deliver(wire(packet(MessageType::ServerHelloAck, 0)));
  expect_control(packet(MessageType::ServerHelloAck, 0));
  EXPECT_EQ(local->held_writes(), 1u);  // the second write waits behind the first
  EXPECT_EQ(second.try_receive().status, async::ReceiveStatus::Empty);
  ASSERT_TRUE(local->release_one_write());
  EXPECT_TRUE(*reply(first));
  ASSERT_TRUE(local->wait_held_writes(1));
  local->release_writes();
  EXPECT_TRUE(*reply(second));
  EXPECT_EQ(ctx.run(peer->read_packet())->header.frame_id, 1u);
  EXPECT_EQ(ctx.run(peer->read_packet())->header.frame_id, 2u);
}

TEST_F(DriverTest, CloseWaitsForTheWriteInProgressAndFramesAreStillRoutedMeanwhile) {
  auto write = start_with_held_write();
  auto closing = queue_close();
  local->deliver(wire(packet(MessageType::ServerHelloAck, 0)));
  expect_control(packet(MessageType::ServerHelloAck, 0));
  EXPECT_EQ(closing.try_receive().status, async::ReceiveStatus::Empty);
  EXPECT_EQ(local->close_count(), 0u);
  local->release_writes();
  EXPECT_TRUE(*reply(write));
  EXPECT_TRUE(*reply(closing));
  EXPECT_EQ(local->close_count(), 1u);
  EXPECT_EQ(ctx.run(peer->read_packet())->header.frame_id, 1u);
  EXPECT_TRUE(local->wait_destroyed());
}

TEST_F(DriverTest, LastHolderGoingWhileAWriteWaitsClosesTheTransportAfterTheWrite) {
  auto write = start_with_held_write();
  commands.reset();
  local->release_writes();
  EXPECT_TRUE(*reply(write));
  EXPECT_TRUE(local->wait_destroyed());
  EXPECT_EQ(local->close_count(), 1u);
  EXPECT_EQ(ctx.run(peer->read_packet())->header.frame_id, 1u);
}

// Writes the driver took on but had not started fail with the recorded failure, as later writes
// do; the write already handed to the transport finishes and answers for itself.
TEST_F(DriverTest, ReadFailureWhileAWriteWaitsFailsTheWritesNotYetStarted) {
  auto first = start_with_held_write();
  auto second = queue_write(packet(MessageType::ClientHello, 0, 2));
  const auto error = RuntimeError::io(IoErrorKind::ConnectionReset, "reset by the test");
  local->fail_reads(error);
  const DriverFailure failure{error.message(), kQuic};
  expect_control(failure);
  auto refused = reply(second);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), failure);
  local->release_writes();
  EXPECT_TRUE(*reply(first));
  auto third = queue_write(packet(MessageType::ClientHello, 0, 3));
  auto later = reply(third);
  ASSERT_TRUE(later && !*later);
  EXPECT_EQ(later->error(), failure);
  EXPECT_EQ(local->frames_written(), 1u);
}

// A driver that ends on a failure with a write in flight answers that write with the failure and
// drops the transport at once; the write, cut short, never reaches the peer.
TEST_F(DriverTest, DriverEndingOnAFailureAbortsTheWriteInFlightAndDropsTheTransport) {
  const auto reset = RuntimeError::io(IoErrorKind::ConnectionReset, "reset by the test");
  struct Case {
    const char* name;
    bool close_after_read_failure;  // else a refused hold ends the driver
    std::string failure;
  };
  const Case cases[] = {
      {"close in the failed state", true, reset.message()},
      {"refused hold", false, "pre-registration packet buffer limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto write = start_with_held_write();
    if (c.close_after_read_failure) {
      local->fail_reads(reset);
      expect_control(DriverFailure{c.failure, kQuic});
      auto closing = queue_close();
      auto closed_answer = reply(closing);
      ASSERT_TRUE(closed_answer && !*closed_answer);
    } else {
      local->deliver(ack_and_frames(7, 4097));
    }
    auto answer = reply(write);
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error(), (DriverFailure{c.failure, kQuic}));
    // Dropped while the write is still held, not once the write is released.
    EXPECT_TRUE(local->wait_destroyed());
    EXPECT_EQ(local->held_writes(), 0u);
    EXPECT_EQ(local->frames_written(), 0u);
    EXPECT_EQ(local->close_count(), 0u);
    commands.reset();
    control.reset();
  }
}

TEST_F(MultiplexTest, ReadAbandonedMidFrameLosesNothing) {
  make();
  auto session = reg(1);  // the driver runs and is waiting for a frame
  const auto whole = packet(MessageType::ServerHelloAck, 0, 0, 100);
  const Bytes bytes = wire(whole);
  local->deliver(Bytes(bytes.begin(), bytes.begin() + 57));
  ASSERT_TRUE(local->wait_chunks_read(1));
  // A registration abandons the read that holds half a frame; a write goes out beside it.
  ASSERT_TRUE(reg(2));
  ASSERT_TRUE(write(packet(MessageType::ClientHello, 0)));
  EXPECT_EQ(peer_read(), packet(MessageType::ClientHello, 0));
  local->deliver(Bytes(bytes.begin() + 57, bytes.end()));
  EXPECT_EQ(*control(), whole);
}

TEST_F(MultiplexTest, CommandsArrivingWhileALargeFrameTricklesInDoNotCorruptIt) {
  make();
  peer->end()->set_write_chunk_size(1000);
  const auto large = packet(MessageType::ServerHelloAck, 0, 0, 300'000);
  auto sending = ctx.spawn(peer->write_packet(large));
  for (std::uint32_t i = 0; i < 50; ++i) {
    ASSERT_TRUE(write(packet(MessageType::ClientHello, 0, i)));
    reg(100 + i).reset();  // a registration and an unregistration, each abandoning the read
  }
  EXPECT_TRUE(TwoThreadContext::wait(std::move(sending)));
  EXPECT_EQ(*control(), large);
  for (std::uint32_t i = 0; i < 50; ++i) EXPECT_EQ(peer_read().header.frame_id, i);
}

// Writes are taken on while a read may be waiting, half done or completing at that very moment;
// no frame may be lost, duplicated or reordered, and no write either.
TEST_F(MultiplexTest, WritesInterleavedWithArrivingFramesLoseAndReorderNothing) {
  make();
  auto session = reg(4);
  ASSERT_TRUE(session);
  peer->end()->set_write_chunk_size(7);  // frames arrive in pieces, so reads are often half done
  constexpr std::uint32_t kFrames = 300;
  auto sending = ctx.spawn([&]() -> Task<bool> {
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      if (!co_await peer->write_packet(submit(4, i))) co_return false;
    }
    co_return true;
  });
  auto writing = ctx.spawn([&]() -> Task<bool> {
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      if (!co_await session->write_packet(submit(4, 1000 + i))) co_return false;
    }
    co_return true;
  });
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    auto p = read(*session);
    ASSERT_TRUE(p) << i;
    ASSERT_EQ(p->header.frame_id, i);
  }
  EXPECT_TRUE(TwoThreadContext::wait(std::move(sending)));
  EXPECT_TRUE(TwoThreadContext::wait(std::move(writing)));
  for (std::uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(peer_read().header.frame_id, 1000 + i);
}

TEST_F(DriverTest, WritesFromManyThreadsReachTheTransportInQueueOrder) {
  start();
  constexpr std::uint32_t kThreads = 4;
  constexpr std::uint32_t kEach = 250;
  std::vector<std::vector<async::OneShotReceiver<DriverReply>>> answers(kThreads);
  std::vector<std::thread> writers;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        answers[t].push_back(queue_write(packet(MessageType::ClientHello, 0, t * 1000 + i)));
      }
    });
  }
  for (auto& w : writers) w.join();
  std::vector<std::uint32_t> next(kThreads, 0);
  for (std::uint32_t n = 0; n < kThreads * kEach; ++n) {
    auto p = ctx.run(peer->read_packet());
    ASSERT_TRUE(p);
    const std::uint32_t t = p->header.frame_id / 1000;
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(p->header.frame_id % 1000, next[t]++) << "writer " << t << " out of order";
  }
  for (auto& per_thread : answers) {
    for (auto& answer : per_thread) EXPECT_TRUE(*reply(answer));
  }
}

TEST_F(MultiplexTest, HeldFramesComeInOrderOnRegisterThenTheRecordedFailure) {
  make(ConnectionSide::Client);
  peer_send(ack(7));
  peer_send(submit(7, 1));
  peer_send(submit(7, 2));
  peer_send(submit(9, 3));  // never announced: the connection fails
  EXPECT_EQ(*control(), ack(7));
  const auto failure = closed("received packet for unknown session 9");
  EXPECT_EQ(control().error(), failure);

  auto session = reg(7);  // still succeeds in the failed state
  ASSERT_TRUE(session);
  EXPECT_EQ(*read(*session), submit(7, 1));
  EXPECT_EQ(*read(*session), submit(7, 2));
  EXPECT_EQ(read(*session).error(), failure);

  // Writes now fail at once with the recorded failure and nothing reaches the transport.
  const auto written = local->frames_written();
  EXPECT_EQ(ctx.run(session->write_packet(submit(7, 4))).error(), failure);
  EXPECT_EQ(write(packet(MessageType::ClientHello, 0)).error(), failure);
  EXPECT_EQ(local->frames_written(), written);
}

TEST(PendingSessionPacketsTest, AcceptsUpToTheLimitsAndRefusesBeyond) {
  auto sized = [](std::uint32_t meta, std::uint32_t body) {
    RuntimePacket p;
    p.header = CommonHeader::for_message(MessageType::FrameSubmit, 7);
    p.header.meta_len = meta;
    p.header.body_len = body;
    return p;
  };
  const std::string_view limit = "pre-registration packet buffer limit exceeded";
  const std::string_view overflow = "pre-registration packet byte count overflowed";

  PendingSessionPackets frames;
  for (std::size_t i = 0; i < PendingSessionPackets::kMaxPackets; ++i) {
    ASSERT_TRUE(frames.push(sized(0, 0))) << i;
  }
  EXPECT_EQ(frames.push(sized(0, 0)).error(), limit);
  EXPECT_EQ(frames.size(), 4096u);
  EXPECT_EQ(frames.byte_count(), 4096u * 40);

  struct Case {
    std::uint32_t first_body;
    std::uint32_t second_meta;
    std::uint32_t second_body;
    std::optional<std::string_view> second_refusal;
  };
  const Case cases[] = {
      {8'388'608 - 80, 0, 0, std::nullopt},  // exactly at the byte limit
      {8'388'608 - 80, 0, 1, limit},         // one byte over
      {0, 0xFFFF'FFFFu, 0, overflow},        // 40 + metadata + body overflows 32 bits
      {0, 0xFFFF'FFD0u, 0, overflow},        // the frame fits, the running count does not
  };
  for (const auto& c : cases) {
    PendingSessionPackets held;
    ASSERT_TRUE(held.push(sized(0, c.first_body)));
    auto second = held.push(sized(c.second_meta, c.second_body));
    if (c.second_refusal) {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error(), *c.second_refusal);
      EXPECT_EQ(held.size(), 1u);
    } else {
      EXPECT_TRUE(second);
      EXPECT_EQ(held.byte_count(), 8'388'608u);
    }
  }
}

Bytes ack_and_frames(std::uint32_t id, std::uint32_t count) {
  Bytes out = wire(ack(id));
  for (std::uint32_t i = 0; i < count; ++i) {
    const Bytes one = wire(packet(MessageType::FrameSubmit, id, i));
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

TEST_F(MultiplexTest, FourThousandNinetySixHeldFramesAllReachTheSession) {
  make(ConnectionSide::Client);
  local->deliver(ack_and_frames(7, 4096));
  EXPECT_EQ(*control(), ack(7));
  peer_send(packet(MessageType::ServerHelloAck, 0));  // routed after every held frame
  EXPECT_EQ(*control(), packet(MessageType::ServerHelloAck, 0));
  auto session = reg(7);
  ASSERT_TRUE(session);
  for (std::uint32_t i = 0; i < 4096; ++i) {
    auto p = session->try_read_packet();
    ASSERT_TRUE(p && *p) << i;
    ASSERT_EQ((*p)->header.frame_id, i);
  }
}

TEST_F(MultiplexTest, TheFrameOverTheHoldLimitFailsEveryWaiterAndEndsTheDriverUnclosed) {
  make(ConnectionSide::Client);
  auto other = reg(3);
  local->deliver(ack_and_frames(7, 4097));
  EXPECT_EQ(*control(), ack(7));
  const auto failure = closed("pre-registration packet buffer limit exceeded");
  EXPECT_EQ(control().error(), failure);
  EXPECT_EQ(read(*other).error(), failure);
  EXPECT_EQ(read(*other).error(), closed("session event channel closed"));
  EXPECT_EQ(control().error(), closed("connection driver control channel closed"));
  EXPECT_EQ(write(packet(MessageType::ClientHello, 0)).error(),
            closed("connection driver command channel closed"));
  EXPECT_TRUE(local->wait_destroyed());
  EXPECT_EQ(local->close_count(), 0u);
}

// A queue nobody reads stops the driver's reads once it holds more than 4096 frames or 8 MiB, so
// the rest stays in the transport (and its flow control holds the peer back); reading it resumes
// the stream with nothing lost. Frames for another session queued behind wait, they do not fail.
TEST_F(MultiplexTest, AQueueNobodyReadsStopsTheReadsUntilItIsDrained) {
  struct Case {
    const char* name;
    std::uint32_t target;  // 0: the control queue
    std::uint32_t count;
    std::size_t body;
    std::size_t paused_after;  // frames read when the queue goes over its limits
  };
  const Case cases[] = {
      {"session, by frames", 1, 5000, 0, 4097},
      {"session, by bytes", 1, 12, 1 << 20, 8},
      {"control, by frames", 0, 5000, 0, 4097},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    auto target = c.target == 0 ? nullptr : reg(c.target);
    auto other = reg(2);
    const MessageType type = c.target == 0 ? MessageType::ServerHelloAck : MessageType::FrameSubmit;
    for (std::uint32_t i = 0; i < c.count; ++i) {
      local->deliver(wire(packet(type, c.target, i, c.body)));
    }
    local->deliver(wire(submit(2, 99)));
    ASSERT_TRUE(local->wait_chunks_read(c.paused_after));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(local->chunks_read(), c.paused_after + 1);
    auto waiting = other->try_read_packet();
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(*waiting);
    for (std::uint32_t i = 0; i < c.count; ++i) {
      auto got = target ? read(*target) : control();
      ASSERT_TRUE(got) << i;
      ASSERT_EQ(got->header.frame_id, i);
      ASSERT_EQ(got->body.size(), c.body);
    }
    EXPECT_EQ(*read(*other), submit(2, 99));
    target.reset();
    other.reset();
    conn.reset();
  }
}

// Frames held for announced ids are capped in total, not only per id.
TEST_F(MultiplexTest, FramesHeldForAnnouncedIdsAreCappedAcrossAllIds) {
  struct Case {
    const char* name;
    std::uint32_t ids;
    std::uint32_t each;
    std::size_t body;
    bool extra;  // one more frame for the first id
    bool refused;
  };
  const Case cases[] = {
      {"4096 frames over four ids", 4, 1024, 0, false, false},
      {"4097 frames over four ids", 4, 1024, 0, true, true},
      {"9 MiB over three ids", 3, 3, 1 << 20, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(ConnectionSide::Client);
    Bytes bytes;
    auto append = [&](const RuntimePacket& p) {
      const Bytes one = wire(p);
      bytes.insert(bytes.end(), one.begin(), one.end());
    };
    for (std::uint32_t id = 1; id <= c.ids; ++id) append(ack(id));
    for (std::uint32_t i = 0; i < c.each; ++i) {
      for (std::uint32_t id = 1; id <= c.ids; ++id) {
        append(packet(MessageType::FrameSubmit, id, i, c.body));
      }
    }
    if (c.extra) append(submit(1));
    append(packet(MessageType::ServerHelloAck, 0));
    local->deliver(std::move(bytes));
    for (std::uint32_t id = 1; id <= c.ids; ++id) EXPECT_EQ(*control(), ack(id));
    if (c.refused) {
      EXPECT_EQ(control().error(), closed("pre-registration packet buffer limit exceeded"));
      EXPECT_TRUE(local->wait_destroyed());
    } else {
      EXPECT_EQ(*control(), packet(MessageType::ServerHelloAck, 0));
      auto session = reg(c.ids);
      for (std::uint32_t i = 0; i < c.each; ++i) ASSERT_EQ(read(*session)->header.frame_id, i);
    }
    conn.reset();
  }
}

TEST_F(MultiplexTest, ReadFailureReachesControlAndEverySessionAfterTheirQueuedFrames) {
  make();
  auto five = reg(5);
  auto three = reg(3);
  peer_send(submit(5, 1));
  peer_send(submit(3, 2));
  const auto error = RuntimeError::io(IoErrorKind::ConnectionReset, "reset by the test");
  local->fail_reads(error);
  const auto failure = closed(error.message());
  EXPECT_EQ(control().error(), failure);
  EXPECT_EQ(*read(*three), submit(3, 2));
  EXPECT_EQ(read(*three).error(), failure);
  EXPECT_EQ(*read(*five), submit(5, 1));
  EXPECT_EQ(read(*five).error(), failure);
  EXPECT_EQ(ctx.run(three->write_packet(submit(3, 3))).error(), failure);
  // Close in the failed state answers with the failure and drops the transport unclosed.
  EXPECT_EQ(ctx.run(conn->close()).error(), failure);
  EXPECT_TRUE(local->wait_destroyed());
  EXPECT_EQ(local->close_count(), 0u);
  EXPECT_EQ(read(*five).error(), closed("session event channel closed"));
}

TEST_F(MultiplexTest, PeerEndingTheStreamFailsSessionsWithTheReadError) {
  make();
  auto session = reg(4);
  ASSERT_TRUE(ctx.run(peer->close()));
  const auto failure = closed(MemoryTransport::end_of_stream_error().message());
  EXPECT_EQ(read(*session).error(), failure);
  EXPECT_EQ(control().error(), failure);
}

TEST_F(MultiplexTest, TransportIsClosedExactlyOnceWhenTheLastHolderGoes) {
  make();
  auto session = reg(2);
  auto copy = *conn;
  conn.reset();
  { auto gone = std::move(copy); }
  EXPECT_FALSE(local->destroyed());  // the session still holds the connection
  ASSERT_TRUE(ctx.run(session->write_packet(submit(2))));
  session.reset();
  EXPECT_TRUE(local->wait_destroyed());
  EXPECT_EQ(local->close_count(), 1u);
}

TEST_F(MultiplexTest, ConnectionNeverStartedIsDroppedUnclosed) {
  make();
  conn.reset();
  EXPECT_TRUE(local->destroyed());
  EXPECT_EQ(local->close_count(), 0u);
}

// A session that ended on this side may still receive what the peer sent before it learnt of the
// end: those frames are dropped without a word and the other sessions go on.
TEST_F(MultiplexTest, FramesForAnUnregisteredSessionAreDroppedAndOtherSessionsGoOn) {
  make(ConnectionSide::Client);
  auto other = reg(3);
  reg(7).reset();                         // dropping the session transport unregisters it
  ASSERT_TRUE(ctx.run(reg(8)->close()));  // so does closing it
  peer_send(submit(7, 1));
  peer_send(submit(8, 2));
  peer_send(submit(3, 3));
  peer_send(packet(MessageType::ServerHelloAck, 0));
  EXPECT_EQ(*read(*other), submit(3, 3));
  EXPECT_EQ(*control(), packet(MessageType::ServerHelloAck, 0));
  ASSERT_TRUE(ctx.run(other->write_packet(submit(3, 4))));
  EXPECT_EQ(peer_read(), submit(3, 4));
  // Registered again, the id gets its frames as before.
  auto again = reg(7);
  peer_send(submit(7, 5));
  EXPECT_EQ(*read(*again), submit(7, 5));
}

// Registrations and unregistrations queued before the driver starts, so the driver carries them
// out in order before it reads anything.
TEST_F(DriverTest, OnlyTheNewestRetiredIdsAreRememberedAndANeverSeenIdStillFails) {
  struct Case {
    std::uint32_t frame_for;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {2, std::nullopt},                                      // retired, remembered: dropped
      {4097, std::nullopt},                                   // the newest retired id
      {1, "received packet for unknown session 1"},           // the oldest, forgotten
      {90'000, "received packet for unknown session 90000"},  // never seen
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame_for);
    prepare();
    for (std::uint32_t id = 1; id <= RetiredSessionIds::kMaxRemembered + 1; ++id) {
      auto [events_sender, events] = async::Queue<DriverEvent>::make();
      auto [reply, answer] = async::make_one_shot<DriverReply>();
      commands.send(
          DriverCommand{DriverCommand::Register{id, std::move(events_sender), std::move(reply)}});
      commands.send(DriverCommand{DriverCommand::Unregister{id}});
    }
    local->deliver(wire(submit(c.frame_for)));
    local->deliver(wire(packet(MessageType::ServerHelloAck, 0)));
    start();
    if (c.failure) {
      expect_control(DriverFailure{*c.failure, kQuic});
    } else {
      expect_control(packet(MessageType::ServerHelloAck, 0));
    }
    commands.reset();
    EXPECT_TRUE(local->wait_destroyed());
    control.reset();
  }
}

TEST_F(MultiplexTest, OverlappingSessionReadFailsAndTheWaitingReadGetsTheFrame) {
  make();
  auto session = reg(6);
  // Either read may park first; the other one is refused at once.
  auto a = ctx.spawn(session->read_packet());
  auto b = ctx.spawn(session->read_packet());
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(10));
  while (a.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
         b.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  const bool a_refused = a.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  auto refused = TwoThreadContext::wait(a_refused ? std::move(a) : std::move(b));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RuntimeError::internal("session transport read already in progress"));
  peer_send(submit(6, 1));
  EXPECT_EQ(*TwoThreadContext::wait(a_refused ? std::move(b) : std::move(a)), submit(6, 1));
}

TEST_F(MultiplexTest, ClosedSessionTransportReturnsQueuedFramesThenEndsAndRefusesWrites) {
  make();
  auto session = reg(7);
  peer_send(submit(7, 1));
  peer_send(packet(MessageType::ServerHelloAck, 0));
  EXPECT_TRUE(control());  // so the frame for 7 was routed before it
  ASSERT_TRUE(ctx.run(session->close()));
  ASSERT_TRUE(ctx.run(session->close()));  // a second close sends nothing more
  EXPECT_EQ(ctx.run(session->write_packet(submit(7))).error(),
            closed("session transport is closed"));
  EXPECT_EQ(*read(*session), submit(7, 1));
  EXPECT_EQ(read(*session).error(), closed("session event channel closed"));
  EXPECT_EQ(session->try_read_packet().error(), closed("session event channel closed"));
}

// A MemoryTransport that names a work strand, as the QUIC transport does: the driver then runs on
// it, and sessions whose code runs there take the driver's in-place paths (frames handed to a
// waiting read at once, writes taken without the command queue).
class StrandTransport final : public FramedTransport {
 public:
  StrandTransport(std::unique_ptr<MemoryTransport> inner, WorkStrand strand)
      : inner_(std::move(inner)), strand_(std::move(strand)) {}

  RuntimeTransportKind transport_kind() const override { return inner_->transport_kind(); }
  std::optional<WorkStrand> work_strand() const override { return strand_; }
  Result<std::optional<RuntimePacket>> try_read_packet() override {
    return inner_->try_read_packet();
  }
  Task<Result<RuntimePacket>> read_packet() override { return inner_->read_packet(); }
  Task<Result<void>> write_packet(const RuntimePacket& packet) override {
    return inner_->write_packet(packet);
  }
  Task<Result<void>> close() override { return inner_->close(); }

 private:
  std::unique_ptr<MemoryTransport> inner_;
  WorkStrand strand_;
};

class StrandSessionTest : public MultiplexTest {
 protected:
  void SetUp() override {
    strand.emplace(boost::asio::make_strand(ctx.executor()));
    auto [mine, theirs] = MemoryTransport::make_pair(kQuic);
    local = mine->end();
    peer = std::move(theirs);
    conn.emplace(std::make_unique<StrandTransport>(std::move(mine), *strand),
                 ConnectionSide::Client);
  }
  template <class T>
  std::future<T> spawn_on_strand(Task<T> task) {
    return boost::asio::co_spawn(*strand, std::move(task), boost::asio::use_future);
  }

  std::optional<WorkStrand> strand;
};

// A session on the driver's strand reads frames that were queued for it and frames handed to its
// waiting read in place, and answers each from there; everything arrives in order both ways.
TEST_F(StrandSessionTest, FramesQueuedAndHandedInPlaceArriveInOrderAndAnswersFollowInOrder) {
  auto session = reg(1);
  constexpr std::uint32_t kFrames = 64;
  for (std::uint32_t i = 1; i <= kFrames / 2; ++i) peer_send(submit(1, i));
  ASSERT_TRUE(local->wait_chunks_read(kFrames / 2));  // queued before the session reads
  auto echo = [&]() -> Task<std::vector<std::uint32_t>> {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 1; i <= kFrames; ++i) {
      auto frame = co_await session->read_packet();
      if (!frame) break;
      ids.push_back(frame->header.frame_id);
      auto answer = submit(1, 1000 + frame->header.frame_id);
      if (!co_await session->write_packet_owned(std::move(answer))) break;
    }
    co_return ids;
  };
  auto echoed = spawn_on_strand(echo());
  for (std::uint32_t i = kFrames / 2 + 1; i <= kFrames; ++i) peer_send(submit(1, i));
  const auto ids = TwoThreadContext::wait(std::move(echoed));
  ASSERT_EQ(ids.size(), kFrames);
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(ids[i], i + 1);
    EXPECT_EQ(peer_read().header.frame_id, 1000 + i + 1);
  }
}

// Reads on the driver's strand abandoned at the moment a frame is handed to them (the abandon and
// the frame race) lose nothing and reorder nothing: a frame either completes the read or waits
// for the next one.
TEST_F(StrandSessionTest, ReadsAbandonedJustAsAFrameIsHandedInPlaceLoseNothing) {
  auto session = reg(1);
  constexpr std::uint32_t kFrames = 200;
  std::vector<std::uint32_t> ids;
  // How a read ended, worked out on the worker that ends it. An abandoned read ends with an
  // exception; caught on the test thread, that object would be read here while the worker drops
  // the future's reference to it, ordered only by its reference count, which the C++ run time
  // keeps in code ThreadSanitizer does not see. Only the error code crosses threads.
  struct ReadEnd {
    Result<RuntimePacket> frame;
    boost::system::error_code error;
  };
  for (std::uint32_t i = 1; i <= kFrames; ++i) {
    boost::asio::cancellation_signal signal;
    std::promise<ReadEnd> ended;
    auto read = ended.get_future();
    boost::asio::co_spawn(
        *strand, session->read_packet(),
        boost::asio::bind_cancellation_slot(
            signal.slot(),
            [ended = std::move(ended)](std::exception_ptr e, Result<RuntimePacket> frame) mutable {
              ReadEnd end{std::move(frame), {}};
              if (e) {
                try {
                  std::rethrow_exception(e);
                } catch (const boost::system::system_error& error) {
                  end.error = error.code();
                } catch (...) {
                  end.error = boost::asio::error::fault;
                }
              }
              ended.set_value(std::move(end));
            }));
    auto abandon = [&] {
      return boost::asio::post(*strand, boost::asio::use_future([&signal] {
        signal.emit(boost::asio::cancellation_type::terminal);
      }));
    };
    // Half the time the abandon is on its way first, half the time the frame is.
    std::future<void> abandoned;
    if (i % 2 == 0) abandoned = abandon();
    peer_send(submit(1, i));
    if (i % 2 != 0) abandoned = abandon();
    TwoThreadContext::wait(std::move(abandoned));
    auto end = TwoThreadContext::wait(std::move(read));
    if (end.error) {
      ASSERT_EQ(end.error, boost::asio::error::operation_aborted);
    } else {
      ASSERT_TRUE(end.frame);
      ids.push_back(end.frame->header.frame_id);
    }
  }
  while (ids.size() < kFrames) {
    auto frame = TwoThreadContext::wait(spawn_on_strand(session->read_packet()));
    ASSERT_TRUE(frame);
    ids.push_back(frame->header.frame_id);
  }
  for (std::uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(ids[i], i + 1);
}

// Writes made on the driver's strand keep the order of the calls whether the driver takes them at
// once or they queue behind a write in progress or a write still in the command queue.
TEST_F(StrandSessionTest, WritesOnTheStrandBehindQueuedWritesKeepTheirOrder) {
  auto session = reg(1);
  local->hold_writes();
  std::vector<std::future<Result<void>>> writes;
  // co_spawn starts each write in place on the strand, so the calls are made in this order: a write
  // through the command queue, then a session write behind it while it is still queued.
  TwoThreadContext::wait(boost::asio::post(*strand, boost::asio::use_future([&] {
    writes.push_back(spawn_on_strand(conn->write_packet(submit(1, 1))));
    writes.push_back(spawn_on_strand(session->write_packet_owned(submit(1, 2))));
  })));
  ASSERT_TRUE(local->wait_held_writes(1));
  // Frame 1 is in progress: a session write now queues behind it (and behind frame 2), and one
  // after a write still in the command queue goes behind that one too.
  TwoThreadContext::wait(boost::asio::post(*strand, boost::asio::use_future([&] {
    writes.push_back(spawn_on_strand(session->write_packet_owned(submit(1, 3))));
    writes.push_back(spawn_on_strand(conn->write_packet(submit(1, 4))));
    writes.push_back(spawn_on_strand(session->write_packet_owned(submit(1, 5))));
  })));
  local->release_writes();
  for (auto& write : writes) EXPECT_TRUE(TwoThreadContext::wait(std::move(write)));
  for (std::uint32_t i = 1; i <= 5; ++i) EXPECT_EQ(peer_read().header.frame_id, i);
}

// A session whose code runs on a strand of its own stays there after a read, even though the
// driver hands frames to reads waiting on the driver's strand in place: its strand's other work
// must never run alongside it.
TEST_F(StrandSessionTest, ASessionOnAStrandOfItsOwnResumesThereAfterARead) {
  auto session = reg(1);
  auto own = boost::asio::make_strand(ctx.executor());
  auto read_and_check = [&]() -> Task<bool> {
    auto frame = co_await session->read_packet();
    co_return frame&& own.running_in_this_thread() && !strand->running_in_this_thread();
  };
  for (int i = 1; i <= 20; ++i) {
    auto checked = boost::asio::co_spawn(own, read_and_check(), boost::asio::use_future);
    peer_send(submit(1, static_cast<std::uint32_t>(i)));
    EXPECT_TRUE(TwoThreadContext::wait(std::move(checked)));
  }
}

TEST_F(DriverTest, CommandsQueuedWhenTheDriverEndsAreAnsweredDropped) {
  auto first = start_with_held_write();
  auto second = queue_write(packet(MessageType::ClientHello, 0, 2));
  auto [close_reply, close_answer] = async::make_one_shot<DriverReply>();
  commands.send(DriverCommand{DriverCommand::Close{std::move(close_reply)}});
  const auto error = RuntimeError::io(IoErrorKind::BrokenPipe, "pipe broken by the test");
  local->fail_writes(error);
  local->release_writes();
  auto failed = reply(first);
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error(), (DriverFailure{error.message(), kQuic}));
  EXPECT_EQ(reply(second), std::nullopt);
  EXPECT_EQ(ctx.run(close_answer.receive()), std::nullopt);
  EXPECT_TRUE(local->wait_destroyed());
  EXPECT_EQ(local->close_count(), 0u);
  EXPECT_EQ(commands.send(DriverCommand{DriverCommand::Unregister{1}}), async::SendStatus::Closed);
}

TEST_F(MultiplexTest, WriteFailureEndsTheDriverForEveryone) {
  make();
  auto session = reg(3);
  const auto error = RuntimeError::io(IoErrorKind::BrokenPipe, "pipe broken by the test");
  local->fail_writes(error);
  EXPECT_EQ(write(packet(MessageType::ClientHello, 0)).error(), closed(error.message()));
  EXPECT_EQ(read(*session).error(), closed(error.message()));
  EXPECT_EQ(read(*session).error(), closed("session event channel closed"));
  EXPECT_EQ(ctx.run(session->write_packet(submit(3))).error(),
            closed("connection driver command channel closed"));
  EXPECT_TRUE(local->wait_destroyed());
  EXPECT_EQ(local->close_count(), 0u);
}

// A write and a close queued behind a write that fails are never carried out: the driver ends, and
// their callers learn through the connection that the reply was dropped.
TEST_F(MultiplexTest, WriteAndCloseQueuedBehindAFailingWriteLearnTheirRepliesWereDropped) {
  make();
  auto session = reg(1);  // the driver runs
  local->hold_writes();
  const auto error = RuntimeError::io(IoErrorKind::BrokenPipe, "pipe broken by the test");
  std::future<Result<void>> first, second, closing;
  TwoThreadContext::wait(ctx.spawn([&]() -> Task<bool> {
    // Started from a thread of the run time, each call runs at once up to its wait for the reply,
    // so the three commands are queued, in this order, before the failure is armed.
    first = ctx.spawn(conn->write_packet(packet(MessageType::ClientHello, 0, 1)));
    second = ctx.spawn(conn->write_packet(packet(MessageType::ClientHello, 0, 2)));
    closing = ctx.spawn(conn->close());
    local->fail_writes(error);
    local->release_writes();
    co_return true;
  }));
  EXPECT_EQ(TwoThreadContext::wait(std::move(first)).error(), closed(error.message()));
  EXPECT_EQ(TwoThreadContext::wait(std::move(second)).error(),
            closed("connection driver dropped write completion"));
  EXPECT_EQ(TwoThreadContext::wait(std::move(closing)).error(),
            closed("connection driver dropped close completion"));
  EXPECT_TRUE(local->wait_destroyed());
  EXPECT_EQ(local->close_count(), 0u);
}

TEST_F(MultiplexTest, CloseClosesTheTransportAndEndsEveryQueue) {
  make();
  auto session = reg(7);
  ASSERT_TRUE(ctx.run(conn->close()));
  EXPECT_TRUE(local->wait_destroyed());
  EXPECT_EQ(local->close_count(), 1u);
  EXPECT_EQ(read(*session).error(), closed("session event channel closed"));
  EXPECT_EQ(control().error(), closed("connection driver control channel closed"));
  EXPECT_EQ(ctx.run(conn->close()).error(), closed("connection driver command channel closed"));
  EXPECT_EQ(ctx.run(conn->register_session(8)).error(),
            closed("connection driver command channel closed"));
}

TEST_F(MultiplexTest, CloseReportsTheTransportsCloseError) {
  make();
  const auto error = RuntimeError::io(IoErrorKind::TimedOut, "close timed out in the test");
  local->fail_close(error);
  EXPECT_EQ(ctx.run(conn->close()).error(), closed(error.message()));
  EXPECT_TRUE(local->wait_destroyed());
  EXPECT_EQ(local->close_count(), 1u);
}

TEST_F(MultiplexTest, SecondRegistrationOfAnIdFailsAndTheFirstKeepsWorking) {
  make();
  auto first = reg(7);
  auto second = ctx.run(conn->register_session(7));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), closed("session 7 is already registered"));
  EXPECT_EQ(second.error().message(),
            "runtime transport Quic closed: session 7 is already registered");
  peer_send(submit(7, 5));
  EXPECT_EQ(*read(*first), submit(7, 5));
}

// Only the server sends SESSION_OPEN_ACK. A client holds frames for an id its peer acknowledged; a
// server treats the same frames as belonging to an unknown session.
TEST_F(MultiplexTest, ClientHoldsFramesForAnIdItsServerAcknowledged) {
  make(ConnectionSide::Client);
  peer_send(ack(7));
  peer_send(submit(7, 1));
  EXPECT_EQ(*control(), ack(7));
  auto session = reg(7);
  EXPECT_EQ(*read(*session), submit(7, 1));
}

TEST_F(MultiplexTest, ServerDoesNotHoldFramesForAnIdItsClientAcknowledged) {
  make(ConnectionSide::Server);
  peer_send(ack(7));
  peer_send(submit(7, 1));
  EXPECT_EQ(*control(), ack(7));  // still reaches the connection task, which ends the connection
  EXPECT_EQ(control().error(), closed("received packet for unknown session 7"));
}

TEST_F(MultiplexTest, ServerHoldsFramesForAnIdItAcknowledgedItself) {
  make(ConnectionSide::Server);
  ASSERT_TRUE(write(ack(9)));
  EXPECT_EQ(peer_read(), ack(9));
  peer_send(submit(9, 1));
  peer_send(packet(MessageType::SessionOpen, 0));
  EXPECT_EQ(*control(), packet(MessageType::SessionOpen, 0));
  auto session = reg(9);
  EXPECT_EQ(*read(*session), submit(9, 1));
}

TEST_F(DriverTest, ControlFrameWithNobodyLeftToReadItClosesTheTransport) {
  start();
  control.reset();
  local->deliver(wire(packet(MessageType::ServerHelloAck, 0)));
  EXPECT_TRUE(local->wait_destroyed());
  EXPECT_EQ(local->close_count(), 1u);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecks = true;
int leaks_found() { return __lsan_do_recoverable_leak_check(); }
#else
constexpr bool kLeakChecks = false;
int leaks_found() { return 0; }
#endif

// A failed driver waits for commands; the task that owns the session (and with it a command
// sender) waits for a session frame that will never come. Each waits on a queue the other keeps
// alive, so only the run time's shutdown can free them.
TEST(RunTimeShutdownTest, DestroyingTheRunTimeFreesAFailedDriverWithASessionReadPending) {
  if (!kLeakChecks) GTEST_SKIP() << "needs LeakSanitizer";
  {
    TwoThreadContext ctx;
    auto [mine, peer] = MemoryTransport::make_pair(kQuic);
    auto local = mine->end();
    auto conn = std::make_shared<MultiplexedConnection>(std::move(mine), ConnectionSide::Client);
    auto registered = ctx.run(conn->register_session(4));
    ASSERT_TRUE(registered);
    std::shared_ptr<MultiplexedSessionTransport> session = std::move(*registered);
    local->fail_reads(RuntimeError::io(IoErrorKind::ConnectionReset, "reset by the test"));
    std::promise<void> failed;
    auto reading = ctx.spawn([conn, session, &failed]() -> Task<void> {
      auto first = co_await session->read_packet();
      EXPECT_FALSE(first);
      failed.set_value();
      (void)co_await session->read_packet();  // waits until the driver ends, which it never does
    });
    failed.get_future().wait();
    conn.reset();
    session.reset();
    // The run time goes with `ctx`: its workers stop with both tasks still waiting.
  }
  EXPECT_EQ(leaks_found(), 0);
}

// ---- the write lane ----

// A connection whose write lane holds at most 1,000 bytes; the transport holds its writes until
// the test lets them go, so everything written stays in the lane meanwhile.
class WriteLaneTest : public MultiplexTest {
 protected:
  static constexpr std::uint64_t kMark = 1000;

  void SetUp() override {
    make(ConnectionSide::Client, DriverSettings{kMark});
    session = reg(5);
    other = reg(6);
  }
  // A frame of `wire_size` bytes on the wire (40 of them the header).
  static RuntimePacket frame(std::uint32_t session_id, std::uint32_t frame_id,
                             std::size_t wire_size, MessageType type = MessageType::FrameSubmit) {
    return packet(type, session_id, frame_id, wire_size - CommonHeader::size);
  }
  // Starts each write from a thread of the run time, where it runs at once up to its wait for the
  // driver's answer: when this returns, each write has been queued or refused, in this order.
  std::vector<std::future<Result<void>>> start(
      std::vector<std::function<Task<Result<void>>()>> writes) {
    std::vector<std::future<Result<void>>> started;
    TwoThreadContext::wait(ctx.spawn([&]() -> Task<bool> {
      for (auto& w : writes) started.push_back(ctx.spawn(w()));
      co_return true;
    }));
    return started;
  }
  std::function<Task<Result<void>>()> session_write(MultiplexedSessionTransport& s,
                                                    RuntimePacket p) {
    return [&s, p = std::move(p)] { return s.write_packet_owned(p); };
  }
  std::vector<std::uint32_t> peer_frame_ids(std::size_t n) {
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(peer_read().header.frame_id);
    return ids;
  }

  std::unique_ptr<MultiplexedSessionTransport> session;
  std::unique_ptr<MultiplexedSessionTransport> other;
};

// Writes that would lift the lane past its mark are refused at once and queue nothing; writes
// that fit, the connection's own writes and frames that end a session are taken; once the lane has
// drained, the refused frame is taken.
TEST_F(WriteLaneTest, WritesPastTheMarkAreRefusedAtOnceUntilTheLaneDrains) {
  local->hold_writes();
  auto first = start({session_write(*session, frame(5, 1, 600))});
  ASSERT_TRUE(local->wait_held_writes(1));
  EXPECT_EQ(conn->queued_write_bytes(), 600u);  // in the transport's hands, not yet done

  auto started = start({
      session_write(*other, frame(6, 2, 400)),                            // 1,000: fits exactly
      session_write(*session, frame(5, 3, 41)),                           // 1,041: refused
      session_write(*other, frame(6, 4, 56, MessageType::SessionClose)),  // ends a session: taken
      [&] { return conn->write_packet(frame(0, 5, 100, MessageType::ClientHello)); },  // taken
  });
  EXPECT_EQ(TwoThreadContext::wait(std::move(started[1])).error(), write_lane_full_error());
  EXPECT_EQ(conn->queued_write_bytes(), 1156u);
  // Room is refused the same way; room that fits counts until it is used or given back.
  EXPECT_EQ(other->reserve_write_room(1).error(), write_lane_full_error());
  local->release_writes();
  for (auto* done : {&first[0], &started[0], &started[2], &started[3]}) {
    EXPECT_TRUE(TwoThreadContext::wait(std::move(*done)));
  }
  // A write's bytes leave the lane before its caller is answered.
  EXPECT_EQ(conn->queued_write_bytes(), 0u);
  EXPECT_EQ(peer_frame_ids(4), (std::vector<std::uint32_t>{1, 2, 4, 5}));

  ASSERT_TRUE(ctx.run(session->write_packet(frame(5, 3, 41))));
  EXPECT_EQ(peer_read().header.frame_id, 3u);
}

// An empty lane takes a frame larger than the mark; while it is in the lane nothing else fits.
TEST_F(WriteLaneTest, AFrameLargerThanTheMarkIsTakenWhenTheLaneIsEmpty) {
  local->hold_writes();
  auto big = start({session_write(*session, frame(5, 1, 5000))});
  ASSERT_TRUE(local->wait_held_writes(1));
  EXPECT_EQ(conn->queued_write_bytes(), 5000u);
  EXPECT_EQ(ctx.run(other->write_packet(frame(6, 1, 40))).error(), write_lane_full_error());
  local->release_writes();
  EXPECT_TRUE(TwoThreadContext::wait(std::move(big[0])));
  auto received = peer_read();
  EXPECT_EQ(received.header.frame_id, 1u);
  EXPECT_EQ(received.wire_size(), 5000u);
  EXPECT_TRUE(ctx.run(other->write_packet(frame(6, 1, 40))));
}

// Room taken ahead is counted until the next write uses it (counted then at the frame's size) or
// it is given back; a write that used it is never refused for room.
TEST_F(WriteLaneTest, RoomTakenAheadIsUsedByTheNextWriteOrGivenBack) {
  local->hold_writes();
  auto first = start({session_write(*session, frame(5, 1, 600))});
  ASSERT_TRUE(local->wait_held_writes(1));
  ASSERT_TRUE(other->reserve_write_room(300));
  EXPECT_EQ(conn->queued_write_bytes(), 900u);
  EXPECT_EQ(session->reserve_write_room(200).error(), write_lane_full_error());
  other->release_write_room();
  EXPECT_EQ(conn->queued_write_bytes(), 600u);

  ASSERT_TRUE(other->reserve_write_room(400));
  auto second = start({session_write(*other, frame(6, 2, 450))});  // past the mark, but reserved
  EXPECT_EQ(conn->queued_write_bytes(), 1050u);
  local->release_writes();
  EXPECT_TRUE(TwoThreadContext::wait(std::move(first[0])));
  EXPECT_TRUE(TwoThreadContext::wait(std::move(second[0])));
  EXPECT_EQ(conn->queued_write_bytes(), 0u);
  EXPECT_EQ(peer_frame_ids(2), (std::vector<std::uint32_t>{1, 2}));
}

// Writes the driver answers with a failure or drops give their bytes back; once the driver has
// ended, later writes learn that, not that the lane is full.
TEST_F(WriteLaneTest, WritesTheDriverGivesUpOnLeaveTheLane) {
  local->hold_writes();
  auto started =
      start({session_write(*session, frame(5, 1, 600)), session_write(*other, frame(6, 2, 400))});
  ASSERT_TRUE(local->wait_held_writes(1));
  const auto error = RuntimeError::io(IoErrorKind::ConnectionReset, "reset by the test");
  local->fail_reads(error);
  EXPECT_EQ(TwoThreadContext::wait(std::move(started[1])).error(), closed(error.message()));
  EXPECT_EQ(conn->queued_write_bytes(), 600u);
  EXPECT_EQ(ctx.run(other->write_packet(frame(6, 3, 300))).error(), closed(error.message()));
  EXPECT_EQ(conn->queued_write_bytes(), 600u);
  // A Close in the failed state ends the driver and cuts the write in flight short.
  EXPECT_EQ(ctx.run(conn->close()).error(), closed(error.message()));
  EXPECT_EQ(TwoThreadContext::wait(std::move(started[0])).error(), closed(error.message()));
  EXPECT_EQ(conn->queued_write_bytes(), 0u);
  EXPECT_EQ(ctx.run(other->write_packet(frame(6, 4, 600))).error(),
            closed("connection driver command channel closed"));
  EXPECT_EQ(conn->queued_write_bytes(), 0u);
}

// A MemoryTransport that names a send high-water mark of its own (or none).
class MarkedTransport final : public FramedTransport {
 public:
  MarkedTransport(std::unique_ptr<MemoryTransport> inner, std::optional<std::uint64_t> mark)
      : inner_(std::move(inner)), mark_(mark) {}

  RuntimeTransportKind transport_kind() const override { return inner_->transport_kind(); }
  Result<std::optional<RuntimePacket>> try_read_packet() override {
    return inner_->try_read_packet();
  }
  Task<Result<RuntimePacket>> read_packet() override { return inner_->read_packet(); }
  Task<Result<void>> write_packet(const RuntimePacket& packet) override {
    return inner_->write_packet(packet);
  }
  Task<Result<void>> close() override { return inner_->close(); }
  std::optional<std::uint64_t> send_high_water() const override { return mark_; }

 private:
  std::unique_ptr<MemoryTransport> inner_;
  std::optional<std::uint64_t> mark_;
};

TEST(WriteLaneMarkTest, ComesFromTheSettingElseTheTransportElseTheDefault) {
  TwoThreadContext ctx;
  struct Case {
    std::optional<std::uint64_t> setting;
    std::optional<std::uint64_t> transport_mark;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, kDefaultSendHighWater},
      {std::nullopt, 4096, 4096},
      {777, 4096, 777},
  };
  for (const auto& c : cases) {
    auto [mine, theirs] = MemoryTransport::make_pair(kQuic);
    MultiplexedConnection conn(std::make_unique<MarkedTransport>(std::move(mine), c.transport_mark),
                               ConnectionSide::Client, DriverSettings{c.setting});
    EXPECT_EQ(conn.write_high_water(), c.expected);
    auto session = ctx.run(conn.register_session(1));
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)->send_high_water(), c.expected);
  }
}

}  // namespace
}  // namespace qorv::runtime
