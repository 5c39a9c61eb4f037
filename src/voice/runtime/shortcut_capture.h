#pragma once
// Changing the dictation shortcuts from the pages: capturing the next chord
// pressed anywhere (picked up by the pump, never waited for in a request),
// cancelling it, and restoring the shipped chords. Main thread only.
#include <functional>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "voice/pages/settings_store.h"
#include "voice/runtime/keyboard_listener.h"
#include "voice/runtime/runtime_json.h"
#include "voice/runtime/shortcut_state.h"

namespace tov::voice {

struct VoiceRuntime;

inline constexpr uint64_t kShortcutCaptureWindowMs = 15000;
inline constexpr std::string_view kShortcutUnavailable = "That shortcut is unavailable.";

// The first outcome wins; its counter is raised once. Answers the outcome in force.
ShortcutCaptureOutcome record_shortcut_capture_outcome(ShortcutCapture& capture, ShortcutCaptureOutcome outcome);

// Ends any pending capture as cancelled and always resets the key gesture.
void end_shortcut_capture(KeyboardListener& listener, ShortcutState& shortcuts);

// Ends any pending capture and makes the given bindings the working ones,
// their chords taken from other applications.
void install_shortcut_bindings(KeyboardListener& listener, ShortcutState& shortcuts, const ShortcutBinding& push_to_talk,
                               const ShortcutBinding& toggle_dictation);

// The capture request once its gate passed (Voice ready, the capture
// permissions granted, the session idle): opens a 15 s capture window and
// answers null at once, or "That shortcut is unavailable." when a capture is
// pending or the keyboard is not listened to.
Answer<Json> begin_shortcut_capture(KeyboardListener& listener, ShortcutState& shortcuts, ShortcutAction action);

// The requests with their own payload checks. The live part is reached
// through the runtime; capture's gate and the live part's own steps are its.
Answer<Json> begin_shortcut_capture(VoiceRuntime& rt, const Json& payload);
Answer<Json> cancel_shortcut_capture(VoiceRuntime& rt);
Answer<Json> restore_shortcut(VoiceRuntime& rt, const Json& payload);
Answer<Json> restore_all_shortcuts(VoiceRuntime& rt, const Json& payload);
Answer<Json> save_shortcut_settings(VoiceRuntime& rt, const VoiceSettings& current, const VoiceSettings& next,
                                    std::string_view expected_revision);

// Where the capture step saves a captured chord and reads the page again.
struct ShortcutSettingsAccess {
  std::function<SettingsResult<RevisedSettings>(const VoiceSettings& settings, std::string_view revision)> save;
  std::function<std::optional<RevisedSettings>()> reload;
};
// The runtime's settings page.
ShortcutSettingsAccess shortcut_settings_access(VoiceRuntime& rt);

// The pump's shortcut-capture step, with the settings (and revision) the pass
// has just read. Does nothing unless a capture is pending.
void shortcut_capture_step(KeyboardListener& listener, ShortcutState& shortcuts, const RevisedSettings& settings,
                           const VoiceEventSink& emit, const ShortcutSettingsAccess& store);
// The same over the runtime's event sink and settings page.
void shortcut_capture_step(VoiceRuntime& rt, KeyboardListener& listener, ShortcutState& shortcuts,
                           const RevisedSettings& settings);

}  // namespace tov::voice
