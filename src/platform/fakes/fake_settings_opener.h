#pragma once
// An in-process settings opener for tests: records every pane, answers as told.
#include <vector>

#include "platform/settings_opener.h"

namespace tov::platform {

class FakeSettingsOpener : public SettingsOpener {
 public:
  bool succeed = true;
  std::vector<SettingsPane> opened;

  bool open_pane(SettingsPane pane) override {
    opened.push_back(pane);
    return succeed;
  }
};

}  // namespace tov::platform
