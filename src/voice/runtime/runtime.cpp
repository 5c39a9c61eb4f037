/*
 * Holds the Voice runtime's start-up, its lazy start of the live part, settings and vocabulary
 * edits, the availability report and the request dispatcher. start_voice_runtime builds a
 * VoiceRuntime, installs it in the process slot, registers run_voice_request as the job handler
 * and starts the pump thread. Each request takes the runtime from the slot, runs the handler that
 * request_table gives for its command, rings the pump signal and puts the runtime back. Handlers
 * that need the live part go through ensure_voice_started, which tries to build it at most once
 * per spacing interval. Page edits carry a revision, and a mismatch is answered with a "changed"
 * message.
 */
#include "voice/runtime/runtime.h"

#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/sha256.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "voice/history/history_io.h"
#include "voice/history/runtime_time.h"
#include "voice/pages/page_store.h"
#include "voice/speech/speech_catalogue.h"
#include "voice/runtime/dictation_notice.h"
#include "voice/runtime/permission_guidance.h"
#include "voice/runtime/runtime_pump.h"
#include "voice/runtime/runtime_slot.h"
#include "voice/runtime/shortcut_capture.h"
#include "voice/runtime/sounds.h"

namespace tov::voice {
namespace {

// Messages returned to the pages as user messages; the two "changed" ones tell a page its revision
// is stale.
constexpr std::string_view kUnavailable = "Voice is unavailable.";
constexpr std::string_view kNotYet = "Voice does not support that request yet.";
constexpr std::string_view kSettingsChanged = "Voice settings changed. Read them again.";
constexpr std::string_view kVocabularyChanged = "Vocabulary changed. Read it again.";

template <class T = Json>
Answer<T> say(std::string_view message) {
  return std::unexpected(std::string(message));
}

}  // namespace

// Every history request answers kNotYet, whatever its arguments.
HistoryRequests history_requests_unavailable() {
  HistoryRequests h;
  h.list = [](const fs::path&) { return say(kNotYet); };
  h.open = [](AppShell*, const fs::path&) { return say(kNotYet); };
  h.copy = [](const fs::path&, std::string_view, std::string_view, const std::function<bool(std::string_view)>&) {
    return say(kNotYet);
  };
  h.remove = [](const fs::path&, std::string_view, const VoiceEventSink&) { return say(kNotYet); };
  h.audio_url = [](const fs::path&, std::string_view) { return say(kNotYet); };
  return h;
}

// Start and detail answer kNotYet, and collect does nothing, so pump passes with these run no
// retry work.
RetryWork retry_work_unavailable() {
  RetryWork r;
  r.start = [](VoiceRuntime&, const Json&) { return say(kNotYet); };
  r.detail = [](const fs::path&, std::string_view, std::string_view) { return say(kNotYet); };
  r.collect = [](VoiceRuntime&) {};
  return r;
}

// A function-local static: one set of counters for the whole process, made on first use and read
// by voice_availability.
KeyboardListeningDiagnostics& keyboard_listening_diagnostics() {
  static KeyboardListeningDiagnostics d;
  return d;
}

// Puts the pump signal back awake, so a pump thread sleeping in wait() is woken and each later
// tick runs a pass.
VoiceRuntime::~VoiceRuntime() {
  if (pump_signal) pump_signal->stay_awake();
}

bool VoiceRuntime::emit(const Json& body) const {
  // The shell writes the body as JSON text; text it could not write never leaves.
  if (!app || !json_dump(body)) return false;
  app->emit(kVoiceEventName, body);
  return true;
}

// The sink holds this runtime by pointer, so it must not be kept after the runtime is gone.
VoiceEventSink VoiceRuntime::event_sink() const {
  return [this](const Json& body) { return emit(body); };
}

// Without a ready-file reader the base URL is never known, and every request that needs it answers
// that Voice is waiting for the app.
std::optional<std::string> VoiceRuntime::payload_base_url() const {
  return options.read_ready_file ? options.read_ready_file(ready_file) : std::nullopt;
}

// ---- start ---------------------------------------------------------------------

Answer<void> start_voice_runtime(AppShell& app, fs::path home_root, fs::path ready_file, VoiceRuntimeOptions options) {
  // History layout and recovery come first, so a failure here returns before any runtime is
  // installed or any thread is started.
  fs::path history = home_root / "voice-history";
  constexpr std::string_view kNotOpened = "Voice history could not be opened.";
  if (!ensure_history_layout(history)) return std::unexpected(std::string(kNotOpened));
  std::vector<std::string> noted;
  if (options.recover_history) {
    auto recovered = options.recover_history(home_root);
    // A recovery error equal to the "could not be opened" message passes through; any other is
    // replaced by a general one.
    if (!recovered)
      return std::unexpected(std::string(recovered.error() == kNotOpened ? kNotOpened
                                                                          : "Voice history recovery could not start."));
    noted = std::move(*recovered);
  }

  if (!options.start_thread)
    options.start_thread = [](std::function<void()> body) {
      return start_detached_thread("tov-voice-prune", std::move(body)).has_value();
    };
  auto rt = std::make_unique<VoiceRuntime>();
  rt->app = &app;
  rt->home_root = home_root;
  rt->ready_file = ready_file;
  rt->settings_page = history / "settings.md";
  rt->vocabulary_page = history / "vocabulary.md";
  rt->history_folder = history;
  rt->recovery_noted_ids = std::move(noted);
  // Copied out before options is moved into the runtime, because the pump inputs below still need
  // them afterwards.
  bool start_pump = options.start_pump_thread;
  Clocks clocks = options.clocks;
  auto read_ready = options.read_ready_file;
  rt->options = std::move(options);
  // Built after the move, from the clocks now held in rt->options.
  rt->settings_cache = SettingsPageCache(rt->options.clocks.wall);
  // Taken before rt moves into the slot; the pump thread and the runtime share this signal.
  auto signal = rt->pump_signal;

  set_trace_folder(home_root / "diagnostics");
  install_voice_runtime(std::move(rt));
  set_voice_job_handler(run_voice_request);
  // The hook holds the shell by reference, so the shell must outlive it; a body that cannot be
  // dumped is dropped without a word.
  set_dictation_notice_hook([&app](std::string_view text, bool is_notice) {
    Json body = dictation_notice_json(text, is_notice);
    if (json_dump(body)) app.emit(kVoiceEventName, body);
  });

  // The running flag is made only when none exists and is reused by later starts; it is set true
  // before the pump thread starts.
  auto running = voice_pump_running_flag();
  if (!running) {
    (void)set_voice_pump_running_flag(std::make_shared<std::atomic<bool>>(false));
    running = voice_pump_running_flag();
  }
  running->store(true);
  if (start_pump) {
    PumpInputs inputs{&app.main_thread(), ready_file, read_ready, running,
                      std::make_shared<std::atomic<bool>>(false), pump_voice_runtime, clocks, nullptr, signal};
    // Without its pump Voice never starts: the setup hook fails and start-up ends.
    auto started = start_detached_thread("tov-voice-pump", [inputs = std::move(inputs)]() mutable {
      run_voice_pump(std::move(inputs));
    });
    // On failure the flag is lowered and Voice is stopped, so the installed runtime is not left
    // behind without a pump.
    if (!started) {
      running->store(false);
      stop_voice_for_exit();
      return std::unexpected("the Voice pump thread could not start: " + started.error());
    }
  }
  return {};
}

Answer<RevisedSettings> load_runtime_settings(const VoiceRuntime& rt) {
  // The cache is handed defaults naming the local provider and the pinned model; any read failure
  // becomes one fixed message.
  auto r = rt.settings_cache.read(rt.settings_page, default_voice_settings("local", pinned_model_id()));
  if (!r) return std::unexpected(std::string("Voice settings could not be read."));
  return std::move(*r);
}

SettingsResult<RevisedSettings> save_runtime_settings(VoiceRuntime& rt, const VoiceSettings& settings,
                                                      std::string_view expected_revision) {
  return save_voice_settings(rt.settings_page, settings, expected_revision);
}

Answer<void> ensure_voice_started(VoiceRuntime& rt) {
  // Once built, the live part is kept, and later calls return at once.
  if (rt.live) return {};
  uint64_t now = rt.options.clocks.monotonic_ms();
  // Attempts are spaced: with a spacing of S ms, an attempt at now = 1000 sets the next allowed
  // time to 1000 + S, and any call before then fails with kUnavailable without trying. The stamp
  // is set before the attempt, so failed attempts are spaced too; near UINT64_MAX it saturates
  // instead of wrapping.
  if (rt.next_start_attempt && now < *rt.next_start_attempt) return std::unexpected(std::string(kUnavailable));
  rt.next_start_attempt = now > UINT64_MAX - kStartAttemptSpacingMs ? UINT64_MAX : now + kStartAttemptSpacingMs;

  auto base = rt.payload_base_url();
  if (!base) return std::unexpected(std::string("Voice is waiting for the app to start."));
  // The base URL is "http://127.0.0.1:<digits>/", so the address always parses.
  std::string indicator_url = *base + "voice-indicator";
  auto settings = load_runtime_settings(rt);
  if (!settings) return std::unexpected(settings.error());
  // A builder in the options replaces the default one; a failed build or a null part counts as
  // unavailable, and the next try waits out the spacing.
  auto live = rt.options.build_live_part ? rt.options.build_live_part(rt, indicator_url, *settings)
                                         : voice_live_part()(rt, indicator_url, *settings);
  if (!live || !*live) return std::unexpected(std::string(kUnavailable));
  rt.live = std::move(*live);
  return {};
}

Answer<LivePart*> require_voice_ready(VoiceRuntime& rt) {
  if (auto r = ensure_voice_started(rt); !r) return std::unexpected(r.error());
  if (!rt.live) return std::unexpected(std::string(kUnavailable));
  return rt.live.get();
}

// ---- settings and vocabulary ---------------------------------------------------

Answer<void> check_shortcut_bindings(VoiceRuntime& rt, const VoiceSettings& current, const VoiceSettings& next) {
  // When neither binding changed, nothing is checked and Voice is not started.
  bool ptt_changed = current.push_to_talk != next.push_to_talk;
  bool toggle_changed = current.toggle_dictation != next.toggle_dictation;
  if (!ptt_changed && !toggle_changed) return {};
  // A changed binding needs Voice started; if it cannot start, the save is refused with that
  // error.
  if (auto r = ensure_voice_started(rt); !r) return r;
  std::optional<ShortcutConflict> conflict;
  ShortcutAction refused = ShortcutAction::PushToTalk;
  // Push-to-talk is checked first, against the new toggle. The toggle is checked only when
  // push-to-talk has no conflict, so refused names the first action that conflicts.
  if (ptt_changed)
    conflict = find_shortcut_conflict(ShortcutAction::PushToTalk, next.push_to_talk, next.toggle_dictation);
  if (!conflict && toggle_changed) {
    conflict = find_shortcut_conflict(ShortcutAction::ToggleDictation, next.toggle_dictation, next.push_to_talk);
    refused = ShortcutAction::ToggleDictation;
  }
  if (!conflict) return {};
  // The pages hear of the refusal before the request fails; if that event cannot be sent, its
  // error is answered instead of the refusal message.
  if (auto r = emit_shortcut_refused(rt.event_sink(), refused, *conflict); !r) return r;
  return std::unexpected(shortcut_refusal_message(*conflict));
}

namespace {

// Saves settings whose bindings passed their check, hands the new bindings to
// the live part, and tells the pages.
Answer<Json> save_and_announce(VoiceRuntime& rt, const VoiceSettings& next, std::string_view revision) {
  auto saved = save_runtime_settings(rt, next, revision);
  // Any save failure is reported as a settings change, asking the page to read again.
  if (!saved) return say(kSettingsChanged);
  if (rt.live) {
    // The live part gets copies of the bindings and the sounds as saved, which may differ from the
    // ones requested.
    rt.live->reset_capture_state(clone_shortcut_binding(saved->settings.push_to_talk),
                                 clone_shortcut_binding(saved->settings.toggle_dictation));
    rt.live->set_sounds(saved->settings.sounds);
  }
  if (auto r = emit_settings_changed(rt.event_sink(), *saved); !r) return std::unexpected(r.error());
  return Json(nullptr);
}

// Steps shared by the vocabulary update and delete: the page as read, its
// rows, and the row the entry id names.
struct VocabularyEdit {
  // The page exactly as read: the base the new document is rendered from and the content the save
  // expects to replace.
  std::string bytes;
  std::vector<VocabularyRow> rows;
  // Position in rows named by the entry id.
  size_t index = 0;
};

std::optional<VocabularyEdit> open_vocabulary_edit(const VoiceRuntime& rt, std::string_view entry_id,
                                                   std::string_view revision) {
  auto bytes = read_page_bytes(rt.vocabulary_page);
  // The revision is the SHA-256 hex of the page bytes, so a page changed by even one byte since
  // the caller read it fails here; bytes that are not valid UTF-8 are refused too.
  if (!bytes || sha256_hex(*bytes) != revision || !is_valid_utf8(*bytes)) return std::nullopt;
  auto rows = parse_vocabulary_rows(*bytes);
  if (!rows) return std::nullopt;
  auto index = parse_row_id(entry_id);
  // An entry id that does not parse, or points past the last row, is treated like a changed page.
  if (!index || *index >= rows->size()) return std::nullopt;
  return VocabularyEdit{std::move(*bytes), std::move(*rows), *index};
}

Answer<Json> finish_vocabulary_edit(const VoiceRuntime& rt, const VocabularyEdit& edit) {
  // Render, save over the old bytes, then parse the result again; a failure at any step answers
  // kVocabularyChanged.
  auto next = render_vocabulary_document(edit.bytes, edit.rows);
  if (!next) return say(kVocabularyChanged);
  if (!save_vocabulary(rt.vocabulary_page, edit.bytes, *next)) return say(kVocabularyChanged);
  if (!vocabulary_from_text(*next)) return say(kVocabularyChanged);
  return Json(nullptr);
}

}  // namespace

Answer<Json> update_voice_settings(VoiceRuntime& rt, const Json& payload) {
  // Order: current settings, revision, new settings merged over the current ones from the payload,
  // binding check, save; the first failure is the answer.
  auto current = load_runtime_settings(rt);
  if (!current) return std::unexpected(current.error());
  auto revision = expected_revision_from_payload(payload);
  if (!revision) return std::unexpected(revision.error());
  auto next = settings_from_json(current->settings, payload);
  if (!next) return std::unexpected(next.error());
  if (auto r = check_shortcut_bindings(rt, current->settings, *next); !r) return std::unexpected(r.error());
  return save_and_announce(rt, *next, *revision);
}

Answer<Json> update_vocabulary_entry(VoiceRuntime& rt, const Json& payload) {
  auto entry_id = string_field_from_payload(payload, "entryId");
  if (!entry_id) return std::unexpected(entry_id.error());
  // spoken and replacement are each optional: a field left out keeps the row's current value.
  auto spoken = optional_string_field(payload, "spoken");
  if (!spoken) return std::unexpected(spoken.error());
  auto replacement = optional_string_field(payload, "replacement");
  if (!replacement) return std::unexpected(replacement.error());
  auto revision = expected_revision_from_payload(payload);
  if (!revision) return std::unexpected(revision.error());
  auto edit = open_vocabulary_edit(rt, *entry_id, *revision);
  if (!edit) return say(kVocabularyChanged);
  if (*spoken) edit->rows[edit->index].spoken = std::move(**spoken);
  if (*replacement) edit->rows[edit->index].replacement = std::move(**replacement);
  return finish_vocabulary_edit(rt, *edit);
}

Answer<Json> delete_vocabulary_entry(VoiceRuntime& rt, const Json& payload) {
  auto entry_id = string_field_from_payload(payload, "entryId");
  if (!entry_id) return std::unexpected(entry_id.error());
  auto revision = expected_revision_from_payload(payload);
  if (!revision) return std::unexpected(revision.error());
  auto edit = open_vocabulary_edit(rt, *entry_id, *revision);
  if (!edit) return say(kVocabularyChanged);
  // The row is chosen by position; the saved page has new bytes and so a new revision, which the
  // page must read again.
  edit->rows.erase(edit->rows.begin() + static_cast<std::ptrdiff_t>(edit->index));
  return finish_vocabulary_edit(rt, *edit);
}

// ---- availability ------------------------------------------------------------

Json voice_availability(VoiceRuntime& rt, LivePart& live) {
  const auto& services = rt.options.services;
  // The microphone has three answers: Granted is "granted", Denied is "denied", and NotGranted or
  // Undetermined is "unknown". The other two kinds have only two: anything but Granted is reported
  // as "denied".
  auto mic = permission_status(services, PermissionKind::Microphone);
  std::string mic_word = mic == PermissionStatus::Granted  ? "granted"
                         : mic == PermissionStatus::Denied ? "denied"
                                                           : "unknown";
  auto word = [&services](PermissionKind kind) {
    return permission_status(services, kind) == PermissionStatus::Granted ? "granted" : "denied";
  };
  Json permissions = Json::object();
  permissions["microphone"] = mic_word;
  permissions["inputMonitoring"] = word(PermissionKind::InputMonitoring);
  permissions["accessibility"] = word(PermissionKind::Accessibility);

  // Each counter is loaded on its own, so the set is not one snapshot: counters may move between
  // loads.
  auto& k = keyboard_listening_diagnostics();
  Json diagnostics = Json::object();
  diagnostics["tapEnabled"] = k.tap_enabled.load();
  diagnostics["tapTimeoutCount"] = k.tap_timeout_count.load();
  diagnostics["tapUserDisabledCount"] = k.tap_user_disabled_count.load();
  diagnostics["keyDownCount"] = k.key_down_count.load();
  diagnostics["bindingMatchCount"] = k.binding_match_count.load();
  diagnostics["shortcutCaptureAcceptedCount"] = k.shortcut_capture_accepted_count.load();
  diagnostics["shortcutCaptureCancelledCount"] = k.shortcut_capture_cancelled_count.load();
  diagnostics["shortcutCaptureTimedOutCount"] = k.shortcut_capture_timed_out_count.load();
  diagnostics["mainThreadPassCount"] = k.main_thread_pass_count.load();
  diagnostics["mainThreadPassMillisMax"] = k.main_thread_pass_millis_max.load();

  Json j = Json::object();
  j["support"] = "available";
  j["capability"] = "packaged-orbel";
  // The top-level "permission" repeats the microphone's word.
  j["permission"] = mic_word;
  j["permissions"] = std::move(permissions);
  j["keyboardListening"] = live.keyboard_listening();
  auto notice = current_dictation_notice();
  j["dictationNotice"] = notice ? Json(*notice) : Json(nullptr);
  j["reason"] = nullptr;
  j["diagnostics"] = std::move(diagnostics);
  return j;
}

// ---- the dispatcher ------------------------------------------------------------

namespace {

using Handler = Answer<Json> (*)(VoiceRuntime&, const Json&);

// Starts Voice if needed and runs work on the live part; otherwise the start's error is the
// answer.
Answer<Json> ready_then(VoiceRuntime& rt, const std::function<Answer<Json>(LivePart&)>& work) {
  auto live = require_voice_ready(rt);
  if (!live) return std::unexpected(live.error());
  return work(**live);
}

// The same gate as ready_then, written out over rt.live; used by the capture stop, cancel and
// delivery acknowledgement.
Answer<Json> start_gate_then(VoiceRuntime& rt, const std::function<Answer<Json>(LivePart&)>& work) {
  if (auto r = ensure_voice_started(rt); !r) return std::unexpected(r.error());
  if (!rt.live) return say(kUnavailable);
  return work(*rt.live);
}

const std::unordered_map<std::string_view, Handler>& request_table() {
  // Built once, on the first request, and only read afterwards; the keys are string literals, so
  // their views stay valid. A command not listed here answers kNotYet.
  static const std::unordered_map<std::string_view, Handler> table = {
      {"tovalmere.voice.state",
       [](VoiceRuntime& rt, const Json&) { return ready_then(rt, [](LivePart& l) { return Answer<Json>(read_shared_voice_state(l.voice_state())); });
       }},
      {"tovalmere.voice.availability",
       [](VoiceRuntime& rt, const Json&) {
         return ready_then(rt, [&rt](LivePart& l) { return Answer<Json>(voice_availability(rt, l)); });
       }},
      {"tovalmere.voice.capture.start",
       [](VoiceRuntime& rt, const Json& p) -> Answer<Json> {
         // Voice is started before the settings and base URL are read, so a failed start is the
         // error shown even when the settings are also unreadable.
         if (auto r = ensure_voice_started(rt); !r) return std::unexpected(r.error());
         auto settings = load_runtime_settings(rt);
         if (!settings) return std::unexpected(settings.error());
         auto base = rt.payload_base_url();
         if (!base) return say("Voice is waiting for the app to start.");
         if (!rt.live) return say(kUnavailable);
         return rt.live->start_recording(rt, *settings, *base, p);
       }},
      {"tovalmere.voice.capture.stop",
       [](VoiceRuntime& rt, const Json&) { return start_gate_then(rt, [&rt](LivePart& l) { return l.stop_recording(rt); }); }},
      {"tovalmere.voice.capture.cancel",
       [](VoiceRuntime& rt, const Json&) {
         return start_gate_then(rt, [&rt](LivePart& l) { return l.cancel_recording(rt); });
       }},
      {"tovalmere.voice.capture.acknowledge-delivery",
       [](VoiceRuntime& rt, const Json& p) {
         return start_gate_then(rt, [&rt, &p](LivePart& l) { return l.acknowledge_delivery(rt, p); });
       }},
      {"tovalmere.voice.settings.read",
       [](VoiceRuntime& rt, const Json&) -> Answer<Json> {
         // Reading settings needs no live part, so it works while Voice cannot start.
         auto s = load_runtime_settings(rt);
         if (!s) return std::unexpected(s.error());
         return settings_json(std::move(*s));
       }},
      {"tovalmere.voice.settings.update", update_voice_settings},
      {"tovalmere.voice.shortcut.capture", [](VoiceRuntime& rt, const Json& p) { return begin_shortcut_capture(rt, p); }},
      {"tovalmere.voice.shortcut.cancel", [](VoiceRuntime& rt, const Json&) { return cancel_shortcut_capture(rt); }},
      {"tovalmere.voice.shortcut.restore", restore_shortcut},
      {"tovalmere.voice.shortcut.restore-all", restore_all_shortcuts},
      {"tovalmere.voice.vocabulary.read",
       [](VoiceRuntime& rt, const Json&) -> Answer<Json> {
         auto d = read_vocabulary(rt.vocabulary_page);
         if (!d) return say("Vocabulary could not be read.");
         return vocabulary_json(*d);
       }},
      {"tovalmere.voice.vocabulary.create",
       [](VoiceRuntime& rt, const Json& p) -> Answer<Json> {
         auto spoken = string_field_from_payload(p, "spoken");
         if (!spoken) return std::unexpected(spoken.error());
         auto replacement = string_field_from_payload(p, "replacement");
         if (!replacement) return std::unexpected(replacement.error());
         auto revision = expected_revision_from_payload(p);
         if (!revision) return std::unexpected(revision.error());
         // Create needs both fields and the page revision; a stale revision or a failed write
         // answers kVocabularyChanged.
         if (!add_vocabulary_entry(rt.vocabulary_page, *spoken, *replacement, *revision)) return say(kVocabularyChanged);
         return Json(nullptr);
       }},
      {"tovalmere.voice.vocabulary.update", update_vocabulary_entry},
      {"tovalmere.voice.vocabulary.delete", delete_vocabulary_entry},
      {"tovalmere.voice.vocabulary.replace",
       [](VoiceRuntime& rt, const Json& p) -> Answer<Json> {
         auto rows = vocabulary_entries_from_payload(p);
         if (!rows) return std::unexpected(rows.error());
         auto revision = expected_revision_from_payload(p);
         if (!revision) return std::unexpected(revision.error());
         if (!replace_vocabulary_entries(rt.vocabulary_page, *rows, *revision)) return say(kVocabularyChanged);
         return Json(nullptr);
       }},
      {"tovalmere.voice.history.list", [](VoiceRuntime& rt, const Json&) { return rt.options.history.list(rt.home_root); }},
      {"tovalmere.voice.history.open",
       [](VoiceRuntime& rt, const Json&) { return rt.options.history.open(rt.app, rt.ready_file); }},
      {"tovalmere.voice.history.copy",
       [](VoiceRuntime& rt, const Json& p) -> Answer<Json> {
         auto id = string_field_from_payload(p, "captureId");
         if (!id) return std::unexpected(id.error());
         auto kind = string_field_from_payload(p, "kind");
         if (!kind) return std::unexpected(kind.error());
         // The copy needs the live part for the pasteboard; the callback holds it by reference and
         // is used only during this call.
         return ready_then(rt, [&](LivePart& l) {
           return rt.options.history.copy(rt.home_root, *id, *kind,
                                          [&l](std::string_view text) { return l.write_pasteboard_text(text); });
         });
       }},
      {"tovalmere.voice.history.delete",
       [](VoiceRuntime& rt, const Json& p) -> Answer<Json> {
         auto id = string_field_from_payload(p, "captureId");
         if (!id) return std::unexpected(id.error());
         return rt.options.history.remove(rt.home_root, *id, rt.event_sink());
       }},
      {"tovalmere.voice.history.audio-url",
       [](VoiceRuntime& rt, const Json& p) -> Answer<Json> {
         auto id = string_field_from_payload(p, "captureId");
         if (!id) return std::unexpected(id.error());
         return rt.options.history.audio_url(rt.home_root, *id);
       }},
      {"tovalmere.voice.history.retry-detail",
       [](VoiceRuntime& rt, const Json& p) -> Answer<Json> {
         auto id = string_field_from_payload(p, "captureId");
         if (!id) return std::unexpected(id.error());
         auto ref = string_field_from_payload(p, "attemptRef");
         if (!ref) return std::unexpected(ref.error());
         return rt.options.retry.detail(rt.home_root, *id, *ref);
       }},
      {"tovalmere.voice.history.retry-transcribe",
       [](VoiceRuntime& rt, const Json& p) { return rt.options.retry.start(rt, p); }},
      {"tovalmere.voice.sound.preview",
       [](VoiceRuntime& rt, const Json& p) -> Answer<Json> {
         auto id = string_field_from_payload(p, "sound");
         if (!id) return std::unexpected(id.error());
         // The preview plays through the services' sounds and needs no live part.
         auto played = preview_sound(rt.options.services.sounds, *id);
         if (!played) return std::unexpected(std::move(played.error()));
         return Json(nullptr);
       }},
      {"tovalmere.voice.permission.request",
       [](VoiceRuntime& rt, const Json& p) -> Answer<Json> {
         auto kind = permission_kind_from_payload(p);
         if (!kind) return std::unexpected(kind.error());
         // Permission requests are answered by the live part, so they start Voice first.
         return ready_then(rt, [k = *kind](LivePart& l) { return Answer<Json>(l.request_permission(k)); });
       }},
      {"tovalmere.voice.permission.open-settings",
       [](VoiceRuntime& rt, const Json& p) -> Answer<Json> {
         auto kind = permission_kind_from_payload(p);
         if (!kind) return std::unexpected(kind.error());
         return ready_then(rt, [k = *kind](LivePart& l) -> Answer<Json> {
           if (!l.open_permission_settings(k)) return say("Permission settings could not be opened.");
           return Json(nullptr);
         });
       }},
  };
  return table;
}

}  // namespace

VoiceReply answer_voice_request(const std::string& command, const Json& payload) {
  // The runtime leaves the process slot while the handler runs and is put back afterwards; with
  // none installed, every command answers kUnavailable.
  auto rt = take_voice_runtime();
  if (!rt) return VoiceReply::user_message(std::string(kUnavailable));
  const auto& table = request_table();
  auto it = table.find(command);
  Answer<Json> answer = it == table.end() ? say(kNotYet) : it->second(*rt, payload);
  // A request may have given the next pass work (a capture, a retry, new settings...).
  rt->pump_signal->ring();
  put_voice_runtime(std::move(rt));
  // A value becomes the reply's value; an error string becomes a message for the user.
  return answer ? VoiceReply::of_value(std::move(*answer)) : VoiceReply::user_message(std::move(answer.error()));
}

void run_voice_request(VoiceJob job) {
  VoiceReply reply = answer_voice_request(job.command, job.payload);
  // The payload is released before the reply is sent; try_send's result is ignored, so a requester
  // that has gone away simply gets no reply.
  job.payload = nullptr;
  (void)job.reply.try_send(std::move(reply));
}

// The pinned model is the id of the compiled catalogue.
std::string_view pinned_model_id() { return compiled_catalogue().id; }

}  // namespace tov::voice
