#pragma once
// The start-up trace: one JSON line per milestone, appended to the file that
// TOVALMERE_DESKTOP_STARTUP_TRACE names.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json.h"

namespace tov {

std::optional<std::filesystem::path> startup_trace_path();
double now_unix_ms_fractional();

using TraceResult = std::expected<void, std::string>;

// Members are written in byte order of their names.
TraceResult append_startup_trace_record(const std::filesystem::path& path, const Json& record);

// Shell milestones; callers drop the error.
TraceResult record_shell_startup_event(const std::string& name, const Json& extra = Json());

// A page milestone. `page_url` is the calling web view's current URL, or the
// shell's error text when it cannot be read. `now` is injectable for tests.
TraceResult record_page_startup_observation(const std::expected<std::string, std::string>& page_url,
                                            const std::string& name, double observed_at_unix_ms,
                                            const std::string& observed_origin,
                                            double now = now_unix_ms_fractional());

}  // namespace tov
