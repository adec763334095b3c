// The transport store (slots, generations, check word, removal, the shutdown's emptying), the
// security-configuration checks, and the adapters over the in-memory transport pair.
#include "ffi/transport_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/handshake.hpp"
#include "ffi/ffi_test_support.hpp"
#include "ffi/transport_calls.hpp"
#include "ffi/transport_runtime.hpp"
#include "support/memory_transport.hpp"
#include "support/two_thread_context.hpp"

namespace qorv::ffi {
namespace {

using runtime::Bytes;
using runtime::RuntimePacket;
using runtime::Task;
using test::MemoryTransport;
using testing::val;

// Formats a status as "{code, family, value, detail}", so each EXPECT_EQ compares all four fields
// at once and a failure prints every field readably.
std::string text(const QorvFfiStatus& s) {
  return "{" + std::to_string(s.code) + ", " + std::to_string(s.family) + ", " +
         std::to_string(s.value) + ", " + std::to_string(s.detail) + "}";
}
// Builds the expected side from four numbers; for example, text(2, 5, 0, 12) gives "{2, 5, 0,
// 12}", the status seen below when a security-configuration handle is refused.
std::string text(std::uint32_t c, std::uint32_t f, std::uint32_t v, std::uint32_t d) {
  return text(QorvFfiStatus{c, f, v, d});
}

// The name is spelled out without a terminating zero, so sizeof kName is 9 and the length passed
// covers exactly the name's bytes.
const std::uint8_t kName[] = {'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'};
// The same four bytes serve as trusted root, certificate and private key; the checks below look
// only at presence and length, and one test checks that the key's size is kept.
const std::uint8_t kBytes[] = {1, 2, 3, 4};

// Builds a client request that passes every check (make_config expects status zero from it); each
// case in ClientSecurityConfigChecks changes one field of this request. Transport 1 is accepted
// here, while 3 is refused with detail 114, and 0 and 5 with 107.
QorvClientSecurityConfigRequest client_request() {
  QorvClientSecurityConfigRequest r{};
  r.transport_id = 1;
  r.server_name_ptr = kName;
  r.server_name_len = sizeof kName;
  r.trusted_root_ptr = kBytes;
  r.trusted_root_len = sizeof kBytes;
  return r;
}

// Builds the server request that passes every check; transport 2 is refused with detail 119 and
// transport 9 with 107, so the accepted ids differ between client and server.
QorvServerSecurityConfigRequest server_request() {
  QorvServerSecurityConfigRequest r{};
  r.transport_id = 1;
  r.certificate_ptr = kBytes;
  r.certificate_len = sizeof kBytes;
  r.private_key_ptr = kBytes;
  r.private_key_len = sizeof kBytes;
  return r;
}

// Uses EXPECT rather than ASSERT so that it can return a value; on failure the caller gets the
// zeroed handle, whose id and generation 0 then fail the caller's own checks.
QorvHandle make_config() {
  QorvHandle h{};
  EXPECT_EQ(text(transport_client_security_config_create(client_request(), &h)), text(0, 0, 0, 0));
  return h;
}

// Shutting the run time down after each test empties the store, so no handle outlives its test.
// Ids still keep counting across tests, which is why only the death test checks the first id.
class TransportStoreTest : public ::testing::Test {
 protected:
  void TearDown() override { transport_runtime_shutdown(); }
};

// The first transport handle of a process is id 1, generation 1. Checked in a fresh copy of this
// program: in this one, earlier tests (or an earlier round of a repeated run) have handed out ids.
TEST(TransportStoreDeathTest, TheFirstHandleOfAProcessIsIdOneGenerationOne) {
  // The threadsafe style re-runs this program in the child, running only this test, so the child's
  // store has handed out nothing yet. A fork of the current process would inherit the ids already
  // used.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code alone: std::_Exit skips destructors and exit handlers,
  // and the empty pattern accepts any stderr, so only code 0 (id 1, generation 1) passes.
  EXPECT_EXIT(
      {
        const QorvHandle first = make_config();
        const bool one_one = val(first.id) == 1u && val(first.generation) == 1u;
        if (!one_one) {
          // Prints the id and generation actually seen, so a failing child leaves them in the test
          // output.
          std::fprintf(stderr, "first handle: id %llu, generation %u\n",
                       static_cast<unsigned long long>(val(first.id)), val(first.generation));
        }
        std::_Exit(one_one ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Ids come from one counter for all three kinds (a connection never gets the id of a live
// configuration), and a closed id is reused with the next generation. Holds whatever earlier
// tests in this process handed out.
TEST_F(TransportStoreTest, IdsAreSharedByKindsAndReusedWithTheNextGeneration) {
  // Kind 12 is the security-configuration kind; the refusals below carry it as their detail, just
  // as connection refusals carry 10 and listener refusals 11.
  const QorvHandle first = make_config();
  EXPECT_EQ(val(first.kind), 12u);
  EXPECT_NE(val(first.id), 0u);
  EXPECT_NE(val(first.generation), 0u);
  EXPECT_NE(val(first.check), 0u);
  // The check word is one process-wide nonzero value, returned by transport_check_word and copied
  // into each handle this store hands out.
  EXPECT_EQ(val(first.check), transport_check_word());

  auto rt = transport_runtime();
  auto pair = MemoryTransport::make_pair();
  auto conn = insert_resource(kKindTransportConnection,
                              wrap_connection(rt, std::move(pair.first), 1024), rt->epoch());
  ASSERT_TRUE(conn.has_value());
  EXPECT_NE(val(conn->id), val(first.id)) << "ids are counted across the three kinds";

  // Closing is idempotent while the id is not reused, but once a new handle takes the id, closing
  // the old generation is refused.
  EXPECT_EQ(text(transport_close(first)), text(0, 0, 0, 0));
  EXPECT_EQ(text(transport_close(first)), text(0, 0, 0, 0)) << "a second close still succeeds";
  // The new configuration takes the freed id with the generation one higher; for example, id n at
  // generation 1 comes back as id n at generation 2.
  const QorvHandle again = make_config();
  EXPECT_EQ(val(again.id), val(first.id));
  EXPECT_EQ(val(again.generation), val(first.generation) + 1);
  EXPECT_EQ(text(transport_close(first)), text(2, 5, 0, 12)) << "old generation after reuse";
  EXPECT_FALSE(get_security_config(first).has_value());
  EXPECT_TRUE(get_security_config(again).has_value());
}

TEST_F(TransportStoreTest, HandlesOfEveryKindAreStaleAfterTheShutdown) {
  auto rt = transport_runtime();
  auto pair = MemoryTransport::make_pair();
  const QorvHandle config = make_config();
  auto conn = insert_resource(kKindTransportConnection,
                              wrap_connection(rt, std::move(pair.first), 1024), rt->epoch());
  ASSERT_TRUE(conn.has_value());
  // The shutdown empties the store, so handles of every kind are refused afterwards, each with its
  // own kind as detail: 12 for the configuration, 10 for the connection.
  transport_runtime_shutdown();
  EXPECT_EQ(text(get_security_config(config).error()), text(2, 5, 0, 12));
  EXPECT_EQ(text(get_connection(*conn).error()), text(2, 5, 0, 10));
  EXPECT_EQ(text(transport_close(config)), text(2, 5, 0, 12)) << "closed slots refuse removal";
  EXPECT_EQ(text(transport_close(*conn)), text(2, 5, 0, 10));
  // The slot comes back with a new generation; the old handle stays refused.
  const QorvHandle fresh = make_config();
  EXPECT_EQ(val(fresh.id), val(config.id)) << "the last freed id of the kind is taken first";
  // Emptying the slot counts as a release, so the reused id carries the next generation and the
  // pre-shutdown handle stays refused.
  EXPECT_EQ(val(fresh.generation), val(config.generation) + 1);
  EXPECT_FALSE(get_security_config(config).has_value());
}

// Getters report the kind they expect (get_connection gives 10 even for a kind-11 handle, and
// get_listener gives 11 for a configuration). transport_close reports the handle's own kind, as
// with kind 3 below.
TEST_F(TransportStoreTest, LookupsRefuseWrongKindsWordsAndZeroes) {
  const QorvHandle config = make_config();
  QorvHandle altered = config;
  // Flipping one bit is enough for the check word to stop matching transport_check_word.
  altered.check ^= 1;
  EXPECT_EQ(text(get_security_config(altered).error()), text(2, 5, 0, 12));
  EXPECT_EQ(text(transport_close(altered)), text(2, 5, 0, 12));
  QorvHandle zero_check = config;
  zero_check.check = 0;  // a handle-store handle never resolves here
  EXPECT_EQ(text(get_security_config(zero_check).error()), text(2, 5, 0, 12));
  QorvHandle listener_kind = config;
  listener_kind.kind = 11;
  EXPECT_EQ(text(get_connection(listener_kind).error()), text(2, 5, 0, 10));
  EXPECT_EQ(text(get_listener(config).error()), text(2, 5, 0, 11));
  QorvHandle zero_generation = config;
  // Generation 0 never resolves; the handles handed out have a nonzero generation, as checked
  // earlier.
  zero_generation.generation = 0;
  EXPECT_EQ(text(get_security_config(zero_generation).error()), text(2, 5, 0, 12));
  QorvHandle other_kind = config;
  other_kind.kind = 3;
  EXPECT_EQ(text(transport_close(other_kind)), text(2, 5, 0, 3));
  // None of the refused lookups or closes removed anything: the unaltered handle still resolves.
  EXPECT_TRUE(get_security_config(config).has_value());
}

TEST_F(TransportStoreTest, ClientSecurityConfigChecks) {
  struct Case {
    const char* what;
    QorvClientSecurityConfigRequest request;
    bool null_out;
    std::uint32_t detail;
  };
  // 0xC3 starts a two-byte UTF-8 sequence, and 0x28 is not a continuation byte, so the name is
  // invalid.
  const std::uint8_t bad_utf8[] = {0xC3, 0x28};
  auto with = [](auto change) {
    auto r = client_request();
    change(r);
    return r;
  };
  const Case cases[] = {
      {"null out", client_request(), true, 113},
      {"reserved", with([](auto& r) { r.reserved = 1; }), false, 113},
      {"transport 0", with([](auto& r) { r.transport_id = 0; }), false, 107},
      {"transport 5", with([](auto& r) { r.transport_id = 5; }), false, 107},
      {"transport 3", with([](auto& r) { r.transport_id = 3; }), false, 114},
      {"null name", with([](auto& r) { r.server_name_ptr = nullptr; }), false, 1},
      {"bad utf8 before missing root", with([&](auto& r) {
         // Also empties the root; detail 115 rather than 117 shows that the name's encoding is
         // checked before the root's length.
         r.server_name_ptr = bad_utf8;
         r.server_name_len = 2;
         r.trusted_root_len = 0;
       }),
       false, 115},
      {"null root", with([](auto& r) { r.trusted_root_ptr = nullptr; }), false, 1},
      {"empty root", with([](auto& r) { r.trusted_root_len = 0; }), false, 117},
      {"empty name", with([](auto& r) { r.server_name_len = 0; }), false, 117},
  };
  for (const auto& c : cases) {
    QorvHandle out{};
    // Fills the output with 0xAA so the loop can show that a refused call leaves it untouched: the
    // kind still reads 0xAAAAAAAA. In the null-out case the buffer was never passed, so it holds
    // trivially.
    std::memset(&out, 0xAA, sizeof out);
    const auto status =
        transport_client_security_config_create(c.request, c.null_out ? nullptr : &out);
    EXPECT_EQ(text(status), text(1, 0, 0, c.detail)) << c.what;
    EXPECT_EQ(val(out.kind), 0xAAAAAAAAu) << c.what;
  }
}

// Each failing case is refused with family 0, code 1. "both empty" and "empty certificate" both
// give detail 122, so an empty certificate is reported whether or not the key is empty too.
TEST_F(TransportStoreTest, ServerSecurityConfigChecks) {
  auto with = [](auto change) {
    auto r = server_request();
    change(r);
    return r;
  };
  struct Case {
    const char* what;
    QorvServerSecurityConfigRequest request;
    bool null_out;
    std::uint32_t detail;
  };
  const Case cases[] = {
      {"null out", server_request(), true, 118},
      {"reserved", with([](auto& r) { r.reserved = 2; }), false, 118},
      {"transport 9", with([](auto& r) { r.transport_id = 9; }), false, 107},
      {"transport 2", with([](auto& r) { r.transport_id = 2; }), false, 119},
      {"null certificate", with([](auto& r) { r.certificate_ptr = nullptr; }), false, 1},
      {"null key", with([](auto& r) { r.private_key_ptr = nullptr; }), false, 1},
      {"both empty", with([](auto& r) {
         r.certificate_len = 0;
         r.private_key_len = 0;
       }),
       false, 122},
      {"empty certificate", with([](auto& r) { r.certificate_len = 0; }), false, 122},
  };
  for (const auto& c : cases) {
    QorvHandle out{};
    const auto status =
        transport_server_security_config_create(c.request, c.null_out ? nullptr : &out);
    EXPECT_EQ(text(status), text(1, 0, 0, c.detail)) << c.what;
  }
  // After the refusals, one valid request succeeds and is stored in its server form.
  QorvHandle out{};
  EXPECT_EQ(text(transport_server_security_config_create(server_request(), &out)),
            text(0, 0, 0, 0));
  auto config = get_security_config(out);
  ASSERT_TRUE(config.has_value());
  // std::get throws if the stored form is the client variant, which fails the test; the key's size
  // shows the bytes were kept.
  const auto& server = std::get<ServerSecurityConfig>(config->form);
  EXPECT_EQ(server.private_key.size(), sizeof kBytes);
}

// Dereferences make's result without checking it, so callers pass only headers and sizes that make
// accepts.
RuntimePacket frame(MessageType type, Bytes meta, Bytes body, std::uint32_t frame_id = 0) {
  return *RuntimePacket::make(CommonHeader::for_message(type, 0, frame_id), std::move(meta),
                              std::move(body));
}

// The metadata declares a probe payload length of `declared`, while the body holds body_len zero
// bytes. Equal values give a well-formed probe, and 99 against 100 gives a mismatch.
RuntimePacket probe(std::uint32_t id, std::uint32_t declared, std::size_t body_len) {
  TransportProbeMetadata m;
  m.probe_id = id;
  m.probe_payload_len = declared;
  m.sent_unix_us = 1;
  auto meta = *m.to_bytes();
  return frame(MessageType::TransportProbe, Bytes(meta.begin(), meta.end()), Bytes(body_len, 0));
}

// The adapters run on a plain two-thread context here; they need no run-time slot.
class AdapterTest : public ::testing::Test {
 protected:
  // Runs the coroutines on two threads; run blocks until the given task is done and returns its
  // result.
  test::TwoThreadContext ctx_;
};

TEST_F(AdapterTest, ProbeIsAnsweredAndTheNextFrameReturned) {
  auto pair = MemoryTransport::make_pair();
  ProbeAwareTransport aware(std::move(pair.first));
  auto& peer = *pair.second;
  const RuntimePacket data = frame(MessageType::FrameSubmit, Bytes(8, 7), Bytes(3, 9), 5);
  const RuntimePacket probe_frame = probe(77, 100, 100);
  // Both writes finish before any read, so the wire holds the probe ahead of the data frame.
  ctx_.run([&]() -> Task<void> {
    auto w1 = peer.write_packet(probe_frame);
    EXPECT_TRUE((co_await std::move(w1)).has_value());
    auto w2 = peer.write_packet(data);
    EXPECT_TRUE((co_await std::move(w2)).has_value());
  }());
  // The adapter answers the probe itself and returns only the next frame; the acknowledgement
  // appears on the peer's side with session 0, 16 bytes of metadata, an empty body and the probe's
  // id echoed.
  auto got = ctx_.run(aware.read_packet());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, data);
  auto answer = ctx_.run(peer.read_packet());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->header.message_type, MessageType::TransportProbeAck);
  EXPECT_EQ(answer->header.session_id, 0u);
  EXPECT_EQ(answer->metadata.size(), 16u);
  EXPECT_TRUE(answer->body.empty());
  auto ack = TransportProbeAckMetadata::parse(answer->metadata);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->probe_id, 77u);
  EXPECT_GT(ack->responded_unix_us, 0u);
}

TEST_F(AdapterTest, ProbeDeclaringAnotherLengthFailsTheRead) {
  auto pair = MemoryTransport::make_pair();
  ProbeAwareTransport aware(std::move(pair.first));
  const RuntimePacket short_probe = probe(1, 99, 100);
  ctx_.run(pair.second->write_packet(short_probe));
  // A length mismatch fails the read with a protocol error instead of skipping the probe.
  auto got = ctx_.run(aware.read_packet());
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().protocol_error(), nullptr);
  EXPECT_EQ(got.error().protocol_error()->kind(), QorvErrorKind::FieldLengthMismatch);
}

// Inherits TransportStoreTest's TearDown, so the run time is shut down and the store emptied after
// each test here; the context of its own drives reads and writes on the connections.
class RoleAdapterTest : public TransportStoreTest {
 protected:
  test::TwoThreadContext ctx_;
};

TEST_F(RoleAdapterTest, RoleTransportReadsPendingFramesFirstAndConsumesTheHandle) {
  auto rt = transport_runtime();
  auto pair = MemoryTransport::make_pair();
  auto shared = wrap_connection(rt, std::move(pair.first), 1024);
  const RuntimePacket held = frame(MessageType::FrameSubmit, {}, Bytes(2, 1), 1);
  const RuntimePacket wire = frame(MessageType::FrameSubmit, {}, Bytes(2, 2), 2);
  // A frame placed in pending before lending must come out before the one written on the wire.
  shared->state().pending.push_back(held);
  auto handle = insert_resource(kKindTransportConnection, shared, rt->epoch());
  ASSERT_TRUE(handle.has_value());
  ctx_.run(pair.second->write_packet(wire));

  auto role = role_transport(*handle);
  ASSERT_TRUE(role.has_value());
  EXPECT_EQ((*role)->transport_kind(), runtime::RuntimeTransportKind::Quic);
  // Consuming removes the handle from the store, so it is refused afterwards (detail 10), even on
  // a second consume, while the lent transport still reads.
  ASSERT_TRUE(consume_role_transport(*handle).has_value());
  EXPECT_EQ(text(get_connection(*handle).error()), text(2, 5, 0, 10)) << "consumed";
  EXPECT_EQ(text(consume_role_transport(*handle).error()), text(2, 5, 0, 10)) << "twice";
  auto first = ctx_.run((*role)->read_packet());
  auto second = ctx_.run((*role)->read_packet());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, held);
  EXPECT_EQ(*second, wire);
}

// The connection driver keeps a read pending while it writes: the client's first request must go
// out while that read waits for the answer.
TEST_F(RoleAdapterTest, RoleTransportWritesWhileARoleReadWaits) {
  auto rt = transport_runtime();
  auto pair = MemoryTransport::make_pair();
  auto shared = wrap_connection(rt, std::move(pair.first), 1024);
  auto handle = insert_resource(kKindTransportConnection, shared, rt->epoch());
  ASSERT_TRUE(handle.has_value());
  auto role = role_transport(*handle);
  ASSERT_TRUE(role.has_value());
  ASSERT_TRUE(consume_role_transport(*handle).has_value());

  // spawn starts the read without waiting for it; the sleep gives it time to be waiting on the
  // wire, and the 20 s limits bound the wait if the write stalls behind that read.
  auto reading = ctx_.spawn((*role)->read_packet());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the read waits on the wire
  const RuntimePacket request = frame(MessageType::ClientHello, {}, Bytes(2, 3), 0);
  auto written = ctx_.run((*role)->write_packet(request), std::chrono::seconds(20));
  ASSERT_TRUE(written.has_value());
  auto seen = ctx_.run(pair.second->read_packet(), std::chrono::seconds(20));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, request);

