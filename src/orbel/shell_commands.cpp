// The shell's own commands (plugin:<group>|<command>): the app, event, path,
// window and webview groups answer; the rest are refused with a clear reason.
#include <algorithm>
#include <limits>

#include "base/format.h"
#include "orbel/internal.h"

namespace tov::orbel {
namespace {

// Shared refusal for commands this shell recognizes but does not provide.
CommandReply unavailable(const std::string& command) {
  return CommandReply::reject(format_braces("{} is not available in this window shell", command));
}

// Same rules as the path group's reader: missing or null is one error, and a non-text value is
// another.
std::expected<std::string, std::string> text_arg(const Json& args, const char* key, const std::string& command) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::unexpected(format_braces("command {} missing required key {}", command, key));
  if (!it->is_string())
    return std::unexpected(format_braces("invalid args `{}` for command `{}`: expected text", key, command));
  return it->get<std::string>();
}

// Event names are plain words: letters, digits, '-', '/', ':' and '_'.
bool is_event_name(const std::string& s) {
  // An empty name is refused, and each byte is checked, so any other character refuses the whole
  // name.
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

Json point(int x, int y) {
  Json j = Json::object();
  j["x"] = x;
  j["y"] = y;
  return j;
}

Json size(int w, int h) {
  Json j = Json::object();
  j["width"] = w;
  j["height"] = h;
  return j;
}

// Sizes and positions are physical pixels, as a page would compare them with
// the screen; the scale factor converts them back to points.
Json monitor_json(GdkMonitor* m) {
  // A null monitor becomes JSON null, so a monitor query with no answer resolves to null instead
  // of failing.
  if (!m) return nullptr;
  int scale = gdk_monitor_get_scale_factor(m);
  GdkRectangle g, work;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &work);
  Json j = Json::object();
  const char* model = gdk_monitor_get_model(m);
  j["name"] = model ? Json(model) : Json();
  // GDK reports in points times an integer scale. A 1920x1080 monitor at scale 2 is reported as
  // 3840x2160, and its work area is converted the same way.
  j["position"] = point(g.x * scale, g.y * scale);
  j["size"] = size(g.width * scale, g.height * scale);
  j["scaleFactor"] = static_cast<double>(scale);
  Json wa = Json::object();
  wa["position"] = point(work.x * scale, work.y * scale);
  wa["size"] = size(work.width * scale, work.height * scale);
  j["workArea"] = wa;
  return j;
}

// With no label, or a null one, the caller's own window is the target. A label that names no
// window, or is not text, is an error.
std::expected<WebviewWindow*, std::string> target_window(App::Impl& app, WebviewWindow& caller, const Json& args) {
  auto it = args.find("label");
  if (it == args.end() || it->is_null()) return &caller;
  if (!it->is_string()) return std::unexpected(std::string("a window label must be text"));
  auto* w = app.find(it->get<std::string>());
  if (!w) return std::unexpected(format_braces("there is no window labelled {}", it->get<std::string>()));
  return w;
}

// Returns nullopt for names this group does not know.
std::optional<CommandReply> app_command(App::Impl& app, const std::string& name, const std::string& command) {
  const Context& c = app.context;
  if (name == "name") return CommandReply::resolve(c.package.name);
  if (name == "version") return CommandReply::resolve(c.package.version.text());
  if (name == "identifier") return CommandReply::resolve(c.config.identifier);
  if (name == "orbel_version") return CommandReply::resolve(kOrbelVersion);
  // Not installed from a package this shell knows of.
  if (name == "bundle_type") return CommandReply::resolve(nullptr);
  if (name == "supports_multiple_windows") return CommandReply::resolve(true);
  if (name == "register_listener" || name == "remove_listener") return unavailable(command);
  return std::nullopt;
}

std::optional<CommandReply> event_command(App::Impl& app, WebviewWindow& caller, const std::string& name,
                                          const std::string& command, const Json& args, const std::string& document) {
  if (name != "listen" && name != "unlisten" && name != "emit" && name != "emit_to") return std::nullopt;
  auto event = text_arg(args, "event", command);
  if (!event) return CommandReply::reject(event.error());
  // The event name is checked once here, before any of the four commands acts on it.
  if (!is_event_name(*event)) return CommandReply::reject(format_braces("{} is not an event name", *event));

  if (name == "listen") {
    auto h = args.find("handler");
    if (h == args.end() || !h->is_number_unsigned())
      return CommandReply::reject(format_braces("invalid args `handler` for command `{}`: expected a callback id", command));
    // Ids come from one counter shared by the whole app. The page's callback id and the document
    // are stored with the listener.
    uint32_t id = app.next_event_id++;
    caller.listeners().push_back(WebviewWindow::Listener{*event, id, h->get<uint64_t>(), document});
    if (caller.spec().on_listen) {
      // Posted: the page must hold the listener's id before anything reaches it.
      (void)app.main.post([&app, label = caller.window_label(), event = *event] {
        if (auto* w = app.find(label); w && !w->closed() && w->spec().on_listen) w->spec().on_listen(*w, event);
      });
    }
    return CommandReply::resolve(id);
  }
  if (name == "unlisten") {
    auto e = args.find("eventId");
    if (e == args.end() || !e->is_number_unsigned())
      return CommandReply::reject(format_braces("invalid args `eventId` for command `{}`: expected an event id", command));
    uint64_t id = e->get<uint64_t>();
    auto& ls = caller.listeners();
    // Only a listener matching both id and event is removed. An unknown id removes nothing and
    // still resolves to null.
    std::erase_if(ls, [&](const WebviewWindow::Listener& l) { return l.id == id && l.event == *event; });
    return CommandReply::resolve(nullptr);
  }
  // A missing payload is sent as JSON null.
  Json payload = args.contains("payload") ? args["payload"] : Json();
  if (name == "emit") {
    // No label is given, unlike emit_to below.
    app.deliver(*event, payload, nullptr);
    return CommandReply::resolve(nullptr);
  }
  // emit_to: a window label, or {kind, label}.
  auto t = args.find("target");
  std::string label;
  // Only the label of an object target is read; any other field is ignored.
  if (t != args.end() && t->is_string()) {
    label = t->get<std::string>();
  } else if (t != args.end() && t->is_object() && t->contains("label") && (*t)["label"].is_string()) {
    label = (*t)["label"].get<std::string>();
  } else {
    return CommandReply::reject(format_braces("invalid args `target` for command `{}`: expected a window label", command));
  }
  app.deliver(*event, payload, &label);
  return CommandReply::resolve(nullptr);
}

std::optional<CommandReply> window_command(App::Impl& app, WebviewWindow& caller, const std::string& name,
                                           const std::string& command, const Json& args) {
  GdkDisplay* display = gdk_display_get_default();
  if (name == "get_all_windows") {
    Json labels = Json::array();
    // Closed windows stay in app.windows but are left out of the list.
    for (auto& w : app.windows)
      if (!w->closed()) labels.push_back(w->window_label());
    return CommandReply::resolve(labels);
  }
  if (name == "primary_monitor") return CommandReply::resolve(monitor_json(gdk_display_get_primary_monitor(display)));
  if (name == "available_monitors") {
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return CommandReply::resolve(list);
  }
  if (name == "monitor_from_point") {
    auto x = args.find("x"), y = args.find("y");
    if (x == args.end() || !x->is_number() || y == args.end() || !y->is_number())
      return CommandReply::reject(format_braces("invalid args `x` and `y` for command `{}`: expected numbers", command));
    // A page may send any number; one outside int must not reach the cast.
    auto coordinate = [](double v) {
      // Clamping keeps the cast defined: 1e12 becomes INT_MAX and -1e12 becomes INT_MIN. The
      // clamped values go to GDK unscaled.
      return static_cast<int>(std::clamp(v, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
    };
    return CommandReply::resolve(
        monitor_json(gdk_display_get_monitor_at_point(display, coordinate(x->get<double>()), coordinate(y->get<double>()))));
  }
  if (name == "cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return CommandReply::reject("there is no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return CommandReply::resolve(point(x, y));
  }
  // Questions only an app on a phone could answer.
  if (name == "activity_name" || name == "scene_identifier") return unavailable(command);

  // Only these names pick a target window. An unknown name returns nullopt before any label is
  // read.
  static const std::set<std::string> per_window = {
      "current_monitor", "inner_position",  "inner_size",     "internal_toggle_maximize", "is_always_on_top",
      "is_closable",     "is_decorated",    "is_enabled",     "is_focused",               "is_fullscreen",
      "is_maximizable",  "is_maximized",    "is_minimizable", "is_minimized",             "is_resizable",
      "is_visible",      "outer_position",  "outer_size",     "scale_factor",             "theme",
      "title"};
  if (!per_window.count(name)) return std::nullopt;
  auto target = target_window(app, caller, args);
  if (!target) return CommandReply::reject(target.error());
  GtkWindow* win = (*target)->gtk_window();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
  // A window that has no GdkWindow yet reads as state 0, so its fullscreen, maximized and
  // minimized flags are all false.
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(win));

  if (name == "title") return CommandReply::resolve(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
  if (name == "scale_factor") return CommandReply::resolve(static_cast<double>(scale));
  if (name == "inner_size") {
    int w = 0, h = 0;
    gtk_window_get_size(win, &w, &h);
    // The size is in points from GTK, scaled to physical pixels like the monitor values.
    return CommandReply::resolve(size(w * scale, h * scale));
  }
  if (name == "outer_size") {
    // Without a GdkWindow there is no frame to measure, so the answer is zero.
    if (!gdk) return CommandReply::resolve(size(0, 0));
    GdkRectangle r;
    gdk_window_get_frame_extents(gdk, &r);
    return CommandReply::resolve(size(r.width * scale, r.height * scale));
  }
  if (name == "inner_position") {
    int x = 0, y = 0;
    if (gdk) gdk_window_get_origin(gdk, &x, &y);
    return CommandReply::resolve(point(x * scale, y * scale));
  }
  if (name == "outer_position") {
    if (!gdk) return CommandReply::resolve(point(0, 0));
    GdkRectangle r;
    gdk_window_get_frame_extents(gdk, &r);
    return CommandReply::resolve(point(r.x * scale, r.y * scale));
  }
  if (name == "current_monitor")
    return CommandReply::resolve(gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : Json());
  if (name == "is_fullscreen") return CommandReply::resolve((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (name == "is_maximized") return CommandReply::resolve((state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  if (name == "is_minimized") return CommandReply::resolve((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (name == "is_focused") return CommandReply::resolve(gtk_window_is_active(win) != FALSE);
  if (name == "is_decorated") return CommandReply::resolve(gtk_window_get_decorated(win) != FALSE);
  // Maximizing is reported as allowed exactly when the window is resizable.
  if (name == "is_resizable" || name == "is_maximizable")
    return CommandReply::resolve(gtk_window_get_resizable(win) != FALSE);
  // Always answered true, whatever the window.
  if (name == "is_minimizable") return CommandReply::resolve(true);
  if (name == "is_closable") return CommandReply::resolve(gtk_window_get_deletable(win) != FALSE);
  if (name == "is_visible") return CommandReply::resolve(gtk_widget_get_visible(GTK_WIDGET(win)) != FALSE);
  if (name == "is_enabled") return CommandReply::resolve(gtk_widget_get_sensitive(GTK_WIDGET(win)) != FALSE);
  // Read from the window object's own flag, not from GTK.
  if (name == "is_always_on_top") return CommandReply::resolve((*target)->always_on_top);
  if (name == "theme") {
    gboolean dark = FALSE;
    // This is GTK's app-wide dark-theme preference, so every window gets the same answer.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return CommandReply::resolve(dark ? "dark" : "light");
  }
  // internal_toggle_maximize
  if (state & GDK_WINDOW_STATE_MAXIMIZED)
    gtk_window_unmaximize(win);
  else
    gtk_window_maximize(win);
  // This is reached only for internal_toggle_maximize. The toggle uses the state read earlier, so
  // a window without a GdkWindow is maximized. The command resolves without waiting for the window
  // manager.
  return CommandReply::resolve(nullptr);
}

std::optional<CommandReply> webview_command(App::Impl& app, WebviewWindow& caller, const std::string& name,
                                            const std::string& command, const Json& args) {
  // Each open window holds one webview, so each gives one entry pairing the two labels.
  if (name == "get_all_webviews") {
    Json list = Json::array();
    for (auto& w : app.windows) {
      if (w->closed()) continue;
      Json j = Json::object();
      j["label"] = w->webview_label();
      j["windowLabel"] = w->window_label();
      list.push_back(j);
    }
    return CommandReply::resolve(list);
  }
  if (name != "webview_position" && name != "webview_size" && name != "internal_toggle_devtools") return std::nullopt;
  auto target = target_window(app, caller, args);
  if (!target) return CommandReply::reject(target.error());
  WebKitWebView* view = (*target)->view();
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view));
  GtkAllocation a;
  // The allocation is relative to the toplevel, so with a menu bar packed above the view, its y is
  // offset by the bar's height.
  gtk_widget_get_allocation(GTK_WIDGET(view), &a);
  if (name == "webview_position") return CommandReply::resolve(point(a.x * scale, a.y * scale));
  if (name == "webview_size") return CommandReply::resolve(size(a.width * scale, a.height * scale));
  // internal_toggle_devtools
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Developer extras must be on before the inspector opens. They stay on after it closes.
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  // An inspector that has a web view of its own is open, so this call closes it; otherwise it is
  // shown.
  if (webkit_web_inspector_get_web_view(inspector))
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
  return CommandReply::resolve(nullptr);
}

}  // namespace

// "plugin:window|is_focused" splits into group "window" and name "is_focused", with 7 being the
// length of "plugin:". Only the first '|' splits, so later bars stay in the name. A command
// without the prefix, without a bar, or in an unknown group gives nullopt.
std::optional<CommandReply> run_shell_command(App::Impl& app, WebviewWindow& caller, const std::string& command,
                                              const Json& args, const std::string& document) {
  if (command.rfind("plugin:", 0) != 0) return std::nullopt;
  auto bar = command.find('|');
  if (bar == std::string::npos) return std::nullopt;
  std::string group = command.substr(7, bar - 7);
  std::string name = command.substr(bar + 1);
  if (group == "app") return app_command(app, name, command);
  if (group == "event") return event_command(app, caller, name, command, args, document);
  if (group == "path") return run_path_command(name, args, app.context);
  if (group == "window") return window_command(app, caller, name, command, args);
  if (group == "webview") return webview_command(app, caller, name, command, args);
  // Menus, trays, images and resources are not the pages' to make here.
  if (group == "image" || group == "menu" || group == "tray" || group == "resources") return unavailable(command);
  return std::nullopt;
}

}  // namespace tov::orbel
