/*
 * Checks one capture's Markdown document and turns it into a CaptureRecord: owned keys come from
 * the front matter between the first two "---" lines, "## Raw transcript" and "## Final
 * transcript" supply four-space-indented text, and a "## Streaming commits" section marks a
 * capture still being recorded. validate_capture_document returns an error for any broken rule, an
 * empty optional for a valid document of a capture still recording, and a record otherwise;
 * audio_present affects only audio_available. The sort helpers order records by started_at and
 * then id, compared as bytes.
 */
#include "voice/history/history_catalog_validation.h"

#include <algorithm>
#include <array>

#include "base/lines.h"
#include "base/text.h"
#include "voice/history/history_codec.h"
#include "base/sha256.h"

namespace tov::voice {

namespace {

using Lines = std::vector<std::string_view>;

// Split at every LF with all trailing CRs removed; a final LF leaves a last empty line.
Lines validator_lines(std::string_view text) {
  return cut_lines(text, LineRules{FinalLf::Separates, LineCr::AllTrailing});
}

struct Invalid {};

// Index of the heading line; nullopt when absent; Invalid when repeated.
std::optional<size_t> find_heading(const Lines& lines, std::string_view heading, bool& invalid) {
  std::optional<size_t> found;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != heading) continue;
    if (found) {
      invalid = true;
      return std::nullopt;
    }
    found = i;
  }
  return found;
}

// The section runs to the next line starting with "## " or to the end: heading at 5 and "## X" at
// 9 gives end 9.
size_t section_end(const Lines& lines, size_t heading) {
  size_t end = heading + 1;
  while (end < lines.size() && !lines[end].starts_with("## ")) ++end;
  return end;
}

// The transcript-section rule; false when invalid.
bool read_transcript(const Lines& lines, std::string_view heading, std::optional<std::string>& out) {
  bool invalid = false;
  auto at = find_heading(lines, heading, invalid);
  if (invalid) return false;
  if (!at) return true;
  const size_t end = section_end(lines, *at);
  if (*at + 1 >= end || !lines[*at + 1].empty()) return false;
  if (*at + 2 >= end) return false;
  std::string text;
  bool any = false, after_empty = false;
  for (size_t i = *at + 2; i < end; ++i) {
    std::string_view line = lines[i];
    if (line.empty()) {
      after_empty = true;
      continue;
    }
    if (line.size() <= 3 || after_empty || !line.starts_with("    ")) return false;
    if (any) text += '\n';
    text += line.substr(4);
    any = true;
  }
  if (!any || text.empty()) return false;
  out = std::move(text);
  return true;
}

// The streaming-section rule; false when invalid.
bool read_streaming(const Lines& lines, bool& present) {
  bool invalid = false;
  auto at = find_heading(lines, "## Streaming commits", invalid);
  if (invalid) return false;
  if (!at) return true;
  const size_t end = section_end(lines, *at);
  if (*at + 1 >= end || !lines[*at + 1].empty()) return false;
  present = true;
  uint64_t sequence = 0;
  bool after_empty = false;
  for (size_t i = *at + 2; i < end; ++i) {
    std::string_view line = lines[i];
    if (line.empty()) {
      after_empty = true;
      continue;
    }
    // Every commit line must be terminated: the last line of the split is
    // the one after the final LF, or an unterminated one.
    if (after_empty || i + 1 == lines.size()) return false;
    if (line.size() < 4 || !line.starts_with("    ")) return false;
    auto record = parse_exact_streaming_record(line.substr(4));
    if (!record || record->sequence != sequence + 1 || record->sha256 != sha256_hex(record->text)) return false;
    sequence = record->sequence;
  }
  return true;
}

// The text must equal std::to_string of its value, so a form such as "007" fails, as does any
// value above kMaxDurationMs.
std::optional<uint64_t> canonical_duration(std::string_view value) {
  auto parsed = parse_unsigned_decimal(value);
  if (!parsed) return std::nullopt;
  uint64_t v = *parsed;
  if (v > kMaxDurationMs || std::to_string(v) != value) return std::nullopt;
  return v;
}

