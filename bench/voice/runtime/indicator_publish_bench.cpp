// Indicator publishing while a recording runs: the pump's 20 ms passes move
// 20 ms of microphone audio each and the live stream sends new text with
// every batch, so sample levels and streamed text both ask for updates. The
// 100 ms throttle lets at most ten a second through; measured are the
// indicator events per second (against that ideal of 10) and the process's
// CPU time per second of recording.
// Usage: indicator_publish_bench [seconds]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "session_bench_support.h"
#include "support/ratio.h"

using namespace tov;

namespace {
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 4.0;
  bench::SessionBench s;
  if (!s.open("indicator_publish_bench")) return 1;
  transcribe::FakeScript script;
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += " w";
    script.feeds.push_back({.committed = "", .tentative = text});
  }
  transcribe::reset_fake_transcribe(script);
  if (!s.press()) {
    std::fprintf(stderr, "indicator_publish_bench: the recording did not start\n");
    return 1;
  }
  std::vector<int16_t> batch(320);
  for (size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<int16_t>((i * 97) % 20000);

  uint64_t events0 = s.indicator_events.load();
  double cpu0 = cpu_seconds();
  auto t0 = bench::Steady::now();
  auto next = t0;
  while (std::chrono::duration<double>(bench::Steady::now() - t0).count() < seconds) {
    s.audio->deliver_i16(batch);
    s.pass();
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  double wall = std::chrono::duration<double>(bench::Steady::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;
  uint64_t events = s.indicator_events.load() - events0;
  bool listening = s.live->session.phase.kind == voice::SessionPhase::Kind::Listening;
  s.release();
  s.pass_until([&] { return s.idle(); });
  s.close();
  if (!listening) {
    std::fprintf(stderr, "indicator_publish_bench: the recording ended early\n");
    return 1;
  }
  double per_second = static_cast<double>(events) / wall;
  std::printf("indicator events during %.1f s of recording (20 ms passes, audio and streamed text each pass)\n", wall);
  std::printf("  indicator events per second              : %8.2f\n", per_second);
  std::printf("  reference: the 100 ms throttle's ideal   : %8.2f\n", 10.0);
  std::printf("  CPU time per second of recording         : %8.2f ms (%.1f%% of one core, all threads)\n",
              cpu / wall * 1000.0, cpu / wall * 100.0);
  bench::print_ratio(per_second, 10.0, "the throttle's ideal of 10 events per second", 1.0);
  return 0;
}
