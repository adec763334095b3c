/*
 * Checks how runtime events turn into wire payloads. Each metadata variant is parsed from a
 * fixed-size record, must report its own kind and size, and must write the same bytes back. An
 * event's payload is then that record followed by its tail. A failing writer returns its error and
 * appends nothing. The other tests check that a header's fields are copied into an event context,
 * that an object delta body is split at its declared length, and which message types have an event
 * layout. The `kParsers` table lets a row's variant number, a runtime value, pick the parser for
 * the matching compile-time variant.
 */
#include "runtime/events.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <utility>

#include "support/byte_builder.hpp"

namespace qorv::runtime {
namespace {

using test::ByteBuilder;
using MK = QorvRuntimeEventMetadataKind;
using TK = QorvRuntimeEventTail::Kind;

// Parses `bytes` as the record of variant I (none for 0) and wraps it.
template <std::size_t I>
expected<QorvRuntimeEventMetadata, QorvError> parse_variant(std::span<const std::uint8_t> bytes) {
  // Variant 0 has no record, so it ignores `bytes` and returns the empty metadata; its row in
  // `wire_cases` carries an empty wire.
  if constexpr (I == 0) {
    return QorvRuntimeEventMetadata{};
  } else {
    using R = std::variant_alternative_t<I, QorvRuntimeEventMetadata::Variant>;
    // Each alternative parses with its own record type; a parse error is passed through unchanged
    // rather than wrapped.
    auto r = R::parse(bytes);
    if (!r) return unexpected(std::move(r).error());
    return QorvRuntimeEventMetadata(std::move(*r));
  }
}

// Expands to one function pointer per variant index, so `kParsers[i]` runs `parse_variant<i>`. The
// array has exactly `variant_count` entries, which is why every row's variant number must be below
// that count.
template <std::size_t... I>
constexpr auto make_parsers(std::index_sequence<I...>) {
  return std::array{&parse_variant<I>...};
}
constexpr auto kParsers =
    make_parsers(std::make_index_sequence<QorvRuntimeEventMetadata::variant_count>{});

// Counts up from `start`, and the cast wraps past 255; for example, `seq(5, 0xA0)` gives A0, A1,
// A2, A3, A4. Distinct bytes make a moved or dropped byte visible in a comparison.
Bytes seq(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// One valid wire record per variant, with every free field non-zero so that a writer that drops or
// moves a field shows up, and a tail of the kind the frame carries.
struct WireCase {
  // Also the ordinal that `kind()` must return for the parsed record; the round-trip test compares
  // the two.
  std::size_t variant;
  std::size_t size;  // the record's fixed size
  // Must be exactly `size` bytes long; the test asserts this before parsing.
  Bytes wire;
  // Appended after the record when the payload is built, so the expected payload is `wire`
  // followed by the tail's bytes.
  QorvRuntimeEventTail tail;
};

std::vector<WireCase> wire_cases() {
  // Four tail shapes are shared across the rows. The object delta tail has two sections, of 2 and
  // 4 bytes, so both sections appear in the payload.
  const auto body = QorvRuntimeEventTail::body(seq(5, 0xA0));
  const auto diag = QorvRuntimeEventTail::diagnostic(seq(3, 0xD0));
  const auto delta = QorvRuntimeEventTail::object_delta(seq(2, 0x10), seq(4, 0x20));
  const auto none = QorvRuntimeEventTail::none();
  return {
      {0, 0, {}, none},
      {1, 72,
       ByteBuilder(72)
           .u8(12, 0x12)
           .u8(14, 3)
           .u32(16, 0x16161616)
           .u32(20, 0x20202020)
           .u64(40, 0x4040404040404040)
           .u8(52, 2)
           .u8(53, 0x0F)
           .u8(54, 255)
           .u64(56, 0x5656565656565656)
           .u16(68, 0x6868),
       body},
      {2, 64,
       ByteBuilder(64)
           .u16(0, 0x0101)
           .u16(8, 0x0808)
           .u16(12, 0x1212)
           .u16(14, 0x1414)
           .u16(16, 0x1616)
           .u8(45, 0x0F)
           .u16(60, 0x6060),
       body},
      {3, 16, ByteBuilder(16).u32(0, 4).u32(4, 3).u32(8, 4).u32(12, 0x12121212), none},
      {4, 32,
       ByteBuilder(32)
           .u64(0, 0x0102030405060708)
           .u64(8, 0x0808)
           .u16(16, 0x1616)
           .u8(18, 7)
           .u8(19, 3)
           .u32(20, 3),
       diag},
      {5, 32,
       ByteBuilder(32)
           .u64(0, 77)
           .u64(8, 0x0808)
           .u32(16, 0x1616)
           .u64(20, 1'700'000'000'000)
           .u32(28, 3),
       none},
      {6, 32,
       ByteBuilder(32).u64(0, 5).u64(8, 8).u32(16, 16).u32(20, 20).u16(24, 24).u16(26, 1).u32(28,
                                                                                              3),
       diag},
      {7, 40,
       ByteBuilder(40).u64(0, 1).u64(8, 8).u64(16, 16).u32(24, 24).u32(28, 28).u32(32, 32).u32(36,
                                                                                               3),
       none},
      {8, 32,
       ByteBuilder(32).u64(0, 1).u64(8, 8).u16(16, 16).u16(18, 10000).u32(20, 20).u32(24, 24).u32(
           28, 5),
       body},
      {9, 40,
       ByteBuilder(40).u64(0, 1).u64(8, 8).u64(16, 16).u32(24, 24).u32(28, 28).u32(32, 5).u32(36,
                                                                                              2),
       body},
      {10, 32, ByteBuilder(32).u64(0, 1).u64(8, 8).u16(16, 3).u16(18, 18).u32(20, 20).u32(24, 3),
       none},
      {11, 32,
       ByteBuilder(32).u16(0, 1).u16(2, 1).u32(4, 4).u64(8, 8).u64(16, 16).u32(24, 5).u32(28, 3),
       body},
      {12, 32,
       ByteBuilder(32).u64(0, 1).u32(8, 8).u16(12, 12).u16(14, 14).u64(16, 16).u32(24, 5).u32(28,
                                                                                              3),
       body},
      {13, 32,
       ByteBuilder(32)
           .u64(0, 0xABCDEF)
           .u64(8, 8)
           .u32(16, 16)
           .u32(20, 20)
           .u16(24, 24)
           .u16(26, 3)
           .u32(28, 5),
       body},
      {14, 32, ByteBuilder(32).u64(0, 9).u64(8, 8).u16(16, 1).u8(18, 2).u8(19, 3).u32(20, 3), diag},
      {15, 32,
       ByteBuilder(32)
           .u32(0, 1)
           .u32(4, 2)
           .u16(8, 8)
           .u8(10, 10)
           .u8(11, 3)
           .u32(12, 12)
           .u32(16, 16)
           .u32(20, 20)
           .u32(24, 24)
           .u32(28, 3),
       diag},
      {16, 32,
       ByteBuilder(32)
           .u64(0, 1)
           .u64(8, 8)
           .u32(16, 16)
           .u32(20, 20)
           .u16(24, 24)
           .u8(26, 26)
           .u8(27, 3)
           .u32(28, 3),
       diag},
      {17, 32,
       ByteBuilder(32)
           .u8(0, 2)
           .u8(1, 4)
           .u8(2, 3)
           .u16(4, 4)
           .u16(6, 6)
           .u16(8, 8)
           .u64(12, 12)
           .u32(20, 20)
           .u32(24, 24)
           .u32(28, 0xF),
       none},
      {18, 48,
       ByteBuilder(48)
           .u64(0, 1)
           .u16(8, 12)
           .u8(10, 7)
           .u8(11, 3)
           .raw(12, {1, 2, 3, 4, 5, 6, 7, 8})
           .raw(20, {9, 10, 11, 12, 13, 14, 15, 16})
           .u16(28, 6)
           .u16(30, 5)
           .u32(32, 32)
           .u32(36, 5),
       body},
      {19, 48,
       ByteBuilder(48)
           .u64(0, 1)
           .u64(8, 8)
           .raw(16, {1, 2, 3})
           .raw(29, {4, 5, 6})
           .u32(32, 32)
           .u32(36, 36)
           .u32(40, 7)
           .u32(44, 5),
       body},
      {20, 32, ByteBuilder(32).u64(0, 1).u64(8, 8).u16(16, 7).u8(18, 5).u8(19, 3).u32(20, 3), diag},
      {21, 40,
       ByteBuilder(40)
           .u64(0, 1)
           .u64(8, 8)
           .u32(16, 16)
           .u32(20, 20)
           .u32(24, 24)
           .u32(28, 4)
           .u32(32, 7)
           .u32(36, 2),
       delta},
      {22, 56,
       ByteBuilder(56)
           .u32(0, 1)
           .u16(4, 4)
           .u16(6, 5)
           .raw(8, {1, 2, 3})
           .raw(37, {4, 5, 6})
           .u32(40, 40)
           .u32(44, 5)
           .u32(48, 3),
       body},
      {23, 32,
       ByteBuilder(32)
           .u32(0, 1)
           .u16(4, 4)
           .u16(6, 7)
           .raw(8, {1, 2, 3, 4})
           .raw(20, {9, 9})
           .u32(24, 3),
       diag},
      {24, 32, ByteBuilder(32).u32(0, 3).u32(4, 4).u32(8, 8).u32(12, 12).u64(16, 16).u32(24, 24),
       none},
      {25, 24, ByteBuilder(24).u16(0, 5).u8(2, 1).u32(4, 4).u64(8, 8).u32(16, 16).u32(20, 20),
       none},
  };
}

// Each row goes through parse, kind and size checks, and a byte-exact rewrite. It then checks the
// payload from both the borrowing and the consuming writer, and the state the event is left in.
TEST(RuntimeEventPayloadTest, EveryVariantEncodesAsRecordThenTail) {
  const auto cases = wire_cases();
  // One row per variant: adding a variant without a row fails here rather than going untested.
  ASSERT_EQ(cases.size(), QorvRuntimeEventMetadata::variant_count);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "variant " << c.variant);
    ASSERT_EQ(c.wire.size(), c.size);
    auto metadata = kParsers[c.variant](c.wire);
    ASSERT_TRUE(metadata) << metadata.error().message();
    EXPECT_EQ(static_cast<std::size_t>(metadata->kind()), c.variant);
    EXPECT_EQ(metadata->encoded_size(), c.size);
    auto fixed = metadata->to_bytes();
    ASSERT_TRUE(fixed) << fixed.error().message();
    EXPECT_EQ(*fixed, c.wire);

    QorvRuntimeEvent event{c.tail, *metadata, {}};
    Bytes expected = c.wire;
    c.tail.append_to(expected);
    // The payload is built twice to show that `to_payload` only reads the event; a second call
    // must give an identical result.
    const auto first = event.to_payload();
    const auto second = event.to_payload();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, expected);
    EXPECT_EQ(second, first);
    // The copy is taken before `into_payload`, so the comparison afterwards shows that the copy
    // kept its own metadata after the original event was consumed.
    const QorvRuntimeEvent copy = event;
    const auto consumed = std::move(event).into_payload();
    ASSERT_TRUE(consumed);
    EXPECT_EQ(*consumed, expected);
    // Consuming the event leaves it empty: no metadata and a tail of kind None.
    EXPECT_TRUE(event.metadata.is_none());  // NOLINT: checking the moved-from state on purpose
    EXPECT_EQ(event.tail.kind(), TK::None);
    EXPECT_EQ(copy.metadata, *metadata);
  }
}

