/*
 * Checks how RuntimePacket is built, validated and written out, how BufferPool recycles byte
 * vectors, and the exact texts and equality of RuntimeError. make takes its length fields from the
 * vectors it is given, while from_parts keeps the header's fields and checks only their sum
 * against the vectors. to_bytes writes the header, then the metadata, then the body. BufferPool is
 * process-wide static state, so each pool test clears it before and after it runs and before each
 * table row. release pushes out the oldest held buffers to make room, offer never pushes anything
 * out, and acquire hands back held storage whose size fits the request.
 */
#include "runtime/packet.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime_error.hpp"
#include "support/byte_builder.hpp"

namespace qorv::runtime {
namespace {

TEST(RuntimePacketTest, MakeSetsLengthsFromVectors) {
  auto h = CommonHeader::for_message(MessageType::ResultPush, 1, 2);
  // Both lengths are set wrong on purpose: make must overwrite them with 10 and 0, the sizes of
  // the two vectors.
  h.meta_len = 999;
  h.body_len = 7;
  auto p = RuntimePacket::make(h, Bytes(10, 1), Bytes{});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.meta_len, 10u);
  EXPECT_EQ(p->header.body_len, 0u);
}

// The header declares 8 + 0 and the vectors hold 0 + 8, which passes because only the totals are
// compared.
TEST(RuntimePacketTest, FromPartsComparesOnlyTotals) {
  auto h = CommonHeader::for_message(MessageType::ResultPush);
  h.meta_len = 8;
  h.body_len = 0;
  EXPECT_TRUE(RuntimePacket::from_parts(h, Bytes{}, Bytes(8, 0)));
  auto bad = RuntimePacket::from_parts(h, Bytes(8, 0), Bytes(1, 0));
  // Declared 8 against given 9 is reported as 48 and 49, with the same fixed 40 added to each
  // total.
  EXPECT_EQ(bad.error(), QorvError::packet_length_mismatch(48, 49));
  // 0xFFFFFFF0 + 0x10 is 0x100000000, which does not fit in 32 bits, so the sum overflows and is
  // reported before the empty vectors are compared.
  h.meta_len = 0xFFFFFFF0u;
  h.body_len = 0x10;
  EXPECT_EQ(RuntimePacket::from_parts(h, Bytes{}, Bytes{}).error(),
            QorvError::message_length_overflow());
}

TEST(RuntimePacketTest, ToBytesIsHeaderThenMetadataThenBody) {
  const Bytes meta = {1, 2, 3};
  const Bytes body = {9, 8};
  auto p =
      RuntimePacket::make(CommonHeader::for_message(MessageType::ResultPush, 5, 6), meta, body);
  ASSERT_TRUE(p);
  auto bytes = p->to_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, test::frame_bytes(MessageType::ResultPush, meta, body, 5, 6));
  // The output buffer is sized exactly, with no spare capacity left after the body.
  EXPECT_EQ(bytes->capacity(), bytes->size());

  auto bad = *p;
  // Bit 0x80 lies outside the allowed mask 0x3F, and the error carries both the value and the
  // mask.
  bad.header.flags = 0x80;
  EXPECT_EQ(bad.to_bytes().error(), QorvError::reserved_bits_set(0x80, 0x3F));
}

