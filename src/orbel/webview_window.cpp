// One window holding one webview, with its page scripts, message handler and
// the page-load, navigation, new-window and download hooks.
#include "base/format.h"
#include "orbel/internal.h"
#include "orbel/page_core.h"

namespace tov::orbel {
namespace {

WebKitUserScript* top_frame_script(const std::string& source, const char* world) {
  if (world)
    return webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr);
  return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
}

void add_script(WebKitUserContentManager* content, WebKitUserScript* script) {
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// Pages keep running at full speed while the window is hidden or inactive.
void keep_pages_running(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    std::string_view id = webkit_feature_get_identifier(f);
    if (id == "HiddenPageDOMTimerThrottling" || id == "HiddenPageCSSAnimationSuspension")
      webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);
}

// A page rendered in software draws a partial repaint from the wrong rows of
// its buffer, so a part of the window that another window had covered stayed
// blank on a desktop without a compositor. Every repaint takes the whole window.
void repaint_whole(GdkWindow* window, cairo_region_t* region) {
  if (cairo_region_is_empty(region)) return;
  cairo_rectangle_int_t all{0, 0, gdk_window_get_width(window), gdk_window_get_height(window)};
  cairo_region_union_rectangle(region, &all);
}

}  // namespace

WebviewWindow::WebviewWindow(App::Impl& app, WindowSpec spec) : app_(app), spec_(std::move(spec)) {}

WebviewWindow::~WebviewWindow() {
  // The widgets must not call into this object once it is gone. A closed
  // window's widgets are already disposed, and their handlers with them.
  if (content_) g_signal_handlers_disconnect_by_data(content_, this);
  if (!closed_) {
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (window_) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
    }
  }
  if (content_) g_object_unref(content_);
}

std::expected<void, std::string> WebviewWindow::create() {
  content_ = webkit_user_content_manager_new();
  if (spec_.command_bridge) {
    g_signal_connect(content_, "script-message-with-reply-received::orbel",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       auto* w = static_cast<WebviewWindow*>(self);
                       gboolean handled = TRUE;
                       contain("a page's call", [&] { handled = w->on_message(value, reply); });
                       return handled;
                     }),
                     this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandler,
                                                                                 kBridgeWorld))
      return std::unexpected(std::string("the page bridge could not be registered"));
    add_script(content_, top_frame_script(relay_script(), kBridgeWorld));
    add_script(content_, top_frame_script(page_core_script(), nullptr));
    if (!app_.own_schemes.empty()) add_script(content_, top_frame_script(own_scheme_media_script(app_.own_schemes), nullptr));
  }
  for (const auto& s : spec_.init_scripts) add_script(content_, top_frame_script(s, nullptr));

  WebKitSettings* settings = webkit_settings_new();
  keep_pages_running(settings);
  // Every window, a panel too, gets a web process of its own: two views that
  // share one and issue their first loads together can have one load dropped
  // for good while the process is swapped, which left the main window white.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context, "user-content-manager",
                                       content_, "settings", settings, nullptr));
  g_object_unref(settings);
  if (!view_) return std::unexpected(std::string("the webview could not be made"));

  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     contain("a page load", [&] { static_cast<WebviewWindow*>(self)->on_load_changed(e); });
                   }),
                   this);
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                  gpointer self) -> gboolean {
                     gboolean handled = FALSE;
                     // A decision nobody could make is a navigation refused.
                     if (!contain("a navigation", [&] { handled = static_cast<WebviewWindow*>(self)->on_decide_policy(d, t); })) {
                       webkit_policy_decision_ignore(d);
                       return TRUE;
                     }
                     return handled;
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     contain("a web process's end",
                             [&] { static_cast<WebviewWindow*>(self)->on_web_process_terminated(reason); });
                   }),
                   this);
  // No page ever gets a window of its own. window.open arrives here without a
  // policy decision first; the handler may act on it instead.
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer self) -> GtkWidget* {
                     contain("a new-window request", [&] { static_cast<WebviewWindow*>(self)->on_create(action); });
                     return nullptr;
                   }),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), spec_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), spec_.width, spec_.height);
  if (spec_.min_width > 0 || spec_.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = spec_.min_width;
    geometry.min_height = spec_.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (!app_.icons.empty()) {
    GList* list = nullptr;
    for (auto* p : app_.icons) list = g_list_append(list, p);
    gtk_window_set_icon_list(GTK_WINDOW(window_), list);
    g_list_free(list);
  }
  g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     gdk_window_set_invalidate_handler(gtk_widget_get_window(widget), repaint_whole);
                   }),
                   nullptr);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     contain("a window's end", [&] { static_cast<WebviewWindow*>(self)->on_destroy(); });
                   }),
                   this);
  if (spec_.menu_bar && app_.menu) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accel);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), make_menu_bar(app_, *this, *app_.menu, accel), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    g_object_unref(accel);
  } else {
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  }
  if (panel) {
    make_panel(GTK_WINDOW(window_), view_);
  } else {
    gtk_widget_show_all(window_);
    // Keys go to the page from the start, not to the menu bar.
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
  requested_url_ = spec_.url;
  webkit_web_view_load_uri(view_, spec_.url.c_str());
  return {};
}

