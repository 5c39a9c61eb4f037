/*
 * Listens for the dictation shortcut across two threads. On the main thread,
 * start_keyboard_listener spaces its attempts and takes a per-user lock file. It then starts a
 * detached thread running run_keyboard_tap, which installs the tap and hands it back through a
 * rendezvous start report. From then on, keyboard_tap_callback turns tap events into
 * ShortcutKeyEvent messages on a bounded channel and rings wake, and the main thread drains them
 * with try_next_key_event. A dead tap, a full channel or a disable that cannot be undone sends one
 * KeyTapLost, which keyboard_listener_lost reports and remembers.
 */
#include "voice/runtime/keyboard_listener.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>

#include "base/clock.h"
#include "base/thread_name.h"
#include "voice/runtime/dictation_notice.h"
#include "voice/runtime/runtime.h"

namespace tov::voice {

using platform::KeyEventType;
using platform::KeyTapEvent;

// compare_exchange_weak reloads n when it fails, so the loop retries until one increment lands; at
// the largest value the count stays put instead of wrapping to zero.
void raise_diagnostic_count(std::atomic<uint64_t>& counter) {
  uint64_t n = counter.load();
  while (n != std::numeric_limits<uint64_t>::max() && !counter.compare_exchange_weak(n, n + 1)) {
  }
}

std::optional<std::string_view> key_name_for_code(uint16_t key_code) {
  struct Row {
    uint16_t code;
    std::string_view name;
  };
  static constexpr std::array<Row, 49> kNames = {{
      {0, "A"},    {1, "S"},    {2, "D"},    {3, "F"},    {4, "H"},    {5, "G"},    {6, "Z"},
      {7, "X"},    {8, "C"},    {9, "V"},    {11, "B"},   {12, "Q"},   {13, "W"},   {14, "E"},
      {15, "R"},   {16, "Y"},   {17, "T"},   {31, "O"},   {32, "U"},   {34, "I"},   {35, "P"},
      {37, "L"},   {38, "J"},   {40, "K"},   {45, "N"},   {46, "M"},   {18, "1"},   {19, "2"},
      {20, "3"},   {21, "4"},   {22, "6"},   {23, "5"},   {25, "9"},   {26, "7"},   {28, "8"},
      {29, "0"},   {122, "F1"}, {120, "F2"}, {99, "F3"},  {118, "F4"}, {96, "F5"},  {97, "F6"},
      {98, "F7"},  {100, "F8"}, {101, "F9"}, {109, "F10"}, {103, "F11"}, {111, "F12"}, {47, "."},
  }};
  // A linear scan in which the first row with the code wins; codes missing from the table, such as
  // 10, give none.
  for (const auto& r : kNames)
    if (r.code == key_code) return r.name;
  return std::nullopt;
}

namespace {

// A listener built without a clock falls back to the process's monotonic clock.
uint64_t now_of(const std::function<uint64_t()>& clock) { return clock ? clock() : monotonic_ms(); }

// Caps at the largest value: max - 1 plus 2000 gives max, so the next attempt time never wraps to
// an earlier one.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

constexpr std::array<std::pair<uint64_t, std::string_view>, 4> kModifierWords = {{
    {platform::kKeyFlagCommand, "Mod"},
    {platform::kKeyFlagShift, "Shift"},
    {platform::kKeyFlagAlt, "Alt"},
    {platform::kKeyFlagControl, "Control"},
}};

// The chord a key press names, or none: the key needs a name and at least one
// modifier, and the text must parse (the period key's never does).
std::optional<ShortcutChord> name_chord(uint16_t key_code, uint64_t flags) {
  auto name = key_name_for_code(key_code);
  if (!name) return std::nullopt;
  std::string text;
  // Modifiers are written in the table's fixed order, whatever order they were pressed in: Command
  // and Shift with key code 0 give "Mod+Shift+A".
  for (const auto& [flag, word] : kModifierWords) {
    if (!(flags & flag)) continue;
    text += word;
    text += '+';
  }
  // A named key with no modifier is no chord, so plain typing never forms one.
  if (text.empty()) return std::nullopt;
  text += *name;
  auto chord = parse_chord(text);
  if (!chord) return std::nullopt;
  return std::move(*chord);
}

void wake_runtime(const KeyTapState& state) {
  if (state.wake) state.wake();
}

// Sent once per tap: later losses return at once, and the send's result is ignored.
void signal_lost(KeyTapState& state) {
  if (state.lost_signalled) return;
  state.lost_signalled = true;
  (void)state.lost_signals.try_send(KeyTapLost{});
  wake_runtime(state);
}

// Takes the lock file when nobody else holds it. NotListening when another
// process does; nothing otherwise (with the lock, or going on without one).
std::optional<ListenerStart> take_keyboard_lock(KeyboardListener& l) {
  // When the lock is already held or there is no home root to hold it in, there is nothing to do
  // and the start goes on.
  if (l.lock_fd || !l.home_root) return std::nullopt;
  auto path = *l.home_root / kKeyboardLockName;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  // A file that cannot be opened does not stop listening; the listener goes on without a lock.
  if (!fd) return std::nullopt;
  int r;
  // LOCK_NB makes flock fail at once when the lock is held elsewhere; only an interrupted call is
  // retried.
  do {
    r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) {
    l.lock_fd = std::move(fd);
    l.another_copy_notice_shown = false;
    return std::nullopt;
  }
  // Any error other than the lock being held elsewhere is treated like the missing file: listen
  // without the lock.
  if (errno != EWOULDBLOCK) return std::nullopt;
  // The notice goes out once; later refused attempts still return NotListening, but silently.
  if (!l.another_copy_notice_shown) {
    l.another_copy_notice_shown = true;
    post_dictation_notice(kAnotherCopyListeningNotice);
  }
  return ListenerStart::NotListening;
}

// Hands the taken chords to the running tap; tells those it could not take.
void apply_taken_chords(KeyboardListener& l) {
  // Without a running tap the chords wait in taken_chords, and start_keyboard_listener calls this
  // again once a tap starts.
  if (!l.tap) return;
  std::vector<platform::TakenChord> wanted;
  std::vector<const ShortcutChord*> chord_of;
  // Chords with no key in the table are skipped; chord_of stays parallel to wanted, so a refused
  // entry leads back to its chord.
  for (const auto& c : l.taken_chords)
    if (auto t = taken_chord_of(c)) {
      wanted.push_back(*t);
      chord_of.push_back(&c);
    }
  // For each refused chord, the first equal wanted entry is found and its text is printed only the
  // first time (untaken_told); either way the search stops there.
  for (const auto& refused : l.tap->take_chords(wanted))
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (wanted[i] != refused) continue;
      std::string text = chord_text(*chord_of[i]);
      if (!l.untaken_told.insert(text).second) break;
      std::fprintf(stderr,
                   "The dictation shortcut %s could not be reserved (another program may use it): it still works, "
                   "but the focused application receives its key too.\n",
                   text.c_str());
      break;
    }
}

}  // namespace

