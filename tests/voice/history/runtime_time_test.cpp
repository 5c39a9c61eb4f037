/*
 * Checks the time helpers: UTC timestamps with millisecond precision, across leap days and up to
 * the year 9999; capture ids built from a time and a counter that rises within the process; and a
 * monotonic clock. It also checks trace files, which keep 128 lines after each restart, with lines
 * written while no folder is set still counted.
 */
#include "voice/history/runtime_time.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_env.h"

namespace tov::voice {

TEST(RuntimeTime, TimestampsAndCaptureIds) {
  struct Case { WallTime t; const char* ts; } cases[] = {
      {{0, 0}, "1970-01-01T00:00:00.000Z"},
      {{951782400, 0}, "2000-02-29T00:00:00.000Z"},
      {{1709251199, 0}, "2024-02-29T23:59:59.000Z"},
      {{1709251199, 5'000'000}, "2024-02-29T23:59:59.005Z"},
      {{253402300799, 999'999'999}, "9999-12-31T23:59:59.999Z"},
  };
  for (auto& c : cases) EXPECT_EQ(utc_timestamp_at(c.t), c.ts);
  // The id is seconds, then 5,000,000 ns shown as 5 ms with no padding, then the counter.
  EXPECT_EQ(capture_id_at({1709251199, 5'000'000}, 1), "capture-1709251199-5-1");
  // 24 characters is the length of "YYYY-MM-DDTHH:MM:SS.mmmZ".
  EXPECT_EQ(utc_timestamp().size(), 24u);
}

TEST(RuntimeTime, CaptureIdsCountUpWithinTheProcess) {
  auto number = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  auto a = new_capture_id(), b = new_capture_id();
  EXPECT_EQ(number(b), number(a) + 1);
  for (char c : a) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-');
}

TEST(RuntimeTime, MonotonicNeverGoesBack) {
  uint64_t a = monotonic_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the time whose passing is read
  EXPECT_GE(monotonic_ms(), a + 5);
}

TEST(RuntimeTime, TracesStopAt128LinesUntilRestarted) {
  test::TempDir dir;
  set_trace_folder(dir.path() / "diagnostics");
  capture_trace().restart();
  for (int i = 0; i < 130; ++i) trace_capture("aborted: {} {}", "line", i);
  auto text = test::read_text(capture_trace_path().value());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 128);
  EXPECT_EQ(text.substr(0, 15), "aborted: line 0");
  EXPECT_EQ(capture_trace_path()->filename().string(), "native-capture-" + std::to_string(getpid()) + ".log");
  capture_trace().restart();
  trace_capture("opened: the recording's document exists");
  EXPECT_EQ(test::read_text(capture_trace_path().value()), "opened: the recording's document exists\n");

  // Without a folder lines are lost but still use their slots.
  delivery_trace().restart();
  // With the folder unset, 128 lines fill the cap, so the line written after the folder returns is
  // dropped and the file is empty.
  set_trace_folder(std::nullopt);
  for (int i = 0; i < 128; ++i) trace_delivery("voice-delivery freeze=begin");
  set_trace_folder(dir.path() / "diagnostics");
  trace_delivery("voice-delivery freeze=ready");
  EXPECT_EQ(test::read_text(delivery_trace_path().value()), "");
  set_trace_folder(std::nullopt);
}

}  // namespace tov::voice
