/*
 * Recovers voice captures that were left unfinished, working through the HistoryFs seam.
 * recover_voice_history makes sure the folder layout exists, lists the voice-captures folder and
 * passes each regular "<id>.md" file to recover_capture, which takes the capture's lock, reads its
 * outcome and either closes a dangling retry attempt or seals the document, repairs its WAV and
 * records a terminal outcome. The lenient readers pull single front-matter fields and indented
 * sections out of the text without a full parse. Every write re-checks that the folders and files
 * are still real folders and plain files, then compare-and-replaces against the bytes that were
 * read, so a document changed meanwhile is never overwritten.
 */
#include "voice/history/history_recovery_document.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/format.h"
#include "base/text.h"
#include "voice/history/history_catalog_validation.h"
#include "voice/history/history_retry_validation.h"
#include "voice/history/history_stream_recovery.h"
#include "voice/history/runtime_time.h"

namespace tov::voice {

namespace {

// These texts become InvalidData errors through recovery_error; kCannotStart is the whole-walk
// failure message that recover_voice_history returns.
constexpr std::string_view kNotDirectory = "a Voice history directory is not a regular directory";
constexpr std::string_view kDocumentNotRegular = "a Voice capture document is not a regular file";
constexpr std::string_view kWavNotRegular = "a Voice capture WAV is not a regular file";
constexpr std::string_view kNotUtf8 = "the recovery document is not UTF-8";
constexpr std::string_view kIdentityInvalid = "the recovery capture identity is invalid";
constexpr std::string_view kRetryInvalid = "the retry recovery record is invalid";
constexpr std::string_view kCannotStart = "Voice history recovery could not start.";

std::unexpected<std::string> text_failure(std::string text) { return std::unexpected(std::move(text)); }
std::unexpected<IoError> io_failure(std::string_view text) { return std::unexpected(recovery_error(text)); }

// An empty clock falls back to the process's own UTC timestamp.
std::string now_utc(const UtcClock& clock) { return clock ? clock() : utc_timestamp(); }

// Cut at LF, the CR right before each LF going with it; a last line without
// LF counts. With `strip_crs`, every trailing CR is removed as well.
std::vector<std::string_view> recovery_lines(std::string_view text, bool strip_crs) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  // The loop stops once `at` reaches the end, so a final LF adds no empty line and empty text
  // yields no lines.
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    std::string_view line = text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    // Only one CR goes with the LF: "a\r\r\n" gives "a\r" unless strip_crs removes the rest too; a
    // last line without LF keeps its CRs.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (strip_crs)
      while (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return lines;
}

// Little-endian reads; the caller must have 2 or 4 readable bytes at p.
uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// One byte more than the 2 × kCaptureSampleLimit payload of a full sealed WAV, so a full capture
// with one odd trailing byte is still repaired (the byte is then cut).
constexpr uint64_t kMaxRepairPayload = 19'200'001;

}  // namespace

// Recovery failures are InvalidData, which keeps them apart from the OS errors passed through from
// lstat and open.
IoError recovery_error(std::string_view text) { return IoError::make(IoErrorKind::InvalidData, std::string(text)); }

// ---- Type checks -----------------------------------------------------------------

IoStatus check_history_directories(const fs::path& home_root) {
  const fs::path history = home_root / "voice-history";
  // lstat does not follow links, so a symlinked folder fails as not a directory; the first failing
  // path in this order decides the error, and a missing folder returns lstat's own error.
  for (const fs::path& dir : {home_root, history, history / "voice-captures", history / "assets"}) {
    auto st = history_fs().lstat(dir);
    if (!st) return std::unexpected(st.error());
    if (!st->is_directory()) return io_failure(kNotDirectory);
  }
  return {};
}

IoStatus check_capture_document_type(const fs::path& document) {
  auto st = history_fs().lstat(document);
  if (!st) return std::unexpected(st.error());
  // Unlike the WAV, a missing document is an error here.
  if (!st->is_regular()) return io_failure(kDocumentNotRegular);
  return {};
}

IoStatus check_capture_wav_type(const fs::path& wav) {
  auto st = history_fs().lstat(wav);
  if (!st) {
    // An absent WAV passes; only something other than a plain file under that name fails.
    if (st.error().kind == IoErrorKind::NotFound) return {};
    return std::unexpected(st.error());
  }
  if (!st->is_regular()) return io_failure(kWavNotRegular);
  return {};
}

IoStatus check_recovery_paths(const fs::path& home_root, const fs::path& document, const fs::path& wav) {
  if (auto r = check_history_directories(home_root); !r) return r;
  if (auto r = check_capture_document_type(document); !r) return r;
  return check_capture_wav_type(wav);
}

// ---- Lenient readers -------------------------------------------------------------

CodecResult<std::optional<std::string>> recovery_field(std::string_view text, std::string_view key) {
  if (!is_valid_utf8(text)) return text_failure(std::string(kNotUtf8));
  const auto lines = recovery_lines(text, true);
  size_t open = 0;
  while (open < lines.size() && lines[open] != "---") ++open;
  std::optional<std::string> value;
  bool seen = false;
  for (size_t i = open + 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line == "---") break;
    // Blank and indented lines are skipped, so nested values such as list items never match a key.
    if (line.empty() || begins_with_white_space(line)) continue;
    // The key must be followed directly by ':': for key "type", "type: X" matches but "typeX: Y"
    // and a bare "type" do not.
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') continue;
    // A key that appears twice in the front matter is an error rather than first-wins.
    if (seen) return text_failure(format_braces("duplicate {}", key));
    seen = true;
    // The value is returned raw and trimmed, not decoded; "type: VoiceCapture" gives
    // "VoiceCapture".
    value = std::string(trim_white_space(line.substr(key.size() + 1)));
  }
  return value;
}

