#pragma once
// Capture documents: the line model shared by every Voice page, the front
// matter, sections, sealing and terminal outcomes. Text in, text out; the
// file-level steps go through replace_history_document.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "voice/history/history_codec_validation.h"

namespace tov::voice {

// ---- Line model ------------------------------------------------------------

struct SplitLines {
  std::vector<std::string> lines;
  bool crlf = false;  // the text holds a CR LF pair somewhere
};

// Cuts at every LF; a CR before the LF stays on its line; the empty piece
// after a final LF is not a line (an empty text is one empty line).
SplitLines split_lines(std::string_view text);
// Joins with LF and adds one final LF when asked.
std::string join_lines(const std::vector<std::string>& lines, bool final_newline);
// One line per piece of `text` cut at LF: four spaces, the piece, and a CR with crlf.
std::vector<std::string> indent_lines(std::string_view text, bool crlf);
// The lines without their first four bytes (callers pass indented lines).
std::vector<std::string> unindent_lines(const std::vector<std::string>& lines);

// The line without all of its trailing CRs.
std::string_view strip_trailing_cr(std::string_view line);
// True when the first character is Unicode white space (invalid UTF-8 is not).
bool begins_with_white_space(std::string_view line);
// Unicode white space removed at both ends.
std::string_view trim_white_space(std::string_view text);
bool ends_with_lf(std::string_view text);

// ---- Front matter, line view (for editing) ---------------------------------

// Index range [first, second) of the key lines between the two "---" lines.
CodecResult<std::pair<size_t, size_t>> find_frontmatter_bounds(const std::vector<std::string>& lines);
// The key's trimmed value; nothing when absent.
CodecResult<std::optional<std::string>> frontmatter_scalar(const std::vector<std::string>& lines, std::string_view key);
CodecStatus check_frontmatter_scalars(const std::vector<std::string>& lines);
// Sets, replaces or (without a value) removes the key's line.
CodecStatus set_frontmatter_field(std::vector<std::string>& lines, std::string_view key,
                                  const std::optional<std::string>& value, bool crlf);

// ---- Sections ------------------------------------------------------------------

// Replaces, appends or (without a body) removes the section.
CodecStatus write_document_section(std::vector<std::string>& lines, std::string_view heading,
                                   const std::optional<std::string>& body, bool crlf);

// ---- Capture documents ---------------------------------------------------------

struct CaptureIdentity {
  std::string id;
  std::string started_at;
  std::string language;
  std::string provider;
  std::string model;
  CaptureMode mode = CaptureMode::AfterRecording;
};

struct SealFacts {
  std::string finished_at;
  std::optional<std::string> raw_transcript;
  std::optional<std::string> final_transcript;
  uint64_t duration_ms = 0;
};

// The text a capture document is created with (a while-speaking capture's
// ends with an open "## Streaming commits" section).
std::string capture_creation_text(const CaptureIdentity& identity);

CodecResult<std::string> seal_capture_document(std::string_view text, const CaptureIdentity& identity,
                                               const SealFacts& facts, const std::vector<StreamingRecord>& commits);
CodecStatus check_sealable_capture(std::string_view text, CaptureOutcome outcome, FailureKind kind);
CodecResult<std::string> write_terminal_outcome(std::string_view text, CaptureOutcome outcome, FailureKind kind);

// ---- File level ------------------------------------------------------------------

struct CaptureFileError {
  enum class Kind { Io, Codec, RefusedPair };
  Kind kind = Kind::Io;
  IoError io;        // Io
  std::string text;  // Codec
};
using CaptureFileStatus = std::expected<void, CaptureFileError>;

// Reads the document, seals it and writes it back with replace_history_document.
CaptureFileStatus seal_capture_file(const std::filesystem::path& document, const CaptureIdentity& identity,
                                    const SealFacts& facts, const std::vector<StreamingRecord>& commits);
// A refused pair is answered before anything is read.
CaptureFileStatus record_capture_outcome(const std::filesystem::path& document, CaptureOutcome outcome,
                                         FailureKind kind);

}  // namespace tov::voice
