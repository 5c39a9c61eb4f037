/*
 * FakeScreens returns whatever screen list and pointer position the test set. FakePanelWindow
 * keeps its frame in current and applies each size, move, front or out call to current and
 * visible, logging it in calls. When error is set, every call fails with it, frame included, and
 * nothing is logged or changed.
 */
#pragma once
// In-process screens, pointer and panel window for tests: scripted answers,
// recorded calls.
#include <string>
#include <vector>

#include "platform/indicator_panel.h"

namespace tov::platform {

class FakeScreens final : public Screens {
 public:
  std::vector<ScreenInfo> list;
  std::optional<std::pair<double, double>> pointer{{0, 0}};
  std::vector<ScreenInfo> screens() override { return list; }
  std::optional<std::pair<double, double>> mouse_location() override { return pointer; }
};

class FakePanelWindow final : public PanelWindow {
 public:
  Rect current{0, 0, 180, 160};
  bool visible = false;
  std::optional<std::string> error;  // every call fails with it when set
  std::vector<std::string> calls;     // "size W H", "move X Y", "front", "out"

  std::expected<Rect, std::string> frame() override {
    if (error) return std::unexpected(*error);
    return current;
  }
  std::expected<void, std::string> set_content_size(double w, double h) override {
    if (error) return std::unexpected(*error);
    calls.push_back("size " + num(w) + " " + num(h));
    current.width = w;
    current.height = h;
    return {};
  }
  std::expected<void, std::string> set_top_left(double x, double y) override {
    if (error) return std::unexpected(*error);
    calls.push_back("move " + num(x) + " " + num(y));
    current.x = x;
    current.y = y;
    return {};
  }
  std::expected<void, std::string> order_front() override {
    if (error) return std::unexpected(*error);
    calls.push_back("front");
    visible = true;
    return {};
  }
  std::expected<void, std::string> order_out() override {
    if (error) return std::unexpected(*error);
    calls.push_back("out");
    visible = false;
    return {};
  }

 private:
  // to_string gives six decimals, such as 180.000000. Trimming the trailing zeros and then a
  // trailing dot gives "180", and 12.500000 gives "12.5", so a log entry reads "size 180 160".
  static std::string num(double v) {
    auto s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }
};

}  // namespace tov::platform
