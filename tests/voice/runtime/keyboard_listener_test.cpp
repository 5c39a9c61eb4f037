/*
 * Tests the key-tap callback, which turns raw key-down, key-up and modifier-flag events into
 * shortcut events on a bounded channel, and the KeyboardListener runtime, which installs a
 * platform key tap. The first half drives a KeyTapState by hand through keyboard_tap_callback on
 * the test thread. It checks chord naming, the release of held keys, the diagnostics counters,
 * channel overflow and wake calls. The second half builds listeners over FakeKeyTap or over a tap
 * that blocks in create, with a clock the fixture moves forward in milliseconds, and checks start
 * spacing, the lock file under the home root, tap disabling and loss reporting. The last tests map
 * chords to the key code and flags a tap reserves when it starts.
 */
#include "voice/runtime/keyboard_listener.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/fakes/fake_key_tap.h"
#include "support/test_env.h"
#include "voice/runtime/dictation_notice.h"
#include "voice/runtime/runtime.h"

namespace tov::voice {
namespace {

using platform::KeyEventType;
using platform::KeyTapEvent;
using Kind = ShortcutKeyEvent::Kind;

// Modifier flags combined with | to build the flags field of a raw event.
constexpr uint64_t kMod = platform::kKeyFlagCommand, kShift = platform::kKeyFlagShift, kAlt = platform::kKeyFlagAlt,
                   kCtl = platform::kKeyFlagControl, kFn = platform::kKeyFlagFn;
// Raw key codes fed to the callback; kSpace is the platform's unnamed code, which
// key_name_for_code gives no name.
constexpr uint16_t kK = 40, kEsc = 53, kFnCode = 63, kPeriod = 47, kF5 = 96, k5 = 23, kSpace = platform::kKeyCodeUnnamed;

// Builds a raw key-down; repeat marks an autorepeat, which the callback reports as already_held on
// the chord's event.
KeyTapEvent down(uint16_t code, uint64_t flags, bool repeat = false) {
  return {.type = KeyEventType::KeyDown, .flags = flags, .key_code = code, .autorepeat = repeat};
}
KeyTapEvent up(uint16_t code, uint64_t flags) { return {.type = KeyEventType::KeyUp, .flags = flags, .key_code = code}; }
// A FlagsChanged event carries only the full modifier set after the change and no key code.
KeyTapEvent flags_now(uint64_t flags) { return {.type = KeyEventType::FlagsChanged, .flags = flags}; }

// Dereferences parse_chord's result unchecked, so only texts that parse may be passed.
ShortcutChord chord(std::string_view text) { return *parse_chord(text); }

// Expected press event: starts from modifier_down at time 7, the Tap's fixed clock, and clears
// modifier_only; a nullopt chord stands for a press the session cannot name.
ShortcutKeyEvent key_down(std::optional<std::string_view> c, bool already_held = false) {
  ShortcutKeyEvent e = ShortcutKeyEvent::modifier_down(7);
  e.modifier_only = false;
  if (c) e.chord = chord(*c);
  e.already_held = already_held;
  return e;
}
// Expected Escape press: no chord and escape set, whatever modifiers were held.
ShortcutKeyEvent escape_down() {
  ShortcutKeyEvent e = key_down(std::nullopt);
  e.escape = true;
  return e;
}
// Expected release of a named chord, stamped at time 7.
ShortcutKeyEvent key_up(std::string_view c) { return ShortcutKeyEvent::key_up(chord(c), 7); }

// A tap state with its channels, driven by hand on this thread.
struct Tap {
  // Receiving end of the bounded channel of kKeyEventCapacity; feed drains it after each batch.
  Receiver<ShortcutKeyEvent> events;
  // Unbounded channel on which the callback signals that events were dropped.
  Receiver<KeyTapLost> lost;
  KeyTapState state;

