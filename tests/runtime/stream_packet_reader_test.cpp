#include "runtime/stream_packet_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "support/byte_builder.hpp"

namespace qorv::runtime {
namespace {

using test::frame_bytes;

Bytes frame_of_size(std::size_t total, std::uint32_t frame_id) {
  // A RESULT_PUSH frame of exactly `total` bytes (metadata empty, body fills the rest).
  Bytes body(total - 40);
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<std::uint8_t>(i * 7 + frame_id);
  return frame_bytes(MessageType::ResultPush, {}, body, 1, frame_id);
}

// Feeds `stream` in pieces of the given sizes (cycled) and collects every frame cut from it.
std::vector<RuntimePacket> drive(StreamPacketReader& r, const Bytes& stream,
                                 const std::vector<std::size_t>& pieces, std::uint64_t max) {
  std::vector<RuntimePacket> out;
  std::size_t pos = 0, i = 0;
  while (true) {
    auto next = r.next_packet(max);
    EXPECT_TRUE(next) << next.error().message();
    if (!next) return out;
    if (*next) {
      out.push_back(std::move(**next));
      continue;
    }
    if (pos == stream.size()) return out;
    std::size_t n = std::min(
        {pieces[i++ % pieces.size()], stream.size() - pos, StreamPacketReader::kScratchSize});
    std::memcpy(r.scratch().data(), stream.data() + pos, n);
    r.commit(n);
    pos += n;
  }
}

TEST(StreamPacketReaderTest, CutsFramesFedOneByteAtATime) {
  Bytes stream;
  for (std::uint32_t i = 0; i < 5; ++i) {
    auto f = frame_of_size(40 + i * 3, i);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  StreamPacketReader r;
  auto frames = drive(r, stream, {1}, 1 << 20);
  ASSERT_EQ(frames.size(), 5u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(frames[i].header.frame_id, i);
    EXPECT_EQ(*frames[i].to_bytes(), frame_of_size(40 + i * 3, i));
  }
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.consumed(), 0u);
  EXPECT_EQ(r.pending_size(), 0u);
}

TEST(StreamPacketReaderTest, CutsManyFramesFromOnePieceAndRandomPieces) {
  Bytes stream;
  std::vector<Bytes> frames;
  std::mt19937 rng(42);
  for (std::uint32_t i = 0; i < 300; ++i) {
    frames.push_back(frame_of_size(40 + rng() % 3000, i));
    stream.insert(stream.end(), frames.back().begin(), frames.back().end());
  }
  for (auto pieces :
       {std::vector<std::size_t>{65536}, std::vector<std::size_t>{1, 7, 4000, 13, 65536}}) {
    StreamPacketReader r;
    auto got = drive(r, stream, pieces, 1 << 20);
    ASSERT_EQ(got.size(), frames.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(*got[i].to_bytes(), frames[i]);
  }
}

TEST(StreamPacketReaderTest, CompactsOnlyPastThreshold) {
  // Frames consuming exactly 65,535 bytes, then a partial frame: nothing moves.
  for (auto [consumed_total, moves] : {std::pair{65535u, false}, std::pair{65536u, true}}) {
    StreamPacketReader r;
    Bytes first = frame_of_size(consumed_total - 40000, 1);
    Bytes second = frame_of_size(40000, 2);
    Bytes partial = frame_of_size(100, 3);
    r.append(first);
    r.append(second);
    r.append(std::span(partial).first(10));
    ASSERT_TRUE(r.take_packet(static_cast<std::uint32_t>(first.size())));
    ASSERT_TRUE(r.take_packet(static_cast<std::uint32_t>(second.size())));
    if (moves) {
      EXPECT_EQ(r.consumed(), 0u);
      EXPECT_EQ(r.pending_size(), 10u);
    } else {
      EXPECT_EQ(r.consumed(), 65535u);
      EXPECT_EQ(r.pending_size(), 65545u);
    }
    r.append(std::span(partial).subspan(10));
    auto last = r.next_packet(1 << 20);
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(*(*last)->to_bytes(), partial);
    EXPECT_EQ(r.pending_size(), 0u);
  }
}

TEST(StreamPacketReaderTest, FailedTakeLeavesReaderUnchanged) {
  StreamPacketReader r;
  Bytes f = frame_of_size(100, 1);
  r.append(f);
  auto bad = r.take_packet(99);  // header declares 100
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), RuntimeError::protocol(QorvError::packet_length_mismatch(100, 99)));
  EXPECT_EQ(r.consumed(), 0u);
  EXPECT_EQ(r.buffered(), 100u);
  auto good = r.take_packet(100);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good->to_bytes(), f);
}