// Large buffers given back are handed out again, storage and all; small ones, and ones much larger
// than asked for, are not.
TEST(BufferPoolTest, ReusesLargeBuffersOnly) {
  BufferPool::clear();
  struct Case {
    std::size_t released;
    std::size_t asked;
    bool kept;
    bool reused;
  };
  // kept means the pool still holds the buffer after release; reused means acquire returned that
  // same storage. A held buffer is reused only if its capacity is at least the request and at most
  // twice it: 1<<20 serves 1<<19 but not (1<<19) - 1. A request of (1<<20) + 1 needs a new
  // allocation.
  const Case cases[] = {
      {BufferPool::kMinCapacity, BufferPool::kMinCapacity, true, true},
      {1u << 20, (1u << 20) - 40, true, true},
      {1u << 20, 1u << 19, true, true},         // at most twice as large as asked
      {1u << 20, (1u << 19) - 1, true, false},  // more than that stays for a larger ask
      {1u << 20, (1u << 20) + 1, true, false},  // too small
      {BufferPool::kMinCapacity - 1, 1000, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.released << " then " << c.asked);
    BufferPool::clear();
    Bytes b;
    b.reserve(c.released);
    // One byte is pushed so the buffer is not empty: acquire must still return it with no
    // contents.
    b.push_back(7);
    const std::uint8_t* storage = b.data();
    // release empties the vector and strips its storage whether or not the pool keeps it.
    BufferPool::release(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(BufferPool::held_bytes(), c.kept ? c.released : 0);
    Bytes again = BufferPool::acquire(c.asked);
    EXPECT_TRUE(again.empty());
    EXPECT_GE(again.capacity(), c.asked);
    if (c.reused) {
      EXPECT_EQ(again.data(), storage);
    }
    // A reused buffer leaves the pool, while one that was not reused stays held at its full size.
    EXPECT_EQ(BufferPool::held_bytes(), c.kept && !c.reused ? c.released : 0);
  }
  BufferPool::clear();
}

// What the pool keeps is bounded in buffers and in bytes; the oldest buffers make room.
TEST(BufferPoolTest, HoldsAtMostItsBound) {
  BufferPool::clear();
  // Twice the buffer bound is released, so the older half is pushed out and kMaxBuffers small
  // buffers remain.
  for (std::size_t i = 0; i < 2 * BufferPool::kMaxBuffers; ++i) {
    Bytes b;
    b.reserve(BufferPool::kMinCapacity);
    BufferPool::release(b);
  }
  EXPECT_EQ(BufferPool::held_bytes(), BufferPool::kMaxBuffers * BufferPool::kMinCapacity);

  Bytes big;
  // One kept small buffer plus this one comes to kMinCapacity + (kMaxBytes - kMinCapacity) =
  // kMaxBytes, which is exactly the byte bound.
  big.reserve(BufferPool::kMaxBytes - BufferPool::kMinCapacity);
  BufferPool::release(big);
  EXPECT_EQ(BufferPool::held_bytes(), BufferPool::kMaxBytes);  // all but one pushed out

  Bytes too_big;
  // A buffer larger than the whole byte bound can never fit, so it is freed at once.
  too_big.reserve(BufferPool::kMaxBytes + 1);
  BufferPool::release(too_big);
  EXPECT_EQ(BufferPool::held_bytes(), BufferPool::kMaxBytes);  // freed, nothing pushed out

  auto p = RuntimePacket::make(CommonHeader::for_message(MessageType::ResultPush), {},
                               Bytes(BufferPool::kMinCapacity, 1));
  ASSERT_TRUE(p);
  // Releasing a packet gives its body storage to the pool and leaves the body empty.
  BufferPool::release(*p);
  EXPECT_TRUE(p->body.empty());
  EXPECT_EQ(BufferPool::held_bytes(), BufferPool::kMaxBytes);  // the last small one pushed out
  BufferPool::clear();
  EXPECT_EQ(BufferPool::held_bytes(), 0u);
}

// An offered buffer is kept only when it fits beside what the pool holds: it pushes nothing out
// (a released one pushes out the oldest). The segments of a large body are offered back while the
// pool holds a frame-sized buffer, which must survive them.
TEST(BufferPoolTest, OfferedBuffersPushNothingOut) {
  // kSmall + kLarge equals kMaxBytes, so one of each fills the byte bound exactly.
  constexpr std::size_t kSmall = BufferPool::kMinCapacity;
  constexpr std::size_t kLarge = BufferPool::kMaxBytes - kSmall;
  struct Case {
    const char* what;
    std::vector<std::size_t> kept;  // released first, oldest first
    std::size_t offered;
    bool offered_kept;
  };
  const Case cases[] = {
      {"room left beside the large one", {kLarge}, kSmall, true},
      {"no room in bytes", {kLarge, kSmall}, kSmall, false},
      {"no room in buffers", std::vector<std::size_t>(BufferPool::kMaxBuffers, kSmall), kSmall,
       false},
      {"an empty pool", {}, kLarge, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BufferPool::clear();
    std::vector<const std::uint8_t*> storage;
    std::size_t held = 0;
    for (std::size_t size : c.kept) {
      Bytes b;
      b.reserve(size);
      storage.push_back(b.data());
      // Actual capacities are summed, because reserve may allocate more than was asked.
      held += b.capacity();
      BufferPool::release(b);
    }
    Bytes b;
    b.reserve(c.offered);
    const std::uint8_t* offered = b.data();
    const std::size_t offered_size = b.capacity();
    // offer keeps the buffer only if it fits under both bounds beside what is already held; either
    // way the vector loses its storage.
    BufferPool::offer(b);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(BufferPool::held_bytes(), held + (c.offered_kept ? offered_size : 0));
    if (c.offered_kept) {
      EXPECT_EQ(BufferPool::acquire(c.offered, c.offered).data(), offered);
    }
    // Nothing was pushed out for it: every buffer released before is still there.
    for (std::size_t i = c.kept.size(); i-- > 0;) {
      EXPECT_EQ(BufferPool::acquire(c.kept[i], c.kept[i]).data(), storage[i]);
    }
  }
  BufferPool::clear();
}

// Each factory's message is its category prefix followed by its detail text.
TEST(RuntimeErrorTest, RendersEveryVariant) {
  struct Case {
    RuntimeError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {RuntimeError::io(IoErrorKind::BrokenPipe, "broken pipe"),
       "transport I/O failed: broken pipe"},
      {RuntimeError::protocol(QorvError::invalid_magic()),
       "protocol validation failed: invalid packet magic"},
      {RuntimeError::route_configuration(
           RouteConfigurationError(RouteConfigurationError::Kind::FragmentPresent)),
       "route configuration failed: endpoint fragments are not allowed"},
      {RuntimeError::route_configuration(RouteConfigurationError(
           RouteConfigurationError::Kind::ApplicationSchemeUnsupported, "http")),
       "route configuration failed: application endpoint must use qorv:// or qorvs://, not http"},
      {RuntimeError::transport_selection(
           TransportSelectionError::forced_transport_unavailable(TransportId::WebSocket)),
       "transport selection failed: forced transport is not available: WebSocket"},
      {RuntimeError::transport_selection(TransportSelectionError::no_viable_provider()),
       "transport selection failed: no viable transport provider after applying policy and "
       "remote support"},
      {RuntimeError::duplicate_client_provider_transport(TransportId::Quic),
       "more than one client provider uses transport Quic"},
      {RuntimeError::duplicate_server_provider_transport(TransportId::Tcp),
       "more than one server provider uses transport Tcp"},
      {RuntimeError::duplicate_client_provider_id("a"), "more than one client provider uses id a"},
      {RuntimeError::duplicate_server_provider_id("b"), "more than one server provider uses id b"},
      {RuntimeError::server_route_rejected(
           TransportId::Quic, TransportRejectionReason::SecurityUnsatisfied, "no cert"),
       "server route Quic was rejected as SecurityUnsatisfied: no cert"},
      {RuntimeError::no_server_listener(), "no server provider listener remains available"},
      {RuntimeError::server_accept_timeout(), "server accept timed out"},
      {RuntimeError::client_provider_unavailable("down"),
       "selected client provider is unavailable: down"},
      {RuntimeError::unsupported_transport("tcp"), "unsupported transport: tcp"},
      {RuntimeError::frame_id_overflow(), "frame id overflowed"},
      {RuntimeError::frame_too_large(67108865, 67108864),
       "runtime frame too large: declared 67108865 bytes exceeds max 67108864 bytes"},
      {RuntimeError::transport_closed(RuntimeTransportKind::Quic, "peer reset"),
       "runtime transport Quic closed: peer reset"},
      {RuntimeError::unexpected_message("client runtime frame direction is unsupported"),
       "unexpected runtime message: client runtime frame direction is unsupported"},
      {RuntimeError::invalid_recovery_ticket("magic"), "invalid session recovery ticket: magic"},
      {RuntimeError::session_open_rejected(7, "busy"), "session open rejected with code 7: busy"},
      {RuntimeError::internal("QUIC endpoint closed"),
       "runtime internal error: QUIC endpoint closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  // Equality compares the variant and its fields: a different max makes two errors differ, and so
  // does a different variant with the same text.
  EXPECT_EQ(RuntimeError::frame_too_large(1, 2), RuntimeError::frame_too_large(1, 2));
  EXPECT_NE(RuntimeError::frame_too_large(1, 2), RuntimeError::frame_too_large(1, 3));
  EXPECT_NE(RuntimeError::internal("a"), RuntimeError::unexpected_message("a"));
}

// These kinds carry no detail, so each message is the kind's fixed text alone.
TEST(RuntimeErrorTest, RouteConfigurationTextsAreExact) {
  using K = RouteConfigurationError::Kind;
  const std::vector<std::pair<K, std::string>> cases = {
      {K::InvalidAbsoluteUri, "endpoint is not a valid absolute URI"},
      {K::ApplicationCredentialsPresent, "application endpoint credentials are not allowed"},
      {K::ProviderSchemeUnsupported,
       "provider endpoint must use tcp://, quic://, unix://, npipe://, ws://, or wss://"},
      {K::EmptyLocator, "provider endpoint locator is empty"},
      {K::EmptyServerName, "client transport security server_name must not be empty"},
      {K::EmptyTrustedCertificate,
       "client transport security trusted_certificate_der must not be empty"},
      {K::EmptyCertificate, "server transport security certificate_der must not be empty"},
      {K::EmptyPrivateKey, "server transport security private_key_pkcs8_der must not be empty"},
  };
  for (const auto& [k, text] : cases) EXPECT_EQ(RouteConfigurationError(k).message(), text);
  EXPECT_EQ(TransportSelectionError::invalid_evidence("x").message(),
            "invalid transport selection evidence: x");
}

}  // namespace
}  // namespace qorv::runtime