CodecResult<std::string> recovery_string_field(std::string_view text, std::string_view key) {
  auto value = recovery_field(text, key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return text_failure(format_braces("{} is absent", key));
  // The raw value must be a JSON string literal, so title: "Voice capture" decodes to Voice
  // capture, while an unquoted value fails as invalid.
  auto decoded = decode_json_string(**value);
  if (!decoded) return text_failure(format_braces("{} is invalid", key));
  return std::move(*decoded);
}

CodecResult<std::optional<std::string>> recovery_section(std::string_view text, std::string_view heading) {
  if (!is_valid_utf8(text)) return text_failure(std::string(kNotUtf8));
  const auto lines = recovery_lines(text, false);
  // found == lines.size() means not seen yet; the heading must match a whole line anywhere in the
  // text, and a second match is rejected.
  size_t found = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != heading) continue;
    if (found != lines.size()) return text_failure(format_braces("duplicate {}", heading));
    found = i;
  }
  if (found == lines.size()) return std::optional<std::string>{};
  std::string body;
  bool any = false, content = false;
  for (size_t i = found + 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // A "## " line ends the section; deeper headings such as "### x" do not and then fail the
    // indent check.
    if (line.size() > 2 && line.starts_with("## ")) break;
    // Blank lines are dropped, not kept in the body, so blank lines inside the section vanish.
    if (line.empty()) continue;
    // Each other line needs a four-space indent, which is removed: "    hello" and "    world"
    // join as "hello\nworld".
    if (line.size() < 4 || !line.starts_with("    ")) return text_failure(format_braces("{} is malformed", heading));
    if (any) body += '\n';
    body += line.substr(4);
    any = true;
    if (line.size() > 4) content = true;
  }
  // A section with no lines, or only bare indents, is malformed rather than empty.
  if (!content) return text_failure(format_braces("{} is malformed", heading));
  return std::optional<std::string>(std::move(body));
}