  Tap() {
    auto [ktx, krx] = bounded_channel<ShortcutKeyEvent>(kKeyEventCapacity);
    auto [ltx, lrx] = unbounded_channel<KeyTapLost>();
    state.key_events = std::move(ktx);
    state.lost_signals = std::move(ltx);
    // A fixed clock, so every expected event carries at_ms 7.
    state.monotonic_ms = [] { return uint64_t{7}; };
    events = std::move(krx);
    lost = std::move(lrx);
  }
  // Passes each raw event through the callback in order, then drains every queued event without
  // blocking.
  std::vector<ShortcutKeyEvent> feed(std::initializer_list<KeyTapEvent> in) {
    for (const auto& e : in) keyboard_tap_callback(e, &state);
    std::vector<ShortcutKeyEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Counts and consumes every loss signal, so a second call returns 0 unless a new loss occurred.
  size_t lost_count() {
    size_t n = 0;
    while (lost.try_recv()) ++n;
    return n;
  }
};

// Each case gets a fresh Tap, so held keys and modifiers never carry over from one case to the
// next.
TEST(KeyboardTapCallback, NamesPressesAsTheSessionReadsThem) {
  struct Case {
    const char* what;
    std::vector<KeyTapEvent> in;
    std::vector<ShortcutKeyEvent> want;
  };
  const std::vector<Case> cases = {
      {"chord, repeat, press again while down",
       {down(kK, kMod | kShift), down(kK, kMod | kShift, true), down(kK, kMod | kShift)},
       {key_down("Mod+Shift+K"), key_down("Mod+Shift+K", true)}},
      {"every modifier in canonical order", {down(kK, kCtl | kAlt | kShift | kMod)}, {key_down("Mod+Shift+Alt+Control+K")}},
      {"digits and function keys", {down(k5, kCtl), down(kF5, kAlt)}, {key_down("Control+5"), key_down("Alt+F5")}},
      {"no modifier: no chord, its release says nothing", {down(kK, 0), up(kK, 0)}, {key_down(std::nullopt)}},
      {"a key without a name", {down(kSpace, kMod)}, {key_down(std::nullopt)}},
      {"the period never parses", {down(kPeriod, kMod)}, {key_down(std::nullopt)}},
      {"escape alone", {down(kEsc, 0)}, {escape_down()}},
      {"escape with modifiers", {down(kEsc, kMod | kShift)}, {escape_down()}},
      {"chord released", {down(kK, kMod), up(kK, kMod)}, {key_down("Mod+K"), key_up("Mod+K")}},
      {"a modifier released releases the held chord; the key's own release then says nothing",
       {flags_now(kMod), flags_now(kMod | kShift), down(kK, kMod | kShift), flags_now(kMod), up(kK, kMod)},
       {ShortcutKeyEvent::modifier_down(7), ShortcutKeyEvent::modifier_down(7), key_down("Mod+Shift+K"),
        key_up("Mod+Shift+K")}},
      {"fn by key code, twice down", {down(kFnCode, 0), down(kFnCode, 0), up(kFnCode, 0), up(kFnCode, 0)},
       {ShortcutKeyEvent::fn_down(7), ShortcutKeyEvent::fn_up(7)}},
      {"fn by flag", {flags_now(kFn), flags_now(0)}, {ShortcutKeyEvent::fn_down(7), ShortcutKeyEvent::fn_up(7)}},
      {"caps lock and other flags are ignored", {down(kK, kMod | 0x10000)}, {key_down("Mod+K")}},
      {"own events are not heard",
       {KeyTapEvent{.type = KeyEventType::KeyDown, .flags = kCtl, .key_code = 9, .own_event = true}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tap tap;
    std::vector<ShortcutKeyEvent> got;
    for (const auto& e : c.in) {
      // Events are fed and drained one at a time and appended to got in arrival order.
      auto out = tap.feed({e});
      got.insert(got.end(), out.begin(), out.end());
    }
    EXPECT_EQ(got, c.want);
    // No case comes near the channel's capacity, so no case may signal a loss.
    EXPECT_EQ(tap.lost_count(), 0u);
  }
}

// The expected releases follow the map's key order: code 5 (Mod+G) before kK, 40 (Mod+K).
TEST(KeyboardTapCallback, ReleasingAnyModifierReleasesEveryHeldKey) {
  std::map<uint16_t, ShortcutChord> held = {{kK, chord("Mod+K")}, {5, chord("Mod+G")}};
  std::vector<ShortcutKeyEvent> out;
  // 3 is the timestamp stamped on every release emitted here.
  release_held_keys(held, 3, out);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(out, (std::vector<ShortcutKeyEvent>{ShortcutKeyEvent::key_up(chord("Mod+G"), 3),
                                                ShortcutKeyEvent::key_up(chord("Mod+K"), 3)}));
}

TEST(KeyboardTapCallback, CountsKeyDownsButNotOwnEvents) {
  // The diagnostics are process-wide and shared with the other tests, so only the change across
  // this test is checked.
  auto& d = keyboard_listening_diagnostics();
  Tap tap;
  uint64_t before = d.key_down_count.load();
  tap.feed({down(kK, kMod), down(kK, kMod, true), up(kK, kMod), flags_now(kMod),
            KeyTapEvent{.type = KeyEventType::KeyDown, .key_code = 9, .own_event = true}});
  EXPECT_EQ(d.key_down_count.load() - before, 2u);  // the repeat counts, the flags change and own press do not
}

// Filling the channel and then overflowing twice drops both extra events but signals the loss only
// once; after the queue drains, the next event is accepted and signals no further loss.
TEST(KeyboardTapCallback, AFullChannelDropsTheRestAndSignalsLossOnce) {
  Tap tap;
  // Unmodified presses are not tracked as held, so each of these calls yields an event.
  for (size_t i = 0; i < kKeyEventCapacity; ++i) keyboard_tap_callback(down(kK, 0), &tap.state);
  EXPECT_EQ(tap.lost_count(), 0u);
  keyboard_tap_callback(down(kK, 0), &tap.state);
  keyboard_tap_callback(down(kK, 0), &tap.state);
  EXPECT_EQ(tap.lost_count(), 1u);
  size_t queued = 0;
  while (tap.events.try_recv()) ++queued;
  // Exactly the first kKeyEventCapacity events survived; both overflowing ones are gone.
  EXPECT_EQ(queued, kKeyEventCapacity);
  keyboard_tap_callback(down(kK, 0), &tap.state);
  EXPECT_EQ(tap.lost_count(), 0u);
  // The press sent after the drain is the only event waiting.
  EXPECT_EQ(tap.feed({}).size(), 1u);
}

// wake is called when the callback enqueued an event or a loss signal; a case may wake more than
// once, so each count is reduced to 0 or 1.
TEST(KeyboardTapCallback, WakesTheRuntimeOnlyWhenItSentSomething) {
  struct Case {
    const char* name;
    std::vector<KeyTapEvent> events;
    int wakes;
  };
  KeyTapEvent own = down(kK, kMod);
  own.own_event = true;
  // An autorepeat of a key never pressed and a key-up with no press produce nothing and so no
  // wake, while TapEnded does wake.
  const Case cases[] = {
      {"a chord", {down(kK, kMod | kAlt)}, 1},
      {"a modifier, then its release", {flags_now(kMod), flags_now(0)}, 1},
      {"a key repeating", {down(kK, 0, true)}, 0},
      {"our own paste keystroke", {own}, 0},
      {"a key up nobody pressed", {up(kK, 0)}, 0},
      {"the tap's end", {KeyTapEvent{.type = KeyEventType::TapEnded}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tap tap;
    int wakes = 0;
    tap.state.wake = [&] { ++wakes; };
    for (const auto& e : c.events) {
      keyboard_tap_callback(e, &tap.state);
    }
    EXPECT_EQ(wakes > 0 ? 1 : 0, c.wakes);
  }
  // A lost tap wakes it too.
  Tap tap;
  int wakes = 0;
  tap.state.wake = [&] { ++wakes; };
  // Each of the kKeyEventCapacity queued presses wakes once, and the overflowing press wakes once
  // more for its loss signal.
  for (size_t i = 0; i < kKeyEventCapacity + 1; ++i) keyboard_tap_callback(down(kK, kMod), &tap.state);
  EXPECT_EQ(tap.lost_count(), 1u);
  EXPECT_EQ(wakes, static_cast<int>(kKeyEventCapacity) + 1);
}

// A null state pointer must be tolerated: the call returns without effect.
TEST(KeyboardTapCallback, NoStateDoesNothing) { keyboard_tap_callback(down(kK, kMod), nullptr); }

// Exactly 49 codes have names: 26 letters, 10 digits, F1 to F12 and the period; 10, Escape (53),
// fn (63) and the unnamed code have none.
TEST(KeyNames, FollowTheShortcutTable) {
  EXPECT_EQ(key_name_for_code(0), "A");
  EXPECT_EQ(key_name_for_code(40), "K");
  EXPECT_EQ(key_name_for_code(29), "0");
  EXPECT_EQ(key_name_for_code(22), "6");
  EXPECT_EQ(key_name_for_code(122), "F1");
  EXPECT_EQ(key_name_for_code(111), "F12");
  EXPECT_EQ(key_name_for_code(47), ".");
  for (uint16_t none : {uint16_t{10}, uint16_t{53}, uint16_t{63}, platform::kKeyCodeUnnamed})
    EXPECT_FALSE(key_name_for_code(none)) << none;
  int named = 0;
  // Scans all 16-bit codes; c is uint32_t so that the loop can pass 0xFFFF and end.
  for (uint32_t c = 0; c <= 0xFFFF; ++c) named += key_name_for_code(static_cast<uint16_t>(c)).has_value();
  EXPECT_EQ(named, 26 + 10 + 12 + 1);
}

// ---- the runtime half -------------------------------------------------------

class ListenerTest : public ::testing::Test {
 protected:
  // Clears any notice left over from another test and records each notice's text in notices.
  void SetUp() override {
    clear_dictation_notice();
    set_dictation_notice_hook([this](std::string_view text, bool) { notices.emplace_back(text); });
  }
  // Unhooks before the fixture is destroyed, since the hook captures this.
  void TearDown() override {
    set_dictation_notice_hook(nullptr);
    clear_dictation_notice();
  }
  // Defaults the home root to the fixture's temp dir; the clock reads now through this, so
  // changing now moves the listener's time.
  KeyboardListener make(std::shared_ptr<platform::KeyTap> tap, std::optional<std::filesystem::path> home = {}) {
    return KeyboardListener(std::move(tap), home ? home : std::optional(dir.path()), [this] { return now; });
  }
  // Drains without blocking until try_next_key_event reports an error.
  std::vector<ShortcutKeyEvent> drain(KeyboardListener& l) {
    std::vector<ShortcutKeyEvent> out;
    while (auto e = try_next_key_event(l)) out.push_back(*e);
    return out;
  }

  test::TempDir dir;
  uint64_t now = 1000;
  std::vector<std::string> notices;
  // Held shared so the test can still inspect the fake after handing it to a listener.
  std::shared_ptr<platform::FakeKeyTap> fake = std::make_shared<platform::FakeKeyTap>();
};

// A second start while listening reports Listening without creating a second tap; starting writes
// keyboard-listening.lock under the home root and names the tap's thread.
TEST_F(ListenerTest, StartsOnceAndHearsTheTap) {
  auto l = make(fake);
  EXPECT_FALSE(l.listening());
  EXPECT_EQ(start_keyboard_listener(l), ListenerStart::Listening);
  EXPECT_TRUE(l.listening());
  EXPECT_EQ(fake->thread_name(), "tovalmere-voice-keys");
  EXPECT_TRUE(keyboard_listening_diagnostics().tap_enabled.load());
  EXPECT_TRUE(std::filesystem::exists(dir / "keyboard-listening.lock"));
  EXPECT_EQ(start_keyboard_listener(l), ListenerStart::Listening);
  EXPECT_EQ(fake->creates(), 1);

  ASSERT_TRUE(fake->deliver(down(kK, kMod | kAlt)));
  auto got = drain(l);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].chord, chord("Mod+Alt+K"));
  // at_ms comes from the fixture's clock (now is 1000), not from the raw event.
  EXPECT_EQ(got[0].at_ms, 1000u);
  EXPECT_EQ(try_next_key_event(l).error(), RecvError::Empty);
  EXPECT_FALSE(keyboard_listener_lost(l));
  EXPECT_TRUE(notices.empty());
}

// The listener's wake reaches the tap's callback: start itself does not call it, and one delivered
// chord calls it once.
TEST_F(ListenerTest, TheTapWakesTheRuntimeThroughTheListener) {
  auto l = make(fake);
  std::atomic<int> wakes{0};
  l.wake = [&] { ++wakes; };
  ASSERT_EQ(start_keyboard_listener(l), ListenerStart::Listening);
  EXPECT_EQ(wakes.load(), 0);
  ASSERT_TRUE(fake->deliver(down(kK, kMod | kAlt)));
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(drain(l).size(), 1u);
}

// An attempt at 1000 that cannot listen blocks the next try until 3000: at 2999 start returns
// NotListening without calling create, and at 3000 it listens.
TEST_F(ListenerTest, TriesAtMostOnceEveryTwoSeconds) {
  fake->set_script({.listen_access = false, .fail_create = std::nullopt});
  auto l = make(fake);
  EXPECT_EQ(start_keyboard_listener(l), ListenerStart::NotListening);
  fake->set_script({});
  now += 1999;
  EXPECT_EQ(start_keyboard_listener(l), ListenerStart::NotListening);
  EXPECT_EQ(fake->creates(), 0);
  now += 1;
  EXPECT_EQ(start_keyboard_listener(l), ListenerStart::Listening);
  EXPECT_TRUE(notices.empty());  // a missing permission is guidance's to tell
}

// Failed, unlike NotListening, means create was tried and returned an error; the two-second
// spacing still applies before the retry.
TEST_F(ListenerTest, ATapThatCannotBeMadeFails) {
  fake->set_script({.fail_create = "no tap"});
  auto l = make(fake);
  EXPECT_EQ(start_keyboard_listener(l), ListenerStart::Failed);
  EXPECT_FALSE(l.listening());
  now += 2000;
  fake->set_script({});
  EXPECT_EQ(start_keyboard_listener(l), ListenerStart::Listening);
}

// A null KeyTap cannot listen; without a home root the listener still listens but holds no lock
// descriptor.
TEST_F(ListenerTest, NoKeyTapOrNoHomeRoot) {
  auto none = make(nullptr);
  EXPECT_EQ(start_keyboard_listener(none), ListenerStart::NotListening);
  KeyboardListener homeless(fake, std::nullopt, [this] { return now; });
  EXPECT_EQ(start_keyboard_listener(homeless), ListenerStart::Listening);
  EXPECT_FALSE(homeless.lock_fd);
}

// Installs only when told to, so the start report can be late.
class SlowKeyTap : public platform::KeyTap {
 public:
  // Owned by shared_ptr, so each handle keeps this state alive without the SlowKeyTap.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    bool tap_dropped = false;
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();
  platform::FakeKeyTap inner;

  bool preflight_listen_access() override { return true; }
  std::expected<std::unique_ptr<platform::KeyTapHandle>, platform::KeyTapError> create(
      std::string name, std::function<void(const KeyTapEvent&)> cb) override {
    {
      std::unique_lock l(s->mu);
      // Blocks whichever thread called create until release is set.
      s->cv.wait(l, [&] { return s->release; });
    }
    auto h = inner.create(std::move(name), std::move(cb));
    if (!h) return std::unexpected(h.error());
    return std::make_unique<Handle>(std::move(*h), s);
  }
  void let_go() {
    std::lock_guard l(s->mu);
    s->release = true;
    s->cv.notify_all();
  }
  bool dropped() {
    std::lock_guard l(s->mu);
    return s->tap_dropped;
  }

 private:
  struct Handle : platform::KeyTapHandle {
    Handle(std::unique_ptr<platform::KeyTapHandle> h, std::shared_ptr<Shared> s) : h(std::move(h)), s(std::move(s)) {}
    // Drops the inner handle first and only then sets tap_dropped under the lock, so a true
    // dropped() means the inner tap is gone.
    ~Handle() override {
      h.reset();
      std::lock_guard l(s->mu);
      s->tap_dropped = true;
    }
    bool is_enabled() override { return h->is_enabled(); }
    bool enable() override { return h->enable(); }
    std::unique_ptr<platform::KeyTapHandle> h;
    std::shared_ptr<Shared> s;
  };
};

// With start_report_wait_ms at 50, start returns Failed while create is still blocked; the retry
// also fails without a second create. Once let_go frees the late handle, it is destroyed and
// tap_starting clears, and the next attempt installs normally.
TEST_F(ListenerTest, AStartReportThatNeverComesIsAFailureNotAFreeze) {
  auto slow = std::make_shared<SlowKeyTap>();
  auto l = make(slow);
  l.start_report_wait_ms = 50;
  EXPECT_EQ(start_keyboard_listener(l), ListenerStart::Failed);
  EXPECT_FALSE(l.listening());
  // Still stuck at the next attempt: no second install piles up behind it.
  now += 2000;
  EXPECT_EQ(start_keyboard_listener(l), ListenerStart::Failed);
  // The late tap finds nobody to take it and is released.
  slow->let_go();
  // Polls, because the late handle's destruction and the clearing of the starting flag happen on
  // another thread.
  EXPECT_TRUE(test::wait_until([&] { return slow->dropped() && !l.tap_starting->load(); }));
  EXPECT_FALSE(slow->inner.installed());
  EXPECT_EQ(slow->inner.creates(), 1);
  now += 2000;
  EXPECT_EQ(start_keyboard_listener(l), ListenerStart::Listening);
  EXPECT_TRUE(slow->inner.installed());
}

// Both listeners share the temp-dir home root, so the lock held by the first keeps the second from
// creating a tap; the notice is posted on the first refusal only.
TEST_F(ListenerTest, AnotherHolderOfTheLockKeepsThisOneDeafAndSaysSoOnce) {
  auto first = make(fake);
  ASSERT_EQ(start_keyboard_listener(first), ListenerStart::Listening);
  auto other_tap = std::make_shared<platform::FakeKeyTap>();
  auto second = make(other_tap);
  EXPECT_EQ(start_keyboard_listener(second), ListenerStart::NotListening);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], kAnotherCopyListeningNotice);
  now += 2000;
  EXPECT_EQ(start_keyboard_listener(second), ListenerStart::NotListening);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(other_tap->creates(), 0);
  // Once the other copy is gone this one takes over.
  first = KeyboardListener();
  now += 2000;
  EXPECT_EQ(start_keyboard_listener(second), ListenerStart::Listening);
  EXPECT_EQ(notices.size(), 1u);
}

// A timeout disable is turned back on and counted. A user-input disable that cannot be undone
// turns the tap off, makes it deaf and marks the listener lost, yet start still reports Listening.
// A later user-input notice that finds the tap enabled again restores hearing.
TEST_F(ListenerTest, ATapTheSystemTurnsOffIsTurnedBackOn) {
  auto& d = keyboard_listening_diagnostics();
  auto l = make(fake);
  ASSERT_EQ(start_keyboard_listener(l), ListenerStart::Listening);
  uint64_t timeouts = d.tap_timeout_count.load(), users = d.tap_user_disabled_count.load();

  ASSERT_TRUE(fake->disable(KeyEventType::TapDisabledByTimeout));
  EXPECT_TRUE(d.tap_enabled.load());
  EXPECT_EQ(d.tap_timeout_count.load() - timeouts, 1u);
  EXPECT_FALSE(keyboard_listener_lost(l));

  // Cannot be turned on again after user input: lost once, and deaf meanwhile.
  fake->set_script({.listen_access = true, .fail_create = std::nullopt, .can_enable = false});
  ASSERT_TRUE(fake->disable(KeyEventType::TapDisabledByUserInput));
  ASSERT_TRUE(fake->disable(KeyEventType::TapDisabledByUserInput));
  EXPECT_FALSE(d.tap_enabled.load());
  EXPECT_EQ(d.tap_user_disabled_count.load() - users, 2u);
  uint64_t key_downs = d.key_down_count.load();
  fake->deliver(down(kK, kMod));
  // While deaf, raw key-downs are not even counted.
  EXPECT_EQ(d.key_down_count.load(), key_downs);
  EXPECT_TRUE(drain(l).empty());
  EXPECT_TRUE(keyboard_listener_lost(l));
  EXPECT_TRUE(keyboard_listener_lost(l));  // remembered
  EXPECT_EQ(start_keyboard_listener(l), ListenerStart::Listening);

  // A later notice that finds it enabled again ends the deafness.
  fake->set_script({});
  ASSERT_TRUE(fake->disable(KeyEventType::TapDisabledByUserInput));
  EXPECT_TRUE(d.tap_enabled.load());
  fake->deliver(down(kK, kMod));
  EXPECT_EQ(drain(l).size(), 1u);
}

// The tap's end is reported once: a second end neither wakes again nor changes anything, and lost
// stays true on every later query.
TEST_F(ListenerTest, ATapWhoseThreadEndsIsLostOnceAndWakesTheRuntime) {
  auto& d = keyboard_listening_diagnostics();
  auto l = make(fake);
  std::atomic<int> wakes{0};
  l.wake = [&] { ++wakes; };
  ASSERT_EQ(start_keyboard_listener(l), ListenerStart::Listening);
  EXPECT_FALSE(keyboard_listener_lost(l));
  ASSERT_TRUE(fake->end());
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_FALSE(d.tap_enabled.load());
  ASSERT_TRUE(fake->end());  // told once
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_TRUE(keyboard_listener_lost(l));
  EXPECT_TRUE(keyboard_listener_lost(l));  // remembered
}

// Only a user-input disable suspends delivery; a timeout that cannot be undone marks the listener
// lost while events still arrive.
TEST_F(ListenerTest, ATimeoutThatCannotBeUndoneStillHears) {
  auto l = make(fake);
  ASSERT_EQ(start_keyboard_listener(l), ListenerStart::Listening);
  fake->set_script({.listen_access = true, .fail_create = std::nullopt, .can_enable = false});
  ASSERT_TRUE(fake->disable(KeyEventType::TapDisabledByTimeout));
  fake->deliver(down(kK, kMod));
  EXPECT_EQ(drain(l).size(), 1u);  // not suspended: only user input suspends
  EXPECT_TRUE(keyboard_listener_lost(l));
}

// taken_chord_of maps a parsed chord to the key code and modifier flags a tap can reserve; a chord
// whose key has no code gives nullopt.
TEST(TakenChord, IsTheKeyAndTheModifiersAChordIsPressedWith) {
  using platform::TakenChord;
  struct Case {
    const char* chord;
    std::optional<TakenChord> want;
  };
  const Case cases[] = {
      {"Mod+Shift+K", TakenChord{40, platform::kKeyFlagCommand | platform::kKeyFlagShift}},
      {"Mod+Alt+Control+A", TakenChord{0, platform::kKeyFlagCommand | platform::kKeyFlagAlt | platform::kKeyFlagControl}},
      {"Control+F12", TakenChord{111, platform::kKeyFlagControl}},
      {"Shift+0", TakenChord{29, platform::kKeyFlagShift}},
      {"Mod+HELLO", std::nullopt},  // no key makes it
      {"Mod+SPACE", std::nullopt},
  };
  // parse_chord's result is dereferenced, so every listed text must parse.
  for (const auto& c : cases) EXPECT_EQ(taken_chord_of(*parse_chord(c.chord)), c.want) << c.chord;
}

// Chords taken before the tap exists are handed to it when start installs it. A chord the tap
// reports as held elsewhere prints one stderr message across repeated takes, and its key is still
// delivered as an event.
TEST(TakenChords, GoToTheTapWhenItStartsAndTheRefusedAreToldOnce) {
  const platform::TakenChord mod_shift_k{40, platform::kKeyFlagCommand | platform::kKeyFlagShift},
      mod_alt_k{40, platform::kKeyFlagCommand | platform::kKeyFlagAlt};
  auto tap = std::make_shared<platform::FakeKeyTap>(platform::FakeKeyTapScript{.held_elsewhere = {mod_alt_k}});
  KeyboardListener l(tap, std::nullopt, [] { return uint64_t{0}; });
  // Judging by the chords expected below, push_to_talk is Mod+Shift+K and toggle is Mod+Alt+K.
  auto [push_to_talk, toggle] = shipped_voice_shortcuts();
  testing::internal::CaptureStderr();
  take_shortcut_chords(l, push_to_talk, toggle);
  EXPECT_TRUE(tap->take_requests().empty());  // no tap yet
  ASSERT_EQ(start_keyboard_listener(l), ListenerStart::Listening);
  EXPECT_EQ(tap->taken(), std::vector<platform::TakenChord>{mod_shift_k});
  // The same binding twice is one chord; a new list replaces the old one.
  take_shortcut_chords(l, toggle, toggle);
  // Refused chords are still requested: the newest request holds only mod_alt_k.
  EXPECT_EQ(tap->take_requests().back(), std::vector<platform::TakenChord>{mod_alt_k});
  // Taking the refused chord again does not print its message a second time.
  take_shortcut_chords(l, push_to_talk, toggle);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "The dictation shortcut Mod+Alt+K could not be reserved (another program may use it): it still works, but "
            "the focused application receives its key too.\n");
  // The refused chord is still heard.
  ASSERT_TRUE(tap->deliver(KeyTapEvent{.type = KeyEventType::KeyDown,
                                       .flags = platform::kKeyFlagCommand | platform::kKeyFlagAlt,
                                       .key_code = 40}));
  auto e = try_next_key_event(l);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->chord, toggle.chord);
}

}  // namespace
}  // namespace tov::voice
