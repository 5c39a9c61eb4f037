/*
 * Drives shortcut capture end to end with a fake key tap: begin_shortcut_capture arms a capture
 * with a deadline on a listening KeyboardListener, key events are delivered to the tap, and each
 * shortcut_capture_step reads them and settles at most one outcome. An accepted chord is saved
 * through the store and announced as settings-changed, a refused one is announced as
 * shortcut-refused, and Escape, a lost listener or the deadline end it and re-announce the
 * settings as they stand. The fixture shares a controllable clock, the ShortcutState, a page in a
 * temporary home and a sink recording emitted bodies.
 */
#include "voice/runtime/shortcut_capture.h"

#include <gtest/gtest.h>

#include "platform/fakes/fake_key_tap.h"
#include "support/test_env.h"
#include "voice/runtime/dictation_notice.h"
#include "voice/runtime/runtime.h"

namespace tov::voice {
namespace {

using platform::KeyEventType;
using platform::KeyTapEvent;

// Modifier masks as they appear in a tap event's flags; kMod is the command flag, which chord text
// spells Mod.
constexpr uint64_t kMod = platform::kKeyFlagCommand, kShift = platform::kKeyFlagShift, kAlt = platform::kKeyFlagAlt;
constexpr uint16_t kK = 40, kJ = 38, k3 = 20, kEsc = 53;

// Builds tap events; flags give the modifiers held at that press, which the capture turns into
// chord text.
KeyTapEvent down(uint16_t code, uint64_t flags) {
  return {.type = KeyEventType::KeyDown, .flags = flags, .key_code = code};
}
KeyTapEvent up(uint16_t code, uint64_t flags) { return {.type = KeyEventType::KeyUp, .flags = flags, .key_code = code}; }

// The text must parse, since the parsed chord is dereferenced without a check.
ShortcutBinding bound(std::string_view text) { return ShortcutBinding::of(*parse_chord(text)); }

// Snapshot of the process-wide capture counters; since subtracts an earlier snapshot, so a test
// sees only its own outcomes even though other tests raise the same counters.
struct Counts {
  uint64_t accepted, cancelled, timed_out;
  static Counts now() {
    auto& d = keyboard_listening_diagnostics();
    return {d.shortcut_capture_accepted_count.load(), d.shortcut_capture_cancelled_count.load(),
            d.shortcut_capture_timed_out_count.load()};
  }
  Counts since(const Counts& before) const {
    return {accepted - before.accepted, cancelled - before.cancelled, timed_out - before.timed_out};
  }
  bool operator==(const Counts&) const = default;
};
// Lets gtest print Counts when a comparison fails.
std::ostream& operator<<(std::ostream& o, const Counts& c) {
  return o << "{accepted " << c.accepted << ", cancelled " << c.cancelled << ", timed out " << c.timed_out << "}";
}

class CaptureTest : public ::testing::Test {
 protected:
  // Notices are collected through the hook, and the settings and bindings start from the page's
  // settings and the shipped pair.
  void SetUp() override {
    clear_dictation_notice();
    set_dictation_notice_hook([this](std::string_view text, bool) { notices.emplace_back(text); });
    auto s = read_voice_settings(page(), default_voice_settings("local", pinned_model_id()));
    ASSERT_TRUE(s);
    settings = *s;
    std::tie(shortcuts.push_to_talk, shortcuts.toggle_dictation) = shipped_voice_shortcuts();
    // The listener's clock reads the fixture's now, so tests move time by assigning it; starting
    // must answer Listening or no capture can begin.
    listener = KeyboardListener(tap, home.path(), [this] { return now; });
    ASSERT_EQ(start_keyboard_listener(listener), ListenerStart::Listening);
    // Save counts each call and writes with the revision given, so a stale revision fails; reload
    // rereads the page and answers nothing when it cannot be read.
    store.save = [this](const VoiceSettings& s, std::string_view rev) {
      ++saves;
      return save_voice_settings(page(), s, rev);
    };
    store.reload = [this]() -> std::optional<RevisedSettings> {
      auto s = read_voice_settings(page(), default_voice_settings("local", pinned_model_id()));
      if (!s) return std::nullopt;
      return *s;
    };
    // Every emitted body is kept, and the sink answers emit_ok.
    emit = [this](const Json& body) {
      events.push_back(body);
      return emit_ok;
    };
    before = Counts::now();
  }
  // The hook captures this fixture, so it is removed before the fixture is destroyed.
  void TearDown() override {
    set_dictation_notice_hook(nullptr);
    clear_dictation_notice();
  }