// A default event writes an empty payload from both writers, because neither an empty record nor
// an empty tail contributes any bytes.
TEST(RuntimeEventPayloadTest, HeaderOnlyFramesHaveEmptyPayloads) {
  QorvRuntimeEvent drop;  // RESULT_DROP and FRAME_CANCEL: no record, no tail
  EXPECT_EQ(drop.metadata.kind(), MK::None);
  EXPECT_EQ(drop.tail.kind(), TK::None);
  EXPECT_EQ(*drop.to_payload(), Bytes{});
  EXPECT_EQ(*std::move(drop).into_payload(), Bytes{});
}

TEST(RuntimeEventPayloadTest, WriterErrorIsReturnedAndNothingAppended) {
  // `scheduling_flags` of 0x4 sets a bit outside the allowed mask 0x3, so every writer must fail
  // with `reserved_bits_set(0x4, 0x3)`.
  SchedulingMetadata bad{};
  bad.operation_id = 1;
  bad.scheduling_flags = 0x4;
  QorvRuntimeEvent event{QorvRuntimeEventTail::body(seq(4, 1)), bad, {}};
  const auto error = QorvError::reserved_bits_set(0x4, 0x3);
  EXPECT_EQ(event.metadata.to_bytes().error(), error);
  // The buffer starts as {9, 9}; it is unchanged afterwards, which shows a failed `append_to`
  // writes not even part of the record.
  Bytes out{9, 9};
  EXPECT_EQ(event.metadata.append_to(out).error(), error);
  EXPECT_EQ(out, (Bytes{9, 9}));
  EXPECT_EQ(event.to_payload().error(), error);
  EXPECT_EQ(event.tail.first().size(), 4u);  // to_payload leaves the event intact
  // The consuming writer returns the same error, and it still empties the event, as the next two
  // checks show.
  EXPECT_EQ(std::move(event).into_payload().error(), error);
  EXPECT_TRUE(event.metadata.is_none());  // NOLINT: consumed in the failing outcome too
  EXPECT_EQ(event.tail.kind(), TK::None);
}

