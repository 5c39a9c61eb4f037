/*
 * Builds the application menu in two stages: default_app_menu gives the shell's standard submenus,
 * and build_app_menu trims them and adds three items whose ids handle_menu_action then interprets.
 * The actions reach the main window only through the MenuWindowOps callbacks, skipping any that is
 * missing.
 */
#include "shell/app_menu.h"

#include "base/url.h"
#include "context/payload_origin.h"

namespace tov {

Menu default_app_menu() {
  using A = PredefinedAction;
  auto P = MenuItem::predefined;
  return Menu{{
      MenuItem::submenu("File", {P(A::CloseWindow, "Close Window", "CmdOrCtrl+W"), P(A::Separator, "", ""),
                                 P(A::Quit, "Quit", "CmdOrCtrl+Q")}),
      MenuItem::submenu("Edit", {P(A::Undo, "Undo", "CmdOrCtrl+Z"), P(A::Redo, "Redo", "CmdOrCtrl+Shift+Z"),
                                 P(A::Separator, "", ""), P(A::Cut, "Cut", "CmdOrCtrl+X"),
                                 P(A::Copy, "Copy", "CmdOrCtrl+C"), P(A::Paste, "Paste", "CmdOrCtrl+V"),
                                 P(A::SelectAll, "Select All", "CmdOrCtrl+A")}),
      MenuItem::submenu("View", {P(A::Fullscreen, "Toggle Full Screen", "F11")}),
      MenuItem::submenu("Window", {P(A::Minimize, "Minimize", "CmdOrCtrl+M"), P(A::Maximize, "Zoom", ""),
                                   P(A::Separator, "", ""), P(A::CloseWindow, "Close Window", "CmdOrCtrl+W")}),
      MenuItem::submenu("Help", {}),
  }};
}

// Searches the top level only and returns the first submenu with exactly that title, or null.
MenuItem* find_submenu_by_title(Menu& menu, std::string_view title) {
  for (auto& item : menu.items)
    if (item.kind == MenuItem::Kind::Submenu && item.text == title) return &item;
  return nullptr;
}

Menu build_app_menu(Menu menu) {
  for (auto& item : menu.items) {
    if (item.kind != MenuItem::Kind::Submenu || item.children.empty()) continue;
    // File loses its first item and Window its last, each only when predefined; on the default
    // menu both are Close Window, leaving Close Tab the only CmdOrCtrl+W item. Empty submenus are
    // skipped.
    if (item.text == "File" && item.children.front().kind == MenuItem::Kind::Predefined)
      item.children.erase(item.children.begin());
    else if (item.text == "Window" && item.children.back().kind == MenuItem::Kind::Predefined)
      item.children.pop_back();
  }
  auto reload = MenuItem::normal("reload", "Reload", "CmdOrCtrl+R");
  auto settings = MenuItem::normal("dictation-settings", "Dictation settings\u2026");
  auto close_tab = MenuItem::normal("close-tab", "Close Tab", "CmdOrCtrl+W");
  // Without a View submenu, Reload and Dictation settings go to the top level; Close Tab likewise
  // without File.
  if (auto* view = find_submenu_by_title(menu, "View")) {
    view->children.push_back(reload);
    view->children.push_back(settings);
  } else {
    menu.items.push_back(reload);
    menu.items.push_back(settings);
  }
  if (auto* file = find_submenu_by_title(menu, "File")) file->children.push_back(close_tab);
  else menu.items.push_back(close_tab);
  return menu;
}

void handle_menu_action(std::string_view id, const MenuWindowOps& ops) {
  // A missing has_main callback counts as no main window, and then no action runs.
  if (!ops.has_main || !ops.has_main()) return;
  if (id == "reload") {
    if (ops.reload) ops.reload();
  } else if (id == "close-tab") {
    // The page receives a DOM event named kCloseTabEvent, i.e. the script
    // "window.dispatchEvent(new Event('tovalmere:close-tab'))".
    if (ops.run_script) ops.run_script(std::string("window.dispatchEvent(new Event('") + kCloseTabEvent + "'))");
  } else if (id == "dictation-settings") {
    auto current = ops.current_url ? ops.current_url() : std::nullopt;
    if (!current) return;
    auto url = parse_url(*current);
    // Navigates only when the current URL parses and its origin passes the payload-origin check.
    if (!url || !is_payload_origin(url_origin(*url))) return;
    std::string target = url_origin(*url) + "/settings?section=voice";
    if (ops.load) ops.load(target);
    // Show and focus run even when no load callback was given.
    if (ops.show) ops.show();
    if (ops.focus) ops.focus();
  }
}

}  // namespace tov
