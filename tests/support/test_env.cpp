/*
 * Provides process and file helpers for tests: temporary folders removed with everything in them,
 * scoped environment variables, whole-file reads and writes, and two ways to run programs through
 * posix_spawnp. run_program waits with a timeout and returns the exit status and output, while
 * Spawned leaves the child running and caches its wait status once reaped, so running(), stop()
 * and the destructor never wait for it twice. Both give the child /dev/null as input and files as
 * stdout and stderr, read back by finish().
 */
#include "support/test_env.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tov::test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tovalmere-test-XXXXXX").string();
  // mkdtemp replaces the Xs and creates the folder with mode 0700.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // The previous value is kept to restore; a null value unsets the variable.
  if (const char* v = std::getenv(name)) old_ = v;
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  // Scopes on the same name restore correctly only when destroyed in reverse order of creation.
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

std::string read_text(const fs::path& p) {
  // An unreadable or missing file gives an empty string.
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

namespace {

std::vector<std::string> make_env(const RunOptions& opts) {
  std::map<std::string, std::string> env;
  // The map sorts names, and an entry without '=' gets an empty value.
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  // A null value removes the name: {DISPLAY=":5", NO_AT_BRIDGE=null} replaces DISPLAY and drops
  // NO_AT_BRIDGE.
  for (auto& [k, v] : opts.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const RunOptions& opts, int out_fd, int err_fd) {
  auto env = make_env(opts);
  std::vector<char*> envp, args;
  // envp and args point into env and argv_copy, which live until posix_spawnp returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());
  pid_t pid = -1;
  // posix_spawnp searches the caller's PATH, not the one in envp.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);
  return pid;
}

RunResult finish(int status, const fs::path& out, const fs::path& err) {
  RunResult r;
  // exit_code is set only for a normal exit, signal only for a signal death.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = read_text(out);
  r.err = read_text(err);
  return r;
}

// Polls every 5 ms; false on timeout or on a waitpid error other than EINTR.
bool wait_for(pid_t pid, int& status, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& opts) {
  TempDir dir;
  // O_CLOEXEC keeps these out of other children; the dup2 onto 1 and 2 gives the new descriptors
  // no close-on-exec flag.
  int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  pid_t pid = spawn(argv, opts, out, err);
  close(out);
  close(err);
  int status = 0;
  bool done = wait_for(pid, status, opts.timeout);
  // After SIGKILL a blocking wait reaps the child, so its output files are complete when read.
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  RunResult r = finish(status, dir / "out", dir / "err");
  r.timed_out = !done;
  return r;
}

Spawned::Spawned(const std::vector<std::string>& argv, const RunOptions& opts) {
  int out = open((out_dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int err = open((out_dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  pid_ = spawn(argv, opts, out, err);
  close(out);
  close(err);
}

bool Spawned::running() {
  // Once reaped the pid may belong to another process, so it is never waited on or signalled
  // again.
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

RunResult Spawned::stop(int sig, std::chrono::milliseconds timeout) {
  int status = 0;
  if (status_) {
    status = *status_;
  } else {
    // Gives the child `timeout` to end on sig before SIGKILL.
    kill(pid_, sig);
    if (!wait_for(pid_, status, timeout)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      RunResult r = finish(status, out_dir_ / "out", out_dir_ / "err");
      r.timed_out = true;
      status_ = status;
      return r;
    }
    status_ = status;
  }
  // Repeated calls return the cached status with the output files read again.
  return finish(status, out_dir_ / "out", out_dir_ / "err");
}

Spawned::~Spawned() {
  // Anything not yet reaped is killed at once.
  if (!status_) stop(SIGKILL);
}

// Only ESRCH means no such process; EPERM still means it exists.
bool process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

bool process_is_zombie(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  // The state follows the last ')' by two characters, since the command name may hold ')' or
  // spaces; a missing stat reads as empty and gives false.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool process_ended(pid_t pid) {
  if (!process_exists(pid)) return true;
  // A process reaped between the two looks has no stat left to read.
  return process_is_zombie(pid) || !process_exists(pid);
}

}  // namespace tov::test