TEST(RuntimeEventPayloadTest, ContextCopiesHeaderFieldsExactly) {
  CommonHeader h = CommonHeader::for_message(MessageType::FrameSubmit, 7, 9);
  h.flags = 0x3F;
  h.header_word = 0xDEADBEEF;
  h.trace_id = 0x0102030405060708;
  h.meta_len = 72;
  h.body_len = 100;
  // Only the eight listed values are copied. `meta_len` (72) and `body_len` (100) are set on the
  // header but do not appear in the expected context, so the lengths are not carried over.
  const auto c = QorvRuntimeEventContext::from_header(h);
  EXPECT_EQ(c, (QorvRuntimeEventContext{0x0102030405060708, 0x3F, 7, 9, 0xDEADBEEF, 1, 0, 16}));
  // Zeros stay zeros.
  const auto z =
      QorvRuntimeEventContext::from_header(CommonHeader::for_message(MessageType::Abort));
  EXPECT_EQ(z, (QorvRuntimeEventContext{0, 0, 0, 0, 0, 1, 0, 49}));
}

// The first `metadata_len` bytes of the body become the first section and the rest the second. For
// the body 1..6 and a length of 2, that gives {1, 2} and {3, 4, 5, 6}; lengths of 0 and 6 leave
// one section empty.
TEST(ObjectDeltaSplitTest, SplitsAtDeclaredLength) {
  struct Case {
    std::uint64_t metadata_len;
    Bytes first;
    Bytes second;
  };
  const Bytes body = seq(6, 1);
  const std::vector<Case> cases = {
      {0, {}, body},
      {2, {1, 2}, {3, 4, 5, 6}},
      {6, body, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata_len);
    auto tail = QorvRuntimeEventTail::split_object_delta(body, c.metadata_len);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->kind(), TK::ObjectDelta);
    EXPECT_EQ(tail->first(), c.first);
    EXPECT_EQ(tail->second(), c.second);
    // Record + both sections give back the record and the whole body.
    ObjectDeltaMetadata record{};
    // The record's two lengths are set to match the split, so record plus first section plus
    // second section reproduces the record followed by the untouched body.
    record.metadata_len = static_cast<std::uint32_t>(c.metadata_len);
    record.payload_len = static_cast<std::uint32_t>(body.size() - c.metadata_len);
    QorvRuntimeEvent event{*tail, record, {}};
    const auto fixed = *record.to_bytes();
    Bytes expected(fixed.begin(), fixed.end());
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(*event.to_payload(), expected);
  }
}

