#include "shell/launch_failure.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/end_process.h"
#include "base/fs.h"
#include "shell/folders.h"

namespace tov {
namespace {
LaunchAlert g_alert = nullptr;
std::function<void()> g_fatal_cleanup;

void write_stderr_line(const std::string& line) {
  std::string s = line + "\n";
  (void)write_all(STDERR_FILENO, s);
}

}  // namespace

void run_fatal_cleanup() {
  if (auto cleanup = std::exchange(g_fatal_cleanup, nullptr)) cleanup();
}

namespace {
[[noreturn]] void end_after_failure() {
  run_fatal_cleanup();
  end_process(1);
}
}  // namespace

void set_launch_alert(LaunchAlert alert) { g_alert = alert; }

void set_fatal_cleanup(std::function<void()> cleanup) { g_fatal_cleanup = std::move(cleanup); }

void append_launch_record(const std::string& line, const std::optional<std::filesystem::path>& folder) {
  if (!folder) return;
  if (!create_dir_all(*folder)) return;
  (void)append_file(*folder / "launch.txt", line + "\n");
}

void show_launch_alert(const std::string& text, const std::optional<std::filesystem::path>& folder) {
  if (g_alert) g_alert(text, folder ? (*folder / "launch.txt").string() : std::string());
}

void report_launch_failure(const std::string& message) {
  write_stderr_line(message);
  auto folder = home_subfolder("diagnostics");
  append_launch_record(message, folder);
  show_launch_alert(message, folder);
}

void exit_with_launch_failure(const std::string& message) {
  report_launch_failure(message);
  end_after_failure();
}

void exit_with_startup_error(const std::string& context, const std::string& detail) {
  std::string user_line = context + " What went wrong is written down in this app's diagnostics.";
  std::string detail_line = context + " " + detail;
  write_stderr_line(user_line);
  write_stderr_line(detail_line);
  auto folder = home_subfolder("diagnostics");
  append_launch_record(user_line, folder);
  append_launch_record(detail_line, folder);
  show_launch_alert(user_line, folder);
  end_after_failure();
}

}  // namespace tov
