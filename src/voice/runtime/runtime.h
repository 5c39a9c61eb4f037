#pragma once
// The Voice runtime: all Voice state, owned by the main thread's slot. It is
// started by the setup hook, answers the 27 page requests and is driven by the
// pump. Subsystems that come later (the live part's session, shortcut
// listener and indicator, the history requests, retries, retention and
// start-up recovery, the desktop's sounds and permissions) are reached through
// the small tables of operations below, which default to stand-ins.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "orbel/app_shell.h"
#include "voice/pages/settings_store.h"
#include "voice/pages/shortcut_binding.h"
#include "voice/runtime/pump_signal.h"
#include "voice/runtime/runtime_json.h"
#include "voice/runtime/voice_bridge.h"
#include "voice/runtime/voice_services.h"
#include "voice/speech/audio_tympan.h"

namespace tov::voice {

namespace fs = std::filesystem;

// The model the settings name by default: the one this build's engine runs.
std::string_view pinned_model_id();
inline constexpr uint64_t kStartAttemptSpacingMs = 2000;

struct VoiceRuntime;

// The live part: what Voice needs of the screen, the keyboard and the
// pasteboard once the payload server is ready. Absent until built; kept
// until the runtime is dropped.
class LivePart {
 public:
  virtual ~LivePart() = default;
  // The cell the indicator panel keeps its latest body in.
  virtual SharedVoiceState& voice_state() = 0;
  virtual bool keyboard_listening() = 0;

  virtual Answer<Json> start_recording(VoiceRuntime& rt, const RevisedSettings& settings,
                                       const std::string& payload_base_url, const Json& payload) = 0;
  virtual Answer<Json> stop_recording(VoiceRuntime& rt) = 0;
  virtual Answer<Json> cancel_recording(VoiceRuntime& rt) = 0;
  virtual Answer<Json> acknowledge_delivery(VoiceRuntime& rt, const Json& payload) = 0;

  virtual Answer<Json> begin_shortcut_capture(VoiceRuntime& rt, ShortcutAction action) = 0;
  virtual void end_shortcut_capture() = 0;
  // Ends a pending capture and installs new working bindings.
  virtual void reset_capture_state(const ShortcutBinding& push_to_talk, const ShortcutBinding& toggle_dictation) = 0;
  virtual void set_sounds(bool sounds) = 0;

  virtual bool write_pasteboard_text(std::string_view text) = 0;
  // The `permission` object.
  virtual Json request_permission(PermissionKind kind) = 0;
  virtual bool open_permission_settings(PermissionKind kind) = 0;

  // Pump steps.
  virtual bool shortcut_capture_pending() = 0;
  virtual void shortcut_capture_step(VoiceRuntime& rt, const RevisedSettings& settings) = 0;
  virtual void process_session_events(VoiceRuntime& rt, const std::optional<std::string>& payload_base_url,
                                      const RevisedSettings& settings, uint64_t now_ms) = 0;
  // No capture plan or worker, no delivery waiting for the page, no delivery save pending.
  virtual bool session_idle() = 0;
  // After a pass: what may end the live part's rest, or nothing when the next
  // pass has work whatever happens (a dictation, a capture, a delivery...).
  virtual std::optional<PumpRest> rest(uint64_t now_ms) {
    (void)now_ms;
    return std::nullopt;
  }
};

// Builds the live part once the ready file names a port; a failure (the
// window could not be built, say) is answered "Voice is unavailable.".
using LivePartBuilder = std::function<Answer<std::unique_ptr<LivePart>>(
    VoiceRuntime& rt, const std::string& indicator_url, const RevisedSettings& settings)>;
struct LiveSession;
// The live part over the runtime's desktop services: the indicator window,
// the working bindings and the dictation session. `configure` runs on the
// session before the keyboard listener starts.
LivePartBuilder voice_live_part(std::function<void(LiveSession&)> configure = {});

// The history requests, each one call.
struct HistoryRequests {
  std::function<Answer<Json>(const fs::path& home)> list;
  // Navigates the main window to the history page.
  std::function<Answer<Json>(AppShell* app, const fs::path& ready_file)> open;
  // Copies a recording's text ("final" or "raw") through `write_text`.
  std::function<Answer<Json>(const fs::path& home, std::string_view capture_id, std::string_view kind,
                             const std::function<bool(std::string_view)>& write_text)>
      copy;
  // Tells the pages (history-changed) through `emit` once the recording is gone.
  std::function<Answer<Json>(const fs::path& home, std::string_view capture_id, const VoiceEventSink& emit)> remove;
  std::function<Answer<Json>(const fs::path& home, std::string_view capture_id)> audio_url;
};
HistoryRequests history_requests_unavailable();
// The real requests over the home root's voice-history folder.
HistoryRequests history_requests();

// Retry transcription: the request, the attempt detail, and the pump's
// collection step (run only while `pending_retry` is set).
struct RetryWork {
  std::function<Answer<Json>(VoiceRuntime& rt, const Json& payload)> start;
  std::function<Answer<Json>(const fs::path& home, std::string_view capture_id, std::string_view attempt_ref)> detail;
  std::function<void(VoiceRuntime& rt)> collect;
};
RetryWork retry_work_unavailable();

// Process-wide counters (saturating, never reset) that the availability
// request reports.
struct KeyboardListeningDiagnostics {
  std::atomic<bool> tap_enabled{false};
  std::atomic<uint64_t> tap_timeout_count{0};
  std::atomic<uint64_t> tap_user_disabled_count{0};
  std::atomic<uint64_t> key_down_count{0};
  std::atomic<uint64_t> binding_match_count{0};
  std::atomic<uint64_t> shortcut_capture_accepted_count{0};
  std::atomic<uint64_t> shortcut_capture_cancelled_count{0};
  std::atomic<uint64_t> shortcut_capture_timed_out_count{0};
  std::atomic<uint64_t> main_thread_pass_count{0};
  std::atomic<uint64_t> main_thread_pass_millis_max{0};
};
KeyboardListeningDiagnostics& keyboard_listening_diagnostics();

struct VoiceRuntimeOptions {
  Clocks clocks = Clocks::real();
  // The shell's ready-file reader: the payload base URL, or nothing.
  std::function<std::optional<std::string>(const fs::path&)> read_ready_file;
  // Repairs captures an earlier run left unfinished; runs before any request.
  // Answers the ids of the captures it could not finish (tried again at the
  // next start).
  std::function<Answer<std::vector<std::string>>(const fs::path& home)> recover_history =
      [](const fs::path&) -> Answer<std::vector<std::string>> { return std::vector<std::string>{}; };
  LivePartBuilder build_live_part = voice_live_part();
  HistoryRequests history = history_requests_unavailable();
  RetryWork retry = retry_work_unavailable();
  // The desktop services the live part, the session and the requests use; a
  // missing one answers as unavailable.
  VoiceServices services;
  // The audio retention job; runs on a thread of its own.
  std::function<void(const fs::path& home, uint64_t audio_limit_mb)> prune_history_audio =
      [](const fs::path&, uint64_t) {};
  bool start_pump_thread = true;
  // Starts the retention job's thread; false when none could be made.
  std::function<bool(std::function<void()>)> start_thread;
};

struct VoiceRuntime {
  VoiceRuntime() = default;
  VoiceRuntime(const VoiceRuntime&) = delete;
  VoiceRuntime& operator=(const VoiceRuntime&) = delete;
  // The pump's rest may look at the live part: it goes first.
  ~VoiceRuntime();

