#pragma once
// Shared by the speech benchmarks: running a reference program, timing, and
// spoken fixtures made with espeak-ng and sox (the same samples every run).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs a program to its end; its standard output is returned, its standard error
// dropped; its standard input is `input` when one is named.
inline std::string run(const std::vector<std::string>& args, int* status = nullptr,
                       const std::filesystem::path& input = {}) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = -1;
  if (rc == 0) waitpid(pid, &st, 0);
  if (status) *status = rc == 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline std::filesystem::path spoken_wav(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& text) {
  auto raw = dir / (name + ".espeak.wav"), out = dir / (name + ".wav");
  run({"espeak-ng", "-v", "en-us+klatt", "-s", "160", "-w", raw.string(), text});
  run({"sox", "-R", raw.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", out.string(), "pad", "0",
       "0.3"});
  return out;
}

inline std::filesystem::path temp_folder(const char* stem) {
  std::string t = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (!mkdtemp(t.data())) std::perror("mkdtemp");
  return t;
}

// --model PATH (default: the archive beside the program) and --rounds N.
struct Options {
  std::filesystem::path model;
  int rounds = 3;
};
inline Options parse_options(int argc, char** argv, int rounds) {
  Options o{std::filesystem::path(argv[0]).parent_path() / "speech-model.tar", rounds};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--model") o.model = argv[i + 1];
    else if (a == "--rounds") o.rounds = std::atoi(argv[i + 1]);
  }
  return o;
}

inline const std::vector<std::string>& phrases() {
  static const std::vector<std::string> p = {
      "The weather is nice today. We should go outside.",
      "Please move the meeting to Thursday afternoon.",
      "Remember to buy milk, bread and coffee on the way home.",
  };
  return p;
}

}  // namespace bench
