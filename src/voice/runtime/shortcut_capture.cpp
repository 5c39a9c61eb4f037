/*
 * Lets the pages rebind the two dictation shortcuts by capturing a key chord, and lets them cancel
 * or restore the shipped chords. begin_shortcut_capture snapshots both bindings, clears the key
 * gesture and stores a deadline on listener.capture. Each pump pass then calls
 * shortcut_capture_step, which drains queued key events and decides between accepting, refusing,
 * cancelling and timing out. An accepted chord is checked for conflicts, saved through
 * ShortcutSettingsAccess against the pass's revision and then installed. Every ending clears the
 * capture and the gesture and sends the page a settings or refusal event. Requests that change
 * settings save against the page's expected revision.
 */
#include "voice/runtime/shortcut_capture.h"

#include <limits>
#include <utility>

#include "base/clock.h"
#include "voice/runtime/dictation_notice.h"
#include "voice/runtime/runtime.h"

namespace tov::voice {

namespace {

constexpr std::string_view kSettingsChangedMessage = "Voice settings changed. Read them again.";

// Uses the listener's own clock when one is set, and the base monotonic clock otherwise.
uint64_t capture_now(const KeyboardListener& l) { return l.monotonic_ms ? l.monotonic_ms() : monotonic_ms(); }

ShortcutBinding& binding_of(VoiceSettings& s, ShortcutAction a) {
  return a == ShortcutAction::PushToTalk ? s.push_to_talk : s.toggle_dictation;
}

const ShortcutBinding& snapshot_of(const ShortcutCapture& c, ShortcutAction a) {
  return a == ShortcutAction::PushToTalk ? c.push_to_talk_snapshot : c.toggle_dictation_snapshot;
}

const ShortcutBinding& working_binding(const ShortcutState& s, ShortcutAction a) {
  return a == ShortcutAction::PushToTalk ? s.push_to_talk : s.toggle_dictation;
}

Answer<ShortcutAction> action_from_payload(const Json& payload) {
  auto word = string_field_from_payload(payload, "action");
  if (!word) return std::unexpected(word.error());
  return shortcut_action_from_str(*word);
}

// Every user message of these requests is a sentence; failures pass through.
Answer<Json> answer_of(const Answer<void>& r) {
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

}  // namespace

// A later call returns the stored outcome and raises no counter, so an escape followed by a
// timeout counts only as one cancellation.
ShortcutCaptureOutcome record_shortcut_capture_outcome(ShortcutCapture& capture, ShortcutCaptureOutcome outcome) {
  if (capture.outcome) return *capture.outcome;
  auto& d = keyboard_listening_diagnostics();
  switch (outcome.kind) {
    case ShortcutCaptureOutcome::Kind::NewBinding: raise_diagnostic_count(d.shortcut_capture_accepted_count); break;
    case ShortcutCaptureOutcome::Kind::Cancelled: raise_diagnostic_count(d.shortcut_capture_cancelled_count); break;
    case ShortcutCaptureOutcome::Kind::TimedOut: raise_diagnostic_count(d.shortcut_capture_timed_out_count); break;
  }
  capture.outcome = outcome;
  return outcome;
}

void end_shortcut_capture(KeyboardListener& listener, ShortcutState& shortcuts) {
  // std::exchange empties listener.capture first, so the cancelled outcome is written onto the
  // detached copy and only its counter remains afterwards.
  if (auto capture = std::exchange(listener.capture, std::nullopt))
    record_shortcut_capture_outcome(*capture, {ShortcutCaptureOutcome::Kind::Cancelled, {}});
  reset_shortcut_gesture(shortcuts);
}

void install_shortcut_bindings(KeyboardListener& listener, ShortcutState& shortcuts, const ShortcutBinding& push_to_talk,
                               const ShortcutBinding& toggle_dictation) {
  // A pending capture is ended before the bindings change, so it cannot finish against bindings
  // that are gone.
  end_shortcut_capture(listener, shortcuts);
  shortcuts.push_to_talk = clone_shortcut_binding(push_to_talk);
  shortcuts.toggle_dictation = clone_shortcut_binding(toggle_dictation);
  take_shortcut_chords(listener, shortcuts.push_to_talk, shortcuts.toggle_dictation);
}

Answer<Json> begin_shortcut_capture(KeyboardListener& listener, ShortcutState& shortcuts, ShortcutAction action) {
  // Only one capture may run at a time; a second request is refused with the same message as a
  // keyboard that cannot be listened to.
  if (listener.capture) return std::unexpected(std::string(kShortcutUnavailable));
  if (start_keyboard_listener(listener) != ListenerStart::Listening)
    return std::unexpected(std::string(kShortcutUnavailable));
  ShortcutCapture capture{
      .push_to_talk_snapshot = clone_shortcut_binding(shortcuts.push_to_talk),
      .toggle_dictation_snapshot = clone_shortcut_binding(shortcuts.toggle_dictation),
      .outcome = std::nullopt,
      .started_at = 0,
      .deadline = 0,
      .action = action,
  };
  // Marks the capture as running and clears the rest of the gesture, so no chord half-pressed
  // before the capture carries into it.
  shortcuts.capture_in_progress = true;
  shortcuts.toggle_latch = false;
  shortcuts.key_state = 0;
  shortcuts.chord_down = false;
  shortcuts.held_chord.reset();
  capture.started_at = capture_now(listener);
  // Saturating add: if started_at were within 15000 of the maximum, the deadline is pinned at the
  // maximum instead of wrapping below the start, which would make every event fall outside the
  // window.
  capture.deadline = capture.started_at > std::numeric_limits<uint64_t>::max() - kShortcutCaptureWindowMs
                         ? std::numeric_limits<uint64_t>::max()
                         : capture.started_at + kShortcutCaptureWindowMs;
  listener.capture = std::move(capture);
  return Json(nullptr);
}

Answer<Json> begin_shortcut_capture(VoiceRuntime& rt, const Json& payload) {
  // The payload is checked before readiness, so a bad action is reported even when Voice is not
  // ready.
  auto action = action_from_payload(payload);
  if (!action) return std::unexpected(action.error());
  auto live = require_voice_ready(rt);
  if (!live) return std::unexpected(live.error());
  return (*live)->begin_shortcut_capture(rt, *action);
}

Answer<Json> cancel_shortcut_capture(VoiceRuntime& rt) {
  // Settings are loaded first, so a load failure answers before any capture is ended.
  auto settings = load_runtime_settings(rt);
  if (!settings) return std::unexpected(settings.error());
  auto live = require_voice_ready(rt);
  if (!live) return std::unexpected(live.error());
  (*live)->end_shortcut_capture();
  // The settings event tells the page to stop showing the capture.
  return answer_of(emit_settings_changed(rt.event_sink(), *settings));
}

Answer<Json> save_shortcut_settings(VoiceRuntime& rt, const VoiceSettings& current, const VoiceSettings& next,
                                    std::string_view expected_revision) {
  if (auto r = check_shortcut_bindings(rt, current, next); !r) return std::unexpected(r.error());
  auto saved = save_runtime_settings(rt, next, expected_revision);
  // Every save failure is reported as the settings-changed message, whatever its kind, and nothing
  // is installed.
  if (!saved) return std::unexpected(std::string(kSettingsChangedMessage));
  // The bindings that were saved are used for the live part's capture state, and only when a live
  // part exists.
  if (rt.live) rt.live->reset_capture_state(saved->settings.push_to_talk, saved->settings.toggle_dictation);
  return answer_of(emit_settings_changed(rt.event_sink(), *saved));
}

namespace {

// The two restore requests: `one` restores the payload's action only.
Answer<Json> restore_shortcuts(VoiceRuntime& rt, const Json& payload, bool one) {
  auto settings = load_runtime_settings(rt);
  if (!settings) return std::unexpected(settings.error());
  auto revision = expected_revision_from_payload(payload);
  if (!revision) return std::unexpected(revision.error());
  // A copy of the loaded settings, so the conflict check can compare the current settings with the
  // changed ones.
  VoiceSettings next = settings->settings;
  if (one) {
    auto action = action_from_payload(payload);
    if (!action) return std::unexpected(action.error());
    // Only the named action goes back to its shipped chord; the other binding is kept.
    binding_of(next, *action) = shipped_chord(*action);
  } else {
    std::tie(next.push_to_talk, next.toggle_dictation) = shipped_voice_shortcuts();
  }
  // The revision comes from the payload, so a page that read older settings gets the
  // settings-changed message.
  return save_shortcut_settings(rt, settings->settings, next, *revision);
}

}  // namespace

Answer<Json> restore_shortcut(VoiceRuntime& rt, const Json& payload) { return restore_shortcuts(rt, payload, true); }

Answer<Json> restore_all_shortcuts(VoiceRuntime& rt, const Json& payload) {
  return restore_shortcuts(rt, payload, false);
}

ShortcutSettingsAccess shortcut_settings_access(VoiceRuntime& rt) {
  ShortcutSettingsAccess a;
  // Both lambdas hold rt by reference, so the returned access must not outlive the runtime.
  a.save = [&rt](const VoiceSettings& s, std::string_view revision) {
    return save_runtime_settings(rt, s, revision);
  };
  a.reload = [&rt]() -> std::optional<RevisedSettings> {
    auto s = load_runtime_settings(rt);
    if (!s) return std::nullopt;
    return std::move(*s);
  };
  return a;
}

void shortcut_capture_step(KeyboardListener& listener, ShortcutState& shortcuts, const RevisedSettings& settings,
                           const VoiceEventSink& emit, const ShortcutSettingsAccess& store) {
  if (!listener.capture) return;
  // If the listener has stopped or lost the keyboard, the capture ends as cancelled and the page
  // is sent the pass's settings.
  if (!listener.listening() || keyboard_listener_lost(listener)) {
    end_shortcut_capture(listener, shortcuts);
    (void)emit_settings_changed(emit, settings);
    return;
  }
  // Read once per pass, so the timeout check below uses the time at which the pass began.
  const uint64_t now = capture_now(listener);
  ShortcutCapture& capture = *listener.capture;
  const ShortcutAction other = other_shortcut_action(capture.action);

  enum class Decision { None, SameAsOther, Accepted, Ended };
  Decision decision = Decision::None;
  ShortcutChord chord;
  // At most kKeyEventCapacity events are taken per pass, and taking stops at the first decision,
  // so later events stay queued.
  for (size_t taken = 0; taken < kKeyEventCapacity && decision == Decision::None; ++taken) {
    auto event = try_next_key_event(listener);
    if (!event) break;
    // Events from before the start or at or after the deadline are dropped, e.g. with a start of
    // 1000 and a deadline of 16000, an event at 16000 is skipped.
    if (event->at_ms < capture.started_at || event->at_ms >= capture.deadline) continue;
    if (event->kind != ShortcutKeyEvent::Kind::KeyDown) continue;
    if (event->escape) {
      record_shortcut_capture_outcome(capture, {ShortcutCaptureOutcome::Kind::Cancelled, {}});
      decision = Decision::Ended;
      break;
    }
    // Presses with no chord and modifier-only presses are skipped, so holding a modifier alone
    // never binds.
    if (!event->chord || event->modifier_only) continue;
    chord = *event->chord;
    const ShortcutBinding& other_snapshot = snapshot_of(capture, other);
    // Compared with the snapshot taken at begin; a match records no outcome, so no counter is
    // raised.
    if (other_snapshot.chord && *other_snapshot.chord == chord) {
      decision = Decision::SameAsOther;
    } else {
      record_shortcut_capture_outcome(capture, {ShortcutCaptureOutcome::Kind::NewBinding, ShortcutBinding::of(chord)});
      decision = Decision::Accepted;
    }
  }
  // A timeout applies only when this pass produced no decision, so a chord pressed before the
  // deadline still wins even if the pass runs late.
  if (decision == Decision::None && now >= capture.deadline) {
    record_shortcut_capture_outcome(capture, {ShortcutCaptureOutcome::Kind::TimedOut, {}});
    decision = Decision::Ended;
  }

  // Copied because the capture is reset below and its fields go with it.
  const ShortcutAction action = capture.action;
  switch (decision) {
    case Decision::None:
      return;
    case Decision::SameAsOther:
      listener.capture.reset();
      reset_shortcut_gesture(shortcuts);
      (void)emit_shortcut_refused(emit, action, ShortcutConflict{ShortcutConflict::Kind::OtherAction, other, {}});
      return;
    case Decision::Ended:
      listener.capture.reset();
      reset_shortcut_gesture(shortcuts);
      (void)emit_settings_changed(emit, settings);
      return;
    case Decision::Accepted:
      break;
  }

  // The capture and the gesture are cleared before saving, so no path that follows leaves a
  // capture running.
  listener.capture.reset();
  reset_shortcut_gesture(shortcuts);
  ShortcutBinding binding = ShortcutBinding::of(chord);
  // Checked again against the other action's working binding, which may have changed since the
  // snapshot was taken.
  if (auto conflict = find_shortcut_conflict(action, binding, working_binding(shortcuts, other))) {
    (void)emit_shortcut_refused(emit, action, *conflict);
    return;
  }
  VoiceSettings next = settings.settings;
  binding_of(next, action) = binding;
  // A missing save function is treated as an Io error, which leads to the reload path.
  auto saved = store.save ? store.save(next, settings.revision)
                          : SettingsResult<RevisedSettings>(std::unexpected(SettingsError::of(SettingsError::Kind::Io)));
  if (saved) {
    // Installs the bindings as they were saved rather than the captured chord, which also ends any
    // capture and resets the gesture.
    install_shortcut_bindings(listener, shortcuts, saved->settings.push_to_talk, saved->settings.toggle_dictation);
    (void)emit_settings_changed(emit, *saved);
    return;
  }
  // The chord was heard but not kept: the page must not go on showing the
  // capture as if it were still running or had been saved.
  std::optional<RevisedSettings> current = store.reload ? store.reload() : std::nullopt;
  (void)emit_settings_changed(emit, current ? *current : settings);
  // Posted after the page has been sent either the reloaded settings or, if the reload fails, the
  // pass's own settings.
  post_dictation_notice(kSettingsChangedMessage);
}

void shortcut_capture_step(VoiceRuntime& rt, KeyboardListener& listener, ShortcutState& shortcuts,
                           const RevisedSettings& settings) {
  // The access is built again on each call, and its lambdas refer to rt only for the length of
  // this step.
  shortcut_capture_step(listener, shortcuts, settings, rt.event_sink(), shortcut_settings_access(rt));
}

}  // namespace tov::voice
