#include "runtime/async/ring.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace qorv::runtime::async::detail {
namespace {

// Counts live instances, so a test sees every item destroyed exactly once.
struct Tracked {
  static inline int live = 0;
  std::unique_ptr<int> value;
  explicit Tracked(int v) : value(std::make_unique<int>(v)) { ++live; }
  Tracked(Tracked&& other) noexcept : value(std::move(other.value)) { ++live; }
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() { --live; }
};

// Checks `ring` against `model` through front() and every index.
void expect_same(Ring<Tracked>& ring, const std::deque<int>& model) {
  ASSERT_EQ(ring.size(), model.size());
  ASSERT_EQ(ring.empty(), model.empty());
  for (std::size_t i = 0; i < model.size(); ++i) {
    ASSERT_NE(ring[i].value, nullptr) << "index " << i;
    EXPECT_EQ(*ring[i].value, model[i]) << "index " << i;
  }
  if (!model.empty()) {
    EXPECT_EQ(*ring.front().value, model.front());
  }
}

// Scripts of pushes (+n: push n items) and pops (-n: pop n items) that take the ring through
// growth while its front is not at the start of its slots, wrap-around without growth, emptying
// and refilling, and long steady runs of one in, one out.
TEST(RingTest, KeepsFirstInFirstOutOrderThroughGrowthAndWrapAround) {
  const std::vector<std::vector<int>> scripts = {
      {+1, -1, +1, -1, +1},
      {+3, -2, +6, -5, +9, -11},
      {+4, -3, +3, -2, +5, -1, +20, -26},
      {+1, -1, +2, -1, +1, -2, +7, -3, +3, -3, +1},
      {+64, -63, +64, -60, +200, -205},
  };
  for (std::size_t s = 0; s < scripts.size(); ++s) {
    SCOPED_TRACE("script " + std::to_string(s));
    {
      Ring<Tracked> ring;
      std::deque<int> model;
      int next = 0;
      for (const int step : scripts[s]) {
        for (int i = 0; i < step; ++i) {
          ring.push_back(Tracked(next));
          model.push_back(next++);
        }
        for (int i = 0; i > step; --i) {
          ring.pop_front();
          model.pop_front();
        }
        expect_same(ring, model);
        EXPECT_EQ(Tracked::live, static_cast<int>(model.size()));
      }
    }
    EXPECT_EQ(Tracked::live, 0) << "items left in the ring are destroyed with it";
  }
}

TEST(RingTest, SwapAndMoveHandOverItemsAndLeaveTheSourceEmpty) {
  {
    Ring<Tracked> a;
    Ring<Tracked> b;
    // `a` wrapped (front in the middle of its slots), `b` empty.
    for (int i = 0; i < 4; ++i) a.push_back(Tracked(i));
    a.pop_front();
    a.pop_front();
    a.push_back(Tracked(4));
    a.swap(b);
    expect_same(a, {});
    expect_same(b, {2, 3, 4});

    Ring<Tracked> c(std::move(b));
    expect_same(b, {});
    expect_same(c, {2, 3, 4});
    // The moved-from ring is usable again.
    b.push_back(Tracked(9));
    expect_same(b, {9});

    c = std::move(b);  // c's items are destroyed
    expect_same(c, {9});
    expect_same(b, {});
    EXPECT_EQ(Tracked::live, 1);
    c.push_back(Tracked(10));
    c.pop_front();
    expect_same(c, {10});
  }
  EXPECT_EQ(Tracked::live, 0);
}

}  // namespace
}  // namespace qorv::runtime::async::detail
