// Floating panel windows on GTK: keep-above, no focus, an empty input shape
// so the pointer reaches the windows beneath, and a transparent page where a
// compositor blends it, else the shape of what the page draws.
#include "orbel/panel.h"

#include <memory>
#include <vector>

#include "base/format.h"
#include "orbel/internal.h"

// After the project's headers: Xlib defines None and Status.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace tov::orbel {

namespace {

constexpr const char* kShapeKey = "orbel-panel-shape";
// What the panel's page draws is measured after every event it receives and,
// while the panel shows, this often, so that the page's own changes reach the
// shape too. A measure is a snapshot of the page, some milliseconds of work.
constexpr guint kShapeRefreshMs = 500;

// Without a compositor nothing of a window is see-through, and the panel's
// clear parts would hide what lies beneath. There the window takes the shape
// of what its page draws: the pixels of a snapshot that are more than half
// opaque. With a compositor the window is see-through and keeps no shape.
// The shape goes to the X server only: GTK, not knowing it, keeps repainting
// the whole page, which is the only repaint a page rendered in software gets
// right.
class PanelShape : public std::enable_shared_from_this<PanelShape> {
 public:
  PanelShape(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {}
  ~PanelShape() {
    if (applied_) cairo_region_destroy(applied_);
  }

  void start() {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    composited_changed_ = g_signal_connect(screen, "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer self) {
                                             contain("a compositor change",
                                                     [&] { static_cast<PanelShape*>(self)->refresh(); });
                                           }),
                                           this);
    // Nothing is drawn yet, so nothing shows.
    if (needed()) {
      cairo_region_t* none = cairo_region_create();
      apply(none);
      cairo_region_destroy(none);
    }
  }

  // The window is going: no more snapshots, and none in flight lands here.
  void stop() {
    stop_refreshing();
    if (composited_changed_) {
      g_signal_handler_disconnect(gtk_widget_get_screen(GTK_WIDGET(window_)), composited_changed_);
      composited_changed_ = 0;
    }
    g_cancellable_cancel(cancel_.get());
    stopped_ = true;
  }

  void shown() {
    refresh();
    if (!tick_)
      tick_ = g_timeout_add(kShapeRefreshMs, [](gpointer self) -> gboolean {
        contain("a panel's shape", [&] { static_cast<PanelShape*>(self)->refresh(); });
        return G_SOURCE_CONTINUE;
      }, this);
  }
  void hidden() { stop_refreshing(); }

