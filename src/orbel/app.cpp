// The application: display, web context, URL schemes, windows, the event loop.
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "base/end_process.h"
#include "base/exit_signals.h"
#include "base/format.h"
#include "base/fs.h"
#include "context/permissions.h"
#include "orbel/internal.h"
#include "orbel/page_core.h"

namespace tov::orbel {
namespace {

using Task = std::function<void()>;

// GLib's main-loop queue locks are out of the thread sanitizer's sight: a
// task handed to the main thread is handed over here, in its eyes too.
void handing_over(Task* t) {
#if defined(__SANITIZE_THREAD__)
  // Marks the task pointer as released on the posting thread; the matching acquire happens on the
  // main thread before the task runs or is deleted.
  __tsan_release(t);
#else
  (void)t;
#endif
}
void taking_over(Task* t) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(t);
#else
  (void)t;
#endif
}

// Chooses a type from the path's ending alone, case-sensitively, so "/app.JS" or an unknown ending
// gets application/octet-stream.
std::string content_type_for(std::string_view path) {
  auto ends = [&](std::string_view s) { return path.size() >= s.size() && path.substr(path.size() - s.size()) == s; };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& r) {
  // g_bytes_new copies the body, so the response does not depend on r after this call; the local
  // references are dropped only after the request is finished.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.reason.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    // A content-type header is set on the response itself and is also kept among the HTTP headers;
    // other headers go only into the header list.
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Looks the request path up exactly in the embedded file map, so "/" is served only if the map
// holds the key "/" itself; the body is a copy of the stored bytes.
SchemeResponse serve_own_asset(const Context& context, std::string_view path) {
  auto it = context.assets.files.find(std::string(path));
  if (it == context.assets.files.end())
    return SchemeResponse{404, "Not Found", {{"content-type", "text/plain; charset=utf-8"}}, "not found"};
  return SchemeResponse{200, "OK", {{"content-type", content_type_for(path)}}, std::string(it->second)};
}

SchemeResponse failed_request() {
  return SchemeResponse{500, "Internal Server Error", {{"content-type", "text/plain; charset=utf-8"}},
                        "the request could not be answered"};
}

// Answers the built-in orbel scheme: only host localhost serves embedded assets, and any other
// host gets 404.
void on_own_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string host;
  if (auto* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
    if (const char* h = g_uri_get_host(uri)) host = h;
    g_uri_unref(uri);
  }
  // Starts as the 500 answer, which stays in place when the work inside contain does not finish.
  SchemeResponse r = failed_request();
  contain("the shell's own scheme", [&] {
    r = host == "localhost"
            ? serve_own_asset(app->context, path ? path : "/")
            : SchemeResponse{404, "Not Found", {{"content-type", "text/plain; charset=utf-8"}}, "not found"};
  });
  finish_scheme_request(request, r);
}

// A heap record handed to WebKit as user data for one registered app scheme; WebKit's destroy
// callback deletes it.
struct AppScheme {
  App::Impl* app;
  std::string name;
};

// Turns a WebKit request into a SchemeRequest, finds the calling window, and hands both to the
// builder's handler registered under this scheme's name.
void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<AppScheme*>(data);
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.url = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  req.path = path ? path : "";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value)) {
      // Header names are stored in lower case; when a name repeats, the later value replaces the
      // earlier one.
      gchar* lower = g_ascii_strdown(name, -1);
      req.headers[lower] = value;
      g_free(lower);
    }
  }
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    // Takes the label of the open window that shows the requesting view, and stays empty when no
    // open window owns the view.
    for (auto& w : scheme->app->windows)
      if (!w->closed() && w->view() == view) req.window_label = w->window_label();
  }
  auto it = scheme->app->builder.uri_schemes.find(scheme->name);
  SchemeResponse r = failed_request();
  contain("a URL scheme handler", [&] {
    // A missing or empty handler gives a bare 404 without headers; a handler that throws leaves
    // the 500 answer.
    r = it != scheme->app->builder.uri_schemes.end() && it->second ? it->second(req)
                                                                    : SchemeResponse{404, "Not Found", {}, "not found"};
  });
  finish_scheme_request(request, r);
}

