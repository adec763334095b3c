// Runtime events made from frames the server's decoder accepted.
#include <gtest/gtest.h>

#include "runtime/server/server_event.hpp"
#include "server_test_support.hpp"

namespace qorv::test::server {
namespace {

using runtime::QorvRuntimeEvent;
using runtime::QorvRuntimeEventContext;
using runtime::QorvRuntimeEventMetadataKind;
using runtime::runtime_event_from_server;
using Tail = runtime::QorvRuntimeEventTail::Kind;

// Builds runtime events from a header context plus a decoded record and body, and checks which
// metadata kind and tail kind each message type gets, that the header's fields reach the event's
// context, and that an object-delta body is split where its metadata says. Every context comes
// from context_for, which gives one header fixed flags, header word and trace id so the tests can
// see those values survive.
QorvRuntimeEventContext context_for(MessageType type) {
  auto header = CommonHeader::for_message(type, 5, 9);
  header.flags = 0x3;
  header.header_word = 0xDEAD;
  header.trace_id = 0xFEED;
  return QorvRuntimeEventContext::from_header(header);
}

// A FRAME_CANCEL with no record and no body yields no metadata, no tail and an empty payload,
// while its context still carries flags 0x3, header word 0xDEAD, trace id 0xFEED and frame id 9
// from context_for.
TEST(RuntimeEventFromServerTest, MapsRecordsAndTails) {
  auto cancel = runtime_event_from_server(context_for(MessageType::FrameCancel), {});
  EXPECT_EQ(cancel.metadata.kind(), QorvRuntimeEventMetadataKind::None);
  EXPECT_EQ(cancel.tail.kind(), Tail::None);
  EXPECT_TRUE(cancel.to_payload()->empty());
  EXPECT_EQ(cancel.context.header_word, 0xDEADu);
  EXPECT_EQ(cancel.context.trace_id, 0xFEEDu);
  EXPECT_EQ(cancel.context.flags, 0x3u);
  EXPECT_EQ(cancel.context.frame_id, 9u);

  // SESSION_CLOSE gets its own metadata kind but no tail, even though the bytes {1, 2} came with
  // it; the payload size is pinned at 24.
  auto close = runtime_event_from_server(context_for(MessageType::SessionClose),
                                         {SessionCloseMetadata{}, Bytes{1, 2}});
  EXPECT_EQ(close.metadata.kind(), QorvRuntimeEventMetadataKind::SessionClose);
  EXPECT_EQ(close.tail.kind(), Tail::None);
  EXPECT_EQ(close.to_payload()->size(), 24u);

  FrameSubmitMetadata submit;
  submit.operation_id = 1;
  // The same kind of body gives different tails by message type: FRAME_SUBMIT's becomes a Body
  // tail, and ABORT's control request below becomes a Diagnostic tail.
  auto work =
      runtime_event_from_server(context_for(MessageType::FrameSubmit), {submit, Bytes{7, 8}});
  EXPECT_EQ(work.tail.kind(), Tail::Body);
  EXPECT_EQ(work.to_payload()->size(), 74u);

  auto control = runtime_event_from_server(context_for(MessageType::Abort),
                                           {ControlRequestMetadata{}, Bytes{1}});
  EXPECT_EQ(control.tail.kind(), Tail::Diagnostic);
}

TEST(RuntimeEventFromServerTest, SplitsObjectDeltaBodies) {
  struct Case {
    std::uint32_t metadata_len;
    Bytes first;
    Bytes second;
  };
  const Bytes body{1, 2, 3, 4};
  // Each case splits the same four bytes at metadata_len: 4 puts all of them in first, 0 puts all
  // of them in second, and 1 gives {1} and {2, 3, 4}.
  const Case cases[] = {{4, {1, 2, 3, 4}, {}}, {0, {}, {1, 2, 3, 4}}, {1, {1}, {2, 3, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata_len);
    ObjectDeltaMetadata delta;
    delta.metadata_len = c.metadata_len;
    // payload_len is set so that the two lengths always add up to the four body bytes.
    delta.payload_len = 4 - c.metadata_len;
    auto event = runtime_event_from_server(context_for(MessageType::ObjectDelta), {delta, body});
    EXPECT_EQ(event.tail.kind(), Tail::ObjectDelta);
    EXPECT_EQ(event.tail.first(), c.first);
    EXPECT_EQ(event.tail.second(), c.second);
    auto payload = event.to_payload();
    ASSERT_TRUE(payload.has_value());
    // The payload is 44 bytes in every case and ends with the whole unsplit body, so the 40 bytes
    // before it do not change with where the split falls.
    EXPECT_EQ(payload->size(), 44u);
    EXPECT_EQ(Bytes(payload->begin() + 40, payload->end()), body);
  }
}

}  // namespace
}  // namespace qorv::test::server
