/*
 * Holds the name tables, the read-only map view of capture front matter, section reading and the
 * streaming-commit records that history_codec builds on. Enum values convert to and from names by
 * position in fixed tables. The map view keeps only owned keys with their trimmed raw values for
 * the require_ and forbid_ checks, and extract_section reads an indented body back. Commit records
 * are written as compact JSON whose sequence and SHA-256 check_streaming_commit verifies.
 */
#include "voice/history/history_codec_validation.h"

#include "base/format.h"
#include "base/json.h"
#include "base/lines.h"
#include "voice/history/history_codec.h"
#include "voice/history/history_io.h"
#include "base/sha256.h"

namespace tov::voice {

namespace {

// Each table is indexed by the enum's numeric value, so entry order must follow the enum order;
// the parse_ functions scan the same tables with exact byte comparison.
constexpr std::string_view kModeNames[] = {"after-recording", "while-speaking"};
constexpr std::string_view kOutcomeNames[] = {"recording", "inserted-and-copied", "inserted", "copied",
                                              "saved",     "cancelled",           "interrupted", "failed"};
constexpr std::string_view kFailureNames[] = {"capture", "transcription", "insertion", "clipboard", "repair"};

// A last line without LF counts; one CR right before a cutting LF goes with it.
std::vector<std::string_view> document_lines(std::string_view text) {
  return cut_lines(text, LineRules{FinalLf::EndsLine, LineCr::BeforeLf});
}

// Invalid UTF-8 is never white space, so a line holding it is never white-space only.
bool is_white_space_only(std::string_view line) { return trim_white_space(line).empty(); }

}  // namespace

std::string_view capture_mode_name(CaptureMode mode) { return kModeNames[static_cast<int>(mode)]; }

std::optional<CaptureMode> parse_capture_mode(std::string_view name) {
  for (int i = 0; i < 2; ++i)
    if (kModeNames[i] == name) return static_cast<CaptureMode>(i);
  return std::nullopt;
}

std::string_view capture_outcome_name(CaptureOutcome outcome) { return kOutcomeNames[static_cast<int>(outcome)]; }

std::optional<CaptureOutcome> parse_capture_outcome(std::string_view name) {
  for (int i = 0; i < 8; ++i)
    if (kOutcomeNames[i] == name) return static_cast<CaptureOutcome>(i);
  return std::nullopt;
}

std::optional<std::string_view> failure_kind_name(FailureKind kind) {
  int code = static_cast<int>(kind);
  // Codes 5 and above have no name, and write_terminal_outcome then writes no failureKind.
  if (code >= 5) return std::nullopt;
  return kFailureNames[code];
}

std::optional<FailureKind> parse_failure_kind(std::string_view name) {
  for (int i = 0; i < 5; ++i)
    if (kFailureNames[i] == name) return static_cast<FailureKind>(i);
  return std::nullopt;
}

bool is_allowed_outcome_pair(CaptureOutcome outcome, FailureKind kind) {
  using O = CaptureOutcome;
  using K = FailureKind;
  // Recording is never terminal; each other outcome lists the kinds it may carry, e.g. copied only
  // with an insertion failure and failed only with capture or repair.
  switch (outcome) {
    case O::Recording: return false;
    case O::InsertedAndCopied: return kind == K::None;
    case O::Inserted: return kind == K::None || kind == K::Clipboard;
    case O::Copied: return kind == K::Insertion;
    case O::Saved: return kind == K::Transcription || kind == K::Insertion || kind == K::Clipboard;
    case O::Cancelled: return kind == K::None;
    case O::Interrupted: return kind == K::None || kind == K::Capture;
    case O::Failed: return kind == K::Capture || kind == K::Repair;
  }
  return false;
}

bool is_owned_capture_key(std::string_view key) {
  for (auto k : kOwnedCaptureKeys)
    if (k == key) return true;
  return false;
}

std::string json_string(std::string_view text) { return json_quoted(text); }

std::optional<std::string> decode_json_string(std::string_view value) {
  auto parsed = json_parse(value);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return parsed->get<std::string>();
}

bool is_nonempty_json_string(const std::optional<std::string>& value) {
  if (!value) return false;
  auto text = decode_json_string(*value);
  return text && !text->empty();
}

bool is_audio_reference(std::string_view text) {
  constexpr std::string_view prefix = "/assets/", suffix = ".wav";
  // "/assets/" and ".wav" take 12 bytes, so the size bounds leave an id of 1 to 128 bytes for
  // is_capture_id to check.
  if (text.size() < 13 || text.size() > 140) return false;
  if (!text.starts_with(prefix) || !text.ends_with(suffix)) return false;
  return is_capture_id(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()));
}

