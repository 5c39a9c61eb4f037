// The CPU an idle Voice costs: one pump pass (settings page and ready file
// read, the live part's idle steps) at the pump's 50 passes a second, against
// the bare reads of the same two files. CPU time of this thread, alternating.
// Usage: pump_bench [passes]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/fs.h"
#include "voice/runtime/runtime_pump.h"
#include "support/ratio.h"
#include "voice_runtime_support.h"

using namespace tov;

namespace {

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

template <class F>
double cpu_us_per_run(int runs, F&& f) {
  double t0 = thread_cpu_us();
  for (int i = 0; i < runs; ++i) f();
  return (thread_cpu_us() - t0) / runs;
}

}  // namespace

int main(int argc, char** argv) {
  int passes = argc > 1 ? std::max(50, std::atoi(argv[1])) : 2000;
  bench::QuietApp app;
  std::filesystem::path home;
  if (!bench::open_idle_voice(app, "pump_bench", home)) return 1;
  auto settings = home / "voice-history" / "settings.md";
  auto ready = home / "desktop" / "server-port-orbel";
  size_t sink = 0;
  auto bare = [&] {
    auto s = read_file(settings);
    auto r = read_file(ready);
    sink += (s ? s->size() : 0) + (r ? r->size() : 0);
  };

  std::vector<double> ours, reads;
  for (int round = 0; round < 7; ++round) {
    ours.push_back(cpu_us_per_run(passes, voice::pump_voice_runtime));
    reads.push_back(cpu_us_per_run(passes, bare));
  }
  voice::stop_voice_for_exit();
  std::filesystem::remove_all(home);
  double a = bench::median(ours), b = bench::median(reads);
  double share = a * (1000.0 / voice::kPumpTickMs) / 1e6 * 100.0;
  std::printf("idle pump pass CPU, median of 7 alternating rounds of %d passes (%zu bytes read)\n", passes, sink);
  std::printf("  one pump pass                              : %8.2f us CPU\n", a);
  std::printf("  reference: bare reads of the same files    : %8.2f us CPU\n", b);
  std::printf("  at 50 passes a second                      : %8.3f %% of one core\n", share);
  bench::print_ratio(a, b, "bare reads of the same files", "the pass under 0.5 % of one core at 50 a second");
  return 0;
}