// Keeps a download only when an open window owns its view and that window's handler finishes;
// otherwise the download is cancelled.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* app = static_cast<App::Impl*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  for (auto& w : app->windows) {
    if (!w->closed() && w->view() == view) {
      if (!contain("a download", [&] { w->on_download(download); })) webkit_download_cancel(download);
      return;
    }
  }
  webkit_download_cancel(download);
}

// Wraps a reply as {"id", "ok", "value"} or {"id", "ok", "error"}. If that cannot be serialised, a
// fixed error text under the same id goes out instead, and "{}" only as a last resort.
std::string envelope(uint64_t id, const CommandReply& r) {
  Json e = Json::object();
  e["id"] = id;
  e["ok"] = r.ok;
  if (r.ok)
    e["value"] = r.value;
  else
    e["error"] = r.error;
  if (auto text = json_dump(e)) return *text;
  Json fallback = Json::object();
  fallback["id"] = id;
  fallback["ok"] = false;
  fallback["error"] = "the answer could not be written";
  return json_dump(fallback).value_or("{}");
}

void make_icons(App::Impl& d) {
  const WindowIcon& icon = d.context.default_window_icon;
  // The pixel data must hold at least width × height × 4 bytes, for example 4,194,304 for a 1024 ×
  // 1024 icon; otherwise no icons are made.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < size_t(icon.width) * icon.height * 4) return;
  // The pixbuf uses the icon bytes in place, without copying, and has no destroy function, so
  // those bytes must outlive it.
  GdkPixbuf* full = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB,
                                             TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
                                             static_cast<int>(icon.width) * 4, nullptr, nullptr);
  // Each scaled size is a new pixbuf that owns its own pixels, so the full-size one can be
  // released right after; ~App releases the copies.
  for (int size : {256, 128, 64, 48, 32, 16})
    d.icons.push_back(gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR));
  g_object_unref(full);
}

}  // namespace

// Writes straight to the standard error descriptor and ignores a failed write, so the report
// itself cannot throw.
void report_escaped_exception(const char* where, const char* what) noexcept {
  std::string line = std::string("An error in ") + where + " was stopped: " + what + "\n";
  (void)write_all(STDERR_FILENO, line);
}

bool GlibMainThread::post(std::function<void()> task) {
  // After stop_accepting, no task is queued and the call returns false.
  if (!accepting_.load(std::memory_order_acquire)) return false;
  auto* t = new Task(std::move(task));
  handing_over(t);
  // The idle source runs the task once and is then removed. The destroy notify deletes the task
  // whether or not it ran, so a source dropped before running still frees it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        taking_over(static_cast<Task*>(p));
        contain("a main-thread task", [p] { (*static_cast<Task*>(p))(); });
        return G_SOURCE_REMOVE;
      },
      t,
      [](gpointer p) {
        taking_over(static_cast<Task*>(p));
        delete static_cast<Task*>(p);
      });
  return true;
}

// Closed windows are skipped, so their labels are free for a new window.
WebviewWindow* App::Impl::find(std::string_view label) {
  for (auto& w : windows)
    if (!w->closed() && w->window_label() == label) return w.get();
  return nullptr;
}

// Exits once no open window remains other than panels; for example, closing the main window while
// the indicator panel is up ends the app.
void App::Impl::window_closed(WebviewWindow*) {
  // A floating panel never keeps the app running once the last real window is gone.
  for (auto& w : windows)
    if (!w->closed() && !w->panel) return;
  self->request_exit();
}

