#pragma once
// Starting a child program without a shell.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace tov {

// A child started without a shell: standard input from /dev/null, standard
// output and error to the given descriptors (-1 keeps the parent's own), in
// `cwd`, with every signal at its default and none blocked.
//
// With a `parent_death_signal`, the child is sent that signal when this
// process ends, however it ends (kill -9 included), and never runs at all when
// this process is gone before it could be told. The kernel sends it when the
// starting thread ends, so only the main thread may start such a child.
struct SpawnPlan {
  std::filesystem::path program;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::filesystem::path cwd;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int parent_death_signal = 0;  // 0: the child may outlive this process
};
IoResult<pid_t> spawn_child(const SpawnPlan& plan);

}  // namespace tov