  std::filesystem::path page() const { return home.path() / "voice-settings.md"; }
  // Fails the test if the page cannot be reread, then answers empty settings.
  RevisedSettings on_disk() {
    auto s = store.reload();
    EXPECT_TRUE(s);
    return s ? *s : RevisedSettings{};
  }
  Answer<Json> begin(ShortcutAction a) { return begin_shortcut_capture(listener, shortcuts, a); }
  void press(std::initializer_list<KeyTapEvent> keys) {
    for (const auto& k : keys) ASSERT_TRUE(tap->deliver(k));
  }
  // One pass over the pending key events, with the fixture's settings, sink and store.
  void step() { shortcut_capture_step(listener, shortcuts, settings, emit, store); }
  Counts counted() const { return Counts::now().since(before); }

  // The bodies emitted so far, as the pages would see them.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"].get<std::string>());
    return out;
  }
  // Expected bodies in the shape the capture emits: refused names the action by its word, changed
  // wraps settings_json.
  Json refused(ShortcutAction a, std::string_view reason, std::string_view message) const {
    Json j = Json::object();
    j["type"] = "shortcut-refused";
    j["action"] = std::string(shortcut_action_word(a));
    j["reason"] = std::string(reason);
    j["message"] = std::string(message);
    return j;
  }
  Json changed(const RevisedSettings& s) const {
    Json j = Json::object();
    j["type"] = "settings-changed";
    j["settings"] = settings_json(s);
    return j;
  }

