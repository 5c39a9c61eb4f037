#pragma once
// A private virtual display for benchmarks run where there is none.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/spawn_quiet.h"

namespace bench {

// Starts Xvfb on a free display number and answers ":N", or "" when it could
// not start; `pid` is the server's, for the caller to stop and reap.
inline std::string start_display(pid_t& pid) {
  int fds[2];
  pid = -1;
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  pid = spawn_quiet({"Xvfb", "-displayfd", "3", "-screen", "0", "1400x1000x24", "-nolisten", "tcp"}, {}, fds[1]);
  close(fds[1]);
  std::string number;
  struct pollfd p{fds[0], POLLIN, 0};
  while (pid > 0 && poll(&p, 1, 10000) > 0) {
    char buf[16];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, n);
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && number.back() == '\n') number.pop_back();
  return number.empty() ? "" : ":" + number;
}

// Uses $DISPLAY, or starts a private one and points $DISPLAY at it (`pid` is
// then the server's); false, with a line on standard error, when neither works.
inline bool ensure_display(const char* bench_name, pid_t& pid) {
  pid = -1;
  if (!std::getenv("DISPLAY")) {
    std::string display = start_display(pid);
    if (display.empty()) {
      std::fprintf(stderr, "%s: no display, and Xvfb could not be started\n", bench_name);
      return false;
    }
    setenv("DISPLAY", display.c_str(), 1);
  }
  setenv("NO_AT_BRIDGE", "1", 1);
  return true;
}

// Stops the display ensure_display or start_display started, if any.
inline void stop_display(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// A page function that times `calls` sequential awaits of `expression`, in
// batches of 50 (the page clock is too coarse for one call); it returns the
// median batch's time per call, in ms.
inline std::string timing_body(const std::string& expression, int calls) {
  return "const t = []; for (let b = 0; b < " + std::to_string(std::max(1, calls / 50)) +
         "; b++) { const s = performance.now(); for (let i = 0; i < 50; i++) await (" + expression +
         "); t.push((performance.now() - s) / 50); } t.sort((a, b) => a - b); return t[Math.floor(t.length / 2)];";
}

}  // namespace bench
