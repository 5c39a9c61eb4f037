#include "platform/linux/desktop_settings_opener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_env.h"

namespace tov::platform {
namespace {

std::vector<std::string> programs(const std::string& desktops, SettingsPane pane) {
  std::vector<std::string> out;
  for (const auto& c : settings_commands(desktops, pane)) {
    std::string line = c.program;
    for (const auto& a : c.args) line += " " + a;
    out.push_back(line);
  }
  return out;
}

TEST(DesktopSettingsOpener, EachDesktopHasItsOwnSettings) {
  using V = std::vector<std::string>;
  EXPECT_EQ(programs("GNOME", SettingsPane::Microphone), (V{"gnome-control-center sound", "pavucontrol --tab=4"}));
  EXPECT_EQ(programs("ubuntu:GNOME", SettingsPane::Accessibility), (V{"gnome-control-center universal-access"}));
  EXPECT_EQ(programs("KDE", SettingsPane::Microphone),
            (V{"systemsettings kcm_pulseaudio", "systemsettings5 kcm_pulseaudio", "pavucontrol --tab=4"}));
  EXPECT_EQ(programs("XFCE", SettingsPane::Accessibility), (V{"xfce4-accessibility-settings"}));
  // No desktop: only the sound server's mixer, for the microphone.
  EXPECT_EQ(programs("", SettingsPane::Microphone), (V{"pavucontrol --tab=4"}));
  EXPECT_TRUE(programs("", SettingsPane::Accessibility).empty());
  // Listening to the keyboard is no setting anywhere.
  for (const char* d : {"GNOME", "KDE", "XFCE", "MATE", "X-Cinnamon", ""})
    EXPECT_TRUE(programs(d, SettingsPane::InputMonitoring).empty()) << d;
}

// A stand-in settings program on the search path tells the test, through a
// pipe, how it was started.
TEST(DesktopSettingsOpener, StartsTheFirstProgramOnThePath) {
  test::TempDir dir;
  auto fifo = dir / "started";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto program = dir / "gnome-control-center";
  test::write_text(program, "#!/bin/sh\nprintf '%s|' \"$(basename \"$0\")\" \"$@\" > '" + fifo.string() + "'\n");
  chmod(program.c_str(), 0755);

  auto opener = make_desktop_settings_opener({.desktops = "ubuntu:GNOME", .path_dirs = "relative:" + dir.path().string()});
  ASSERT_TRUE(opener->open_pane(SettingsPane::Accessibility));
  int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(got, "gnome-control-center|universal-access|");

  // Nothing to start: no such program on the path, or no such settings.
  EXPECT_FALSE(opener->open_pane(SettingsPane::InputMonitoring));
  auto empty = make_desktop_settings_opener({.desktops = "GNOME", .path_dirs = (dir / "nothing-here").string()});
  EXPECT_FALSE(empty->open_pane(SettingsPane::Microphone));
}

// Whether there is anything to open is known before trying: a program of the
// pane on the search path.
TEST(DesktopSettingsOpener, KnowsWhichPanesItCanOpen) {
  test::TempDir dir;
  auto program = dir / "gnome-control-center";
  test::write_text(program, "#!/bin/sh\nexit 0\n");
  chmod(program.c_str(), 0755);
  auto gnome = make_desktop_settings_opener({.desktops = "GNOME", .path_dirs = dir.path().string()});
  EXPECT_TRUE(gnome->has_pane(SettingsPane::Microphone));
  EXPECT_TRUE(gnome->has_pane(SettingsPane::Accessibility));
  EXPECT_FALSE(gnome->has_pane(SettingsPane::InputMonitoring));
  // Not executable, or not on the path.
  chmod(program.c_str(), 0644);
  EXPECT_FALSE(gnome->has_pane(SettingsPane::Accessibility));
  auto elsewhere = make_desktop_settings_opener({.desktops = "GNOME", .path_dirs = (dir / "nothing-here").string()});
  EXPECT_FALSE(elsewhere->has_pane(SettingsPane::Microphone));
  auto bare = make_desktop_settings_opener({.desktops = "", .path_dirs = dir.path().string()});
  EXPECT_FALSE(bare->has_pane(SettingsPane::Accessibility));
}

}  // namespace
}  // namespace tov::platform
