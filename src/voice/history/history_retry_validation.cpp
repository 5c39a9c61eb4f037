/*
 * Reads and edits the retry-attempts section of a finished capture document. Each attempt is a
 * "### " heading naming its id, then an indented started JSON line. Once finished, it also has a
 * finished JSON line and optional raw and final transcript blocks. parse_retry_history reads that
 * layout strictly and refuses anything else. The JSON lines must match the renderers here byte for
 * byte, so reading and writing share one form. start_retry_attempt and finish_retry_attempt
 * compare a caller's SHA-256 revision before editing and keep the CRLF style and final newline;
 * only the start writes the file.
 */
#include "voice/history/history_retry_validation.h"

#include "base/format.h"
#include "base/json.h"
#include "base/lines.h"
#include "base/text.h"
#include "voice/history/history_catalog_validation.h"
#include "voice/history/history_codec.h"
#include "base/sha256.h"

namespace tov::voice {

namespace {

constexpr std::string_view kSectionHeading = "## Retry attempts";
constexpr std::string_view kRawHeading = "#### Raw transcript";
constexpr std::string_view kFinalHeading = "#### Final transcript";
// Indexed by the DeliveryResult value, so the order must follow that enum's; parse_delivery_result
// walks exactly these five.
constexpr std::string_view kDeliveryNames[] = {"not-attempted", "inserted-and-copied", "inserted", "copied", "saved"};

std::unexpected<RetryRefusal> refuse(RetryRefusal r) { return std::unexpected(r); }

// Lines as read: trailing CRs disregarded.
std::vector<std::string_view> reading_view(const std::vector<std::string>& lines) {
  std::vector<std::string_view> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(strip_trailing_cr(l));
  return out;
}

// Only an empty line is blank; a line of spaces is not, and is refused wherever a blank is
// required.
bool is_blank(std::string_view line) { return line.empty(); }

// "#### " does not match, since its fourth character is '#'; a bare "### " matches and is then
// refused as an empty id.
bool is_attempt_heading(std::string_view line) { return line.size() >= 4 && line.starts_with("### "); }

// More than the five-character prefix is required, so a bare "#### " does not end a transcript
// block.
bool is_block_end(std::string_view line) { return line.size() > 4 && line.starts_with("#### "); }

// The finish table without its text columns.
bool is_finish_combination(CaptureOutcome outcome, FailureKind kind, DeliveryResult delivery) {
  using O = CaptureOutcome;
  using K = FailureKind;
  using D = DeliveryResult;
  switch (outcome) {
    case O::InsertedAndCopied: return kind == K::None && delivery == D::InsertedAndCopied;
    case O::Inserted: return (kind == K::None || kind == K::Clipboard) && delivery == D::Inserted;
    case O::Copied: return kind == K::Insertion && delivery == D::Copied;
    case O::Saved:
      if (kind == K::Insertion || kind == K::Clipboard) return delivery == D::Saved;
      return kind == K::Transcription && delivery == D::NotAttempted;
    case O::Cancelled: return kind == K::None && delivery == D::NotAttempted;
    case O::Interrupted: return (kind == K::None || kind == K::Capture) && delivery == D::NotAttempted;
    case O::Failed: return (kind == K::Capture || kind == K::Repair) && delivery == D::NotAttempted;
    case O::Recording: return false;
  }
  return false;
}

enum class TextRule { Required, Optional, Absent };

// Delivered outcomes need both transcripts; Saved after a transcription failure may carry them or
// not; every other outcome must carry none.
TextRule finish_text_rule(CaptureOutcome outcome, FailureKind kind) {
  using O = CaptureOutcome;
  switch (outcome) {
    case O::InsertedAndCopied:
    case O::Inserted:
    case O::Copied: return TextRule::Required;
    case O::Saved: return kind == FailureKind::Transcription ? TextRule::Optional : TextRule::Required;
    default: return TextRule::Absent;
  }
}

// The language must be a concrete one: empty and "auto" are both refused.
bool valid_started(const StoredStarted& s) {
  return s.event == "started" && is_utc_timestamp(s.started_at) && (s.route == "local" || s.route == "remote") &&
         !s.provider.empty() && !s.model.empty() && !s.language.empty() && s.language != "auto" &&
         parse_capture_mode(s.mode).has_value();
}

bool valid_finished(const StoredFinished& f) {
  if (f.event != "finished" || !is_utc_timestamp(f.finished_at)) return false;
  auto outcome = parse_capture_outcome(f.outcome);
  if (!outcome || *outcome == CaptureOutcome::Recording) return false;
  FailureKind kind = FailureKind::None;
  // A null failureKind reads as None.
  if (f.failure_kind) {
    auto k = parse_failure_kind(*f.failure_kind);
    if (!k) return false;
    kind = *k;
  }
  auto delivery = parse_delivery_result(f.delivery_result);
  return delivery && is_finish_combination(*outcome, kind, *delivery);
}

// A "#### ..." block starting at `at`; advances `at` past it.
RetryResult<std::string> read_attempt_transcript(const std::vector<std::string_view>& lines, size_t& at,
                                                 size_t end) {
  ++at;  // the heading
  if (at >= end || !is_blank(lines[at])) return refuse(RetryRefusal::InvalidDocument);
  ++at;
  std::string text;
  bool any = false, after_blank = false;
  while (at < end && !is_block_end(lines[at])) {
    std::string_view line = lines[at];
    if (is_blank(line)) {
      after_blank = true;
    } else {
      if (line.size() < 4 || after_blank || !line.starts_with("    ")) return refuse(RetryRefusal::InvalidDocument);
      if (any) text += '\n';
      text += line.substr(4);
      any = true;
    }
    ++at;
  }
  if (text.empty()) return refuse(RetryRefusal::InvalidDocument);
  return text;
}

// Exact match on the CR-stripped lines; a second heading sets `duplicate` and returns nothing, so
// callers must check the flag before treating nothing as absent.
std::optional<size_t> find_retry_section(const std::vector<std::string_view>& lines, bool& duplicate) {
  std::optional<size_t> found;
  duplicate = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != kSectionHeading) continue;
    if (found) {
      duplicate = true;
      return std::nullopt;
    }
    found = i;
  }
  return found;
}

