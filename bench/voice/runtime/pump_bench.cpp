// What an idle Voice costs the process, as the app runs it: the real runtime
// and live part (on the platform's in-process fakes), its real pump thread
// posting onto a GLib main loop the way the window shell posts, and the real
// settings page on disk in a home of its own. Measured over stretches of idle
// time against a process whose main loop only wakes every 20 ms, the least a
// pump that posted every tick could cost; alternating, CPU time of the pump
// and main threads against the whole reference process. A second line gives
// a pass that has work: the main loop woken each tick as while dictating.
// Usage: pump_bench [rounds=5] [seconds per stretch=3]
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/thread_name.h"
#include "orbel/internal.h"
#include "platform/fakes/fake_indicator_panel.h"
#include "platform/fakes/fake_key_tap.h"
#include "platform/fakes/fake_pasteboard.h"
#include "platform/fakes/fake_permissions.h"
#include "platform/fakes/fake_sounds.h"
#include "support/ratio.h"
#include "voice/runtime/runtime.h"
#include "voice/runtime/runtime_pump.h"
#include "voice/runtime/runtime_slot.h"
#include "voice_runtime_support.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// The app's shell as Voice sees it, posting onto this thread's GLib loop.
using LoopApp = bench::QuietAppOn<tov::orbel::GlibMainThread>;

// Runs this thread's main loop for `ms`, or until `done` holds (checked every 50 ms).
void run_loop(uint64_t ms, const std::function<bool()>& done = {}) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Kept until the loop is done with, whether it fired or not.
  guint end = g_timeout_add(static_cast<guint>(ms), +[](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_CONTINUE;
  }, loop);
  guint check = 0;
  std::pair<GMainLoop*, const std::function<bool()>*> watch{loop, &done};
  if (done)
    check = g_timeout_add(50, +[](gpointer p) -> gboolean {
      auto* w = static_cast<std::pair<GMainLoop*, const std::function<bool()>*>*>(p);
      if ((*w->second)()) g_main_loop_quit(w->first);
      return G_SOURCE_CONTINUE;
    }, &watch);
  g_main_loop_run(loop);
  g_source_remove(end);
  if (check) g_source_remove(check);
  g_main_loop_unref(loop);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// CPU seconds so far of this process's threads whose names `keep` accepts.
double threads_cpu(const std::function<bool(const std::string&)>& keep) {
  double total = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::string name = slurp(t.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (!keep(name)) continue;
    std::istringstream s(slurp(t.path() / "schedstat"));
    uint64_t ns = 0;
    if (s >> ns) total += double(ns) / 1e9;
  }
  return total;
}

