#include "support/private_accessibility.h"

#include <csignal>

#include "platform/linux/desktop_permissions.h"

namespace tov::test {

PrivateAccessibilityBus::PrivateAccessibilityBus() {
  address_ = "unix:path=" + (dir_ / "session-bus").string();
  bus_ = std::make_unique<Spawned>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_});
  if (!wait_until([&] { return fs::exists(dir_ / "session-bus") || !bus_->running(); })) return;
  env_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_));
  env_.push_back(std::make_unique<ScopedEnv>("AT_SPI_BUS_ADDRESS", std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>("NO_AT_BRIDGE", std::nullopt));
  launcher_ = std::make_unique<Spawned>(std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher"});
  // Its first answer waits for the accessibility bus to start: slow on a busy machine.
  // A question asked before our launcher owns its name makes the session bus
  // start a launcher of its own; ours then loses the name and quits quietly
  // while that one serves, so the answer counts, not which launcher gives it.
  ok_ = wait_until([&] { return platform::accessibility_bus_answers(std::chrono::milliseconds(3000)); },
                   std::chrono::seconds(30));
}

PrivateAccessibilityBus::~PrivateAccessibilityBus() {
  if (launcher_) launcher_->stop(SIGTERM);
  if (bus_) bus_->stop(SIGTERM);
}

}  // namespace tov::test
