#pragma once
// The application menu as data: the shell's default menu, our trims and our
// three items; the window shell draws it and reports chosen item ids.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

inline constexpr const char* kCloseTabEvent = "tovalmere:close-tab";

// The shell's default menu: File, Edit, View, Window and Help with built-in actions.
Menu default_app_menu();
MenuItem* find_submenu_by_title(Menu& menu, std::string_view title);
// Trims the default menu and adds Reload, Dictation settings… and Close Tab.
Menu build_app_menu(Menu menu);

// What the menu actions need of the main window; each may be missing.
struct MenuWindowOps {
  std::function<bool()> has_main;
  std::function<void()> reload;
  std::function<void(const std::string& script)> run_script;
  std::function<std::optional<std::string>()> current_url;
  std::function<void(const std::string& url)> load;
  std::function<void()> show;
  std::function<void()> focus;
};

void handle_menu_action(std::string_view id, const MenuWindowOps& ops);

// "CmdOrCtrl+Shift+R" -> "<Primary><Shift>r" for GTK accelerators.
std::string gtk_accelerator(std::string_view accel);

}  // namespace tov
