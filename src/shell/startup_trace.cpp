/*
 * Records start-up milestones from the shell and from web pages, one JSON line each. Both record
 * functions succeed without writing when no trace path is set, and both build a record with name,
 * time, source and process id before append_startup_trace_record writes it. Page observations are
 * checked first: their time must be near now and the page's URL must allow the named milestone.
 */
#include "shell/startup_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cmath>

#include "base/fs.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "context/payload_origin.h"
#include "shell/folders.h"

namespace tov {

std::optional<std::filesystem::path> startup_trace_path() {
  if (auto p = env_bytes("TOVALMERE_DESKTOP_STARTUP_TRACE")) return std::filesystem::path(*p);
  return std::nullopt;
}

double now_unix_ms_fractional() { return unix_ms_fractional_from(wall_now()); }

TraceResult append_startup_trace_record(const std::filesystem::path& path, const Json& record) {
  auto line = json_dump(record);
  if (!line) return std::unexpected("the startup trace could not be written: " + line.error());
  *line += '\n';
  // On the main thread: a FIFO at the path must fail the open, not freeze the
  // window, and only a regular file is written to.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected("the startup trace could not be opened: " + IoError::from_errno(errno).message);
  // fstat checks the very file that was opened, so the file written is the one checked.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(std::string("the startup trace could not be opened: it is not a regular file"));
  auto w = write_all(fd.get(), *line);
  fd.reset();
  if (!w) return std::unexpected("the startup trace could not be finished: " + w.error().message);
  return {};
}

TraceResult record_shell_startup_event(const std::string& name, const Json& extra) {
  auto path = startup_trace_path();
  if (!path) return {};
  Json rec = Json::object();
  rec["name"] = name;
  rec["atUnixMs"] = now_unix_ms_fractional();
  rec["source"] = "shell";
  rec["sourcePid"] = static_cast<int64_t>(::getpid());
  // Members of extra are copied after the base fields, so an extra key such as name replaces the
  // base value; a non-object extra adds nothing.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) rec[it.key()] = it.value();
  return append_startup_trace_record(*path, rec);
}

TraceResult record_page_startup_observation(const std::expected<std::string, std::string>& page_url,
                                            const std::string& name, double observed_at, const std::string& observed_origin,
                                            double now) {
  auto path = startup_trace_path();
  if (!path) return {};
  // The observed time must be finite and within 120000 ms of now in either direction: 1000 ms
  // after now passes, 200000 ms before fails.
  if (!std::isfinite(observed_at) || std::fabs(observed_at - now) > 120000.0)
    return std::unexpected(std::string("the startup observation is not on this launch's clock"));
  if (!page_url) return std::unexpected(page_url.error());
  auto url = parse_url(*page_url);
  std::string origin = url ? url_origin(*url) : std::string();
  std::string scheme = url ? url->scheme : std::string();
  std::string host = url && url->host ? *url->host : std::string();

  bool admitted = false;
  // For the first painted frame the observed origin must be one of the three listed values and the
  // page on the orbel scheme, the orbel.localhost host or a payload origin; the other four
  // milestones need a payload page reporting its own origin, and any other name is refused.
  if (name == "first-product-frame-painted") {
    admitted = (observed_origin == "null" || observed_origin == "orbel://localhost" ||
                observed_origin == "http://orbel.localhost") &&
               (scheme == "orbel" || host == "orbel.localhost" || is_payload_origin(origin));
  } else if (name == "first-html-byte" || name == "first-workspace-chrome-frame" ||
             name == "destination-content-stable" || name == "ordinary-interaction-accepted") {
    admitted = is_payload_origin(origin) && observed_origin == origin;
  }
  if (!admitted) return std::unexpected(name + " is not an observation this page may make");

  Json rec = Json::object();
  rec["name"] = name;
  rec["atUnixMs"] = observed_at;
  rec["source"] = "webview";
  rec["sourcePid"] = static_cast<int64_t>(::getpid());
  rec["observedOrigin"] = observed_origin;
  return append_startup_trace_record(*path, rec);
}

}  // namespace tov
