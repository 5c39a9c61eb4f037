// From the release of push-to-talk to the paste keystroke posted into the
// focused field: the stop, the worker's sealing and final text, the
// hand-over and the delivery, with the speech library answering at once.
// Measured against the bare cost of one bridge event emit (the indicator body
// written as JSON and handed to the shell).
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
  Json body{{"type", "indicator"}, {"state", "listening"}, {"sessionId", "voice-session-1"}, {"elapsedMs", 1200},
            {"level", 0.4}, {"transcript", Json::array()}};
  const int emits = 1000;

  std::vector<double> stop_ms, emit_ms;
  bool ok = true;
  for (int i = 0; i < rounds && ok; ++i) {
    auto reference = [&] {
      auto t0 = bench::Steady::now();
      for (int k = 0; k < emits; ++k) ok &= s.live->indicator.emit(body);
      emit_ms.push_back(std::chrono::duration<double, std::milli>(bench::Steady::now() - t0).count() / emits);
    };
    auto project = [&] {
      s.poster->posted_at.reset();
      if (!s.press()) {
        ok = false;
        return;
      }
      // Speech reaches the live stream before the release (the stream opens
      // the model with its first batch, which is part of recording, not of the stop).
      int64_t feeds = transcribe::fake_transcribe_counters().feeds;
      std::vector<int16_t> batch(1600, 3000);
      s.audio->deliver_i16(batch);
      if (!s.pass_until([&] { return transcribe::fake_transcribe_counters().feeds > feeds; })) {
        ok = false;
        return;
      }
      auto t0 = bench::Steady::now();
      s.release();
      if (!s.pass_until([&] { return s.poster->posted_at.has_value() || s.idle(); }) || !s.poster->posted_at) {
        ok = false;
        return;
      }
      stop_ms.push_back(std::chrono::duration<double, std::milli>(*s.poster->posted_at - t0).count());
      ok &= s.pass_until([&] { return s.idle(); });
    };
    if (i % 2 == 0) {
      project();
      reference();
    } else {
      reference();
      project();
    }
  }
  s.close();
  if (!ok || stop_ms.empty()) {
    std::fprintf(stderr, "stop_to_paste_bench: a dictation did not reach its paste\n");
    return 1;
  }
  double a = bench::median(stop_ms), b = bench::median(emit_ms);
  std::printf("push-to-talk release to paste keystroke, median of %d alternating rounds\n", rounds);
  std::printf("  release to paste posted                 : %10.3f ms (goal <= 50 ms: %s)\n", a,
              a <= 50.0 ? "met" : "missed");
  std::printf("  reference: one bridge event emit        : %10.3f ms\n", b);
  bench::print_ratio(a, b, "one bridge event emit", "release to paste at most 50 ms, shown above");
  return 0;
}