  // This answer completes the read that stayed pending across the whole write.
  const RuntimePacket answer = frame(MessageType::ServerHelloAck, {}, Bytes(1, 4), 0);
  ctx_.run(pair.second->write_packet(answer));
  auto got = test::TwoThreadContext::wait(std::move(reading), std::chrono::seconds(20));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, answer);
}

// A transport with a strand of its own that takes every write at once, recording it.
class StrandTransport final : public runtime::FramedTransport {
 public:
  // Each instance makes its own strand on the given executor; the test compares it with the one
  // the lent transport offers.
  explicit StrandTransport(boost::asio::any_io_executor ex)
      : strand_(boost::asio::make_strand(ex)) {}
  runtime::RuntimeTransportKind transport_kind() const override {
    return runtime::RuntimeTransportKind::Quic;
  }
  std::optional<runtime::WorkStrand> work_strand() const override { return strand_; }
  runtime::Result<std::optional<RuntimePacket>> try_read_packet() override {
    return std::optional<RuntimePacket>();
  }
  Task<runtime::Result<RuntimePacket>> read_packet() override {
    co_return unexpected(runtime::RuntimeError::internal("no frames here"));
  }
  // Both write paths record each packet in order and never refuse, so `taken` shows exactly what
  // the lent transport passed on.
  bool try_write_packet(const RuntimePacket& packet) override {
    taken.push_back(packet);
    return true;
  }
  Task<runtime::Result<void>> write_packet(const RuntimePacket& packet) override {
    taken.push_back(packet);
    co_return runtime::Result<void>();
  }
  Task<runtime::Result<void>> close() override { co_return runtime::Result<void>(); }

