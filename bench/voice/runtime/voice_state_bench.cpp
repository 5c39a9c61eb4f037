// The runtime's own cost of a page request: "tovalmere.voice.state" through
// the bridge and the dispatcher (slot, table, gate, live part) against the
// same bridge hand-over answered at once by a bare job handler.
// Usage: voice_state_bench [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/ratio.h"
#include "voice_runtime_support.h"

using namespace tov;
using Clock = std::chrono::steady_clock;

namespace {

// Mean microseconds over `calls` calls; the first failed call returns -1 at once.
double micros_per_call(int calls, const std::function<bool()>& call) {
  auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i)
    if (!call()) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  // At least 100 calls, 20000 by default.
  int calls = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  bench::QuietApp app;
  std::filesystem::path home;
  if (!bench::open_idle_voice(app, "voice_state_bench", home)) return 1;
  // Port 4712 is the one start_idle_voice writes into the ready file.
  const std::string url = "http://127.0.0.1:4712/";
  voice::VoiceJobHandler runtime_handler = voice::run_voice_request;
  // Replies null at once and ignores whether the reply could be sent, timing only the hand-over.
  voice::VoiceJobHandler bare_handler = [](voice::VoiceJob job) {
    (void)job.reply.try_send(voice::VoiceReply::of_value(nullptr));
  };
  auto ask = [&] {
    // Goes through the payload-origin check, as a page request would.
    auto r = voice::forward_voice_request(url, "tovalmere.voice.state", Json::object(), app.main, &is_payload_origin);
    return r.is_value;
  };

  std::vector<double> ours, bare;
  // The handler is swapped before each batch, so the runtime and the bare handler alternate over
  // seven rounds.
  for (int round = 0; round < 7; ++round) {
    voice::set_voice_job_handler(runtime_handler);
    ours.push_back(micros_per_call(calls, ask));
    voice::set_voice_job_handler(bare_handler);
    bare.push_back(micros_per_call(calls, ask));
  }
  voice::stop_voice_for_exit();
  std::filesystem::remove_all(home);
  double a = bench::median(ours), b = bench::median(bare);
  if (a < 0 || b < 0) {
    std::fprintf(stderr, "voice_state_bench: a request failed\n");
    return 1;
  }
  std::printf("tovalmere.voice.state round trip, median of 7 alternating rounds of %d calls\n", calls);
  std::printf("  through the runtime                        : %8.3f us\n", a);
  std::printf("  reference: bridge hand-over, bare handler  : %8.3f us\n", b);
  bench::print_ratio(a, b, "the bridge hand-over to a bare handler", 3.0);
  return 0;
}
