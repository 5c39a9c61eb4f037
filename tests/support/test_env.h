#pragma once
// Shared test helpers: temporary folders, scoped environment variables, and
// running a real program with its output captured.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tov::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Sets (or with nullopt, unsets) a variable for the scope's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_text(const fs::path& p);
void write_text(const fs::path& p, const std::string& text);

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out, err;
  bool timed_out = false;
};

struct RunOptions {
  std::map<std::string, std::optional<std::string>> env{};  // changes to this process's environment
  std::chrono::milliseconds timeout{30000};
  std::optional<fs::path> cwd{};
};

// Runs a program to its end (killed with SIGKILL at the timeout).
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& opts = {});

// A started program whose output goes to files; stopped and reaped on destruction.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& argv, const RunOptions& opts = {});
  ~Spawned();
  pid_t pid() const { return pid_; }
  // Sends a signal and waits for the end; the result holds what it wrote.
  RunResult stop(int sig, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
  bool running();

 private:
  pid_t pid_ = -1;
  TempDir out_dir_;
  std::optional<int> status_;
};

// Polls `pred` every 20 ms until it holds or the timeout passes.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    struct timespec ts{0, 20'000'000};
    nanosleep(&ts, nullptr);
  }
  return pred();
}

bool process_exists(pid_t pid);
// Ended and not reaped yet.
bool process_is_zombie(pid_t pid);
// Gone, or ended and waiting for a parent to reap it (an orphan's zombie
// holds no port and runs nothing).
bool process_ended(pid_t pid);

}  // namespace tov::test
