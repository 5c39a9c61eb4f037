#pragma once
// The screens, the pointer and the floating panel window the dictation
// indicator sits in. Coordinates are the desktop's: x to the right, y down,
// in logical pixels. Every call on the main thread.
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tov::platform {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  // Right and bottom edges are outside.
  bool contains(double px, double py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

struct ScreenInfo {
  Rect frame;
  // Space at the top that content must leave free (a camera housing, say); 0 on most screens.
  double top_inset = 0;
  // The usable areas left and right of such a housing, when the screen reports them.
  std::optional<Rect> top_left_area{}, top_right_area{};
};

class Screens {
 public:
  virtual ~Screens() = default;
  virtual std::vector<ScreenInfo> screens() = 0;
  // The pointer in global coordinates; nothing when it cannot be read.
  virtual std::optional<std::pair<double, double>> mouse_location() = 0;
};

// A window that floats above the others, never takes the keyboard focus and
// lets pointer clicks through to whatever lies beneath.
class PanelWindow {
 public:
  virtual ~PanelWindow() = default;
  // The outer frame; an error text when the window is gone.
  virtual std::expected<Rect, std::string> frame() = 0;
  virtual std::expected<void, std::string> set_content_size(double width, double height) = 0;
  virtual std::expected<void, std::string> set_top_left(double x, double y) = 0;
  // Shows the panel without activating it or the application.
  virtual std::expected<void, std::string> order_front() = 0;
  virtual std::expected<void, std::string> order_out() = 0;
};

}  // namespace tov::platform
