#pragma once
// One dictation from its start to its delivered text: the microphone, the
// pre-roll, the capture worker and its events, stop, cancel and abort, and the
// key gestures of the shortcut. Everything but the sample sink runs on the
// main thread, inside a page request or a pump pass.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "voice/history/history_catalog_validation.h"
#include "voice/runtime/delivery.h"
#include "voice/runtime/delivery_results.h"
#include "voice/runtime/indicator.h"
#include "voice/runtime/keyboard_listener.h"
#include "voice/runtime/pasteboard_session.h"
#include "voice/runtime/permission_guidance.h"
#include "voice/runtime/pump_signal.h"
#include "voice/runtime/runtime_json.h"
#include "voice/runtime/session_phase.h"
#include "voice/runtime/shortcut_state.h"
#include "voice/runtime/sounds.h"
#include "voice/runtime/voice_services.h"
#include "voice/pages/settings_store.h"
#include "voice/speech/audio_tympan.h"
#include "voice/speech/capture_worker.h"

namespace tov::voice {

namespace fs = std::filesystem;

struct VoiceRuntime;

inline constexpr std::string_view kAlreadyRecording = "Voice is already recording.";
inline constexpr std::string_view kNotRecording = "Voice is not recording.";
inline constexpr std::string_view kNotReadyToRecord = "Voice is not ready to record.";
inline constexpr std::string_view kCouldNotKeepUp = "Voice could not keep up with the microphone.";
inline constexpr std::string_view kAudioNotSaved = "Voice could not save microphone audio safely.";
inline constexpr std::string_view kCouldNotStop = "Voice could not stop safely.";
inline constexpr std::string_view kHistoryCouldNotStart = "Voice history could not start this recording.";
inline constexpr std::string_view kRecordingNotSaved = "That recording could not be saved.";
inline constexpr std::string_view kKeyboardLost =
    "The dictation shortcut stopped receiving keyboard events. Reopen the app, then press the shortcut again.";
inline constexpr std::string_view kComposerTarget = "tovalmere-composer";

// The microphone thread's ends kept by the session.
struct MicrophoneHandle {
  Sender<MicrophoneCommand> stop;
  Receiver<MicrophoneStatus> status;
};

// The runtime's ends of one capture worker.
struct CaptureWorkerHandle {
  Sender<CaptureInput> inputs;
  Receiver<CaptureEvent> events;
  std::optional<Receiver<CaptureStartReport>> report;  // none once taken
  CaptureHandle shared;
  bool copy = false, paste = false, composer = false;
};

// Threads the session starts; joined once they have been told to end, so none
// outlives the live part.
class SessionThreads {
 public:
  SessionThreads() = default;
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;
  ~SessionThreads() { join_all(); }
  // False when no thread could be made.
  bool start(std::string_view name, std::function<void()> body);
  void join_all();
  // Makes each thread; throws std::system_error when none can be had, as
  // std::thread does. Tests swap in one that fails.
  std::function<std::thread(std::string_view name, std::function<void()> body)> make_thread =
      [](std::string_view, std::function<void()> body) { return std::thread(std::move(body)); };

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Running> threads_;
};

// A key event as the listener hands it over.
struct SessionKey {
  enum class Kind { Down, Up, Other };
  Kind kind = Kind::Other;
  std::optional<ShortcutChord> chord;
  bool escape = false;
  bool modifier_only = false;
  bool already_held = false;
};

// What the session asks of the other parts of the desktop, one call each.
// The live part fills these from the listener, the delivery, the guidance
// and the cue player; tests may replace any.
struct SessionDesk {
  // Microphone and Input Monitoring granted; otherwise guidance has started.
  std::function<bool()> require_capture_permissions;
  enum class Listener { Listening, NotListening, Failed };
  std::function<Listener()> start_keyboard_listener;
  // A lost signal is waiting, or its sender is gone.
  std::function<bool()> keyboard_lost;
  // Freezes the focused field: the display for the indicator, or none.
  std::function<std::optional<std::string>()> freeze_delivery_target;
  std::function<bool()> accessibility_denied;
  std::function<void()> release_delivery_target;
  // A session with no target (the composer's): nothing frozen, and no
  // refusal kept from an earlier freeze.
  std::function<void()> clear_delivery_target;
  // Starts the pasteboard's change-count reader for this session.
  std::function<void()> start_change_count_reader;
  std::function<bool()> has_change_count_reader;
  std::function<void()> drop_change_count_reader;
  // Puts the final text into the frozen target.
  std::function<DeliveryResult(const std::string& text, bool copy, bool paste)> deliver_final_text;
  std::function<bool(std::string_view text)> write_pasteboard_text;
  std::function<void()> end_shortcut_capture;
  std::function<void(uint64_t now_ms)> step_permission_guidance;
  std::function<void(uint8_t kind)> play_cue;  // kCueStart, kCueTick, kCueStop
  std::function<void(const std::string& start, const std::string& stop)> remember_session_sounds;
  // The display of the main screen.
  std::function<std::string()> main_display;

