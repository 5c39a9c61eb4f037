// The listener against real neighbours: a second process holding the lock,
// and the XInput tap on a private X server pressed with xdotool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <thread>

#include "platform/fakes/fake_key_tap.h"
#include "platform/linux/x11_test_display.h"
#include "platform/linux/xinput_key_tap.h"
#include "support/dictation_harness.h"
#include "support/test_env.h"
#include "voice/runtime/dictation_notice.h"
#include "voice/runtime/keyboard_listener.h"
#include "voice/runtime/pump_signal.h"
#include "voice/runtime/runtime.h"
#include "voice/runtime/session.h"

// Last: Xlib's macros (None, Status) would bend the names above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace tov::voice {
namespace {

constexpr const char* kChildHome = "TOVALMERE_TEST_KEYBOARD_LOCK_HOME";

std::string this_binary() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Run as a child of the test below: starts a listener over the given home and
// says what came of it.
TEST(KeyboardLockChild, ReportsItsStart) {
  const char* home = std::getenv(kChildHome);
  if (!home) GTEST_SKIP() << "run by KeyboardLock only";
  std::vector<std::string> notices;
  set_dictation_notice_hook([&](std::string_view text, bool) { notices.emplace_back(text); });
  KeyboardListener l(std::make_shared<platform::FakeKeyTap>(), std::filesystem::path(home), [] { return uint64_t{0}; });
  auto r = start_keyboard_listener(l);
  std::cout << "start=" << (r == ListenerStart::Listening ? "listening" : r == ListenerStart::NotListening ? "not" : "failed")
            << "\n";
  for (const auto& n : notices) std::cout << "notice=" << n << "\n";
  set_dictation_notice_hook(nullptr);
}

test::RunResult run_child(const std::filesystem::path& home) {
  test::RunOptions o;
  o.env[kChildHome] = home.string();
  return test::run_program({this_binary(), "--gtest_filter=KeyboardLockChild.ReportsItsStart"}, o);
}

TEST(KeyboardLock, ASecondProcessDoesNotListenAndSaysSo) {
  test::TempDir home;
  auto first = run_child(home.path());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("start=listening\n"), std::string::npos) << first.out;

  // This process holds the lock now; the child is the second copy.
  std::vector<std::string> notices;
  set_dictation_notice_hook([&](std::string_view text, bool) { notices.emplace_back(text); });
  KeyboardListener mine(std::make_shared<platform::FakeKeyTap>(), home.path(), [] { return uint64_t{0}; });
  ASSERT_EQ(start_keyboard_listener(mine), ListenerStart::Listening);
  set_dictation_notice_hook(nullptr);
  EXPECT_TRUE(notices.empty());

  auto second = run_child(home.path());
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("start=not\n"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("notice=" + std::string(kAnotherCopyListeningNotice) + "\n"), std::string::npos)
      << second.out;

  // The lock goes with its holder.
  mine = KeyboardListener();
  auto third = run_child(home.path());
  EXPECT_NE(third.out.find("start=listening\n"), std::string::npos) << third.out;
  EXPECT_EQ(third.out.find("notice="), std::string::npos) << third.out;
}

