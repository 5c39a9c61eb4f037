#pragma once
// The global shortcut's ears. The tap half runs on the key tap's thread and
// names every press as a chord; the runtime half, `KeyboardListener`, lives in
// the live part on the main thread and reads what the tap sends through two
// channels it only ever tries without waiting. One listener per user: the
// keyboard lock file in the home root is held with flock for the process's life.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/unique_fd.h"
#include "platform/key_tap.h"
#include "voice/pages/shortcut_binding.h"

namespace tov::voice {

inline constexpr std::string_view kKeyThreadName = "tovalmere-voice-keys";
inline constexpr std::string_view kKeyboardLockName = "keyboard-listening.lock";
inline constexpr size_t kKeyEventCapacity = 128;
inline constexpr uint64_t kListenerStartSpacingMs = 2000;
// How long the main thread waits for the tap's start report before it counts
// the start as failed; the window must never freeze on a stuck display.
inline constexpr uint64_t kListenerStartReportWaitMs = 3000;
inline constexpr std::string_view kAnotherCopyListeningNotice =
    "Another copy of this app is already listening for the dictation shortcut, so this window is not. Quit one "
    "of them, then press the shortcut again.";

// Raises a process-wide diagnostics count by one, stopping at its largest value.
void raise_diagnostic_count(std::atomic<uint64_t>& counter);

// One message from the tap thread.
struct ShortcutKeyEvent {
  enum class Kind : uint8_t { FnDown, FnUp, KeyDown, KeyUp };
  Kind kind = Kind::KeyDown;
  std::optional<ShortcutChord> chord;  // key down: may be absent; key up: always present
  uint64_t at_ms = 0;                  // monotonic, read when the tap handled the event
  bool escape = false;
  bool modifier_only = false;
  bool already_held = false;

  static ShortcutKeyEvent fn_down(uint64_t at) { return {Kind::FnDown, std::nullopt, at}; }
  static ShortcutKeyEvent fn_up(uint64_t at) { return {Kind::FnUp, std::nullopt, at}; }
  static ShortcutKeyEvent modifier_down(uint64_t at) { return {Kind::KeyDown, std::nullopt, at, false, true}; }
  static ShortcutKeyEvent key_up(ShortcutChord c, uint64_t at) { return {Kind::KeyUp, std::move(c), at}; }
  bool operator==(const ShortcutKeyEvent&) const = default;
};

// The tap stopped hearing keys (carries nothing).
struct KeyTapLost {};

// How a shortcut capture ended.
struct ShortcutCaptureOutcome {
  enum class Kind : uint8_t { NewBinding, Cancelled, TimedOut };
  Kind kind = Kind::Cancelled;
  ShortcutBinding binding;  // NewBinding only
  bool operator==(const ShortcutCaptureOutcome&) const = default;
};

// The pending capture of a new chord for one action.
struct ShortcutCapture {
  ShortcutBinding push_to_talk_snapshot;
  ShortcutBinding toggle_dictation_snapshot;
  std::optional<ShortcutCaptureOutcome> outcome;
  uint64_t started_at = 0;
  uint64_t deadline = 0;
  ShortcutAction action = ShortcutAction::PushToTalk;
};

// The tap thread's state; the callback is the only code touching it once the
// tap exists, except the tap pointer, set once by the thread that made it.
struct KeyTapState {
  Sender<ShortcutKeyEvent> key_events;
  Sender<KeyTapLost> lost_signals;
  std::map<uint16_t, ShortcutChord> held_keys;
  uint64_t last_modifier_flags = 0;
  bool fn_held = false;
  std::atomic<platform::KeyTapHandle*> tap{nullptr};
  bool lost_signalled = false;
  bool suspended = false;
  std::function<uint64_t()> monotonic_ms;
  // Rung after anything was sent: a pass has work.
  std::function<void()> wake;
};

// The tap's start report: the running tap, or why there is none.
using KeyTapStartReport = std::expected<std::unique_ptr<platform::KeyTapHandle>, std::string>;

enum class ListenerStart : uint8_t { Listening, NotListening, Failed };

// The runtime's half, main thread only.
struct KeyboardListener {
  // What the listener is made from.
  std::shared_ptr<platform::KeyTap> key_tap;          // none: the keyboard cannot be listened to
  std::optional<std::filesystem::path> home_root;     // none: no lock is taken
  std::function<uint64_t()> monotonic_ms;
  uint64_t start_report_wait_ms = kListenerStartReportWaitMs;
  // Called on the tap's thread once something was sent to the runtime.
  std::function<void()> wake;

