/*
 * Time helpers built on clock_gettime: wall time split into seconds and nanoseconds, its
 * conversion to Unix milliseconds, and a monotonic millisecond count. Clocks::real bundles the
 * monotonic count, wall time and a sleeping callback into one Clocks value.
 */
#include "base/clock.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

namespace tov {

WallTime wall_now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // A time before 1970 gives a default WallTime instead of a wrapped unsigned value.
  if (ts.tv_sec < 0) return {};
  return WallTime{static_cast<uint64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

uint64_t unix_time_ms_from(WallTime t) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  // Returns the largest value instead of wrapping when seconds * 1000 plus the whole milliseconds
  // would overflow.
  if (t.seconds > (max - t.nanos / 1'000'000) / 1000) return max;
  return t.seconds * 1000 + t.nanos / 1'000'000;
}

uint64_t unix_time_ms() { return unix_time_ms_from(wall_now()); }

double unix_ms_fractional_from(WallTime t) {
  return (static_cast<double>(t.nanos) / 1e9 + static_cast<double>(t.seconds)) * 1000.0;
}

uint64_t monotonic_ms() {
  // start is taken on the first call, so the count runs from then and the first call returns 0.
  static const timespec start = [] {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
  }();
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The 128-bit product keeps the nanosecond count from overflowing.
  __int128 ns = (static_cast<__int128>(now.tv_sec) - start.tv_sec) * 1'000'000'000 + (now.tv_nsec - start.tv_nsec);
  if (ns < 0) return 0;
  __int128 ms = ns / 1'000'000;
  if (ms > static_cast<__int128>(std::numeric_limits<uint64_t>::max())) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

Clocks Clocks::real() {
  return Clocks{
      [] { return tov::monotonic_ms(); },
      [] { return wall_now(); },
      [](uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
  };
}

}  // namespace tov
