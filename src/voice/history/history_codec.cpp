/*
 * Edits capture documents as text. The text is split into lines that keep their CRs, the front
 * matter and transcript sections are changed line by line, and the lines are joined again with the
 * input's final-LF choice. Sealing checks a recording document against its identity and the
 * streaming commits, then writes finishedAt, durationMs and the transcript sections while the
 * outcome stays "recording". write_terminal_outcome later accepts only such a sealed document and
 * sets outcome and failureKind. The file-level functions read a document, run one of these text
 * steps and hand the bytes they read, with the new text, to replace_history_document.
 */
#include "voice/history/history_codec.h"

#include "base/format.h"
#include "base/lines.h"
#include "base/text.h"
#include "voice/history/history_io.h"

namespace tov::voice {

// ---- Line model ------------------------------------------------------------

SplitLines split_lines(std::string_view text) {
  SplitLines out;
  // Set when any CR LF pair appears anywhere, so a single CR LF line makes every line written
  // later carry a CR too.
  out.crlf = text.find("\r\n") != std::string_view::npos;
  for (std::string_view line : cut_lines(text)) out.lines.emplace_back(line);
  // A page always has a line, even an empty one.
  if (out.lines.empty()) out.lines.emplace_back();
  return out;
}

std::string join_lines(const std::vector<std::string>& lines, bool final_newline) {
  std::string out;
  // One LF between each pair of lines plus one final LF is at most lines.size() + 1 bytes beyond
  // the line text. CRs stay inside the lines, so ["a\r", "b\r"] with a final newline joins back to
  // "a\r\nb\r\n".
  size_t size = lines.size() + 1;
  for (const auto& l : lines) size += l.size();
  out.reserve(size);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  if (final_newline) out += '\n';
  return out;
}

std::vector<std::string> indent_lines(std::string_view text, bool crlf) {
  std::vector<std::string> out;
  // With crlf each piece gets a CR so it joins as CR LF. A body "a\nb" gives "    a" and "    b",
  // and an empty piece gives four spaces, which extract_section reads back as an empty body line
  // instead of skipping it.
  for (std::string_view piece : cut_lines(text, LineRules{FinalLf::Separates, LineCr::Keep})) {
    std::string line = "    ";
    line += piece;
    if (crlf) line += '\r';
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> unindent_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  // Lines shorter than four bytes become empty; the first four bytes are dropped whatever they
  // hold.
  for (const auto& l : lines) out.push_back(l.size() >= 4 ? l.substr(4) : std::string());
  return out;
}

std::string_view strip_trailing_cr(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool begins_with_white_space(std::string_view line) {
  if (line.empty()) return false;
  // Decode only a well-formed first character.
  size_t len = 1;
  unsigned char c = static_cast<unsigned char>(line[0]);
  // The lead byte sets the length: 0xF0 and above is four bytes, 0xE0 three, 0xC0 two, anything
  // lower one. A sequence cut short, such as a lone 0xE2 ending the line, fails the size check and
  // counts as not white space.
  if (c >= 0xF0) len = 4;
  else if (c >= 0xE0) len = 3;
  else if (c >= 0xC0) len = 2;
  if (len > line.size() || !is_valid_utf8(line.substr(0, len))) return false;
  size_t i = 0;
  return is_unicode_whitespace(utf8_next(line, i));
}

std::string_view trim_white_space(std::string_view text) {
  // Valid text goes to the library trim; only text holding an invalid byte takes the path below.
  if (is_valid_utf8(text)) return trim_unicode_whitespace(text);
  // Invalid bytes are never white space: trim what decodes at either end.
  while (begins_with_white_space(text)) {
    size_t i = 0;
    utf8_next(text, i);
    text.remove_prefix(i);
  }
  for (;;) {
    bool cut = false;
    // From the end, a one-, two- and three-byte tail is tried, shortest first. A tail is cut only
    // when it is valid, starts with white space and decodes as exactly one character filling it (i
    // == len). For example, "\xFFa  " loses one space per round and ends as "\xFFa".
    for (size_t len = 1; len <= 3 && len <= text.size(); ++len) {
      std::string_view tail = text.substr(text.size() - len);
      if (is_valid_utf8(tail) && begins_with_white_space(tail)) {
        size_t i = 0;
        utf8_next(tail, i);
        if (i == len) {
          text.remove_suffix(len);
          cut = true;
          break;
        }
      }
    }
    if (!cut) return text;
  }
}

bool ends_with_lf(std::string_view text) { return !text.empty() && text.back() == '\n'; }

}  // namespace tov::voice

// ---- Front matter, line view -------------------------------------------------

namespace tov::voice {

namespace {

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// A key line starts with no white space and has the key immediately followed by a colon: for key
// "mode", "mode: x" matches, but "modes: x", " mode: x" and "mode" do not.
bool is_key_line(std::string_view line, std::string_view key) {
  if (begins_with_white_space(line)) return false;
  line = strip_trailing_cr(line);
  return line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':';
}

// Every matching index in [first, second) is collected, so callers can tell absent, single and
// duplicate keys apart.
std::vector<size_t> key_lines(const std::vector<std::string>& lines, std::pair<size_t, size_t> bounds,
                              std::string_view key) {
  std::vector<size_t> out;
  for (size_t i = bounds.first; i < bounds.second; ++i)
    if (is_key_line(lines[i], key)) out.push_back(i);
  return out;
}

std::string with_cr(std::string line, bool crlf) {
  if (crlf) line += '\r';
  return line;
}

// Any line beginning "## " ends a section, even a bare "## ". "### x" does not, so deeper headings
// stay inside a body.
bool is_section_end(std::string_view line) {
  line = strip_trailing_cr(line);
  return line.size() > 2 && line.starts_with("## ");
}

}  // namespace

CodecResult<std::pair<size_t, size_t>> find_frontmatter_bounds(const std::vector<std::string>& lines) {
  // The first line must be "---" (trailing CRs ignored). The range starts at 1 and ends at the
  // closing "---", so an empty front matter gives {1, 1}.
  if (lines.empty() || strip_trailing_cr(lines[0]) != "---") return failure("frontmatter is absent");
  for (size_t i = 1; i < lines.size(); ++i)
    if (strip_trailing_cr(lines[i]) == "---") return std::pair<size_t, size_t>{1, i};
  return failure("frontmatter does not close");
}

CodecResult<std::optional<std::string>> frontmatter_scalar(const std::vector<std::string>& lines,
                                                           std::string_view key) {
  auto bounds = find_frontmatter_bounds(lines);
  if (!bounds) return std::unexpected(bounds.error());
  auto found = key_lines(lines, *bounds, key);
  if (found.empty()) return std::optional<std::string>{};
  if (found.size() > 1) return failure(format_braces("duplicate {} field", key));
  size_t at = found[0];
  // A following line inside the front matter that starts with white space would continue the
  // value, so the key is refused as a non-scalar. The value is the text after the colon, trimmed
  // but still in stored form: "model:  \"x\"\r" gives "\"x\"" with its quotes.
  if (at + 1 < bounds->second && begins_with_white_space(lines[at + 1]))
    return failure(format_braces("{} is not a scalar", key));
  std::string_view line = strip_trailing_cr(lines[at]);
  return std::optional<std::string>(std::string(trim_white_space(line.substr(key.size() + 1))));
}

CodecStatus check_frontmatter_scalars(const std::vector<std::string>& lines) {
  // Each owned key goes through frontmatter_scalar, so absent or unclosed front matter, a
  // duplicate or a multi-line owned key fails, while an absent key passes.
  for (auto key : kOwnedCaptureKeys)
    if (auto r = frontmatter_scalar(lines, key); !r) return std::unexpected(r.error());
  return {};
}

CodecStatus set_frontmatter_field(std::vector<std::string>& lines, std::string_view key,
                                  const std::optional<std::string>& value, bool crlf) {
  auto bounds = find_frontmatter_bounds(lines);
  if (!bounds) return std::unexpected(bounds.error());
  auto found = key_lines(lines, *bounds, key);
  if (found.size() > 1) return failure(format_braces("duplicate {} field", key));
  std::optional<std::string> line;
  // The new line gets a CR with crlf so it matches the other lines of a CR LF document.
  if (value) line = with_cr(std::string(key) + ": " + *value, crlf);
  if (found.empty()) {
    // An absent key is added just before the closing "---"; removing an absent key changes
    // nothing.
    if (line) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(bounds->second), *line);
    return {};
  }
  size_t start = found[0];
  // The old line is removed together with its continuation lines, those starting with an ASCII
  // space or tab, and the new line, if any, takes its place.
  size_t end = start + 1;
  while (end < bounds->second && !lines[end].empty() && (lines[end][0] == ' ' || lines[end][0] == '\t')) ++end;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(start), lines.begin() + static_cast<std::ptrdiff_t>(end));
  if (line) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(start), *line);
  return {};
}

