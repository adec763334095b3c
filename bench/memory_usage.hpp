// Heap and resident memory of this process, for the memory benchmarks.
//
// Heap bytes are malloc's in-use bytes from mallinfo2, which reports on the main arena only: a
// benchmark that includes this header keeps every thread allocating there (M_ARENA_MAX 1).
// Blocks too large for the arena are mapped on their own; they count only when asked for, since
// the idle figures compare small allocations and the trickle figures the large reservations.
// Resident bytes come from /proc/self/statm and count only touched pages.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace qorv::bench {

// mallinfo2 reports on the main arena only: keep the worker threads' allocations there too.
[[maybe_unused]] inline const int one_arena = mallopt(M_ARENA_MAX, 1);

struct Usage {
  double heap = 0;
  double resident = 0;
};

enum class LargeBlocks { Left, Counted };

// Lets the connections' last packets and timers settle for `settle`, then looks.
inline Usage memory_usage(std::chrono::milliseconds settle, LargeBlocks large) {
  std::this_thread::sleep_for(settle);
  Usage u;
  const struct mallinfo2 info = mallinfo2();
  u.heap = static_cast<double>(info.uordblks) +
           (large == LargeBlocks::Counted ? static_cast<double>(info.hblkhd) : 0.0);
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  u.resident = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
  return u;
}

}  // namespace qorv::bench
