#include "core/id_ranges.hpp"

#include <iterator>
#include <limits>

namespace qorv {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t range_hi(std::uint64_t hi) noexcept { return hi; }
constexpr std::uint64_t range_hi(const IdRangeMap::Range& r) noexcept { return r.hi; }

// The range holding `id`, or end().
template <class Map>
auto range_of(Map& ranges, std::uint64_t id) {
  auto it = ranges.upper_bound(id);
  if (it == ranges.begin()) return ranges.end();
  --it;
  return id <= range_hi(it->second) ? it : ranges.end();
}
}  // namespace

// ---- IdRanges ----

bool IdRanges::contains(std::uint64_t id) const { return range_of(ranges_, id) != ranges_.end(); }

std::size_t IdRanges::most_added_by_insert(std::uint64_t id) const noexcept {
  const auto next = ranges_.upper_bound(id);
  if (next != ranges_.begin()) {
    const std::uint64_t below_hi = std::prev(next)->second;
    if (id <= below_hi || below_hi + 1 == id) return 0;  // present, or extends the range below
  }
  if (next != ranges_.end() && id != kMax && next->first == id + 1) return 0;  // starts the next
  return 1;
}

bool IdRanges::insert(std::uint64_t id) {
  Nodes nodes;
  nodes.make(most_added_by_insert(id));
  return insert(id, nodes);
}

bool IdRanges::insert(std::uint64_t id, Nodes& nodes) noexcept {
  auto next = ranges_.upper_bound(id);  // first range starting after id
  if (next != ranges_.begin()) {
    auto prev = std::prev(next);
    if (id <= prev->second) return false;
    if (prev->second + 1 == id) {
      // Extends the range below; joins the one above when the gap was exactly this id.
      if (next != ranges_.end() && id != kMax && next->first == id + 1) {
        prev->second = next->second;
        ranges_.erase(next);
      } else {
        prev->second = id;
      }
      ++count_;
      return true;
    }
  }
  if (next != ranges_.end() && id != kMax && next->first == id + 1) {
    // The range above now starts at `id`: its node is re-keyed, not made anew.
    auto node = ranges_.extract(next);
    node.key() = id;
    ranges_.insert(std::move(node));
    ++count_;
    return true;
  }
  auto node = nodes.take();
  node.key() = id;
  node.mapped() = id;
  ranges_.insert(next, std::move(node));
  ++count_;
  return true;
}

std::size_t IdRanges::most_added_by_erase(std::uint64_t id) const noexcept {
  const auto it = range_of(ranges_, id);
  return it != ranges_.end() && it->first < id && id < it->second ? 1 : 0;
}

bool IdRanges::erase(std::uint64_t id) {
  Nodes nodes;
  nodes.make(most_added_by_erase(id));
  return erase(id, nodes);
}

// Only a split needs a new node, for the ids above `id`; the range keeps its own for those below.
bool IdRanges::erase(std::uint64_t id, Nodes& nodes) noexcept {
  auto it = range_of(ranges_, id);
  if (it == ranges_.end()) return false;
  const std::uint64_t lo = it->first;
  const std::uint64_t hi = it->second;
  if (lo < id && id < hi) {
    auto node = nodes.take();
    node.key() = id + 1;
    node.mapped() = hi;
    ranges_.insert(std::next(it), std::move(node));
    it->second = id - 1;
  } else if (lo < id) {
    it->second = id - 1;
  } else if (id < hi) {
    auto node = ranges_.extract(it);
    node.key() = id + 1;
    ranges_.insert(std::move(node));
  } else {
    ranges_.erase(it);
  }
  --count_;
  return true;
}

void IdRanges::forget_through(std::uint64_t last) noexcept {
  while (!ranges_.empty()) {
    const auto it = ranges_.begin();
    const auto [lo, hi] = *it;
    if (lo > last) return;
    if (hi <= last) {
      count_ -= hi - lo + 1;
      ranges_.erase(it);
      continue;
    }
    count_ -= last - lo + 1;
    auto node = ranges_.extract(it);
    node.key() = last + 1;
    ranges_.insert(std::move(node));
    return;
  }
}

std::optional<std::uint64_t> IdRanges::first_absent_from(std::uint64_t from,
                                                         std::uint64_t max) const {
  if (from > max) return std::nullopt;
  auto it = range_of(ranges_, from);
  if (it == ranges_.end()) return from;
  // Ranges never touch, so the id after a range's last one is absent, unless the range reaches
  // `max`.
  if (it->second >= max) return std::nullopt;
  return it->second + 1;
}

// ---- IdRangeMap ----

std::optional<std::uint64_t> IdRangeMap::find(std::uint64_t key) const {
  auto it = range_of(ranges_, key);
  if (it == ranges_.end()) return std::nullopt;
  return it->second.value_lo + (key - it->first);
}

bool IdRangeMap::insert(std::uint64_t key, std::uint64_t value) {
  auto next = ranges_.upper_bound(key);
  // Whether the range above starts at key + 1 with the value right after `value`.
  const bool joins_next = next != ranges_.end() && key != kMax && next->first == key + 1 &&
                          value != kMax && next->second.value_lo == value + 1;
  if (next != ranges_.begin()) {
    auto prev = std::prev(next);
    if (key <= prev->second.hi) return false;
    const std::uint64_t prev_value_hi = prev->second.value_lo + (prev->second.hi - prev->first);
    if (prev->second.hi + 1 == key && prev_value_hi != kMax && prev_value_hi + 1 == value) {
      if (joins_next) {
        prev->second.hi = next->second.hi;
        ranges_.erase(next);
      } else {
        prev->second.hi = key;
      }
      return true;
    }
  }
  if (joins_next) {
    // Re-keyed in place, as for IdRanges.
    auto node = ranges_.extract(next);
    node.key() = key;
    node.mapped().value_lo = value;
    ranges_.insert(std::move(node));
    return true;
  }
  ranges_.emplace_hint(next, key, Range{key, value});
  return true;
}

bool IdRangeMap::erase(std::uint64_t key) {
  auto it = range_of(ranges_, key);
  if (it == ranges_.end()) return false;
  const std::uint64_t lo = it->first;
  const Range r = it->second;
  const Range above{r.hi, r.value_lo + (key + 1 - lo)};
  // As for IdRanges: only a split allocates, before anything changes.
  if (lo < key && key < r.hi) {
    ranges_.emplace_hint(std::next(it), key + 1, above);
    it->second.hi = key - 1;
  } else if (lo < key) {
    it->second.hi = key - 1;
  } else if (key < r.hi) {
    auto node = ranges_.extract(it);
    node.key() = key + 1;
    node.mapped() = above;
    ranges_.insert(std::move(node));
  } else {
    ranges_.erase(it);
  }
  return true;
}

}  // namespace qorv
