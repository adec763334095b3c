// Time limits for tests that must hold on a slow build and a busy machine. A test's watchdogs
// and the time-outs it gives the code under test only catch hangs and spurious expiries; they are
// multiplied by `time_scale()` so that a sanitizer build, or a machine whose cores are all taken
// by other work, does not turn a slow run into a failure. Nothing here makes a test check speed:
// speed goals are measured by the benchmarks.
//
// The scale is the product of
//  - the build's slowdown: 3 under ThreadSanitizer, 2 under AddressSanitizer, else 1;
//  - the machine's load when the test program starts: the one-minute load average per core,
//    rounded up, between 1 and 4;
//  - the environment variable QORV_TEST_TIME_SCALE (a whole number from 1 to 100), for machines
//    slower still.
// It is worked out once per process; callable from any thread.
#pragma once

#include <chrono>

namespace qorv::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kBuildSlowdown = 3;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kBuildSlowdown = 2;
#else
inline constexpr int kBuildSlowdown = 1;
#endif

// The machine's share: load average per core, rounded up, clamped to [1, 4].
int load_slowdown();

// kBuildSlowdown * load_slowdown() * QORV_TEST_TIME_SCALE.
int time_scale();

// `d` stretched by time_scale().
template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> d) {
  return d * time_scale();
}

}  // namespace qorv::test
