#include "core/strided_runs.hpp"

#include <iterator>

namespace qorv {

template <std::size_t D>
typename StridedRuns<D>::Runs::const_iterator StridedRuns<D>::run_of(std::size_t d,
                                                                     std::uint64_t x) const {
  typename Runs::const_iterator it;
  if (d == 0) {
    it = runs_.upper_bound(x);
    if (it == runs_.begin()) return runs_.end();
    --it;
  } else {
    auto starts = index_.upper_bound(x);
    if (starts == index_.begin()) return runs_.end();
    it = runs_.find(std::prev(starts)->second);
  }
  return x <= it->second.hi(d) ? it : runs_.end();
}

template <std::size_t D>
typename StridedRuns<D>::Runs::iterator StridedRuns<D>::run_of(std::size_t d, std::uint64_t x) {
  const auto found = std::as_const(*this).run_of(d, x);
  return found == runs_.cend() ? runs_.end() : runs_.find(found->first);
}

template <std::size_t D>
std::optional<typename StridedRuns<D>::Point> StridedRuns<D>::find(std::size_t d,
                                                                   std::uint64_t x) const {
  const auto it = run_of(d, x);
  if (it == runs_.end()) return std::nullopt;
  const Run& r = it->second;
  if (r.count == 1) return x == r.lo[d] ? std::optional<Point>(r.lo) : std::nullopt;
  if ((x - r.lo[d]) % r.step[d] != 0) return std::nullopt;
  return r.at((x - r.lo[d]) / r.step[d]);
}

template <std::size_t D>
void StridedRuns<D>::add_run(const Run& run, Nodes& nodes) noexcept {
  RunNode node = nodes.runs_.take();
  node.key() = run.lo[0];
  node.mapped() = run;
  runs_.insert(std::move(node));
  if constexpr (D == 2) {
    IndexNode start = nodes.index_.take();
    start.key() = run.lo[1];
    start.mapped() = run.lo[0];
    index_.insert(std::move(start));
  }
}

template <std::size_t D>
void StridedRuns<D>::split_around(typename Runs::iterator it, const Point& p,
                                  Nodes& nodes) noexcept {
  const Run r = it->second;
  // Members rise in every dimension together, so the members below `p` in a dimension are a
  // prefix; the two prefixes cut the run in at most three pieces, none of whose spans holds `p`.
  std::uint64_t a = r.below(0, p[0]);
  std::uint64_t b = a;
  if constexpr (D == 2) {
    const std::uint64_t c = r.below(1, p[1]);
    a = std::min(a, c);
    b = std::max(b, c);
  }
  // The first piece starts where the run does, so it stays in the run's nodes under the same keys;
  // the others take made ones.
  const std::array<std::uint64_t, 4> cuts{0, a, b, r.count};
  bool kept = false;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    if (cuts[i] == cuts[i + 1]) continue;
    const Run piece = r.slice(cuts[i], cuts[i + 1]);
    if (kept) {
      add_run(piece, nodes);
    } else {
      it->second = piece;
      kept = true;
    }
  }
}

template <std::size_t D>
bool StridedRuns<D>::index_free(std::uint64_t from, std::uint64_t to) const noexcept {
  if constexpr (D == 1) {
    return true;
  } else {
    if (from > to) return true;
    const auto start = index_.lower_bound(from);
    return start == index_.end() || start->first > to;
  }
}

template <std::size_t D>
bool StridedRuns<D>::extends_up(const Run& below, const Point& p) const noexcept {
  for (std::size_t d = 0; d < D; ++d) {
    if (p[d] <= below.hi(d)) return false;
    if (below.count > 1 && p[d] - below.hi(d) != below.step[d]) return false;
  }
  // The run's span grows up to `p` in dimension 1 too, so it must not take in another run's.
  if constexpr (D == 2) return index_free(below.hi(1) + 1, p[1]);
  return true;
}