// Reads a page's call {"id", "cmd", "args", "document"}, checks it against the permission table,
// then runs it as a shell command or hands it to the dispatcher. Once the id is known, every
// outcome is answered through answer; only unreadable calls come back as errors.
std::expected<void, std::string> App::Impl::handle_call(WebviewWindow& w, const std::string& text,
                                                        std::function<void(std::string)> answer) {
  // Text the shell cannot read has no id the shell could answer under: the
  // refusal goes back to the relay, which answers under the id it read itself.
  auto message = json_parse_page_text(text);
  if (!message) return std::unexpected("the call could not be read: " + message.error());
  if (!message->is_object()) return std::unexpected(std::string("the call could not be read"));
  auto id_it = message->find("id");
  // The id must be an unsigned integer; a negative or fractional id makes the whole call
  // unreadable.
  if (id_it == message->end() || !id_it->is_number_unsigned())
    return std::unexpected(std::string("the call could not be read"));
  uint64_t id = id_it->get<uint64_t>();
  auto fail = [&](std::string error) -> std::expected<void, std::string> {
    answer(envelope(id, CommandReply::reject(std::move(error))));
    return {};
  };
  auto cmd_it = message->find("cmd");
  if (cmd_it == message->end() || !cmd_it->is_string()) return fail("a command name must be text");
  std::string command = cmd_it->get<std::string>();
  Json args = Json::object();
  // Absent or null arguments become an empty object; an array or a scalar is refused.
  if (auto a = message->find("args"); a != message->end() && !a->is_null()) {
    if (!a->is_object()) return fail(format_braces("the arguments of {} must be an object", command));
    args = *a;
  }

  // Nothing runs before the permission table has admitted the call.
  CommandCaller caller{w.window_label(), w.webview_label(), w.committed_url()};
  if (auto refusal = admit_command(context.permissions, command, caller, own_schemes)) return fail(*refusal);

  // Answers may come later and from any thread; the page hears once, on the main thread.
  auto settle = std::make_shared<std::function<void(std::string)>>(std::move(answer));
  GlibMainThread* main_thread = &main;
  auto reply = [settle, main_thread, id](CommandReply r) {
    std::string text = envelope(id, r);
    // On the main thread the answer goes out at once. From any other thread it is posted, and it
    // is dropped if the main thread no longer accepts tasks.
    if (main_thread->is_current()) {
      (*settle)(std::move(text));
      return;
    }
    (void)main_thread->post([settle, text = std::move(text)]() mutable { (*settle)(std::move(text)); });
  };

  bool ran = contain("a command", [&] {
    // Names starting with "plugin:" go to the shell's own commands, with the message's optional
    // document text; an unknown one is answered "command … not found".
    if (command.rfind("plugin:", 0) == 0) {
      std::string document;
      if (auto d = message->find("document"); d != message->end() && d->is_string()) document = d->get<std::string>();
      auto r = run_shell_command(*this, w, command, args, document);
      reply(r ? std::move(*r) : CommandReply::reject(format_braces("command {} not found", command)));
      return;
    }
    CommandCall call{command, std::move(args), &w, self, reply};
    // A dispatcher that returns false has not taken the command, and the page is told it was not
    // found.
    if (!builder.dispatcher || !builder.dispatcher(call))
      reply(CommandReply::reject(format_braces("command {} not found", command)));
  });
  // The page hears once: this refusal is dropped if an answer went out already.
  if (!ran) reply(CommandReply::reject(format_braces("the command {} failed", command)));
  return {};
}

// Sends an event to every open bridge window, or only to the one labelled only_label, and only to
// pages the table lets listen. All matching listeners of a window are joined into one script, run
// with a single evaluate call.
void App::Impl::deliver(const std::string& event, const Json& payload, const std::string* only_label) {
  for (auto& w : windows) {
    if (w->closed() || !w->spec().command_bridge) continue;
    if (only_label && w->window_label() != *only_label) continue;
    // Only pages that may listen hear anything.
    CommandCaller caller{w->window_label(), w->webview_label(), w->committed_url()};
    if (admit_command(context.permissions, "plugin:event|listen", caller, own_schemes)) continue;
    std::string script;
    for (const auto& l : w->listeners()) {
      if (l.event != event) continue;
      Json m = Json::object();
      m["event"] = event;
      m["id"] = l.id;
      m["handler"] = l.handler;
      m["document"] = l.document;
      m["payload"] = payload;
      // A listener whose message cannot be serialised is skipped; the other listeners still get
      // theirs.
      if (auto text = json_dump(m)) script += deliver_event_script(*text);
    }
    if (!script.empty()) w->evaluate(script);
  }
}