  runtime::WorkStrand strand_;
  std::vector<RuntimePacket> taken;
};

// A session driver over a lent connection runs on the connection's own strand and hands it
// frames at once, as it does over a bare QUIC transport; while something else holds the
// connection, the lent transport offers neither.
TEST_F(RoleAdapterTest, RoleTransportOffersTheConnectionsStrandAndImmediateWrites) {
  auto rt = transport_runtime();
  auto inner = std::make_unique<StrandTransport>(ctx_.executor());
  StrandTransport& seen = *inner;
  auto shared = wrap_connection(rt, std::move(inner), 1024);
  auto handle = insert_resource(kKindTransportConnection, shared, rt->epoch());
  ASSERT_TRUE(handle.has_value());
  auto role = role_transport(*handle);
  ASSERT_TRUE(role.has_value());
  ASSERT_TRUE(consume_role_transport(*handle).has_value());

  auto strand = (*role)->work_strand();
  ASSERT_TRUE(strand.has_value());
  EXPECT_TRUE(*strand == seen.strand_);
  RuntimePacket owned = frame(MessageType::FrameSubmit, {}, Bytes(2, 5), 3);
  const RuntimePacket copy = owned;
  EXPECT_TRUE((*role)->try_write_packet(copy));
  // The owned write records a packet equal to the copy, so both paths hand the same frame to the
  // connection.
  EXPECT_TRUE((*role)->try_write_packet_owned(owned));
  ASSERT_EQ(seen.taken.size(), 2u);
  EXPECT_EQ(seen.taken[0], copy);
  EXPECT_EQ(seen.taken[1], copy);

  // Holding the connection's mutex makes it busy; the lent transport then offers no strand and
  // refuses immediate writes without recording anything.
  auto guard = shared->mutex().try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE((*role)->work_strand().has_value());
  EXPECT_FALSE((*role)->try_write_packet(copy));
  EXPECT_EQ(seen.taken.size(), 2u);
}

