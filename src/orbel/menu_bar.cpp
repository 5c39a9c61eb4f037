// The application menu drawn as a GTK menu bar at the top of a window.
//
// Editing shortcuts (undo, cut, copy, paste, select all) are only shown next
// to their items: the webview handles those keys itself, so a page sees the
// key first and may take it, as it would in a browser. Every other shortcut
// is a real accelerator of the window.
#include <cctype>

#include "orbel/internal.h"

namespace tov::orbel {

// Splits the text at each '+'; every part before the last becomes a GTK modifier and unknown
// modifier names are dropped. The last part is the key: a single character is lower-cased, a
// longer name such as "F5" is kept as written. "Alt+Shift+F5" gives "<Alt><Shift>F5". The `<=`
// test lets an empty text run the loop once, giving an empty result.
std::string gtk_accelerator(std::string_view accel) {
  std::string out;
  size_t start = 0;
  while (start <= accel.size()) {
    size_t plus = accel.find('+', start);
    std::string_view part = accel.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (plus == std::string_view::npos) {
      if (part.size() == 1) out += static_cast<char>(std::tolower(static_cast<unsigned char>(part[0])));
      else out += part;
      break;
    }
    if (part == "CmdOrCtrl" || part == "CommandOrControl") out += "<Primary>";
    else if (part == "Shift") out += "<Shift>";
    else if (part == "Alt") out += "<Alt>";
    else if (part == "Ctrl" || part == "Control") out += "<Control>";
    else if (part == "Super" || part == "Cmd") out += "<Super>";
    start = plus + 1;
  }
  return out;
}

namespace {

// One per drawn item, allocated in make_item and deleted by the signal's destroy notifier when the
// item goes, so the app and window it points to must outlive the item.
struct ItemAction {
  App::Impl* app;
  WebviewWindow* window;
  MenuItem::Kind kind;
  PredefinedAction action;
  std::string id;
};

// Editing actions whose keys stay with the webview: add_accelerator only shows their shortcut in
// the label.
bool page_handles_keys(PredefinedAction a) {
  switch (a) {
    case PredefinedAction::Undo:
    case PredefinedAction::Redo:
    case PredefinedAction::Cut:
    case PredefinedAction::Copy:
    case PredefinedAction::Paste:
    case PredefinedAction::SelectAll:
      return true;
    default:
      return false;
  }
}

void activate(ItemAction* a);

// GLib's "activate" handler; contain keeps an exception from unwinding into GLib.
void on_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<ItemAction*>(data);
  contain("a menu item", [a] { activate(a); });
}

// Quit goes to the application rather than the window. Other built-in actions run on the window
// that owns this menu bar. Normal items are reported by id, and only when the builder set a
// menu_event handler.
void activate(ItemAction* a) {
  if (a->kind == MenuItem::Kind::Predefined) {
    if (a->action == PredefinedAction::Quit) {
      a->app->self->request_exit();
      return;
    }
    a->window->run_menu_action(a->action);
    return;
  }
  if (a->app->builder.menu_event) a->app->builder.menu_event(*a->app->self, a->id);
}

void add_accelerator(GtkWidget* item, const MenuItem& m, GtkAccelGroup* accel) {
  if (m.accelerator.empty()) return;
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
  // A key of 0 after parsing means the notation could not be read, and the item then gets no
  // shortcut at all.
  gtk_accelerator_parse(gtk_accelerator(m.accelerator).c_str(), &key, &mods);
  if (key == 0) return;
  // The shortcut is written only into the item's accel label, with no accelerator registered, so
  // the key still reaches the page first.
  if (m.kind == MenuItem::Kind::Predefined && page_handles_keys(m.action)) {
    if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(item)); label && GTK_IS_ACCEL_LABEL(label))
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    return;
  }
  // GTK_ACCEL_VISIBLE also shows the shortcut in the item's label.
  gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
}

GtkWidget* make_item(App::Impl& app, WebviewWindow& window, const MenuItem& m, GtkAccelGroup* accel);