template <std::size_t D>
bool StridedRuns<D>::extends_down(const Run& above, const Point& p) const noexcept {
  for (std::size_t d = 0; d < D; ++d) {
    if (p[d] >= above.lo[d]) return false;
    if (above.count > 1 && above.lo[d] - p[d] != above.step[d]) return false;
  }
  if constexpr (D == 2) return index_free(p[1], above.lo[1] - 1);
  return true;
}

template <std::size_t D>
std::optional<typename StridedRuns<D>::Point> StridedRuns<D>::join_step(
    const Run& below, const Run& above) const noexcept {
  // Two lone points are never paired here: only a stride one of them already follows is taken.
  if (below.count == 1 && above.count == 1) return std::nullopt;
  if (below.count > 1 && above.count > 1 && below.step != above.step) return std::nullopt;
  const Point step = below.count > 1 ? below.step : above.step;
  for (std::size_t d = 0; d < D; ++d) {
    if (above.lo[d] <= below.hi(d) || above.lo[d] - below.hi(d) != step[d]) return std::nullopt;
  }
  if constexpr (D == 2) {
    if (!index_free(below.hi(1) + 1, above.lo[1] - 1)) return std::nullopt;
  }
  return step;
}

template <std::size_t D>
void StridedRuns<D>::drop_run(typename Runs::iterator it) noexcept {
  if constexpr (D == 2) index_.erase(it->second.lo[1]);
  runs_.erase(it);
}

template <std::size_t D>
typename StridedRuns<D>::Runs::iterator StridedRuns<D>::replace_run(typename Runs::iterator it,
                                                                    const Run& run) noexcept {
  if constexpr (D == 2) {
    auto start = index_.extract(it->second.lo[1]);
    start.key() = run.lo[1];
    start.mapped() = run.lo[0];
    index_.insert(std::move(start));
  }
  auto node = runs_.extract(it);
  node.key() = run.lo[0];
  node.mapped() = run;
  return runs_.insert(std::move(node)).position;
}

template <std::size_t D>
void StridedRuns<D>::coalesce(typename Runs::iterator it) noexcept {
  for (auto next = std::next(it); next != runs_.end(); next = std::next(it)) {
    const auto step = join_step(it->second, next->second);
    if (!step) break;
    it->second.step = *step;
    it->second.count += next->second.count;
    drop_run(next);
  }
  while (it != runs_.begin()) {
    const auto prev = std::prev(it);
    const auto step = join_step(prev->second, it->second);
    if (!step) break;
    prev->second.step = *step;
    prev->second.count += it->second.count;
    drop_run(it);
    it = prev;
  }
}

template <std::size_t D>
bool StridedRuns<D>::place_needs_node(const Point& p) const noexcept {
  const auto above = runs_.upper_bound(p[0]);
  if (above != runs_.begin() && extends_up(std::prev(above)->second, p)) return false;
  return above == runs_.end() || !extends_down(above->second, p);
}

// Pieces a split left beside the point may continue the run the point ends up in, so that run
// is joined with its neighbours as far as their strides allow.
template <std::size_t D>
void StridedRuns<D>::place(const Point& p, Nodes& nodes) noexcept {
  const auto above = runs_.upper_bound(p[0]);
  if (above != runs_.begin()) {
    const auto below = std::prev(above);
    Run& r = below->second;
    if (extends_up(r, p)) {
      if (r.count == 1) {
        for (std::size_t d = 0; d < D; ++d) r.step[d] = p[d] - r.lo[d];
      }
      ++r.count;
      coalesce(below);
      return;
    }
  }
  if (above != runs_.end() && extends_down(above->second, p)) {
    Run r = above->second;
    if (r.count == 1) {
      for (std::size_t d = 0; d < D; ++d) r.step[d] = r.lo[d] - p[d];
    }
    r.lo = p;
    ++r.count;
    coalesce(replace_run(above, r));
    return;
  }
  add_run(Run{p, Point{}, 1}, nodes);
}

