#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

namespace tov {

IoResult<pid_t> spawn_child(const SpawnPlan& plan) {
  std::vector<std::string> args = plan.argv, env = plan.env;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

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
  if (rc == 0) rc = posix_spawn(&pid, plan.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  return pid;
}

}  // namespace tov
