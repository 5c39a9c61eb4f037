/*
 * Makes capture ids, UTC timestamps and the two diagnostic trace files. set_trace_folder stores
 * the diagnostics folder under a mutex, and each trace path is built from it on demand. A
 * TraceFile counts lines against kTraceLineCeiling through take_slot, appends through write_line,
 * and restart zeroes the count and truncates the file.
 */
#include "voice/history/runtime_time.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/fs.h"

namespace tov::voice {
namespace {
// Starts at 1, and fetch_add gives every id made in this process its own counter.
std::atomic<uint64_t> g_capture_counter{1};

std::mutex g_trace_mu;
std::optional<std::filesystem::path> g_trace_folder;

std::optional<std::filesystem::path> trace_in_diagnostics(const char* stem) {
  std::optional<std::filesystem::path> diag;
  {
    std::lock_guard l(g_trace_mu);
    diag = g_trace_folder;
  }
  // The folder is copied under the lock, so directory creation runs without holding it. No folder
  // set means no trace path.
  if (!diag || !create_dir_all(*diag)) return std::nullopt;
  // With stem "native-capture-" and process id 4242 the file is "native-capture-4242.log".
  return *diag / (std::string(stem) + std::to_string(::getpid()) + ".log");
}
}  // namespace

void set_trace_folder(std::optional<std::filesystem::path> diagnostics) {
  std::lock_guard l(g_trace_mu);
  g_trace_folder = std::move(diagnostics);
}

std::string capture_id_at(WallTime t, uint64_t counter) {
  // Seconds 100, nanos 250000000 and counter 3 give "capture-100-250-3".
  return "capture-" + std::to_string(t.seconds) + "-" + std::to_string(t.nanos / 1'000'000) + "-" +
         std::to_string(counter);
}

std::string new_capture_id() { return capture_id_at(wall_now(), g_capture_counter.fetch_add(1)); }

std::string utc_timestamp_at(WallTime t) {
  int64_t days = static_cast<int64_t>(t.seconds / 86400);
  int64_t tod = static_cast<int64_t>(t.seconds % 86400);
  // Counts days in 400-year eras of 146097 days, with years starting in March so the leap day
  // falls last.
  int64_t z = days + 719468;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the following civil year: for day 0, mp is 10, so the month is
  // 1 and the year goes up by one.
  if (month <= 2) ++year;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03uZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(tod / 3600),
                static_cast<long long>((tod / 60) % 60), static_cast<long long>(tod % 60),
                static_cast<unsigned>(t.nanos / 1'000'000));
  return buf;
}

std::string utc_timestamp() { return utc_timestamp_at(wall_now()); }

std::optional<std::filesystem::path> delivery_trace_path() { return trace_in_diagnostics("native-delivery-"); }
std::optional<std::filesystem::path> capture_trace_path() { return trace_in_diagnostics("native-capture-"); }

bool TraceFile::take_slot() {
  uint32_t n = lines.load(std::memory_order_relaxed);
  while (n < kTraceLineCeiling)
    if (lines.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  return false;
}

void TraceFile::write_line(const std::string& line) {
  auto p = path();
  if (!p) return;
  (void)append_file(*p, line + "\n");
}

void TraceFile::restart() {
  lines.store(0, std::memory_order_relaxed);
  auto p = path();
  if (!p) return;
  // Truncates the trace file, creating it when absent; a failed open leaves the file as it was,
  // but the count is still reset.
  int fd = ::open(p->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

TraceFile& delivery_trace() {
  // The line count starts at zero, and the path is resolved on every write, so a later
  // set_trace_folder takes effect.
  static TraceFile t{{0}, &delivery_trace_path};
  return t;
}

TraceFile& capture_trace() {
  static TraceFile t{{0}, &capture_trace_path};
  return t;
}

}  // namespace tov::voice