std::expected<std::string, std::string> WebviewWindow::url() const {
  if (closed_) return std::unexpected(std::string("the window is closed"));
  if (committed_url_.empty()) return std::unexpected(std::string("the webview holds no page yet"));
  return committed_url_;
}

std::optional<std::string> WebviewWindow::loading_url() const {
  if (closed_ || loading_url_.empty()) return std::nullopt;
  return loading_url_;
}

std::expected<void, std::string> WebviewWindow::navigate(const std::string& url) {
  if (closed_) return std::unexpected(std::string("the window is closed"));
  requested_url_ = url;
  webkit_web_view_load_uri(view_, url.c_str());
  return {};
}

std::expected<void, std::string> WebviewWindow::reload() {
  if (closed_) return std::unexpected(std::string("the window is closed"));
  webkit_web_view_reload(view_);
  return {};
}

std::expected<void, std::string> WebviewWindow::show() {
  if (closed_) return std::unexpected(std::string("the window is closed"));
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

std::expected<void, std::string> WebviewWindow::focus() {
  if (closed_) return std::unexpected(std::string("the window is closed"));
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

void WebviewWindow::evaluate(const std::string& script) {
  if (closed_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  if (panel) panel_page_changed(GTK_WINDOW(window_));
}

std::expected<void, std::string> WebviewWindow::set_zoom(double factor) {
  if (closed_) return std::unexpected(std::string("the window is closed"));
  webkit_web_view_set_zoom_level(view_, factor);
  return {};
}

std::expected<void, std::string> WebviewWindow::start_drag() {
  if (closed_) return std::unexpected(std::string("the window is closed"));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected(std::string("there is no pointer to drag the window with"));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, gtk_get_current_event_time());
  return {};
}

// The window manager draws the title bar and its buttons outside our content,
// so there are no buttons of ours to measure.
WindowChrome WebviewWindow::measure_chrome() { return WindowChrome{}; }

void WebviewWindow::on_load_changed(WebKitLoadEvent event) {
  const char* uri = webkit_web_view_get_uri(view_);
  std::string url = uri ? uri : "";
  // A load that replaced one which had not started yet can report no address.
  if (url.empty() && event == WEBKIT_LOAD_STARTED) url = requested_url_;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      loading_url_ = url;
      if (spec_.on_page_load) spec_.on_page_load(*this, url, PageLoadEvent::Started);
      break;
    case WEBKIT_LOAD_REDIRECTED:
      // A web process that ends now ends this load with no event of its own.
      if (!url.empty()) loading_url_ = url;
      break;
    case WEBKIT_LOAD_COMMITTED:
      // A new document: admission follows its address; old listeners are gone.
      committed_url_ = url;
      loading_url_.clear();
      listeners_.clear();
      break;
    case WEBKIT_LOAD_FINISHED:
      loading_url_.clear();
      if (spec_.on_page_load) spec_.on_page_load(*this, url, PageLoadEvent::Finished);
      break;
  }
}

namespace {

NavigationRequest request_of(WebKitNavigationAction* action, bool new_window) {
  NavigationRequest request;
  if (const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))) request.url = uri;
  request.redirect = webkit_navigation_action_is_redirect(action);
  // WebKit counts anything a script does while handling a click as a gesture.
  // A navigation counts only when it is the click on a link itself: a frame's
  // own load, a script setting the address and a redirect never do. A new
  // window may also come from window.open in a click handler.
  bool gesture = webkit_navigation_action_is_user_gesture(action) && !request.redirect;
  if (!new_window)
    gesture = gesture && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  request.user_gesture = gesture;
  return request;
}

}  // namespace

