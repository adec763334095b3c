// The operation <-> frame index: two sorted arrays kept in step.
#include "runtime/operation_frame_index.hpp"

#include <algorithm>
#include <iterator>

namespace qorv::runtime {

namespace {

// Arrays at most this large keep their memory when they shrink: a session's usual working size.
constexpr std::size_t kKeptCapacity = 64;

// Both arrays' entries carry both ids; each array is sorted by one of them.
constexpr auto kByOperation = [](const auto& entry) { return entry.operation_id; };
constexpr auto kByFrame = [](const auto& entry) { return entry.frame_id; };

template <class V, class Key, class Proj>
auto lower(V& v, Key key, Proj proj) {
  return std::lower_bound(v.begin(), v.end(), key,
                          [&](const auto& entry, Key k) { return proj(entry) < k; });
}

// Room for one more entry, doubling as push_back would: reserving just one more would reallocate
// and copy the whole array on every insert once it is full.
template <class V>
void make_room(V& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(4, v.capacity() * 2));
}

}  // namespace

bool OperationFrameIndex::bind(std::uint64_t operation_id, std::uint32_t frame_id) {
  const auto op_at = lower(by_operation_, operation_id, kByOperation);
  if (op_at != by_operation_.end() && op_at->operation_id == operation_id) return false;
  const auto frame_at = lower(by_frame_, frame_id, kByFrame);
  if (frame_at != by_frame_.end() && frame_at->frame_id == frame_id) return false;
  // Both arrays grow first, so neither insert below can throw and leave them out of step.
  const auto op_pos = std::distance(by_operation_.begin(), op_at);
  const auto frame_pos = std::distance(by_frame_.begin(), frame_at);
  make_room(by_operation_);
  make_room(by_frame_);
  by_operation_.insert(by_operation_.begin() + op_pos, Binding{operation_id, frame_id});
  by_frame_.insert(by_frame_.begin() + frame_pos, ByFrame{frame_id, operation_id});
  return true;
}

std::optional<std::uint32_t> OperationFrameIndex::frame_of(std::uint64_t operation_id) const {
  const auto at = lower(by_operation_, operation_id, kByOperation);
  if (at == by_operation_.end() || at->operation_id != operation_id) return std::nullopt;
  return at->frame_id;
}

std::optional<std::uint64_t> OperationFrameIndex::operation_of(std::uint32_t frame_id) const {
  const auto at = lower(by_frame_, frame_id, kByFrame);
  if (at == by_frame_.end() || at->frame_id != frame_id) return std::nullopt;
  return at->operation_id;
}

std::optional<std::uint32_t> OperationFrameIndex::unbind_operation(std::uint64_t operation_id) {
  const auto op_at = lower(by_operation_, operation_id, kByOperation);
  if (op_at == by_operation_.end() || op_at->operation_id != operation_id) return std::nullopt;
  const std::uint32_t frame_id = op_at->frame_id;
  const auto frame_at = lower(by_frame_, frame_id, kByFrame);
  erase_at(static_cast<std::size_t>(op_at - by_operation_.begin()),
           static_cast<std::size_t>(frame_at - by_frame_.begin()));
  return frame_id;
}

std::optional<std::uint64_t> OperationFrameIndex::unbind_frame(std::uint32_t frame_id) {
  const auto frame_at = lower(by_frame_, frame_id, kByFrame);
  if (frame_at == by_frame_.end() || frame_at->frame_id != frame_id) return std::nullopt;
  const std::uint64_t operation_id = frame_at->operation_id;
  const auto op_at = lower(by_operation_, operation_id, kByOperation);
  erase_at(static_cast<std::size_t>(op_at - by_operation_.begin()),
           static_cast<std::size_t>(frame_at - by_frame_.begin()));
  return operation_id;
}

void OperationFrameIndex::erase_at(std::size_t by_operation, std::size_t by_frame) {
  by_operation_.erase(by_operation_.begin() + static_cast<std::ptrdiff_t>(by_operation));
  by_frame_.erase(by_frame_.begin() + static_cast<std::ptrdiff_t>(by_frame));
  // Memory follows the live bindings: once a burst is over, a large array that is three quarters
  // empty gives its spare room back.
  if (by_operation_.capacity() > kKeptCapacity &&
      by_operation_.size() * 4 <= by_operation_.capacity()) {
    by_operation_.shrink_to_fit();
    by_frame_.shrink_to_fit();
  }
}

}  // namespace qorv::runtime
