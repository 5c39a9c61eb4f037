// The application menu drawn by the shell: its bar, its shortcuts, its events.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/app_menu.h"
#include "context/context.h"
#include "orbel/internal.h"
#include "orbel/orbel.h"
#include "shell/page_assets.h"
#include "support/desktop_harness.h"

namespace tov {
namespace {

using namespace std::chrono_literals;

// Each test builds an app whose menu comes from the callback it passes. Every menu event id is
// recorded in events, in the order the handler fires.
class MenuBar : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) {
      static test::VirtualDisplay* display = new test::VirtualDisplay();
      REQUIRE_DISPLAY(display->ok(), "no display could be opened");
      setenv("DISPLAY", display->name().c_str(), 1);
    }
    setenv("NO_AT_BRIDGE", "1", 1);
  }

  // The context is generated from the embedded page assets, and value() throws if that fails.
  // orbel::build's error text is handed back unchanged, which the failing-menu test compares word
  // for word.
  std::expected<std::unique_ptr<orbel::App>, std::string> build(std::function<std::expected<Menu, std::string>(AppShell&)> menu) {
    orbel::Builder b;
    b.menu = std::move(menu);
    // The handler captures this, so events must outlive the app; both live as long as the test.
    b.menu_event = [this](AppShell&, const std::string& id) { events.push_back(id); };
    return orbel::build(std::move(b), generated_context(embedded_page_assets()).value());
  }

  // Reads a menu shell's items in order, writing "-" for each separator so separators take part in
  // the comparison. The list from gtk_container_get_children is freed, but the widgets in it
  // belong to the shell.
  static std::vector<std::string> labels(GtkWidget* shell) {
    std::vector<std::string> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* l = children; l; l = l->next)
      out.push_back(GTK_IS_SEPARATOR_MENU_ITEM(l->data) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
    g_list_free(children);
    return out;
  }

  static GtkWidget* first_child(GtkWidget* container) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(container));
    // Returns null for an empty container rather than touching the list.
    GtkWidget* w = children ? GTK_WIDGET(children->data) : nullptr;
    g_list_free(children);
    return w;
  }

  std::vector<std::string> events;
};

TEST_F(MenuBar, DrawnInWindowsThatAskWithPrimaryShortcuts) {
  // default_app_menu is turned into a Menu by build_app_menu, and a failure there would come back
  // as the build's error.
  auto app = build([](AppShell&) -> std::expected<Menu, std::string> { return build_app_menu(default_app_menu()); });
  ASSERT_TRUE(app) << app.error();
  WindowSpec with;
  with.label = "main";
  with.url = "orbel://localhost/index.html";
  // Only this spec asks for a menu bar; the model-hub spec leaves menu_bar at its default.
  with.menu_bar = true;
  ASSERT_TRUE((*app)->build_window(with));
  WindowSpec without;
  without.label = "model-hub";
  without.url = "orbel://localhost/index.html";
  ASSERT_TRUE((*app)->build_window(without));

  auto* main = (*app)->impl().find("main");
  // In a window with a menu bar, the toplevel's child is a box, and the bar is that box's first
  // child.
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(main->gtk_window()));
  ASSERT_TRUE(GTK_IS_BOX(box));
  GtkWidget* bar = first_child(box);
  ASSERT_TRUE(GTK_IS_MENU_BAR(bar));
  // The empty Help menu is not drawn.
  EXPECT_EQ(labels(bar), (std::vector<std::string>{"File", "Edit", "View", "Window"}));
  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  std::vector<std::vector<std::string>> menus;
  // The submenus are collected in the order of the top-level items, so index 2 is View and index 3
  // is Window; the Edit submenu is not compared.
  for (GList* l = tops; l; l = l->next) menus.push_back(labels(gtk_menu_item_get_submenu(GTK_MENU_ITEM(l->data))));
  g_list_free(tops);
  EXPECT_EQ(menus[0], (std::vector<std::string>{"Quit", "Close Tab"}));
  EXPECT_EQ(menus[2], (std::vector<std::string>{"Toggle Full Screen", "Reload", "Dictation settings\u2026"}));
  EXPECT_EQ(menus[3], (std::vector<std::string>{"Minimize", "Zoom"}));

  // The model-hub window holds its webview alone.
  auto* hub = (*app)->impl().find("model-hub");
  EXPECT_TRUE(WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(hub->gtk_window()))));

  // Our shortcuts reach the menu-event handler; editing keys are left to the page.
  GObject* win = G_OBJECT(main->gtk_window());
  // gtk_accel_groups_activate is true only when an accelerator group on the window claimed the
  // key. Ctrl+R and Ctrl+W are bound by the menu, while Ctrl+C and Ctrl+A are not bound, so the
  // page's own editing keeps them.
  EXPECT_TRUE(gtk_accel_groups_activate(win, GDK_KEY_r, GDK_CONTROL_MASK));
  EXPECT_TRUE(gtk_accel_groups_activate(win, GDK_KEY_w, GDK_CONTROL_MASK));
  EXPECT_FALSE(gtk_accel_groups_activate(win, GDK_KEY_c, GDK_CONTROL_MASK));
  EXPECT_FALSE(gtk_accel_groups_activate(win, GDK_KEY_a, GDK_CONTROL_MASK));
  // The model-hub window has no menu and so no accelerator group: Ctrl+R there is claimed by
  // nothing and adds no event.
  EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(hub->gtk_window()), GDK_KEY_r, GDK_CONTROL_MASK));
  // Only the two claimed keys produced events, reload then close-tab, in the order they were
  // pressed.
  EXPECT_EQ(events, (std::vector<std::string>{"reload", "close-tab"}));
}

TEST_F(MenuBar, AMenuThatCannotBeBuiltFailsTheShell) {
  auto app = build([](AppShell&) -> std::expected<Menu, std::string> {
    return std::unexpected(std::string("the menu could not be made"));
  });
  // The menu callback's unexpected result fails the whole build rather than leaving a window
  // without a menu.
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "the menu could not be made");
}

TEST(MenuAccelerators, GtkText) {
  // "CmdOrCtrl" becomes GTK's <Primary>, each modifier is wrapped in angle brackets, and the key
  // letter is lowercased. A key with no modifier, such as F11, passes through unchanged.
  EXPECT_EQ(orbel::gtk_accelerator("CmdOrCtrl+R"), "<Primary>r");
  EXPECT_EQ(orbel::gtk_accelerator("CmdOrCtrl+Shift+Z"), "<Primary><Shift>z");
  EXPECT_EQ(orbel::gtk_accelerator("F11"), "F11");
}

}  // namespace
}  // namespace tov