TEST_F(RoleAdapterTest, BusyConnectionIsNotLent) {
  auto rt = transport_runtime();
  auto pair = MemoryTransport::make_pair();
  auto shared = wrap_connection(rt, std::move(pair.first), 1024);
  auto handle = insert_resource(kKindTransportConnection, shared, rt->epoch());
  ASSERT_TRUE(handle.has_value());
  auto guard = shared->mutex().try_lock();
  ASSERT_TRUE(guard.has_value());
  // A connection whose mutex is held is not lent; the refusal is {3, 4, 0, 137}, and lending
  // succeeds once the guard is released.
  EXPECT_EQ(text(role_transport(*handle).error()), text(3, 4, 0, 137));
  guard->unlock();
  EXPECT_TRUE(role_transport(*handle).has_value());
  EXPECT_TRUE(get_connection(*handle).has_value()) << "lending keeps the handle in the store";
}

TEST_F(RoleAdapterTest, ListenerHandlesAreLentAndConsumed) {
  QorvHandle config{};
  ASSERT_EQ(text(transport_server_security_config_create(server_request(), &config)),
            text(0, 0, 0, 0));
  // A configuration handle is refused where a listener is expected, with detail 11 both when
  // lending and when consuming.
  auto wrong = role_listener(config);
  EXPECT_EQ(text(wrong.error()), text(2, 5, 0, 11));
  EXPECT_EQ(text(consume_role_listener(config).error()), text(2, 5, 0, 11));
  EXPECT_TRUE(get_security_config(config).has_value()) << "a refused consume removes nothing";
}

}  // namespace
}  // namespace qorv::ffi
