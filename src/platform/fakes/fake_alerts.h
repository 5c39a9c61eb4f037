#pragma once
// In-process alerts for tests: records what is shown and lets the test press
// a button (or refuse to show anything).
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/alerts.h"

namespace tov::platform {

class FakeAlerts : public Alerts {
 public:
  bool refuse = false;
  std::vector<AlertSpec> shown;

  bool begin_sheet(const AlertSpec& alert, std::function<void(int)> done) override {
    if (refuse || done_) return false;
    shown.push_back(alert);
    done_ = std::move(done);
    return true;
  }
  bool open() const { return static_cast<bool>(done_); }
  // Answers the open alert with button `index` (0 is the first), or as
  // closed without a button when none is given.
  bool answer(std::optional<int> index) {
    if (!done_) return false;
    auto done = std::exchange(done_, nullptr);
    done(index ? kAlertFirstButtonResponse + *index : kAlertDismissedResponse);
    return true;
  }

 private:
  std::function<void(int)> done_;
};

}  // namespace tov::platform