CodecResult<CaptureIdentity> parse_recovery_document(std::string_view id, std::string_view text) {
  auto type = recovery_field(text, "type");
  if (!type) return std::unexpected(type.error());
  // type is compared raw, not JSON-decoded, and an absent type fails too because the optionals
  // differ.
  if (*type != std::optional<std::string>("VoiceCapture")) return text_failure(std::string(kIdentityInvalid));
  auto title = recovery_string_field(text, "title");
  if (!title) return std::unexpected(title.error());
  if (*title != "Voice capture") return text_failure(std::string(kIdentityInvalid));
  auto audio = recovery_field(text, "audio");
  if (!audio) return std::unexpected(audio.error());
  // audio must be exactly the reference this id would get, which ties the document to its own file
  // name.
  if (*audio != std::optional<std::string>(format_audio_reference(id))) return text_failure(std::string(kIdentityInvalid));

  auto mode_text = recovery_field(text, "mode");
  if (!mode_text) return std::unexpected(mode_text.error());
  std::optional<CaptureMode> mode;
  if (*mode_text) mode = parse_capture_mode(**mode_text);
  // An absent mode and an unparseable one both fail here.
  if (!mode) return text_failure("the recovery mode is invalid");

  CaptureIdentity identity;
  identity.id = std::string(id);
  identity.mode = *mode;
  std::pair<std::string_view, std::string*> fields[] = {{"startedAt", &identity.started_at},
                                                        {"language", &identity.language},
                                                        {"provider", &identity.provider},
                                                        {"model", &identity.model}};
  // Each of these four fields must be present and a valid JSON string, and the first failure is
  // returned.
  for (auto& [key, out] : fields) {
    auto value = recovery_string_field(text, key);
    if (!value) return std::unexpected(value.error());
    *out = std::move(*value);
  }
  return identity;
}

// ---- WAV repair --------------------------------------------------------------------

