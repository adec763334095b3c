/*
 * Tests the fixed-size handshake and session records. Each record has a valid sample image built
 * with ByteBuilder, and these samples feed shared helpers for length rules and parse-then-write
 * round trips. Per-record tables then break one or two fields at a time. Where two fields are
 * broken, the error that is reported shows which check parse runs first. Writer tests show which
 * checks to_bytes and write repeat, which they skip and that reserved bytes are written as zero.
 * Two further tables drive ServerHelloAckMetadata::validate_against_client_hello and
 * validate_session_recovery_ack through their outcomes and error messages.
 */
#include "core/handshake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/byte_builder.hpp"
#include "support/record_testing.hpp"

namespace qorv {
namespace {

using test::ByteBuilder;
using test::Bytes;
using test::Case;
using test::expect_length_rules;
using test::expect_round_trip;
using test::kCombo;
using test::kReserved;
using test::parse_outcome;
using test::run_parse_table;

// Valid samples with a distinct value in every field, so that a field written at the wrong offset
// or width shows up in the round trip.
Bytes client_hello() {
  // In this 64-byte sample the version window is 1..1, the wire format bitmap 0x0003 has bit 0
  // set, and the profile and payload-kind bitmaps are non-zero. Together these pass every
  // CLIENT_HELLO check, which lets each table row below break a single field.
  return ByteBuilder(64)
      .u8(0, 1)
      .u8(1, 1)
      .u16(2, 0x0003)
      .u32(4, 0x0000000F)
      .u32(8, 0x00000011)
      .u32(12, 0xC0DEC0DE)
      .u32(16, 0x0C0C0C0C)
      .u32(20, 0xD7D7D7D7)
      .u32(24, 0x1A1A1A1A)
      .u16(28, 0x00FF)
      .u16(30, 0x0F0F)
      .u16(32, 0x3232)
      .u16(34, 0x3434)
      .u64(36, 0x3636363636363601ull)
      .u16(44, 0x4444)
      .u16(46, 0x4646)
      .u16(48, 0x4848)
      .u16(50, 0x5050)
      .u64(52, 0x5252525252525202ull)
      .u32(60, 0x60606060);
}

Bytes server_hello_ack() {
  // In this 80-byte sample byte 3 (reserved0) is left zero and the flags word at 76 is 1, the only
  // flag bit the parser allows.
  ByteBuilder b(80);
  b.u8(0, 1).u8(1, 0).u8(2, 0x22).u32(4, 0x04040404);
  // Each of the eight 32-bit bitmaps from offset 8 to 36 gets its own offset as its value. For
  // example, accepted_profile_bitmap reads back as 8 and cache_object_bitmap as 36.
  for (std::size_t off = 8; off < 40; off += 4) b.u32(off, static_cast<std::uint32_t>(off));
  return b.u32(40, 0x40404040)
      .u32(44, 0x44444444)
      .u16(48, 0x4848)
      .u16(50, 64)
      .u64(52, 0x5252525252525252ull)
      .u32(60, 0x60606060)
      .u32(64, 30000)
      .u64(68, 0x6868686868686868ull)
      .u32(76, 1);
}

Bytes session_open() {
  // u16(20, 32) covers only bytes 20 and 21, so bytes 22 and 23 (reserved0) stay zero. Flags 0x0F
  // use exactly the allowed mask, and priority class 2 is accepted.
  return ByteBuilder(48)
      .u32(0, 7)
      .u16(4, 0x0404)
      .u8(6, 2)
      .u8(7, 0x0F)
      .u32(8, 4097)
      .u32(12, 3)
      .u32(16, 0x16161616)
      .u16(20, 32)
      .u32(24, 0x24242424)
      .u32(28, 16)
      .u64(32, 0x3232323232323232ull)
      .u64(40, 0x4040404040404040ull);
}

Bytes session_open_ack() {
  // The flags 0x1F use all five allowed bits, status 3 and class 1 both parse, and the window
  // (60000) and token length (32) are non-zero.
  return ByteBuilder(56)
      .u32(0, 9)
      .u16(4, 0x0404)
      .u8(6, 1)
      .u8(7, 3)
      .u32(8, 4097)
      .u32(12, 3)
      .u16(16, 0x1616)
      .u16(18, 64)
      .u32(20, 0x20202020)
      .u32(24, 60000)
      .u32(28, 32)
      .u32(32, 5)
      .u32(36, 0x36363636)
      .u32(40, 0x40404040)
      .u32(44, 0x44444444)
      .u32(48, 0)
      .u32(52, 0x1F);
}

Bytes session_close() {
  // close_reason is a 16-bit field at offset 0 and in_flight_policy is byte 2. Byte 3 (reserved0)
  // stays zero.
  return ByteBuilder(24)
      .u16(0, 5)
      .u8(2, 1)
      .u32(4, 0x04040404)
      .u64(8, 0x0808080808080808ull)
      .u32(16, 0x16161616)
      .u32(20, 9);
}

Bytes session_close_ack() {
  // Status 3 sits in byte 0, while byte 1 (reserved0) and bytes 2 and 3 (reserved1) stay zero.
  return ByteBuilder(16).u8(0, 3).u64(4, 0x0404040404040404ull).u32(12, 0x12121212);
}

Bytes transport_probe() {
  // TRANSPORT_PROBE checks nothing beyond its length, so extreme values such as 0xFFFFFFFF are
  // valid here.
  return ByteBuilder(16).u32(0, 0xFFFFFFFF).u32(4, 1024).u64(8, 0x0102030405060708ull);
}

Bytes transport_probe_ack() {
  // Nothing is written to bytes 4 through 7, so they stay zero. Byte 7 belongs to reserved0, which
  // the parser requires to be zero.
  return ByteBuilder(16).u32(0, 0xABCDEF01).u64(8, 0x0807060504030201ull);
}

Bytes session_migrate() {
  // Both transport ids, 1 and 4, are non-zero and inside the accepted range. The table below
  // rejects 5 and 0xFFFFFFFF.
  return ByteBuilder(24).u32(0, 1).u32(4, 4).u64(8, 0x0808080808080808ull).u64(16, 16);
}

Bytes session_migrate_ack() {
  // SESSION_MIGRATE_ACK parsing accepts any 24 bytes, so all-ones in the first field is still
  // valid.
  return ByteBuilder(24).u32(0, 0xFFFFFFFF).u64(4, 0x0404040404040404ull).u32(12, 12).u64(16, 1);
}

// ---- Shared record rules: minimum length, trailing bytes, round trip ----

TEST(HandshakeRecordsTest, LengthRulesHoldForEveryRecord) {
  expect_length_rules<ClientHelloMetadata>(client_hello());
  expect_length_rules<ServerHelloAckMetadata>(server_hello_ack());
  expect_length_rules<SessionOpenMetadata>(session_open());
  expect_length_rules<SessionOpenAckMetadata>(session_open_ack());
  expect_length_rules<SessionCloseMetadata>(session_close());
  expect_length_rules<SessionCloseAckMetadata>(session_close_ack());
  expect_length_rules<TransportProbeMetadata>(transport_probe());
  expect_length_rules<TransportProbeAckMetadata>(transport_probe_ack());
  expect_length_rules<SessionMigrateMetadata>(session_migrate());
  expect_length_rules<SessionMigrateAckMetadata>(session_migrate_ack());
}

TEST(HandshakeRecordsTest, ParseThenWriteGivesTheSameBytes) {
  expect_round_trip<ClientHelloMetadata>(client_hello());
  expect_round_trip<ServerHelloAckMetadata>(server_hello_ack());
  expect_round_trip<SessionOpenMetadata>(session_open());
  expect_round_trip<SessionOpenAckMetadata>(session_open_ack());
  expect_round_trip<SessionCloseMetadata>(session_close());
  expect_round_trip<SessionCloseAckMetadata>(session_close_ack());
  expect_round_trip<TransportProbeMetadata>(transport_probe());
  expect_round_trip<TransportProbeAckMetadata>(transport_probe_ack());
}

TEST(HandshakeRecordsTest, FieldsLandAtTheirOffsets) {
  // Dereferencing the parse result relies on the sample being valid.
  auto hello = *ClientHelloMetadata::parse(client_hello());
  EXPECT_EQ(hello.client_hello_value_36, 0x3636363636363601ull);
  EXPECT_EQ(hello.client_hello_value_52, 0x5252525252525202ull);
  EXPECT_EQ(hello.cache_object_bitmap, 0x0F0F);
  auto ack = *SessionOpenAckMetadata::parse(session_open_ack());
  EXPECT_EQ(ack.resume_window_ms, 60000u);
  EXPECT_EQ(ack.resume_token_len, 32u);
  // The sample flags 0x1F include the 0x1 bit, which the recovery table below also treats as
  // resume enabled.
  EXPECT_TRUE(ack.resume_enabled());
  auto probe_ack = *TransportProbeAckMetadata::parse(transport_probe_ack());
  EXPECT_EQ(probe_ack.responded_unix_us, 0x0807060504030201ull);
  auto migrate_ack = *SessionMigrateAckMetadata::parse(session_migrate_ack());
  EXPECT_EQ(migrate_ack.resume_cursor, 0x0404040404040404ull);
  EXPECT_EQ(migrate_ack.migrate_ack_value_12, 12u);
}

// Every field of every record, read from the distinct-valued samples: pins each field's offset and
// width, which a round trip alone cannot (a field read and written at the same wrong offset still
// round-trips).
TEST(HandshakeRecordsTest, EveryFieldReadsFromItsWireOffset) {
  EXPECT_EQ(*ClientHelloMetadata::parse(client_hello()),
            (ClientHelloMetadata{.min_version = 1,
                                 .max_version = 1,
                                 .supported_wire_format_bitmap = 0x0003,
                                 .supported_profile_bitmap = 0x0000000F,
                                 .supported_payload_kind_bitmap = 0x00000011,
                                 .supported_codec_bitmap = 0xC0DEC0DE,
                                 .supported_compression_bitmap = 0x0C0C0C0C,
                                 .supported_dtype_bitmap = 0xD7D7D7D7,
                                 .supported_layout_bitmap = 0x1A1A1A1A,
                                 .cache_digest_bitmap = 0x00FF,
                                 .cache_object_bitmap = 0x0F0F,
                                 .client_hello_value_32 = 0x3232,
                                 .client_hello_value_34 = 0x3434,
                                 .client_hello_value_36 = 0x3636363636363601ull,
                                 .client_hello_value_44 = 0x4444,
                                 .client_hello_value_46 = 0x4646,
                                 .client_hello_value_48 = 0x4848,
                                 .client_hello_value_50 = 0x5050,
                                 .client_hello_value_52 = 0x5252525252525202ull,
                                 .client_hello_value_60 = 0x60606060}));
  // The bitmap values 8 through 36 come from the loop in server_hello_ack, so each one names its
  // own wire offset.
  EXPECT_EQ(*ServerHelloAckMetadata::parse(server_hello_ack()),
            (ServerHelloAckMetadata{.selected_version = 1,
                                    .selected_wire_format = 0,
                                    .server_hello_value_2 = 0x22,
                                    .server_hello_value_4 = 0x04040404,
                                    .accepted_profile_bitmap = 8,
                                    .accepted_payload_kind_bitmap = 12,
                                    .accepted_codec_bitmap = 16,
                                    .accepted_compression_bitmap = 20,
                                    .accepted_dtype_bitmap = 24,
                                    .accepted_layout_bitmap = 28,
                                    .cache_digest_bitmap = 32,
                                    .cache_object_bitmap = 36,
                                    .server_hello_value_40 = 0x40404040,
                                    .server_hello_value_44 = 0x44444444,
                                    .server_hello_value_48 = 0x4848,
                                    .max_in_flight = 64,
                                    .server_hello_value_52 = 0x5252525252525252ull,
                                    .server_hello_value_60 = 0x60606060,
                                    .resume_window_ms = 30000,
                                    .server_hello_value_68 = 0x6868686868686868ull,
                                    .server_hello_flags = 1}));
  EXPECT_EQ(*SessionOpenMetadata::parse(session_open()),
            (SessionOpenMetadata{.requested_session_id = 7,
                                 .profile_id = 0x0404,
                                 .session_priority_class = 2,
                                 .session_flags = 0x0F,
                                 .schema_id = 4097,
                                 .schema_version = 3,
                                 .open_value_16 = 0x16161616,
                                 .requested_in_flight_limit = 32,
                                 .open_value_24 = 0x24242424,
                                 .resume_token_len = 16,
                                 .open_value_32 = 0x3232323232323232ull,
                                 .open_value_40 = 0x4040404040404040ull}));
  EXPECT_EQ(*SessionOpenAckMetadata::parse(session_open_ack()),
            (SessionOpenAckMetadata{.session_id = 9,
                                    .profile_id = 0x0404,
                                    .session_priority_class = 1,
                                    .session_status = 3,
                                    .schema_id = 4097,
                                    .schema_version = 3,
                                    .open_ack_value_16 = 0x1616,
                                    .max_in_flight = 64,
                                    .open_ack_value_20 = 0x20202020,
                                    .resume_window_ms = 60000,
                                    .resume_token_len = 32,
                                    .extension_len = 5,
                                    .open_ack_value_36 = 0x36363636,
                                    .open_ack_value_40 = 0x40404040,
                                    .open_ack_value_44 = 0x44444444,
                                    .session_error_code = 0,
                                    .session_ack_flags = 0x1F}));
  EXPECT_EQ(*SessionCloseMetadata::parse(session_close()),
            (SessionCloseMetadata{.close_reason = 5,
                                  .in_flight_policy = 1,
                                  .close_value_4 = 0x04040404,
                                  .highest_operation_id = 0x0808080808080808ull,
                                  .close_value_16 = 0x16161616,
                                  .close_value_20 = 9}));
  EXPECT_EQ(*SessionCloseAckMetadata::parse(session_close_ack()),
            (SessionCloseAckMetadata{.close_status = 3,
                                     .highest_operation_id = 0x0404040404040404ull,
                                     .close_ack_value_12 = 0x12121212}));
  EXPECT_EQ(*TransportProbeMetadata::parse(transport_probe()),
            (TransportProbeMetadata{.probe_id = 0xFFFFFFFF,
                                    .probe_payload_len = 1024,
                                    .sent_unix_us = 0x0102030405060708ull}));
  EXPECT_EQ(*TransportProbeAckMetadata::parse(transport_probe_ack()),
            (TransportProbeAckMetadata{.probe_id = 0xABCDEF01,
                                       .responded_unix_us = 0x0807060504030201ull}));
  EXPECT_EQ(*SessionMigrateMetadata::parse(session_migrate()),
            (SessionMigrateMetadata{.old_transport_id = 1,
                                    .new_transport_id = 4,
                                    .last_result_frame = 0x0808080808080808ull,
                                    .migrate_value_16 = 16}));
  EXPECT_EQ(*SessionMigrateAckMetadata::parse(session_migrate_ack()),
            (SessionMigrateAckMetadata{.migrate_ack_value_0 = 0xFFFFFFFF,
                                       .resume_cursor = 0x0404040404040404ull,
                                       .migrate_ack_value_12 = 12,
                                       .migrate_ack_value_16 = 1}));
}

// ---- CLIENT_HELLO ----

TEST(ClientHelloTest, ChecksRunInDocumentedOrder) {
  const Bytes v = client_hello();
  // Starts from the valid sample and overwrites only bytes 0 and 1 (min and max version), so each
  // window row breaks nothing else.
  auto window = [&](std::uint8_t lo, std::uint8_t hi) {
    return ByteBuilder(v).u8(0, lo).u8(1, hi).build();
  };
  // Rows with two faults show the order of checks. The window must be ordered before it is tested
  // for including version 1, which is why 2..1 reports ordering. Any ordered window that contains
  // 1 passes, as 0..1 and 1..255 show. The wire format comes before the profile bitmap, the
  // profile bitmap before the payload-kind bitmap, and the window before all of them.
  run_parse_table<ClientHelloMetadata>({
      {"63 bytes", Bytes(63, 0), "source is too short: expected at least 64 bytes, got 63"},
      {"window 2..1 reports ordering", window(2, 1),
       kCombo + "CLIENT_HELLO version window must be ordered"},
      {"window 0..0", window(0, 0), kCombo + "CLIENT_HELLO version window must include QORV/1"},
      {"window 2..3", window(2, 3), kCombo + "CLIENT_HELLO version window must include QORV/1"},
      {"window 0..1", window(0, 1), "ok"},
      {"window 1..255", window(1, 255), "ok"},
      {"wire format before bitmaps", ByteBuilder(v).u16(2, 0x0002).u32(4, 0).u32(8, 0),
       kCombo + "CLIENT_HELLO supported_wire_format_bitmap must include wire_format 0"},
      {"profile before payload kind", ByteBuilder(v).u32(4, 0).u32(8, 0),
       kCombo + "CLIENT_HELLO supported_profile_bitmap"},
      {"payload kind", ByteBuilder(v).u32(8, 0),
       kCombo + "CLIENT_HELLO supported_payload_kind_bitmap"},
      {"window before everything", ByteBuilder(v).u8(0, 3).u8(1, 2).u16(2, 0),
       kCombo + "CLIENT_HELLO version window must be ordered"},
  });
}

TEST(ClientHelloTest, WriterRunsTheSameChecks) {
  // to_bytes repeats the parser's checks. Once min_version is restored to 1 the window is 1..1
  // again, so the zeroed payload-kind bitmap becomes the first failure.
  auto m = *ClientHelloMetadata::parse(client_hello());
  m.min_version = 2;
  m.max_version = 1;
  EXPECT_EQ(m.to_bytes().error(),
            QorvError::invalid_protocol_combination("CLIENT_HELLO version window must be ordered"));
  m.min_version = 1;
  m.supported_payload_kind_bitmap = 0;
  EXPECT_EQ(m.to_bytes().error(),
            QorvError::invalid_protocol_combination("CLIENT_HELLO supported_payload_kind_bitmap"));
}

// ---- SERVER_HELLO_ACK ----

TEST(ServerHelloAckTest, ReservedFieldBeforeFlags) {
  const Bytes v = server_hello_ack();
  // The reserved byte 3 is checked before the flags word. The flags allow only bit 0, so 2 and
  // 0x80000001 both fail, and the message reports the whole flags value.
  run_parse_table<ServerHelloAckMetadata>({
      {"79 bytes", Bytes(79, 0), "source is too short: expected at least 80 bytes, got 79"},
      {"reserved before flags", ByteBuilder(v).u8(3, 1).u32(76, 2),
       kReserved + "server_hello_ack.reserved0"},
      {"flags", ByteBuilder(v).u32(76, 2), "reserved bits are set: value 0x2, allowed mask 0x1"},
      {"high flag bit", ByteBuilder(v).u32(76, 0x80000001),
       "reserved bits are set: value 0x80000001, allowed mask 0x1"},
  });
}

TEST(ServerHelloAckTest, WriterChecksFlagsOnlyAndZeroesReserved) {
  // The writer checks flags against mask 0x1 but does not check selected_version, and it writes
  // byte 3 as zero.
  ServerHelloAckMetadata m;
  m.selected_version = 9;  // not validated by the writer
  m.server_hello_flags = 2;
  EXPECT_EQ(m.to_bytes().error(), QorvError::reserved_bits_set(2, 1));
  m.server_hello_flags = 1;
  auto b = m.to_bytes();
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[3], 0);
}

// Each case edits a shared baseline hello and ack through captureless lambdas, which convert to
// these function pointers, so a row states only how it differs from the baseline.
struct CrossCase {
  const char* name;
  void (*edit_hello)(ClientHelloMetadata&);
  void (*edit_ack)(ServerHelloAckMetadata&);
  std::string expected;
};

TEST(ServerHelloAckTest, CrossCheckAgainstHello) {
  // A selected version must lie inside the client window, bounds included: 3 passes in 1..3 while
  // 0 and 4 fail. A selected wire format must name a set bit of the 16-bit client bitmap. So 15
  // passes with 0x8001, but 16, 40 and 255 fail even against 0xFFFF. Each accepted bitmap must be
  // a subset of the client's, so 0x4 passes against 0x6 and 0x10 fails against 0x0F. Cache bitmaps
  // reject bit 16 because the client's fields are only 16 bits wide.
  const std::vector<CrossCase> cases = {
      {"baseline", [](ClientHelloMetadata&) {}, [](ServerHelloAckMetadata&) {}, "ok"},
      {"version below window", [](ClientHelloMetadata& h) { h.min_version = 1, h.max_version = 3; },
       [](ServerHelloAckMetadata& a) { a.selected_version = 0; },
       kCombo + "SERVER_HELLO_ACK selected version must be inside client window"},
      {"version above window", [](ClientHelloMetadata& h) { h.min_version = 1, h.max_version = 3; },
       [](ServerHelloAckMetadata& a) { a.selected_version = 4; },
       kCombo + "SERVER_HELLO_ACK selected version must be inside client window"},
      {"version at window top",
       [](ClientHelloMetadata& h) { h.min_version = 1, h.max_version = 3; },
       [](ServerHelloAckMetadata& a) { a.selected_version = 3; }, "ok"},
      {"version before wire format", [](ClientHelloMetadata&) {},
       [](ServerHelloAckMetadata& a) { a.selected_version = 2, a.selected_wire_format = 40; },
       kCombo + "SERVER_HELLO_ACK selected version must be inside client window"},
      {"wire format 0 offered", [](ClientHelloMetadata& h) { h.supported_wire_format_bitmap = 1; },
       [](ServerHelloAckMetadata& a) { a.selected_wire_format = 0; }, "ok"},
      {"wire format 1 not offered",
       [](ClientHelloMetadata& h) { h.supported_wire_format_bitmap = 1; },
       [](ServerHelloAckMetadata& a) { a.selected_wire_format = 1; },
       kCombo + "SERVER_HELLO_ACK selected wire format must be client-supported"},
      {"wire format 15 offered",
       [](ClientHelloMetadata& h) { h.supported_wire_format_bitmap = 0x8001; },
       [](ServerHelloAckMetadata& a) { a.selected_wire_format = 15; }, "ok"},
      {"wire format 16", [](ClientHelloMetadata& h) { h.supported_wire_format_bitmap = 0xFFFF; },
       [](ServerHelloAckMetadata& a) { a.selected_wire_format = 16; },
       kCombo + "SERVER_HELLO_ACK selected wire format must be client-supported"},
      {"wire format 40", [](ClientHelloMetadata& h) { h.supported_wire_format_bitmap = 0xFFFF; },
       [](ServerHelloAckMetadata& a) { a.selected_wire_format = 40; },
       kCombo + "SERVER_HELLO_ACK selected wire format must be client-supported"},
      {"wire format 255", [](ClientHelloMetadata& h) { h.supported_wire_format_bitmap = 0xFFFF; },
       [](ServerHelloAckMetadata& a) { a.selected_wire_format = 255; },
       kCombo + "SERVER_HELLO_ACK selected wire format must be client-supported"},
      {"profile before payload kind", [](ClientHelloMetadata&) {},
       [](ServerHelloAckMetadata& a) {
         // The comma expression sets both bitmaps, so the row shows the profile bitmap is checked
         // before the payload kind.
         a.accepted_profile_bitmap = 0x100, a.accepted_payload_kind_bitmap = 0x100;
       },
       kCombo + "SERVER_HELLO_ACK accepted_profile_bitmap"},
      {"payload kind", [](ClientHelloMetadata&) {},
       [](ServerHelloAckMetadata& a) { a.accepted_payload_kind_bitmap = 0x100; },
       kCombo + "SERVER_HELLO_ACK accepted_payload_kind_bitmap"},
      {"codec", [](ClientHelloMetadata& h) { h.supported_codec_bitmap = 0x0F; },
       [](ServerHelloAckMetadata& a) { a.accepted_codec_bitmap = 0x10; },
       kCombo + "SERVER_HELLO_ACK accepted_codec_bitmap"},
      {"compression", [](ClientHelloMetadata&) {},
       [](ServerHelloAckMetadata& a) { a.accepted_compression_bitmap = 1; },
       kCombo + "SERVER_HELLO_ACK accepted_compression_bitmap"},
      {"dtype", [](ClientHelloMetadata&) {},
       [](ServerHelloAckMetadata& a) { a.accepted_dtype_bitmap = 0x80000000; },
       kCombo + "SERVER_HELLO_ACK accepted_dtype_bitmap"},
      {"layout", [](ClientHelloMetadata&) {},
       [](ServerHelloAckMetadata& a) { a.accepted_layout_bitmap = 2; },
       kCombo + "SERVER_HELLO_ACK accepted_layout_bitmap"},
      {"cache digest bit 16", [](ClientHelloMetadata& h) { h.cache_digest_bitmap = 0xFFFF; },
       [](ServerHelloAckMetadata& a) { a.cache_digest_bitmap = 0x10000; },
       kCombo + "SERVER_HELLO_ACK cache_digest_bitmap"},
      {"cache object bit 16", [](ClientHelloMetadata& h) { h.cache_object_bitmap = 0xFFFF; },
       [](ServerHelloAckMetadata& a) { a.cache_object_bitmap = 0x10000; },
       kCombo + "SERVER_HELLO_ACK cache_object_bitmap"},
      {"cache object subset", [](ClientHelloMetadata& h) { h.cache_object_bitmap = 0x0006; },
       [](ServerHelloAckMetadata& a) { a.cache_object_bitmap = 0x0004; }, "ok"},
      {"all subsets equal", [](ClientHelloMetadata& h) { h.supported_codec_bitmap = 0xFFFFFFFF; },
       [](ServerHelloAckMetadata& a) { a.accepted_codec_bitmap = 0xFFFFFFFF; }, "ok"},
  };
  for (const auto& c : cases) {
    // The baseline is rebuilt for every case so edits never leak between rows. The ack's profile
    // (0x1) and payload-kind (0x2) bitmaps are subsets of the hello's 0xFF, and the remaining
    // fields keep their defaults.
    ClientHelloMetadata hello;
    hello.min_version = 1;
    hello.max_version = 1;
    hello.supported_wire_format_bitmap = 1;
    hello.supported_profile_bitmap = 0xFF;
    hello.supported_payload_kind_bitmap = 0xFF;
    ServerHelloAckMetadata ack;
    ack.selected_version = 1;
    ack.accepted_profile_bitmap = 0x1;
    ack.accepted_payload_kind_bitmap = 0x2;
    c.edit_hello(hello);
    c.edit_ack(ack);
    auto r = ack.validate_against_client_hello(hello);
    // A success renders as "ok" and a failure as its message, so both outcomes compare against one
    // string column.
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.name;
  }
}

// ---- SESSION_OPEN ----

TEST(SessionOpenTest, ChecksRunInDocumentedOrder) {
  const Bytes v = session_open();
  // Reserved bytes 22 and 23 are checked first, then flags against mask 0xf, then the priority
  // class. Class 3 is rejected while class 2 parses.
  run_parse_table<SessionOpenMetadata>({
      {"47 bytes", Bytes(47, 0), "source is too short: expected at least 48 bytes, got 47"},
      {"reserved before flags and class", ByteBuilder(v).u16(22, 0x0100).u8(7, 0x10).u8(6, 3),
       kReserved + "session_open.reserved0"},
      {"flags before class", ByteBuilder(v).u8(7, 0x10).u8(6, 3),
       "reserved bits are set: value 0x10, allowed mask 0xf"},
      {"class", ByteBuilder(v).u8(6, 3), "unknown session_priority_class value: 0x3"},
      {"class 2", ByteBuilder(v).u8(6, 2), "ok"},
  });
}

TEST(SessionOpenTest, WritersCheckFlagsOnly) {
  // Neither writer re-checks the priority class, so 7 is written, but both to_bytes and write
  // reject flag bits outside 0x0F.
  auto m = *SessionOpenMetadata::parse(session_open());
  m.session_priority_class = 7;  // enumerations are not re-checked by the writers
  EXPECT_TRUE(m.to_bytes());
  // Exactly 48 bytes, the record size, which write accepts.
  std::array<std::uint8_t, 48> out{};
  EXPECT_TRUE(m.write(out));
  m.session_flags = 0x10;
  EXPECT_EQ(m.to_bytes().error(), QorvError::reserved_bits_set(0x10, 0x0F));
  EXPECT_EQ(m.write(out).error(), QorvError::reserved_bits_set(0x10, 0x0F));
}

TEST(SessionOpenTest, WriteChecksDestinationFirstAndZeroesReserved) {
  auto m = *SessionOpenMetadata::parse(session_open());
  m.session_flags = 0x10;
  std::array<std::uint8_t, 47> small{};
  // The destination size is checked before the flags, so a 47-byte buffer reports
  // destination_too_short(48, 47) even though the flags are also invalid.
  EXPECT_EQ(m.write(small).error(), QorvError::destination_too_short(48, 47));

  m.session_flags = 0x01;
  EXPECT_TRUE(m.allow_resume());
  // Filling the buffer with 0xFF shows that write clears the reserved bytes instead of relying on
  // the buffer being zero.
  std::vector<std::uint8_t> dirty(60, 0xFF);
  ASSERT_TRUE(m.write(dirty));
  EXPECT_EQ(dirty[22], 0);
  EXPECT_EQ(dirty[23], 0);
  EXPECT_EQ(dirty[48], 0xFF);  // nothing past the record is touched
  // The buffer is 60 bytes, so this also shows that parse accepts a source longer than 48 bytes
  // and reads only the first 48.
  auto back = SessionOpenMetadata::parse(dirty);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

// ---- SESSION_OPEN_ACK ----

TEST(SessionOpenAckTest, ChecksRunInDocumentedOrder) {
  const Bytes v = session_open_ack();
  // The order is flags (mask 0x1f), then priority class, then session status. Status 4 is unknown
  // while the sample's 3 parses.
  run_parse_table<SessionOpenAckMetadata>({
      {"55 bytes", Bytes(55, 0), "source is too short: expected at least 56 bytes, got 55"},
      {"flags before class", ByteBuilder(v).u32(52, 0x20).u8(6, 3),
       "reserved bits are set: value 0x20, allowed mask 0x1f"},
      {"class before status", ByteBuilder(v).u8(7, 4).u8(6, 3),
       "unknown session_priority_class value: 0x3"},
      {"status", ByteBuilder(v).u8(7, 4), "unknown session_status value: 0x4"},
  });
}

TEST(SessionOpenAckTest, WriterChecksFlagsOnly) {
  // The writer accepts status 9, which the parser would reject, and checks only flags against mask
  // 0x1F.
  SessionOpenAckMetadata m;
  m.session_status = 9;
  EXPECT_TRUE(m.to_bytes());
  m.session_ack_flags = 0x20;
  EXPECT_EQ(m.to_bytes().error(), QorvError::reserved_bits_set(0x20, 0x1F));
}

// ---- SESSION_CLOSE / SESSION_CLOSE_ACK ----

TEST(SessionCloseTest, ChecksRunInDocumentedOrder) {
  const Bytes v = session_close();
  // Reserved byte 3 is checked before the reason, and the reason before the policy. close_reason
  // is read as 16 bits, so 0x0100 is rejected as 0x100 and the high byte is not ignored. Policy 2
  // is unknown while 1 parses.
  run_parse_table<SessionCloseMetadata>({
      {"23 bytes", Bytes(23, 0), "source is too short: expected at least 24 bytes, got 23"},
      {"reserved before reason", ByteBuilder(v).u8(3, 1).u16(0, 6),
       kReserved + "session_close.reserved0"},
      {"reason before policy", ByteBuilder(v).u16(0, 6).u8(2, 2),
       "unknown close_reason value: 0x6"},
      {"reason high byte", ByteBuilder(v).u16(0, 0x0100), "unknown close_reason value: 0x100"},
      {"policy", ByteBuilder(v).u8(2, 2), "unknown in_flight_policy value: 0x2"},
  });
  SessionCloseMetadata m;
  m.close_reason = 99;
  m.in_flight_policy = 7;
  EXPECT_TRUE(m.to_bytes());  // the writer validates nothing
}

TEST(SessionCloseAckTest, ChecksRunInDocumentedOrder) {
  // reserved0 (byte 1) is checked before reserved1 (bytes 2 and 3), and both before the status.
  // Status 4 is unknown while 3 parses.
  const Bytes v = session_close_ack();
  run_parse_table<SessionCloseAckMetadata>({
      {"15 bytes", Bytes(15, 0), "source is too short: expected at least 16 bytes, got 15"},
      {"reserved0 before reserved1", ByteBuilder(v).u8(1, 1).u16(2, 1),
       kReserved + "session_close_ack.reserved0"},
      {"reserved1 before status", ByteBuilder(v).u16(2, 0x8000).u8(0, 4),
       kReserved + "session_close_ack.reserved1"},
      {"status", ByteBuilder(v).u8(0, 4), "unknown close_status value: 0x4"},
  });
  SessionCloseAckMetadata m;
  // The writer accepts a status of 200 without complaint.
  m.close_status = 200;
  EXPECT_TRUE(m.to_bytes());
}

// ---- TRANSPORT_PROBE / TRANSPORT_PROBE_ACK ----

TEST(TransportProbeTest, ProbeChecksLengthOnlyAndAckChecksReserved) {
  // The probe parser accepts any 16 bytes. The ack parser also rejects a non-zero reserved byte.
  run_parse_table<TransportProbeMetadata>({
      {"15 bytes", Bytes(15, 0), "source is too short: expected at least 16 bytes, got 15"},
      {"all ones", Bytes(16, 0xFF), "ok"},
  });
  run_parse_table<TransportProbeAckMetadata>({
      {"15 bytes", Bytes(15, 0), "source is too short: expected at least 16 bytes, got 15"},
      {"reserved", ByteBuilder(transport_probe_ack()).u8(7, 1),
       kReserved + "transport_probe_ack.reserved0"},
  });
}

// ---- Session migration ----

TEST(SessionMigrateTest, RangeBeforeZero) {
  const Bytes v = session_migrate();
  auto ids = [&](std::uint32_t o, std::uint32_t n) { return ByteBuilder(v).u32(0, o).u32(4, n); };
  // Both ids are range-checked before either is checked for zero. That is why ids (0, 5) reports 5
  // as unknown rather than the zero old id, and both zero reports the old id first. Equal old and
  // new ids still parse. 3 is in range and 5 is not, and the message prints 0xFFFFFFFF in
  // lower-case hex.
  run_parse_table<SessionMigrateMetadata>({
      {"23 bytes", Bytes(23, 0), "source is too short: expected at least 24 bytes, got 23"},
      {"old 5", ids(5, 1), "unknown transport_id value: 0x5"},
      {"new 5 before old 0", ids(0, 5), "unknown transport_id value: 0x5"},
      {"both zero", ids(0, 0), kCombo + "session_migrate.old_transport_id"},
      {"new zero", ids(2, 0), kCombo + "session_migrate.new_transport_id"},
      {"same transport parses", ids(3, 3), "ok"},
      {"huge id", ids(0xFFFFFFFF, 1), "unknown transport_id value: 0xffffffff"},
  });
  run_parse_table<SessionMigrateAckMetadata>({
      {"23 bytes", Bytes(23, 0), "source is too short: expected at least 24 bytes, got 23"},
      {"anything", Bytes(24, 0xFF), "ok"},
  });
}

// ---- Resumption ----

struct RecoveryCase {
  const char* name;
  std::uint8_t status;
  std::uint32_t flags;
  std::uint32_t window;
  std::uint32_t token_len;
  std::uint32_t error_code;
  bool request_had_token;
  std::string expected;
};

// Builds an ack from only the fields the validator reads and renders the result as outcome/window
// or the error message, so each row compares one string.
std::string recovery(const RecoveryCase& c) {
  SessionOpenAckMetadata ack;
  ack.session_status = c.status;
  ack.session_ack_flags = c.flags;
  ack.resume_window_ms = c.window;
  ack.resume_token_len = c.token_len;
  ack.session_error_code = c.error_code;
  auto r = validate_session_recovery_ack(ack, c.request_had_token);
  if (!r) return r.error().message();
  switch (r->kind) {
    case SessionRecoveryOutcome::NotResumable:
      return "NotResumable/" + std::to_string(r->resume_window_ms);
    case SessionRecoveryOutcome::ResumeEnabled:
      return "ResumeEnabled/" + std::to_string(r->resume_window_ms);
    case SessionRecoveryOutcome::Resumed:
      return "Resumed/" + std::to_string(r->resume_window_ms);
    case SessionRecoveryOutcome::ResumeRejected:
      return "ResumeRejected/" + std::to_string(r->resume_window_ms);
  }
  // Reached only if kind holds a value outside the four enumerators handled above.
  return "?";
}

TEST(SessionRecoveryTest, OutcomeMatrix) {
  const std::string needs_window =
      kCombo + "resume_enabled ack requires non-zero resume window and token bytes";
  const std::string needs_token = kCombo + "resumed ack requires a resume token in the request";
  const std::string no_error = kCombo + "resumed ack must not carry a session error";
  const std::string keep_enabled = kCombo + "resumed ack must keep resume_enabled set";
  // Without the enabled flag and outside the rejected case, the outcome is NotResumable and the
  // window reports 0 even when the ack carried 500. With the enabled flag, both window and token
  // length must be non-zero, and this check runs before any resumed-status rule. Status 1 with
  // code 0x10006 gives ResumeRejected/0 even when enabled. Status 1 with another code, or status
  // 2, gives NotResumable. Status 3 needs a request token, then no error, then the enabled flag.
  // Status 9 is not rejected.
  const std::vector<RecoveryCase> cases = {
      // status, flags, window, token_len, error_code, request_had_token
      {"new, not enabled", 0, 0, 0, 0, 0, false, "NotResumable/0"},
      {"new, not enabled, window ignored", 0, 0x1E, 500, 0, 0, true, "NotResumable/0"},
      {"new, enabled", 0, 1, 500, 16, 0, false, "ResumeEnabled/500"},
      {"new, enabled, no window", 0, 1, 0, 16, 0, false, needs_window},
      {"new, enabled, no token", 0, 1, 500, 0, 0, false, needs_window},
      {"rejected with resume refusal", 1, 0, 0, 0, 0x10006, false, "ResumeRejected/0"},
      {"rejected with refusal, enabled", 1, 1, 500, 16, 0x10006, true, "ResumeRejected/0"},
      {"rejected with refusal, enabled, no window", 1, 1, 0, 16, 0x10006, true, needs_window},
      {"rejected, other code", 1, 0, 0, 0, 0x10002, false, "NotResumable/0"},
      {"rejected status 2 with refusal code", 2, 0, 0, 0, 0x10006, true, "NotResumable/0"},
      {"resumed", 3, 1, 700, 16, 0, true, "Resumed/700"},
      {"resumed without request token", 3, 0, 0, 0, 7, false, needs_token},
      {"resumed with error", 3, 1, 700, 16, 5, true, no_error},
      {"resumed, enabled clear", 3, 0, 700, 16, 0, true, keep_enabled},
      {"window rule first", 3, 1, 0, 0, 5, false, needs_window},
      {"status out of range", 9, 0, 0, 0, 0, true, "NotResumable/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(recovery(c), c.expected) << c.name;
}

}  // namespace
}  // namespace qorv
