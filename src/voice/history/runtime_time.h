#pragma once
// Capture ids, document timestamps, the process's monotonic clock and the two
// bounded diagnostics traces (delivery and capture).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/format.h"

namespace tov::voice {

std::string new_capture_id();
std::string capture_id_at(WallTime t, uint64_t counter);

std::string utc_timestamp();
std::string utc_timestamp_at(WallTime t);

using tov::monotonic_ms;

// The folder the traces go to: the home root's "diagnostics", handed in when
// Voice starts (made on the first line). Without one, lines are dropped.
void set_trace_folder(std::optional<std::filesystem::path> diagnostics);

std::optional<std::filesystem::path> delivery_trace_path();
std::optional<std::filesystem::path> capture_trace_path();

inline constexpr uint32_t kTraceLineCeiling = 128;

struct TraceFile {
  std::atomic<uint32_t> lines{0};
  std::optional<std::filesystem::path> (*path)();
  // Takes a line slot; false once the ceiling is reached.
  bool take_slot();
  void write_line(const std::string& line);
  // Empties the file and starts counting again.
  void restart();
};

TraceFile& delivery_trace();
TraceFile& capture_trace();

// The message is formatted only when a line slot was free.
template <class... Args>
void trace_delivery(std::string_view fmt, const Args&... args) {
  auto& t = delivery_trace();
  if (t.take_slot()) t.write_line(format_braces(fmt, args...));
}
template <class... Args>
void trace_capture(std::string_view fmt, const Args&... args) {
  auto& t = capture_trace();
  if (t.take_slot()) t.write_line(format_braces(fmt, args...));
}

}  // namespace tov::voice
