#pragma once
// A menu as data, handed to the window shell, which draws it and reports the
// ids of chosen items. No GTK here.
#include <string>
#include <vector>

namespace tov {

enum class PredefinedAction { None, CloseWindow, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, Fullscreen, Minimize, Maximize, Separator };

struct MenuItem {
  enum class Kind { Normal, Predefined, Submenu } kind = Kind::Normal;
  std::string id;           // Normal items
  std::string text;         // item text, or the submenu's title
  std::string accelerator;  // "CmdOrCtrl+R" notation; empty for none
  PredefinedAction action = PredefinedAction::None;
  std::vector<MenuItem> children;  // Submenu items

  static MenuItem normal(std::string id, std::string text, std::string accel = "") {
    return MenuItem{Kind::Normal, std::move(id), std::move(text), std::move(accel), PredefinedAction::None, {}};
  }
  static MenuItem predefined(PredefinedAction a, std::string text, std::string accel = "") {
    return MenuItem{Kind::Predefined, "", std::move(text), std::move(accel), a, {}};
  }
  static MenuItem submenu(std::string title, std::vector<MenuItem> items) {
    return MenuItem{Kind::Submenu, "", std::move(title), "", PredefinedAction::None, std::move(items)};
  }
};

struct Menu {
  std::vector<MenuItem> items;  // the menu bar's top-level items
};

}  // namespace tov
