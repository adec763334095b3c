// Runtime events made from the client decoder's events: variant, sections, context and payload.
#include <gtest/gtest.h>

#include "runtime/client/client_session.hpp"
#include "support/client_session_access.hpp"
#include "support/scripted_peer.hpp"

namespace qorv::runtime {
namespace {

using Access = QorvClientSessionTestAccess;

// Copies a fixed-size byte array, as `to_bytes` returns, into the `Bytes` that frames carry.
template <std::size_t N>
Bytes vec(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Builds session 3 once its lifecycle has accepted an open acknowledgement for that id;
// `EXPECT_TRUE` reports a failed apply but does not stop the test.
QorvClientSession session_with_operation() {
  ConnectionLifecycle lifecycle;
  SessionOpenAckMetadata ack;
  ack.session_id = 3;
  EXPECT_TRUE(lifecycle.apply_session_open_ack(ack).has_value());
  QorvClientSession s(3, nullptr, lifecycle, 4, std::nullopt, nullptr);
  Access::operation_frames(s).bind(5, 2);
  return s;
}

// Each event gets the context built from its own frame's header, and a failed decode is reported
// with its error message.
QorvRuntimeEvent event_of(QorvClientSession& s, const RuntimePacket& frame) {
  auto decoded = s.decode_event_packet(frame);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
  return runtime_event_from_client(QorvRuntimeEventContext::from_header(frame.header),
                                   std::move(*decoded));
}

TEST(ClientRuntimeEventTest, ObjectDeltaBodyIsCutAtItsDeclaredMetadataLength) {
  const Bytes body{1, 2, 3, 4};
  struct Case {
    std::uint32_t metadata_len;
    Bytes first;
    Bytes second;
  } cases[] = {{4, {1, 2, 3, 4}, {}}, {0, {}, {1, 2, 3, 4}}, {1, {1}, {2, 3, 4}}};
  for (const auto& c : cases) {
    auto s = session_with_operation();
    ObjectDeltaMetadata delta;
    delta.metadata_len = c.metadata_len;
    delta.payload_len = 4 - c.metadata_len;
    const auto frame = test::make_frame(MessageType::ObjectDelta, vec(*delta.to_bytes()), body, 3);
    const auto event = event_of(s, frame);
    EXPECT_EQ(event.metadata.kind(), QorvRuntimeEventMetadataKind::ObjectDelta);
    EXPECT_EQ(event.tail.kind(), QorvRuntimeEventTail::Kind::ObjectDelta);
    EXPECT_EQ(event.tail.first(), c.first);
    EXPECT_EQ(event.tail.second(), c.second);
    // Whatever the split, the payload is the frame's metadata followed by the whole body.
    Bytes payload = frame.metadata;
    payload.insert(payload.end(), body.begin(), body.end());
    EXPECT_EQ(*event.to_payload(), payload);
  }
}

TEST(ClientRuntimeEventTest, TerminalResultsCarryTheirOwnContext) {
  auto s = session_with_operation();
  // The header flags, header word and trace id get distinct values so the test can check they
  // reach the event's context.
  auto drop = test::make_frame(MessageType::ResultDrop, {}, {}, 3, 2);
  drop.header.flags = 0x5;
  drop.header.header_word = 0xCAFE;
  drop.header.trace_id = 77;
  auto decoded = s.decode_event_packet(drop);
  ASSERT_TRUE(decoded.has_value());
  // The context argument is ignored for a terminal result: its own frame header is kept.
  const auto event = runtime_event_from_client(QorvRuntimeEventContext{}, std::move(*decoded));
  EXPECT_TRUE(event.metadata.is_none());
  EXPECT_EQ(event.tail.kind(), QorvRuntimeEventTail::Kind::None);
  // An empty context was passed in, yet the event's context matches the drop frame's own header.
  EXPECT_EQ(event.context, QorvRuntimeEventContext::from_header(drop.header));
  EXPECT_EQ(event.context.header_word, 0xCAFEu);
  EXPECT_TRUE(event.to_payload()->empty());
}

TEST(ClientRuntimeEventTest, ResultHintHasNoTail) {
  auto s = session_with_operation();
  const auto frame =
      test::make_frame(MessageType::ResultHint, vec(*ResultHintMetadata{}.to_bytes()), {}, 3);
  const auto event = event_of(s, frame);
  EXPECT_EQ(event.metadata.kind(), QorvRuntimeEventMetadataKind::ResultHint);
  EXPECT_EQ(event.tail.kind(), QorvRuntimeEventTail::Kind::None);
  // With no tail the payload holds only the encoded hint metadata, which is 16 bytes here.
  EXPECT_EQ(event.to_payload()->size(), 16u);
}

}  // namespace
}  // namespace qorv::runtime
