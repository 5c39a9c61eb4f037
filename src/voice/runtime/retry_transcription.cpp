/*
 * Runs a second transcription of a stored recording. start_retry_transcription checks the request
 * and the runtime, opens a retry attempt in the capture document, and hands a RetryJob to a
 * detached thread. run_retry_transcription transcribes the WAV locally or remotely, applies the
 * vocabulary, sends one RetryResult over a oneshot channel and rings the pump signal.
 * collect_retry_result, run by the pump, takes that result (or sees the channel closed), writes
 * the attempt's finish and announces the history change. rt.pending_retry holds the receiving end
 * from the start to the collect.
 */
#include "voice/runtime/retry_transcription.h"

#include "base/thread_name.h"
#include "base/fs.h"
#include "base/text.h"
#include "voice/history/history_catalog.h"
#include "voice/history/history_io.h"
#include "voice/history/history_retry_validation.h"
#include "voice/history/runtime_history.h"
#include "voice/history/runtime_time.h"
#include "voice/pages/vocabulary.h"
#include "voice/pages/vocabulary_store.h"
#include "voice/runtime/runtime_json.h"
#include "voice/runtime/runtime_pump.h"
#include "voice/speech/speech_engine.h"
#include "voice/speech/speech_profile.h"

namespace tov::voice {
namespace {

// Bytes dropped from the front of the stored file before the rest is read as 16-bit PCM; a file
// shorter than this gives no transcript.
constexpr size_t kWavHeaderBytes = 44;

template <class T = Json>
Answer<T> say(std::string_view message) {
  return std::unexpected(std::string(message));
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// A null catalogue or api in the engine falls back to the compiled catalogue and the linked
// library, so a default RetryEngine runs the real speech side.
const CompiledCatalogue& catalogue_of(const retry::RetryEngine& e) {
  return e.catalogue ? *e.catalogue : compiled_catalogue();
}
const transcribe::TranscribeApi& api_of(const retry::RetryEngine& e) {
  return e.api ? *e.api : transcribe::linked_transcribe_api();
}

// Sends the stored WAV with the provider, model and language captured at the start; any failure
// comes back as no text, which the collect records as a transcription failure.
std::optional<std::string> transcribe_remote(const retry::RetryJob& job, const CancelFlag& cancel) {
  RemoteRequest request{job.payload_base_url, job.provider, job.model, job.language, job.wav_path};
  auto text = transcribe_remotely(request, cancel, job.engine.remote_limits);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> transcribe_local(const retry::RetryJob& job, const Flag& cancel) {
  // Only the "automatic" language is transcribed locally; any other gives no text, so the attempt
  // finishes as a transcription failure.
  if (job.language != "automatic") return std::nullopt;
  const auto& catalogue = catalogue_of(job.engine);
  auto model = open_speech_model(job.home_root, job.model, catalogue);
  if (!model) return std::nullopt;
  // The whole file is read into memory; after the header is removed, the remaining bytes become
  // float samples for the engine.
  auto bytes = read_file(job.wav_path);
  if (!bytes || bytes->size() < kWavHeaderBytes) return std::nullopt;
  std::string_view data(*bytes);
  data.remove_prefix(kWavHeaderBytes);
  auto samples = retry_pcm16_to_f32(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
  auto text = transcribe_capture_locally(**model, samples, std::nullopt, cancel, api_of(job.engine), catalogue);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The finished line of the attempt, the transcripts with it, written only
// over the document the start left.
bool write_retry_finish(const fs::path& history, const retry::RetryResult& r, const RetryAttemptFinish& finish) {
  // The capture must still be sealed, and finish_retry_attempt gets the revision the start
  // returned, so a document changed since then is not written over.
  auto current = require_sealed_capture(history, r.capture_id);
  if (!current) return false;
  auto next = finish_retry_attempt(*current, r.revision, r.attempt_ref, finish);
  if (!next) return false;
  return replace_history_document(capture_document_path(history, r.capture_id), *current, *next).has_value();
}

// A finish that could not be written would leave the attempt open, and an
// open last attempt refuses every later retry of the capture: close it as
// start-up recovery would (interrupted, not attempted), over whatever the
// document holds now.
bool close_retry_interrupted(const fs::path& history, const retry::RetryResult& r, const std::string& finished_at) {
  auto current = read_capture_for_history(history, r.capture_id);
  if (!current) return false;
  RetryAttemptFinish finish;
  finish.finished_at = finished_at;
  finish.outcome = CaptureOutcome::Interrupted;
  finish.failure_kind = FailureKind::None;
  finish.delivery = DeliveryResult::NotAttempted;
  // Unlike the normal finish, this one takes the document's present revision, so it can still
  // close the attempt after other changes to the document.
  auto next = finish_retry_attempt(*current, document_revision(*current), r.attempt_ref, finish);
  if (!next) return false;
  return replace_history_document(capture_document_path(history, r.capture_id), *current, *next).has_value();
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

std::vector<float> retry_pcm16_to_f32(std::span<const unsigned char> bytes) {
  std::vector<float> out;
  out.reserve(bytes.size() / 2);
  // Pairs are little-endian: bytes 0x34 0x12 make 0x1234 = 4660, about 0.1422; 0xFF 0xFF is -1;
  // 0x00 0x80 is -32768, slightly below -1.0. With 5 bytes the loop stops at i = 4, because 4 + 1
  // < 5 is false.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto sample = static_cast<int16_t>(static_cast<uint16_t>(bytes[i]) | (static_cast<uint16_t>(bytes[i + 1]) << 8));
    out.push_back(static_cast<float>(sample) / 32767.0f);
  }
  return out;
}

Answer<std::string> recording_changed_error(const std::expected<std::string, std::string>& started) {
  // Every failure of the start becomes this one message, and the error start_retry_attempt gave is
  // dropped; a success passes the new revision through.
  if (!started) return say<std::string>("That recording changed. Try again.");
  return *started;
}

Answer<Json> start_retry_transcription(VoiceRuntime& rt, const Json& payload, const retry::RetryEngine& engine) {
  // The checks run in this order: a busy capture, unreadable settings, a missing ready file or an
  // unreadable vocabulary is reported before the payload is looked at. Nothing is written to the
  // history until every check has passed.
  if (rt.live && !rt.live->session_idle()) return say("Finish the current Voice capture first.");
  auto settings = load_runtime_settings(rt);
  if (!settings) return std::unexpected(settings.error());
  auto base = rt.payload_base_url();
  if (!base) return say("Voice is waiting for the app to start.");
  auto vocabulary = read_vocabulary(rt.vocabulary_page);
  if (!vocabulary) return say("Vocabulary could not be read.");
  const Json* id_field = payload.is_object() && payload.contains("captureId") ? &payload["captureId"] : nullptr;
  if (!id_field || !id_field->is_string()) return say("That recording is unavailable.");
  // Only one retry may be pending; collect_retry_result clears the slot once it takes the result.
  if (rt.pending_retry) return say("A Voice retry is already running.");
  auto id = parse_history_id(id_field->get<std::string>());
  if (!id) return say("That recording is unavailable.");
  auto records = list_capture_records(history_layout(rt.home_root));
  if (!records) return say("Voice history could not be read.");
  // The id must name a listed record whose audio is available; an id that parses but matches no
  // record is refused the same way.
  bool usable = false;
  for (const auto& record : *records)
    if (record.id == *id && record.audio_available) usable = true;
  if (!usable) return say("That recording has no usable audio.");
  auto revision = sealed_capture_revision(rt.history_folder, *id);
  if (!revision) return say("That recording changed. Try again.");
  // The attempt gets a fresh id of its own, prefixed "retry-", which must still pass the history
  // id check.
  auto attempt_ref = parse_history_id("retry-" + new_capture_id());
  if (!attempt_ref) return say("Voice could not start that retry.");

  const VoiceSettings& s = settings->settings;
  // The route follows the provider at the moment of the start: only "local" runs on this machine,
  // and every other provider goes to the remote service through the payload base URL.
  bool local = s.provider == "local";
  RetryAttemptStart start;
  start.attempt_ref = *attempt_ref;
  start.started_at = utc_timestamp();
  start.route = local ? RetryRoute::Local : RetryRoute::Remote;
  start.provider = s.provider;
  start.model = s.model;
  start.language = s.language;
  start.mode = CaptureMode::AfterRecording;
  // This writes the open attempt. From here on the function ends by setting pending_retry, so the
  // collect can close the attempt even if no thread runs.
  auto started = recording_changed_error(start_retry_attempt(rt.history_folder, *id, *revision, start));
  if (!started) return std::unexpected(started.error());

  auto [tx, rx] = oneshot_channel<retry::RetryResult>();
  retry::RetryJob job;
  job.result = std::move(tx);
  job.home_root = rt.home_root;
  job.wav_path = capture_asset_path(rt.history_folder, *id);
  job.payload_base_url = *base;
  job.provider = s.provider;
  job.model = s.model;
  job.language = s.language;
  job.local = local;
  // Entries are moved out of the local copy into plain pairs, so the thread owns its vocabulary
  // and never reads the page.
  for (auto& e : vocabulary->entries) job.vocabulary.emplace_back(std::move(e.spoken), std::move(e.replacement));
  job.capture_id = *id;
  job.attempt_ref = *attempt_ref;
  job.revision = *started;
  job.copy = s.copy_final_text_to_clipboard;
  job.engine = engine;
  // Ringing after the send wakes a resting pump, so the result is collected on the next pass
  // rather than at the next timer.
  job.sent = [signal = rt.pump_signal] { signal->ring(); };

  // The ids, revision and copy flag are kept again here, so the collect can build a failure result
  // when the channel closes empty.
  auto pending = std::make_shared<retry::PendingRetry>();
  pending->result = std::move(rx);
  pending->capture_id = job.capture_id;
  pending->attempt_ref = job.attempt_ref;
  pending->revision = job.revision;
  pending->copy = job.copy;
  // The attempt is open on disk now. A thread that cannot be made drops the
  // job and so closes the channel: the next pump pass finishes the attempt.
  (void)start_detached_thread("tov-voice-retry", [job = std::move(job)]() mutable { run_retry_transcription(std::move(job)); });
  rt.pending_retry = std::move(pending);
  return Json(nullptr);
}

void run_retry_transcription(retry::RetryJob job) {
  // The result starts with no texts, which counts as failure; it gains them only when a non-blank
  // transcript stays non-blank after the vocabulary.
  retry::RetryResult result{job.capture_id, job.attempt_ref, job.revision, std::nullopt, std::nullopt, job.copy};
  try {
    Flag cancel = new_flag();  // never raised: a running retry is not cancelled
    std::optional<std::string> raw = job.local ? transcribe_local(job, cancel) : transcribe_remote(job, cancel);
    if (raw && !is_blank(*raw)) {
      std::vector<VocabularyRow> rows;
      rows.reserve(job.vocabulary.size());
      for (const auto& [spoken, replacement] : job.vocabulary) rows.push_back({spoken, replacement});
      // A transcript the vocabulary turns blank is also kept as a failure, so raw and final text
      // are always present together or both absent.
      std::string final_text = apply_vocabulary(*raw, rows);
      if (!is_blank(final_text)) {
        result.raw_text = std::move(*raw);
        result.final_text = std::move(final_text);
      }
    }
  } catch (...) {
    // Nothing may leave a thread; settled as a failed transcription below.
  }
  (void)job.result.try_send(std::move(result));  // the runtime may be gone at exit
  if (job.sent) job.sent();
}

void collect_retry_result(VoiceRuntime& rt) {
  // The runtime's slot is cast back to the PendingRetry that the start stored in it.
  auto pending = std::static_pointer_cast<retry::PendingRetry>(rt.pending_retry);
  if (!pending) return;
  retry::RetryResult result;
  if (auto got = pending->result.try_recv()) {
    result = std::move(*got);
  } else if (got.error() == RecvError::Empty) {
    return;
  } else {
    // The thread ended without a result: the retry failed.
    result = {pending->capture_id, pending->attempt_ref, pending->revision, std::nullopt, std::nullopt, pending->copy};
  }
  // Cleared before the history is written, so a later retry may start even when the writes below
  // fail.
  rt.pending_retry.reset();

  RetryAttemptFinish finish;
  // No text: outcome Saved, failure Transcription, nothing delivered. Text without copying:
  // delivery Saved, failure kind Insertion. A successful copy makes outcome and delivery Copied. A
  // failed copy, or no live part, keeps delivery Saved and sets failure kind Clipboard.
  if (!result.raw_text || !result.final_text) {
    finish.outcome = CaptureOutcome::Saved;
    finish.failure_kind = FailureKind::Transcription;
    finish.delivery = DeliveryResult::NotAttempted;
  } else {
    finish.raw_text = result.raw_text;
    finish.final_text = result.final_text;
    finish.delivery = DeliveryResult::Saved;
    finish.outcome = CaptureOutcome::Saved;
    finish.failure_kind = FailureKind::Insertion;
    if (result.copy) {
      if (rt.live && rt.live->write_pasteboard_text(*result.final_text)) {
        finish.outcome = CaptureOutcome::Copied;
        finish.delivery = DeliveryResult::Copied;
      } else {
        finish.failure_kind = FailureKind::Clipboard;
      }
    }
  }
  finish.finished_at = utc_timestamp();
  // If the normal finish cannot be written, the attempt is closed as interrupted instead; the
  // pages hear of a change only when one of the two writes succeeded.
  bool written = write_retry_finish(rt.history_folder, result, finish) ||
                 close_retry_interrupted(rt.history_folder, result, finish.finished_at);
  if (written) (void)rt.emit(history_changed_json());
}

Answer<Json> retry_detail(const fs::path& home_root, std::string_view capture_id, std::string_view attempt_ref) {
  // A capture id that does not parse gets the recording message; every later failure, an unknown
  // attempt ref included, gets this one.
  constexpr std::string_view kUnavailableAttempt = "That retry attempt is unavailable.";
  auto id = parse_history_id(std::string(capture_id));
  if (!id) return say("That recording is unavailable.");
  auto text = read_capture_for_history(home_root / "voice-history", *id);
  if (!text) return say(kUnavailableAttempt);
  auto ref = copy_history_id(attempt_ref);
  if (!ref) return say(kUnavailableAttempt);
  auto attempts = retry_attempts_from_text(*text);
  if (!attempts) return say(kUnavailableAttempt);
  for (const auto& a : *attempts) {
    if (a.attempt_ref != *ref) continue;
    // The summary gains the two texts, each null when the attempt has none.
    Json j = attempt_summary(a);
    j["rawText"] = optional_text(a.raw_text);
    j["finalText"] = optional_text(a.final_text);
    return j;
  }
  return say(kUnavailableAttempt);
}

RetryWork retry_work(retry::RetryEngine engine) {
  RetryWork r;
  // The engine is copied into the start closure, so any api and catalogue it points to must
  // outlive the returned RetryWork.
  r.start = [engine](VoiceRuntime& rt, const Json& payload) { return start_retry_transcription(rt, payload, engine); };
  r.detail = retry_detail;
  r.collect = collect_retry_result;
  return r;
}

}  // namespace tov::voice
