#pragma once
// The fatal start-up path: standard error, diagnostics/launch.txt, an alert,
// the server stopped, exit 1.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace tov {

// Shows a critical alert with a single Quit button and waits for it; `where`,
// when not empty, goes below the text: the file that holds the details, or
// why they could not be written. Installed by the window shell when a
// display can be opened; without one nothing is shown.
using LaunchAlert = void (*)(const std::string& text, const std::string& where);
void set_launch_alert(LaunchAlert alert);

// Runs once on the fatal path before the process ends (stops the payload server).
void set_fatal_cleanup(std::function<void()> cleanup);
// Runs the cleanup once (the payload server is stopped), for paths that end the process elsewhere.
void run_fatal_cleanup();

[[noreturn]] void exit_with_startup_error(const std::string& context, const std::string& detail);
[[noreturn]] void exit_with_launch_failure(const std::string& message);
void report_launch_failure(const std::string& message);
// Appends one line to launch.txt in the folder; without a folder nothing is
// written and nothing fails. The result says why a line is not there.
IoStatus append_launch_record(const std::string& line, const std::optional<std::filesystem::path>& diagnostics_folder);
// `where` is what the alert says below the text (see LaunchAlert).
void show_launch_alert(const std::string& text, const std::string& where);

}  // namespace tov
