// The table of steps that promise to change nothing when an allocation is refused. Each row builds
// a fresh starting state, takes a snapshot of everything the step may touch (indexes and counts
// included), and runs the step with the n-th allocation refused, n = 0, 1, ... until a run refuses
// nothing: every run that was refused must have thrown std::bad_alloc and left a snapshot equal to
// the first. The run that went through is then checked by the row's own `after`, so a row also
// shows that its step did something.
//
// The rows live beside the code they exercise (one file per layer); `refusal_table_test.cpp` runs
// them all as one parameterised test.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ffi_faults/failing_allocator.hpp"

namespace qorv::test {

struct RefusalRow {
  std::string name;  // letters, digits and underscores: it names the test
  std::function<void()> run;
};

// gtest names a failed row by this.
inline void PrintTo(const RefusalRow& row, std::ostream* out) { *out << row.name; }

// The rows of each layer, each defined in its own file.
std::vector<RefusalRow> core_refusal_rows();
std::vector<RefusalRow> runtime_refusal_rows();
std::vector<RefusalRow> server_refusal_rows();

// A step is tried with at most this many allocations let through before the refusal.
inline constexpr std::size_t kMostAllocationsPerStep = 2000;

struct NoAfterCheck {
  template <class State>
  void operator()(State&) const {}
};

// `start()` returns the starting state (a prvalue: the state need not be movable), `step(state)`
// runs the step, `snapshot(state)` returns a value that compares with == and prints with << (a
// string is simplest), and `after(state)` checks the state the step left when nothing was refused.
template <class Start, class Step, class Snapshot, class After = NoAfterCheck>
RefusalRow refusal_row(std::string name, Start start, Step step, Snapshot snapshot,
                       After after = {}) {
  return RefusalRow{std::move(name), [start, step, snapshot, after] {
                      for (std::size_t allowed = 0; allowed < kMostAllocationsPerStep; ++allowed) {
                        auto state = start();
                        const auto before = snapshot(state);
                        bool threw = false;
                        bool refused = false;
                        {
                          FailingAllocations armed(allowed);
                          try {
                            step(state);
                          } catch (const std::bad_alloc&) {
                            threw = true;
                          }
                          refused = armed.refused();
                        }
                        if (!refused) {
                          EXPECT_FALSE(threw) << "the step threw with nothing refused";
                          after(state);
                          return;
                        }
                        EXPECT_TRUE(threw)
                            << "allocation " << allowed << " was refused and the step did not say so";
                        EXPECT_EQ(snapshot(state), before) << "allocation " << allowed;
                        if (::testing::Test::HasFailure()) return;
                      }
                      ADD_FAILURE() << "the step never ran through";
                    }};
}

}  // namespace qorv::test
