#pragma once
// An in-process settings opener for tests: records every pane, answers as told.
#include <vector>

#include "platform/settings_opener.h"

namespace tov::platform {

class FakeSettingsOpener : public SettingsOpener {
 public:
  bool succeed = true;
  // Whether the desktop has settings to start for any pane.
  bool available = true;
  std::vector<SettingsPane> opened;

  bool open_pane(SettingsPane pane) override {
    opened.push_back(pane);
    return available && succeed;
  }
  bool has_pane(SettingsPane) override { return available; }
};

}  // namespace tov::platform
