#pragma once
// The setup hook and the main window with its first screen.
#include <expected>
#include <optional>
#include <string>

#include "shell/app_menu.h"
#include "orbel/app_shell.h"
#include "base/url.h"
#include "shell/desktop_shell.h"

namespace tov {

inline constexpr const char* kAppOwnOrigin = "orbel://localhost";
inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kFirstScreenUrl = "orbel://localhost/index.html";

// The second initialisation script of the main window: the trace-off line, or
// the start-up trace script with the expected destination text filled in.
std::string startup_trace_init_script(const std::optional<std::string>& trace_path,
                                      const std::optional<std::string>& destination_text,
                                      std::string_view trace_script);

WindowSpec main_window_spec(std::shared_ptr<StartupNavigationState> navigation, std::string trace_init_script);

// Runs once on the main thread when the event loop has started.
std::expected<void, std::string> setup_desktop_app(AppShell& app, SetupInputs inputs);

// What the navigation policy lets stay in the main window.
bool main_window_may_show(const Url& url);

// The menu's own items act on the main window, looked up at each step.
MenuWindowOps main_menu_ops(AppShell& app);
void handle_app_menu_event(AppShell& app, const std::string& id);

}  // namespace tov
