// The scripted peer other role tests lean on: frames reach the test in order, a responder answers
// without the test thread, and the far end sees the peer's frames and its close.
#include "support/scripted_peer.hpp"

#include <gtest/gtest.h>

#include "support/memory_transport.hpp"

namespace qorv::test {
namespace {

using runtime::RuntimePacket;

TEST(ScriptedPeerTest, KeepsUnansweredFramesInOrderAndAnswersTheRest) {
  TwoThreadContext ctx;
  auto [near, far] = MemoryTransport::make_pair();
  ScriptedPeer peer(ctx, std::move(far));
  // Only probes are answered, each with an ack that echoes its metadata and frame id. Frames the
  // responder declines stay queued for the test.
  peer.set_responder([](const RuntimePacket& frame) -> std::optional<std::vector<RuntimePacket>> {
    if (frame.header.message_type != MessageType::TransportProbe) return std::nullopt;
    return std::vector{
        make_frame(MessageType::TransportProbeAck, frame.metadata, {}, 0, frame.header.frame_id)};
  });

  const auto first = make_frame(MessageType::FrameSubmit, {}, {1, 2, 3}, 7, 1);
  const auto probe = make_frame(MessageType::TransportProbe, {9}, {}, 0, 5);
  const auto second = make_frame(MessageType::FrameSubmit, {}, {4}, 7, 2);
  for (const auto* f : {&first, &probe, &second}) {
    ASSERT_TRUE(ctx.run(near->write_packet(*f)).has_value());
  }

  EXPECT_EQ(peer.next_frame(), first);
  // The probe was answered by the responder and never queued, so the next FrameSubmit is the
  // second one.
  EXPECT_EQ(peer.expect(MessageType::FrameSubmit), second);
  const auto answer = ctx.run(near->read_packet());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->header.message_type, MessageType::TransportProbeAck);
  EXPECT_EQ(answer->header.frame_id, 5u);
  // No frame is left queued.
  EXPECT_TRUE(peer.nothing_within(std::chrono::milliseconds(20)));

  ASSERT_TRUE(peer.send(second).has_value());
  EXPECT_EQ(ctx.run(near->read_packet()), second);
  ASSERT_TRUE(peer.close().has_value());
  // After the peer closes, a read on the near end fails.
  EXPECT_FALSE(ctx.run(near->read_packet()).has_value());
}

TEST(ScriptedPeerTest, ReportsTheEndOfTheStream) {
  TwoThreadContext ctx;
  auto [near, far] = MemoryTransport::make_pair();
  ScriptedPeer peer(ctx, std::move(far));
  // Dropping the near end ends the stream: next_frame yields nothing, and read_failure keeps the
  // error.
  near.reset();
  EXPECT_FALSE(peer.next_frame().has_value());
  EXPECT_TRUE(peer.read_failure().has_value());
}

}  // namespace
}  // namespace qorv::test