// The section runs to the next level-two heading or the end of the document; "### " lines do not
// end it.
size_t section_end(const std::vector<std::string_view>& lines, size_t heading) {
  size_t end = heading + 1;
  while (end < lines.size() && !lines[end].starts_with("## ")) ++end;
  return end;
}

std::string render_started(const RetryAttemptStart& s) {
  return stored_started_json(StoredStarted{"started", s.started_at, std::string(retry_route_name(s.route)), s.provider,
                                           s.model, s.language, std::string(capture_mode_name(s.mode))});
}

// Writes the layout read_attempt_transcript accepts: heading, blank, indented text lines, blank,
// with `marker` appended to each line.
void render_transcript(std::vector<std::string>& out, std::string_view heading, std::string_view text,
                       std::string_view marker) {
  out.push_back(std::string(heading) + std::string(marker));
  out.push_back(std::string(marker));
  for (std::string_view piece : cut_lines(text, LineRules{FinalLf::Separates, LineCr::Keep}))
    out.push_back("    " + std::string(piece) + std::string(marker));
  out.push_back(std::string(marker));
}

}  // namespace

std::string_view retry_route_name(RetryRoute route) { return route == RetryRoute::Local ? "local" : "remote"; }

// Relies on the enum order matching kDeliveryNames.
std::string_view delivery_result_name(DeliveryResult result) { return kDeliveryNames[static_cast<int>(result)]; }

std::optional<DeliveryResult> parse_delivery_result(std::string_view name) {
  for (int i = 0; i < 5; ++i)
    if (kDeliveryNames[i] == name) return static_cast<DeliveryResult>(i);
  return std::nullopt;
}

std::string_view retry_refusal_name(RetryRefusal refusal) {
  // The order must follow RetryRefusal, since the value indexes this array.
  static constexpr std::string_view kNames[] = {"StaleRevision", "InvalidDocument", "InvalidAttemptId",
                                                "DuplicateAttempt", "OpenAttempt", "MissingAttempt",
                                                "AlreadyFinished", "InvalidResult"};
  return kNames[static_cast<int>(refusal)];
}