std::string main_thread_name() {
  std::string name = slurp("/proc/self/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The reference: a main loop woken every 20 ms for nothing; prints its CPU seconds.
int run_reference(int ms) {
  guint tick = g_timeout_add(20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  timespec a{}, b{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  run_loop(static_cast<uint64_t>(ms));
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  g_source_remove(tick);
  std::printf("%.9f\n", double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9);
  return 0;
}

std::optional<double> reference_stretch(const fs::path& self, int ms) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  std::string arg = std::to_string(ms);
  const char* args[] = {self.c_str(), "--reference", arg.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid = -1;
  int r = posix_spawn(&pid, self.c_str(), &fa, nullptr, const_cast<char**>(args), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[64];
  ssize_t n;
  while (r == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  if (r != 0) return std::nullopt;
  int st = 0;
  waitpid(pid, &st, 0);
  if (out.empty()) return std::nullopt;
  return std::atof(out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--reference") return run_reference(std::atoi(argv[2]));
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  int ms = seconds * 1000;
  fs::path self = fs::canonical("/proc/self/exe");

  fs::path home = fs::temp_directory_path() / ("pump_bench-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "desktop");
  fs::path ready = home / "desktop" / "server-port-orbel";
  std::ofstream(ready) << "4712\n";

  LoopApp app;
  tov::voice::VoiceServices services;
  services.key_tap = std::make_shared<tov::platform::FakeKeyTap>();
  services.pasteboard = std::make_shared<tov::platform::FakePasteboard>();
  services.permissions = std::make_shared<tov::platform::FakePermissions>();
  services.sounds = std::make_shared<tov::platform::FakeSounds>();
  auto screens = std::make_shared<tov::platform::FakeScreens>();
  tov::platform::ScreenInfo screen;
  screen.frame = {0, 0, 1920, 1080};
  screens->list = {screen};
  services.screens = screens;
  services.build_panel = [](const tov::WindowSpec&) -> std::expected<std::shared_ptr<tov::platform::PanelWindow>, std::string> {
    return std::make_shared<tov::platform::FakePanelWindow>();
  };
  auto options = tov::voice::desktop_voice_options(std::move(services));
  if (auto r = tov::voice::start_voice_runtime(app, home, ready, std::move(options)); !r) {
    std::fprintf(stderr, "pump_bench: Voice did not start: %s\n", r.error().c_str());
    return 1;
  }
  auto rt = tov::voice::take_voice_runtime();
  auto signal = rt->pump_signal;
  tov::voice::put_voice_runtime(std::move(rt));
  // Started by the pump's start task; at rest once the new settings page is
  // old enough to be trusted (a couple of seconds).
  run_loop(20000, [&] { return signal->resting(); });
  if (!signal->resting()) {
    std::fprintf(stderr, "pump_bench: Voice never came to rest\n");
    return 1;
  }

  std::string main_name = main_thread_name();
  auto voice_threads = [&](const std::string& name) { return name == main_name || name == "tov-voice-pump"; };
  auto& diag = tov::voice::keyboard_listening_diagnostics();
  std::vector<double> idle, reference, busy;
  uint64_t idle_passes = 0, busy_passes = 0;
  for (int i = 0; i < rounds; ++i) {
    auto voice_stretch = [&] {
      uint64_t p0 = diag.main_thread_pass_count.load();
      double a = threads_cpu(voice_threads);
      run_loop(static_cast<uint64_t>(ms));
      idle.push_back(threads_cpu(voice_threads) - a);
      idle_passes += diag.main_thread_pass_count.load() - p0;
    };
    auto reference_run = [&] {
      if (auto r = reference_stretch(self, ms)) reference.push_back(*r);
    };
    if (i % 2 == 0) {
      voice_stretch();
      reference_run();
    } else {
      reference_run();
      voice_stretch();
    }
    // A pass with work every tick: rung from a thread that is not counted.
    std::atomic<bool> ringing{true};
    std::thread ringer([&] {
      tov::name_this_thread("bench-ringer");
      while (ringing.load()) {
        signal->ring();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    uint64_t p0 = diag.main_thread_pass_count.load();
    double a = threads_cpu(voice_threads);
    run_loop(static_cast<uint64_t>(ms));
    double used = threads_cpu(voice_threads) - a;
    uint64_t passes = diag.main_thread_pass_count.load() - p0;
    ringing.store(false);
    ringer.join();
    busy.push_back(passes ? used / double(passes) : 0);
    busy_passes += passes;
  }
  tov::voice::stop_voice_for_exit();
  run_loop(200);  // lets a pass already posted find the runtime gone
  fs::remove_all(home);
  if (reference.empty()) {
    std::fprintf(stderr, "pump_bench: the reference process gave no time\n");
    return 1;
  }
  double a = bench::median(idle), b = bench::median(reference);
  double share = a / seconds * 100.0;
  std::printf("Voice idle on the app's main loop, median of %d alternating stretches of %d s\n", rounds, seconds);
  std::printf("  idle Voice (main and pump threads)          : %8.3f ms CPU a stretch, %.4f %% of one core, %.2f "
              "passes a second\n",
              a * 1e3, share, double(idle_passes) / (double(rounds) * seconds));
  std::printf("  reference: a main loop woken every 20 ms    : %8.3f ms CPU a stretch\n", b * 1e3);
  std::printf("  a pass with work, as posted on the loop     : %8.2f us CPU (%.0f passes a second)\n",
              bench::median(busy) * 1e6, double(busy_passes) / (double(rounds) * seconds));
  bench::print_ratio(a, b, "a main loop woken every 20 ms", "idle Voice under 0.05 % of one core");
  std::printf("  idle Voice under 0.05 %% of one core: %s\n", share < 0.05 ? "met" : "missed");
  return 0;
}
