#pragma once
// The indicator panel: placed at the top edge of the screen under the
// pointer, it shows the current dictation. Every update becomes an
// `indicator` body, kept in the shared Voice state cell and sent to the pages.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "platform/indicator_panel.h"
#include "orbel/app_shell.h"
#include "voice/runtime/runtime_json.h"
#include "voice/runtime/session_phase.h"
#include "voice/runtime/voice_bridge.h"

namespace tov::voice {

inline constexpr std::string_view kIndicatorWindowLabel = "tovalmere-voice-indicator";
inline constexpr double kIndicatorHeight = 160;
inline constexpr double kIndicatorPlainWidth = 180;
inline constexpr uint64_t kIndicatorHideDelayMs = 2000;

struct IndicatorPart {
  MainThread* main = nullptr;
  platform::Screens* screens = nullptr;
  std::shared_ptr<platform::PanelWindow> window;
  std::shared_ptr<SharedVoiceState> state = std::make_shared<SharedVoiceState>();
  VoiceEventSink emit;
  std::shared_ptr<std::atomic<uint64_t>> publish_generation = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t session_counter = 0;
  std::string delivery_target = "external";  // or "tovalmere-composer"
  CaptureMode capture_mode = CaptureMode::AfterRecording;
  Clocks clocks = Clocks::real();
  // Runs the body on a detached thread of its own; false when none could be made.
  std::function<bool(std::function<void()>)> start_thread;
};

struct PanelPlacement {
  double notch_width = 0;
  double top_inset = 0;
};
// The failure's text, when there is one.
using IndicatorResult = std::expected<void, std::optional<std::string>>;

std::expected<PanelPlacement, std::optional<std::string>> place_indicator_panel(IndicatorPart& part);
IndicatorResult show_indicator(IndicatorPart& part, const IndicatorSnapshot& snapshot);
IndicatorResult publish_indicator_state(IndicatorPart& part, const IndicatorSnapshot& snapshot);

std::string current_session_id(const IndicatorPart& part);
Json composer_line_record(const IndicatorSnapshot& snapshot);
Json indicator_body(const IndicatorPart& part, const IndicatorSnapshot& snapshot, const PanelPlacement& placement);

// Sends the latest body again once a page of the panel has finished loading.
void handle_indicator_page_load(SharedVoiceState& cell, const VoiceEventSink& emit, PageLoadEvent event);
// The page's listener can register after its load has finished; the latest
// body goes again then, so a reloaded page never misses it.
void handle_indicator_listen(SharedVoiceState& cell, const VoiceEventSink& emit);

// Hides the panel after the delay unless something was published meanwhile.
void spawn_delayed_window_message(IndicatorPart& part, uint64_t delay_ms);
void run_delayed_window_message(MainThread* main, std::shared_ptr<platform::PanelWindow> window,
                                std::shared_ptr<std::atomic<uint64_t>> generation, uint64_t seen,
                                uint64_t delay_ms, std::function<void(uint64_t)> sleep_ms);

// Session operations that publish.
SessionStatus publish_indicator_throttled(VoiceSession& s, IndicatorPart& part, IndicatorState state);
void reset_session(VoiceSession& s);

struct SessionEnding {
  bool sounds = false;
  std::function<void()> play_stop_sound;  // the stop cue
};
SessionStatus apply_delivery_result(VoiceSession& s, IndicatorPart& part, const DeliveryResult& result,
                                    const SessionEnding& ending);
// The composer's answer for the current session, or nothing when no such
// delivery is awaited.
std::optional<DeliveryResult> match_pending_delivery(VoiceSession& s, const IndicatorPart& part,
                                                     std::string_view session_id, bool inserted);

}  // namespace tov::voice