App::App() : impl_(std::make_unique<Impl>()) {}

App::~App() {
  // Windows first: their pages must not outlive the state they call into.
  impl_->windows.clear();
  // Disconnects the download handler, whose user data is this Impl, before the Impl goes away.
  if (impl_->web_context) g_signal_handlers_disconnect_by_data(impl_->web_context, impl_.get());
  for (auto* p : impl_->icons) g_object_unref(p);
}

MainThread& App::main_thread() { return impl_->main; }
StateRegistry& App::state() { return impl_->states; }
const Context& App::context() const { return impl_->context; }

std::expected<ShellWebview*, std::string> App::build_window(const WindowSpec& spec) {
  // Labels are unique among open windows; a window whose create fails is dropped and never listed.
  if (impl_->find(spec.label)) return std::unexpected(format_braces("a window labelled {} already exists", spec.label));
  auto w = std::make_unique<WebviewWindow>(*impl_, spec);
  if (auto r = w->create(); !r) return std::unexpected(r.error());
  impl_->windows.push_back(std::move(w));
  return impl_->windows.back().get();
}

ShellWebview* App::webview(std::string_view label) { return impl_->find(label); }

void App::emit(const std::string& event, const Json& payload) { impl_->deliver(event, payload, nullptr); }

void App::request_exit() {
  // Repeated requests do nothing. Before the loop exists only the flag is set, and run checks that
  // flag before starting the loop.
  if (impl_->exit_requested) return;
  impl_->exit_requested = true;
  if (impl_->loop) g_main_loop_quit(impl_->loop);
}

bool App::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // A 10 ms timer that does nothing keeps the blocking iteration below from sleeping past the
  // deadline, so done and the clock are checked again at least that often.
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  for (;;) {
    if (done()) {
      ok = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

std::expected<Json, std::string> App::call_page_function(std::string_view label, const std::string& body,
                                                         std::chrono::milliseconds timeout) {
  auto* w = impl_->find(label);
  if (!w) return std::unexpected(format_braces("there is no window labelled {}", label));
  struct Pending {
    bool done = false;
    std::expected<Json, std::string> result = std::unexpected(std::string("no answer"));
  };
  // Allocated on the heap because WebKit's callback may arrive after this function has returned on
  // timeout.
  auto* pending = new Pending;
  webkit_web_view_call_async_javascript_function(
      w->view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!v) {
          p->result = std::unexpected(std::string(error ? error->message : "the page function failed"));
          if (error) g_error_free(error);
        } else {
          // An undefined result becomes a null Json; any other value goes through its JSON text,
          // so a returned object becomes the same object.
          if (jsc_value_is_undefined(v)) {
            p->result = Json();
          } else {
            char* text = jsc_value_to_json(v, 0);
            auto parsed = json_parse(text ? text : "null");
            p->result = parsed ? std::expected<Json, std::string>(*parsed)
                               : std::unexpected(std::string("the page's answer is not JSON"));
            g_free(text);
          }
          g_object_unref(v);
        }
        p->done = true;
      },
      pending);
  if (!run_until([&] { return pending->done; }, timeout)) {
    // The callback may still come; leave the record to it.
    return std::unexpected(std::string("the page did not answer in time"));
  }
  // Reached only after the callback has set done, so the record can be freed here.
  auto result = std::move(pending->result);
  delete pending;
  return result;
}

