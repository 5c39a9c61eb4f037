#pragma once
// The app's own commands, as pages call them through the shell: the dispatcher
// and the window command.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "orbel/app_shell.h"

namespace tov {

// Commands whose implementations live elsewhere; tests may replace them.
struct AppCommandHooks {
  std::function<CommandReply(ShellWebview& window, AppShell& app, const std::optional<std::string>& provider)>
      open_model_hub;
};
AppCommandHooks& app_command_hooks();

// Takes the five app commands and declines every other name. The update
// command answers later, from a worker thread, through call.reply.
bool dispatch_app_command(CommandCall& call);

// The shell's argument errors.
std::string missing_argument_error(std::string_view command, std::string_view key);
std::string argument_type_error(std::string_view command, std::string_view key, std::string_view expected);
std::string not_from_webview_error(std::string_view command);

inline constexpr std::chrono::milliseconds kChromeWait{2000};

// tovalmere_window: drag, zoom and chrome for the calling window.
CommandReply handle_window_request(AppShell& app, ShellWebview& window, const std::string& command,
                                   std::optional<double> scale, std::chrono::milliseconds chrome_wait = kChromeWait);

// The chrome of the window with `label`, measured on the main thread; zeros
// when the task cannot be handed over or no answer comes in time.
WindowChrome measure_window_chrome(AppShell& app, const std::string& label, std::chrono::milliseconds wait);

// Plain decimal with the fewest digits that read back the same; no exponent,
// no fraction for whole values.
std::string scale_text(double scale);

}  // namespace tov
