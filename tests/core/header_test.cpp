/*
 * Tests the 40-byte common packet header. The tests check field offsets, the order in which
 * validation faults are reported, and the set of accepted message type codes. They also check
 * splitting a packet into borrowed metadata and body views, the 32-bit packet length sum, and that
 * writing back a parsed header reproduces its bytes. Most inputs start from valid_header with
 * single fields overwritten.
 */
#include "core/header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/byte_builder.hpp"
#include "support/record_testing.hpp"

namespace qorv {
namespace {

using test::ByteBuilder;
using test::Bytes;
using test::run_parse_table;

// A valid 40-byte FRAME_SUBMIT header with every field set to a distinct value.
Bytes valid_header() {
  // Offsets are magic 0..3, version 4, wire format 5, message type 6, header length 7, flags 8,
  // metadata length 12, body length 16, session id 20, frame id 24, header word 28 and trace id
  // 32; both lengths are zero and flags 0x21 lie inside mask 0x3f.
  return ByteBuilder(40)
      .raw(0, {'Q', 'O', 'R', 'V'})
      .u8(4, 1)
      .u8(5, 0)
      .u8(6, 16)
      .u8(7, 40)
      .u32(8, 0x21)
      .u32(12, 0)
      .u32(16, 0)
      .u32(20, 7)
      .u32(24, 9)
      .u32(28, 0xCAFEBABE)
      .u64(32, 0x0102030405060708ull);
}

// Checks must run in this order: buffer length, magic, version, wire format, header length, flags,
// then message type.
TEST(CommonHeaderTest, ChecksRunInDocumentedOrder) {
  // Each row carries several faults; the earliest check in the documented order must win.
  run_parse_table<CommonHeader>({
      {"short", Bytes(39, 0), "source is too short: expected at least 40 bytes, got 39"},
      {"empty", Bytes{}, "source is too short: expected at least 40 bytes, got 0"},
      {"magic bytes swapped", ByteBuilder(valid_header()).raw(0, {'Q', 'O', 'V', 'R'}),
       "invalid packet magic"},
      {"magic before version", ByteBuilder(valid_header()).raw(0, {'X'}).u8(4, 2),
       "invalid packet magic"},
      {"version before wire format", ByteBuilder(valid_header()).u8(4, 2).u8(5, 1),
       "unsupported version major: 2"},
      {"wire format before header length", ByteBuilder(valid_header()).u8(5, 3).u8(7, 41),
       "unsupported wire format: 3"},
      {"header length before flags", ByteBuilder(valid_header()).u8(7, 41).u32(8, 0x40),
       "invalid header length: 41"},
      {"flags before type", ByteBuilder(valid_header()).u32(8, 0x40).u8(6, 11),
       "reserved bits are set: value 0x40, allowed mask 0x3f"},
      {"unknown type", ByteBuilder(valid_header()).u8(6, 11), "unknown message type: 0x0b"},
      {"unknown type 0", ByteBuilder(valid_header()).u8(6, 0), "unknown message type: 0x00"},
      {"unknown type 255", ByteBuilder(valid_header()).u8(6, 255), "unknown message type: 0xff"},
      {"all flags", ByteBuilder(valid_header()).u32(8, 0x3F), "ok"},
  });
}

TEST(CommonHeaderTest, AcceptsExactlyTheFiftyOneCodes) {
  int valid = 0;
  for (int code = 0; code < 256; ++code) {
    Bytes b = valid_header();
    b[6] = static_cast<std::uint8_t>(code);
    // Accepted ranges are 1 to 10, 16 to 28, 32 and 33, and 48 to 73, which gives 10 + 13 + 2 + 26
    // = 51 codes.
    const bool expected_valid = (code >= 1 && code <= 10) || (code >= 16 && code <= 28) ||
                                code == 32 || code == 33 || (code >= 48 && code <= 73);
    auto r = CommonHeader::parse(b);
    ASSERT_EQ(r.has_value(), expected_valid) << code;
    auto t = message_type_try_from_u8(static_cast<std::uint8_t>(code));
    ASSERT_EQ(t.has_value(), expected_valid) << code;
    if (expected_valid) {
      ++valid;
      EXPECT_EQ(to_u8(r->message_type), code);
    } else {
      // A rejected code's error carries that same byte, so it can be reported back.
      EXPECT_EQ(t.error(), QorvError::unknown_message_type(static_cast<std::uint8_t>(code)));
    }
  }
  EXPECT_EQ(valid, 51);
}

TEST(CommonHeaderTest, ParsesEveryFieldAndIgnoresTrailingBytes) {
  Bytes b = valid_header();
  // parse reads only the first 40 bytes, so this extra byte must not cause a failure.
  b.push_back(0xEE);
  auto h = CommonHeader::parse(b);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->message_type, MessageType::FrameSubmit);
  EXPECT_EQ(h->flags, 0x21u);
  EXPECT_EQ(h->session_id, 7u);
  EXPECT_EQ(h->frame_id, 9u);
  EXPECT_EQ(h->header_word, 0xCAFEBABEu);
  EXPECT_EQ(h->trace_id, 0x0102030405060708ull);
}

TEST(CommonHeaderTest, ParsePacketSplitsAndBorrows) {
  const Bytes meta = {1, 2, 3};
  const Bytes body = {4, 5};
  // The declared packet length here is 40 + 3 + 2 = 45.
  Bytes frame = test::frame_bytes(MessageType::ResultPush, meta, body, 3, 4);
  auto v = CommonHeader::parse_packet(frame);
  ASSERT_TRUE(v);
  EXPECT_EQ(Bytes(v->metadata.begin(), v->metadata.end()), meta);
  EXPECT_EQ(Bytes(v->body.begin(), v->body.end()), body);
  // The views point into frame rather than into copies, starting right after the header, so frame
  // must outlive v.
  EXPECT_EQ(v->metadata.data(), frame.data() + 40);

  auto header_only = test::header_bytes(MessageType::FrameCancel, 0, 0);
  auto hv = CommonHeader::parse_packet(header_only);
  ASSERT_TRUE(hv);
  EXPECT_TRUE(hv->metadata.empty());
  EXPECT_TRUE(hv->body.empty());

  // Actual length becomes 46 while the header still declares 45.
  frame.push_back(0);
  EXPECT_EQ(CommonHeader::parse_packet(frame).error().message(),
            "declared packet length does not match actual length: declared 45, actual 46");
}

TEST(CommonHeaderTest, PacketLengthBoundary) {
  struct Case {
    std::uint32_t meta, body;
    bool overflow;
  };
  // packet_len sums 40 + meta + body in 32 bits: 0xFFFFFFD7 + 40 is exactly 0xFFFFFFFF, 0xFFFFFFD8
  // + 40 overflows by one, and 0xFFFFFFF0 + 0x10 overflows before the header is added.
  for (auto c :
       {Case{0xFFFFFFD7u, 0, false}, Case{0, 0xFFFFFFD7u, false}, Case{0xFFFFFFD8u, 0, true},
        Case{0xFFFFFFF0u, 0x10, true}, Case{0xFFFFFFFFu, 0xFFFFFFFFu, true}}) {
    CommonHeader h;
    h.meta_len = c.meta;
    h.body_len = c.body;
    auto len = CommonHeader::packet_len(h);
    if (c.overflow) {
      EXPECT_EQ(len.error(), QorvError::message_length_overflow()) << c.meta << "+" << c.body;
      // parse_packet reports the overflow before comparing the buffer length.
      Bytes b = valid_header();
      store_u32(b, 12, c.meta);
      store_u32(b, 16, c.body);
      EXPECT_EQ(CommonHeader::parse_packet(b).error().message(), "message length overflow");
    } else {
      EXPECT_EQ(*len, 0xFFFFFFFFu);
    }
  }
}

// to_bytes writes the version 7 and wire format 9 as given, although parse would reject both.
TEST(CommonHeaderTest, ToBytesChecksOnlyHeaderLengthAndFlags) {
  CommonHeader h = *CommonHeader::parse(valid_header());
  h.version = 7;
  h.wire_format = 9;
  auto bytes = h.to_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[4], 7);
  EXPECT_EQ((*bytes)[5], 9);

  // With both faults present, the header length is reported first; the flags fault appears only
  // once the length is valid.
  h.header_len = 39;
  h.flags = 0x40;
  EXPECT_EQ(h.to_bytes().error().message(), "invalid header length: 39");
  h.header_len = 40;
  EXPECT_EQ(h.to_bytes().error().message(), "reserved bits are set: value 0x40, allowed mask 0x3f");
}

// For each code that parse accepts, writing the header back must reproduce the input byte for
// byte.
TEST(CommonHeaderTest, RoundTripsEveryValidType) {
  for (int code = 0; code < 256; ++code) {
    Bytes b = valid_header();
    b[6] = static_cast<std::uint8_t>(code);
    auto h = CommonHeader::parse(b);
    if (!h) continue;
    auto written = h->to_bytes();
    ASSERT_TRUE(written);
    EXPECT_EQ(Bytes(written->begin(), written->end()), b) << code;
  }
}

}  // namespace
}  // namespace qorv