// Callers must keep from + count within s; is_utc_timestamp checks the length first.
bool digits_at(std::string_view s, size_t from, size_t count, unsigned& out) {
  out = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// Indices into kOwnedCaptureKeys, so this order must match that array, with kKeyCount its length.
enum Key { kType, kTitle, kStartedAt, kFinishedAt, kDurationMs, kMode, kLanguage, kProvider, kModel, kOutcome,
           kFailureKind, kAudio, kKeyCount };

// -1 for keys the document may carry but this code does not own; their lines are skipped.
int owned_key_index(std::string_view key) {
  for (int i = 0; i < kKeyCount; ++i)
    if (kOwnedCaptureKeys[i] == key) return i;
  return -1;
}

}  // namespace

// Accepts YYYY-MM-DDTHH:MM:SS, an optional fraction of at least one digit, then Z; second may be
// 60, and February has 29 days in years divisible by 4 but not 100, or by 400.
bool is_utc_timestamp(std::string_view t) {
  if (t.size() < 20 || t.back() != 'Z') return false;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return false;
  unsigned year, month, day, hour, minute, second;
  if (!digits_at(t, 0, 4, year) || !digits_at(t, 5, 2, month) || !digits_at(t, 8, 2, day) ||
      !digits_at(t, 11, 2, hour) || !digits_at(t, 14, 2, minute) || !digits_at(t, 17, 2, second))
    return false;
  if (month < 1 || month > 12) return false;
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const unsigned days = month == 2 && leap ? 29 : kDays[month - 1];
  if (day < 1 || day > days || hour > 23 || minute > 59 || second > 60) return false;
  if (t.size() == 20) return true;
  if (t.size() < 22 || t[19] != '.') return false;
  for (size_t i = 20; i + 1 < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

bool is_allowed_terminal_pair(CaptureOutcome outcome, FailureKind kind) {
  // A capture still recording cannot carry a failure kind.
  if (outcome == CaptureOutcome::Recording) return kind == FailureKind::None;
  return is_allowed_outcome_pair(outcome, kind);
}

HistoryResult<std::optional<CaptureRecord>> validate_capture_document(std::string_view id, std::string_view bytes,
                                                                      bool audio_present) {
  const auto invalid = std::unexpected(HistoryError::invalid());
  if (!is_valid_utf8(bytes)) return invalid;
  const Lines lines = validator_lines(bytes);

  // Front matter.
  if (lines.size() < 2 || lines[0] != "---") return invalid;
  size_t close = 1;
  while (close < lines.size() && lines[close] != "---") ++close;
  if (close == lines.size()) return invalid;
  std::array<std::optional<std::string_view>, kKeyCount> values;
  bool after_owned = false;
  // A line starting with white space continues the previous one: after an owned key a non-blank
  // continuation is invalid, so owned values stay on one line, while unowned lines reset
  // after_owned and may continue freely.
  for (size_t i = 1; i < close; ++i) {
    std::string_view line = lines[i];
    if (begins_with_white_space(line)) {
      if (after_owned && !trim_white_space(line).empty()) return invalid;
      continue;
    }
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      after_owned = false;
      continue;
    }
    int key = owned_key_index(line.substr(0, colon));
    if (key < 0) {
      after_owned = false;
      continue;
    }
    // An owned key given twice makes the document invalid.
    if (values[key]) return invalid;
    values[key] = trim_white_space(line.substr(colon + 1));
    after_owned = true;
  }

  // An absent key gives nullopt; a present one is decoded as a JSON string.
  auto json_value = [&](int key) -> std::optional<std::string> {
    if (!values[key]) return std::nullopt;
    return decode_json_string(*values[key]);
  };

  CaptureRecord record;
  record.id = std::string(id);
  // type is compared as raw text, title only after JSON decoding.
  if (values[kType] != std::optional<std::string_view>("VoiceCapture")) return invalid;
  if (json_value(kTitle) != std::optional<std::string>("Voice capture")) return invalid;
  auto started = json_value(kStartedAt);
  if (!started || !is_utc_timestamp(*started)) return invalid;
  record.started_at = std::move(*started);
  std::optional<std::string> finished;
  if (values[kFinishedAt]) {
    finished = json_value(kFinishedAt);
    if (!finished || !is_utc_timestamp(*finished)) return invalid;
  }
  std::optional<uint64_t> duration;
  if (values[kDurationMs]) {
    duration = canonical_duration(*values[kDurationMs]);
    if (!duration) return invalid;
  }
  if (!values[kMode]) return invalid;
  auto mode = parse_capture_mode(*values[kMode]);
  if (!mode) return invalid;
  // mode, outcome and failure_kind keep their raw text once parsing shows it is valid.
  record.mode = std::string(*values[kMode]);
  auto language = json_value(kLanguage);
  // The language must be a concrete code; "auto" is refused.
  if (!language || language->empty() || *language == "auto") return invalid;
  record.language = std::move(*language);
  auto provider = json_value(kProvider);
  if (!provider || provider->empty()) return invalid;
  record.provider = std::move(*provider);
  auto model = json_value(kModel);
  if (!model || model->empty()) return invalid;
  record.model = std::move(*model);
  if (!values[kOutcome]) return invalid;
  auto outcome = parse_capture_outcome(*values[kOutcome]);
  if (!outcome) return invalid;
  record.outcome = std::string(*values[kOutcome]);
  FailureKind kind = FailureKind::None;
  if (values[kFailureKind]) {
    auto k = parse_failure_kind(*values[kFailureKind]);
    if (!k) return invalid;
    kind = *k;
    record.failure_kind = std::string(*values[kFailureKind]);
  }
  if (!is_allowed_terminal_pair(*outcome, kind)) return invalid;
  // The audio value must equal the reference built from this document's own id.
  if (!values[kAudio] || *values[kAudio] != format_audio_reference(id)) return invalid;

  if (!read_transcript(lines, "## Raw transcript", record.raw_text)) return invalid;
  if (!read_transcript(lines, "## Final transcript", record.final_text)) return invalid;
  bool streaming = false;
  if (!read_streaming(lines, streaming)) return invalid;

  // A streaming document must be a WhileSpeaking capture still recording with no finish, duration
  // or transcript; it is valid but yields no record.
  if (streaming) {
    if (*mode != CaptureMode::WhileSpeaking || *outcome != CaptureOutcome::Recording || duration || finished ||
        record.raw_text || record.final_text)
      return invalid;
    return std::optional<CaptureRecord>{};
  }
  // A final transcript requires a raw one.
  if (record.final_text && !record.raw_text) return invalid;
  if (!record.final_text) {
    using O = CaptureOutcome;
    // Outcomes that delivered text, and Saved after an insertion or clipboard failure, need a
    // final transcript.
    const bool needs_final = *outcome == O::InsertedAndCopied || *outcome == O::Inserted || *outcome == O::Copied ||
                             (*outcome == O::Saved && (kind == FailureKind::Insertion || kind == FailureKind::Clipboard));
    if (needs_final) return invalid;
  }
  if (*outcome == CaptureOutcome::Recording) {
    // Without a streaming section a recording capture has both finished_at and duration_ms or
    // neither, and yields no record.
    if (bool(finished) != bool(duration)) return invalid;
    return std::optional<CaptureRecord>{};
  }
  if (!finished || !duration) return invalid;
  record.finished_at = std::move(*finished);
  record.duration_ms = *duration;
  // A Failed capture never reports its audio as available.
  record.audio_available = audio_present && *outcome != CaptureOutcome::Failed;
  return std::optional<CaptureRecord>(std::move(record));
}

namespace {
int compare_bytes(std::string_view a, std::string_view b) {
  // std::string_view compares through char_traits<char>, which orders as unsigned bytes.
  return a.compare(b);
}
}  // namespace

// Descending by started_at bytes, then by id bytes.
bool newer_first(const CaptureRecord& a, const CaptureRecord& b) {
  int c = compare_bytes(a.started_at, b.started_at);
  if (c != 0) return c > 0;
  return compare_bytes(a.id, b.id) > 0;
}

bool older_first(const CaptureRecord& a, const CaptureRecord& b) {
  int c = compare_bytes(a.started_at, b.started_at);
  if (c != 0) return c < 0;
  return compare_bytes(a.id, b.id) < 0;
}

void sort_newest_first(std::vector<CaptureRecord>& records) {
  // stable_sort keeps input order for records equal in both started_at and id.
  std::stable_sort(records.begin(), records.end(), newer_first);
}

void sort_oldest_first(std::vector<CaptureRecord>& records) {
  std::stable_sort(records.begin(), records.end(), older_first);
}

}  // namespace tov::voice
