// The fatal start-up path in-process: what it runs before the process ends.
#include "shell/launch_failure.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"
#include "support/test_env.h"

namespace tov {
namespace {

std::string g_seen;

void record_alert(const std::string& text, const std::string& where) { g_seen = text + "|" + where; }

}  // namespace

TEST(LaunchFailureDeathTest, EndsWithoutExitHandlersAfterTheCleanup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  test::ScopedEnv home("TOVALMERE_HOME", dir.path().string());
  auto fatal = [] {
    // Exit handlers and static destructors would race WebKit's threads.
    std::atexit([] { (void)write_all(STDERR_FILENO, std::string("exit handlers ran\n")); });
    set_fatal_cleanup([] { (void)write_all(STDERR_FILENO, std::string("cleanup ran\n")); });
    exit_with_startup_error("The app's window could not be built.", "the display could not be opened");
  };
  EXPECT_EXIT(fatal(), testing::ExitedWithCode(1),
              "^The app's window could not be built. What went wrong is written down in this app's diagnostics.\n"
              "The app's window could not be built. the display could not be opened\ncleanup ran\n$");
}

TEST(LaunchFailure, TheAlertNamesWhereTheDetailsAre) {
  test::TempDir dir;
  test::ScopedEnv home("TOVALMERE_HOME", dir.path().string());
  set_launch_alert(record_alert);
  testing::internal::CaptureStderr();
  report_launch_failure("Something failed");
  (void)testing::internal::GetCapturedStderr();
  set_launch_alert(nullptr);
  EXPECT_EQ(g_seen, "Something failed|" + (dir / "diagnostics" / "launch.txt").string());
}

}  // namespace tov