TEST(StreamPacketReaderTest, RefusesFrameOverLimitBeforeBodyArrives) {
  Bytes f = frame_of_size(1001, 1);
  StreamPacketReader r;
  r.append(std::span(f).first(40));
  auto refused = r.next_packet(1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "runtime frame too large: declared 1001 bytes exceeds max 1000 bytes");
  EXPECT_FALSE(r.expected_len());

  StreamPacketReader ok;
  ok.append(f);
  auto at_limit = ok.next_packet(1001);
  ASSERT_TRUE(at_limit && *at_limit);
}

TEST(StreamPacketReaderTest, MalformedHeaderIsProtocolError) {
  StreamPacketReader r;
  Bytes f = frame_of_size(64, 1);
  f[0] = 'X';
  r.append(f);
  auto e = r.next_packet(1 << 20);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), RuntimeError::protocol(QorvError::invalid_magic()));
  EXPECT_EQ(r.buffered(), 64u);
}

// One large frame must not pin a frame-sized buffer: whichever way its bytes arrive, the reader
// holds no more than its retained buffer and scratch once the frame is taken, and the frame and
// the small ones around it come out intact.
TEST(StreamPacketReaderTest, ReleasesFrameSizedBuffersOnceTheLargeFrameIsTaken) {
  constexpr std::size_t kLarge = 8u << 20;
  const Bytes large = frame_of_size(kLarge, 7);
  const Bytes small = frame_of_size(300, 8);
  Bytes stream = small;
  stream.insert(stream.end(), large.begin(), large.end());
  stream.insert(stream.end(), small.begin(), small.end());
  struct Case {
    const char* name;
    const Bytes* stream;
    std::vector<RuntimePacket> frames;
    std::vector<std::size_t> pieces;
  };
  const auto packet = [](const Bytes& b) { return *CommonHeader::parse_packet(b); };
  const auto whole = [&](const Bytes& b) {
    auto v = packet(b);
    return *RuntimePacket::from_parts(v.header, Bytes(v.metadata.begin(), v.metadata.end()),
                                      Bytes(v.body.begin(), v.body.end()));
  };
  const std::vector<RuntimePacket> three = {whole(small), whole(large), whole(small)};
  for (const Case& c : {Case{"scratch reads", &stream, three, {65536}},
                        Case{"odd reads", &stream, three, {1, 39, 4097, 65536}},
                        Case{"the whole stream at once", &stream, three, {stream.size()}},
                        Case{"the large frame alone, at once", &large, {whole(large)}, {kLarge}}}) {
    SCOPED_TRACE(c.name);
    StreamPacketReader r;
    std::vector<RuntimePacket> got;
    std::size_t pos = 0, i = 0;
    while (got.size() < c.frames.size()) {
      auto next = r.next_packet(16u << 20);
      ASSERT_TRUE(next) << next.error().message();
      if (*next) {
        got.push_back(std::move(**next));
        continue;
      }
      ASSERT_LT(pos, c.stream->size());
      const std::size_t n = std::min(c.pieces[i++ % c.pieces.size()], c.stream->size() - pos);
      r.append(std::span(*c.stream).subspan(pos, n));
      pos += n;
    }
    EXPECT_TRUE(got == c.frames);
    EXPECT_TRUE(r.empty());
    EXPECT_LE(r.capacity(), StreamPacketReader::kRetainedCapacity);
  }
}

// A body whose bytes come with at least half of it at once is gathered in one buffer reserved at
// its declared size and handed out in it: no second frame-sized allocation, no regrowth. With less
// than half at hand it is not reserved whole.
TEST(StreamPacketReaderTest, BodyArrivingHalfAtOnceIsGatheredAtItsDeclaredSize) {
  BufferPool::clear();  // a pooled buffer would serve the body with its own capacity
  const Bytes f = frame_of_size(1u << 20, 3);
  const std::size_t body = f.size() - 40;
  for (const std::size_t first : {body / 2, body / 2 - 1}) {
    SCOPED_TRACE(first);
    StreamPacketReader r;
    r.append(std::span(f).first(40));
    auto none = r.next_packet(2u << 20);
    ASSERT_TRUE(none && !*none);
    EXPECT_LT(r.capacity(), StreamPacketReader::kBodyStart);  // nothing reserved for the body yet
    r.append(std::span(f).subspan(40, first));
    const std::size_t before = r.capacity();
    if (first >= body / 2) {
      EXPECT_GE(before, body);  // reserved once, at the declared size
    } else {
      EXPECT_LE(before, 2 * (40 + first));
    }
    for (std::size_t pos = 40 + first; pos < f.size(); pos += 1000) {
      r.append(std::span(f).subspan(pos, std::min<std::size_t>(1000, f.size() - pos)));
      if (first >= body / 2) {
        EXPECT_EQ(r.capacity(), before);  // never regrown while it fills
      }
    }
    auto got = r.next_packet(2u << 20);
    ASSERT_TRUE(got && *got);
    if (first >= body / 2) {
      EXPECT_EQ((*got)->body.capacity(), body);
    }
    EXPECT_EQ(*(*got)->to_bytes(), f);
    EXPECT_TRUE(r.empty());
  }
}

