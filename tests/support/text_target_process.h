#pragma once
// The GTK text target (tests/support/text_target) as a child process, with
// one of its fields focused.
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "support/test_env.h"

namespace tov::test {

struct TextTarget {
  TempDir dir;
  std::unique_ptr<Spawned> app;
  explicit TextTarget(const std::string& field) {
    app = std::make_unique<Spawned>(std::vector<std::string>{TOVALMERE_TEXT_TARGET, field, (dir / "focused").string()});
  }
  bool wait_focused() {
    return wait_until([&] { return std::filesystem::exists(dir / "focused") || !app->running(); }) && app->running();
  }
  ~TextTarget() { app->stop(SIGTERM); }
};

}  // namespace tov::test
