/*
 * Works out the test time multiplier once per process through function-local statics. It
 * multiplies the build constant, the load read from /proc/loadavg and an environment variable.
 */
#include "support/time_scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qorv::test {
namespace {

int compute_load_slowdown() {
  double load = 0;
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return 1;
  const bool read = std::fscanf(f, "%lf", &load) == 1;
  std::fclose(f);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // An unreadable file, a failed parse, or a zero or NaN load all count as an idle machine.
  if (!read || !(load > 0)) return 1;
  // A load of 9.5 on 4 cores gives ceil(2.375) = 3; a load of 40 on 4 cores gives 10, clamped to
  // 4.
  return std::clamp(static_cast<int>(std::ceil(load / cores)), 1, 4);
}

int environment_scale() {
  const char* text = std::getenv("QORV_TEST_TIME_SCALE");
  if (text == nullptr || *text == '\0') return 1;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Trailing text such as "5s", and values outside 1 to 100, are refused with a message and count
  // as 1.
  if (*end != '\0' || value < 1 || value > 100) {
    std::fprintf(stderr, "QORV_TEST_TIME_SCALE=%s ignored: not a whole number from 1 to 100\n",
                 text);
    return 1;
  }
  return static_cast<int>(value);
}

}  // namespace

int load_slowdown() {
  static const int slowdown = compute_load_slowdown();
  return slowdown;
}

int time_scale() {
  static const int scale = kBuildSlowdown * load_slowdown() * environment_scale();
  return scale;
}

}  // namespace qorv::test