GtkWidget* make_submenu(App::Impl& app, WebviewWindow& window, const MenuItem& m, GtkAccelGroup* accel) {
  GtkWidget* top = gtk_menu_item_new_with_label(m.text.c_str());
  GtkWidget* menu = gtk_menu_new();
  // The submenu shares the window's accel group, so its accelerators fire from the window and show
  // in labels.
  gtk_menu_set_accel_group(GTK_MENU(menu), accel);
  // Separators only between items: trimming may have left one at an end.
  std::vector<const MenuItem*> shown;
  for (const auto& child : m.children) {
    bool separator = child.kind == MenuItem::Kind::Predefined && child.action == PredefinedAction::Separator;
    bool after_separator = shown.empty() || (shown.back()->kind == MenuItem::Kind::Predefined &&
                                             shown.back()->action == PredefinedAction::Separator);
    if (separator && after_separator) continue;
    shown.push_back(&child);
  }
  if (!shown.empty() && shown.back()->kind == MenuItem::Kind::Predefined &&
      shown.back()->action == PredefinedAction::Separator)
    shown.pop_back();
  for (const MenuItem* child : shown)
    if (GtkWidget* w = make_item(app, window, *child, accel)) gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  // Without a compositor the page does not repaint what a closed menu
  // uncovered on its own; a full redraw does.
  g_signal_connect(menu, "hide", G_CALLBACK(+[](GtkWidget*, gpointer view) { gtk_widget_queue_draw(GTK_WIDGET(view)); }),
                   window.view());
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  return top;
}

GtkWidget* make_item(App::Impl& app, WebviewWindow& window, const MenuItem& m, GtkAccelGroup* accel) {
  // Returns null for an empty submenu; every caller appends only items that are not null.
  if (m.kind == MenuItem::Kind::Submenu) {
    // An empty submenu would open onto nothing.
    if (m.children.empty()) return nullptr;
    return make_submenu(app, window, m, accel);
  }
  if (m.kind == MenuItem::Kind::Predefined && m.action == PredefinedAction::Separator)
    return gtk_separator_menu_item_new();
  GtkWidget* item = gtk_menu_item_new_with_label(m.text.c_str());
  // Copies the item's id, kind and action, since the MenuItem itself need not outlive the menu.
  auto* action = new ItemAction{&app, &window, m.kind, m.action, m.id};
  g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), action,
                        [](gpointer p, GClosure*) { delete static_cast<ItemAction*>(p); }, GConnectFlags(0));
  add_accelerator(item, m, accel);
  return item;
}

}  // namespace

// Builds one bar per window; the same Menu can be drawn on several windows, each with its own
// ItemActions.
GtkWidget* make_menu_bar(App::Impl& app, WebviewWindow& window, const Menu& menu, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& m : menu.items)
    if (GtkWidget* w = make_item(app, window, m, accel)) gtk_menu_shell_append(GTK_MENU_SHELL(bar), w);
  return bar;
}

void WebviewWindow::run_menu_action(PredefinedAction action) {
  // A closed window may still get a menu action queued from before it closed; it is ignored.
  if (closed_) return;
  GtkWindow* win = GTK_WINDOW(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // Without a realised GdkWindow the state reads as none, so Fullscreen and Maximize then turn the
  // mode on.
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  switch (action) {
    case PredefinedAction::CloseWindow:
      gtk_window_close(win);
      break;
    case PredefinedAction::Undo:
      webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case PredefinedAction::Redo:
      webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_REDO);
      break;
    case PredefinedAction::Cut:
      webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case PredefinedAction::Copy:
      webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_COPY);
      break;
    case PredefinedAction::Paste:
      webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case PredefinedAction::SelectAll:
      webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case PredefinedAction::Fullscreen:
      if (state & GDK_WINDOW_STATE_FULLSCREEN)
        gtk_window_unfullscreen(win);
      else
        gtk_window_fullscreen(win);
      break;
    case PredefinedAction::Minimize:
      gtk_window_iconify(win);
      break;
    case PredefinedAction::Maximize:
      if (state & GDK_WINDOW_STATE_MAXIMIZED)
        gtk_window_unmaximize(win);
      else
        gtk_window_maximize(win);
      break;
    // Quit never arrives here from activate; these cases only keep the switch complete.
    case PredefinedAction::Quit:
    case PredefinedAction::Separator:
    case PredefinedAction::None:
      break;
  }
}

}  // namespace tov::orbel
