#include "support/private_accessibility.h"

#include <csignal>

#include "platform/linux/desktop_permissions.h"

namespace tov::test {

PrivateAccessibilityBus::PrivateAccessibilityBus() {
  bus_ = std::make_unique<PrivateSessionBus>();
  if (!bus_->ok()) return;
  address_ = bus_->address();
  env_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_));
  env_.push_back(std::make_unique<ScopedEnv>("AT_SPI_BUS_ADDRESS", std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>("NO_AT_BRIDGE", std::nullopt));
  // The launcher names its bus's socket after the display, in the runtime
  // folder: with a folder of its own and no display it shares neither the
  // socket nor the root window's bus property with any other launcher.
  auto runtime = make_private_folder(dir_ / "runtime");
  RunOptions o;
  o.env["XDG_RUNTIME_DIR"] = runtime.string();
  o.env["DISPLAY"] = std::nullopt;
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  launcher_ = std::make_unique<Spawned>(std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher"}, o);
  // Nothing can be started on our session bus, so this launcher is the only
  // one; its first answer waits for the accessibility bus to start.
  ok_ = wait_until([&] {
    return !launcher_->running() || platform::accessibility_bus_answers(std::chrono::milliseconds(3000));
  }, std::chrono::seconds(30)) && launcher_->running();
}

PrivateAccessibilityBus::~PrivateAccessibilityBus() {
  if (launcher_) launcher_->stop(SIGTERM);
  env_.clear();
  bus_.reset();
}

}  // namespace tov::test