  test::TempDir home;
  // Captures begin at 1000, so the deadline is 16000, fifteen seconds later in milliseconds.
  uint64_t now = 1000;
  std::shared_ptr<platform::FakeKeyTap> tap = std::make_shared<platform::FakeKeyTap>();
  KeyboardListener listener;
  ShortcutState shortcuts;
  RevisedSettings settings;
  ShortcutSettingsAccess store;
  VoiceEventSink emit;
  bool emit_ok = true;
  int saves = 0;
  std::vector<Json> events;
  std::vector<std::string> notices;
  Counts before{};
};

TEST_F(CaptureTest, TheNextChordBecomesTheBindingAndIsSaved) {
  // Beginning a capture clears the toggle latch and the held chord and sets the deadline 15000
  // after now; a step with no keys leaves the capture open.
  shortcuts.toggle_latch = true;
  shortcuts.held_chord = "Mod+Shift+K";
  ASSERT_EQ(begin(ShortcutAction::PushToTalk), Answer<Json>(Json(nullptr)));
  EXPECT_TRUE(shortcuts.capture_in_progress);
  EXPECT_FALSE(shortcuts.toggle_latch);
  EXPECT_FALSE(shortcuts.held_chord);
  ASSERT_TRUE(listener.capture);
  EXPECT_EQ(listener.capture->deadline, 16000u);

  step();  // nothing pressed yet
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(listener.capture);

  now = 1500;
  // One chord ends the capture: it is saved with a new revision, kept in the shortcuts, announced
  // once with the settings on disk and counted as accepted, with no notice.
  press({down(kJ, kMod | kShift), up(kJ, kMod | kShift)});
  step();
  EXPECT_FALSE(listener.capture);
  EXPECT_FALSE(shortcuts.capture_in_progress);
  auto disk = on_disk();
  EXPECT_EQ(disk.settings.push_to_talk, bound("Mod+Shift+J"));
  EXPECT_EQ(disk.settings.toggle_dictation, bound("Mod+Alt+K"));
  EXPECT_NE(disk.revision, settings.revision);
  EXPECT_EQ(shortcuts.push_to_talk, bound("Mod+Shift+J"));
  EXPECT_EQ(events, std::vector<Json>{changed(disk)});
  EXPECT_EQ(counted(), (Counts{1, 0, 0}));
  EXPECT_TRUE(notices.empty());
}

// Choosing the chord already bound still saves and announces it; a key down alone is enough.
TEST_F(CaptureTest, TheSameChordAgainIsSavedAgain) {
  ASSERT_TRUE(begin(ShortcutAction::ToggleDictation));
  press({down(kK, kMod | kAlt)});
  step();
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(kinds(), std::vector<std::string>{"settings-changed"});
  EXPECT_EQ(on_disk().settings.toggle_dictation, bound("Mod+Alt+K"));
}

// Each case refuses with one shortcut-refused event and no save; the other Voice action's chord is
// not counted as accepted, a reserved one is, and a press without modifiers does not end the
// capture.
TEST_F(CaptureTest, RefusalsLeaveTheSettingsAlone) {
  struct Case {
    const char* what;
    ShortcutAction action;
    std::vector<KeyTapEvent> keys;
    Json want;
    Counts counts;
  };
  const std::vector<Case> cases = {
      {"the other action's chord",
       ShortcutAction::PushToTalk,
       {down(kK, kMod | kAlt)},
       refused(ShortcutAction::PushToTalk, "voice-action", "That shortcut is already used for Toggle dictation."),
       {0, 0, 0}},
      {"a reserved chord",
       ShortcutAction::ToggleDictation,
       {down(k3, kMod | kShift)},
       refused(ShortcutAction::ToggleDictation, "reserved", "That shortcut is already used by Screenshot."),
       {1, 0, 0}},
      {"a page's chord, after a press without modifiers",
       ShortcutAction::PushToTalk,
       {down(kK, 0), up(kK, 0), down(kK, kMod)},
       refused(ShortcutAction::PushToTalk, "reserved", "That shortcut is already used by Another Tovalmere shortcut."),
       {1, 0, 0}},
  };
  const auto page_before = test::read_text(page());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture is shared by the cases, so events and the counter baseline are reset for each.
    events.clear();
    before = Counts::now();
    ASSERT_TRUE(begin(c.action));
    for (const auto& k : c.keys) ASSERT_TRUE(tap->deliver(k));
    step();
    EXPECT_EQ(events, std::vector<Json>{c.want});
    EXPECT_EQ(counted(), c.counts);
    EXPECT_FALSE(listener.capture);
    EXPECT_FALSE(shortcuts.capture_in_progress);
    // Both bindings stay the shipped pair after every refusal.
    EXPECT_EQ(shortcuts.push_to_talk, bound("Mod+Shift+K"));
    EXPECT_EQ(shortcuts.toggle_dictation, bound("Mod+Alt+K"));
  }
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(test::read_text(page()), page_before);
}

// Escape ends the capture with or without modifiers, counts as cancelled, saves nothing and
// re-announces the unchanged settings.
TEST_F(CaptureTest, EscapeEndsItUnchanged) {
  for (uint64_t flags : {uint64_t{0}, kMod | kShift}) {
    SCOPED_TRACE(flags);
    events.clear();
    before = Counts::now();
    ASSERT_TRUE(begin(ShortcutAction::PushToTalk));
    press({down(kEsc, flags)});
    step();
    EXPECT_EQ(events, std::vector<Json>{changed(settings)});
    EXPECT_EQ(counted(), (Counts{0, 1, 0}));
    EXPECT_FALSE(listener.capture);
    EXPECT_FALSE(shortcuts.capture_in_progress);
  }
  EXPECT_EQ(saves, 0);
}

