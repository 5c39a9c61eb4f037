#pragma once
// A private X server for one test, so that keys pressed and clipboards taken
// by tests running at the same time never meet.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/desktop_harness.h"
#include "support/test_env.h"

namespace tov::test {

inline std::unique_ptr<VirtualDisplay> own_display() {
  auto d = std::make_unique<VirtualDisplay>(640, 480);
  return d->ok() ? std::move(d) : nullptr;
}

// Runs an X client (xdotool, xclip) on `display`.
inline RunResult run_x(const std::string& display, std::vector<std::string> argv) {
  RunOptions o;
  o.env["DISPLAY"] = display;
  return run_program(argv, o);
}

// Names of this process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::string name = read_text(e.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back(name);
  }
  return out;
}

inline bool has_thread(const std::string& name) {
  for (const auto& n : thread_names())
    if (n == name) return true;
  return false;
}

}  // namespace tov::test

#define TOV_NEED_OWN_DISPLAY(var)                                            \
  auto var = ::tov::test::own_display();                                     \
  REQUIRE_DISPLAY(var, "no private X server could be started")
