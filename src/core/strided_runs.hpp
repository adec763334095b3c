// StridedRuns<D>: a compact record of points of D 64-bit ids (D is 1 or 2), for the history of
// ids a session has used up: ended operation ids, or (operation id, frame id) pairs of ended
// operations.
//
// Points are kept as runs: a run is an arithmetic progression lo, lo + step, lo + 2 * step, ...
// in every dimension at once, each step at least 1 (and 0 in every dimension for a run of one
// point). Ids handed out by a counter, by a counter shared with others (a stride of 8), or pairs
// that rise together at different paces (operation n on frame 2n + c) therefore cost one run
// however many points there are; ids in no order cost about one run per two points.
//
// In each dimension the runs' spans [lo, hi] are disjoint, so a lookup by either coordinate
// finds the one run that may hold it in O(log n). Keeping them so: a point that falls inside a
// run's span (between two of its members) splits that run around it, into at most three runs whose
// spans avoid the point in every dimension. The point then joins the run below it when it
// continues that run (or turns a one-point run into a two-point one), else the run above when it
// continues that one downwards, else it starts a run of its own; the run it joined takes in its
// neighbours while one continues the other (the point closed the gap between them, or pieces of a
// split follow on).
//
// Forgetting goes by the first dimension: `forget_through(last)` drops every point whose first id
// is at most `last`, and needs no memory, so it cannot fail.
//
// `insert` and `erase` change everything or nothing: the nodes they need are made before anything
// changes. An owner that changes several records as one step makes every node of the step first
// (`Nodes`, counted with `most_added_by_insert` / `most_added_by_erase`) and then commits with the
// forms given the nodes, which cannot fail. Plain values without locking: the owner serialises
// access.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "core/map_nodes.hpp"

namespace qorv {

template <std::size_t D>
class StridedRuns {
  static_assert(D == 1 || D == 2, "points of one or two ids");

 public:
  using Point = std::array<std::uint64_t, D>;

  struct Run {
    Point lo{};
    Point step{};  // 0 in every dimension while the run holds one point
    std::uint64_t count = 0;

    std::uint64_t hi(std::size_t d) const noexcept { return lo[d] + step[d] * (count - 1); }
    Point at(std::uint64_t i) const noexcept {
      Point p;
      for (std::size_t d = 0; d < D; ++d) p[d] = lo[d] + step[d] * i;
      return p;
    }
    // Members `from` .. `to - 1` as a run of their own.
    Run slice(std::uint64_t from, std::uint64_t to) const noexcept {
      Run piece;
      piece.lo = at(from);
      piece.count = to - from;
      if (piece.count > 1) piece.step = step;
      return piece;
    }
    // How many members lie below `x` in dimension `d` (members rise in every dimension together).
    std::uint64_t below(std::size_t d, std::uint64_t x) const noexcept {
      if (x <= lo[d]) return 0;
      if (count == 1) return 1;
      return std::min<std::uint64_t>((x - lo[d] - 1) / step[d] + 1, count);
    }
    friend bool operator==(const Run&, const Run&) = default;
  };

  // The most runs one insert adds: a split into three of the run whose span holds the point, in
  // each dimension, and a run of the point's own.
  static constexpr std::size_t kMostAddedByInsert = 1 + 2 * D;

  // Nodes for runs, made ahead of the changes that take them.
  class Nodes {
   public:
    // Makes nodes for `k` more runs; may throw.
    void make(std::size_t k) {
      runs_.make(k);
      if constexpr (D == 2) index_.make(k);
    }
    // The runs the nodes at hand can add.
    std::size_t size() const noexcept { return runs_.size(); }

   private:
    friend class StridedRuns;
    MapNodes<std::map<std::uint64_t, Run>> runs_;
    MapNodes<std::map<std::uint64_t, std::uint64_t>> index_;  // unused with one dimension
  };