// ---- Sections ------------------------------------------------------------------

CodecStatus write_document_section(std::vector<std::string>& lines, std::string_view heading,
                                   const std::optional<std::string>& body, bool crlf) {
  // The whole document is searched, not only the part after the front matter. found keeps
  // lines.size() as the not-found mark, and a second exact heading line (CRs ignored) is refused.
  size_t found = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (strip_trailing_cr(lines[i]) != heading) continue;
    if (found != lines.size()) return failure(format_braces("duplicate {} section", heading));
    found = i;
  }
  std::vector<std::string> fresh;
  // A body becomes heading, blank line, indented body lines and a closing blank line: "a\nb" gives
  // "## Raw transcript", "", "    a", "    b", "". Without a body fresh stays empty, so the
  // replacement below deletes the section.
  if (body) {
    fresh.push_back(with_cr(std::string(heading), crlf));
    fresh.push_back(with_cr("", crlf));
    for (auto& l : indent_lines(*body, crlf)) fresh.push_back(std::move(l));
    fresh.push_back(with_cr("", crlf));
  }
  if (found != lines.size()) {
    // The old section runs to the next line starting "## " or to the end of the document, so every
    // line in between is replaced, indented or not.
    size_t end = found + 1;
    while (end < lines.size() && !is_section_end(lines[end])) ++end;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(found), lines.begin() + static_cast<std::ptrdiff_t>(end));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(found), fresh.begin(), fresh.end());
    return {};
  }
  if (!body) return {};
  // A blank line separates the new heading from a last line that holds text; removing an absent
  // section has already returned above.
  if (!lines.empty() && !strip_trailing_cr(lines.back()).empty()) lines.push_back(with_cr("", crlf));
  lines.insert(lines.end(), fresh.begin(), fresh.end());
  return {};
}