// The deadline is exclusive: at 15999 the capture is open, and a chord pressed at 16000 is
// ignored, ending it as timed out.
TEST_F(CaptureTest, FifteenSecondsWithoutAChordTimeOut) {
  ASSERT_TRUE(begin(ShortcutAction::PushToTalk));
  now = 15999;
  step();
  EXPECT_TRUE(listener.capture);
  EXPECT_TRUE(events.empty());
  now = 16000;
  press({down(kJ, kMod)});  // pressed at the deadline: too late
  step();
  EXPECT_FALSE(listener.capture);
  EXPECT_EQ(events, std::vector<Json>{changed(settings)});
  EXPECT_EQ(counted(), (Counts{0, 0, 1}));
  EXPECT_EQ(saves, 0);
}

// Events stamped before the capture began are skipped, as are key ups, presses without modifiers
// and flag changes, so only the later Mod+Shift+J binds.
TEST_F(CaptureTest, KeysFromBeforeTheCaptureAndOtherEventsAreIgnored) {
  now = 900;
  press({down(kJ, kMod)});  // waiting in the channel from before
  now = 1000;
  ASSERT_TRUE(begin(ShortcutAction::PushToTalk));
  press({up(kJ, kMod), down(63, 0), up(63, 0), {.type = KeyEventType::FlagsChanged, .flags = kMod | kShift}});
  step();
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(listener.capture);
  press({down(kJ, kMod | kShift)});
  step();
  EXPECT_EQ(on_disk().settings.push_to_talk, bound("Mod+Shift+J"));
}

// A channel filled to kKeyEventCapacity with plain presses is drained in one step without the
// listener being marked lost, so the next chord still binds.
TEST_F(CaptureTest, AFullChannelOfPlainPressesIsReadInOnePass) {
  ASSERT_TRUE(begin(ShortcutAction::PushToTalk));
  for (size_t i = 0; i < kKeyEventCapacity; ++i) press({down(kK, 0)});
  step();
  EXPECT_TRUE(listener.capture);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(keyboard_listener_lost(listener));
  press({down(kJ, kMod)});
  step();
  EXPECT_FALSE(listener.capture);
  EXPECT_EQ(on_disk().settings.push_to_talk, bound("Mod+J"));
}

// A second begin is refused while one capture is open and leaves the first in place; a listener
// without listening access also refuses and leaves its state untouched.
TEST_F(CaptureTest, OnlyOneCaptureAndOnlyWhileListening) {
  ASSERT_TRUE(begin(ShortcutAction::PushToTalk));
  EXPECT_EQ(begin(ShortcutAction::ToggleDictation), Answer<Json>(std::unexpected("That shortcut is unavailable.")));
  EXPECT_EQ(listener.capture->action, ShortcutAction::PushToTalk);

  KeyboardListener deaf(std::make_shared<platform::FakeKeyTap>(platform::FakeKeyTapScript{
                            .listen_access = false, .fail_create = std::nullopt}),
                        home.path(), [this] { return now; });
  ShortcutState other;
  EXPECT_EQ(begin_shortcut_capture(deaf, other, ShortcutAction::PushToTalk),
            Answer<Json>(std::unexpected("That shortcut is unavailable.")));
  EXPECT_FALSE(other.capture_in_progress);
}

// The tap is disabled and cannot be enabled again, so the step ends the capture as cancelled and
// re-announces the settings.
TEST_F(CaptureTest, AListenerThatStoppedHearingEndsTheCapture) {
  ASSERT_TRUE(begin(ShortcutAction::PushToTalk));
  tap->set_script({.listen_access = true, .fail_create = std::nullopt, .can_enable = false});
  ASSERT_TRUE(tap->disable(KeyEventType::TapDisabledByUserInput));
  step();
  EXPECT_FALSE(listener.capture);
  EXPECT_EQ(events, std::vector<Json>{changed(settings)});
  EXPECT_EQ(counted(), (Counts{0, 1, 0}));
}

