// Starts the real program many times, several at once, each on a display and
// home of its own, on a payload that is ready at once, and counts the starts
// in which a page never loaded: the main window's or the indicator panel's
// (the payload's test routes lead the main window's home to a page that
// reports when its script runs, and the panel's page reports too). A lost load stays lost, so each start is
// given a generous time before it counts as one. Not part of the suite: run
// it by hand, on a loaded machine when it should be hard.
// Usage: start_stress_bench [starts] [at-once] [program]
//   (defaults 320, 8, the program built beside this one; the example payload
//   comes from the source tree unless TOVALMERE_DESKTOP_PAYLOAD names another).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_display.h"
#include "support/spawn_quiet.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using bench::spawn_quiet;

// Ends the program the way a person's logout would, and reaps it; it ends its
// own children (server, web processes) on the way out.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool exited(pid_t pid) {
  int st;
  return waitpid(pid, &st, WNOHANG) == pid;
}

enum class Outcome { Loaded, MainLost, PanelLost, BothLost, Ended, NoDisplay };

struct Start {
  Outcome outcome = Outcome::Loaded;
  double ms = 0;  // until both pages had loaded
};

Start one_start(const fs::path& binary, const fs::path& payload, const fs::path& dir, const fs::path& shared,
                std::chrono::seconds deadline) {
  Start s;
  pid_t xvfb = -1;
  std::string display = bench::start_display(xvfb);
  if (display.empty()) {
    s.outcome = Outcome::NoDisplay;
    return s;
  }
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "reports");
  std::string home = (dir / "home").string();
  std::vector<std::string> env = {
      "DISPLAY=" + display,
      "GDK_BACKEND=x11",
      "NO_AT_BRIDGE=1",
      "HOME=" + home,
      "XDG_CACHE_HOME=" + home + "/.cache",
      "XDG_CONFIG_HOME=" + home + "/.config",
      "XDG_DATA_HOME=" + home + "/.local/share",
      "TOVALMERE_HOME=" + home,
      "TOVALMERE_DESKTOP_PAYLOAD=" + payload.string(),
      "TOVALMERE_EXAMPLE_REPORTS=" + (dir / "reports").string(),
      "TOVALMERE_EXAMPLE_READY_DELAY_MS=0",
      "TOVALMERE_EXAMPLE_HOME=/e2e/landed.html",
      // The media framework's plugin registry and the shader cache are the
      // machine's, warm after the first start, as on a person's machine.
      "GST_REGISTRY_1_0=" + (shared / "gstreamer-registry.bin").string(),
      "MESA_SHADER_CACHE_DIR=" + (shared / "mesa").string(),
      // Never the machine's own sound server.
      "PULSE_SERVER=unix:" + (dir / "no-sound-server").string(),
  };
  auto t0 = std::chrono::steady_clock::now();
  pid_t app = spawn_quiet({binary.string()}, env);
  bool main = false, panel = false, ended = app <= 0;
  while (!ended && !(main && panel) && std::chrono::steady_clock::now() - t0 < deadline) {
    std::this_thread::sleep_for(20ms);
    main = main || fs::exists(dir / "reports" / "landed-none.json");
    panel = panel || fs::exists(dir / "reports" / "indicator-page.json");
    if (exited(app)) {
      ended = true;
      app = -1;
    }
  }
  s.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  stop(app);
  bench::stop_display(xvfb);
  if (ended)
    s.outcome = Outcome::Ended;
  else if (!main && !panel)
    s.outcome = Outcome::BothLost;
  else if (!main)
    s.outcome = Outcome::MainLost;
  else if (!panel)
    s.outcome = Outcome::PanelLost;
  return s;
}

const char* outcome_text(Outcome o) {
  switch (o) {
    case Outcome::Loaded: return "loaded";
    case Outcome::MainLost: return "the main window's page never loaded";
    case Outcome::PanelLost: return "the panel's page never loaded";
    case Outcome::BothLost: return "neither page loaded";
    case Outcome::Ended: return "the program ended";
    case Outcome::NoDisplay: return "no display could be started";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 320;
  int at_once = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  fs::path binary = argc > 3 ? fs::path(argv[3]) : fs::canonical("/proc/self/exe").parent_path() / "tovalmere-desktop";
  const char* payload_env = std::getenv("TOVALMERE_DESKTOP_PAYLOAD");
  fs::path payload = payload_env ? fs::path(payload_env) : fs::path(TOVALMERE_SOURCE_DIR) / "examples" / "payload";
  auto folder = bench::bench_folder(1, argv, "start-stress");
  if (!folder) return 1;

  fs::path shared = *folder / "shared-cache";
  fs::create_directories(shared);
  // One start alone first, not counted, warms the shared caches.
  if (one_start(binary, payload, *folder / "warm-up", shared, 60s).outcome == Outcome::NoDisplay) {
    std::fprintf(stderr, "start_stress_bench: no display could be started\n");
    return 1;
  }
  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<Start> results(starts);
  std::vector<std::thread> workers;
  for (int w = 0; w < at_once; ++w)
    workers.emplace_back([&, w] {
      // Spread out, so the starts overlap at every stage rather than in step.
      std::this_thread::sleep_for(w * 900ms);
      for (int i; (i = next++) < starts;) {
        fs::path dir = *folder / std::to_string(i);
        results[i] = one_start(binary, payload, dir, shared, 60s);
        std::lock_guard lock(mu);
        if (results[i].outcome == Outcome::Loaded) {
          std::error_code ec;
          fs::remove_all(dir, ec);
        } else {
          std::printf("start %d: %s (its files are kept in %s)\n", i, outcome_text(results[i].outcome),
                      dir.c_str());
          std::fflush(stdout);
        }
      }
    });
  for (auto& t : workers) t.join();

  int lost = 0, ended = 0, no_display = 0;
  std::vector<double> times;
  for (auto& r : results) {
    if (r.outcome == Outcome::Loaded) times.push_back(r.ms);
    if (r.outcome == Outcome::MainLost || r.outcome == Outcome::PanelLost || r.outcome == Outcome::BothLost) ++lost;
    if (r.outcome == Outcome::Ended) ++ended;
    if (r.outcome == Outcome::NoDisplay) ++no_display;
  }
  std::sort(times.begin(), times.end());
  std::printf("%s: %d starts, %d at once\n", binary.c_str(), starts, at_once);
  for (Outcome o : {Outcome::MainLost, Outcome::PanelLost, Outcome::BothLost, Outcome::Ended, Outcome::NoDisplay}) {
    int n = 0;
    for (auto& r : results) n += r.outcome == o;
    if (n) std::printf("  %s: %d\n", outcome_text(o), n);
  }
  if (!times.empty())
    std::printf("  both pages loaded in %zu starts, median %.0f ms, slowest %.0f ms\n", times.size(),
                times[times.size() / 2], times.back());
  std::printf("lost a load: %d of %d starts (%.1f %%)\n", lost, starts, 100.0 * lost / starts);
  if (no_display == 0 && ended == 0 && lost == 0) {
    std::error_code ec;
    fs::remove_all(*folder, ec);
  }
  return lost == 0 && ended == 0 && no_display == 0 ? 0 : 1;
}
