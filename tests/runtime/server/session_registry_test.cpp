// The session registry's indexes: id runs, the lowest free id and the registry's own consistency
// check (against the one-by-one walk over many random changes), the purge by expiry and the live
// sessions of each connection.
#include "runtime/server/session_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>

namespace qorv::test::server {
namespace {

using qorv::IdRanges;
using runtime::RuntimeSessionRecord;
using runtime::SessionRecords;

constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();

RuntimeSessionRecord record(std::uint32_t id, bool active, std::uint64_t expires_at_ms,
                            std::uint64_t owner = 1,
                            std::optional<boost::asio::ip::address> from = std::nullopt) {
  RuntimeSessionRecord r;
  r.session_id = id;
  r.active = active;
  r.resume_enabled = !active;
  r.expires_at_ms = expires_at_ms;
  r.owner_connection_id = owner;
  r.source_address = from;
  return r;
}

const boost::asio::ip::address kAddressA = boost::asio::ip::make_address("192.0.2.1");
const boost::asio::ip::address kAddressB = boost::asio::ip::make_address("2001:db8::2");

TEST(SessionRegistryTest, SessionIdRangesMergeSplitAndFindTheFirstAbsentId) {
  IdRanges ids;
  EXPECT_EQ(ids.first_absent_from(1, kTop), 1u);
  for (std::uint32_t id : {3u, 1u, 2u, 5u}) ids.insert(id);
  EXPECT_EQ(ids.range_count(), 2u);  // 1-3 and 5
  EXPECT_EQ(ids.size(), 4u);
  ids.insert(4);
  EXPECT_EQ(ids.range_count(), 1u);
  EXPECT_EQ(ids.first_absent_from(1, kTop), 6u);
  EXPECT_EQ(ids.first_absent_from(7, kTop), 7u);
  ids.erase(3);
  EXPECT_EQ(ids.range_count(), 2u);
  EXPECT_FALSE(ids.contains(3));
  EXPECT_TRUE(ids.contains(2));
  EXPECT_TRUE(ids.contains(4));
  EXPECT_EQ(ids.first_absent_from(1, kTop), 3u);
  EXPECT_EQ(ids.first_absent_from(4, kTop), 6u);
  ids.erase(3);  // absent: no change
  EXPECT_EQ(ids.size(), 4u);

  // The top of the id space: a run that ends there leaves nothing free above it.
  ids.insert(kTop);
  ids.insert(kTop - 1);
  EXPECT_EQ(ids.range_count(), 3u);
  EXPECT_EQ(ids.first_absent_from(kTop - 1, kTop), std::nullopt);
  EXPECT_EQ(ids.first_absent_from(kTop - 2, kTop), kTop - 2);
  ids.erase(kTop);
  EXPECT_EQ(ids.first_absent_from(kTop - 1, kTop), kTop);
}

// The answers of the walk the admission used to make: the lowest id from 1 (or above `floor`) up
// that neither has a record nor is in the connection's own set.
std::optional<std::uint32_t> walk(const std::set<std::uint32_t>& records,
                                  const std::set<std::uint32_t>& own, std::uint32_t floor = 0) {
  for (std::uint32_t id = floor + 1;; ++id) {
    if (!records.contains(id) && !own.contains(id)) return id;
    if (id == kTop) return std::nullopt;
  }
}

TEST(SessionRegistryTest, LowestFreeIdAndIndexesMatchAPlainModelOverRandomChanges) {
  std::mt19937 random(20261215);
  SessionRecords records;
  // Every id the connection was granted; too few ids for its bound ever to forget one.
  runtime::GrantedSessionIds own(1000);
  // The same grants in a record bounded to a few runs, which forgets its lowest ids.
  runtime::GrantedSessionIds granted(4);
  std::map<std::uint32_t, RuntimeSessionRecord> model;
  std::set<std::uint32_t> own_model;
  auto pick = [&](std::uint32_t below) {
    return std::uniform_int_distribution<std::uint32_t>(1, below)(random);
  };
  for (int step = 0; step < 20000; ++step) {
    const std::uint32_t id = pick(160);
    const std::uint64_t now = 1000 + static_cast<std::uint64_t>(step);
    switch (pick(7)) {
      case 1:
      case 2: {  // a new record (live or resumable), as an admission or a test inserts one
        const std::optional<boost::asio::ip::address> addresses[] = {std::nullopt, kAddressA,
                                                                     kAddressB};
        auto r = record(id, pick(2) == 1, now + pick(300), pick(3), addresses[pick(3) - 1]);
        model.insert_or_assign(id, r);
        records.insert_or_assign(id, r);
        break;
      }
      case 3:  // a session closed
        model.erase(id);
        records.erase(id);
        break;
      case 4:  // its connection ended
        if (auto it = records.find(id); it != records.end()) {
          records.set_inactive(it);
          model[id].active = false;
        }
        break;
      case 5:  // the connection was granted the id once
        own.insert(id);
        own_model.insert(id);
        granted.insert(id);
        break;
      case 6: {  // a resume takes the record out; half of the time whole, and an undo puts it back
        if (pick(2) == 1) {
          auto node = records.extract(id);
          EXPECT_EQ(static_cast<bool>(node), model.erase(id) == 1);
        } else if (auto it = records.find(id); it != records.end()) {
          auto taken = records.take(it);
          ASSERT_FALSE(records.contains(id));
          ASSERT_EQ(records.check_indexes(), "") << "step " << step;
          records.put_back(std::move(taken));
        }
        break;
      }
      default: {  // an admission's purge
        std::vector<SessionRecords::node_type> purged;
        records.purge_expired(now, purged);
        std::size_t expected = std::erase_if(model, [now](const auto& entry) {
          return !entry.second.active && entry.second.expires_at_ms < now;
        });
        ASSERT_EQ(purged.size(), expected);
        break;
      }
    }
    ASSERT_EQ(records.check_indexes(), "") << "step " << step;
    std::set<std::uint32_t> ids;
    for (const auto& [key, value] : model) ids.insert(key);
    ASSERT_EQ(own.floor(), 0u);
    ASSERT_EQ(records.lowest_free(own), walk(ids, own_model)) << "step " << step;
    // The bounded record forgets only ids at or below its floor, and the search never goes there.
    ASSERT_LE(granted.ids().range_count(), granted.max_runs());
    std::set<std::uint32_t> remembered;
    for (const auto own_id : own_model) {
      ASSERT_TRUE(own_id <= granted.floor() || granted.contains(own_id))
          << own_id << " step " << step;
      if (granted.contains(own_id)) remembered.insert(own_id);
    }
    ASSERT_EQ(granted.ids().size(), remembered.size());
    ASSERT_EQ(records.lowest_free(granted), walk(ids, remembered, granted.floor()))
        << "step " << step;
    ASSERT_EQ(records.size(), model.size());
    for (std::uint64_t owner = 1; owner <= 3; ++owner) {
      const auto live = static_cast<std::size_t>(
          std::count_if(model.begin(), model.end(), [owner](const auto& entry) {
            return entry.second.active && entry.second.owner_connection_id == owner;
          }));
      ASSERT_EQ(records.live_sessions_of(owner), live);
    }
    const auto count = [&](auto pred) {
      return static_cast<std::size_t>(std::count_if(
          model.begin(), model.end(), [&](const auto& entry) { return pred(entry.second); }));
    };
    ASSERT_EQ(records.live_sessions(), count([](const auto& r) { return r.active; }));
    ASSERT_EQ(records.inactive_sessions(), count([](const auto& r) { return !r.active; }));
    for (const auto& address : {kAddressA, kAddressB}) {
      ASSERT_EQ(records.inactive_sessions_from(address),
                count([&](const auto& r) { return !r.active && r.source_address == address; }));
    }
  }
}

// Inactive records are held to their bounds: an address past its share loses its own oldest, the
// registry past its total loses the oldest of all (records without an address count there only);
// live records are never touched.
TEST(SessionRegistryTest, TrimDropsTheOldestInactiveRecordsPastEachBound) {
  struct Case {
    const char* name;
    runtime::ResumableBounds bounds;
    std::optional<boost::asio::ip::address> trimmed_for;
    std::vector<std::uint32_t> dropped;  // in the order taken
  };
  const Case cases[] = {
      {"within both", {8, 4}, kAddressA, {}},
      {"A past its share", {8, 1}, kAddressA, {2, 4}},
      {"B within its share", {8, 2}, kAddressB, {}},  // A's three stay: only B was trimmed
      {"past the total", {3, 8}, kAddressB, {1, 2, 3, 4}},
      {"past the total, no address", {5, 8}, std::nullopt, {1, 2}},
      {"both", {2, 1}, kAddressA, {2, 4, 1, 3, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRecords records;
    // Inactive, oldest first: 1 (none), 2 (A), 3 (B), 4 (A), 5 (none), 6 (A), 7 (B); 8 is live.
    records.emplace(1, record(1, false, 10));
    records.emplace(2, record(2, false, 20, 1, kAddressA));
    records.emplace(3, record(3, false, 30, 1, kAddressB));
    records.emplace(4, record(4, false, 40, 1, kAddressA));
    records.emplace(5, record(5, false, 50));
    records.emplace(6, record(6, false, 60, 1, kAddressA));
    records.emplace(7, record(7, false, 70, 1, kAddressB));
    records.emplace(8, record(8, true, 5, 1, kAddressA));
    std::vector<SessionRecords::node_type> dropped;
    records.trim_inactive(c.bounds, c.trimmed_for, dropped);
    std::vector<std::uint32_t> ids;
    for (const auto& node : dropped) ids.push_back(node.key());
    EXPECT_EQ(ids, c.dropped);
    EXPECT_EQ(records.size(), 8u - ids.size());
    EXPECT_TRUE(records.contains(8));
    EXPECT_EQ(records.live_sessions(), 1u);
    EXPECT_LE(records.inactive_sessions(), c.bounds.max_records);
    if (c.trimmed_for) {
      EXPECT_LE(records.inactive_sessions_from(*c.trimmed_for), c.bounds.max_per_address);
    }
  }
}

TEST(SessionRegistryTest, PurgeTakesOnlyExpiredInactiveRecordsOldestFirst) {
  SessionRecords records;
  records.emplace(1, record(1, true, 10));   // live: kept whatever its expiry
  records.emplace(2, record(2, false, 30));  // resumable, expired at 40
  records.emplace(3, record(3, false, 20));  // resumable, expired at 40
  records.emplace(4, record(4, false, 40));  // resumable, not yet expired at 40
  records.emplace(5, record(5, true, 5));
  records.set_inactive(records.find(5));  // its connection ended: expired at 40
  std::vector<SessionRecords::node_type> purged;
  records.purge_expired(40, purged);
  ASSERT_EQ(purged.size(), 3u);
  EXPECT_EQ(purged[0].key(), 5u);
  EXPECT_EQ(purged[1].key(), 3u);
  EXPECT_EQ(purged[2].key(), 2u);
  EXPECT_TRUE(records.contains(1));
  EXPECT_TRUE(records.contains(4));
  EXPECT_EQ(records.size(), 2u);
  // A resumed record becomes a live reservation again: no longer purged.
  records.insert_or_assign(4, record(4, true, 100, 2));
  purged.clear();
  records.purge_expired(1000, purged);
  EXPECT_TRUE(purged.empty());
  EXPECT_EQ(records.live_sessions_of(2), 1u);
  EXPECT_EQ(records.lowest_free(runtime::GrantedSessionIds{}), 2u);
}

}  // namespace
}  // namespace qorv::test::server
