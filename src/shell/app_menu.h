#pragma once
// The application menu: the shell's default menu, our trims and our three
// items; the window shell draws it and reports chosen item ids.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/menu.h"

namespace tov {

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

}  // namespace tov
