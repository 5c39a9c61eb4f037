/*
 * Checks that build_app_menu trims the stock menu down and adds the app's own items, and that
 * handle_menu_action turns item ids into calls on the window operations it is handed. Submenus are
 * found by title and compared by their children's texts in order.
 */
#include "shell/app_menu.h"

#include <gtest/gtest.h>

namespace tov {
namespace {
// Collects the children's texts in order; children with no text, like the "" entries in the
// expectations below, come out as empty strings.
std::vector<std::string> texts(const MenuItem& sub) {
  std::vector<std::string> out;
  for (auto& c : sub.children) out.push_back(c.text);
  return out;
}
}  // namespace

TEST(AppMenu, TrimsAndAddsOurItems) {
  Menu m = build_app_menu(default_app_menu());
  EXPECT_EQ(texts(*find_submenu_by_title(m, "File")), (std::vector<std::string>{"", "Quit", "Close Tab"}));
  EXPECT_EQ(texts(*find_submenu_by_title(m, "Window")), (std::vector<std::string>{"Minimize", "Zoom", ""}));
  auto view = texts(*find_submenu_by_title(m, "View"));
  EXPECT_EQ(view, (std::vector<std::string>{"Toggle Full Screen", "Reload", "Dictation settings\xE2\x80\xA6"}));
  auto& file = *find_submenu_by_title(m, "File");
  EXPECT_EQ(file.children.back().id, "close-tab");
  EXPECT_EQ(file.children.back().accelerator, "CmdOrCtrl+W");
}

TEST(AppMenu, OrdinaryItemsAreNotTrimmedAndMissingSubmenusGoToTheBar) {
  // The input has File, two Window submenus and no View, so the app's View items have no submenu
  // to go into.
  Menu m{{MenuItem::submenu("File", {MenuItem::normal("mine", "Mine")}),
          MenuItem::submenu("Window", {MenuItem::normal("w", "W")}), MenuItem::submenu("Window", {})}};
  // The result has 5 top-level items: the three given, then reload and dictation-settings placed
  // directly on the bar at indexes 3 and 4.
  Menu out = build_app_menu(m);
  // The ordinary File item "Mine" is kept as it is, and only Close Tab is added after it.
  EXPECT_EQ(texts(out.items[0]), (std::vector<std::string>{"Mine", "Close Tab"}));
  EXPECT_EQ(texts(out.items[1]), (std::vector<std::string>{"W"}));
  ASSERT_EQ(out.items.size(), 5u);
  EXPECT_EQ(out.items[3].id, "reload");
  EXPECT_EQ(out.items[4].id, "dictation-settings");
}

TEST(AppMenu, Actions) {
  std::vector<std::string> log;
  std::optional<std::string> url = "http://127.0.0.1:4713/notes?x=1#top";
  // Each operation appends to log so the order of effects can be checked; has_main answers true
  // until it is replaced further down.
  MenuWindowOps ops{[] { return true; },
                    [&] { log.push_back("reload"); },
                    [&](const std::string& s) { log.push_back("script " + s); },
                    [&] { return url; },
                    [&](const std::string& u) { log.push_back("load " + u); },
                    [&] { log.push_back("show"); },
                    [&] { log.push_back("focus"); }};
  // Reload and close-tab run at once; an unknown id such as something-else leaves log unchanged.
  handle_menu_action("reload", ops);
  handle_menu_action("close-tab", ops);
  // dictation-settings keeps the current page's scheme, host and port and replaces its path, query
  // and fragment with /settings?section=voice, then shows and focuses the window.
  handle_menu_action("dictation-settings", ops);
  handle_menu_action("something-else", ops);
  // On the orbel first page, dictation-settings adds nothing to log.
  url = "orbel://localhost/index.html";
  handle_menu_action("dictation-settings", ops);
  EXPECT_EQ(log, (std::vector<std::string>{"reload", "script window.dispatchEvent(new Event('tovalmere:close-tab'))",
                                           "load http://127.0.0.1:4713/settings?section=voice", "show", "focus"}));
  log.clear();
  // With no main window, reload does nothing, so the check for a main window comes before the
  // action.
  ops.has_main = [] { return false; };
  handle_menu_action("reload", ops);
  EXPECT_TRUE(log.empty());
}

}  // namespace tov
