// IdRanges and IdRangeMap: compact records of ids that are no longer live but must still be
// recognised (operation and frame ids that a session has used up).
//
// `IdRanges` is a set of 64-bit ids kept as sorted, disjoint, non-adjacent closed ranges
// [lo, hi]: inserting an id next to a range extends it, and joins two ranges when it fills the gap
// between them. Ids handed out in rising order therefore cost one range however many there are.
// `IdRangeMap` maps ids to ids the same way: a range [lo, hi] maps each key k to
// `value_lo + (k - lo)`, so pairs that rise in step (operation n on frame n + c) cost one range.
//
// Lookups, inserts and erases are O(log n) in the number of ranges. An insert or erase takes at
// most one new node, made before anything changes, so a failed allocation leaves the set or map as
// it was; an owner that changes several sets as one step makes the nodes of `IdRanges` first
// (`Nodes`) and commits with the forms given them, which cannot fail. Plain values without
// locking: the owner serialises access (any thread, one at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "core/map_nodes.hpp"

namespace qorv {

class IdRanges {
 public:
  // Nodes for ranges, made ahead of the changes that take them.
  using Nodes = MapNodes<std::map<std::uint64_t, std::uint64_t>>;

  // Adds `id`; false (and no change) when it is already present. A failed allocation leaves the
  // set as it was.
  bool insert(std::uint64_t id);
  // The same, taking the node it may need from `nodes`, which holds at least
  // `most_added_by_insert(id)`: cannot fail.
  bool insert(std::uint64_t id, Nodes& nodes) noexcept;
  // The ranges inserting `id` would add now: 1 when it touches no range, else 0.
  std::size_t most_added_by_insert(std::uint64_t id) const noexcept;
  // Removes `id` (splitting its range when needed); false when it was not present. Allocates only
  // to split a range, and a failed allocation leaves the set as it was.
  bool erase(std::uint64_t id);
  // The same, taking the node it may need from `nodes`, which holds at least
  // `most_added_by_erase(id)`: cannot fail.
  bool erase(std::uint64_t id, Nodes& nodes) noexcept;
  // The ranges erasing `id` would add now: 1 when it lies inside a range (a split), else 0.
  std::size_t most_added_by_erase(std::uint64_t id) const noexcept;
  bool contains(std::uint64_t id) const;
  // Drops every id up to `last`; takes no memory.
  void forget_through(std::uint64_t last) noexcept;
  // The lowest id from `from` up to `max` that is not in the set; none when every one of them is.
  std::optional<std::uint64_t> first_absent_from(std::uint64_t from, std::uint64_t max) const;
  // The number of ranges (the memory the set holds).
  std::size_t range_count() const noexcept { return ranges_.size(); }
  // The number of ids in the set.
  std::uint64_t size() const noexcept { return count_; }
  bool empty() const noexcept { return ranges_.empty(); }

  // The ranges, ascending: lo -> hi.
  const std::map<std::uint64_t, std::uint64_t>& ranges() const noexcept { return ranges_; }

  friend bool operator==(const IdRanges&, const IdRanges&) = default;

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;
  std::uint64_t count_ = 0;
};

class IdRangeMap {
 public:
  struct Range {
    std::uint64_t hi = 0;
    std::uint64_t value_lo = 0;
    friend bool operator==(const Range&, const Range&) = default;
  };

  // Maps `key` to `value`; false (and no change) when the key is already mapped. A failed
  // allocation leaves the map as it was.
  bool insert(std::uint64_t key, std::uint64_t value);
  // Removes the key; false when it was not mapped. Allocates only to split a range, and a failed
  // allocation leaves the map as it was.
  bool erase(std::uint64_t key);
  std::optional<std::uint64_t> find(std::uint64_t key) const;
  bool contains(std::uint64_t key) const { return find(key).has_value(); }
  std::size_t range_count() const noexcept { return ranges_.size(); }
  bool empty() const noexcept { return ranges_.empty(); }

  // The ranges, ascending: lo -> {hi, value of lo}.
  const std::map<std::uint64_t, Range>& ranges() const noexcept { return ranges_; }

  friend bool operator==(const IdRangeMap&, const IdRangeMap&) = default;

 private:
  // lo -> {hi, value of lo}
  std::map<std::uint64_t, Range> ranges_;
};

}  // namespace qorv
