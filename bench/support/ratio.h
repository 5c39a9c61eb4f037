#pragma once
// The one way every benchmark reports: project time over reference time
// (lower is better), the reference's name, and the goal beside it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

namespace bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

inline double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs project and reference `rounds` times each, alternating which goes
// first, so neither gets a quieter machine; answers the median time of each.
inline std::pair<double, double> alternate(int rounds, const std::function<void()>& project,
                                           const std::function<void()>& reference) {
  std::vector<double> p, r;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      p.push_back(seconds_of(project));
      r.push_back(seconds_of(reference));
    } else {
      r.push_back(seconds_of(reference));
      p.push_back(seconds_of(project));
    }
  }
  return {median(p), median(r)};
}

// "  ratio 1.023 = project time / time of <reference> (lower is better; goal <= 1.05: met)"
inline void print_ratio(double project_time, double reference_time, const char* reference, double goal) {
  const double ratio = reference_time > 0 ? project_time / reference_time : 0;
  std::printf("  ratio %.3f = project time / time of %s (lower is better; goal <= %.2f: %s)\n", ratio, reference, goal,
              ratio <= goal ? "met" : "missed");
}

// The same line when the goal is not a bound on the ratio itself (a share of
// one core, a growth): the goal is stated in words.
inline void print_ratio(double project_time, double reference_time, const char* reference, const char* goal) {
  const double ratio = reference_time > 0 ? project_time / reference_time : 0;
  std::printf("  ratio %.3f = project time / time of %s (lower is better; goal: %s)\n", ratio, reference, goal);
}

}  // namespace bench
