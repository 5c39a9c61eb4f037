/*
 * Builds the main window and runs the one-time setup that the window shell calls once its event
 * loop has started. setup_desktop_app stores the payload child, starts voice, and registers the
 * update state and the web-process watch. It then assembles the window spec from main_window_spec
 * and startup_trace_init_script, builds the window between two trace events, and starts start-up
 * navigation on a detached thread. The window's handlers send navigations, new-window requests and
 * downloads through the navigation policy. main_menu_ops lets menu items reach the main window by
 * its label, looking it up again at each call.
 */
#include "shell/main_window.h"

#include <thread>

#include "base/thread_name.h"
#include "context/page_bridge.h"
#include "shell/app_menu.h"
#include "shell/app_updates.h"
#include "shell/folders.h"
#include "shell/navigation_policy.h"
#include "shell/page_assets.h"
#include "shell/startup_trace.h"
#include "shell/web_process_watch.h"
#include "voice/runtime/runtime.h"

namespace tov {

// Without a trace path the result only turns tracing off. Otherwise every occurrence of the
// placeholder in the trace script becomes the destination text as a JSON string literal:
// destination Home and a script d=__TOVALMERE_EXPECTED_DESTINATION__; give d="Home";. A missing
// destination, or one that json_string_literal refuses, becomes the empty literal "".
std::string startup_trace_init_script(const std::optional<std::string>& trace_path,
                                      const std::optional<std::string>& destination_text,
                                      std::string_view trace_script) {
  if (!trace_path) return "window.__TOVALMERE_STARTUP_TRACE__ = false;";
  std::string literal = json_string_literal(destination_text.value_or("")).value_or("\"\"");
  static constexpr std::string_view kPlaceholder = "__TOVALMERE_EXPECTED_DESTINATION__";
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t hit = trace_script.find(kPlaceholder, at);
    if (hit == std::string_view::npos) break;
    out.append(trace_script.substr(at, hit - at));
    out += literal;
    // The search runs over the original script, never over the output, so placeholder text inside
    // an inserted literal is not replaced again.
    at = hit + kPlaceholder.size();
  }
  // Whatever follows the last placeholder is copied unchanged; when there is no placeholder, that
  // is the whole script.
  out.append(trace_script.substr(at));
  return out;
}

// URLs that the policy would open outside and URLs it refuses are both rejected here.
bool main_window_may_show(const Url& url) { return classify_navigation(url) == NavigationVerdict::Stay; }

WindowSpec main_window_spec(std::shared_ptr<StartupNavigationState> navigation, std::string trace_init_script) {
  WindowSpec spec;
  spec.label = kMainWindowLabel;
  spec.title = "Tovalmere";
  spec.url = kFirstScreenUrl;
  spec.width = 1280;
  spec.height = 860;
  spec.min_width = 720;
  spec.min_height = 480;
  spec.init_scripts = {page_bridge_script(), std::move(trace_init_script)};
  // The lambda holds its own copy of the shared navigation state, which keeps that state alive for
  // as long as the window keeps the handler.
  spec.on_page_load = [navigation](ShellWebview& webview, const std::string& url, PageLoadEvent event) {
    handle_main_page_load(*navigation, webview, url, event);
  };
  spec.menu_bar = true;
  // The return value allows (true) or blocks the load. Links meant to open outside are handed on
  // inside handle_main_navigation, which still returns false for them.
  spec.on_navigation = [](ShellWebview&, const NavigationRequest& request) {
    return handle_main_navigation(request.url, request.user_gesture);
  };
  // This handler belongs to the main window, so "load in main" is this webview.
  spec.on_new_window = [](ShellWebview& webview, const NavigationRequest& request) {
    MainWindowOps ops;
    // The webview reference is captured only for this call, and handle_main_new_window uses the
    // ops before it returns.
    ops.load_in_main = [&webview](const std::string& url) { (void)webview.navigate(url); };
    handle_main_new_window(request.url, request.user_gesture, ops);
  };
  // Returning false cancels the download. On true, the proposed destination has been replaced with
  // a free path in the downloads folder.
  spec.on_download = [](ShellWebview&, DownloadRequest& request) {
    auto destination = choose_download_destination(request.url, request.proposed_destination);
    if (!destination) return false;
    request.proposed_destination = destination->string();
    return true;
  };
  return spec;
}