void WebviewWindow::on_create(WebKitNavigationAction* action) {
  if (closed_ || !spec_.on_new_window) return;
  spec_.on_new_window(*this, request_of(action, true));
}

gboolean WebviewWindow::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  NavigationRequest request = request_of(action, new_window);
  if (new_window) {
    webkit_policy_decision_ignore(decision);
    if (spec_.on_new_window) contain("a new-window request", [&] { spec_.on_new_window(*this, request); });
    return TRUE;
  }
  if (!spec_.on_navigation || spec_.on_navigation(*this, request))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean WebviewWindow::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  if (closed_ || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "the call could not be read");
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  auto answered = std::make_shared<bool>(false);
  auto read = app_.handle_call(*this, text, [reply, js, answered](std::string envelope) {
    if (*answered) return;
    *answered = true;
    JSCValue* v = jsc_value_new_string(js, envelope.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  });
  if (!read && !*answered) {
    *answered = true;
    webkit_script_message_reply_return_error_message(reply, read.error().c_str());
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  return TRUE;
}

void WebviewWindow::on_destroy() {
  closed_ = true;
  listeners_.clear();
  app_.window_closed(this);
}

WebProcessEnd web_process_end_of(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return WebProcessEnd::MemoryLimit;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return WebProcessEnd::Ended;
    case WEBKIT_WEB_PROCESS_CRASHED:
    default:
      return WebProcessEnd::Crashed;
  }
}

void WebviewWindow::on_web_process_terminated(WebKitWebProcessTerminationReason reason) {
  if (closed_ || app_.exit_requested || !app_.builder.web_process_ended) return;
  // Every view of the process hears of its end in turn; the app acts once
  // WebKit is done telling them, each window looked up again, as it may
  // have closed meanwhile.
  (void)app_.main.post([&app = app_, label = spec_.label, self = this, why = web_process_end_of(reason)] {
    if (app.exit_requested || app.find(label) != self || !app.builder.web_process_ended) return;
    app.builder.web_process_ended(*app.self, *self, why);
  });
}

void WebviewWindow::on_download(WebKitDownload* download) {
  if (!spec_.on_download) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, const char* suggested, gpointer self) -> gboolean {
                     gboolean handled = TRUE;
                     if (!contain("a download's destination",
                                  [&] { handled = static_cast<WebviewWindow*>(self)->on_decide_destination(d, suggested); }))
                       webkit_download_cancel(d);
                     return handled;
                   }),
                   this);
}

gboolean WebviewWindow::on_decide_destination(WebKitDownload* download, const char* suggested) {
  DownloadRequest request;
  if (WebKitURIRequest* r = webkit_download_get_request(download)) {
    if (const char* uri = webkit_uri_request_get_uri(r)) request.url = uri;
  }
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::string base = std::string(folder ? folder : g_get_home_dir()) + "/";
  // A suggestion that is no single file name gives no name at all.
  std::string name = suggested ? suggested : "";
  if (name.find('/') != std::string::npos) name.clear();
  request.proposed_destination = base + name;
  if (closed_ || !spec_.on_download || !spec_.on_download(*this, request)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // Never over an existing file: if one appears in between, the download fails instead.
  webkit_download_set_allow_overwrite(download, FALSE);
  // No file name to write to: the webview picks its own place.
  if (request.proposed_destination.empty() || request.proposed_destination.back() == '/') return FALSE;
  char* uri = g_filename_to_uri(request.proposed_destination.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

}  // namespace tov::orbel