  // Adds `p`; false (and no change) when one of its ids is already a member's in its dimension.
  bool insert(const Point& p);
  // The same, taking the nodes it needs from `nodes`, which holds at least
  // `most_added_by_insert(p)` of them: cannot fail.
  bool insert(const Point& p, Nodes& nodes) noexcept;
  // The most runs inserting `p` would add now (0 when it would continue a run, or is a member).
  std::size_t most_added_by_insert(const Point& p) const noexcept;
  // Removes the point whose first id is `first`; false when there is none.
  bool erase(std::uint64_t first);
  // The same, taking the node it may need from `nodes`, which holds at least
  // `most_added_by_erase(first)` of them: cannot fail.
  bool erase(std::uint64_t first, Nodes& nodes) noexcept;
  // The runs erasing the point whose first id is `first` would add now: 1 when it lies between
  // two members of its run (the run splits in two), else 0.
  std::size_t most_added_by_erase(std::uint64_t first) const noexcept;
  // The point whose id in dimension `d` is `x`.
  std::optional<Point> find(std::size_t d, std::uint64_t x) const;
  bool contains(std::uint64_t first) const { return find(0, first).has_value(); }
  // The lowest id from `from` up to `max` that is no member's; none when all of them are. One
  // dimension only. Each pass passes a whole run, or stops between two members of a run.
  std::optional<std::uint64_t> first_absent_from(std::uint64_t from, std::uint64_t max) const
      requires(D == 1) {
    for (std::uint64_t x = from; x <= max;) {
      const auto it = run_of(0, x);
      if (it == runs_.end()) return x;
      const Run& r = it->second;
      if (x != r.lo[0] && (r.count == 1 || (x - r.lo[0]) % r.step[0] != 0)) return x;
      // `x` is a member: the next id is free when it lies between two members; else every id up
      // to the run's end is a member.
      if (x == max) return std::nullopt;
      if (x < r.hi(0) && r.step[0] > 1) return x + 1;
      if (r.hi(0) >= max) return std::nullopt;
      x = r.hi(0) + 1;
    }
    return std::nullopt;
  }
  // Drops every point whose first id is at most `last`.
  void forget_through(std::uint64_t last) noexcept;
  // Drops the lowest runs, whole, while more than `max_runs` are held; the highest first id
  // dropped, none when nothing was. Takes no memory.
  std::optional<std::uint64_t> forget_lowest_runs_over(std::size_t max_runs) noexcept {
    std::optional<std::uint64_t> forgotten;
    while (runs_.size() > max_runs) {
      forgotten = runs_.begin()->second.hi(0);
      forget_through(*forgotten);
    }
    return forgotten;
  }
  // The highest first id of the lowest run: forgetting through it drops that whole run.
  std::optional<std::uint64_t> first_run_last() const noexcept {
    if (runs_.empty()) return std::nullopt;
    return runs_.begin()->second.hi(0);
  }

  // The number of runs (the memory the record holds) and of points.
  std::size_t range_count() const noexcept { return runs_.size(); }
  std::uint64_t size() const noexcept { return count_; }
  bool empty() const noexcept { return runs_.empty(); }

  // The runs, ascending by first id.
  const std::map<std::uint64_t, Run>& runs() const noexcept { return runs_; }
  // With two dimensions, the index of the runs by their lowest second id: lo[1] -> lo[0] (empty
  // with one).
  const std::map<std::uint64_t, std::uint64_t>& second_starts() const noexcept { return index_; }
  // Calls `f(point)` for every point, ascending by first id.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [first, run] : runs_) {
      for (std::uint64_t i = 0; i < run.count; ++i) f(run.at(i));
    }
  }

  // The same points in the same runs.
  friend bool operator==(const StridedRuns&, const StridedRuns&) = default;

 private:
  using Runs = std::map<std::uint64_t, Run>;             // lo[0] -> run
  using Index = std::map<std::uint64_t, std::uint64_t>;  // lo[1] -> lo[0] (two dimensions)
  using RunNode = typename Runs::node_type;
  using IndexNode = typename Index::node_type;

  typename Runs::iterator run_of(std::size_t d, std::uint64_t x);
  typename Runs::const_iterator run_of(std::size_t d, std::uint64_t x) const;
  // What inserting `p` takes: whether it is a member already, the runs whose spans hold its id in
  // dimension 0 and (another run) in dimension 1, and the most runs, and so nodes, it adds.
  struct Plan {
    bool member = false;
    typename Runs::const_iterator first;
    typename Runs::const_iterator second;
    std::size_t added = 0;
  };
  Plan plan(const Point& p) const noexcept;
  // Adds `run` in nodes taken from `nodes`.
  void add_run(const Run& run, Nodes& nodes) noexcept;
  // Splits `run` into the members below `p` in every dimension, those below in one and above in
  // the other, and those above in every dimension. The lowest piece keeps the run's nodes.
  void split_around(typename Runs::iterator it, const Point& p, Nodes& nodes) noexcept;
  // Whether no run starts in dimension 1 within [from, to] (always true with one dimension).
  bool index_free(std::uint64_t from, std::uint64_t to) const noexcept;
  bool extends_up(const Run& below, const Point& p) const noexcept;
  bool extends_down(const Run& above, const Point& p) const noexcept;
  // The stride that makes `above` continue `below`, if one does (spans free in between).
  std::optional<Point> join_step(const Run& below, const Run& above) const noexcept;
  void drop_run(typename Runs::iterator it) noexcept;
  // Puts `run` in the place of the run at `it`, re-keying its nodes (no new node needed).
  typename Runs::iterator replace_run(typename Runs::iterator it, const Run& run) noexcept;
  // Joins the run at `it` with its neighbours while one continues the other.
  void coalesce(typename Runs::iterator it) noexcept;
  // Places `p`, which no run's span holds in any dimension.
  void place(const Point& p, Nodes& nodes) noexcept;
  // Whether `place` would need a node of its own.
  bool place_needs_node(const Point& p) const noexcept;

  Runs runs_;
  Index index_;  // empty with one dimension
  std::uint64_t count_ = 0;
};

using StridedIds = StridedRuns<1>;
using StridedIdPairs = StridedRuns<2>;

extern template class StridedRuns<1>;
extern template class StridedRuns<2>;

}  // namespace qorv
