// The fatal start-up path in-process: what it runs before the process ends.
#include "shell/launch_failure.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "base/exit_signals.h"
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

// Start-up records SIGTERM and SIGINT; the fatal path must not keep waiting on
// an alert when one came.
TEST(LaunchFailureDeathTest, AnExitSignalIsNotKeptWaitingByTheAlert) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  test::ScopedEnv home("TOVALMERE_HOME", dir.path().string());
  // One that came before the failure: no alert, the usual fatal end.
  auto before = [] {
    record_exit_signals();
    ::raise(SIGTERM);
    set_launch_alert([](const std::string&, const std::string&) {
      (void)write_all(STDERR_FILENO, std::string("alert shown\n"));
    });
    exit_with_launch_failure("There is no home folder");
  };
  EXPECT_EXIT(before(), testing::ExitedWithCode(1), "^There is no home folder\n$");
  // One that comes while the alert waits for Quit ends the process.
  auto during = [] {
    record_exit_signals();
    set_launch_alert([](const std::string&, const std::string&) {
      ::raise(SIGTERM);
      (void)write_all(STDERR_FILENO, std::string("still waiting\n"));
    });
    exit_with_launch_failure("There is no home folder");
  };
  EXPECT_EXIT(during(), testing::KilledBySignal(SIGTERM), "^There is no home folder\n$");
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

// The alert names the report only where the report was written; otherwise it
// says, as standard error does, that it could not be written and why.
TEST(LaunchFailure, TheAlertSaysWhetherTheReportWasWritten) {
  test::TempDir dir;
  test::write_text(dir / "a-file", "");
  std::filesystem::create_directories(dir / "folder-in-the-way" / "diagnostics" / "launch.txt");
  struct Case {
    const char* name;
    std::filesystem::path home;
    std::string where;    // what the alert says below the message
    std::string stderr_;  // everything written to standard error
  };
  auto unwritable = [&](const std::filesystem::path& home, const std::string& why) {
    return "The report could not be written to " + (home / "diagnostics" / "launch.txt").string() + ": " + why;
  };
  std::vector<Case> cases = {
      {"written", dir / "home", (dir / "home" / "diagnostics" / "launch.txt").string(), "Something failed\n"},
      {"home is a file", dir / "a-file", unwritable(dir / "a-file", "Not a directory (os error 20)"),
       "Something failed\n" + unwritable(dir / "a-file", "Not a directory (os error 20)") + "\n"},
      {"report is a folder", dir / "folder-in-the-way", unwritable(dir / "folder-in-the-way", "Is a directory (os error 21)"),
       "Something failed\n" + unwritable(dir / "folder-in-the-way", "Is a directory (os error 21)") + "\n"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv home("TOVALMERE_HOME", c.home.string());
    g_seen.clear();
    set_launch_alert(record_alert);
    testing::internal::CaptureStderr();
    report_launch_failure("Something failed");
    std::string err = testing::internal::GetCapturedStderr();
    set_launch_alert(nullptr);
    EXPECT_EQ(g_seen, "Something failed|" + c.where) << c.name;
    EXPECT_EQ(err, c.stderr_) << c.name;
  }
  EXPECT_EQ(test::read_text(dir / "home" / "diagnostics" / "launch.txt"), "Something failed\n");
}

}  // namespace tov