// Any declared length past the 6-byte body is refused, and the error names the declared value and
// the real size of 6. The 32-bit and 64-bit maximums are refused the same way as 7.
TEST(ObjectDeltaSplitTest, RefusesDeclaredLengthsBeyondTheBody) {
  const Bytes body = seq(6, 1);
  for (const std::uint64_t declared :
       {std::uint64_t{7}, std::uint64_t{0xFFFFFFFF}, std::numeric_limits<std::uint64_t>::max()}) {
    const auto tail = QorvRuntimeEventTail::split_object_delta(body, declared);
    ASSERT_FALSE(tail);
    EXPECT_EQ(tail.error(),
              QorvError::field_length_mismatch("object_delta.metadata_bytes", declared, 6));
  }
  // On an empty body, a declared length of 1 is refused, while a length of 0 gives an empty tail
  // of size 0.
  const auto empty = QorvRuntimeEventTail::split_object_delta({}, 1);
  EXPECT_FALSE(empty);
  const auto nothing = QorvRuntimeEventTail::split_object_delta({}, 0);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->size(), 0u);
}

// The table checks the metadata kind and tail kind for each event type. The scan over all 256
// codes then shows that no other valid type gets a layout.
TEST(RuntimeEventLayoutTest, MapsExactlyTheEventMessageTypes) {
  struct Case {
    MessageType type;
    MK metadata;
    TK tail;
  };
  // Every message type that becomes a runtime event, one row each.
  const std::vector<Case> samples = {
      {MessageType::SessionClose, MK::SessionClose, TK::None},
      {MessageType::FrameSubmit, MK::FrameSubmit, TK::Body},
      {MessageType::FrameCancel, MK::None, TK::None},
      {MessageType::ResultPush, MK::ResultPush, TK::Body},
      {MessageType::ResultDrop, MK::None, TK::None},
      {MessageType::CacheInvalidate, MK::CacheInvalidate, TK::None},
      {MessageType::FlowUpdate, MK::FlowUpdate, TK::None},
      {MessageType::ResultHint, MK::ResultHint, TK::None},
      {MessageType::Cancel, MK::ControlRequest, TK::Diagnostic},
      {MessageType::Abort, MK::ControlRequest, TK::Diagnostic},
      {MessageType::PriorityUpdate, MK::Scheduling, TK::None},
      {MessageType::Deadline, MK::Scheduling, TK::None},
      {MessageType::ExpireAt, MK::Scheduling, TK::None},
      {MessageType::Supersede, MK::Supersede, TK::Diagnostic},
      {MessageType::BudgetUpdate, MK::Budget, TK::None},
      {MessageType::Progress, MK::Progress, TK::Body},
      {MessageType::PartialResult, MK::PartialResult, TK::Body},
      {MessageType::Backpressure, MK::Pressure, TK::None},
      {MessageType::CreditUpdate, MK::Pressure, TK::None},
      {MessageType::CapabilityNegotiation, MK::Capability, TK::Body},
      {MessageType::DegradeProfile, MK::Capability, TK::Body},
      {MessageType::RouteHint, MK::RouteHint, TK::Body},
      {MessageType::ExecutionHint, MK::RouteHint, TK::Body},
      {MessageType::TraceContext, MK::TraceContext, TK::Body},
      {MessageType::ResultDropReason, MK::ResultDropReason, TK::Diagnostic},
      {MessageType::ObjectDeclare, MK::ObjectDescriptor, TK::Body},
      {MessageType::ObjectRef, MK::ObjectReference, TK::Body},
      {MessageType::ObjectRelease, MK::ObjectRelease, TK::Diagnostic},
      {MessageType::ObjectPatch, MK::ObjectDelta, TK::ObjectDelta},
      {MessageType::ObjectDelta, MK::ObjectDelta, TK::ObjectDelta},
      {MessageType::CacheReference, MK::CacheReference, TK::Body},
      {MessageType::CacheMiss, MK::CacheMiss, TK::Diagnostic},
      {MessageType::ErrorRecoverable, MK::RecoverableError, TK::Diagnostic},
      {MessageType::RetryAfter, MK::RetryAfter, TK::Diagnostic},
  };
  // Keeps the table and the count checked below in step: a row added for a new event type must
  // also raise the count of 34.
  ASSERT_EQ(samples.size(), 34u);
  for (const auto& c : samples) {
    EXPECT_EQ(runtime_event_layout(c.type), (QorvRuntimeEventLayout{c.metadata, c.tail}))
        << message_type_name(c.type);
  }
  int mapped = 0;
  for (int code = 0; code < 256; ++code) {
    const auto u = static_cast<std::uint8_t>(code);
    // A code is cast to `MessageType` only after it passes `is_valid_message_type`; an empty
    // layout tests false, so only event types are counted.
    if (is_valid_message_type(u) && runtime_event_layout(static_cast<MessageType>(u))) ++mapped;
  }
  EXPECT_EQ(mapped, 34);  // 9, 16-19, 22-24 and 48-73
  // Handshake, cache put/ack, probe and reserved types are not runtime events and must return an
  // empty layout.
  for (auto t : {MessageType::ClientHello, MessageType::SessionOpenAck, MessageType::CachePut,
                 MessageType::CacheAck, MessageType::TransportProbe, MessageType::Reserved27}) {
    EXPECT_FALSE(runtime_event_layout(t)) << message_type_name(t);
  }
}

}  // namespace
}  // namespace qorv::runtime
