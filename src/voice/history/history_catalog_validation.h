#pragma once
// The one strict gate for finished captures: a capture document is a finished
// capture (a record), a capture still being recorded (no record), or invalid.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voice/history/history_codec_validation.h"
#include "voice/history/history_io.h"

namespace tov::voice {

struct CaptureRecord {
  std::string id;
  std::string started_at;
  std::string finished_at;
  uint64_t duration_ms = 0;
  std::string mode;
  std::string language;
  std::string provider;
  std::string model;
  std::string outcome;
  std::optional<std::string> failure_kind;
  std::optional<std::string> raw_text;
  std::optional<std::string> final_text;
  bool audio_available = false;
  bool operator==(const CaptureRecord&) const = default;
};

inline constexpr uint64_t kMaxDurationMs = 600000;

// Pure: no input or output. `audio_present` is the caller's finding that the
// capture's WAV file exists and is sealed.
HistoryResult<std::optional<CaptureRecord>> validate_capture_document(std::string_view id, std::string_view bytes,
                                                                      bool audio_present);

bool is_utc_timestamp(std::string_view text);
// The pair table of finished and live documents ("recording" goes with no kind only).
bool is_allowed_terminal_pair(CaptureOutcome outcome, FailureKind kind);

// startedAt text, then id, both compared as unsigned bytes.
bool newer_first(const CaptureRecord& a, const CaptureRecord& b);
bool older_first(const CaptureRecord& a, const CaptureRecord& b);
void sort_newest_first(std::vector<CaptureRecord>& records);
void sort_oldest_first(std::vector<CaptureRecord>& records);

}  // namespace tov::voice