std::optional<platform::TakenChord> taken_chord_of(const ShortcutChord& chord) {
  std::optional<uint16_t> code;
  // Tries codes 0 to 127 and keeps the first whose name equals the chord's key; every code in the
  // table lies in that range.
  for (uint16_t c = 0; c < 128 && !code; ++c)
    if (key_name_for_code(c) == chord.key) code = c;
  if (!code) return std::nullopt;
  platform::TakenChord out{.key_code = *code, .flags = 0};
  // Modifiers pair by index with kModifierWords, so both lists must keep the same order: the first
  // shortcut modifier maps to the Command flag.
  for (size_t i = 0; i < kShortcutModifiers.size(); ++i)
    if (chord.has(kShortcutModifiers[i])) out.flags |= kModifierWords[i].first;
  return out;
}

void take_shortcut_chords(KeyboardListener& l, const ShortcutBinding& push_to_talk,
                          const ShortcutBinding& toggle_dictation) {
  std::vector<ShortcutChord> next;
  // Duplicates collapse, so one chord bound to both actions is reserved only once, push-to-talk
  // first.
  for (const auto* b : {&push_to_talk, &toggle_dictation})
    if (b->chord && std::find(next.begin(), next.end(), *b->chord) == next.end()) next.push_back(*b->chord);
  // A running tap already took them (at its start, or at their last change).
  if (next == l.taken_chords && l.tap) return;
  l.taken_chords = std::move(next);
  apply_taken_chords(l);
}

KeyboardListener::KeyboardListener(std::shared_ptr<platform::KeyTap> tap_source,
                                   std::optional<std::filesystem::path> home,
                                   std::function<uint64_t()> clock)
    : key_tap(std::move(tap_source)), home_root(std::move(home)), monotonic_ms(std::move(clock)) {}

KeyboardListener::~KeyboardListener() = default;