WavRepair repair_capture_wav(const fs::path& wav) {
  auto failed = [](IoError e) { return WavRepair{WavRepair::Kind::Failed, 0, false, std::move(e)}; };
  // Checked before opening so that a folder or link under the WAV name comes back as Failed;
  // O_NOFOLLOW below also refuses a link swapped in meanwhile.
  if (auto r = check_capture_wav_type(wav); !r) return failed(r.error());

  HistoryFs& fsys = history_fs();
  // What can be said about the file once it is closed again: a path that is
  // no longer a plain file (or none) is Failed, an I/O error is Failed (tried
  // again later), and only a file that truly cannot be repaired is Unusable.
  auto settle = [&](std::optional<IoError> os_error) {
    if (auto r = check_capture_wav_type(wav); !r) return failed(r.error());
    if (os_error) return failed(std::move(*os_error));
    return WavRepair{};
  };

  // Read-write, because repair may truncate the file and rewrites its header.
  auto file = open_file(fsys, wav, O_RDWR | O_NOFOLLOW);
  if (!file) {
    // A WAV removed between the type check and the open settles to the default result, not an I/O
    // failure.
    if (file.error().kind == IoErrorKind::NotFound) return settle(std::nullopt);
    return settle(file.error());
  }
  auto st = file->stat();
  if (!st) {
    file->reset();
    return settle(st.error());
  }
  // A file shorter than the header cannot hold a WAV and is left as it is.
  if (!st->is_regular() || st->size < kWavHeaderBytes) {
    file->reset();
    return settle(std::nullopt);
  }
  auto head = file->read_exact(kWavHeaderBytes);
  if (!head) {
    file->reset();
    // A file that shrank under us reads short: that is the file, not the disk.
    return settle(head.error().kind == IoErrorKind::InvalidData ? std::nullopt : std::optional<IoError>(head.error()));
  }
  const auto* h = reinterpret_cast<const uint8_t*>(head->data());
  // Example: a size of 44 + 3201 gives a payload of 3201, an even part of 3200 and 1600 samples.
  const uint64_t payload = st->size - kWavHeaderBytes;
  const uint64_t even = payload & ~uint64_t{1};
  const uint32_t riff = get_u32(h + 4), data = get_u32(h + 40);
  // The standard 44-byte header for 16-bit mono PCM at 16000 Hz, with 32000 bytes per second and
  // 2-byte blocks.
  const bool format_ok = std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVE", 4) == 0 &&
                         std::memcmp(h + 12, "fmt ", 4) == 0 && get_u32(h + 16) == 16 && get_u16(h + 20) == 1 &&
                         get_u16(h + 22) == 1 && get_u32(h + 24) == 16000 && get_u32(h + 28) == 32000 &&
                         get_u16(h + 32) == 2 && get_u16(h + 34) == 16 && std::memcmp(h + 36, "data", 4) == 0;
  // Two header states are accepted: the zero-sample header written at creation (36 and 0), or one
  // already matching the even payload, e.g. 3236 and 3200; anything else is not repaired.
  const bool lengths_ok = (riff == 36 && data == 0) || (uint64_t(riff) == even + 36 && uint64_t(data) == even);
  if (!format_ok || payload > kMaxRepairPayload || !lengths_ok) {
    file->reset();
    return settle(std::nullopt);
  }

  // An odd payload ends in half a sample, which is truncated away.
  const bool cut = payload != even;
  IoStatus r;
  // A default IoStatus is success, so without a cut the chain goes on to the seek.
  if (cut) r = file->truncate(kWavHeaderBytes + even);
  if (r) {
    // read_exact left the offset past the header, so it goes back to 0 before the rewrite.
    if (auto at = file->seek(0, SEEK_SET); !at) r = std::unexpected(at.error());
  }
  if (r) {
    const auto header = wav_header(even / 2);
    r = file->write_all(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
  }
  if (r) r = file->sync();
  // Close is always attempted; its error is reported only when every earlier step succeeded.
  IoStatus closed = file->close();
  if (r && !closed) r = closed;
  // settle re-checks the path first, so a WAV replaced by a non-regular file is reported as that
  // instead of the OS error.
  if (!r) return settle(r.error());
  return WavRepair{WavRepair::Kind::Repaired, even / 2, cut, {}};
}

// ---- Writes ------------------------------------------------------------------------

IoStatus write_recovered_document(const fs::path& home_root, const fs::path& document, const fs::path& wav,
                                  std::string_view expected, std::string_view next) {
  if (auto r = check_recovery_paths(home_root, document, wav); !r) return r;
  // replace_history_document refuses with WouldBlock when the document no longer holds `expected`.
  return replace_history_document(document, expected, next);
}

IoResult<bool> recover_retry_attempts(const fs::path& home_root, std::string_view id, const UtcClock& clock) {
  // The time is taken first and must be a valid UTC timestamp, otherwise nothing is written.
  const std::string finished_at = now_utc(clock);
  const fs::path history = home_root / "voice-history";
  auto text = read_capture_for_history(history, id);
  // Every failure in this function, I/O included, collapses into the one kRetryInvalid error.
  if (!text || !is_utc_timestamp(finished_at) || !is_valid_utf8(*text)) return io_failure(kRetryInvalid);
  auto attempts = read_retry_attempts(split_lines(*text).lines);
  if (!attempts) return io_failure(kRetryInvalid);
  // false means nothing needed closing: no attempts, or the last one already finished.
  if (attempts->empty() || attempts->back().finished) return false;
  RetryAttemptFinish finish;
  finish.finished_at = finished_at;
  finish.outcome = CaptureOutcome::Interrupted;
  finish.failure_kind = FailureKind::None;
  finish.delivery = DeliveryResult::NotAttempted;
  // Only the last attempt is finished, marked Interrupted with delivery not attempted, against the
  // text's current revision.
  auto next = finish_retry_attempt(*text, document_revision(*text), attempts->back().attempt_ref, finish);
  if (!next) return io_failure(kRetryInvalid);
  // The write compares against the text read above, so a concurrent change makes it fail.
  if (auto r = replace_history_document(capture_document_path(history, id), *text, *next); !r)
    return io_failure(kRetryInvalid);
  return true;
}

// ---- One capture -------------------------------------------------------------------

namespace {

// Turns a codec result into an InvalidData status; used to test a document edit before any file is
// touched.
IoStatus codec_step(const CodecResult<std::string>& r) {
  if (!r) return io_failure(r.error());
  return {};
}

// Outcome pair of a capture finished by recovery.
std::pair<CaptureOutcome, FailureKind> recovered_outcome(bool final_text, bool raw_text, bool audio) {
  if (final_text) return {CaptureOutcome::Saved, FailureKind::Insertion};
  if (raw_text || audio) return {CaptureOutcome::Saved, FailureKind::Transcription};
  return {CaptureOutcome::Failed, FailureKind::Repair};
}

bool has_audio(const WavRepair& repair) { return repair.kind == WavRepair::Kind::Repaired && repair.samples > 0; }

}  // namespace

IoResult<CaptureRecovery> recover_capture(const fs::path& home_root, std::string_view id, const UtcClock& clock) {
  const fs::path history = home_root / "voice-history";
  const fs::path document = capture_document_path(history, id);
  const fs::path wav = capture_asset_path(history, id);
  if (auto r = check_history_directories(home_root); !r) return std::unexpected(r.error());
  if (auto r = check_capture_document_type(document); !r) return std::unexpected(r.error());

  // O_NONBLOCK keeps the open from hanging if a FIFO replaces the document after the lstat check;
  // the fstat below confirms a plain file.
  auto file = open_file(history_fs(), document, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return std::unexpected(file.error());
  auto st = file->stat();
  if (!st) return std::unexpected(st.error());
  if (!st->is_regular()) return io_failure(kDocumentNotRegular);
  // A copy of the app that is still recording holds this lock; it stays ours
  // until this capture's recovery ends.
  auto locked = history_fs().try_lock(file->fd());
  if (!locked) return std::unexpected(locked.error());
  // Another process holds the lock, so this capture is returned untouched, without reading or
  // writing it.
  if (!*locked) return CaptureRecovery{false, true};
  auto read = file->read_to_end();
  if (!read) return std::unexpected(read.error());
  const std::string on_disk = std::move(*read);
  // A live streaming document is read only up to what a crash cannot have
  // torn (a commit cut inside a multi-byte character would otherwise make the
  // whole document unreadable); the writes still compare against the disk.
  std::string_view text = on_disk;
  if (std::string_view durable = durable_prefix_bytes(on_disk); recover_durable_prefix(durable)) text = durable;

  auto outcome_text = recovery_field(text, "outcome");
  if (!outcome_text) return io_failure(outcome_text.error());
  std::optional<CaptureOutcome> outcome;
  if (*outcome_text) outcome = parse_capture_outcome(**outcome_text);
  // A missing outcome is as invalid as an unknown one.
  if (!outcome) return io_failure("the recovery outcome is invalid");

  // Any outcome other than Recording means the capture itself finished, and only a dangling retry
  // attempt may need closing; that path re-reads the document itself.
  if (*outcome != CaptureOutcome::Recording) {
    auto r = recover_retry_attempts(home_root, id, clock);
    if (!r) return std::unexpected(r.error());
    return CaptureRecovery{};
  }

  // The WAV is only checked for captures still marked Recording.
  if (auto r = check_capture_wav_type(wav); !r) return std::unexpected(r.error());
  auto identity = parse_recovery_document(id, text);
  if (!identity) return io_failure(identity.error());
  auto finished_at = recovery_field(text, "finishedAt");
  if (!finished_at) return io_failure(finished_at.error());

  CaptureRecovery result;
  if (!*finished_at) {
    // Never sealed: seal with what is durable, then finish.
    std::vector<CommitRecord> records;
    std::optional<std::string> raw;
    // Only WhileSpeaking captures carry commit records; other modes seal without a raw transcript.
    if (identity->mode == CaptureMode::WhileSpeaking) {
      auto durable = recover_durable_prefix(on_disk);
      if (!durable) return io_failure(durable.error());
      records = std::move(durable->records);
      result.cut_short = durable->cut_short;
      // A raw transcript exists only when at least one commit record survived.
      if (!records.empty()) raw = join_commit_texts(records);
    }
    SealFacts facts;
    facts.finished_at = now_utc(clock);
    facts.raw_transcript = raw;
    facts.duration_ms = 0;
    // Tried before the WAV is touched: a document that cannot be sealed
    // leaves the audio as it is.
    if (auto r = codec_step(seal_capture_document(text, *identity, facts, records)); !r)
      return std::unexpected(r.error());
    const WavRepair repair = repair_capture_wav(wav);
    if (repair.kind == WavRepair::Kind::Failed) return std::unexpected(repair.error);
    // 125 / 2000 is 1/16, so at 16 samples per millisecond 1600 samples give 100 ms; with no
    // repaired WAV the duration stays 0.
    facts.duration_ms = repair.kind == WavRepair::Kind::Repaired ? repair.samples * 125 / 2000 : 0;
    auto sealed = seal_capture_document(text, *identity, facts, records);
    if (!sealed) return io_failure(sealed.error());
    // Compared against all the bytes on disk, not the durable prefix, so any change since the read
    // aborts the write.
    if (auto r = write_recovered_document(home_root, document, wav, on_disk, *sealed); !r)
      return std::unexpected(r.error());
    // A newly sealed document has no final transcript, so only raw text and audio count.
    auto [finished_outcome, kind] = recovered_outcome(false, raw.has_value(), has_audio(repair));
    auto finished = write_terminal_outcome(*sealed, finished_outcome, kind);
    if (!finished) return io_failure(finished.error());
    // A second compare-and-replace on top of the sealed bytes; a crash between the two writes
    // leaves a sealed document with no recorded outcome, which the next run finishes through the
    // branch below.
    if (auto r = write_recovered_document(home_root, document, wav, *sealed, *finished); !r)
      return std::unexpected(r.error());
    return result;
  }

  // Sealed, outcome never recorded.
  auto raw = recovery_section(text, "## Raw transcript");
  if (!raw) return io_failure(raw.error());
  auto final_text = recovery_section(text, "## Final transcript");
  if (!final_text) return io_failure(final_text.error());
  {
    // A trial run without audio, so a document that cannot take an outcome fails before the WAV is
    // touched.
    auto [trial_outcome, trial_kind] = recovered_outcome(final_text->has_value(), raw->has_value(), false);
    if (auto r = codec_step(write_terminal_outcome(text, trial_outcome, trial_kind)); !r)
      return std::unexpected(r.error());
  }
  const WavRepair repair = repair_capture_wav(wav);
  if (repair.kind == WavRepair::Kind::Failed) return std::unexpected(repair.error);
  // The real outcome counts the repaired audio; the write replaces the on-disk bytes directly.
  auto [finished_outcome, kind] = recovered_outcome(final_text->has_value(), raw->has_value(), has_audio(repair));
  auto finished = write_terminal_outcome(text, finished_outcome, kind);
  if (!finished) return io_failure(finished.error());
  if (auto r = write_recovered_document(home_root, document, wav, on_disk, *finished); !r)
    return std::unexpected(r.error());
  return result;
}

// ---- The walk ------------------------------------------------------------------------

std::expected<RecoveryReport, std::string> recover_voice_history(const fs::path& home_root, const UtcClock& clock) {
  const fs::path history = home_root / "voice-history";
  // Creating the layout comes first, so an empty home gets its folders and seed pages before
  // anything is checked.
  if (auto r = ensure_history_layout(history); !r)
    return std::unexpected(std::string("Voice history could not be opened."));
  if (auto r = check_history_directories(home_root); !r) return std::unexpected(std::string(kCannotStart));

  RecoveryReport report;
  auto entries = history_fs().list_dir(history / "voice-captures");
  if (!entries) {
    if (entries.error().kind != IoErrorKind::NotFound) return std::unexpected(std::string(kCannotStart));
    // A missing captures folder is treated as an empty one.
    entries = std::vector<DirEntry>{};
  }
  for (const DirEntry& entry : *entries) {
    const std::string& name = entry.name;
    // The length check keeps substr in range; a bare ".md" leaves an empty id, which is_capture_id
    // rejects.
    if (!is_valid_utf8(name) || name.size() < 3 || !name.ends_with(".md")) continue;
    const std::string id = name.substr(0, name.size() - 3);
    if (!is_capture_id(id)) continue;
    EntryType type = entry.type;
    // When the listing gives no entry type, lstat supplies it, and an entry that cannot be stat'ed
    // is noted and skipped.
    if (type == EntryType::Unknown) {
      auto st = history_fs().lstat(history / "voice-captures" / name);
      if (!st) {
        report.noted_ids.push_back(id);
        continue;
      }
      type = st->is_regular() ? EntryType::Regular : EntryType::Other;
    }
    if (type != EntryType::Regular) {
      report.noted_ids.push_back(id);
      continue;
    }
    auto recovered = recover_capture(home_root, id, clock);
    if (!recovered) {
      // A capture failure only aborts the walk when the folders themselves no longer pass;
      // otherwise the id is noted and the walk goes on.
      if (auto r = check_history_directories(home_root); !r) return std::unexpected(std::string(kCannotStart));
      report.noted_ids.push_back(id);
      continue;
    }
    if (recovered->live_elsewhere) report.live_ids.push_back(id);
    if (recovered->cut_short) report.noted_ids.push_back(id);
  }
  // Checked again after the walk, so folders replaced during recovery fail the whole run.
  if (auto r = check_history_directories(home_root); !r) return std::unexpected(std::string(kCannotStart));

  // Both lists are sorted and deduplicated, so the report lists each id once, in id order.
  for (auto* ids : {&report.noted_ids, &report.live_ids}) {
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  }
  return report;
}

}  // namespace tov::voice
