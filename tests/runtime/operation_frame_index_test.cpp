#include "runtime/operation_frame_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <vector>

namespace qorv::runtime {
namespace {

using Binding = OperationFrameIndex::Binding;
constexpr std::uint64_t kMaxOp = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxFrame = std::numeric_limits<std::uint32_t>::max();

// The index against a pair of ordered maps doing the same by hand, on a long random run of binds
// and unbinds by either id over a small id space (so that lookups hit and miss, and duplicates of
// either id come up often), with the extreme ids in the mix.
TEST(OperationFrameIndexTest, AgreesWithTwinMapsOverARandomRun) {
  OperationFrameIndex index;
  std::map<std::uint64_t, std::uint32_t> by_op;
  std::map<std::uint32_t, std::uint64_t> by_frame;
  std::mt19937_64 rng(7);
  const auto op_id = [&] {
    const std::uint64_t r = rng() % 40;
    return r == 0 ? kMaxOp : r == 1 ? std::uint64_t{kMaxFrame} + 1 : r;
  };
  const auto frame_id = [&] {
    const std::uint32_t r = static_cast<std::uint32_t>(rng() % 40);
    return r == 0 ? kMaxFrame : r;
  };
  for (int step = 0; step < 20000; ++step) {
    const std::uint64_t op = op_id();
    const std::uint32_t frame = frame_id();
    switch (rng() % 3) {
      case 0: {
        const bool free = !by_op.contains(op) && !by_frame.contains(frame);
        ASSERT_EQ(index.bind(op, frame), free) << "step " << step;
        if (free) {
          by_op[op] = frame;
          by_frame[frame] = op;
        }
        break;
      }
      case 1: {
        std::optional<std::uint32_t> want;
        if (auto it = by_op.find(op); it != by_op.end()) {
          want = it->second;
          by_frame.erase(it->second);
          by_op.erase(it);
        }
        ASSERT_EQ(index.unbind_operation(op), want) << "step " << step;
        break;
      }
      default: {
        std::optional<std::uint64_t> want;
        if (auto it = by_frame.find(frame); it != by_frame.end()) {
          want = it->second;
          by_op.erase(it->second);
          by_frame.erase(it);
        }
        ASSERT_EQ(index.unbind_frame(frame), want) << "step " << step;
        break;
      }
    }
    ASSERT_EQ(index.size(), by_op.size());
    const auto probe_op = op_id();
    const auto probe_frame = frame_id();
    const auto op_it = by_op.find(probe_op);
    const auto frame_it = by_frame.find(probe_frame);
    ASSERT_EQ(index.frame_of(probe_op),
              op_it == by_op.end() ? std::nullopt : std::optional<std::uint32_t>(op_it->second));
    ASSERT_EQ(
        index.operation_of(probe_frame),
        frame_it == by_frame.end() ? std::nullopt : std::optional<std::uint64_t>(frame_it->second));
  }
  std::vector<Binding> want;
  for (const auto& [op, frame] : by_op) want.push_back({op, frame});
  EXPECT_EQ(std::vector<Binding>(index.bindings().begin(), index.bindings().end()), want);
}

// A refused bind leaves both directions as they were: neither the operation of a bound frame nor
// the frame of a bound operation is replaced.
TEST(OperationFrameIndexTest, RefusedBindChangesNothing) {
  OperationFrameIndex index;
  ASSERT_TRUE(index.bind(5, 9));
  const OperationFrameIndex before = index;
  struct Case {
    std::uint64_t op;
    std::uint32_t frame;
  };
  for (const Case c : {Case{5, 10}, Case{6, 9}, Case{5, 9}}) {
    EXPECT_FALSE(index.bind(c.op, c.frame)) << c.op << "/" << c.frame;
    EXPECT_EQ(index, before);
    EXPECT_EQ(index.frame_of(5), std::optional<std::uint32_t>(9));
    EXPECT_EQ(index.operation_of(9), std::optional<std::uint64_t>(5));
    EXPECT_FALSE(index.contains_operation(6));
    EXPECT_FALSE(index.contains_frame(10));
  }
}

// Memory follows the live bindings: after a burst of many live operations has ended, the index
// no longer holds room for the burst.
TEST(OperationFrameIndexTest, GivesMemoryBackAfterABurst) {
  OperationFrameIndex index;
  constexpr std::uint32_t kBurst = 2000;
  // Operation ids falling while frame ids rise: every insert lands at the front of one array.
  for (std::uint32_t i = 1; i <= kBurst; ++i) ASSERT_TRUE(index.bind(kMaxOp - i, i));
  ASSERT_GE(index.capacity(), kBurst);
  for (std::uint32_t i = 1; i < kBurst; ++i) {
    ASSERT_EQ(index.unbind_frame(i), std::optional<std::uint64_t>(kMaxOp - i));
  }
  EXPECT_EQ(index.size(), 1u);
  EXPECT_LE(index.capacity(), 64u);
  EXPECT_EQ(index.operation_of(kBurst), std::optional<std::uint64_t>(kMaxOp - kBurst));
}

// Growing to many live bindings reallocates the arrays a logarithmic number of times, as a vector
// growing by push_back would: a bind must not reallocate (and copy every binding) each time the
// arrays are full.
TEST(OperationFrameIndexTest, GrowsItsArraysGeometrically) {
  OperationFrameIndex index;
  constexpr std::uint32_t kLive = 4096;
  std::size_t capacity = index.capacity();
  int growths = 0;
  for (std::uint32_t i = 1; i <= kLive; ++i) {
    ASSERT_TRUE(index.bind(i, i));
    if (index.capacity() != capacity) {
      ++growths;
      capacity = index.capacity();
    }
  }
  EXPECT_LE(growths, 16);
}

}  // namespace
}  // namespace qorv::runtime