  // Measures the page again; one snapshot at a time, and one more after it
  // when something asked meanwhile.
  void refresh() {
    if (stopped_) return;
    if (!needed()) {
      apply(nullptr);
      return;
    }
    if (in_flight_) {
      again_ = true;
      return;
    }
    in_flight_ = true;
    webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                                 cancel_.get(), &PanelShape::on_snapshot,
                                 new std::weak_ptr<PanelShape>(weak_from_this()));
  }

 private:
  struct CancellableUnref {
    void operator()(GCancellable* c) const { g_object_unref(c); }
  };

  bool needed() const {
    GtkWidget* w = GTK_WIDGET(window_);
    if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(w))) return false;
    GdkScreen* screen = gtk_widget_get_screen(w);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    return !(rgba && gtk_widget_get_visual(w) == rgba && gdk_screen_is_composited(screen));
  }

  void stop_refreshing() {
    if (tick_) g_source_remove(tick_);
    tick_ = 0;
  }

  static void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<PanelShape>> owner(static_cast<std::weak_ptr<PanelShape>*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error) g_error_free(error);
    auto self = owner->lock();
    if (self && !self->stopped_) {
      contain("a panel's shape", [&] {
        self->in_flight_ = false;
        // A page that cannot be measured keeps the shape it had.
        if (surface) self->take_shape_of(surface);
        if (self->again_) {
          self->again_ = false;
          self->refresh();
        }
      });
    }
    if (surface) cairo_surface_destroy(surface);
  }

  void take_shape_of(cairo_surface_t* snapshot) {
    if (!needed()) {
      apply(nullptr);
      return;
    }
    GtkWidget* view = GTK_WIDGET(view_);
    int width = gtk_widget_get_allocated_width(view), height = gtk_widget_get_allocated_height(view);
    if (width <= 0 || height <= 0 || cairo_surface_get_type(snapshot) != CAIRO_SURFACE_TYPE_IMAGE) return;
    double scale_x = 1, scale_y = 1;
    cairo_surface_get_device_scale(snapshot, &scale_x, &scale_y);
    double drawn_width = cairo_image_surface_get_width(snapshot) / scale_x;
    double drawn_height = cairo_image_surface_get_height(snapshot) / scale_y;
    if (drawn_width <= 0 || drawn_height <= 0) return;
    // One bit a pixel: set where the page is more than half opaque.
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
    cairo_t* cr = cairo_create(mask);
    cairo_scale(cr, width / drawn_width, height / drawn_height);
    cairo_set_source_surface(cr, snapshot, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
    cairo_surface_destroy(mask);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(view, GTK_WIDGET(window_), 0, 0, &x, &y);
    cairo_region_translate(region, x, y);
    apply(region);
    cairo_region_destroy(region);
  }

  // Nothing for no shape at all.
  void apply(const cairo_region_t* region) {
    if (!region && !applied_) return;
    if (region && applied_ && cairo_region_equal(region, applied_)) return;
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!window || !GDK_IS_X11_WINDOW(window)) return;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(window));
    Window xid = GDK_WINDOW_XID(window);
    if (region) {
      std::vector<XRectangle> rects(size_t(cairo_region_num_rectangles(region)));
      for (size_t i = 0; i < rects.size(); ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(region, int(i), &r);
        rects[i] = XRectangle{short(r.x), short(r.y), static_cast<unsigned short>(r.width),
                              static_cast<unsigned short>(r.height)};
      }
      XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, rects.data(), int(rects.size()), ShapeSet,
                              Unsorted);
    } else {
      XShapeCombineMask(display, xid, ShapeBounding, 0, 0, 0, ShapeSet);
    }
    if (applied_) cairo_region_destroy(applied_);
    applied_ = region ? cairo_region_copy(region) : nullptr;
  }

  GtkWindow* window_;
  WebKitWebView* view_;
  std::unique_ptr<GCancellable, CancellableUnref> cancel_{g_cancellable_new()};
  cairo_region_t* applied_ = nullptr;
  gulong composited_changed_ = 0;
  guint tick_ = 0;
  bool in_flight_ = false, again_ = false, stopped_ = false;
};

PanelShape* shape_of(GtkWindow* window) {
  auto* held = static_cast<std::shared_ptr<PanelShape>*>(g_object_get_data(G_OBJECT(window), kShapeKey));
  return held ? held->get() : nullptr;
}

}  // namespace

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
  // would show black, so the window keeps its plain background and a shape.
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

  auto shape = std::make_shared<PanelShape>(window, view);
  shape->start();
  g_object_set_data_full(G_OBJECT(window), kShapeKey, new std::shared_ptr<PanelShape>(shape),
                         [](gpointer held) { delete static_cast<std::shared_ptr<PanelShape>*>(held); });
  g_signal_connect(window, "map", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     contain("a panel shown", [&] {
                       if (auto* s = shape_of(GTK_WINDOW(w))) s->shown();
                     });
                   }),
                   nullptr);
  g_signal_connect(window, "unmap", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     if (auto* s = shape_of(GTK_WINDOW(w))) s->hidden();
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     if (auto* s = shape_of(GTK_WINDOW(w))) s->stop();
                   }),
                   nullptr);
}

void panel_page_changed(GtkWindow* window) {
  if (!gtk_widget_get_mapped(GTK_WIDGET(window))) return;
  if (auto* s = shape_of(window)) s->refresh();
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