std::string format_audio_reference(std::string_view id) { return "/assets/" + std::string(id) + ".wav"; }

// ---- Front matter, map view ------------------------------------------------

CodecResult<FrontmatterMap> parse_capture_frontmatter(std::string_view text) {
  auto lines = document_lines(text);
  if (lines.empty() || lines[0] != "---") return std::unexpected(std::string("frontmatter is absent"));
  FrontmatterMap map;
  // after_owned is set after an owned key, so an indented line with text under it is refused as a
  // multi-line value. Whitespace-only lines, and indented lines under other keys or non-key lines,
  // are skipped.
  bool after_owned = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = strip_trailing_cr(lines[i]);
    if (line == "---") return map;
    if (begins_with_white_space(line)) {
      if (after_owned && !is_white_space_only(line))
        return std::unexpected(std::string("an owned frontmatter field is not a scalar"));
      continue;
    }
    // The key is everything before the first colon, untrimmed, so "mode :" names the key "mode "
    // and is not owned.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      after_owned = false;
      continue;
    }
    std::string_view key = line.substr(0, colon);
    if (!is_owned_capture_key(key)) {
      after_owned = false;
      continue;
    }
    if (map.contains(key)) return std::unexpected(format_braces("duplicate {} field", key));
    // Values are stored trimmed but otherwise raw, so JSON-quoted fields keep their quotes.
    map.emplace(std::string(key), std::string(trim_white_space(line.substr(colon + 1))));
    after_owned = true;
  }
  // Running out of lines without a closing "---" fails even when the map holds entries.
  return std::unexpected(std::string("frontmatter does not close"));
}

CodecStatus require_frontmatter_value(const FrontmatterMap& map, std::string_view key, std::string_view expected) {
  auto it = map.find(key);
  // The stored text is compared byte for byte, which suits bare words such as mode and outcome.
  if (it == map.end() || it->second != expected) return std::unexpected(format_braces("{} is invalid", key));
  return {};
}

CodecStatus require_unchanged_json_field(const FrontmatterMap& map, std::string_view key, std::string_view expected) {
  auto it = map.find(key);
  if (it == map.end()) return std::unexpected(format_braces("{} is absent", key));
  // The stored value is decoded as JSON before comparing, so "\"en\"" matches "en"; absent,
  // undecodable and different values get separate messages.
  auto text = decode_json_string(it->second);
  if (!text) return std::unexpected(format_braces("{} is invalid", key));
  if (*text != expected) return std::unexpected(format_braces("{} changed", key));
  return {};
}

CodecStatus forbid_frontmatter_keys(const FrontmatterMap& map, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (map.contains(key)) return std::unexpected(format_braces("{} is not allowed in this capture phase", key));
  return {};
}

// ---- Sections ------------------------------------------------------------------

CodecResult<std::optional<std::string>> extract_section(std::string_view text, std::string_view heading) {
  auto lines = document_lines(text);
  // CRs are stripped first so headings and indents compare the same in CR LF documents.
  for (auto& l : lines) l = strip_trailing_cr(l);
  size_t found = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != heading) continue;
    if (found != lines.size()) return std::unexpected(format_braces("duplicate {} section", heading));
    found = i;
  }
  if (found == lines.size()) return std::optional<std::string>{};
  std::string body;
  bool any = false;
  // The body runs to the next "## " line. Empty lines are skipped as spacing, while a four-space
  // line keeps an empty body line. A non-empty line without a four-space indent makes the section
  // malformed, and a heading with no body line is an error, not an absent section.
  for (size_t i = found + 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.size() > 2 && line.starts_with("## ")) break;
    if (line.empty()) continue;
    if (line.size() < 4 || !line.starts_with("    ")) return std::unexpected(format_braces("{} is malformed", heading));
    if (any) body += '\n';
    body += line.substr(4);
    any = true;
  }
  if (!any) return std::unexpected(format_braces("{} is empty", heading));
  return std::optional<std::string>(std::move(body));
}