  // The keyboard listener and shortcut capture.
  std::function<bool()> keyboard_listening;
  std::function<std::vector<SessionKey>()> take_keys;
  std::function<bool()> shortcut_capture_pending;
  std::function<void(VoiceRuntime& rt, const RevisedSettings& settings)> shortcut_capture_step;
  std::function<Answer<Json>(VoiceRuntime& rt, ShortcutAction action)> begin_shortcut_capture;
  // Permission requests of the pages.
  std::function<Json(PermissionKind kind)> request_permission;
  std::function<bool(PermissionKind kind)> open_permission_settings;
};

struct LiveSession {
  VoiceServices services;
  Clocks clocks = Clocks::real();
  SessionDesk desk;
  IndicatorPart indicator;
  VoiceSession session;
  ShortcutState shortcuts;
  DeliverySlots delivery;
  OutcomeWriter write_outcome = record_capture_outcome;

  // The components the desk is wired to: the keyboard listener, the frozen
  // delivery target with its id, the clipboard around a delivery and its
  // change-count reader, and the permission guidance.
  KeyboardListener listener;
  FrozenDeliveryTarget target;
  uint64_t target_id = 0;
  DeliveryServices delivery_services;
  PasteboardSession pasteboard;
  std::optional<ChangeCountReader> change_count_reader;
  PermissionGuidance guidance;

  // The microphone part.
  std::optional<MicrophoneHandle> microphone;
  bool microphone_active = false;
  bool sounds = true;

  // The dictation session record.
  std::optional<Receiver<SampleBatch>> samples;
  std::shared_ptr<std::atomic<bool>> overflow;
  std::optional<CaptureWorkerHandle> worker;
  std::optional<CapturePlan> plan;
  CaptureMode ring_mode = CaptureMode::AfterRecording;
  bool keyboard_notice_shown = false;
  fs::path history_folder;

  // The worker's speech services and the route check's catalogue.
  CaptureServices capture_services;
  const CompiledCatalogue* catalogue = nullptr;
  std::function<MicrophoneAuthorization()> microphone_authorization;

  SessionThreads threads;  // last: joined before anything above goes

  ~LiveSession();
};

// Points every hook of the desk at the live part's own components.
void wire_session_desk(LiveSession& live);

// Starts.
Answer<void> start_recording(LiveSession& live, const fs::path& home_root, const std::string& payload_base_url,
                             const VoiceSettings& settings, const Json& payload, const fs::path& vocabulary_page);
Answer<void> start_from_shortcut(LiveSession& live, const fs::path& home_root, const std::string& payload_base_url,
                                 const VoiceSettings& settings, const fs::path& vocabulary_page);
Answer<void> prepare_dictation(LiveSession& live, CapturePlan plan);
Answer<void> start_capture_worker(LiveSession& live);
Answer<void> drain_capture_events(LiveSession& live);
Answer<void> stop_recording(LiveSession& live);
Answer<void> cancel_recording(LiveSession& live);
void abort_capture(LiveSession& live);
void stop_microphone(LiveSession& live);

// Session endings.
void interrupt_session(LiveSession& live);
SessionStatus cancel_session(LiveSession& live);
void fail_session(LiveSession& live);
void reset_capture_state(LiveSession& live, ShortcutBinding push_to_talk, ShortcutBinding toggle_dictation);

// The key gestures.
enum class SessionAction { StartPushToTalk, StopPushToTalk, ToggleOn, ToggleOff, Cancel };
std::vector<SessionAction> take_capture_end(ShortcutState& s, bool session_active);
std::optional<SessionAction> session_action_for_key(ShortcutState& s, const SessionKey& key, bool session_active);

struct SessionPass {
  const VoiceSettings* settings = nullptr;
  fs::path home_root;
  std::optional<std::string> payload_base_url;
  fs::path vocabulary_page;
  uint64_t now_ms = 0;
  // Takes every waiting key event without waiting.
  std::function<std::vector<SessionKey>()> take_keys;
  bool shortcut_capture_pending = false;
  std::function<bool(const Json&)> emit;
};
void process_session_events(LiveSession& live, const SessionPass& pass);

// No plan, no worker, no composer delivery awaited, no save pending.
bool session_quiet(const LiveSession& live);
// What may end the rest of a session at rest after a pass at `now_ms`, or
// nothing while anything of a dictation or a shortcut capture is under way.
std::optional<PumpRest> session_rest(const LiveSession& live, uint64_t now_ms);
DeliveryContext delivery_context(LiveSession& live);

}  // namespace tov::voice
