#include "core/strided_runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace qorv {
namespace {

using Pair = StridedIdPairs::Point;

// Checks the pairs against a plain map of the same points: every id below `space` found by
// either dimension exactly when the map has it, spans disjoint in both dimensions, and the point
// count right.
void expect_same(const StridedIdPairs& runs, const std::map<std::uint64_t, std::uint64_t>& model,
                 std::uint64_t space) {
  ASSERT_EQ(runs.size(), model.size());
  std::map<std::uint64_t, std::uint64_t> seconds;  // second -> first
  for (const auto& [first, second] : model) seconds.emplace(second, first);
  for (std::uint64_t id = 0; id < space; ++id) {
    const auto first = model.find(id);
    ASSERT_EQ(runs.find(0, id),
              first == model.end() ? std::nullopt : std::optional<Pair>(Pair{id, first->second}))
        << "first " << id;
    const auto second = seconds.find(id);
    ASSERT_EQ(runs.find(1, id), second == seconds.end()
                                    ? std::nullopt
                                    : std::optional<Pair>(Pair{second->second, id}))
        << "second " << id;
  }
  // Spans never overlap, in either dimension.
  std::map<std::uint64_t, std::uint64_t> spans[2];
  for (const auto& [lo, run] : runs.runs()) {
    for (std::size_t d = 0; d < 2; ++d) spans[d].emplace(run.lo[d], run.hi(d));
  }
  for (const auto& span : spans) {
    std::uint64_t end = 0;
    bool first = true;
    for (const auto& [lo, hi] : span) {
      ASSERT_TRUE(first || lo > end) << "spans overlap at " << lo;
      end = hi;
      first = false;
    }
  }
  std::uint64_t points = 0;
  runs.for_each([&](const Pair& p) {
    ++points;
    ASSERT_EQ(model.at(p[0]), p[1]);
  });
  ASSERT_EQ(points, model.size());
}

// Pairs handed out by counters at various paces, ended in order or a few out of order, cost one
// run however many there are; pairs in no order cost about one run per two.
TEST(StridedRunsTest, PairsThatRiseAtAnyPaceCostOneRun) {
  struct Case {
    const char* name;
    std::uint64_t first_step;
    std::uint64_t second_step;
    bool reorder;  // each group of four ends in the order 3, 1, 4, 2
  };
  const Case cases[] = {
      {"both rise by one", 1, 1, false},
      {"seconds rise by two", 1, 2, false},
      {"firsts rise by eight", 8, 1, false},
      {"firsts by eight, seconds by three", 8, 3, false},
      {"both rise by one, ended out of order", 1, 1, true},
      {"seconds by two, ended out of order", 1, 2, true},
      {"firsts by eight, ended out of order", 8, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StridedIdPairs runs;
    std::map<std::uint64_t, std::uint64_t> model;
    constexpr std::uint64_t kPoints = 10'000;
    for (std::uint64_t group = 0; group < kPoints / 4; ++group) {
      const std::array<std::uint64_t, 4> order = c.reorder
                                                     ? std::array<std::uint64_t, 4>{2, 0, 3, 1}
                                                     : std::array<std::uint64_t, 4>{0, 1, 2, 3};
      for (const std::uint64_t k : order) {
        const std::uint64_t i = group * 4 + k;
        const Pair p{100 + i * c.first_step, 7 + i * c.second_step};
        ASSERT_TRUE(runs.insert(p));
        model.emplace(p[0], p[1]);
      }
    }
    EXPECT_EQ(runs.range_count(), 1u);
    ASSERT_NO_FATAL_FAILURE(expect_same(runs, model, 100 + kPoints * 8 + 1));
    // Taken again: refused, whichever id repeats.
    EXPECT_FALSE(runs.insert({100, 1'000'000}));
    EXPECT_FALSE(runs.insert({1'000'000, 7}));
    EXPECT_EQ(runs.size(), kPoints);
  }
}

// Inserts `p` (erases the point whose first id is `p[0]`), half the time with nodes made ahead
// and a few to spare, checking that the change took no more of them than it was told it would:
// a step that commits with made nodes relies on the count.
bool change(StridedIdPairs& runs, const Pair& p, bool erase, bool with_nodes) {
  if (!with_nodes) return erase ? runs.erase(p[0]) : runs.insert(p);
  const std::size_t counted = erase ? runs.most_added_by_erase(p[0]) : runs.most_added_by_insert(p);
  constexpr std::size_t kSpare = 4;
  StridedIdPairs::Nodes nodes;
  nodes.make(counted + kSpare);
  const bool changed = erase ? runs.erase(p[0], nodes) : runs.insert(p, nodes);
  EXPECT_GE(nodes.size(), kSpare) << "took more nodes than counted at " << p[0] << " " << p[1];
  return changed;
}

// Random pairs, erases and forgetting against the plain map, with a point that falls inside a
// run's span in one or both dimensions splitting it.
TEST(StridedRunsTest, RandomPointsMatchAPlainMap) {
  std::size_t most_shared = 0;  // points beyond one a run: the runs did join points
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    StridedIdPairs runs;
    std::map<std::uint64_t, std::uint64_t> model;
    std::map<std::uint64_t, std::uint64_t> seconds;
    // Small id spaces, so that points land inside other runs' spans often.
    const std::uint64_t space = seed % 2 == 0 ? 64 : 4096;
    for (int step = 0; step < 4000; ++step) {
      const std::uint64_t first = rng() % space;
      const std::uint64_t second = rng() % space;
      switch (rng() % 8) {
        case 0: {
          const bool present = model.contains(first);
          const std::size_t before = runs.range_count();
          const std::size_t added = runs.most_added_by_erase(first);
          ASSERT_EQ(change(runs, {first, second}, true, rng() % 2 == 0), present);
          // An erase adds a run exactly when it was told it would.
          ASSERT_EQ(runs.range_count() > before, added == 1) << first;
          ASSERT_LE(runs.range_count(), before + added);
          if (present) {
            seconds.erase(model[first]);
            model.erase(first);
          }
          break;
        }
        case 1:
          if (rng() % 16 == 0) {
            const std::uint64_t last = rng() % space;
            runs.forget_through(last);
            for (auto it = model.begin(); it != model.end() && it->first <= last;) {
              seconds.erase(it->second);
              it = model.erase(it);
            }
          }
          break;
        default: {
          const bool fresh = !model.contains(first) && !seconds.contains(second);
          ASSERT_EQ(change(runs, {first, second}, false, rng() % 2 == 0), fresh)
              << first << " " << second;
          if (fresh) {
            model.emplace(first, second);
            seconds.emplace(second, first);
          }
        }
      }
      if (step % 97 == 0) {
        ASSERT_NO_FATAL_FAILURE(expect_same(runs, model, space + 1));
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_same(runs, model, space + 1));
    EXPECT_LE(runs.range_count(), model.size());
    most_shared = std::max(most_shared, model.size() - runs.range_count());
  }
  EXPECT_GT(most_shared, 0u);
}

// One id a point: a set of ids. Ids at a stride, or two interleaved outcomes, cost a run each;
// forgetting drops the lowest ids, a run's head re-keyed in place.
TEST(StridedRunsTest, IdsAtAStrideAndForgettingTheLowest) {
  StridedIds even;
  StridedIds odd;
  for (std::uint64_t id = 1; id <= 1000; ++id) ASSERT_TRUE((id % 2 ? odd : even).insert({id}));
  EXPECT_EQ(even.range_count(), 1u);
  EXPECT_EQ(odd.range_count(), 1u);
  EXPECT_TRUE(odd.contains(999));
  EXPECT_FALSE(odd.contains(998));
  EXPECT_EQ(odd.first_run_last(), std::optional<std::uint64_t>(999));

  odd.forget_through(500);
  EXPECT_FALSE(odd.contains(499));
  EXPECT_TRUE(odd.contains(501));
  EXPECT_EQ(odd.size(), 250u);
  EXPECT_EQ(odd.range_count(), 1u);
  // The id between two members splits the run around it; taking it out again joins nothing back
  // but keeps every member.
  ASSERT_TRUE(odd.insert({600}));
  EXPECT_EQ(odd.range_count(), 3u);
  EXPECT_EQ(odd.most_added_by_erase(600), 0u);
  ASSERT_TRUE(odd.erase(600));
  EXPECT_TRUE(odd.contains(599) && odd.contains(601) && !odd.contains(600));
  EXPECT_EQ(odd.size(), 250u);
  // Only a member strictly inside its run splits it; an end, a gap or an id beyond every run
  // adds nothing.
  EXPECT_EQ(odd.most_added_by_erase(597), 1u);
  for (std::uint64_t id : {501u, 599u, 601u, 999u, 598u, 1001u, 3u}) {
    EXPECT_EQ(odd.most_added_by_erase(id), 0u) << id;
  }
  ASSERT_TRUE(odd.erase(597));
  EXPECT_EQ(odd.range_count(), 3u);
  EXPECT_FALSE(odd.contains(597));
  odd.forget_through(std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(odd.empty());
  EXPECT_EQ(odd.size(), 0u);
}

// The lowest absent id from any start, for runs of every stride side by side and lone points,
// against a walk over a plain set; also with the top of the range taken.
TEST(StridedRunsTest, FirstAbsentIdMatchesAWalk) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    StridedIds ids;
    std::set<std::uint64_t> model;
    const auto add = [&](std::uint64_t id) {
      ASSERT_EQ(ids.insert({id}), model.insert(id).second) << id;
    };
    // Runs at strides 1 to 4 that abut or overlap one another, and scattered points.
    std::uint64_t at = 1;
    for (int run = 0; run < 12; ++run) {
      const std::uint64_t step = rng() % 4 + 1;
      const std::uint64_t count = rng() % 6 + 1;
      for (std::uint64_t i = 0; i < count; ++i) ASSERT_NO_FATAL_FAILURE(add(at + i * step));
      at += (count - 1) * step + rng() % 3;
    }
    for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(add(rng() % (at + 4) + 1));
    if (seed % 2 == 0) {
      ASSERT_NO_FATAL_FAILURE(add(kTop - 2));
      ASSERT_NO_FATAL_FAILURE(add(kTop - 1));
      ASSERT_NO_FATAL_FAILURE(add(kTop));
    }
    const auto walk = [&](std::uint64_t from, std::uint64_t max) -> std::optional<std::uint64_t> {
      for (std::uint64_t x = from; x <= max; ++x) {
        if (!model.contains(x)) return x;
        if (x == max) break;
      }
      return std::nullopt;
    };
    for (std::uint64_t from = 1; from <= at + 6; ++from) {
      ASSERT_EQ(ids.first_absent_from(from, kTop), walk(from, kTop)) << "from " << from;
      // A `max` inside a run: nothing past it is looked at.
      ASSERT_EQ(ids.first_absent_from(from, from + 2), walk(from, from + 2)) << "from " << from;
    }
    for (std::uint64_t from = kTop - 3; from != 0; ++from) {
      ASSERT_EQ(ids.first_absent_from(from, kTop), walk(from, kTop)) << "from " << from;
    }
  }
}

}  // namespace
}  // namespace qorv
