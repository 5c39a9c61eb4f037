#pragma once
// The pieces of the capture document format that every reader shares: the
// capture vocabularies, JSON string values, the front-matter map view, the
// section reader and the streaming-commit line.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tov::voice {

// Codec failures are plain English texts.
template <class T>
using CodecResult = std::expected<T, std::string>;
using CodecStatus = std::expected<void, std::string>;

enum class CaptureMode { AfterRecording, WhileSpeaking };
std::string_view capture_mode_name(CaptureMode mode);
std::optional<CaptureMode> parse_capture_mode(std::string_view name);

enum class CaptureOutcome : uint8_t {
  Recording = 0,
  InsertedAndCopied = 1,
  Inserted = 2,
  Copied = 3,
  Saved = 4,
  Cancelled = 5,
  Interrupted = 6,
  Failed = 7,
};
std::string_view capture_outcome_name(CaptureOutcome outcome);
std::optional<CaptureOutcome> parse_capture_outcome(std::string_view name);

// Code 5 stands for no failure kind.
enum class FailureKind : uint8_t { Capture = 0, Transcription = 1, Insertion = 2, Clipboard = 3, Repair = 4, None = 5 };
std::optional<std::string_view> failure_kind_name(FailureKind kind);
std::optional<FailureKind> parse_failure_kind(std::string_view name);

// The terminal pairs a capture may end with ("recording" is never one).
bool is_allowed_outcome_pair(CaptureOutcome outcome, FailureKind kind);

// The twelve front-matter keys of a capture document, in check order.
inline constexpr std::string_view kOwnedCaptureKeys[12] = {
    "type", "title", "startedAt", "finishedAt", "durationMs", "mode",
    "language", "provider", "model", "outcome", "failureKind", "audio"};
bool is_owned_capture_key(std::string_view key);

// The compact JSON string literal of a text.
std::string json_string(std::string_view text);
// The text of a value that is exactly one JSON string (JSON white space around it allowed).
std::optional<std::string> decode_json_string(std::string_view value);
bool is_nonempty_json_string(const std::optional<std::string>& value);

bool is_audio_reference(std::string_view text);
std::string format_audio_reference(std::string_view id);

// ---- Front matter, map view ------------------------------------------------

using FrontmatterMap = std::map<std::string, std::string, std::less<>>;

CodecResult<FrontmatterMap> parse_capture_frontmatter(std::string_view text);
CodecStatus require_frontmatter_value(const FrontmatterMap& map, std::string_view key, std::string_view expected);
CodecStatus require_unchanged_json_field(const FrontmatterMap& map, std::string_view key, std::string_view expected);
CodecStatus forbid_frontmatter_keys(const FrontmatterMap& map, std::initializer_list<std::string_view> keys);

// ---- Sections ------------------------------------------------------------------

// The section's body text; nothing when the heading is absent.
CodecResult<std::optional<std::string>> extract_section(std::string_view text, std::string_view heading);

// ---- Streaming commits ---------------------------------------------------------

struct StreamingRecord {
  uint64_t sequence = 0;
  std::string sha256;
  std::string text;
  bool operator==(const StreamingRecord&) const = default;
};
using CommitRecord = StreamingRecord;

// {"sequence":N,"sha256":"...","text":"..."} with no spaces.
std::string streaming_record_json(const StreamingRecord& record);
// Four spaces, the compact record, LF.
std::string streaming_commit_line(const StreamingRecord& record);
// The record of one JSON object with exactly those three members (JSON white
// space around it allowed).
std::optional<StreamingRecord> parse_streaming_record(std::string_view json);
// Start-up recovery's reading of a commit line: one JSON value, the object
// with the three members in any order and others ignored, or the array
// [sequence, sha256, text]; a missing or repeated member is no record.
std::optional<CommitRecord> parse_commit_record(std::string_view json);
// The record of `json` when it is exactly the compact form.
std::optional<StreamingRecord> parse_exact_streaming_record(std::string_view json);
// sequence = previous + 1 and sha256 the digest of text.
CodecStatus check_streaming_commit(uint64_t previous_sequence, const StreamingRecord& record);
StreamingRecord make_streaming_record(uint64_t sequence, std::string text);

}  // namespace tov::voice
