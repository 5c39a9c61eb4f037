/*
 * Runs the start-up navigation thread and the main window's page-load handler, which share a
 * StartupNavigationState guarded by its mutex and condition variable. run_startup_navigation polls
 * the ready file for the payload's base URL, checks its origin, then navigates to it repeatedly
 * until handle_main_page_load reports a payload load started. watch_page_opening then follows each
 * payload load by generation and shows the still-opening notice once for a load that neither
 * finishes nor is replaced within the ceiling. Requests from the thread reach the window through
 * PostingWindow on the main thread.
 */
#include "shell/startup_navigation.h"

#include <atomic>
#include <thread>

#include "base/fs.h"
#include "base/url.h"
#include "context/payload_origin.h"
#include "shell/desktop_shell.h"
#include "shell/folders.h"
#include "shell/navigation_policy.h"
#include "shell/payload_server.h"

namespace tov {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<bool> g_first_screen_chance{true};

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_acquire); }

// Sleeps in short steps so that a test's stop request is seen soon.
void sleep_for(milliseconds d, const std::atomic<bool>* stop) {
  auto end = Clock::now() + d;
  while (!stopped(stop)) {
    auto left = remaining_until(end);
    if (left.count() <= 0) return;
    std::this_thread::sleep_for(std::min(left, milliseconds(50)));
  }
}

class PostingWindow final : public StartupWindow {
 public:
  PostingWindow(AppShell& app, std::string label) : app_(app), label_(std::move(label)) {}
  // The webview is looked up by label only when the posted task runs, and the label and URL are
  // copied into the task, so it does nothing if no webview has that label by then.
  void navigate(const std::string& url) override {
    (void)app_.main_thread().post([&app = app_, label = label_, url] {
      if (auto* w = app.webview(label)) (void)w->navigate(url);
    });
  }
  void evaluate(const std::string& script) override {
    (void)app_.main_thread().post([&app = app_, label = label_, script] {
      if (auto* w = app.webview(label)) w->evaluate(script);
    });
  }

 private:
  AppShell& app_;
  std::string label_;
};

void write_first_screen_file() {
  uint64_t launched = launch_time_ms();
  auto run_id = diagnostics_run_id();
  auto folder = home_subfolder("diagnostics");
  if (launched == 0 || !run_id || !folder) return;
  if (!create_dir_all(*folder)) return;
  (void)write_file(*folder / (*run_id + ".start"), first_screen_record(launched, unix_time_ms()));
}

}  // namespace

StartupTimings startup_timings_from_environment() {
  StartupTimings t;
  if (auto v = env_text("TOVALMERE_DESKTOP_STARTUP_CEILING_MS")) {
    char* end = nullptr;
    long long ms = std::strtoll(v->c_str(), &end, 10);
    // The whole value must be a base-10 integer from 1 to 150000: "5000" gives a 5 s ceiling,
    // while "5s", "0" or an empty value keep the default.
    if (end && *end == '\0' && ms >= 1 && ms <= 150000) t.ceiling = milliseconds(ms);
  }
  return t;
}

std::shared_ptr<StartupWindow> startup_window_for(AppShell& app, std::string label) {
  return std::make_shared<PostingWindow>(app, std::move(label));
}

std::chrono::milliseconds remaining_until(Clock::time_point deadline) {
  auto now = Clock::now();
  if (now >= deadline) return milliseconds(0);
  // Rounds up, so 0.3 ms left counts as 1 ms and a zero count means the deadline has truly passed.
  return std::chrono::ceil<milliseconds>(deadline - now);
}

void say_still_opening(StartupWindow& window, StillOpening what, std::string_view still_opening_script) {
  if (what == StillOpening::Notice)
    window.evaluate(std::string(still_opening_script));
  else
    window.navigate(kDidNotOpenUrl);
}

void run_startup_navigation(std::shared_ptr<StartupWindow> window, std::filesystem::path ready_file,
                            StartupTimings timings, std::shared_ptr<StartupNavigationState> state,
                            std::string still_opening_script, const std::atomic<bool>* stop) {
  // One deadline covers both waiting for the ready file and waiting for the first payload load to
  // start.
  auto deadline = Clock::now() + timings.ceiling;

  std::optional<std::string> base;
  for (;;) {
    if (stopped(stop)) return;
    base = read_payload_ready_file(ready_file);
    if (base) break;
    if (remaining_until(deadline).count() == 0) {
      say_still_opening(*window, StillOpening::DidNotOpen, still_opening_script);
      return;
    }
    sleep_for(timings.ready_poll, stop);
  }

  auto url = parse_url(*base);
  if (!url || !is_payload_origin(url_origin(*url))) {
    say_still_opening(*window, StillOpening::DidNotOpen, still_opening_script);
    return;
  }

  for (;;) {
    if (stopped(stop)) return;
    {
      std::lock_guard l(state->mu);
      if (state->started) break;
    }
    auto left = remaining_until(deadline);
    if (left.count() == 0) {
      say_still_opening(*window, StillOpening::DidNotOpen, still_opening_script);
      return;
    }
    // Navigating is repeated each renavigate interval, 2 s by default, until a start is reported;
    // started is checked again under the lock before the wait so a start reported during navigate
    // is not slept through.
    window->navigate(*base);
    std::unique_lock l(state->mu);
    if (state->started) break;
    state->cv.wait_for(l, std::min(left, timings.renavigate));
    if (state->started) break;
  }

  watch_page_opening(*state, timings, *window, still_opening_script, stop);
}

