// MapNodes<Map>: nodes of a std::map with an integer key, made ahead of a change so that the
// change itself cannot fail.
//
// A change that must leave its container as it was when memory runs out makes every node it may
// need first (`make`, which allocates and may throw, before anything changes), then takes them
// one by one (`take`, which does not allocate) and splices them in. Nodes that are not taken are
// freed with the holder. A plain value; the owner serialises access.
#pragma once

#include <cstddef>
#include <iterator>
#include <map>

namespace qorv {

template <class Map>
class MapNodes {
 public:
  using Node = typename Map::node_type;

  // Makes `k` more nodes.
  void make(std::size_t k) {
    for (; k > 0; --k) {
      const auto key =
          nodes_.empty() ? typename Map::key_type{} : std::prev(nodes_.end())->first + 1;
      nodes_.emplace_hint(nodes_.end(), key, typename Map::mapped_type{});
    }
  }
  // The nodes at hand.
  std::size_t size() const noexcept { return nodes_.size(); }
  // One made node, key and value to be set by the taker. A caller that made too few gets one made
  // here, which may only fail by ending the program: every caller counts what it takes first.
  Node take() noexcept {
    if (nodes_.empty()) make(1);
    return nodes_.extract(nodes_.begin());
  }

 private:
  Map nodes_;
};

}  // namespace qorv
