/*
 * Starts the packaged server as a child process and stops it again. start_payload_server reads the
 * program name from the payload's RUNTIME file and builds the child's environment on top of the
 * shell's own. It then points the child's output at a per-run diagnostics file and spawns it in
 * the payload folder, keeping the run id once per process for later readers. stop_payload_child
 * sends SIGTERM, waits up to five seconds, then kills and reaps the child. try_wait caches the
 * exit status, so a reaped pid is never waited on twice.
 */
#include "shell/payload_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>

#include "base/fs.h"
#include "base/spawn.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "context/payload_origin.h"
#include "shell/folders.h"
#include "shell/startup_trace.h"

extern char** environ;

namespace tov {
namespace {

// Set at most once per process. The mutex lets other threads read the id while start-up writes it.
std::mutex g_run_id_mu;
std::optional<std::string> g_run_id;

// The shell's environment with `extra` set on top, in `extra`'s order.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  // Inherited variables whose names appear in `extra` are dropped, and the extras are appended
  // after the rest. With HOME=/h and NODE_ENV=dev inherited and NODE_ENV=production as an extra,
  // the child gets HOME=/h followed by NODE_ENV=production. An inherited entry without '=' is
  // compared by its whole text.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (auto& [k, v] : extra)
      if (k == key) replaced = true;
    if (!replaced) env.emplace_back(kv);
  }
  for (auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

// The seconds are zero-padded to at least ten digits and followed by six base-36 digits of the
// nanoseconds, least significant first. For example, 42 s and 37 ns give 0000000042-110000. Six
// digits hold values below 36^6, about 2.18 billion, so a nanosecond count under one billion fits
// in full.
std::string diagnostics_run_id_for(WallTime t) {
  std::string secs = std::to_string(t.seconds);
  if (secs.size() < 10) secs.insert(0, 10 - secs.size(), '0');
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix;
  uint64_t n = t.nanos;
  for (int i = 0; i < 6; ++i) {
    suffix += digits[n % 36];
    n /= 36;
  }
  return secs + "-" + suffix;
}

void remember_diagnostics_run(const std::string& id) {
  std::lock_guard l(g_run_id_mu);
  // The first id remembered wins, and later calls leave it unchanged.
  if (!g_run_id) g_run_id = id;
}

std::optional<std::string> diagnostics_run_id() {
  std::lock_guard l(g_run_id_mu);
  return g_run_id;
}

std::expected<PayloadServer, std::string> start_payload_server(const fs::path& given_payload_folder,
                                                                const fs::path& desktop_folder,
                                                                const fs::path& space_folder,
                                                                const std::optional<std::string>& made_this_run,
                                                                const std::vector<std::string>& args) {
  // Any ready file already there is removed first, so one found later was written after this
  // point.
  fs::path ready = desktop_folder / "server-port-orbel";
  (void)remove_file(ready);

  // The child starts inside the payload folder, so a relative folder is
  // resolved from here, not a second time from there.
  std::error_code cwd_error;
  const fs::path payload_folder = fs::absolute(given_payload_folder, cwd_error);
  if (cwd_error)
    return std::unexpected(given_payload_folder.string() + " could not be found: " +
                           IoError::from_errno(cwd_error.value()).message);

  fs::path runtime_file = payload_folder / "RUNTIME";
  auto runtime = read_utf8_file(runtime_file, kMaxRuntimeFileBytes);
  if (!runtime) return std::unexpected(runtime_file.string() + " could not be read: " + runtime.error().message);
  // A NUL would cut the program's name short where the system reads it.
  if (runtime->find('\0') != std::string::npos)
    return std::unexpected(runtime_file.string() + " could not be read: it holds a NUL byte");
  auto word = first_word(*runtime);
  if (!word) return std::unexpected(runtime_file.string() + " does not say what this payload runs on");
  // The first word of RUNTIME names the program inside the payload folder. As with any
  // std::filesystem join, an absolute word replaces the folder entirely.
  fs::path program = payload_folder / fs::path(std::string(*word));
  fs::path script = payload_folder / "launch-server.mjs";

  auto home = resolve_home_root();
  if (!home) return std::unexpected(std::string("the fixed host root could not be resolved"));

  // Each of these values overrides an inherited variable of the same name.
  std::vector<std::pair<std::string, std::string>> extra = {
      {"TOVALMERE_HOME", home->string()},
      {"TOVALMERE_BUNDLE_DIR", space_folder.string()},
      {"TOVALMERE_DESKTOP_SHELL", kDesktopShellWord},
      {"TOVALMERE_DESKTOP_READY_FILE", ready.string()},
      {"TOVALMERE_DESKTOP_PORT_BASE", std::to_string(kPayloadPortBase)},
      {"TOVALMERE_DESKTOP_PORT_COUNT", std::to_string(kPayloadPortCount)},
      {"QMR_HOME", (desktop_folder / "qmr").string()},
      {"NODE_ENV", "production"},
  };
  // Only the first --first-run counts, so the variable is added once.
  for (const auto& a : args)
    if (a == "--first-run") {
      extra.emplace_back("TOVALMERE_SHOW_FIRST_RUN", "1");
      break;
    }
  if (made_this_run) extra.emplace_back("TOVALMERE_MADE_SPACE_FOLDER", *made_this_run);

  // Output to diagnostics/<run id>.out, best effort.
  UniqueFd out_fd, err_fd;
  // If the folder cannot be made or the file cannot be opened, both descriptors stay empty and no
  // run id is set; the server still starts.
  if (auto diag = home_subfolder("diagnostics"); diag && create_dir_all(*diag)) {
    std::string id = diagnostics_run_id_for(wall_now());
    fs::path out = *diag / (id + ".out");
    // Both descriptors are close-on-exec in the shell, so other children it starts do not inherit
    // them.
    out_fd.reset(::open(out.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (out_fd) {
      // The duplicate shares the same open append-mode file, so the child's standard output and
      // error land in one file in the order they are written.
      err_fd.reset(::fcntl(out_fd.get(), F_DUPFD_CLOEXEC, 0));
      if (!err_fd) {
        out_fd.reset();
      } else {
        remember_diagnostics_run(id);
        extra.emplace_back("TOVALMERE_DIAGNOSTICS_RUN", id);
      }
    }
  }

  std::vector<std::string> env = child_environment(extra);
  std::string prog = program.string(), scr = script.string();
  // The server ends with the app, however the app ends: a server left behind
  // keeps one of the sixteen ports. SIGTERM, as the exit path sends first, so
  // it closes its port itself; nobody is left to follow up with SIGKILL.
  auto pid = spawn_child(SpawnPlan{prog, {prog, scr}, env, payload_folder, out_fd.get(), err_fd.get(), SIGTERM});
  // The shell closes its own copies right after the spawn call, whether or not it succeeded.
  out_fd.reset();
  err_fd.reset();
  if (!pid) return std::unexpected("the packaged server could not be started: " + pid.error().message);

  (void)record_shell_startup_event("packaged-runtime-process-spawned", Json{{"childPid", static_cast<int64_t>(*pid)}});
  // The child has no pipes to the shell, so every handle is empty.
  return PayloadServer{ready, ChildProcess{*pid, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
}

void close_child_handles(ChildProcess& child) {
  // Each open handle is closed and then cleared, so a second call closes nothing twice.
  for (auto* fd : {&child.stdin_fd, &child.stdout_fd, &child.stderr_fd}) {
    if (*fd) ::close(**fd);
    fd->reset();
  }
}

namespace {
// Non-blocking wait: true when exited (status recorded); false when running; error on failure.
std::expected<bool, int> try_wait(ChildProcess& child) {
  // Once a status is recorded, the pid is not waited on again: it has been reaped, and the number
  // may now belong to another process.
  if (child.exit_status) return true;
  int status = 0;
  pid_t r = ::waitpid(child.pid, &status, WNOHANG);
  if (r < 0) return std::unexpected(errno);
  if (r == 0) return false;
  child.exit_status = status;
  return true;
}
}  // namespace

bool payload_child_has_exited(ChildProcess& child) {
  auto r = try_wait(child);
  // A waitpid error counts as still running.
  return r && *r;
}

void stop_payload_child(ChildProcess& child, const Clocks& clocks) {
  if (payload_child_has_exited(child)) {
    close_child_handles(child);
    return;
  }
  // SIGTERM goes only to a positive pid that fits an int; kill with zero or a negative pid would
  // signal process groups.
  bool signalled = child.pid > 0 && child.pid <= INT_MAX && ::kill(child.pid, SIGTERM) == 0;
  if (signalled) {
    // The loop polls at most every 25 ms until 5000 ms after the signal, so a child that ends at
    // 120 ms is noticed within about 25 ms more. A waitpid error ends the polling early.
    uint64_t deadline = clocks.monotonic_ms() + 5000;
    for (;;) {
      auto r = try_wait(child);
      if (r && *r) {
        close_child_handles(child);
        return;
      }
      if (!r) break;
      uint64_t now = clocks.monotonic_ms();
      if (now >= deadline) break;
      clocks.sleep_ms(std::min<uint64_t>(deadline - now, 25));
    }
  }
  // Checked once more, because the child may have ended just after the last poll.
  if (payload_child_has_exited(child)) {
    close_child_handles(child);
    return;
  }
  // A child still running gets SIGKILL, then a blocking wait that retries when interrupted by a
  // signal. Any other wait result leaves the status unset.
  if (!child.exit_status) (void)::kill(child.pid, SIGKILL);
  // The child's standard input is closed before the blocking wait.
  if (child.stdin_fd) {
    ::close(*child.stdin_fd);
    child.stdin_fd.reset();
  }
  if (!child.exit_status) {
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(child.pid, &status, 0);
      if (r == child.pid) {
        child.exit_status = status;
        break;
      }
      if (r < 0 && errno == EINTR) continue;
      break;
    }
  }
  close_child_handles(child);
}

}  // namespace tov
