// Median round trip of a cheap page request through the bridge (page core,
// relay in its isolated world, admission, the shell's command, the reply)
// against a bare script-message round trip with reply in the same process.
// Usage: bridge_bench [calls]   (a display of its own is started when there is none).
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "context/page_bridge.h"
#include "support/bench_display.h"
#include "support/ratio.h"
#include "context/context.h"
#include "shell/page_assets.h"
#include "shell/desktop_shell.h"
#include "orbel/orbel.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

using bench::timing_body;


}  // namespace

// Builds the app shell on the embedded page assets and loads its index page with the bridge
// script. It then opens a second, plain web view whose only handler replies at once. After that it
// times five rounds, each running the bridge calls and then the bare calls, and prints the two
// medians and their ratio.
int main(int argc, char** argv) {
  // A round has at least 50 calls. For example, an argument of 10, or one atoi cannot read (which
  // gives 0), becomes 50; with no argument it is 1000.
  int calls = argc > 1 ? std::max(50, std::atoi(argv[1])) : 1000;
  pid_t xvfb = -1;
  // If a display is started here, its pid goes into xvfb so that stop_display can end it once the
  // measuring is over.
  if (!bench::ensure_display("bridge_bench", xvfb)) return 1;

  auto context = tov::generated_context(tov::embedded_page_assets());
  if (!context) return 1;
  auto app = tov::orbel::build(tov::orbel::Builder{}, std::move(*context));
  if (!app) {
    std::fprintf(stderr, "bridge_bench: %s\n", app.error().c_str());
    return 1;
  }
  auto& shell = **app;

  bool loaded = false;
  tov::WindowSpec spec;
  spec.label = "main";
  spec.url = "orbel://localhost/index.html";
  // The bridge script provides window.__orbel__, which every timed body below calls through.
  spec.init_scripts = {tov::page_bridge_script()};
  spec.on_page_load = [&](tov::ShellWebview&, const std::string&, tov::PageLoadEvent e) {
    if (e == tov::PageLoadEvent::Finished) loaded = true;
  };
  // Fails if the window cannot be built or its page does not finish loading within 30 s.
  if (!shell.build_window(spec) || !shell.run_until([&] { return loaded; }, 30s)) return 1;
  // Warm up, then measure.
  (void)shell.call_page_function("main", timing_body("window.__orbel__.invoke('plugin:app|name')", 50), 60s);

  // The bare round trip: a reply handler in the page's own world answering at once.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The detail after "::" must match the name registered below. The handler answers every message
  // at once with a fixed string, so the bare side measures only the message round trip.
  g_signal_connect(ucm, "script-message-with-reply-received::bare",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply,
                                  gpointer) -> gboolean {
                     JSCValue* answer = jsc_value_new_string(jsc_value_get_context(v), "Tovalmere");
                     webkit_script_message_reply_return_value(reply, answer);
                     g_object_unref(answer);
                     return TRUE;
                   }),
                   nullptr);
  // A null world name registers the handler in the page's default world, where the timed body's
  // postMessage runs.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The view gets this content manager, so its page can reach the "bare" handler.
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show_all(win);
  bool bare_loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                   }),
                   &bare_loaded);
  // The page is given inline, so the bare view needs no scheme handler or server.
  webkit_web_view_load_html(view, "<!doctype html><title>bare</title>", "http://bare.invalid/");
  // The result is not checked; if the load times out, the rounds still run.
  shell.run_until([&] { return bare_loaded; }, 30s);

  // done is set by the completion callback even when the call failed; value then keeps 0.
  struct Result {
    bool done = false;
    double value = 0;
  } bare;
  // Resets the shared result, starts the timed body asynchronously, and spins the shell's loop
  // until the callback marks it done or 300 s pass.
  auto run_bare = [&](int n) {
    bare = Result{};
    std::string body = timing_body("window.webkit.messageHandlers.bare.postMessage('name')", n);
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          auto* r = static_cast<Result*>(p);
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
          if (v) {
            r->value = jsc_value_to_double(v);
            g_object_unref(v);
          }
          r->done = true;
        },
        &bare);
    shell.run_until([&] { return bare.done; }, 300s);
  };
  // Alternate the two so that neither gets a quieter machine; keep the medians.
  std::vector<double> ours_runs, bare_runs;
  // A 50-call warm-up for the bare side, to match the bridge warm-up above.
  run_bare(50);
  for (int round = 0; round < 5; ++round) {
    // The bridge always goes first within a round. Only a numeric result is kept, so fewer than
    // five values can reach the median.
    auto o = shell.call_page_function("main", timing_body("window.__orbel__.invoke('plugin:app|name')", calls), 300s);
    if (o && o->is_number()) ours_runs.push_back(o->get<double>());
    run_bare(calls);
    if (bare.done) bare_runs.push_back(bare.value);
  }
  // The display is stopped before printing; all page work is finished by now.
  bench::stop_display(xvfb);
  if (ours_runs.empty() || bare_runs.empty()) {
    std::fprintf(stderr, "bridge_bench: a measurement did not finish\n");
    return 1;
  }
  double a = bench::median(ours_runs), b = bench::median(bare_runs);
  std::printf("bridge round trip: 5 rounds of %d sequential calls, each the median of batches of 50\n", calls);
  std::printf("  window.__orbel__.invoke('plugin:app|name') : %7.3f ms\n", a);
  std::printf("  bare script message with reply            : %7.3f ms\n", b);
  // The goal lets the bridge round trip take up to twice the bare one.
  bench::print_ratio(a, b, "bare script message", 2.0);
  // _exit skips destructors and atexit handlers, so stdout must be flushed by hand first or the
  // printed results could be lost.
  std::fflush(nullptr);
  _exit(0);
}
