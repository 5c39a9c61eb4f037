#pragma once
// Clocks. Code with timeouts takes a Clocks so tests can run minutes in milliseconds.
#include <cstdint>
#include <ctime>
#include <functional>

namespace tov {

// Wall-clock reading since the Unix epoch; a clock before the epoch reads 0/0.
struct WallTime {
  uint64_t seconds = 0;
  uint32_t nanos = 0;
};

WallTime wall_now();
// Whole milliseconds since the epoch; saturates at the largest value.
uint64_t unix_time_ms_from(WallTime t);
uint64_t unix_time_ms();
// Milliseconds since the epoch with the sub-millisecond part as a fraction.
double unix_ms_fractional_from(WallTime t);

// Milliseconds since the first call in this process (CLOCK_MONOTONIC).
uint64_t monotonic_ms();

struct Clocks {
  std::function<uint64_t()> monotonic_ms;
  std::function<WallTime()> wall;
  std::function<void(uint64_t ms)> sleep_ms;
  static Clocks real();
};

}  // namespace tov
