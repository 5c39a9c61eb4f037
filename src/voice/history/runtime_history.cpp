/*
 * Answers the history requests the page makes: list, open, copy, delete and audio URL. Each one
 * checks the id, reads capture records and documents through the history layout, and turns every
 * failure into a fixed user sentence. Listing re-reads and re-validates each listed document and
 * attaches its retry attempts without transcripts. Deleting moves the document and WAV into
 * reserved deletion stages under the history lock, makes that durable and then unlinks them. The
 * audio URL maps a fresh random token to a sealed WAV in the token table.
 */
#include "voice/history/runtime_history.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/url.h"
#include "context/payload_origin.h"
#include "voice/history/history_catalog.h"
#include "voice/history/history_io.h"

namespace tov::voice {

namespace {

constexpr std::string_view kUnavailable = "That recording is unavailable.";
constexpr std::string_view kCouldNotRead = "Voice history could not be read.";
constexpr std::string_view kNotDeleted = "That recording could not be deleted.";
constexpr std::string_view kNoPlayableAudio = "That recording has no playable audio.";

VoiceReply message(std::string_view text) { return VoiceReply::user_message(std::string(text)); }

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// 32 bytes of the random source as 64 lower-case hexadecimal digits.
std::optional<std::string> random_token(const fs::path& source) {
  int fd;
  // open is retried while a signal interrupts it.
  do fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  unsigned char bytes[32];
  size_t have = 0;
  while (have < sizeof bytes) {
    ssize_t n = ::read(fd, bytes + have, sizeof bytes - have);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a real error ends the loop, and the length check below refuses the short
    // token.
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  if (have != sizeof bytes) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (unsigned char b : bytes) {
    // High nibble first: the byte 0xA7 becomes "a7".
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

}  // namespace

Json attempt_summary(const RetryAttempt& a) {
  Json s = Json::object();
  s["attemptRef"] = a.attempt_ref;
  s["startedAt"] = a.started.started_at;
  s["route"] = a.started.route;
  s["provider"] = a.started.provider;
  s["model"] = a.started.model;
  s["language"] = a.started.language;
  s["mode"] = a.started.mode;
  // Every finished-side field is null while the attempt is open, so the page can tell open from
  // finished attempts.
  s["finishedAt"] = a.finished ? Json(a.finished->finished_at) : Json(nullptr);
  s["outcome"] = a.finished ? Json(a.finished->outcome) : Json(nullptr);
  // failureKind is also null for a finished attempt that stored no failure kind.
  s["failureKind"] = a.finished ? optional_text(a.finished->failure_kind) : Json(nullptr);
  s["deliveryResult"] = a.finished ? Json(a.finished->delivery_result) : Json(nullptr);
  return s;
}

RetryResult<std::string> parse_history_id(std::string text) {
  if (!is_capture_id(text)) return std::unexpected(RetryRefusal::InvalidAttemptId);
  return text;
}

bool contains_unsafe_id_byte(std::string_view text) {
  // Each chunk is at most kMaxCaptureIdBytes long and never empty, so only the byte rule of
  // is_capture_id can refuse it; the empty text has no chunks and gives false.
  for (size_t at = 0; at < text.size(); at += kMaxCaptureIdBytes)
    if (!is_capture_id(text.substr(at, kMaxCaptureIdBytes))) return true;
  return false;
}

std::expected<CaptureRecord, std::string> read_history_record(const fs::path& home_root, std::string_view id) {
  // Checked before any listing, so a malformed id never reaches the file system.
  if (!is_capture_id(id)) return std::unexpected(std::string(kUnavailable));
  auto records = list_capture_records(history_layout(home_root));
  if (!records) return std::unexpected(std::string(kCouldNotRead));
  for (auto& r : *records)
    if (r.id == id) return std::move(r);
  return std::unexpected(std::string(kUnavailable));
}

std::expected<std::vector<HistoryItem>, std::string> build_history_items(std::vector<CaptureRecord> records,
                                                                         const fs::path& history) {
  auto layout = history_layout_of(history);
  if (!layout) return std::unexpected(std::string(kCouldNotRead));
  std::vector<HistoryItem> items;
  items.reserve(records.size());
  for (auto& record : records) {
    // Ids come from the listing, yet each one is checked again before it names a file path.
    if (!is_capture_id(record.id)) return std::unexpected(std::string(kCouldNotRead));
    auto text = read_capture_document(*layout, record.id);
    if (!text) {
      // Deleted or replaced by something invalid since it was listed: left out.
      if (text.error().is_invalid() || text.error().io.kind == IoErrorKind::NotFound) continue;
      return std::unexpected(std::string(kCouldNotRead));
    }
    // The document may have changed since it was listed, so it is validated again with the listed
    // audio flag. An error or an empty result drops it.
    auto still = validate_capture_document(record.id, *text, record.audio_available);
    if (!still || !*still) continue;
    auto attempts = retry_attempts_from_text(*text);
    if (!attempts) continue;
    for (auto& a : *attempts) {
      // Transcripts are dropped here so that neither the list reply nor attempt_summary carries
      // them.
      a.raw_text.reset();
      a.final_text.reset();
    }
    items.push_back(HistoryItem{std::move(record), std::move(*attempts)});
  }
  return items;
}

Json history_item_json(const HistoryItem& item) {
  const CaptureRecord& r = item.record;
  Json j = Json::object();
  j["id"] = r.id;
  j["startedAt"] = r.started_at;
  j["finishedAt"] = r.finished_at;
  j["durationMs"] = r.duration_ms;
  j["mode"] = r.mode;
  j["language"] = r.language;
  j["provider"] = r.provider;
  j["model"] = r.model;
  j["outcome"] = r.outcome;
  j["failureKind"] = optional_text(r.failure_kind);
  j["audioAvailable"] = r.audio_available;
  j["rawText"] = optional_text(r.raw_text);
  j["finalText"] = optional_text(r.final_text);
  Json attempts = Json::array();
  for (const auto& a : item.attempts) attempts.push_back(attempt_summary(a));
  j["retryAttempts"] = std::move(attempts);
  return j;
}

VoiceReply list_history(const fs::path& home_root) {
  auto records = list_capture_records(history_layout(home_root));
  if (!records) return message(kCouldNotRead);
  // This folder must be one that history_layout_of accepts, or the whole list fails with
  // kCouldNotRead.
  auto items = build_history_items(std::move(*records), home_root / "voice-history");
  if (!items) return VoiceReply::user_message(items.error());
  Json out = Json::array();
  for (const auto& item : *items) out.push_back(history_item_json(item));
  return VoiceReply::of_value(std::move(out));
}

VoiceReply open_history_page(const fs::path& ready_file, const MainWindowNavigator& navigate_main) {
  auto base = read_payload_ready_file(ready_file);
  if (!base) return message("Voice history is unavailable.");
  const std::string target = *base + "voice";
  // The joined address must parse as a URL before any window is asked to navigate.
  if (!parse_url(target)) return message("Voice history is unavailable.");
  // A missing navigator counts as no main window; only Failed falls through to the "could not be
  // opened" sentence.
  switch (navigate_main ? navigate_main(target) : PageNavigation::NoMainWindow) {
    case PageNavigation::Navigated: return VoiceReply::of_value(nullptr);
    case PageNavigation::NoMainWindow: return message("Voice history is unavailable.");
    case PageNavigation::Failed: break;
  }
  return message("Voice history could not be opened.");
}

VoiceReply copy_capture_text(const PasteboardWriter& write_text, const fs::path& home_root, std::string_view id,
                             std::string_view kind) {
  auto record = read_history_record(home_root, id);
  if (!record) return VoiceReply::user_message(record.error());
  const std::optional<std::string>* text = nullptr;
  std::string_view label;
  if (kind == "raw") {
    text = &record->raw_text;
    label = "raw transcript";
  } else if (kind == "final") {
    text = &record->final_text;
    label = "final text";
  } else {
    return message("Choose which Voice text to copy.");
  }
  // An empty text is reported like an absent one, as "That recording has no raw transcript." or "…
  // final text.".
  if (!*text || (*text)->empty()) return VoiceReply::user_message("That recording has no " + std::string(label) + ".");
  // A missing writer or a refused write both give the same sentence.
  if (!write_text || !write_text(**text)) return message("Text could not be copied.");
  return VoiceReply::of_value(nullptr);
}

namespace {

// The staged delete under the history lock; false on any failure.
bool delete_capture_files(const HistoryLayout& layout, std::string_view id) {
  std::lock_guard<std::mutex> guard(history_lock());
  HistoryFs& fsys = history_fs();
  const fs::path document = capture_document_path(layout.history, id);
  const fs::path wav = capture_asset_path(layout.history, id);

  auto text = read_capture_document(layout, id);
  if (!text) return false;
  bool has_wav = false;
  // The WAV is probed only when the assets directory exists, so a missing directory means no WAV
  // rather than an error.
  auto assets = assets_directory_present(layout);
  if (!assets) return false;
  if (*assets == Presence::Present) {
    auto probe = probe_history_file(wav);
    if (!probe) return false;
    has_wav = *probe == Presence::Present;
  }
  // A capture still being recorded has no record and is not deleted.
  auto record = validate_capture_document(id, *text, has_wav);
  if (!record || !*record) return false;

  // Both stages are reserved before any rename, so a reservation failure leaves both files in
  // place.
  auto doc_stage = reserve_deletion_stage(document);
  if (!doc_stage || !*doc_stage) return false;
  std::optional<fs::path> wav_stage;
  if (has_wav) {
    auto reserved = reserve_deletion_stage(wav);
    if (!reserved || !*reserved) return false;
    wav_stage = **reserved;
  }
  // The WAV moves first. If the document then cannot move, the WAV is renamed back so that the
  // capture stays whole.
  if (wav_stage && !fsys.rename(wav, *wav_stage)) return false;
  if (!fsys.rename(document, **doc_stage)) {
    if (wav_stage && fsys.rename(*wav_stage, wav)) (void)sync_directory(wav.parent_path());
    return false;
  }
  // The renames are synced before anything is unlinked, so after a crash the files are either
  // staged or still in place.
  if (!sync_directory(document.parent_path())) return false;
  if (wav_stage && !sync_directory(wav.parent_path())) return false;
  if (!fsys.unlink(**doc_stage)) return false;
  if (wav_stage && !fsys.unlink(*wav_stage)) return false;
  if (!sync_directory(document.parent_path())) return false;
  if (wav_stage && !sync_directory(wav.parent_path())) return false;
  return true;
}

}  // namespace

VoiceReply delete_capture(const fs::path& home_root, std::string_view id, const HistoryChangedEmitter& emit) {
  if (!is_capture_id(id)) return message(kUnavailable);
  if (!delete_capture_files(history_layout(home_root), id)) return message(kNotDeleted);
  // The files are already gone when this fails; only the page notice is reported.
  if (!emit || !emit()) return message("Voice history could not update the app.");
  return VoiceReply::of_value(nullptr);
}

VoiceReply issue_audio_url(const fs::path& home_root, std::string_view id, AudioTokenTable& table,
                           const fs::path& random_source) {
  auto record = read_history_record(home_root, id);
  if (!record) return VoiceReply::user_message(record.error());
  // A record without audio answers null rather than an error.
  if (!record->audio_available) return VoiceReply::of_value(nullptr);
  const fs::path wav = capture_asset_path(home_root / "voice-history", id);
  {
    // The WAV must open as a sealed capture; the scope ends its handle before the token is issued.
    auto sealed = open_capture_wav(wav);
    if (!sealed) return message(kNoPlayableAudio);
  }
  auto token = random_token(random_source);
  if (!token) return message(kNoPlayableAudio);
  // The table maps the token to the WAV path, and the URL carries only the token.
  table.issue(*token, wav);
  return VoiceReply::of_value(audio_token_url(*token));
}

}  // namespace tov::voice
