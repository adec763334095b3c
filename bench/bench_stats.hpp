// Figures the round-trip benchmarks report: the process's CPU time, its context switches and
// latency percentiles.
// Plain functions; call them from the benchmark's own thread.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <vector>

namespace qorv::bench {

// CPU time of the whole process (every thread, user and system) in microseconds.
inline double process_cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) {
    return 1e6 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec);
  };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Context switches of the whole process so far (every thread, voluntary and involuntary).
inline double process_context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_nvcsw) + static_cast<double>(u.ru_nivcsw);
}

// Sorts `samples` and reports their median and 99th percentile as p50_us and p99_us.
inline void percentiles(benchmark::State& state, std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}

}  // namespace qorv::bench