// A large body is gathered in a buffer given back to the pool by an earlier consumer, when one is
// there, instead of fresh memory.
TEST(StreamPacketReaderTest, LargeBodyReusesAPooledBuffer) {
  BufferPool::clear();
  const Bytes f = frame_of_size(1u << 20, 4);
  Bytes spare;
  spare.reserve(1u << 20);
  const std::uint8_t* storage = spare.data();
  BufferPool::release(spare);
  StreamPacketReader r;
  r.append(std::span(f).first(1000));
  auto none = r.next_packet(2u << 20);
  ASSERT_TRUE(none && !*none);
  r.append(std::span(f).subspan(1000));
  auto got = r.next_packet(2u << 20);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->body.data(), storage);
  EXPECT_EQ(*(*got)->to_bytes(), f);
  BufferPool::clear();
}

// The header step alone: nothing before a whole header; a refused header leaves the reader as it
// was and refuses again at the next step; an accepted one fixes the frame's length, and a large
// body then goes straight into its own buffer; the frame comes out intact either way.
TEST(StreamPacketReaderTest, AcceptsAHeaderBeforeTheFrameIsAskedFor) {
  struct Case {
    const char* what;
    std::size_t frame;
    std::size_t fed;
    std::uint64_t max;
    bool accepted;
  };
  const Case cases[] = {
      {"partial header", 100, 39, 1u << 20, false},
      {"header only", 40, 40, 1u << 20, true},
      {"whole small frame", 100, 100, 1u << 20, true},
      {"large frame, header", 1u << 20, 40, 2u << 20, true},
      {"over the limit", 1001, 40, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes f = frame_of_size(c.frame, 5);
    StreamPacketReader r;
    r.append(std::span(f).first(c.fed));
    const auto accepted = r.accept_header(c.max);
    EXPECT_EQ(accepted.has_value(), c.accepted || c.fed < 40);
    EXPECT_EQ(r.expected_len().has_value(), c.accepted);
    EXPECT_EQ(r.buffered(), c.fed);
    if (!accepted) {
      EXPECT_EQ(r.next_packet(c.max).error(), accepted.error());
      continue;
    }
    EXPECT_TRUE(r.accept_header(c.max));  // a second call changes nothing
    if (c.accepted && c.frame > (1u << 16)) {
      // The body's buffer waits for the body's bytes.
      EXPECT_LT(r.capacity(), StreamPacketReader::kBodyStart);
    }
    r.append(std::span(f).subspan(c.fed));
    auto got = r.next_packet(c.max);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(*(*got)->to_bytes(), f);
  }
}

// A header declaring a frame far larger than what follows it must not make the reader reserve the
// declared size: memory grows with the bytes received, from a small start, never more ahead of
// them than they are nor more than kBodyStep, whether the body comes with the header, after it,
// or in pieces of any size; the frame still comes out whole.
TEST(StreamPacketReaderTest, BodyMemoryGrowsWithTheBytesReceived) {
  constexpr std::size_t kStep = StreamPacketReader::kBodyStep;
  constexpr std::size_t kStart = StreamPacketReader::kBodyStart;
  // Small buffers around the body: the receive buffer holding the header and a piece.
  constexpr std::size_t kSlack = 2 * StreamPacketReader::kScratchSize;
  struct Case {
    const char* what;
    std::size_t frame;
    std::size_t first;  // bytes fed with the header
    std::size_t piece;  // then pieces of this size
  };
  const Case cases[] = {
      {"header alone, then 64 KiB pieces", 3 * kStep + 12345, 40, 65536},
      {"header with some body, then odd pieces", 3 * kStep + 7, 40 + 5000, 70001},
      {"segment-sized pieces", 2 * kStep + 40, 40, kStep},
      {"body of exactly one step", kStep + 40, 40, 300000},
      {"a trickle", 64 * 1024, 40, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes f = frame_of_size(c.frame, 6);
    StreamPacketReader r;
    std::size_t fed = c.first;
    r.append(std::span(f).first(fed));
    for (;;) {
      auto got = r.next_packet(64u << 20);
      ASSERT_TRUE(got) << got.error().message();
      const std::size_t ahead = std::min(kStep, std::max(kStart, fed));
      EXPECT_LE(r.capacity(), fed + ahead + kSlack) << "after " << fed << " bytes";
      if (*got) {
        EXPECT_EQ(fed, f.size());
        EXPECT_EQ(*(*got)->to_bytes(), f);
        break;
      }
      ASSERT_LT(fed, f.size());
      const std::size_t n = std::min(c.piece, f.size() - fed);
      r.append(std::span(f).subspan(fed, n));
      fed += n;
      EXPECT_EQ(r.buffered(), fed);
      EXPECT_LE(r.reserved(), 2 * fed + kStart + kSlack) << "after " << fed << " bytes";
    }
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(r.reserved(), 0u);
  }

  // The attack itself: 40 bytes declaring a 64 MiB frame, then a few bytes of it, and a few more.
  CommonHeader declared = CommonHeader::for_message(MessageType::ResultPush, 1, 7);
  declared.body_len = (64u << 20) - 40;
  const auto header = declared.to_bytes();
  ASSERT_TRUE(header);
  StreamPacketReader r;
  r.append(*header);
  auto none = r.next_packet(64u << 20);
  ASSERT_TRUE(none && !*none) << (none ? "" : none.error().message());
  ASSERT_EQ(r.expected_len(), std::optional<std::uint32_t>(64u << 20));
  for (int i = 0; i < 25; ++i) r.append(Bytes(4, 0xAB));
  EXPECT_EQ(r.buffered(), 140u);
  EXPECT_LE(r.capacity(), kStart + 256);
  EXPECT_EQ(r.reserved(), r.capacity());
}

// A large body's segments from 128 KiB up come from the buffer pool and go back to it once
// joined, so a stream of large frames does not allocate (and page-fault) them afresh for every
// frame.
TEST(StreamPacketReaderTest, LargeBodySegmentsAreReusedThroughThePool) {
  constexpr std::size_t kStep = StreamPacketReader::kBodyStep;
  // A 3 MiB body's segments: 4 KiB, then doubling up to 512 KiB (1 MiB in all), then a step;
  // then the rest fits in the next one's room, and the body goes on in one buffer. Those from
  // 128 KiB up are pooled.
  constexpr std::size_t kPooled = (128 + 256 + 512) * 1024 + kStep;
  BufferPool::clear();
  const Bytes f = frame_of_size(3 * kStep + 40, 9);
  StreamPacketReader r;
  auto feed = [&](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to;) {
      const std::size_t n = std::min<std::size_t>(65536, to - at);
      r.append(std::span(f).subspan(at, n));
      at += n;
    }
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The header, then a step and a byte of the body: the segments up to the first step are in use.
    feed(0, 40);
    auto none = r.next_packet(64u << 20);
    ASSERT_TRUE(none && !*none) << (none ? "" : none.error().message());
    feed(40, 40 + kStep + 1);
    // The first round's segments waited in the pool for the second round, which has taken them.
    EXPECT_EQ(BufferPool::held_bytes(), 0u);
    EXPECT_LE(r.capacity(), 2 * kStep + 2 * StreamPacketReader::kScratchSize);
    feed(40 + kStep + 1, f.size());
    auto got = r.next_packet(64u << 20);
    ASSERT_TRUE(got && *got) << (got ? "" : got.error().message());
    EXPECT_EQ(*(*got)->to_bytes(), f);
    // The body in one piece, the segments are back.
    EXPECT_EQ(BufferPool::held_bytes(), kPooled);
  }
  BufferPool::clear();
}

// The segments go back to the pool only where there is room for them: a frame-sized buffer the
// pool holds (a body a consumer gave back, wanted by the next large frame) is never pushed out by
// them.
TEST(StreamPacketReaderTest, LargeBodySegmentsLeaveAFrameSizedPooledBufferInPlace) {
  constexpr std::size_t kStep = StreamPacketReader::kBodyStep;
  BufferPool::clear();
  Bytes frame_sized;
  frame_sized.reserve(BufferPool::kMaxBytes - kStep);
  const std::uint8_t* storage = frame_sized.data();
  BufferPool::release(frame_sized);
  const Bytes f = frame_of_size(3 * kStep + 40, 4);
  StreamPacketReader r;
  for (std::size_t at = 0; at < f.size();) {
    const std::size_t n = std::min<std::size_t>(65536, f.size() - at);
    r.append(std::span(f).subspan(at, n));
    at += n;
    auto got = r.next_packet(64u << 20);
    ASSERT_TRUE(got) << got.error().message();
    if (*got) {
      EXPECT_EQ(*(*got)->to_bytes(), f);
    }
  }
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(BufferPool::acquire(BufferPool::kMaxBytes - kStep, BufferPool::kMaxBytes).data(),
            storage);
  BufferPool::clear();
}

TEST(StreamPacketReaderTest, ScratchIsAllocatedOnlyWhenUsed) {
  StreamPacketReader r;
  EXPECT_EQ(r.capacity(), 0u);
  (void)r.scratch();
  EXPECT_EQ(r.capacity(), StreamPacketReader::kScratchSize);
}

}  // namespace
}  // namespace qorv::runtime