void watch_page_opening(StartupNavigationState& state, const StartupTimings& timings, StartupWindow& window,
                        const std::string& still_opening_script, const std::atomic<bool>* stop) {
  // noticed_generation remembers the load already given the notice, so one slow load shows it only
  // once.
  uint64_t noticed_generation = 0;
  bool noticed = false;
  // Waits are cut into short steps when a test may ask the watch to stop.
  auto bounded = [&](milliseconds d) { return stop ? std::min(d, milliseconds(50)) : d; };

  while (!stopped(stop)) {
    uint64_t g;
    bool finished;
    {
      std::lock_guard l(state.mu);
      g = state.generation;
      finished = state.finished;
    }

    // A finished load, or one already noticed, needs no watching: the thread sleeps until the
    // generation changes, waking at least every idle slice to recheck.
    if (finished || (noticed && noticed_generation == g)) {
      std::unique_lock l(state.mu);
      auto until = Clock::now() + timings.idle_slice;
      while (state.generation == g && !stopped(stop)) {
        auto left = remaining_until(until);
        if (left.count() == 0) break;
        state.cv.wait_for(l, bounded(left));
      }
      continue;
    }

    // The load of generation g is open; the ceiling counts from now.
    auto deadline = Clock::now() + timings.ceiling;
    {
      std::lock_guard l(state.mu);
      state.watching = g;
    }
    state.cv.notify_all();
    for (;;) {
      if (stopped(stop)) return;
      auto left = remaining_until(deadline);
      if (left.count() == 0) {
        noticed = true;
        noticed_generation = g;
        say_still_opening(window, StillOpening::Notice, still_opening_script);
        break;
      }
      std::unique_lock l(state.mu);
      // Waits in watch slices, 200 ms by default, so a new generation or a finish ends the watch
      // early; only reaching the deadline shows the notice.
      auto slice_end = Clock::now() + std::min(left, timings.watch_slice);
      while (state.generation == g && !state.finished && !stopped(stop)) {
        auto slice_left = remaining_until(slice_end);
        if (slice_left.count() == 0) break;
        state.cv.wait_for(l, bounded(slice_left));
      }
      if (state.generation != g) break;
      if (state.finished) break;
    }
  }
}

void handle_main_page_load(StartupNavigationState& state, ShellWebview& webview, const std::string& url,
                           PageLoadEvent event) {
  // Only payload-origin loads move the state: a start opens a new generation and clears finished,
  // any other event marks the latest load finished, and waiters are woken after the lock is
  // released.
  if (is_payload_origin(origin_of_url_text(url))) {
    {
      std::lock_guard l(state.mu);
      if (event == PageLoadEvent::Started) {
        state.started = true;
        ++state.generation;
        state.finished = false;
      } else {
        state.finished = true;
      }
    }
    state.cv.notify_all();
  }
  if (event != PageLoadEvent::Finished) return;
  auto parsed = parse_url(url);
  // The resize event is dispatched after every finished load whatever its origin, the timing file
  // only after the first finished load of the app's own origin.
  if (parsed && is_app_own_origin(*parsed) && g_first_screen_chance.exchange(false)) write_first_screen_file();
  webview.evaluate("window.dispatchEvent(new Event('resize'))");
}

std::string first_screen_record(uint64_t launch_ms, uint64_t now_ms) {
  // Clamps a clock that went backwards to zero: launch 1000 and now 2500 give firstScreenMs 1500,
  // while now 900 gives 0.
  uint64_t first_screen = now_ms >= launch_ms ? now_ms - launch_ms : 0;
  return "{\"startedAtUnixMs\":" + std::to_string(launch_ms) + ",\"firstScreenMs\":" + std::to_string(first_screen) +
         "}";
}

void reset_first_screen_chance_for_tests() { g_first_screen_chance.store(true); }

}  // namespace tov
