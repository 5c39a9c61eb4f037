#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace tov {
namespace {

IoResult<pid_t> spawn_with_posix_spawn(const SpawnPlan& plan, char* const* argv, char* const* envp) {
  // Every setup step must hold: a child started without one would write into
  // the parent's output or run in the wrong folder.
  posix_spawn_file_actions_t fa;
  if (int rc = posix_spawn_file_actions_init(&fa); rc != 0) return std::unexpected(IoError::from_errno(rc));
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return std::unexpected(IoError::from_errno(rc));
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && plan.stdout_fd >= 0) rc = posix_spawn_file_actions_adddup2(&fa, plan.stdout_fd, STDOUT_FILENO);
  if (rc == 0 && plan.stderr_fd >= 0) rc = posix_spawn_file_actions_adddup2(&fa, plan.stderr_fd, STDERR_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&fa, plan.cwd.c_str());
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, plan.program.c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  return pid;
}

// What the child needs between fork and exec, prepared before the fork.
struct ChildSteps {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int stdout_fd, stderr_fd;
  int death_signal;
  pid_t parent;
  int report_fd;  // close-on-exec: the parent reads end-of-file once the program runs
};

// Everything below runs in the forked child: async-signal-safe calls only.

[[noreturn]] void child_failed(int report_fd, int err) {
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// Points `target` at `source`; a descriptor already in place only loses close-on-exec.
bool place_fd(int source, int target) {
  if (source == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(source, target) == target;
}

// A source among the standard descriptors could be overwritten by another's placement.
int lift_above_standard(int fd, int target) {
  if (fd < 0 || fd > STDERR_FILENO || fd == target) return fd;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

[[noreturn]] void run_child(const ChildSteps& s) {
  if (::prctl(PR_SET_PDEATHSIG, s.death_signal) != 0) child_failed(s.report_fd, errno);
  // The parent may have ended before the signal was armed; nobody would stop us then.
  if (::getppid() != s.parent) ::_exit(127);

  // Every signal arrives blocked until the exec, so a parent death signal from
  // here on waits and then ends the child at its default.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);

  int out = lift_above_standard(s.stdout_fd, STDOUT_FILENO);
  int err = lift_above_standard(s.stderr_fd, STDERR_FILENO);
  if ((s.stdout_fd >= 0 && out < 0) || (s.stderr_fd >= 0 && err < 0)) child_failed(s.report_fd, errno);
  if (out >= 0 && !place_fd(out, STDOUT_FILENO)) child_failed(s.report_fd, errno);
  if (err >= 0 && !place_fd(err, STDERR_FILENO)) child_failed(s.report_fd, errno);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0 || !place_fd(in, STDIN_FILENO)) child_failed(s.report_fd, errno);
  if (in != STDIN_FILENO) (void)::close(in);
  if (::chdir(s.cwd) != 0) child_failed(s.report_fd, errno);

  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(s.program, s.argv, s.envp);
  child_failed(s.report_fd, errno);
}

IoResult<pid_t> spawn_ending_with_parent(const SpawnPlan& plan, char* const* argv, char* const* envp) {
  if (::gettid() != ::getpid())
    return std::unexpected(IoError::make(IoErrorKind::InvalidInput,
                                         "a child that ends with this process must be started on its main thread"));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return last_os_error();
  UniqueFd report_read(report[0]), report_write(report[1]);

  const std::string program = plan.program.string(), cwd = plan.cwd.string();
  ChildSteps steps{program.c_str(), argv,           envp,     cwd.c_str(), plan.stdout_fd, plan.stderr_fd,
                   plan.parent_death_signal, ::getpid(), report_write.get()};

  // No handler of this process may run in the child before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) run_child(steps);
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  report_write.reset();
  if (pid < 0) return std::unexpected(IoError::from_errno(fork_error));

  int child_error = 0;
  ssize_t n;
  do n = ::read(report_read.get(), &child_error, sizeof child_error);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof child_error)) return pid;  // the program runs

  // The program never ran: reap the child so it leaves no zombie.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(IoError::from_errno(child_error));
}

}  // namespace

IoResult<pid_t> spawn_child(const SpawnPlan& plan) {
  std::vector<std::string> args = plan.argv, env = plan.env;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn cannot arm a parent death signal: that takes a fork of our own.
  if (plan.parent_death_signal != 0) return spawn_ending_with_parent(plan, argv.data(), envp.data());
  return spawn_with_posix_spawn(plan, argv.data(), envp.data());
}

}  // namespace tov
