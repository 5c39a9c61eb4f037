#pragma once
// Orbel: our webview window shell on GTK 3 and WebKitGTK 4.1.
//
// Pages reach native code only through the page core (window.__orbel__) that
// every top frame of a window with a command bridge receives. The core hands a
// call to a relay script that lives in an isolated script world, where alone
// the native message handler exists; page scripts and iframes cannot reach it.
// Every call is admitted by the context's permission table against the window
// label and the committed address of the page before anything runs it.
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "context/context.h"
#include "orbel/app_shell.h"
#include "orbel/menu.h"

namespace tov::orbel {

// The shell's own version text (plugin:app|orbel_version).
inline constexpr const char* kOrbelVersion = "1.0.0";

// How the application is put together before the shell is built.
struct Builder {
  std::vector<std::string> plugins;  // registered by name; their settings come from the context
  std::map<std::string, SchemeHandler> uri_schemes;
  // Builds the application menu once, while the shell is built; an error
  // fails the build. Windows whose spec asks for it draw the menu.
  std::function<std::expected<Menu, std::string>(AppShell&)> menu;
  // One of the menu's own items (not a built-in action) was chosen, by its id.
  std::function<void(AppShell&, const std::string&)> menu_event;
  CommandDispatcher dispatcher;
  std::function<std::expected<void, std::string>(AppShell&)> setup;
  // A window's web process ended: its page is gone, and the window shows its
  // last frame and answers nothing until it loads a page again. Runs on the
  // main thread once the webview has taken the end in, never while the app
  // is ending.
  std::function<void(AppShell&, ShellWebview&, WebProcessEnd)> web_process_ended;
};

class App;

// Opens the display and prepares the shell. Fails when there is no display.
std::expected<std::unique_ptr<App>, std::string> build(Builder builder, Context context);

using RunEventHandler = std::function<void(AppShell&, RunEvent)>;

// Runs the event loop: its ready event runs the setup hook once (a failure ends
// the process with status 101), then `on_event` sees every run event. The loop
// ends when the last window closes or on SIGTERM or SIGINT; the exit event
// follows and the process ends with status 0.
[[noreturn]] void run(std::unique_ptr<App> app, RunEventHandler on_event);

class App final : public AppShell {
 public:
  ~App() override;
  MainThread& main_thread() override;
  StateRegistry& state() override;
  std::expected<ShellWebview*, std::string> build_window(const WindowSpec& spec) override;
  ShellWebview* webview(std::string_view window_label) override;
  void emit(const std::string& event, const Json& payload) override;

  const Context& context() const;
  // Asks the loop to end; the exit event follows.
  void request_exit();

  // For tests: iterates the loop until `done` holds or `timeout` passes;
  // false on time-out.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // For tests and benchmarks: runs `body` as an async function in the top frame
  // of the window's page (main world) and waits for its JSON result.
  std::expected<Json, std::string> call_page_function(std::string_view window_label, const std::string& body,
                                                      std::chrono::milliseconds timeout);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend std::expected<std::unique_ptr<App>, std::string> build(Builder, Context);
  App();
  std::unique_ptr<Impl> impl_;
};

// The fatal start-up alert: a message dialog titled with the product's name,
// `where` (the file with the details) under the text, and a single Quit
// button; shown only when a display can be opened.
void show_launch_alert_dialog(const std::string& text, const std::string& where);

}  // namespace tov::orbel
