#pragma once
// The accessibility layer on AT-SPI 2 and the X server: the frontmost
// application is the owner (_NET_WM_PID) of the window manager's active
// window, or of the window with the input focus when no window manager says;
// elements are read through libatspi's synchronous calls, each bounded by a
// short timeout. Use it from one thread.
#include <chrono>
#include <memory>

#include "platform/accessibility.h"

namespace tov::platform {

struct AtspiAccessibilityOptions {
  // Bound on each call to an application or to the accessibility bus.
  std::chrono::milliseconds timeout{500};
};

std::unique_ptr<Accessibility> make_atspi_accessibility(AtspiAccessibilityOptions options = {});

// The process owning the display's active (or focused) top-level window.
std::optional<int32_t> x11_frontmost_pid();

}  // namespace tov::platform