// ---- Streaming commits ---------------------------------------------------------

std::string streaming_record_json(const StreamingRecord& record) {
  // Members are written in a fixed order with no spaces, which parse_exact_streaming_record relies
  // on.
  std::string out = "{\"sequence\":";
  out += std::to_string(record.sequence);
  out += ",\"sha256\":";
  out += json_string(record.sha256);
  out += ",\"text\":";
  out += json_string(record.text);
  out += '}';
  return out;
}

std::string streaming_commit_line(const StreamingRecord& record) {
  return "    " + streaming_record_json(record) + "\n";
}

std::optional<StreamingRecord> parse_streaming_record(std::string_view json) {
  auto parsed = json_parse(json);
  // Exactly three members of the right types are required, so an extra member is refused.
  if (!parsed || !parsed->is_object() || parsed->size() != 3) return std::nullopt;
  auto seq = parsed->find("sequence");
  auto sha = parsed->find("sha256");
  auto text = parsed->find("text");
  if (seq == parsed->end() || sha == parsed->end() || text == parsed->end()) return std::nullopt;
  if (!seq->is_number_unsigned() || !sha->is_string() || !text->is_string()) return std::nullopt;
  return StreamingRecord{seq->get<uint64_t>(), sha->get<std::string>(), text->get<std::string>()};
}

std::optional<CommitRecord> parse_commit_record(std::string_view json) {
  auto parsed = json_parse_unique_members(json);
  if (!parsed) return std::nullopt;
  const Json *seq = nullptr, *sha = nullptr, *text = nullptr;
  // Either [sequence, sha256, text] or an object is accepted; the object form looks the three
  // members up by name and ignores any others.
  if (parsed->is_array()) {
    if (parsed->size() != 3) return std::nullopt;
    seq = &(*parsed)[0];
    sha = &(*parsed)[1];
    text = &(*parsed)[2];
  } else if (parsed->is_object()) {
    auto member = [&](const char* name) -> const Json* {
      auto it = parsed->find(name);
      return it == parsed->end() ? nullptr : &*it;
    };
    seq = member("sequence");
    sha = member("sha256");
    text = member("text");
    if (!seq || !sha || !text) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!seq->is_number_unsigned() || !sha->is_string() || !text->is_string()) return std::nullopt;
  return CommitRecord{seq->get<uint64_t>(), sha->get<std::string>(), text->get<std::string>()};
}

std::optional<StreamingRecord> parse_exact_streaming_record(std::string_view json) {
  auto record = parse_streaming_record(json);
  // Serialising again and comparing accepts only the exact text streaming_record_json produces, so
  // other spacing or member order is refused.
  if (!record || streaming_record_json(*record) != json) return std::nullopt;
  return record;
}

CodecStatus check_streaming_commit(uint64_t previous_sequence, const StreamingRecord& record) {
  // UINT64_MAX is refused first so previous_sequence + 1 cannot wrap. After sequence 0 only 1 is
  // accepted, and the hash must equal sha256_hex of the text exactly.
  if (previous_sequence == UINT64_MAX || record.sequence != previous_sequence + 1 ||
      record.sha256 != sha256_hex(record.text))
    return std::unexpected(std::string("the streaming sequence or SHA-256 is invalid"));
  return {};
}

StreamingRecord make_streaming_record(uint64_t sequence, std::string text) {
  StreamingRecord r;
  r.sequence = sequence;
  // The hash is taken before text is moved into the record.
  r.sha256 = sha256_hex(text);
  r.text = std::move(text);
  return r;
}

}  // namespace tov::voice