TEST(KeyboardListenerX11, AChordPressedWithXdotoolArrivesAsKeyEvents) {
  TOV_NEED_OWN_DISPLAY(x);
  test::TempDir home;
  KeyboardListener l(platform::make_xinput_key_tap({.display = x->name()}), home.path(), [] { return uint64_t{5}; });
  ASSERT_EQ(start_keyboard_listener(l), ListenerStart::Listening);
  // The name as Linux cuts it; the listing of a process's threads can miss one
  // while a neighbour thread is ending, so it is looked at until seen.
  EXPECT_TRUE(test::wait_until([] { return test::has_thread("tovalmere-voice"); }));

  // Super+Shift+K, Shift let go before K, then Escape and a bare K.
  ASSERT_EQ(test::run_x(x->name(), {"xdotool", "keydown", "super", "keydown", "shift", "keydown", "k", "keyup",
                                    "shift", "keyup", "k", "keyup", "super", "key", "Escape", "key", "k"})
                .exit_code,
            0);
  std::vector<ShortcutKeyEvent> got;
  ASSERT_TRUE(test::wait_until([&] {
    while (auto e = try_next_key_event(l)) got.push_back(*e);
    return got.size() >= 6;
  })) << got.size();
  const auto k = *parse_chord("Mod+Shift+K");
  auto key_down = [](std::optional<ShortcutChord> c, bool escape) {
    ShortcutKeyEvent e = ShortcutKeyEvent::modifier_down(5);
    e.modifier_only = false;
    e.chord = std::move(c);
    e.escape = escape;
    return e;
  };
  const std::vector<ShortcutKeyEvent> want = {
      ShortcutKeyEvent::modifier_down(5),
      ShortcutKeyEvent::modifier_down(5),
      key_down(k, false),
      ShortcutKeyEvent::key_up(k, 5),
      key_down(std::nullopt, true),
      key_down(std::nullopt, false),
  };
  EXPECT_EQ(got, want);
  EXPECT_FALSE(keyboard_listener_lost(l));
}

// The events that name a chord, once `n` of them have come.
std::vector<ShortcutKeyEvent> heard_chords(KeyboardListener& l, size_t n) {
  std::vector<ShortcutKeyEvent> got;
  (void)test::wait_until([&] {
    while (auto e = try_next_key_event(l))
      if (e->chord) got.push_back(*e);
    return got.size() >= n;
  });
  return got;
}

ShortcutKeyEvent chord_down(const char* text) {
  ShortcutKeyEvent e = ShortcutKeyEvent::modifier_down(5);
  e.modifier_only = false;
  e.chord = *parse_chord(text);
  return e;
}

TEST(KeyboardListenerX11, TheBoundChordsDoNotReachTheFocusedField) {
  TOV_NEED_OWN_DISPLAY(x);
  test::TempDir home;
  KeyboardListener l(platform::make_xinput_key_tap({.display = x->name()}), home.path(), [] { return uint64_t{5}; });
  auto [push_to_talk, toggle] = shipped_voice_shortcuts();
  take_shortcut_chords(l, push_to_talk, toggle);
  ASSERT_EQ(start_keyboard_listener(l), ListenerStart::Listening);
  test::TextTargetApp target(x->name(), "text");
  ASSERT_TRUE(target.wait_focused());
  ASSERT_EQ(target.text(), "hello world");

  // Both chords held and let go, then a chord that is nobody's: only its
  // letter is typed, and the listener heard all three.
  ASSERT_EQ(test::run_x(x->name(), {"xdotool", "keydown", "super", "keydown", "shift", "keydown", "k", "keyup", "k",
                                    "keyup", "shift", "keydown", "alt", "keydown", "k", "keyup", "k", "keyup", "alt",
                                    "keyup", "super", "key", "super+j"})
                .exit_code,
            0);
  ASSERT_TRUE(test::wait_until([&] { return target.text() != "hello world"; })) << target.text();
  EXPECT_EQ(target.text(), "helloj world");
  auto heard = heard_chords(l, 6);
  const std::vector<ShortcutKeyEvent> want = {
      chord_down("Mod+Shift+K"), ShortcutKeyEvent::key_up(*parse_chord("Mod+Shift+K"), 5),
      chord_down("Mod+Alt+K"),   ShortcutKeyEvent::key_up(*parse_chord("Mod+Alt+K"), 5),
      chord_down("Mod+J"),       ShortcutKeyEvent::key_up(*parse_chord("Mod+J"), 5),
  };
  EXPECT_EQ(heard, want);

  // A chord no longer bound is let go: its letter reaches the field again.
  take_shortcut_chords(l, ShortcutBinding::disabled(), toggle);
  ASSERT_EQ(test::run_x(x->name(), {"xdotool", "key", "super+shift+k", "key", "super+alt+k", "key", "super+j"})
                .exit_code,
            0);
  EXPECT_TRUE(test::wait_until([&] { return target.text() == "hellojKj world"; })) << target.text();
}