// A split keeps its run's node and takes one for each other piece, so counting three runs for
// it is more than enough; the point may take one more.
template <std::size_t D>
typename StridedRuns<D>::Plan StridedRuns<D>::plan(const Point& p) const noexcept {
  Plan plan;
  plan.member = find(0, p[0]).has_value();
  if constexpr (D == 2) plan.member = plan.member || find(1, p[1]).has_value();
  if (plan.member) return plan;
  plan.first = run_of(0, p[0]);
  plan.second = runs_.end();
  if constexpr (D == 2) {
    plan.second = run_of(1, p[1]);
    if (plan.second == plan.first) plan.second = runs_.end();
  }
  const std::size_t splits =
      (plan.first != runs_.end() ? 1u : 0u) + (plan.second != runs_.end() ? 1u : 0u);
  plan.added = splits > 0 ? 2 * splits + 1 : (place_needs_node(p) ? 1 : 0);
  return plan;
}

template <std::size_t D>
std::size_t StridedRuns<D>::most_added_by_insert(const Point& p) const noexcept {
  return plan(p).added;
}

template <std::size_t D>
bool StridedRuns<D>::insert(const Point& p) {
  // Every node the change may take is made first: a failed allocation changes nothing.
  Nodes nodes;
  nodes.make(plan(p).added);
  return insert(p, nodes);
}

template <std::size_t D>
bool StridedRuns<D>::insert(const Point& p, Nodes& nodes) noexcept {
  const Plan plan = this->plan(p);
  if (plan.member) return false;
  if (plan.first != runs_.end()) split_around(runs_.find(plan.first->first), p, nodes);
  if (plan.second != runs_.end()) split_around(runs_.find(plan.second->first), p, nodes);
  place(p, nodes);
  ++count_;
  return true;
}

template <std::size_t D>
bool StridedRuns<D>::erase(std::uint64_t first) {
  Nodes nodes;
  nodes.make(most_added_by_erase(first));
  return erase(first, nodes);
}

// The run keeps its nodes for the members below the point, or when there are none, for those
// above it (re-keyed); only members on both sides take a node, for those above.
template <std::size_t D>
bool StridedRuns<D>::erase(std::uint64_t first, Nodes& nodes) noexcept {
  const auto it = run_of(0, first);
  if (it == runs_.end()) return false;
  const Run r = it->second;
  std::uint64_t i = 0;
  if (r.count > 1) {
    if ((first - r.lo[0]) % r.step[0] != 0) return false;
    i = (first - r.lo[0]) / r.step[0];
  } else if (first != r.lo[0]) {
    return false;
  }
  if (r.count == 1) {
    drop_run(it);
  } else if (i == 0) {
    replace_run(it, r.slice(1, r.count));
  } else {
    it->second = r.slice(0, i);
    if (i + 1 < r.count) add_run(r.slice(i + 1, r.count), nodes);
  }
  --count_;
  return true;
}

template <std::size_t D>
std::size_t StridedRuns<D>::most_added_by_erase(std::uint64_t first) const noexcept {
  const auto it = run_of(0, first);
  if (it == runs_.end()) return 0;
  const Run& r = it->second;
  return first > r.lo[0] && first < r.hi(0) && (first - r.lo[0]) % r.step[0] == 0 ? 1 : 0;
}

template <std::size_t D>
void StridedRuns<D>::forget_through(std::uint64_t last) noexcept {
  while (!runs_.empty()) {
    const auto it = runs_.begin();
    const Run r = it->second;
    if (r.lo[0] > last) return;
    if (r.hi(0) <= last) {
      count_ -= r.count;
      drop_run(it);
      continue;
    }
    // The run reaches past `last`: what is left of it is re-keyed in place, which takes no node.
    const std::uint64_t gone = r.below(0, last + 1);
    count_ -= gone;
    replace_run(it, r.slice(gone, r.count));
    return;
  }
}

template class StridedRuns<1>;
template class StridedRuns<2>;

}  // namespace qorv
