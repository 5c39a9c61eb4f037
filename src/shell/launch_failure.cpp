#include "shell/launch_failure.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/end_process.h"
#include "base/exit_signals.h"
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

IoStatus append_launch_record(const std::string& line, const std::optional<std::filesystem::path>& folder) {
  if (!folder) return {};
  if (auto made = create_dir_all(*folder); !made) return made;
  return append_file(*folder / "launch.txt", line + "\n");
}

void show_launch_alert(const std::string& text, const std::string& where) {
  // Start-up only recorded SIGTERM and SIGINT; while the alert waits for Quit
  // they end the process again. One that came already asked us to end, not
  // to wait.
  release_exit_signals();
  if (exit_signal_recorded()) return;
  if (g_alert) g_alert(text, where);
}

namespace {

// Writes the lines to launch.txt and says where they are: the file when every
// line is in it, otherwise (on standard error too) that it could not be
// written and why; nothing without a home root.
std::string record_launch_lines(const std::vector<std::string>& lines) {
  auto folder = home_subfolder("diagnostics");
  if (!folder) return {};
  std::string file = (*folder / "launch.txt").string();
  for (const auto& line : lines) {
    if (auto written = append_launch_record(line, folder); !written) {
      std::string note = "The report could not be written to " + file + ": " + written.error().message;
      write_stderr_line(note);
      return note;
    }
  }
  return file;
}

}  // namespace

void report_launch_failure(const std::string& message) {
  write_stderr_line(message);
  show_launch_alert(message, record_launch_lines({message}));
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
  std::string where = record_launch_lines({user_line, detail_line});
  show_launch_alert(user_line, where);
  end_after_failure();
}

}  // namespace tov
