/*
 * Tests the Linux URL opener against a desktop set up entirely inside a temporary directory. The
 * XDG data and config paths point there, a .desktop entry runs a shell script that appends its
 * first argument to a file, and mimeapps.list makes that entry the default for https and mailto.
 * The first test checks that both URLs reach the script and that unhandled or malformed URLs fail.
 * The second checks that a failure writes a message with a fixed prefix to standard error.
 */
#include "platform/linux/system_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_env.h"

namespace tov::platform {

// The desktop's default handler for a scheme comes from mimeapps.list; a
// recorder registered there shows what reached it.
TEST(SystemOpener, LaunchesTheRegisteredHandlerWithTheUrl) {
  test::TempDir dir;
  auto apps = dir / "data" / "applications";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(dir / "config");
  auto recorder = dir / "record.sh";
  // The script appends its first argument and a newline, so opened.txt gets one line per launch.
  test::write_text(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (dir / "opened.txt").string() + "\"\n");
  // Without the execute bit the entry's Exec line could not run the script.
  chmod(recorder.c_str(), 0755);
  test::write_text(apps / "recorder.desktop",
                   "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                       " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n");
  test::write_text(dir / "config" / "mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n"
                   "x-scheme-handler/mailto=recorder.desktop\n");
  test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  test::ScopedEnv dirs("XDG_DATA_DIRS", (dir / "data").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);

  EXPECT_TRUE(launch_default_for_uri("https://example.com/a?b=c"));
  EXPECT_TRUE(launch_default_for_uri("mailto:someone@example.com"));
  // The launches finish apart from this test, so the two lines may arrive in either order, and
  // both orders are accepted.
  EXPECT_TRUE(test::wait_until([&] {
    return test::read_text(dir / "opened.txt") == "https://example.com/a?b=c\nmailto:someone@example.com\n" ||
           test::read_text(dir / "opened.txt") == "mailto:someone@example.com\nhttps://example.com/a?b=c\n";
  }));
  EXPECT_FALSE(launch_default_for_uri("made-up-scheme:nothing"));

  auto opener = make_system_url_opener();
  // The empty string and text with no scheme are refused, as is a scheme that nothing handles.
  for (const char* bad : {"", "no scheme at all", "made-up-scheme:nothing"})
    EXPECT_FALSE(opener->open_url(bad)) << bad;
}

TEST(SystemOpener, AFailedOpenIsWrittenToStandardError) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "data" / "applications");
  test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  test::ScopedEnv dirs("XDG_DATA_DIRS", (dir / "data").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  testing::internal::CaptureStderr();
  bool opened = launch_default_for_uri("tovalmere-nothing-handles-this:x");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(opened);
  // rfind at position 0 checks that the message starts with the prefix; the next check requires
  // more than the prefix and a newline.
  EXPECT_EQ(err.rfind("The link could not be opened outside: ", 0), 0u) << err;
  EXPECT_GT(err.size(), std::string("The link could not be opened outside: \n").size());
}

}  // namespace tov::platform