// ---- Capture documents ---------------------------------------------------------

std::string capture_creation_text(const CaptureIdentity& identity) {
  // The created text is LF-only. The five free-text values are JSON-quoted, while mode, outcome
  // and audio are bare words that require_frontmatter_value compares byte for byte. finishedAt,
  // durationMs and failureKind are left out, as seal_capture_document requires.
  std::string text = "---\ntype: VoiceCapture\ntitle: ";
  text += json_string("Voice capture");
  text += "\nstartedAt: " + json_string(identity.started_at);
  text += "\nmode: ";
  text += capture_mode_name(identity.mode);
  text += "\nlanguage: " + json_string(identity.language);
  text += "\nprovider: " + json_string(identity.provider);
  text += "\nmodel: " + json_string(identity.model);
  text += "\noutcome: recording\naudio: " + format_audio_reference(identity.id);
  text += "\n---\n\n# Voice capture\n";
  // A while-speaking capture ends with the open commits heading and a blank line, ready for
  // streaming_commit_line to append indented records.
  if (identity.mode == CaptureMode::WhileSpeaking) text += "\n## Streaming commits\n\n";
  return text;
}

CodecResult<std::string> seal_capture_document(std::string_view text, const CaptureIdentity& identity,
                                               const SealFacts& facts, const std::vector<StreamingRecord>& commits) {
  if (!is_valid_utf8(text)) return failure("the capture document is not UTF-8");
  auto map = parse_capture_frontmatter(text);
  if (!map) return std::unexpected(map.error());
  const std::string audio = format_audio_reference(identity.id);
  // Every check in the list is evaluated before the loop, and the first failing one in list order
  // is reported. Forbidding finishedAt and durationMs refuses a document that is already sealed.
  for (auto check : {
           require_frontmatter_value(*map, "type", "VoiceCapture"),
           require_unchanged_json_field(*map, "title", "Voice capture"),
           require_unchanged_json_field(*map, "startedAt", identity.started_at),
           require_frontmatter_value(*map, "mode", capture_mode_name(identity.mode)),
           require_unchanged_json_field(*map, "language", identity.language),
           require_unchanged_json_field(*map, "provider", identity.provider),
           require_unchanged_json_field(*map, "model", identity.model),
           require_frontmatter_value(*map, "outcome", "recording"),
           require_frontmatter_value(*map, "audio", audio),
           forbid_frontmatter_keys(*map, {"failureKind", "finishedAt", "durationMs"}),
       }) {
    if (!check) return std::unexpected(check.error());
  }
  // Both transcript sections must be absent. A present section with text is refused here; an empty
  // one already fails inside extract_section.
  for (std::string_view heading : {"## Raw transcript", "## Final transcript"}) {
    auto section = extract_section(text, heading);
    if (!section) return std::unexpected(section.error());
    if (*section) return failure("a live capture already contains terminal transcript text");
  }
  // Commit i must carry sequence i + 1 and the SHA-256 of its own text, so sequences run 1, 2, 3
  // with no gap.
  for (size_t i = 0; i < commits.size(); ++i)
    if (auto r = check_streaming_commit(i, commits[i]); !r) return std::unexpected(r.error());

  std::optional<std::string> raw;
  // After-recording raw text comes only from facts. While-speaking raw text is the commits joined
  // in order, and a given facts.raw_transcript must equal it exactly: commits "Hel" and "lo" allow
  // "Hello" but not "Hello!". Without commit text there is no raw section.
  if (identity.mode == CaptureMode::AfterRecording) {
    if (!commits.empty()) return failure("after-recording cannot carry streaming commits");
    raw = facts.raw_transcript;
    if (raw && raw->empty()) return failure("an available transcript is not empty");
  } else {
    std::string joined;
    for (const auto& c : commits) joined += c.text;
    if (facts.raw_transcript && *facts.raw_transcript != joined)
      return failure("the terminal raw text revises the durable streaming prefix");
    if (!joined.empty()) raw = std::move(joined);
  }
  // The three conditions share one message: finishedAt must be set, and a final transcript must be
  // non-empty and have raw text beside it.
  if (facts.finished_at.empty() || (facts.final_transcript && facts.final_transcript->empty()) ||
      (facts.final_transcript && !raw))
    return failure("a final transcript requires non-empty raw text");

  auto split = split_lines(text);
  // The line view is checked as well, so the edits below cannot meet a duplicate or multi-line
  // owned key.
  if (auto r = check_frontmatter_scalars(split.lines); !r) return std::unexpected(r.error());
  const bool crlf = split.crlf;
  // Entries match kOwnedCaptureKeys by position, so reordering either list writes values under the
  // wrong keys. The nullopt entry removes its key, and outcome stays "recording" until
  // write_terminal_outcome.
  const std::optional<std::string> values[12] = {
      "VoiceCapture",
      json_string("Voice capture"),
      json_string(identity.started_at),
      json_string(facts.finished_at),
      std::to_string(facts.duration_ms),
      std::string(capture_mode_name(identity.mode)),
      json_string(identity.language),
      json_string(identity.provider),
      json_string(identity.model),
      "recording",
      std::nullopt,
      audio,
  };
  for (size_t i = 0; i < 12; ++i)
    if (auto r = set_frontmatter_field(split.lines, kOwnedCaptureKeys[i], values[i], crlf); !r)
      return std::unexpected(r.error());
  // The streaming commits section is removed; its joined text is written as the raw transcript.
  if (auto r = write_document_section(split.lines, "## Streaming commits", std::nullopt, crlf); !r)
    return std::unexpected(r.error());
  if (auto r = write_document_section(split.lines, "## Raw transcript", raw, crlf); !r)
    return std::unexpected(r.error());
  if (auto r = write_document_section(split.lines, "## Final transcript", facts.final_transcript, crlf); !r)
    return std::unexpected(r.error());
  // The result ends with LF exactly when the input did.
  return join_lines(split.lines, ends_with_lf(text));
}

