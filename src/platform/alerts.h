#pragma once
// The alert layer: a message with buttons attached to the app's window, whose
// answer arrives later on the main thread.
#include <functional>
#include <string>
#include <vector>

namespace tov::platform {

// The answer of the first button; the next buttons follow in order.
inline constexpr int kAlertFirstButtonResponse = 1000;
// The alert was closed without a button.
inline constexpr int kAlertDismissedResponse = -1;

struct AlertSpec {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;  // in order; the first is the default
};

class Alerts {
 public:
  virtual ~Alerts() = default;
  // Puts the alert on the app's window and returns at once; false (and
  // `done` never called) when it cannot be shown: not on the main thread, no
  // visible window. Otherwise `done` runs once on the main thread with the
  // response.
  virtual bool begin_sheet(const AlertSpec& alert, std::function<void(int response)> done) = 0;
};

}  // namespace tov::platform