ListenerStart start_keyboard_listener(KeyboardListener& l) {
  if (l.listening()) return ListenerStart::Listening;
  uint64_t now = now_of(l.monotonic_ms);
  // Attempts are spaced from the start of the last one: after an attempt at 5000 ms, a call at
  // 6000 returns NotListening and a call at 7000 tries again.
  if (l.next_start_attempt && now < *l.next_start_attempt) return ListenerStart::NotListening;
  l.next_start_attempt = saturating_add(now, kListenerStartSpacingMs);
  if (!l.key_tap || !l.key_tap->preflight_listen_access()) return ListenerStart::NotListening;
  if (auto refused = take_keyboard_lock(l)) return *refused;
  // Access is checked again after the lock is taken; a failure here still leaves the lock held.
  if (!l.key_tap->preflight_listen_access()) return ListenerStart::NotListening;

  // A tap from an earlier timed-out start is still being installed, and none is started beside it
  // until that thread clears the flag.
  if (l.tap_starting && l.tap_starting->load()) return ListenerStart::Failed;

  // Keys go through a bounded channel so the callback never blocks, losses through an unbounded
  // one, and the report through a rendezvous channel that hands the tap over only to a receiver
  // still waiting.
  auto [key_tx, key_rx] = bounded_channel<ShortcutKeyEvent>(kKeyEventCapacity);
  auto [lost_tx, lost_rx] = unbounded_channel<KeyTapLost>();
  auto [report_tx, report_rx] = rendezvous_channel<KeyTapStartReport>();
  auto starting = std::make_shared<std::atomic<bool>>(true);
  auto started = start_detached_thread(
      kKeyThreadName, [tap = l.key_tap, key_tx = std::move(key_tx), lost_tx = std::move(lost_tx),
                       report_tx = std::move(report_tx), clock = l.monotonic_ms, wake = l.wake, starting]() mutable {
        run_keyboard_tap(*tap, std::move(key_tx), std::move(lost_tx), std::move(report_tx), std::move(clock),
                         std::move(wake));
        // Cleared when the thread body ends, whether or not the report was taken; this is what
        // lets later starts through.
        starting->store(false);
      });
  if (!started) return ListenerStart::Failed;
  l.tap_starting = std::move(starting);
  // Bounded: a tap that cannot report (a display that never answers) must
  // not freeze the window; a late report finds nobody and releases its tap.
  auto report = report_rx.recv_timeout(std::chrono::milliseconds(l.start_report_wait_ms));
  // On timeout tap_starting stays set, so later starts fail fast at the check above until the late
  // install ends.
  if (!report && report.error() == RecvError::Timeout) return ListenerStart::Failed;
  l.tap_starting.reset();  // it answered, or ended without a word
  // Failed when the thread ended without a report, the install reported an error, or the handle is
  // null.
  if (!report || !*report || !**report) return ListenerStart::Failed;
  l.tap = std::move(**report);
  l.key_events = std::move(key_rx);
  l.lost_signals = std::move(lost_rx);
  // A new tap starts with a fresh lost state, and the chords are reserved on it.
  l.lost_seen = false;
  apply_taken_chords(l);
  return ListenerStart::Listening;
}

std::expected<ShortcutKeyEvent, RecvError> try_next_key_event(KeyboardListener& l) {
  return l.key_events.try_recv();
}

bool keyboard_listener_lost(KeyboardListener& l) {
  // A listener that is not listening is never reported lost.
  if (!l.listening()) return false;
  if (l.lost_seen) return true;
  auto signal = l.lost_signals.try_recv();
  // A disconnected lost channel counts too, because the tap side's sender is gone.
  if (signal || signal.error() == RecvError::Disconnected) {
    l.lost_seen = true;
    return true;
  }
  if (l.tap && !l.tap->is_enabled()) {
    // The tap's thread ended (its display went away; its lost signal rings
    // the runtime): it hears nothing more.
    keyboard_listening_diagnostics().tap_enabled.store(false);
    l.lost_seen = true;
    return true;
  }
  return false;
}

void run_keyboard_tap(platform::KeyTap& key_tap, Sender<ShortcutKeyEvent> key_events, Sender<KeyTapLost> lost_signals,
                      Sender<KeyTapStartReport> start_report, std::function<uint64_t()> monotonic_ms,
                      std::function<void()> wake) {
  // The callback captures this pointer, so the state stays alive as long as that callback object
  // does.
  auto state = std::make_shared<KeyTapState>();
  state->key_events = std::move(key_events);
  state->lost_signals = std::move(lost_signals);
  state->monotonic_ms = std::move(monotonic_ms);
  state->wake = std::move(wake);
  auto& diag = keyboard_listening_diagnostics();
  auto created = key_tap.create(std::string(kKeyThreadName),
                                [state](const KeyTapEvent& event) { keyboard_tap_callback(event, state.get()); });
  // An install failure is reported with its message, and nothing is kept.
  if (!created) {
    (void)start_report.send(std::unexpected(created.error().message));
    return;
  }
  // Stored atomically so that the callback can find the tap when it needs to re-enable it.
  state->tap.store(created->get());
  diag.tap_enabled.store((*created)->is_enabled());
  // Whoever takes the report keeps the tap running; when nobody does, the
  // report (and with it the tap) is released here or by the departed receiver.
  if (start_report.send(KeyTapStartReport(std::move(*created)))) diag.tap_enabled.store(false);
}