namespace {
// Accepts an optional '+' followed only by ASCII digits, leading zeros allowed, up to UINT64_MAX.
// At the last digit of "18446744073709551615", v is 1844674407370955161, equal to (UINT64_MAX - 5)
// / 10, so it passes; a final 6 meets a limit of 1844674407370955160 and fails.
bool is_u64_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

// Delivered outcomes always need a final transcript; saved needs one only with an insertion or
// clipboard failure, not a transcription failure.
bool needs_final_transcript(CaptureOutcome outcome, FailureKind kind) {
  using O = CaptureOutcome;
  switch (outcome) {
    case O::InsertedAndCopied:
    case O::Inserted:
    case O::Copied: return true;
    case O::Saved: return kind == FailureKind::Insertion || kind == FailureKind::Clipboard;
    default: return false;
  }
}
}  // namespace

// Checks the sealed but unfinished phase: outcome still "recording", no failureKind, a non-empty
// finishedAt (not decoded here) and a decimal durationMs.
CodecStatus check_sealable_capture(std::string_view text, CaptureOutcome outcome, FailureKind kind) {
  if (!is_valid_utf8(text)) return failure("the capture document is not UTF-8");
  auto map = parse_capture_frontmatter(text);
  if (!map) return std::unexpected(map.error());
  if (auto r = require_frontmatter_value(*map, "type", "VoiceCapture"); !r) return r;
  if (auto r = require_frontmatter_value(*map, "outcome", "recording"); !r) return r;
  if (auto r = forbid_frontmatter_keys(*map, {"failureKind"}); !r) return r;
  auto finished = map->find("finishedAt");
  if (finished == map->end() || finished->second.empty()) return failure("finishedAt is absent");
  auto duration = map->find("durationMs");
  if (duration == map->end()) return failure("durationMs is absent");
  if (!is_u64_decimal(duration->second)) return failure("durationMs is invalid");
  auto raw = extract_section(text, "## Raw transcript");
  if (!raw) return std::unexpected(raw.error());
  auto final_text = extract_section(text, "## Final transcript");
  if (!final_text) return std::unexpected(final_text.error());
  // A final transcript without raw text is refused for every outcome; the delivery rule then
  // depends on the pair.
  if (*final_text && !*raw) return failure("a final transcript requires durable raw text");
  if (needs_final_transcript(outcome, kind) && !*final_text)
    return failure("delivery requires a durable final transcript");
  return {};
}

