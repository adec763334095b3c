// Sessions opened and closed in turn on one connection, between the real client and the real
// server: what the connection keeps of them stays bounded however many there were. The client's
// connection record holds its live sessions and, for ids granted at a steady pace, one run of
// closed ids; the server's record of the ids the connection granted stays within its bound even
// for a client that asks for scattered ids. Closed ids are still answered as before: a reopen is
// refused, a second close is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "server_test_support.hpp"

namespace qorv::test::server {
namespace {

using runtime::RuntimeError;
using runtime::Task;
using L = SessionLifecycleState;

// How the client numbers its sessions: the k-th session (from 0) asks for `requested(k)`, 0 to
// let the server pick.
struct ChurnRow {
  const char* name;
  std::uint32_t (*requested)(std::uint32_t k);
  // Whether every id granted rises at a steady pace (one closed run on the client).
  bool steady;
  // The server's bound on the runs of ids it remembers granting on the connection.
  std::uint32_t server_bound;
};

void PrintTo(const ChurnRow& row, std::ostream* out) { *out << row.name; }

const ChurnRow kChurnRows[] = {
    {"server_picks", [](std::uint32_t) { return 0u; }, true, 4096},
    {"client_counts_by_three", [](std::uint32_t k) { return 3 * k + 5; }, true, 4096},
    // Distinct for k below the prime: k times a multiplier that is no multiple of it.
    {"client_scatters",
     [](std::uint32_t k) {
       return static_cast<std::uint32_t>((k + 1) * 2'654'435'761ull % 1'000'003u) + 100;
     },
     false, 1024},
};

// Sessions per row: 6,000 by default (about 9 ms a session in the sanitizer build), enough for the
// scattered row to pass the server's bound of 1,024 runs several times over; the client's record
// of closed ids reaches its bound of 4,096 runs at about 10,000 scattered sessions, which
// QORV_TEST_SESSIONS=10000 runs (about a minute and a half a row).
std::uint32_t sessions_per_row() {
  if (const char* set = std::getenv("QORV_TEST_SESSIONS")) {
    const unsigned long n = std::strtoul(set, nullptr, 10);
    if (n >= 2) return static_cast<std::uint32_t>(n);
  }
  return 6'000;
}

// What a churn has seen so far.
struct Churned {
  std::optional<ClientConnection::Opened> last;  // the session closed last
  std::uint32_t first_closed = 0;                // the id of the first session closed
  std::size_t most_server_runs = 0;              // the most runs the server's record held
};

// Opens and closes sessions `from` .. `to - 1` one at a time, all on the run time; checks the
// server's record against its bound after each open. What went wrong, or nothing.
Task<std::optional<std::string>> churn(ClientConnection& conn, const ChurnRow& row,
                                       std::uint32_t from, std::uint32_t to, std::uint32_t sessions,
                                       Churned& seen) {
  for (std::uint32_t k = from; k < to; ++k) {
    // The last session asks for an id above all others (or lets the server pick).
    const std::uint32_t requested =
        k + 1 < sessions || row.steady ? row.requested(k) : 2'000'000'000u;
    auto opened = co_await conn.open_async(requested);
    if (!opened) co_return "open " + std::to_string(k) + ": " + opened.error().message();
    const std::uint32_t id = opened->client.session_id();
    if (requested != 0 && id != requested) {
      co_return "open " + std::to_string(k) + " was granted " + std::to_string(id);
    }
    if (k == 1) seen.first_closed = id;
    seen.most_server_runs = std::max(seen.most_server_runs, conn.granted->ids().range_count());
    if (conn.granted->ids().range_count() > conn.granted->max_runs()) {
      co_return "the server's record passed its bound at open " + std::to_string(k);
    }
    auto closed = co_await conn.close_async(*opened);
    if (!closed) co_return "close " + std::to_string(k) + ": " + closed.error().message();
    seen.last = std::move(*opened);
  }
  co_return std::nullopt;
}

class SessionChurnRows : public testing::TestWithParam<ChurnRow> {};

// One session (the row's first) stays open throughout while the others are opened and closed one
// at a time; the last one closed is surely still remembered on both sides.
TEST_P(SessionChurnRows, AConnectionKeepsOnlyLiveSessionsAndABoundedRecordOfClosedOnes) {
  const ChurnRow& row = GetParam();
  TwoThreadContext ctx;
  runtime::QorvServerConfig config;
  config.max_connection_session_ranges = row.server_bound;
  ClientConnection conn(ctx, config);
  const std::size_t server_bound = conn.granted->max_runs();
  EXPECT_EQ(server_bound, row.server_bound);

  auto kept = conn.open(row.requested(0));
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  const std::uint32_t kept_id = kept->client.session_id();

  // Sessions 1 .. sessions are closed, a few hundred per run of the context.
  const std::uint32_t sessions = sessions_per_row();
  Churned seen;
  for (std::uint32_t from = 1; from <= sessions; from += 250) {
    const std::uint32_t to = std::min(from + 250, sessions + 1);
    const auto failed = ctx.run(churn(conn, row, from, to, sessions + 1, seen));
    ASSERT_FALSE(failed.has_value()) << *failed;
    const ConnectionLifecycle record = ctx.run(conn.client->lifecycle_snapshot());
    ASSERT_EQ(record.sessions().size(), 1u) << "after " << to - 1 << " sessions";
    ASSERT_LE(record.closed_ids().range_count(), record.max_closed_runs());
  }
  ASSERT_TRUE(seen.last.has_value());
  const std::uint32_t last_id = seen.last->client.session_id();

  // The client's connection record: the session kept open, and the closed ids.
  const ConnectionLifecycle record = ctx.run(conn.client->lifecycle_snapshot());
  ASSERT_EQ(record.sessions().size(), 1u);
  EXPECT_EQ(record.sessions().begin()->first, kept_id);
  ASSERT_EQ(record.opened_states().size(), 1u);
  EXPECT_EQ(record.state_of(kept_id), L::Open);
  EXPECT_EQ(record.state_of(last_id), L::Closed);
  EXPECT_LE(record.closed_ids().range_count(), record.max_closed_runs());
  if (row.steady) {
    EXPECT_EQ(record.closed_ids().range_count(), 1u);
    EXPECT_EQ(record.closed_ids().size(), sessions);
    EXPECT_EQ(record.state_of(seen.first_closed), L::Closed);
    EXPECT_EQ(conn.granted->ids().range_count(), 1u);
    EXPECT_EQ(conn.granted->floor(), 0u);
  } else if (sessions >= 4 * server_bound) {
    // Far past the bound: the lowest ids were forgotten.
    EXPECT_GT(conn.granted->floor(), 0u);
    EXPECT_LT(conn.granted->ids().size(), sessions);
  }
  std::cout << row.name << ": client " << record.closed_ids().range_count()
            << " closed runs, server " << conn.granted->ids().range_count() << " runs (most "
            << seen.most_server_runs << ") after " << sessions << " sessions\n";

  // A second close of the last session, from its own record and from the connection's.
  EXPECT_EQ(ctx.run(seen.last->client.close_with()).error(),
            RuntimeError::protocol(QorvError::session_not_open(last_id)));
  ConnectionLifecycle probe = record;
  SessionCloseAckMetadata close_ack;
  close_ack.close_status = 2;
  EXPECT_EQ(probe
                .apply_session_close_ack(
                    CommonHeader::for_message(MessageType::SessionCloseAck, last_id), close_ack)
                .error(),
            QorvError::session_not_open(last_id));
  SessionOpenAckMetadata open_ack;
  open_ack.session_id = last_id;
  EXPECT_EQ(probe.apply_session_open_ack(open_ack).error(),
            QorvError::session_already_exists(last_id));
  EXPECT_EQ(probe, record);

  // The client asks for the id of a closed session again: the server refuses it, and the
  // connection's record is left as it was.
  auto reopened = conn.open(last_id);
  ASSERT_FALSE(reopened.has_value()) << "the closed id " << last_id << " was granted again";
  EXPECT_EQ(reopened.error(), RuntimeError::session_open_rejected(kSessionErrorLimitRefused, ""))
      << reopened.error().message();
  EXPECT_EQ(ctx.run(conn.client->lifecycle_snapshot()), record);

  // The connection still serves: the session kept open closes.
  ASSERT_TRUE(conn.close(*kept).has_value());
}

INSTANTIATE_TEST_SUITE_P(Numbering, SessionChurnRows, testing::ValuesIn(kChurnRows),
                         [](const testing::TestParamInfo<ChurnRow>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace qorv::test::server
