// OperationFrameIndex: the live operations of one session, each with the frame id of the
// FRAME_SUBMIT that opened it, looked up by either id. Both roles keep one: the client for the
// operations it submitted, the server for the ones it accepted.
//
// The index holds only live bindings (a session's in-flight limit bounds them); what is kept of an
// ended operation lives in its owner's id-range sets. The ids are chosen by the peer, so lookups
// must not degrade for any choice of them: the bindings are kept in two sorted arrays, one by
// operation id and one by frame id, searched by bisection. With the few entries a session holds
// that is a handful of compares in one or two cache lines, and no allocation once the arrays
// have grown to the session's working size.
//
// A plain value without locking: its owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qorv::runtime {

class OperationFrameIndex {
 public:
  struct Binding {
    std::uint64_t operation_id = 0;
    std::uint32_t frame_id = 0;
    friend bool operator==(const Binding&, const Binding&) = default;
  };

  // Binds `operation_id` to `frame_id`; false (and no change) when either is already bound.
  bool bind(std::uint64_t operation_id, std::uint32_t frame_id);
  // The frame of a live operation / the operation of a live frame; none when not bound.
  std::optional<std::uint32_t> frame_of(std::uint64_t operation_id) const;
  std::optional<std::uint64_t> operation_of(std::uint32_t frame_id) const;
  bool contains_operation(std::uint64_t operation_id) const {
    return frame_of(operation_id).has_value();
  }
  bool contains_frame(std::uint32_t frame_id) const { return operation_of(frame_id).has_value(); }
  // Removes the binding of `operation_id` / of `frame_id` and returns the other id of it; none
  // (and no change) when it was not bound.
  std::optional<std::uint32_t> unbind_operation(std::uint64_t operation_id);
  std::optional<std::uint64_t> unbind_frame(std::uint32_t frame_id);

  std::size_t size() const noexcept { return by_operation_.size(); }
  bool empty() const noexcept { return by_operation_.empty(); }
  // The bindings the arrays have room for (the memory the index holds).
  std::size_t capacity() const noexcept { return by_operation_.capacity(); }
  // The bindings, by ascending operation id.
  std::span<const Binding> bindings() const noexcept { return by_operation_; }

  friend bool operator==(const OperationFrameIndex& a, const OperationFrameIndex& b) {
    return a.by_operation_ == b.by_operation_;
  }

 private:
  struct ByFrame {
    std::uint32_t frame_id = 0;
    std::uint64_t operation_id = 0;
    friend bool operator==(const ByFrame&, const ByFrame&) = default;
  };
  // Erases the entries at the given positions and gives memory back once the live set has
  // shrunk well below what the arrays hold.
  void erase_at(std::size_t by_operation, std::size_t by_frame);

  std::vector<Binding> by_operation_;  // ascending operation_id
  std::vector<ByFrame> by_frame_;      // ascending frame_id
};

}  // namespace qorv::runtime
