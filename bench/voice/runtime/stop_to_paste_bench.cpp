// From the release of push-to-talk to the paste keystroke posted into the
// focused field: the stop, the worker's sealing and final text, the
// hand-over and the delivery, with the speech library answering at once.
// Its goal is a time (50 ms), not a share of another program's: nothing else
// does this path's work, so the time is printed against the goal alone.
// Usage: stop_to_paste_bench [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "session_bench_support.h"
#include "support/ratio.h"

using namespace tov;

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  bench::SessionBench s;
  if (!s.open("stop_to_paste_bench")) return 1;
  std::vector<double> stop_ms;
  // One dictation; false when it did not reach its paste.
  auto dictation = [&] {
    s.poster->posted_at.reset();
    if (!s.press()) return false;
    // Speech reaches the live stream before the release (the stream opens
    // the model with its first batch, which is part of recording, not of the stop).
    int64_t feeds = transcribe::fake_transcribe_counters().feeds;
    std::vector<int16_t> batch(1600, 3000);
    s.audio->deliver_i16(batch);
    if (!s.pass_until([&] { return transcribe::fake_transcribe_counters().feeds > feeds; })) return false;
    auto t0 = bench::Steady::now();
    s.release();
    if (!s.pass_until([&] { return s.poster->posted_at.has_value() || s.idle(); }) || !s.poster->posted_at)
      return false;
    stop_ms.push_back(std::chrono::duration<double, std::milli>(*s.poster->posted_at - t0).count());
    return s.pass_until([&] { return s.idle(); });
  };
  bool ok = true;
  for (int i = 0; i < rounds && ok; ++i) ok = dictation();
  s.close();
  if (!ok || stop_ms.empty()) {
    std::fprintf(stderr, "stop_to_paste_bench: a dictation did not reach its paste\n");
    return 1;
  }
  double a = bench::median(stop_ms);
  auto [low, high] = std::minmax_element(stop_ms.begin(), stop_ms.end());
  std::printf("push-to-talk release to paste keystroke, %zu rounds\n", stop_ms.size());
  std::printf("  release to paste posted, median : %8.3f ms (goal <= 50 ms: %s)\n", a, a <= 50.0 ? "met" : "missed");
  std::printf("  fastest and slowest round       : %8.3f ms, %8.3f ms\n", *low, *high);
  std::printf("  no ratio: the goal is this time itself, and no other program does this work\n");
  return 0;
}