CodecResult<std::string> write_terminal_outcome(std::string_view text, CaptureOutcome outcome, FailureKind kind) {
  if (!is_allowed_outcome_pair(outcome, kind))
    return failure("the outcome and failure kind are not an allowed terminal pair");
  if (auto r = check_sealable_capture(text, outcome, kind); !r) return std::unexpected(r.error());
  if (!is_valid_utf8(text)) return failure("the capture document is not UTF-8");
  auto split = split_lines(text);
  if (auto r = check_frontmatter_scalars(split.lines); !r) return std::unexpected(r.error());
  // The line view reads the fields again: outcome must be exactly "recording", finishedAt must
  // decode to a non-empty JSON string and audio must be a well-formed audio reference.
  auto current = frontmatter_scalar(split.lines, "outcome");
  auto finished = frontmatter_scalar(split.lines, "finishedAt");
  auto audio = frontmatter_scalar(split.lines, "audio");
  if (!current || !finished || !audio || *current != std::optional<std::string>("recording") ||
      !is_nonempty_json_string(*finished) || !*audio || !is_audio_reference(**audio))
    return failure("delivery requires a persisted recording document");
  if (auto r = set_frontmatter_field(split.lines, "outcome", std::string(capture_outcome_name(outcome)), split.crlf);
      !r)
    return std::unexpected(r.error());
  // A kind with no name removes any failureKind line instead of writing one.
  std::optional<std::string> kind_name;
  if (auto name = failure_kind_name(kind)) kind_name = std::string(*name);
  if (auto r = set_frontmatter_field(split.lines, "failureKind", kind_name, split.crlf); !r)
    return std::unexpected(r.error());
  return join_lines(split.lines, ends_with_lf(text));
}

// ---- File level ------------------------------------------------------------------

namespace {
// An Io error carries only the IoError, a Codec error only the message.
CaptureFileError io_failure(IoError e) { return CaptureFileError{CaptureFileError::Kind::Io, std::move(e), {}}; }
CaptureFileError codec_failure(std::string text) {
  return CaptureFileError{CaptureFileError::Kind::Codec, {}, std::move(text)};
}
}  // namespace

CaptureFileStatus seal_capture_file(const std::filesystem::path& document, const CaptureIdentity& identity,
                                    const SealFacts& facts, const std::vector<StreamingRecord>& commits) {
  auto current = read_history_document(document);
  if (!current) return std::unexpected(io_failure(current.error()));
  auto sealed = seal_capture_document(current->bytes, identity, facts, commits);
  if (!sealed) return std::unexpected(codec_failure(sealed.error()));
  // The bytes read at the start are passed along with the sealed text.
  if (auto r = replace_history_document(document, current->bytes, *sealed); !r)
    return std::unexpected(io_failure(r.error()));
  return {};
}

CaptureFileStatus record_capture_outcome(const std::filesystem::path& document, CaptureOutcome outcome,
                                         FailureKind kind) {
  // The pair is checked before reading, so a refused pair reports RefusedPair with neither an
  // IoError nor text; write_terminal_outcome checks it again.
  if (!is_allowed_outcome_pair(outcome, kind))
    return std::unexpected(CaptureFileError{CaptureFileError::Kind::RefusedPair, {}, {}});
  auto current = read_history_document(document);
  if (!current) return std::unexpected(io_failure(current.error()));
  auto finished = write_terminal_outcome(current->bytes, outcome, kind);
  if (!finished) return std::unexpected(codec_failure(finished.error()));
  if (auto r = replace_history_document(document, current->bytes, *finished); !r)
    return std::unexpected(io_failure(r.error()));
  return {};
}

}  // namespace tov::voice
