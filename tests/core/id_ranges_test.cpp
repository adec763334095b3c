/*
 * Tests IdRanges, a set of 64-bit ids stored as a map from each range's low end to its high end.
 * It also tests IdRangeMap, which maps keys to values and merges consecutive keys whose values
 * rise by one in step. Fixed cases cover merging, splitting on erase and the ids 0 and max.
 * Randomised runs compare both against std::set and std::map over 200 ids. insert of a present id
 * and erase of an absent one both return false.
 */
#include "core/id_ranges.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace qorv {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(IdRangesTest, RisingIdsCollapseToOneRange) {
  IdRanges ids;
  // Each id extends the current range by one, so 100,000 rising ids still need only one range.
  for (std::uint64_t id = 1; id <= 100'000; ++id) ASSERT_TRUE(ids.insert(id));
  EXPECT_EQ(ids.range_count(), 1u);
  EXPECT_TRUE(ids.contains(1));
  EXPECT_TRUE(ids.contains(100'000));
  EXPECT_FALSE(ids.contains(0));
  EXPECT_FALSE(ids.contains(100'001));
  // 500 already lies inside 1..100000, so insert reports it as a duplicate.
  EXPECT_FALSE(ids.insert(500));
}

TEST(IdRangesTest, FillingAGapJoinsBothNeighbours) {
  IdRanges ids;
  ids.insert(1);
  ids.insert(3);
  ids.insert(5);
  EXPECT_EQ(ids.range_count(), 3u);
  // Starting from {1}, {3} and {5}, inserting 2 joins {1} and {3} into 1..3, and inserting 4 then
  // joins that range with 5.
  ids.insert(2);
  EXPECT_EQ(ids.range_count(), 2u);
  ids.insert(4);
  EXPECT_EQ(ids.range_count(), 1u);
  // Descending inserts extend the range downwards.
  ids.insert(0);
  EXPECT_EQ(ids.range_count(), 1u);
  EXPECT_EQ(ids.ranges(), (std::map<std::uint64_t, std::uint64_t>{{0, 5}}));
}

TEST(IdRangesTest, EraseSplitsAndTheExtremesWork) {
  IdRanges ids;
  for (std::uint64_t id = 10; id <= 20; ++id) ids.insert(id);
  EXPECT_TRUE(ids.erase(15));
  EXPECT_FALSE(ids.erase(15));
  // Removing an inner id splits 10..20 in two, while removing an end id only shrinks its range.
  EXPECT_EQ(ids.ranges(), (std::map<std::uint64_t, std::uint64_t>{{10, 14}, {16, 20}}));
  EXPECT_TRUE(ids.erase(10));
  EXPECT_TRUE(ids.erase(20));
  EXPECT_EQ(ids.ranges(), (std::map<std::uint64_t, std::uint64_t>{{11, 14}, {16, 19}}));
  ids.insert(kMax);
  ids.insert(kMax - 1);
  ids.insert(0);
  EXPECT_TRUE(ids.contains(kMax));
  EXPECT_TRUE(ids.contains(0));
  // The ranges are now {0}, 11..14, 16..19 and kMax-1..kMax.
  EXPECT_EQ(ids.range_count(), 4u);
}

// Against std::set on random inserts and erases in a small id space, half of them with nodes made
// ahead (and one to spare): such a change takes no more of them than it was told it would.
TEST(IdRangesTest, AgreesWithAPlainSet) {
  std::mt19937_64 rng(7);
  IdRanges ids;
  std::set<std::uint64_t> plain;
  for (int i = 0; i < 20'000; ++i) {
    const std::uint64_t id = rng() % 200;
    const bool erase = rng() % 3 == 0;
    if (rng() % 2 == 0) {
      EXPECT_EQ(erase ? ids.erase(id) : ids.insert(id),
                erase ? plain.erase(id) == 1 : plain.insert(id).second);
      continue;
    }
    // The count is an upper bound on the nodes this change may consume; one spare is made so that
    // the check below fails if more than counted are taken.
    const std::size_t counted = erase ? ids.most_added_by_erase(id) : ids.most_added_by_insert(id);
    IdRanges::Nodes nodes;
    nodes.make(counted + 1);
    EXPECT_EQ(erase ? ids.erase(id, nodes) : ids.insert(id, nodes),
              erase ? plain.erase(id) == 1 : plain.insert(id).second);
    EXPECT_GE(nodes.size(), 1u) << "took more nodes than counted at " << id;
  }
  for (std::uint64_t id = 0; id < 200; ++id) EXPECT_EQ(ids.contains(id), plain.contains(id));
  // The ranges are disjoint and never adjacent.
  std::uint64_t previous_hi = 0;
  bool first = true;
  for (const auto& [lo, hi] : ids.ranges()) {
    EXPECT_LE(lo, hi);
    if (!first) {
      // At least one absent id must separate neighbouring ranges, since touching ranges would have
      // been merged into one.
      EXPECT_GT(lo, previous_hi + 1);
    }
    previous_hi = hi;
    first = false;
  }
}

TEST(IdRangeMapTest, PairsRisingInStepCollapse) {
  IdRangeMap map;
  // Key op maps to op - 99, so keys and values rise together and form a single range.
  for (std::uint64_t op = 100; op < 10'100; ++op) ASSERT_TRUE(map.insert(op, op - 99));
  EXPECT_EQ(map.range_count(), 1u);
  EXPECT_EQ(map.find(100), std::optional<std::uint64_t>(1));
  EXPECT_EQ(map.find(10'099), std::optional<std::uint64_t>(10'000));
  EXPECT_EQ(map.find(99), std::nullopt);
  // A present key is rejected even though 401 is the value already stored for it.
  EXPECT_FALSE(map.insert(500, 401));
}

TEST(IdRangeMapTest, AdjacentKeysWithUnrelatedValuesStaySeparate) {
  IdRangeMap map;
  map.insert(1, 10);
  map.insert(2, 30);  // key adjacent, value not
  map.insert(3, 31);
  EXPECT_EQ(map.range_count(), 2u);
  EXPECT_EQ(map.find(1), std::optional<std::uint64_t>(10));
  EXPECT_EQ(map.find(3), std::optional<std::uint64_t>(31));
  // Filling a gap joins both sides only when the values line up on both.
  map.insert(5, 33);
  map.insert(4, 32);
  EXPECT_EQ(map.range_count(), 2u);
  // Inserting 5→33 and then 4→32 joined 2..3 and 5 into 2..5, leaving {1} beside it; erasing 4
  // splits 2..5 back into 2..3 and 5.
  EXPECT_TRUE(map.erase(4));
  EXPECT_EQ(map.find(5), std::optional<std::uint64_t>(33));
  EXPECT_EQ(map.find(3), std::optional<std::uint64_t>(31));
  EXPECT_EQ(map.find(4), std::nullopt);
  EXPECT_EQ(map.range_count(), 3u);
  map.insert(kMax, kMax);
  map.insert(kMax - 1, kMax - 1);
  EXPECT_EQ(map.find(kMax), std::optional<std::uint64_t>(kMax));
}

TEST(IdRangeMapTest, AgreesWithAPlainMap) {
  std::mt19937_64 rng(11);
  IdRangeMap map;
  std::map<std::uint64_t, std::uint64_t> plain;
  for (int i = 0; i < 20'000; ++i) {
    const std::uint64_t key = rng() % 200;
    if (rng() % 3 == 0) {
      EXPECT_EQ(map.erase(key), plain.erase(key) == 1);
    } else {
      // Mostly values in step with the key, so that ranges form and split.
      const std::uint64_t value = rng() % 4 == 0 ? rng() % 1000 : key + 7;
      EXPECT_EQ(map.insert(key, value), plain.emplace(key, value).second);
    }
  }
  for (std::uint64_t key = 0; key < 200; ++key) {
    const auto it = plain.find(key);
    EXPECT_EQ(map.find(key),
              it == plain.end() ? std::nullopt : std::optional<std::uint64_t>(it->second));
  }
}

}  // namespace
}  // namespace qorv
