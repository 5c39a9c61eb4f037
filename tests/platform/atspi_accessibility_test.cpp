/*
 * Checks the AT-SPI accessibility backend against real processes. A private accessibility bus and
 * a virtual display are started, and text targets are launched one per case. The backend's
 * frontmost pid, application element and focused field are then compared with what each target
 * shows. A second test sets the root window's _NET_ACTIVE_WINDOW by hand and expects
 * x11_frontmost_pid to follow it. A third expects plain negative answers, not waits, when the bus
 * and display are absent or dead.
 */
#include "platform/linux/atspi_accessibility.h"

#include <gtest/gtest.h>

#include <csignal>

#include "support/desktop_harness.h"
#include "support/private_accessibility.h"
#include "support/text_target_process.h"

namespace tov::platform {
namespace {

using test::TextTarget;

template <class T>
std::optional<T> attr(const AxElement& e, std::string_view name) {
  // Yields nullopt both when the read fails and when the value holds another alternative, so
  // callers cannot tell the two apart; checks that need the error status call copy_attribute
  // directly.
  auto v = e.copy_attribute(name);
  if (!v) return std::nullopt;
  if (auto* t = std::get_if<T>(&*v)) return *t;
  return std::nullopt;
}

TEST(AtspiAccessibility, ReportsTheFocusedFieldOfTheFrontmostApplication) {
  test::PrivateAccessibilityBus bus;
  ASSERT_TRUE(bus.ok());
  test::VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  test::ScopedEnv env("DISPLAY", display.name());

  struct Case {
    std::string field;
    std::string_view role;
    std::optional<std::string_view> subrole;
    AxTextRange range;
  };
  // Each case names the field the target shows, with the role, optional subrole and selected range
  // expected of its focused element.
  const std::vector<Case> cases = {
      {"text", kAxTextFieldRole, std::nullopt, {5, 0}},
      {"password", kAxTextFieldRole, kAxSecureTextFieldSubrole, {0, 0}},
      {"readonly", kAxStaticTextRole, std::nullopt, {0, 0}},
  };
  // Generous for a loaded machine; every wait below is bounded anyway.
  auto ax = make_atspi_accessibility({.timeout = std::chrono::milliseconds(2000)});
  // The private bus can be slow to answer its first caller on a loaded machine.
  ASSERT_TRUE(test::wait_until([&] { return ax->is_process_trusted(); }, std::chrono::seconds(30)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    TextTarget target(c.field);
    ASSERT_TRUE(target.wait_focused());
    const int32_t pid = target.app->pid();
    // Focus inside the target and frontmost status can lag each other, so the frontmost pid is
    // polled rather than read once.
    ASSERT_TRUE(test::wait_until([&] { return ax->frontmost_app_pid() == pid; }));

    AxElementRef app;
    // A loaded machine can take a while to register the new application.
    ASSERT_TRUE(test::wait_until([&] { return (app = ax->create_application(pid)) != nullptr; },
                                 std::chrono::seconds(30)));
    AxElementRef field;
    // The focused element is re-read on each poll until its role matches, since focus may briefly
    // rest on another element; on failure the message shows the last role seen, or "no field".
    ASSERT_TRUE(test::wait_until([&] {
      field = attr<AxElementRef>(*app, kAxFocusedUIElement).value_or(nullptr);
      return field && attr<std::string>(*field, kAxRole) == std::string(c.role);
    })) << (field ? attr<std::string>(*field, kAxRole).value_or("?") : "no field");

    // Reached only when the wait succeeded, so field is non-null here.
    EXPECT_EQ(field->pid(), pid);
    // The raw result is kept because a missing subrole must fail with NoValue, a stricter check
    // than attr's nullopt.
    auto subrole = field->copy_attribute(kAxSubrole);
    if (c.subrole) {
      ASSERT_TRUE(subrole);
      EXPECT_EQ(std::get<std::string>(*subrole), *c.subrole);
    } else {
      ASSERT_FALSE(subrole);
      EXPECT_EQ(subrole.error().status, AxStatus::NoValue);
    }
    EXPECT_EQ(attr<bool>(*field, kAxEnabled), true);
    EXPECT_EQ(attr<AxTextRange>(*field, kAxSelectedTextRange), c.range);
    auto position = attr<AxPoint>(*field, kAxPosition);
    ASSERT_TRUE(position);
    EXPECT_GE(position->x, 0);
    EXPECT_GE(position->y, 0);
    // An unknown attribute name is a different failure from a known attribute without a value.
    EXPECT_EQ(field->copy_attribute("AXNoSuchThing").error().status, AxStatus::AttributeUnsupported);

    // A second read gives the same element; the application is another.
    auto again = attr<AxElementRef>(*app, kAxFocusedUIElement);
    // Both the optional and the reference it holds are checked before the double dereference
    // below.
    ASSERT_TRUE(again && *again);
    EXPECT_TRUE(field->same_as(**again));
    EXPECT_FALSE(field->same_as(*app));
  }
}

TEST(AtspiAccessibility, TheWindowManagersActiveWindowNamesTheFrontmostApplication) {
  test::VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  test::ScopedEnv env("DISPLAY", display.name());
  // NO_AT_BRIDGE keeps the targets off the accessibility bus; no bus is started, so only the
  // window manager's property can name the frontmost pid.
  test::ScopedEnv no_bridge("NO_AT_BRIDGE", "1");
  TextTarget first("text");
  ASSERT_TRUE(first.wait_focused());
  TextTarget second("text");
  ASSERT_TRUE(second.wait_focused());
  ASSERT_TRUE(test::wait_until([&] { return x11_frontmost_pid() == second.app->pid(); }));

  // xdotool prints one window id per line; only the first is used.
  auto found = test::run_program({"xdotool", "search", "--pid", std::to_string(first.app->pid())});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  const std::string window = found.out.substr(0, found.out.find('\n'));
  // Sets _NET_ACTIVE_WINDOW on the root window as a 32-bit value written in hex. The frontmost pid
  // is then read once, without polling.
  auto set = test::run_program(
      {"xprop", "-root", "-f", "_NET_ACTIVE_WINDOW", "32x", "-set", "_NET_ACTIVE_WINDOW", window});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(x11_frontmost_pid(), first.app->pid());
}

TEST(AtspiAccessibility, NothingToAskIsAnAnswerNotAHang) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::optional<std::string> session_bus, display;
  };
  const std::vector<Case> cases = {
      {"no session bus, no display", std::nullopt, std::nullopt},
      {"dead session bus, dead display", "unix:path=" + (dir / "none").string(), ":917"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.session_bus);
    // Clearing AT_SPI_BUS_ADDRESS keeps the backend from reaching an accessibility bus by any path
    // other than the session bus.
    test::ScopedEnv a11y("AT_SPI_BUS_ADDRESS", std::nullopt);
    test::ScopedEnv display("DISPLAY", c.display);
    auto ax = make_atspi_accessibility();
    EXPECT_FALSE(ax->is_process_trusted());
    EXPECT_EQ(ax->frontmost_app_pid(), std::nullopt);
    EXPECT_EQ(ax->create_application(getpid()), nullptr);
  }
  // A display where nothing has the focus.
  test::VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  test::ScopedEnv env("DISPLAY", display.name());
  EXPECT_EQ(x11_frontmost_pid(), std::nullopt);
}

}  // namespace
}  // namespace tov::platform