// The chord was accepted but the page could not keep it: the pages hear the
// settings as they now stand, and the user is told, instead of silence.
TEST_F(CaptureTest, ASaveThatFailsIsToldToThePage) {
  // A save made elsewhere changes the revision, so the capture's save fails: the page keeps the
  // old binding and the other change, the event carries what is on disk, the notice gives the
  // stale message, and the outcome still counts as accepted.
  ASSERT_TRUE(begin(ShortcutAction::PushToTalk));
  auto meanwhile = settings.settings;
  meanwhile.sounds = !meanwhile.sounds;
  auto other_save = save_voice_settings(page(), meanwhile, settings.revision);
  ASSERT_TRUE(other_save);
  press({down(kJ, kMod | kShift)});
  step();
  auto disk = on_disk();
  EXPECT_EQ(disk.settings.push_to_talk, bound("Mod+Shift+K"));
  EXPECT_EQ(events, std::vector<Json>{changed(disk)});
  EXPECT_EQ(notices, std::vector<std::string>{"Voice settings changed. Read them again."});
  EXPECT_EQ(shortcuts.push_to_talk, bound("Mod+Shift+K"));
  EXPECT_FALSE(listener.capture);
  EXPECT_EQ(counted(), (Counts{1, 0, 0}));
}

// When both save and reload fail, the event falls back to the fixture's in-memory settings and one
// notice is still given.
TEST_F(CaptureTest, ASaveThatFailsWithAnUnreadablePageStillTellsThePage) {
  ASSERT_TRUE(begin(ShortcutAction::PushToTalk));
  store.save = [](const VoiceSettings&, std::string_view) -> SettingsResult<RevisedSettings> {
    return std::unexpected(SettingsError::of(SettingsError::Kind::Io));
  };
  store.reload = [] { return std::optional<RevisedSettings>(); };
  press({down(kJ, kMod | kShift)});
  step();
  EXPECT_EQ(events, std::vector<Json>{changed(settings)});
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(CaptureTest, EndingFromOutsideCountsOnceAsCancelled) {
  end_shortcut_capture(listener, shortcuts);  // nothing pending: only the gesture is reset
  EXPECT_EQ(counted(), (Counts{0, 0, 0}));
  // With a capture open, ending from outside clears it and the held chord, counts one cancel and
  // emits nothing.
  ASSERT_TRUE(begin(ShortcutAction::PushToTalk));
  shortcuts.chord_down = true;
  end_shortcut_capture(listener, shortcuts);
  EXPECT_FALSE(listener.capture);
  EXPECT_FALSE(shortcuts.capture_in_progress);
  EXPECT_FALSE(shortcuts.chord_down);
  EXPECT_EQ(counted(), (Counts{0, 1, 0}));
  EXPECT_TRUE(events.empty());
}

// An outcome is recorded once per capture: the second record answers the first and is not counted.
TEST(ShortcutCaptureOutcome, TheFirstOutcomeWins) {
  auto before = Counts::now();
  ShortcutCapture c;
  auto first = record_shortcut_capture_outcome(c, {ShortcutCaptureOutcome::Kind::TimedOut, {}});
  auto second = record_shortcut_capture_outcome(c, {ShortcutCaptureOutcome::Kind::NewBinding, bound("Mod+J")});
  EXPECT_EQ(first.kind, ShortcutCaptureOutcome::Kind::TimedOut);
  EXPECT_EQ(second, first);
  EXPECT_EQ(Counts::now().since(before), (Counts{0, 0, 1}));
}

// The clock stands 10 below the largest value, so adding the 15000 window would wrap; the deadline
// is held at the largest value instead.
TEST(ShortcutCaptureDeadline, HeldAtTheLargestValue) {
  ShortcutState s;
  KeyboardListener l(std::make_shared<platform::FakeKeyTap>(), std::nullopt,
                     [] { return std::numeric_limits<uint64_t>::max() - 10; });
  ASSERT_TRUE(begin_shortcut_capture(l, s, ShortcutAction::ToggleDictation));
  EXPECT_EQ(l.capture->deadline, std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace tov::voice