TEST(KeyboardListenerX11, AChordAnotherClientHoldsIsToldOnceAndStillHeard) {
  TOV_NEED_OWN_DISPLAY(x);
  // Another program holds Super+Shift+K (with no lock key on).
  Display* other = XOpenDisplay(x->name().c_str());
  ASSERT_NE(other, nullptr);
  unsigned super = 0;
  XModifierKeymap* map = XGetModifierMapping(other);
  for (int i = 0; i < 8 * map->max_keypermod; ++i)
    if (map->modifiermap[i] == XKeysymToKeycode(other, XK_Super_L)) super |= 1u << (i / map->max_keypermod);
  XFreeModifiermap(map);
  XGrabKey(other, XKeysymToKeycode(other, XK_k), super | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);

  test::TempDir home;
  KeyboardListener l(platform::make_xinput_key_tap({.display = x->name()}), home.path(), [] { return uint64_t{5}; });
  auto [push_to_talk, toggle] = shipped_voice_shortcuts();
  testing::internal::CaptureStderr();
  take_shortcut_chords(l, push_to_talk, toggle);
  ASSERT_EQ(start_keyboard_listener(l), ListenerStart::Listening);
  take_shortcut_chords(l, push_to_talk, ShortcutBinding::disabled());
  take_shortcut_chords(l, push_to_talk, toggle);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string told =
      "The dictation shortcut Mod+Shift+K could not be reserved (another program may use it): it still works, but "
      "the focused application receives its key too.\n";
  EXPECT_EQ(err, told);

  // The listener still hears it.
  ASSERT_EQ(test::run_x(x->name(), {"xdotool", "key", "super+shift+k"}).exit_code, 0);
  auto heard = heard_chords(l, 1);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard[0], chord_down("Mod+Shift+K"));
  XCloseDisplay(other);
}

// The tap's own X connection cut while Voice rests: the pump thread, asleep
// with nothing to look at, is woken by the tap's end, and the pass it asks
// for finds the keyboard lost.
TEST(KeyboardListenerX11, ATapWhoseConnectionIsCutRingsTheRestingPump) {
  TOV_NEED_OWN_DISPLAY(x);
  test::TempDir home;
  auto signal = std::make_shared<PumpSignal>();
  LiveSession live;
  live.listener =
      KeyboardListener(platform::make_xinput_key_tap({.display = x->name()}), home.path(), [] { return uint64_t{5}; });
  live.listener.wake = [signal] { signal->ring(); };
  auto [push_to_talk, toggle] = shipped_voice_shortcuts();
  take_shortcut_chords(live.listener, push_to_talk, toggle);
  ASSERT_EQ(start_keyboard_listener(live.listener), ListenerStart::Listening);

  // At rest as an idle session leaves it: no time to wake at.
  auto rest = session_rest(live, 5);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->wake_at_ms, std::numeric_limits<uint64_t>::max());
  signal->pass_begins();
  signal->rest(*rest);
  ASSERT_FALSE(signal->wanted(5));
  Display* other = XOpenDisplay(x->name().c_str());
  ASSERT_NE(other, nullptr);
  std::atomic<bool> woke{false};
  std::thread pump([&] {
    signal->wait(5);
    woke.store(true);
  });

  XKillClient(other, platform::xinput_key_tap_connection_resource(*live.listener.tap));
  XSync(other, False);
  XCloseDisplay(other);
  bool rang = test::wait_until([&] { return woke.load(); });
  if (!rang) signal->stay_awake();  // lets the thread go
  pump.join();
  ASSERT_TRUE(rang) << "the resting pump was never woken";
  EXPECT_TRUE(signal->wanted(5));
  EXPECT_TRUE(keyboard_listener_lost(live.listener));
  EXPECT_FALSE(keyboard_listening_diagnostics().tap_enabled.load());
}

}  // namespace
}  // namespace tov::voice
