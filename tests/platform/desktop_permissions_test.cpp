#include "platform/linux/desktop_permissions.h"

#include <gtest/gtest.h>

#include "support/desktop_harness.h"
#include "support/private_accessibility.h"
#include "support/private_pulse.h"

namespace tov::platform {
namespace {

TEST(DesktopPermissions, MicrophoneIsGrantedWhenTheSoundServerHasASource) {
  {
    test::PrivatePulseServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    auto p = make_desktop_permissions();
    EXPECT_EQ(p->microphone_access(), MicrophoneAccess::Granted);
    std::optional<bool> answer;
    p->request_microphone_access([&](bool granted) { answer = granted; });
    EXPECT_EQ(answer, true);
    ASSERT_TRUE(server.unplug_source());
    EXPECT_EQ(p->microphone_access(), MicrophoneAccess::Denied);
  }
  test::TempDir dir;
  test::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "nobody-here").string());
  test::ScopedEnv runtime("PULSE_RUNTIME_PATH", dir.path().string());
  auto p = make_desktop_permissions();
  EXPECT_EQ(p->microphone_access(), MicrophoneAccess::Denied);
  std::optional<bool> answer;
  p->request_microphone_access([&](bool granted) { answer = granted; });
  EXPECT_EQ(answer, false);
}

TEST(DesktopPermissions, KeyListeningIsGrantedWhenTheDisplayHasXInput2) {
  test::VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  struct Case {
    std::optional<std::string> display;
    bool granted;
  };
  for (const auto& c : {Case{display.name(), true}, Case{std::nullopt, false}, Case{":917", false}}) {
    SCOPED_TRACE(c.display.value_or("unset"));
    test::ScopedEnv env("DISPLAY", c.display);
    auto p = make_desktop_permissions();
    EXPECT_EQ(p->listen_event_access(), c.granted);
    EXPECT_EQ(p->request_listen_event_access(), c.granted);
  }
}

TEST(DesktopPermissions, AccessibilityIsGrantedWhenItsBusAnswers) {
  {
    test::PrivateAccessibilityBus bus;
    ASSERT_TRUE(bus.ok());
    auto p = make_desktop_permissions();
    EXPECT_TRUE(p->accessibility_trusted());
    EXPECT_TRUE(p->accessibility_trusted_with_prompt());
  }
  test::TempDir dir;
  for (std::optional<std::string> address : {std::optional<std::string>{}, std::optional<std::string>{"unix:path=" + (dir / "none").string()}}) {
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
    test::ScopedEnv a11y("AT_SPI_BUS_ADDRESS", std::nullopt);
    auto p = make_desktop_permissions();
    EXPECT_FALSE(p->accessibility_trusted());
    EXPECT_FALSE(p->accessibility_trusted_with_prompt());
  }
  // A session bus without the accessibility service: the call fails, it does not wait.
  test::TempDir bus_dir;
  const std::string address = "unix:path=" + (bus_dir / "bus").string();
  test::RunOptions no_services;
  no_services.env["XDG_DATA_DIRS"] = (bus_dir / "nothing").string();
  no_services.env["XDG_DATA_HOME"] = (bus_dir / "nothing").string();
  test::Spawned daemon({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address}, no_services);
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(bus_dir / "bus"); }));
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
  test::ScopedEnv a11y("AT_SPI_BUS_ADDRESS", std::nullopt);
  EXPECT_FALSE(make_desktop_permissions()->accessibility_trusted());
}

}  // namespace
}  // namespace tov::platform