  // Present while listening.
  Receiver<ShortcutKeyEvent> key_events;
  Receiver<KeyTapLost> lost_signals;
  std::optional<ShortcutCapture> capture;
  std::optional<uint64_t> next_start_attempt;
  UniqueFd lock_fd;
  bool another_copy_notice_shown = false;
  // Seen once, remembered: the lost signal is sent only once.
  bool lost_seen = false;
  // The working bindings' chords, taken from other applications while the
  // tap runs; the texts of those that could not be taken, told once each.
  std::vector<ShortcutChord> taken_chords;
  std::set<std::string> untaken_told;
  // Set while a start's tap is still being installed, even after the main
  // thread stopped waiting for it: a stuck install is never joined by another.
  std::shared_ptr<std::atomic<bool>> tap_starting;
  // Keeps the tap (and its thread) running; declared last so it stops first.
  std::unique_ptr<platform::KeyTapHandle> tap;

  KeyboardListener() = default;
  KeyboardListener(std::shared_ptr<platform::KeyTap> key_tap, std::optional<std::filesystem::path> home_root,
                   std::function<uint64_t()> monotonic_ms);
  KeyboardListener(KeyboardListener&&) = default;
  KeyboardListener& operator=(KeyboardListener&&) = default;
  ~KeyboardListener();

  bool listening() const { return static_cast<bool>(key_events); }
};

// Starts the tap at most once per 2 s; listening at once when it already runs.
// Posts the another-copy notice (once) when another process holds the lock.
ListenerStart start_keyboard_listener(KeyboardListener& listener);

// Takes the chords of the two bindings from other applications, in place of
// those taken before: now when the tap runs, else once it starts. A chord that
// cannot be taken is still heard, and said on standard error once.
void take_shortcut_chords(KeyboardListener& listener, const ShortcutBinding& push_to_talk,
                          const ShortcutBinding& toggle_dictation);

// The key and modifier flags a chord is pressed with, or none when no key
// of the table makes it.
std::optional<platform::TakenChord> taken_chord_of(const ShortcutChord& chord);

// The next waiting key event, never waiting; Empty when none, Disconnected
// when the listener is not listening or the tap is gone.
std::expected<ShortcutKeyEvent, RecvError> try_next_key_event(KeyboardListener& listener);
// Whether a listening listener stopped hearing keys: a lost signal arrived
// (remembered), its sending end is gone, or the tap is no longer enabled.
bool keyboard_listener_lost(KeyboardListener& listener);

// The body of the tap's starter: installs the tap on `key_tap` (its thread
// named kKeyThreadName), delivers the start report and hands the running tap
// over with it. A report nobody takes releases the tap.
void run_keyboard_tap(platform::KeyTap& key_tap, Sender<ShortcutKeyEvent> key_events, Sender<KeyTapLost> lost_signals,
                      Sender<KeyTapStartReport> start_report, std::function<uint64_t()> monotonic_ms,
                      std::function<void()> wake = {});

// Runs for every event the tap hears, on the tap's thread; never waits.
void keyboard_tap_callback(const platform::KeyTapEvent& event, KeyTapState* state);

// Every held key becomes a key up, in the map's order; the map is left empty.
void release_held_keys(std::map<uint16_t, ShortcutChord>& held_keys, uint64_t at_ms,
                       std::vector<ShortcutKeyEvent>& out);

// The key name of a key code ("A".."Z", "0".."9", "F1".."F12", "."), or none.
std::optional<std::string_view> key_name_for_code(uint16_t key_code);

}  // namespace tov::voice
