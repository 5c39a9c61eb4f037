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
struct SpawnPlan {
  std::filesystem::path program;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::filesystem::path cwd;
  int stdout_fd = -1;
  int stderr_fd = -1;
};
IoResult<pid_t> spawn_child(const SpawnPlan& plan);

}  // namespace tov