  AppShell* app = nullptr;
  VoiceRuntimeOptions options;
  std::unique_ptr<LivePart> live;
  // The running retry's result, opaque to everything but RetryWork.
  std::shared_ptr<void> pending_retry;
  bool listener_failure_notice_shown = false;
  fs::path home_root;
  fs::path ready_file;
  fs::path settings_page;
  fs::path vocabulary_page;
  fs::path history_folder;
  std::optional<uint64_t> next_start_attempt;
  // Captures start-up recovery could not finish, ascending, each once.
  std::vector<std::string> recovery_noted_ids;
  // Shared with the pump thread and everything that can give a pass work.
  std::shared_ptr<PumpSignal> pump_signal = std::make_shared<PumpSignal>();
  // The settings page as last read (main thread, like the rest).
  mutable SettingsPageCache settings_cache;

  // Sends a body on tovalmere-voice-event to the pages.
  bool emit(const Json& body) const;
  VoiceEventSink event_sink() const;
  std::optional<std::string> payload_base_url() const;
};

// Start-up recovery of the home root's history: the noted ids, or "Voice
// history could not be opened." / "Voice history recovery could not start.".
Answer<std::vector<std::string>> recover_history_at_start(const fs::path& home_root);
// Voice as the desktop app runs it: the real history requests, retries,
// recovery and audio retention.
VoiceRuntimeOptions desktop_voice_options();
// The same on the desktop's services (the app passes its Linux backends).
VoiceRuntimeOptions desktop_voice_options(VoiceServices services);

// Brings Voice up once per process (main thread, from the setup hook).
Answer<void> start_voice_runtime(AppShell& app, fs::path home_root, fs::path ready_file,
                                 VoiceRuntimeOptions options = {});

Answer<void> ensure_voice_started(VoiceRuntime& rt);
// The live part, or why there is none.
Answer<LivePart*> require_voice_ready(VoiceRuntime& rt);
Answer<RevisedSettings> load_runtime_settings(const VoiceRuntime& rt);
// save_voice_settings on the runtime's page. The kept reading needs no
// forgetting: the save renames a new file over the page, so the next read
// finds another identity.
SettingsResult<RevisedSettings> save_runtime_settings(VoiceRuntime& rt, const VoiceSettings& settings,
                                                      std::string_view expected_revision);

// The body of every VoiceJob (main thread).
void run_voice_request(VoiceJob job);
// The same, answering instead of sending (tests, benches).
VoiceReply answer_voice_request(const std::string& command, const Json& payload);

// Settings and vocabulary requests.
Answer<Json> update_voice_settings(VoiceRuntime& rt, const Json& payload);
Answer<Json> update_vocabulary_entry(VoiceRuntime& rt, const Json& payload);
Answer<Json> delete_vocabulary_entry(VoiceRuntime& rt, const Json& payload);
Answer<void> check_shortcut_bindings(VoiceRuntime& rt, const VoiceSettings& current, const VoiceSettings& next);

Json voice_availability(VoiceRuntime& rt, LivePart& live);

}  // namespace tov::voice
