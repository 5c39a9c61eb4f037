/*
 * Builds the fixtures the history benchmarks time and the raw floor they are measured against.
 * make_history lays down a fresh history of finished captures, each a document from
 * finished_document and one shared WAV body, and raw_read_all then reads those same files back
 * without parsing. best_seconds keeps the fastest of several timed runs of a callable on a steady
 * clock. raw_read_all lists the voice-captures folder, so make_history has to fill it first.
 */
#pragma once
// Shared by the history benchmarks: timing, raw reads, and a history of
// finished captures made on disk.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_folder.h"
#include "voice/history/history_codec.h"
#include "voice/history/history_io.h"

namespace bench {

namespace fs = std::filesystem;
using namespace tov::voice;

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

template <class F>
inline double best_seconds(int runs, F&& f) {
  // Starts far above any real time so the first run always replaces it; with zero runs this value
  // is returned unchanged.
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

inline std::string read_raw(const fs::path& path, size_t limit = SIZE_MAX) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[65536];
  ssize_t n;
  // Each read asks only for what is left under limit, so a limit of 44 stops after the WAV header;
  // a file that will not open gives an empty string.
  while (out.size() < limit && (n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()))) > 0)
    out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

inline std::string finished_document(const std::string& id, int i, size_t words = 0) {
  std::string said = "hello there, this is a capture " + id;
  for (size_t w = 0; w < words; ++w) said += " word";
  char started[32];
  // The started time comes from i: for i of 61 this gives 10:01:01.061, and the times repeat every
  // 3,600 captures.
  std::snprintf(started, sizeof started, "2024-05-01T10:%02d:%02d.%03dZ", (i / 60) % 60, i % 60, i % 1000);
  CaptureIdentity ident{id, started, "en", "local", "m", CaptureMode::AfterRecording};
  auto sealed = seal_capture_document(capture_creation_text(ident), ident,
                                      SealFacts{"2024-05-01T11:00:00.000Z", said, said + ".", 1500},
                                      {});
  // The sealed document then gets the Inserted terminal outcome with no failure kind.
  return *write_terminal_outcome(*sealed, CaptureOutcome::Inserted, FailureKind::None);
}

// A history with `count` finished captures, each with a small sealed WAV.
inline void make_history(const HistoryLayout& layout, int count) {
  fs::remove_all(layout.history);
  (void)ensure_history_layout(layout.history);
  // Every capture gets the same 1,644 bytes: the 44-byte header followed by 1,600 bytes of 0x01.
  auto header = wav_header(800);
  std::string wav(reinterpret_cast<const char*>(header.data()), 44);
  wav.append(1600, '\x01');
  for (int i = 0; i < count; ++i) {
    std::string id = "capture-" + std::to_string(i);
    FILE* f = std::fopen(capture_document_path(layout.history, id).c_str(), "wb");
    std::string text = finished_document(id, i);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    f = std::fopen(capture_asset_path(layout.history, id).c_str(), "wb");
    std::fwrite(wav.data(), 1, wav.size(), f);
    std::fclose(f);
  }
}

// Opens and reads every document and the header of every WAV.
inline size_t raw_read_all(const HistoryLayout& layout) {
  size_t total = 0;
  for (const auto& entry : fs::directory_iterator(layout.history / "voice-captures")) {
    std::string name = entry.path().filename().string();
    total += read_raw(entry.path()).size();
    // Dropping the last three characters of the listed name gives the id that capture_asset_path
    // expects, and only the WAV's first 44 bytes are read.
    total += read_raw(capture_asset_path(layout.history, name.substr(0, name.size() - 3)), 44).size();
  }
  return total;
}

}  // namespace bench