void release_held_keys(std::map<uint16_t, ShortcutChord>& held_keys, uint64_t at_ms,
                       std::vector<ShortcutKeyEvent>& out) {
  // Exchanged out first, so the map is already empty; the ups come in ascending key code order.
  auto held = std::exchange(held_keys, {});
  for (auto& [code, chord] : held) out.push_back(ShortcutKeyEvent::key_up(std::move(chord), at_ms));
}

void keyboard_tap_callback(const KeyTapEvent& event, KeyTapState* state) {
  if (!state) return;
  auto& diag = keyboard_listening_diagnostics();
  // An ended tap cannot come back: the loss is signalled and nothing else is done.
  if (event.type == KeyEventType::TapEnded) {
    diag.tap_enabled.store(false);
    signal_lost(*state);
    return;
  }
  // The two kinds of disable are counted separately, and the tap is re-enabled at once when
  // possible; a successful re-enable hides the event from the runtime.
  if (event.type == KeyEventType::TapDisabledByTimeout || event.type == KeyEventType::TapDisabledByUserInput) {
    bool user = event.type == KeyEventType::TapDisabledByUserInput;
    diag.tap_enabled.store(false);
    raise_diagnostic_count(user ? diag.tap_user_disabled_count : diag.tap_timeout_count);
    if (auto* tap = state->tap.load()) {
      bool enabled = tap->enable();
      diag.tap_enabled.store(enabled);
      // Only a user-input disable that cannot be undone suspends key handling; a timeout that
      // stays off still lets later events through after the loss is signalled.
      state->suspended = !enabled && user;
      if (enabled) return;
    } else {
      state->suspended = user;
    }
    signal_lost(*state);
    return;
  }
  // Events the app produced itself are ignored, as is every event while suspended.
  if (state->suspended || event.own_event) return;

  const uint64_t flags = event.flags;
  const uint16_t code = event.key_code;
  const uint64_t at = now_of(state->monotonic_ms);
  std::vector<ShortcutKeyEvent> out;
  switch (event.type) {
    case KeyEventType::KeyDown: {
      raise_diagnostic_count(diag.key_down_count);
      // The counter is raised before repeats are dropped, so it includes them.
      if (event.autorepeat) break;
      // Fn is tracked as held state and gives one down per press, whether it arrives as a key or
      // through FlagsChanged below.
      if (code == platform::kKeyCodeFn) {
        if (!state->fn_held) {
          state->fn_held = true;
          out.push_back(ShortcutKeyEvent::fn_down(at));
        }
        break;
      }
      // Remembered so that the next FlagsChanged can tell which modifiers were newly pressed or
      // released.
      state->last_modifier_flags = flags & platform::kKeyFlagModifierMask;
      ShortcutKeyEvent down{.kind = ShortcutKeyEvent::Kind::KeyDown,
                            .chord = name_chord(code, flags),
                            .at_ms = at,
                            .escape = code == platform::kKeyCodeEscape};
      // Only keys that form a chord are held; a second down of a held key that is not an
      // autorepeat is marked already_held and replaces the stored chord.
      if (down.chord) {
        down.already_held = state->held_keys.contains(code);
        state->held_keys.insert_or_assign(code, *down.chord);
      }
      out.push_back(std::move(down));
      break;
    }
    case KeyEventType::KeyUp: {
      if (code == platform::kKeyCodeFn) {
        if (state->fn_held) {
          state->fn_held = false;
          out.push_back(ShortcutKeyEvent::fn_up(at));
        }
        break;
      }
      // Only keys held with a chord report an up, which carries the chord from their down even if
      // the modifiers changed since.
      if (auto node = state->held_keys.extract(code))
        out.push_back(ShortcutKeyEvent::key_up(std::move(node.mapped()), at));
      break;
    }
    case KeyEventType::FlagsChanged: {
      bool fn = (flags & platform::kKeyFlagFn) != 0;
      if (fn != state->fn_held) {
        state->fn_held = fn;
        out.push_back(fn ? ShortcutKeyEvent::fn_down(at) : ShortcutKeyEvent::fn_up(at));
      }
      uint64_t m = flags & platform::kKeyFlagModifierMask;
      // Going from Shift to Shift and Control, the new Control bit gives a modifier-only down.
      // Going from Shift and Command to Shift, Command was released, so every held key goes up at
      // once.
      if (m & ~state->last_modifier_flags)
        out.push_back(ShortcutKeyEvent::modifier_down(at));
      if (state->last_modifier_flags & ~m) release_held_keys(state->held_keys, at, out);
      state->last_modifier_flags = m;
      break;
    }
    default:
      break;
  }
  for (auto& e : out) {
    if (state->key_events.try_send(std::move(e))) {
      // Full or closed: the rest of this event's messages go too.
      signal_lost(*state);
      return;
    }
  }
  // The runtime is woken only when something was queued, and at most once per tap event.
  if (!out.empty()) wake_runtime(*state);
}

}  // namespace tov::voice
