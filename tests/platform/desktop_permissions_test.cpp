/*
 * Checks the desktop permission probe against live and broken services. Microphone access must
 * follow whether a private sound server has a source. Key listening must follow whether DISPLAY
 * names a running display. Accessibility trust must follow whether the accessibility bus answers.
 * Each failing case, including a socket that never replies and a bus lacking the service, must
 * give a negative answer instead of hanging.
 */
#include "platform/linux/desktop_permissions.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include "support/desktop_harness.h"
#include "support/private_accessibility.h"
#include "support/private_pulse.h"

namespace tov::platform {
namespace {

TEST(DesktopPermissions, MicrophoneIsGrantedWhenTheSoundServerHasASource) {
  {
    // The block scope shuts the server down before the unreachable-server half below.
    test::PrivatePulseServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    auto p = make_desktop_permissions();
    EXPECT_EQ(p->microphone_access(), MicrophoneAccess::Granted);
    std::optional<bool> answer;
    // The callback is checked right after the call, so the request must answer before it returns.
    p->request_microphone_access([&](bool granted) { answer = granted; });
    EXPECT_EQ(answer, true);
    // The same probe object must now report Denied, so the answer cannot be cached from the first
    // query.
    ASSERT_TRUE(server.unplug_source());
    EXPECT_EQ(p->microphone_access(), MicrophoneAccess::Denied);
  }
  test::TempDir dir;
  test::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "nobody-here").string());
  // Pointing the runtime path at the empty temp dir keeps the client from finding a real server
  // through its usual runtime directory.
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
  // Three cases: a live display, DISPLAY unset, and a display number with no server behind it.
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
  // A socket that takes connections but never speaks, as a stopped bus.
  test::TempDir dir;
  const std::string mute = (dir / "mute").string();
  // The listener is bound but never accepts, so the kernel completes clients' connects up to the
  // backlog and their requests are never answered.
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", mute.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  struct Case {
    const char* what;
    std::optional<std::string> session, a11y;
  };
  for (const auto& c : {Case{"no session bus", std::nullopt, std::nullopt},
                        Case{"dead session bus", "unix:path=" + (dir / "none").string(), std::nullopt},
                        Case{"mute session bus", "unix:path=" + mute, std::nullopt},
                        Case{"mute accessibility bus", std::nullopt, "unix:path=" + mute}}) {
    SCOPED_TRACE(c.what);
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.session);
    test::ScopedEnv a11y("AT_SPI_BUS_ADDRESS", c.a11y);
    // The short timeout bounds each mute case to about 300 ms.
    auto p = make_desktop_permissions({.timeout = std::chrono::milliseconds(300)});
    EXPECT_FALSE(p->accessibility_trusted());
    EXPECT_FALSE(p->accessibility_trusted_with_prompt());
  }
  close(listener);
  // A session bus without the accessibility service: the call fails, it does not wait.
  test::TempDir bus_dir;
  const std::string address = "unix:path=" + (bus_dir / "bus").string();
  test::RunOptions no_services;
  // Both data dirs point at a path that does not exist, so the daemon finds no service files and
  // cannot start the accessibility service on demand.
  no_services.env["XDG_DATA_DIRS"] = (bus_dir / "nothing").string();
  no_services.env["XDG_DATA_HOME"] = (bus_dir / "nothing").string();
  test::Spawned daemon({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address}, no_services);
  // The daemon creates its socket file asynchronously; connecting before it exists would test the
  // dead-bus case instead.
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(bus_dir / "bus"); }));
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
  test::ScopedEnv a11y("AT_SPI_BUS_ADDRESS", std::nullopt);
  // The default timeout is used here: the call must fail because the service is unknown, not
  // because time ran out.
  EXPECT_FALSE(make_desktop_permissions()->accessibility_trusted());
}

}  // namespace
}  // namespace tov::platform
