// The server's session registry through a connection's whole life, with each allocation of the
// thread that runs it refused in turn: the hello, a new session the host closes at once, a session
// on an id the client asks for, the resume of a record an earlier connection left, and the end of
// the connection. Whatever a refusal broke, once the connection and everything it ran have gone
// the registry holds no reservation and no live record of it, its indexes agree with its records,
// and another connection's live sessions are untouched; the run that refused nothing leaves
// exactly the resumed session's record, resumable with its new token.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ffi_faults/failing_allocator.hpp"
#include "runtime/server/server_test_support.hpp"
#include "runtime/server/session_registry.hpp"

namespace qorv::test::server {
namespace {

using runtime::QorvServerSession;
using runtime::RuntimeSessionRecord;
using runtime::SessionRecords;
using runtime::SessionRegistry;

// A connection id no connection task takes (they count up from 1).
constexpr std::uint64_t kOtherConnection = std::uint64_t{1} << 60;
constexpr std::uint32_t kResumable = 9;
constexpr std::uint32_t kAskedFor = 7;
constexpr std::uint64_t kFarFuture = std::uint64_t{1} << 50;
const boost::asio::ip::address kClientAddress = boost::asio::ip::make_address("192.0.2.7");

Bytes old_token() { return Bytes(24, 0x5A); }

// Another connection's live sessions 1 to 3, and the resumable record 9 it left from the client's
// address.
std::shared_ptr<SessionRegistry> starting_registry() {
  auto registry = std::make_shared<SessionRegistry>();
  registry->with_lock([](SessionRecords& records) {
    for (const std::uint32_t id : {1u, 2u, 3u}) {
      RuntimeSessionRecord live;
      live.session_id = id;
      live.owner_connection_id = kOtherConnection;
      live.active = true;
      live.expires_at_ms = kFarFuture;
      records.emplace(id, std::move(live));
    }
    RuntimeSessionRecord ended;
    ended.session_id = kResumable;
    ended.resume_token = runtime::ResumeToken(old_token());
    ended.resume_token_len = static_cast<std::uint32_t>(old_token().size());
    ended.resume_enabled = true;
    ended.schema_id = 4097;
    ended.schema_version = 3;
    ended.profile = 2;
    ended.expires_at_ms = kFarFuture;
    ended.owner_connection_id = kOtherConnection;
    ended.source_address = kClientAddress;
    records.emplace(kResumable, std::move(ended));
  });
  return registry;
}

// How far the client got.
struct Road {
  bool finished = false;
};

runtime::Task<std::optional<SessionOpenAckMetadata>> open(runtime::FramedTransport& client,
                                                          const SessionOpenMetadata& request,
                                                          Bytes token = {}) {
  if (!co_await client.write_packet(open_frame(request, std::move(token)))) co_return std::nullopt;
  auto frame = co_await client.read_packet();
  if (!frame || frame->header.message_type != MessageType::SessionOpenAck) co_return std::nullopt;
  auto ack = SessionOpenAckMetadata::parse(frame->metadata);
  if (!ack) co_return std::nullopt;
  co_return *ack;
}

// The client's side and the host's, in one coroutine: every step waits for the one before.
runtime::Task<void> client_and_host(std::unique_ptr<runtime::FramedTransport> client,
                                    runtime::async::QueueReceiver<QorvServerSession> admitted,
                                    Road& road) {
  if (!co_await client->write_packet(hello_frame())) co_return;
  if (!co_await client->read_packet()) co_return;

  // A new session, resumable; the host closes it at once.
  auto picked = co_await open(*client, open_request(0, true));
  if (!picked || picked->session_status != kSessionStatusAccepted) co_return;
  auto first = co_await admitted.receive();
  if (!first || !co_await first->close_in_place()) co_return;

  // The id the client asks for, not resumable; left open.
  auto asked = co_await open(*client, open_request(kAskedFor));
  if (!asked || asked->session_status != kSessionStatusAccepted) co_return;
  auto second = co_await admitted.receive();
  if (!second) co_return;

  // The resume of the earlier connection's record; left open.
  auto resume = open_request(kResumable, true);
  resume.resume_token_len = static_cast<std::uint32_t>(old_token().size());
  auto resumed = co_await open(*client, resume, old_token());
  if (!resumed || resumed->session_status != kSessionStatusResumed) co_return;
  auto third = co_await admitted.receive();
  if (!third) co_return;

  road.finished = true;
  // The client goes: the connection ends with two of its sessions live.
  co_await client->close();
}

struct RoadRun {
  bool refused = false;
  bool finished = false;
};

// One life of a connection over `registry`, on this thread, with the allocation after `allowed`
// refused. Returns once the context has nothing ready to run and has been destroyed with whatever
// was still parked on it.
RoadRun run_road(const std::shared_ptr<SessionRegistry>& registry, std::size_t allowed) {
  RoadRun run;
  Road road;
  {
    boost::asio::io_context io(1);
    auto [near, far] = MemoryTransport::make_pair();
    auto [sender, receiver] = runtime::async::Queue<QorvServerSession>::make();
    runtime::QorvServerConfig config;
    config.hello_deadline_ms = 0;
    FailingAllocations armed(allowed);
    try {
      auto connection =
          runtime::MultiplexedConnection::start(std::move(near), runtime::ConnectionSide::Server);
      boost::asio::co_spawn(
          io,
          runtime::serve_connection(runtime::TransportId::Quic, std::move(connection), config,
                                    registry, std::move(sender), nullptr, kClientAddress),
          boost::asio::detached);
      boost::asio::co_spawn(io, client_and_host(std::move(far), std::move(receiver), road),
                            boost::asio::detached);
    } catch (const std::bad_alloc&) {
    }
    // Everything that is ready runs, until nothing is: what waits for good stays parked.
    for (;;) {
      try {
        if (io.stopped()) io.restart();
        if (io.poll() == 0) break;
      } catch (const std::bad_alloc&) {
        // A handler that found no memory: the others go on.
      }
    }
    run.refused = armed.refused();
  }
  run.finished = road.finished;
  return run;
}

std::string describe(const SessionRecords& records) {
  std::ostringstream out;
  for (const auto& [id, r] : records) {
    out << id << (r.active ? " live" : " ended") << " owner " << r.owner_connection_id
        << (r.resume_enabled ? " resumable" : "") << "; ";
  }
  return out.str();
}

TEST(RegistryThroughRefusals, AConnectionLeavesNoReservationOrLiveRecordHoweverItEnds) {
  std::size_t allowed = 0;
  for (;; ++allowed) {
    ASSERT_LT(allowed, 20000u) << "the road never ran through";
    const auto registry = starting_registry();
    const RoadRun run = run_road(registry, allowed);
    // Nothing the connection ran outlives it (a session lost in a hand-over would keep its
    // registry, and the host's wait, for good).
    EXPECT_EQ(registry.use_count(), 1) << "allocation " << allowed;
    registry->with_lock([&](const SessionRecords& records) {
      SCOPED_TRACE("allocation " + std::to_string(allowed) + ": " + describe(records));
      EXPECT_EQ(records.check_indexes(), "");
      // Only the other connection's sessions are live, as they were.
      EXPECT_EQ(records.live_sessions(), 3u);
      EXPECT_EQ(records.live_sessions_of(kOtherConnection), 3u);
      for (const auto& [id, r] : records) {
        if (id <= 3) {
          EXPECT_TRUE(r.active && r.owner_connection_id == kOtherConnection) << id;
          continue;
        }
        // The connection's own: the session the host closed only when the close did not get
        // through, and the resumable record; never the session that could not be resumed.
        EXPECT_TRUE(id == 4 || id == kResumable) << id;
        EXPECT_FALSE(r.active) << id;
        EXPECT_TRUE(r.resume_enabled) << id;
      }
      if (!run.refused) {
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(records.size(), 4u);
        const auto resumed = records.find(kResumable);
        ASSERT_NE(resumed, records.end());
        EXPECT_FALSE(resumed->second.resume_token.matches(old_token()));
        EXPECT_NE(resumed->second.owner_connection_id, kOtherConnection);
        EXPECT_EQ(resumed->second.source_address, kClientAddress);
      }
    });
    if (!run.refused || ::testing::Test::HasFailure()) break;
  }
  // The road takes memory at many steps: most runs had one refused.
  EXPECT_GT(allowed, 100u);
}

}  // namespace
}  // namespace qorv::test::server