// Fixed key order and no spaces; the exact parsers re-render with this and compare, so any other
// spelling of the same object is refused.
std::string stored_started_json(const StoredStarted& r) {
  std::string out = "{\"event\":" + json_string(r.event);
  out += ",\"startedAt\":" + json_string(r.started_at);
  out += ",\"route\":" + json_string(r.route);
  out += ",\"provider\":" + json_string(r.provider);
  out += ",\"model\":" + json_string(r.model);
  out += ",\"language\":" + json_string(r.language);
  out += ",\"mode\":" + json_string(r.mode);
  out += '}';
  return out;
}

std::string stored_finished_json(const StoredFinished& r) {
  std::string out = "{\"event\":" + json_string(r.event);
  out += ",\"finishedAt\":" + json_string(r.finished_at);
  out += ",\"outcome\":" + json_string(r.outcome);
  out += ",\"failureKind\":";
  out += r.failure_kind ? json_string(*r.failure_kind) : std::string("null");
  out += ",\"deliveryResult\":" + json_string(r.delivery_result);
  out += '}';
  return out;
}

namespace {
// A missing member and a non-string member both give nothing.
std::optional<std::string> string_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

// Exactly seven members, all strings, and the input must equal its own re-rendering: a space after
// a colon, reordered keys or different escaping all refuse. The values themselves are checked
// separately by valid_started.
std::optional<StoredStarted> parse_exact_stored_started(std::string_view json) {
  auto parsed = json_parse(json);
  if (!parsed || !parsed->is_object() || parsed->size() != 7) return std::nullopt;
  StoredStarted r;
  std::string* fields[] = {&r.event, &r.started_at, &r.route, &r.provider, &r.model, &r.language, &r.mode};
  const char* names[] = {"event", "startedAt", "route", "provider", "model", "language", "mode"};
  for (int i = 0; i < 7; ++i) {
    auto v = string_member(*parsed, names[i]);
    if (!v) return std::nullopt;
    *fields[i] = std::move(*v);
  }
  if (stored_started_json(r) != json) return std::nullopt;
  return r;
}

// failureKind must be present and be either a string or null; the other members must be strings,
// as for the started record.
std::optional<StoredFinished> parse_exact_stored_finished(std::string_view json) {
  auto parsed = json_parse(json);
  if (!parsed || !parsed->is_object() || parsed->size() != 5) return std::nullopt;
  StoredFinished r;
  auto event = string_member(*parsed, "event");
  auto finished = string_member(*parsed, "finishedAt");
  auto outcome = string_member(*parsed, "outcome");
  auto delivery = string_member(*parsed, "deliveryResult");
  auto kind = parsed->find("failureKind");
  if (!event || !finished || !outcome || !delivery || kind == parsed->end()) return std::nullopt;
  if (kind->is_string()) r.failure_kind = kind->get<std::string>();
  else if (!kind->is_null()) return std::nullopt;
  r.event = std::move(*event);
  r.finished_at = std::move(*finished);
  r.outcome = std::move(*outcome);
  r.delivery_result = std::move(*delivery);
  if (stored_finished_json(r) != json) return std::nullopt;
  return r;
}

RetryResult<std::string> copy_history_id(std::string_view text) {
  if (!is_capture_id(text)) return refuse(RetryRefusal::InvalidAttemptId);
  return std::string(text);
}

// SHA-256 hex of the exact bytes, so any change, even to line ends, gives a new revision.
std::string document_revision(std::string_view bytes) { return sha256_hex(bytes); }

// No section gives no attempts. Between the section heading and the first attempt, only blank
// lines may appear. Each attempt runs to the next "### " line or the section end. Its first
// non-blank line must be the started record and the next, if any, the finished record. After that
// come an optional raw block, then an optional final block in that order, then only blanks. An
// attempt with nothing after its started line is open.
RetryResult<std::vector<RetryAttempt>> parse_retry_history(const std::vector<std::string>& raw_lines) {
  const auto lines = reading_view(raw_lines);
  std::vector<RetryAttempt> attempts;
  bool duplicate = false;
  auto heading = find_retry_section(lines, duplicate);
  if (duplicate) return refuse(RetryRefusal::InvalidDocument);
  if (!heading) return attempts;
  const size_t end = section_end(lines, *heading);

  size_t at = *heading + 1;
  while (at < end && !is_attempt_heading(lines[at])) {
    if (!is_blank(lines[at])) return refuse(RetryRefusal::InvalidDocument);
    ++at;
  }
  while (at < end) {
    const size_t start = at;
    size_t stop = start + 1;
    while (stop < end && !is_attempt_heading(lines[stop])) ++stop;

    RetryAttempt attempt;
    // The text after "### " must be a valid capture id, and unique in the section.
    auto ref = copy_history_id(lines[start].substr(4));
    if (!ref) return std::unexpected(ref.error());
    for (const auto& earlier : attempts)
      if (earlier.attempt_ref == *ref) return refuse(RetryRefusal::DuplicateAttempt);
    attempt.attempt_ref = std::move(*ref);
    attempt.heading_line = start;
    // The index of the next attempt heading or section end, past any trailing blanks;
    // finish_retry_attempt inserts the finished record there.
    attempt.end_line = stop;

    size_t i = start + 1;
    while (i < stop && is_blank(lines[i])) ++i;
    if (i >= stop) return refuse(RetryRefusal::InvalidDocument);
    std::string_view line = lines[i];
    // A four-space indent followed by an object; the size check also rules out an indent alone.
    if (line.size() <= 4 || !line.starts_with("    {")) return refuse(RetryRefusal::InvalidDocument);
    auto started = parse_exact_stored_started(line.substr(4));
    if (!started || !valid_started(*started)) return refuse(RetryRefusal::InvalidDocument);
    attempt.started = std::move(*started);
    ++i;
    while (i < stop && is_blank(lines[i])) ++i;
    if (i < stop) {
      line = lines[i];
      if (line.size() <= 4 || !line.starts_with("    {")) return refuse(RetryRefusal::InvalidDocument);
      auto finished = parse_exact_stored_finished(line.substr(4));
      if (!finished || !valid_finished(*finished)) return refuse(RetryRefusal::InvalidDocument);
      attempt.finished = std::move(*finished);
      ++i;
      while (i < stop && is_blank(lines[i])) ++i;
      if (i < stop && lines[i] == kRawHeading) {
        auto text = read_attempt_transcript(lines, i, stop);
        if (!text) return std::unexpected(text.error());
        attempt.raw_text = std::move(*text);
      }
      // Checked after the raw block, so a final block placed before a raw one leaves the raw
      // heading for the blank check below, which refuses it.
      if (i < stop && lines[i] == kFinalHeading) {
        auto text = read_attempt_transcript(lines, i, stop);
        if (!text) return std::unexpected(text.error());
        attempt.final_text = std::move(*text);
      }
      // Anything left that is not blank, such as an unknown line, is refused.
      for (; i < stop; ++i)
        if (!is_blank(lines[i])) return refuse(RetryRefusal::InvalidDocument);
    }
    attempts.push_back(std::move(attempt));
    at = stop;
  }
  return attempts;
}

// Keeps each attempt's id, line span and whether it is finished, dropping records and transcripts.
RetryResult<std::vector<RetryAttemptView>> read_retry_attempts(const std::vector<std::string>& lines) {
  auto attempts = parse_retry_history(lines);
  if (!attempts) return std::unexpected(attempts.error());
  std::vector<RetryAttemptView> out;
  out.reserve(attempts->size());
  for (auto& a : *attempts)
    out.push_back(RetryAttemptView{std::move(a.attempt_ref), a.heading_line, a.end_line, a.finished.has_value()});
  return out;
}

RetryResult<std::vector<RetryAttempt>> retry_attempts_from_text(std::string_view bytes) {
  // UTF-8 is checked before splitting, so invalid bytes refuse as InvalidDocument.
  if (!is_valid_utf8(bytes)) return refuse(RetryRefusal::InvalidDocument);
  return parse_retry_history(split_lines(bytes).lines);
}

std::expected<HistoryLayout, std::string> history_layout_of(const std::filesystem::path& history) {
  // The home root is the parent of the history folder; a path made only of a root has no parent to
  // use and is refused.
  if (!history.has_relative_path()) return std::unexpected(std::string("retry history has no host root"));
  return history_layout(history.parent_path());
}

namespace {
// The finished capture's text, or nothing (a read failure, an invalid or live document).
std::optional<std::string> read_finished_capture(const HistoryLayout& layout, std::string_view id) {
  // Called with false here, unlike the retention check; a failure or an empty record both give
  // nothing.
  if (!is_capture_id(id)) return std::nullopt;
  auto bytes = read_capture_document(layout, id);
  if (!bytes) return std::nullopt;
  auto record = validate_capture_document(id, *bytes, false);
  if (!record || !*record) return std::nullopt;
  return std::move(*bytes);
}
}  // namespace

// Sealed means a finished valid document, a present assets folder and a WAV that open_capture_wav
// accepts; each failure gives the same text.
std::expected<std::string, std::string> require_sealed_capture(const std::filesystem::path& history,
                                                               std::string_view id) {
  auto layout = history_layout_of(history);
  if (!layout) return std::unexpected(layout.error());
  const auto refused = std::unexpected(std::string("retry requires a sealed valid capture"));
  auto text = read_finished_capture(*layout, id);
  if (!text) return refused;
  auto assets = assets_directory_present(*layout);
  if (!assets || *assets != Presence::Present) return refused;
  if (!open_capture_wav(capture_asset_path(layout->history, id))) return refused;
  return std::move(*text);
}

// The revision a caller passes back to start_retry_attempt.
std::expected<std::string, std::string> sealed_capture_revision(const std::filesystem::path& history,
                                                                std::string_view id) {
  auto text = require_sealed_capture(history, id);
  if (!text) return std::unexpected(text.error());
  return document_revision(*text);
}

std::expected<std::string, std::string> read_capture_for_history(const std::filesystem::path& history,
                                                                 std::string_view id) {
  auto layout = history_layout_of(history);
  if (!layout) return std::unexpected(layout.error());
  auto text = read_finished_capture(*layout, id);
  if (!text) return std::unexpected(std::string("retry history is invalid"));
  return std::move(*text);
}

std::expected<std::string, std::string> start_retry_attempt(const std::filesystem::path& history, std::string_view id,
                                                            std::string_view expected_revision,
                                                            const RetryAttemptStart& start) {
  auto text = require_sealed_capture(history, id);
  if (!text) return std::unexpected(text.error());
  auto refused = [](RetryRefusal r) {
    return std::unexpected(format_braces("retry start refused: {}", retry_refusal_name(r)));
  };
  // A document changed since the caller read it is refused before anything else about the request.
  if (document_revision(*text) != expected_revision) return refused(RetryRefusal::StaleRevision);
  if (!is_utc_timestamp(start.started_at) || start.language.empty() || start.language == "auto" ||
      start.provider.empty() || start.model.empty())
    return refused(RetryRefusal::InvalidResult);
  if (!is_valid_utf8(*text)) return refused(RetryRefusal::InvalidDocument);
  auto split = split_lines(*text);
  auto attempts = read_retry_attempts(split.lines);
  if (!attempts) return refused(attempts.error());
  for (const auto& a : *attempts)
    if (a.attempt_ref == start.attempt_ref) return refused(RetryRefusal::DuplicateAttempt);
  // A new attempt may start only when the last one is finished.
  if (!attempts->empty() && !attempts->back().finished) return refused(RetryRefusal::OpenAttempt);

  // In a CRLF document each new line ends with CR, so it matches the existing ones.
  const std::string marker = split.crlf ? "\r" : "";
  std::vector<std::string> block = {"### " + start.attempt_ref + marker, marker,
                                    "    " + render_started(start) + marker, marker};
  const auto view = reading_view(split.lines);
  bool duplicate = false;
  auto heading = find_retry_section(view, duplicate);
  if (duplicate) return refused(RetryRefusal::InvalidDocument);
  auto& lines = split.lines;
  if (heading) {
    size_t end = section_end(view, *heading);
    // Appends after the last attempt, since the section end is the next "## " line or the document
    // end.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), block.begin(), block.end());
  } else {
    // A new section gets a blank line before its heading when the document's last line has text.
    if (!lines.empty() && !strip_trailing_cr(lines.back()).empty()) lines.push_back(marker);
    lines.push_back(std::string(kSectionHeading) + marker);
    lines.push_back(marker);
    lines.insert(lines.end(), block.begin(), block.end());
  }
  // The final newline is kept or left out as in the old text.
  std::string next = join_lines(lines, ends_with_lf(*text));
  auto layout = history_layout_of(history);
  // Both the text that was read and the new text go to the replace; its error message is returned
  // as it is.
  if (auto r = replace_history_document(capture_document_path(layout->history, id), *text, next); !r)
    return std::unexpected(r.error().message);
  // Returns the new revision for the caller's next edit.
  return document_revision(next);
}

// Only builds the new text; nothing is written. The result is checked first: a timestamp, a
// finished outcome, an allowed outcome and failure pair, a non-empty raw text, a final text only
// with a raw one, a valid delivery, and the outcome's text rule. For example, Inserted with only a
// raw text is refused as InvalidResult.
RetryResult<std::string> finish_retry_attempt(std::string_view text, std::string_view expected_revision,
                                              std::string_view attempt_ref, const RetryAttemptFinish& finish) {
  if (document_revision(text) != expected_revision) return refuse(RetryRefusal::StaleRevision);

  const auto& raw = finish.raw_text;
  const auto& final_text = finish.final_text;
  bool ok = is_utc_timestamp(finish.finished_at) && finish.outcome != CaptureOutcome::Recording &&
            is_allowed_terminal_pair(finish.outcome, finish.failure_kind) && !(raw && raw->empty()) &&
            !(final_text && (final_text->empty() || !raw)) &&
            is_finish_combination(finish.outcome, finish.failure_kind, finish.delivery);
  if (ok) {
    switch (finish_text_rule(finish.outcome, finish.failure_kind)) {
      case TextRule::Required: ok = raw && final_text; break;
      case TextRule::Optional: break;
      case TextRule::Absent: ok = !raw && !final_text; break;
    }
  }
  if (!ok) return refuse(RetryRefusal::InvalidResult);

  if (!is_valid_utf8(text)) return refuse(RetryRefusal::InvalidDocument);
  auto split = split_lines(text);
  auto attempts = read_retry_attempts(split.lines);
  if (!attempts) return std::unexpected(attempts.error());
  const RetryAttemptView* found = nullptr;
  // The parser already refused duplicate ids, so at most one attempt matches.
  for (const auto& a : *attempts)
    if (a.attempt_ref == attempt_ref) found = &a;
  if (!found) return refuse(RetryRefusal::MissingAttempt);
  if (found->finished) return refuse(RetryRefusal::AlreadyFinished);
  // Only the last attempt may be open; an earlier unfinished attempt refuses as OpenAttempt.
  if (found != &attempts->back()) return refuse(RetryRefusal::OpenAttempt);

  const std::string marker = split.crlf ? "\r" : "";
  std::optional<std::string> kind_name;
  if (auto name = failure_kind_name(finish.failure_kind)) kind_name = std::string(*name);
  StoredFinished record{"finished", finish.finished_at, std::string(capture_outcome_name(finish.outcome)), kind_name,
                        std::string(delivery_result_name(finish.delivery))};
  std::vector<std::string> fresh = {"    " + stored_finished_json(record) + marker, marker};
  if (raw) render_transcript(fresh, kRawHeading, *raw, marker);
  if (final_text) render_transcript(fresh, kFinalHeading, *final_text, marker);
  auto& lines = split.lines;
  // Inserting at end_line puts the finished record after the started line and its trailing blanks,
  // before the next attempt or the section end.
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(found->end_line), fresh.begin(), fresh.end());
  return join_lines(lines, ends_with_lf(text));
}

}  // namespace tov::voice