std::expected<std::unique_ptr<App>, std::string> build(Builder builder, Context context) {
  // Fails when GTK cannot open a display, before anything else is made.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("the display could not be opened"));
  std::unique_ptr<App> app(new App());
  auto& d = app->impl();
  d.self = app.get();
  d.builder = std::move(builder);
  d.context = std::move(context);

  // Only the updater plug-in is known, and each listed plug-in must have a settings entry in the
  // context.
  for (const auto& name : d.builder.plugins) {
    // The updater is registered and stays inert: it reads its settings and is never asked to act.
    if (name != "updater") return std::unexpected(format_braces("the plug-in {} is not part of this shell", name));
    if (!d.context.config.plugins.count(name))
      return std::unexpected(format_braces("the plug-in {} has no settings", name));
  }

  d.web_context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(d.web_context);
  // The built-in scheme serves the embedded assets and is marked secure.
  webkit_web_context_register_uri_scheme(d.web_context, "orbel", on_own_scheme, &d, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "orbel");
  for (const auto& [name, handler] : d.builder.uri_schemes) {
    // Names the shell serves or handles itself are refused. Each accepted name joins own_schemes,
    // so its pages count as local for the permission table.
    if (name == "orbel" || name == "http" || name == "https")
      return std::unexpected(format_braces("the URL scheme {} cannot be registered", name));
    d.own_schemes.insert(name);
    webkit_web_context_register_uri_scheme(d.web_context, name.c_str(), on_app_scheme, new AppScheme{&d, name},
                                           [](gpointer p) { delete static_cast<AppScheme*>(p); });
    // Lets pages make CORS requests to this scheme.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  g_signal_connect(d.web_context, "download-started", G_CALLBACK(on_download_started), &d);
  make_icons(d);
  // The menu is built last, when the app already holds its context and icons; a failure discards
  // the app.
  if (d.builder.menu) {
    auto menu = d.builder.menu(*app);
    if (!menu) return std::unexpected(menu.error());
    d.menu = std::move(*menu);
  }
  return app;
}

[[noreturn]] void run(std::unique_ptr<App> app, RunEventHandler on_event) {
  // These are statics because the GLib callbacks below are plain functions that cannot capture;
  // the released app is never deleted.
  static App* running = nullptr;
  static RunEventHandler handler;
  running = app.release();  // lives until the process ends
  handler = std::move(on_event);
  auto& d = running->impl();
  d.loop = g_main_loop_new(nullptr, FALSE);

  auto on_signal = [](gpointer) -> gboolean {
    running->request_exit();
    return G_SOURCE_CONTINUE;
  };
  // A signal only requests exit and its source stays installed, so a second signal again only
  // requests exit.
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  // One that start-up recorded before the loop's own handling took over.
  if (exit_signal_recorded()) running->request_exit();

  // Runs once at high priority after the loop starts, ahead of default-priority idle work: first
  // the setup hook, then the ready event.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer) -> gboolean {
        auto& impl = running->impl();
        if (impl.builder.setup) {
          std::expected<void, std::string> r = std::unexpected(std::string("the setup hook failed"));
          contain("the setup hook", [&] { r = impl.builder.setup(*running); });
          // A failed or throwing setup hook prints "Failed to setup app:" with the reason and ends
          // the process with code 101, so the ready event never comes.
          if (!r) {
            std::string line = "Failed to setup app: " + r.error() + "\n";
            (void)write_all(STDERR_FILENO, line);
            end_process(101);
          }
        }
        if (handler) contain("the ready event", [] { handler(*running, RunEvent::Ready); });
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);

  // An exit asked for before the loop started still ends it at once.
  if (!d.exit_requested) g_main_loop_run(d.loop);
  // When exit was requested before the loop ran, the setup idle never runs, yet both exit events
  // still follow here.
  if (handler) contain("the exit-requested event", [] { handler(*running, RunEvent::ExitRequested); });
  // From here on, new posts are refused, before the exit handler runs.
  d.main.stop_accepting();
  if (handler) contain("the exit event", [] { handler(*running, RunEvent::Exit); });
  end_process(0);
}

}  // namespace tov::orbel
