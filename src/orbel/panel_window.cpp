// Floating panel windows on GTK: keep-above, no focus, an empty input shape
// so the pointer reaches the windows beneath, and a transparent page.
#include "orbel/panel.h"

#include "base/format.h"
#include "orbel/internal.h"

namespace tov::orbel {

void make_panel(GtkWindow* window, WebKitWebView* view) {
  gtk_window_set_decorated(window, FALSE);
  // Left resizable: GTK would keep a fixed-size window at the size it was
  // first realised with, whatever size the panel is given later.
  gtk_window_set_accept_focus(window, FALSE);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_set_gravity(window, GDK_GRAVITY_NORTH_WEST);
  // See-through only where a compositor blends it; elsewhere the clear parts
  // would show black, so the window keeps its plain background.
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  if (rgba && gdk_screen_is_composited(screen)) gtk_widget_set_visual(GTK_WIDGET(window), rgba);
  gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  if (gtk_widget_get_visual(GTK_WIDGET(window)) == rgba) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  cairo_region_t* none = cairo_region_create();
  gtk_widget_input_shape_combine_region(GTK_WIDGET(window), none);
  cairo_region_destroy(none);
  // Realised now, shown later; the children are ready when it is.
  gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(window)));
  gtk_widget_realize(GTK_WIDGET(window));
}

namespace {

class GtkPanel final : public platform::PanelWindow {
 public:
  GtkPanel(App::Impl& app, std::string label) : app_(app), label_(std::move(label)) {}

  std::expected<platform::Rect, std::string> frame() override {
    auto w = window();
    if (!w) return std::unexpected(w.error());
    gint x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(*w, &x, &y);
    gtk_window_get_size(*w, &width, &height);
    return platform::Rect{double(x), double(y), double(width), double(height)};
  }
  std::expected<void, std::string> set_content_size(double width, double height) override {
    auto w = window();
    if (!w) return std::unexpected(w.error());
    gtk_widget_set_size_request(GTK_WIDGET(*w), int(width + 0.5), int(height + 0.5));
    gtk_window_resize(*w, int(width + 0.5), int(height + 0.5));
    return {};
  }
  std::expected<void, std::string> set_top_left(double x, double y) override {
    auto w = window();
    if (!w) return std::unexpected(w.error());
    gtk_window_move(*w, int(x + (x < 0 ? -0.5 : 0.5)), int(y + (y < 0 ? -0.5 : 0.5)));
    return {};
  }
  std::expected<void, std::string> order_front() override {
    auto w = window();
    if (!w) return std::unexpected(w.error());
    gtk_widget_show(GTK_WIDGET(*w));
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(*w))) gdk_window_raise(g);
    gtk_widget_queue_draw(GTK_WIDGET(*w));
    return {};
  }
  std::expected<void, std::string> order_out() override {
    auto w = window();
    if (!w) return std::unexpected(w.error());
    gtk_widget_hide(GTK_WIDGET(*w));
    return {};
  }

 private:
  std::expected<GtkWindow*, std::string> window() {
    WebviewWindow* w = app_.find(label_);
    if (!w || w->closed()) return std::unexpected(format_braces("the window {} is closed", label_));
    return w->gtk_window();
  }
  App::Impl& app_;
  std::string label_;
};

class GdkScreens final : public platform::Screens {
 public:
  std::vector<platform::ScreenInfo> screens() override {
    std::vector<platform::ScreenInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkRectangle r;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
      out.push_back(platform::ScreenInfo{{double(r.x), double(r.y), double(r.width), double(r.height)}});
    }
    return out;
  }
  std::optional<std::pair<double, double>> mouse_location() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return std::make_pair(double(x), double(y));
  }
};

}  // namespace

std::expected<std::shared_ptr<platform::PanelWindow>, std::string> build_panel_window(App& app,
                                                                                        const WindowSpec& spec) {
  auto& impl = app.impl();
  if (impl.find(spec.label)) return std::unexpected(format_braces("a window labelled {} already exists", spec.label));
  auto w = std::make_unique<WebviewWindow>(impl, spec);
  w->panel = true;
  if (auto r = w->create(); !r) return std::unexpected(r.error());
  impl.windows.push_back(std::move(w));
  return std::make_shared<GtkPanel>(impl, spec.label);
}

std::unique_ptr<platform::Screens> display_screens() { return std::make_unique<GdkScreens>(); }

}  // namespace tov::orbel
