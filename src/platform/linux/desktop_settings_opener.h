#pragma once
// The desktop's own settings for what a permission stands for on Linux: the
// sound settings for the microphone (a usable input source), the
// accessibility settings for reading other applications' fields. Listening to
// the keyboard has no setting to change: it works when the display offers
// XInput2. The settings program is chosen by the running desktop
// (XDG_CURRENT_DESKTOP) and started without a shell; it is reaped when it ends.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/settings_opener.h"

namespace tov::platform {

struct SettingsCommand {
  std::string program;  // looked up on PATH
  std::vector<std::string> args;
};

// The commands to try for a pane on the named desktop (the value of
// XDG_CURRENT_DESKTOP, a colon-separated list), in order; empty when the
// desktop has no such settings.
std::vector<SettingsCommand> settings_commands(const std::string& desktops, SettingsPane pane);

struct DesktopSettingsOptions {
  std::optional<std::string> desktops;   // XDG_CURRENT_DESKTOP when unset
  std::optional<std::string> path_dirs;  // PATH when unset
};

std::unique_ptr<SettingsOpener> make_desktop_settings_opener(DesktopSettingsOptions options = {});

}  // namespace tov::platform
