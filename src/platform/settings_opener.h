#pragma once
// Opens the part of the desktop's own settings where the user can give this
// app what one of its permissions stands for.
#include <cstdint>

namespace tov::platform {

enum class SettingsPane : uint8_t { Microphone, InputMonitoring, Accessibility };

class SettingsOpener {
 public:
  virtual ~SettingsOpener() = default;
  // Starts the desktop's settings on that pane without waiting for them;
  // false when this desktop has no such settings or they could not be started.
  virtual bool open_pane(SettingsPane pane) = 0;
  // Whether this desktop has settings for that pane that could be started.
  virtual bool has_pane(SettingsPane pane) = 0;
};

}  // namespace tov::platform