// Every lambda captures `app` by reference, so the returned ops may only be used while the shell
// lives. When there is no main window, each lambda does nothing or returns nothing.
MenuWindowOps main_menu_ops(AppShell& app) {
  MenuWindowOps ops;
  // Each step looks the window up again: an earlier one may have closed it.
  ops.has_main = [&app] { return app.webview(kMainWindowLabel) != nullptr; };
  ops.reload = [&app] {
    auto* w = app.webview(kMainWindowLabel);
    if (!w) return;
    // Given up after its web process kept ending, the window tries its page again.
    if (auto watch = app.state().get<WebProcessWatch>(); watch && watch->try_again(*w)) return;
    (void)w->reload();
  };
  ops.run_script = [&app](const std::string& script) {
    if (auto* w = app.webview(kMainWindowLabel)) w->evaluate(script);
  };
  ops.current_url = [&app]() -> std::optional<std::string> {
    auto* w = app.webview(kMainWindowLabel);
    if (!w) return std::nullopt;
    // A URL the webview cannot give is reported as no URL, and its error is dropped.
    auto url = w->url();
    return url ? std::optional<std::string>(*url) : std::nullopt;
  };
  ops.load = [&app](const std::string& url) {
    if (auto* w = app.webview(kMainWindowLabel)) (void)w->navigate(url);
  };
  ops.show = [&app] {
    if (auto* w = app.webview(kMainWindowLabel)) (void)w->show();
  };
  ops.focus = [&app] {
    if (auto* w = app.webview(kMainWindowLabel)) (void)w->focus();
  };
  return ops;
}

void handle_app_menu_event(AppShell& app, const std::string& id) { handle_menu_action(id, main_menu_ops(app)); }

// Steps run in order, and the first failure returns its message. Anything already placed in the
// shell's state stays there.
std::expected<void, std::string> setup_desktop_app(AppShell& app, SetupInputs inputs) {
  // 1. The payload child, for the exit path.
  auto slot = std::make_shared<PayloadChildSlot>();
  slot->child = inputs.payload_child;
  // The slot is stored before any step that can fail, so the exit path can reach the payload child
  // even when setup stops early.
  app.state().manage(std::move(slot));

  // 2. Voice: the history opened and repaired before any request is served.
  voice::VoiceRuntimeOptions voice_options = inputs.voice_services
                                                 ? voice::desktop_voice_options(inputs.voice_services(app))
                                                 : voice::desktop_voice_options();
  // When the inputs supply voice services, they are built against this shell; otherwise the
  // default desktop options are used. If voice fails to start, setup stops before any window
  // exists.
  if (auto r = voice::start_voice_runtime(app, inputs.home_root, inputs.ready_file_for_voice, std::move(voice_options));
      !r)
    return std::unexpected(r.error());

  // 3. The update command's state, and the watch on the windows' web processes.
  app.state().manage(std::make_shared<UpdateState>());
  app.state().manage(std::make_shared<WebProcessWatch>(inputs.home_root / "diagnostics"));

  // 4. The main window's second script.
  auto assets = embedded_page_assets();
  auto trace_path = startup_trace_path();
  std::string trace_script = startup_trace_init_script(
      trace_path ? std::optional<std::string>(trace_path->string()) : std::nullopt,
      env_text("TOVALMERE_DESKTOP_STARTUP_DESTINATION_TEXT"), assets.files["/startup-trace.js"]);
  WindowSpec spec = main_window_spec(inputs.navigation, std::move(trace_script));

  // 5-7. Build the window between the two trace events.
  (void)record_shell_startup_event("native-window-build-started");
  auto window = app.build_window(spec);
  // A failed build ends setup between the two trace events, so only the first event is recorded.
  if (!window) return std::unexpected(window.error());
  (void)record_shell_startup_event("native-window-created");

  // 8. Start-up navigation on a thread of its own, for the life of the process.
  auto navigating = start_detached_thread(
      "tov-startup-nav", [window = startup_window_for(app, kMainWindowLabel), ready = inputs.ready_file_for_navigation,
                          timings = startup_timings_from_environment(), navigation = inputs.navigation,
                          still_opening = std::string(assets.files["/still-opening.js"])]() mutable {
        // The lambda receives everything by value, and the still-opening script is copied into a
        // string of its own. After setup returns, the thread therefore does not depend on the
        // local assets.
        run_startup_navigation(std::move(window), std::move(ready), timings, std::move(navigation),
                               std::move(still_opening), nullptr);
      });
  // The thread is never joined. Only a failure to start it is reported.
  if (!navigating) return std::unexpected("the start-up navigation thread could not start: " + navigating.error());

  // 9. The title bar has no separator to hide here: the window manager draws it.
  return {};
}

}  // namespace tov
