#pragma once
// Moves the main window from the first screen to the payload's pages once the
// payload server is ready, shows the did-not-open state when it never is, and
// watches every payload page load for one that does not finish in time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "orbel/app_shell.h"

namespace tov {

struct StartupNavigationState {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;  // payload page loads started
  bool started = false;     // any payload page load has started
  bool finished = false;    // the latest payload page load has finished
  uint64_t watching = 0;    // the load generation whose ceiling is counting
};

struct StartupTimings {
  std::chrono::milliseconds ceiling{150000};
  std::chrono::milliseconds ready_poll{100};
  std::chrono::milliseconds renavigate{2000};
  std::chrono::milliseconds watch_slice{200};
  std::chrono::milliseconds idle_slice{30000};
};

// The shipped timings; TOVALMERE_DESKTOP_STARTUP_CEILING_MS (1 to 150000)
// shortens the ceiling so that tests of the real program take seconds.
StartupTimings startup_timings_from_environment();

// What the navigation thread may ask of the main window from its own thread.
// Implementations carry the request to the main thread; errors are dropped.
class StartupWindow {
 public:
  virtual ~StartupWindow() = default;
  virtual void navigate(const std::string& url) = 0;
  virtual void evaluate(const std::string& script) = 0;
};

// A StartupWindow for the window with `label`, through the app's main thread.
std::shared_ptr<StartupWindow> startup_window_for(AppShell& app, std::string label);

inline constexpr const char* kDidNotOpenUrl = "orbel://localhost/index.html?did-not-open";

enum class StillOpening { Notice, DidNotOpen };
void say_still_opening(StartupWindow& window, StillOpening what, std::string_view still_opening_script);

std::chrono::milliseconds remaining_until(std::chrono::steady_clock::time_point deadline);

// The thread body. Returns after showing the did-not-open state; otherwise
// watches payload loads for the life of the process (or until `stop` is set,
// which only tests do).
void run_startup_navigation(std::shared_ptr<StartupWindow> window, std::filesystem::path ready_file,
                            StartupTimings timings, std::shared_ptr<StartupNavigationState> state,
                            std::string still_opening_script, const std::atomic<bool>* stop = nullptr);

void watch_page_opening(StartupNavigationState& state, const StartupTimings& timings, StartupWindow& window,
                        const std::string& still_opening_script, const std::atomic<bool>* stop = nullptr);

// The main window's page-load handler.
void handle_main_page_load(StartupNavigationState& state, ShellWebview& webview, const std::string& url,
                           PageLoadEvent event);

// {"startedAtUnixMs":N,"firstScreenMs":M}, no spaces, no newline.
std::string first_screen_record(uint64_t launch_ms, uint64_t now_ms);

// For tests: lets the first finished load of the shell's own page write the
// timing file again.
void reset_first_screen_chance_for_tests();

}  // namespace tov
