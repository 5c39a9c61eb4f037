#pragma once
// Every test process runs in a desktop session of its own: a private D-Bus
// session bus on which nothing can be started (so no accessibility bus
// launcher, shared with other tests, can stall or crash under it), its own
// runtime and cache folders, and no accessibility bridge. A test that needs
// accessibility starts a PrivateAccessibilityBus on top of it.
//
// The machine-wide caches that are safe to share and slow to build cold (the
// GStreamer plugin registry, Mesa's shader cache) come from the run's cache
// folder, TOVALMERE_TEST_CACHE, warmed once per run by `--warm-test-caches`.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace tov::test {

// A D-Bus session bus of its own that answers every call and can start no
// service: a name nobody owns is unknown at once.
class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  bool ok() const { return pid_ > 0; }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// Makes a folder only its owner may enter, as a runtime folder must be.
std::filesystem::path make_private_folder(const std::filesystem::path& path);

// Whether this machine has Xvfb: a test that cannot start its display fails
// where it has, and is skipped only where it has not.
bool xvfb_installed();

}  // namespace tov::test

// In a test: fails, or skips on a machine without Xvfb, when `ok` is false.
#define REQUIRE_DISPLAY(ok, why)                                               \
  if (!(ok)) {                                                                 \
    if (::tov::test::xvfb_installed()) FAIL() << why << " (Xvfb is installed)"; \
    else GTEST_SKIP() << why << " (Xvfb is not installed)";                    \
  }
