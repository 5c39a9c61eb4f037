#pragma once
// Driving the real program under a virtual display of its own: Xvfb, the
// example payload in a temporary home, the pages' reports, the start-up trace,
// the screen's pixels, closing windows and pressing keys.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/test_env.h"
#include "support/test_session.h"

// In a test: fails when the run could not start (skips only without Xvfb).
#define REQUIRE_RUN(run) REQUIRE_DISPLAY((run).ok(), "no virtual display could be started, or the app did not start")

namespace tov::test {

// An Xvfb server of its own; ok() is false when none could be started.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(int width = 1400, int height = 1000);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"

 private:
  pid_t pid_ = -1;
  std::string name_;
};

struct Screenshot {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows top to bottom
  // Pixels within `tolerance` of the colour 0xRRGGBB inside [x0,x1) × [y0,y1).
  size_t count_near(uint32_t colour, int tolerance, int x0, int y0, int x1, int y1) const;
  size_t count_not_white(int x0, int y0, int x1, int y1) const;
  // Where a white page starts below the window's menu bar, looking down
  // column x from the top of the screen; 0 when there is no bar.
  int page_top(int x) const;
};

std::optional<Screenshot> grab_screen(const std::string& display);
bool save_screenshot_png(const std::string& display, const std::filesystem::path& file);
// The text the display's clipboard holds, or "" when none can be read.
std::string clipboard_of(const std::string& display);
// Where end-to-end screenshots are kept for people to look at.
std::filesystem::path screenshot_folder();

// Asks every top-level window of the process to close, as a window manager would.
bool close_windows_of(const std::string& display, pid_t pid);
// Gives the process's first visible window the keyboard focus, as a window
// manager would, and waits until the server says it has it.
bool focus_window_of(const std::string& display, pid_t pid);
// Focuses the process's window and presses and releases one key (an X keysym name).
bool press_key_in(const std::string& display, pid_t pid, const char* keysym);
// The same with modifiers held: press_keys_in(d, pid, {"Control_L"}, "r").
bool press_keys_in(const std::string& display, pid_t pid, const std::vector<const char*>& modifiers,
                   const char* keysym);
// A person's click: moves the pointer to (x, y) of the screen and clicks button 1.
bool click_at(const std::string& display, int x, int y);
// The mapped override-redirect windows of the display: open menus, tooltips.
struct PopupInfo {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PopupInfo&) const = default;
};
std::vector<PopupInfo> popups_on(const std::string& display);
// The visible top-level windows of the process, with their titles and sizes.
struct WindowInfo {
  std::string title;
  int width = 0, height = 0;
};
std::vector<WindowInfo> windows_of_process(const std::string& display, pid_t pid);

struct DesktopRunOptions {
  std::optional<std::string> home_page;  // "/e2e/bridge.html"
  int ready_delay_ms = 0;
  std::optional<int> ceiling_ms;
  bool trace = true;
  std::optional<std::string> destination_text;
  // Runs on the home folder before the program starts (a speech model, settings).
  std::function<void(const std::filesystem::path& home)> prepare_home;
  // Changes to the program's environment on top of the run's own.
  std::map<std::string, std::optional<std::string>> env;
};

class DesktopRun {
 public:
  explicit DesktopRun(const DesktopRunOptions& options);
  ~DesktopRun();
  bool ok() const { return display_.ok() && app_ != nullptr; }
  const std::string& display() const { return display_.name(); }
  pid_t pid() const;
  const std::filesystem::path& home() const { return home_; }

  std::optional<Json> wait_report(const std::string& name, std::chrono::milliseconds timeout);
  // Forgets a report, so that the next one of that name can be waited for.
  void clear_report(const std::string& name);
  // Leaves a report for a page to find (GET /api/example/report?name=...).
  void write_report(const std::string& name, const Json& value);
  std::vector<Json> trace() const;
  std::optional<Json> wait_trace(const std::string& name, std::chrono::milliseconds timeout);
  std::optional<pid_t> server_pid() const;
  // The port the payload server listens on, from its own output.
  std::optional<int> wait_server_port(std::chrono::milliseconds timeout);
  // Writes the ready file as the server would.
  void write_ready_file(int port);
  std::string server_output() const;
  bool wait_exit(std::chrono::milliseconds timeout);
  RunResult stop(int sig);

  // What reached the desktop's default handler: the app's environment names a
  // recorder as the handler of http, https, mailto and tel, one URL a line.
  std::vector<std::string> opened() const;
  // The app's XDG_DOWNLOAD_DIR (not made in advance).
  const std::filesystem::path& downloads() const { return downloads_; }
  // Children of the app that have ended but were never reaped.
  std::vector<pid_t> zombie_children() const;
  // The app's running web processes, found among all its descendants.
  std::vector<pid_t> web_processes() const;
  // Kills every one of them as the kernel's memory killer would, once each is
  // fully up (one still starting would take the app down with it).
  ::testing::AssertionResult kill_web_processes() const;
  // What the app wrote to diagnostics/launch.txt, one entry a line.
  std::vector<std::string> launch_lines() const;

 private:
  TempDir dir_;
  VirtualDisplay display_;
  std::filesystem::path home_, reports_, trace_file_, opened_file_, downloads_;
  std::unique_ptr<Spawned> app_;
};

}  // namespace tov::test
