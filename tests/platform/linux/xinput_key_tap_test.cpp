#include "platform/linux/xinput_key_tap.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_test_display.h"
#include "platform/linux/xtest_key_poster.h"
#include "support/dictation_harness.h"

// After gtest: Xlib's macros (None, Status) would bend its names.
#include <X11/extensions/XTest.h>

namespace tov::platform {
namespace {

TEST(KeyIdentity, NamesKeysAsTheShortcutTableDoes) {
  struct Case {
    unsigned long keysym;
    KeyIdentity want;
  };
  const Case cases[] = {
      {XK_a, {0, 0}},           {XK_A, {0, 0}},          {XK_k, {40, 0}},         {XK_v, {9, 0}},
      {XK_m, {46, 0}},          {XK_1, {18, 0}},         {XK_0, {29, 0}},         {XK_5, {23, 0}},
      {XK_F1, {122, 0}},        {XK_F12, {111, 0}},      {XK_period, {47, 0}},    {XK_Escape, {53, 0}},
      {XK_space, {kKeyCodeUnnamed, 0}},                  {XK_Return, {kKeyCodeUnnamed, 0}},
      {XK_KP_1, {kKeyCodeUnnamed, 0}},                   {XK_Left, {kKeyCodeUnnamed, 0}},
      {XK_Caps_Lock, {kKeyCodeUnnamed, 0}},              {0, {kKeyCodeUnnamed, 0}},
      {XK_Super_L, {55, kKeyFlagCommand}},               {XK_Super_R, {54, kKeyFlagCommand}},
      {XK_Shift_L, {56, kKeyFlagShift}},                 {XK_Shift_R, {60, kKeyFlagShift}},
      {XK_Alt_L, {58, kKeyFlagAlt}},                     {XK_ISO_Level3_Shift, {61, kKeyFlagAlt}},
      {XK_Control_L, {59, kKeyFlagControl}},             {XK_Control_R, {62, kKeyFlagControl}},
  };
  for (const auto& c : cases) EXPECT_EQ(key_identity_for_keysym(c.keysym), c.want) << "keysym " << c.keysym;
}

// What the tap delivered, on the tap thread.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<KeyTapEvent> events;
  std::vector<std::string> threads;

  void take(const KeyTapEvent& e) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard l(mu);
    events.push_back(e);
    threads.push_back(name);
    cv.notify_all();
  }
  // Waits for `n` events; the bound only keeps a broken tap from hanging the test.
  std::vector<KeyTapEvent> wait_for(size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return events.size() >= n; });
    return events;
  }
};

class XInputKeyTapTest : public ::testing::Test {
 protected:
  std::shared_ptr<OwnKeyLedger> ledger = std::make_shared<OwnKeyLedger>([] { return monotonic_ms(); });
  Seen seen;

  std::unique_ptr<KeyTapHandle> start(const std::string& display) {
    auto tap = make_xinput_key_tap({.display = display, .ledger = ledger});
    EXPECT_TRUE(tap->preflight_listen_access());
    auto handle = tap->create("tov-test-keys", [this](const KeyTapEvent& e) { seen.take(e); });
    EXPECT_TRUE(handle) << (handle ? "" : handle.error().message);
    return handle ? std::move(*handle) : nullptr;
  }
};

TEST_F(XInputKeyTapTest, SeesPressesWithTheModifiersHeld) {
  TOV_NEED_OWN_DISPLAY(x);
  auto handle = start(x->name());
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->is_enabled());
  ASSERT_EQ(test::run_x(x->name(), {"xdotool", "keydown", "super", "keydown", "shift", "key", "k", "keyup", "shift",
                                    "key", "Escape", "keyup", "super", "key", "k"})
                .exit_code,
            0);
  auto events = seen.wait_for(10);
  ASSERT_EQ(events.size(), 10u);
  struct Want {
    KeyEventType type;
    uint16_t code;
    uint64_t flags;
  };
  const uint64_t mod = kKeyFlagCommand, shift = kKeyFlagShift;
  const Want want[] = {
      {KeyEventType::FlagsChanged, 55, mod},         {KeyEventType::FlagsChanged, 56, mod | shift},
      {KeyEventType::KeyDown, 40, mod | shift},      {KeyEventType::KeyUp, 40, mod | shift},
      {KeyEventType::FlagsChanged, 56, mod},         {KeyEventType::KeyDown, kKeyCodeEscape, mod},
      {KeyEventType::KeyUp, kKeyCodeEscape, mod},    {KeyEventType::FlagsChanged, 55, 0},
      {KeyEventType::KeyDown, 40, 0},                {KeyEventType::KeyUp, 40, 0},
  };
  for (size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].type, want[i].type);
    EXPECT_EQ(events[i].key_code, want[i].code);
    EXPECT_EQ(events[i].flags, want[i].flags);
    EXPECT_FALSE(events[i].autorepeat);
    EXPECT_FALSE(events[i].own_event);
  }
  for (const auto& t : seen.threads) EXPECT_EQ(t, "tov-test-keys");
}

TEST_F(XInputKeyTapTest, AModifierHeldBeforeTheStartCounts) {
  TOV_NEED_OWN_DISPLAY(x);
  ASSERT_EQ(test::run_x(x->name(), {"xdotool", "keydown", "super"}).exit_code, 0);
  auto handle = start(x->name());
  ASSERT_TRUE(handle);
  ASSERT_EQ(test::run_x(x->name(), {"xdotool", "key", "k", "keyup", "super"}).exit_code, 0);
  auto events = seen.wait_for(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, KeyEventType::KeyDown);
  EXPECT_EQ(events[0].flags, kKeyFlagCommand);
  EXPECT_EQ(events[2].type, KeyEventType::FlagsChanged);
  EXPECT_EQ(events[2].flags, 0u);
}

TEST_F(XInputKeyTapTest, AKeyPressedAgainWhileDownIsARepeat) {
  TOV_NEED_OWN_DISPLAY(x);
  auto handle = start(x->name());
  ASSERT_TRUE(handle);
  ASSERT_EQ(test::run_x(x->name(), {"xdotool", "keydown", "F5", "keydown", "F5", "keyup", "F5"}).exit_code, 0);
  auto events = seen.wait_for(3);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].key_code, 96);
  EXPECT_FALSE(events[0].autorepeat);
  // The server may drop the second press of a key that is down; when it
  // reports one, it is a repeat.
  for (size_t i = 1; i < events.size(); ++i)
    if (events[i].type == KeyEventType::KeyDown) {
      EXPECT_TRUE(events[i].autorepeat);
    }
  EXPECT_EQ(events.back().type, KeyEventType::KeyUp);
}

TEST_F(XInputKeyTapTest, IgnoresOnlyThePastesThisProcessPosted) {
  TOV_NEED_OWN_DISPLAY(x);
  auto handle = start(x->name());
  ASSERT_TRUE(handle);
  auto poster = make_xtest_key_poster({.display = x->name(), .ledger = ledger});
  ASSERT_TRUE(poster->post_paste_key(true));
  ASSERT_TRUE(poster->post_paste_key(false));
  // The same chord from another XTest client is the user's.
  ASSERT_EQ(test::run_x(x->name(), {"xdotool", "key", "ctrl+v"}).exit_code, 0);
  auto events = seen.wait_for(8);
  ASSERT_EQ(events.size(), 8u);
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(events[i].own_event) << i;
  for (size_t i = 4; i < 8; ++i) EXPECT_FALSE(events[i].own_event) << i;
  // Our Control never counted as held.
  EXPECT_EQ(events[4].type, KeyEventType::FlagsChanged);
  EXPECT_EQ(events[4].flags, kKeyFlagControl);
  EXPECT_EQ(events[5].type, KeyEventType::KeyDown);
  EXPECT_EQ(events[5].key_code, kKeyCodeV);
  EXPECT_EQ(events[5].flags, kKeyFlagControl);
  EXPECT_EQ(events[7].flags, 0u);
}

TEST_F(XInputKeyTapTest, StopsCleanlyAndLeavesNoThread) {
  TOV_NEED_OWN_DISPLAY(x);
  for (int round = 0; round < 3; ++round) {
    auto handle = start(x->name());
    ASSERT_TRUE(handle);
    EXPECT_TRUE(test::has_thread("tov-test-keys"));
    handle.reset();
    EXPECT_FALSE(test::has_thread("tov-test-keys"));
  }
}

TEST(XInputKeyTap, NoDisplayIsAnError) {
  auto tap = make_xinput_key_tap({.display = ":999"});
  EXPECT_FALSE(tap->preflight_listen_access());
  auto handle = tap->create("tov-test-keys", [](const KeyTapEvent&) {});
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message, "the X display could not be opened");
}

// Another X client on the display, asking for the grabs the tap may hold.
class OtherClient {
 public:
  explicit OtherClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_) quiet_x_errors_on(dpy_);
  }
  ~OtherClient() {
    if (!dpy_) return;
    stop_quieting_x_errors_on(dpy_);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  // The modifier mask a key (Super_L, Shift_L) holds down.
  unsigned mask_of(KeySym sym) {
    unsigned mask = 0;
    KeyCode kc = XKeysymToKeycode(dpy_, sym);
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    for (int i = 0; i < 8 * map->max_keypermod; ++i)
      if (map->modifiermap[i] == kc) mask |= 1u << (i / map->max_keypermod);
    XFreeModifiermap(map);
    return mask;
  }
  // Grabs the key with exactly these modifiers; false when someone holds it.
  bool grab(KeySym sym, unsigned modifiers) {
    (void)take_x_errors(dpy_);
    XGrabKey(dpy_, XKeysymToKeycode(dpy_, sym), modifiers, DefaultRootWindow(dpy_), False, GrabModeAsync,
             GrabModeAsync);
    XSync(dpy_, False);
    return take_x_errors(dpy_).empty();
  }
  void ungrab(KeySym sym, unsigned modifiers) {
    XUngrabKey(dpy_, XKeysymToKeycode(dpy_, sym), modifiers, DefaultRootWindow(dpy_));
    XSync(dpy_, False);
  }
  // Has the server cut the connection that made this resource.
  bool kill_client_of(unsigned long resource) {
    (void)take_x_errors(dpy_);
    XKillClient(dpy_, resource);
    XSync(dpy_, False);
    return take_x_errors(dpy_).empty();
  }

 private:
  Display* dpy_;
};

TEST_F(XInputKeyTapTest, TakesChordsAndAnswersThoseAnotherClientHolds) {
  TOV_NEED_OWN_DISPLAY(x);
  OtherClient other(x->name());
  ASSERT_TRUE(other.ok());
  const unsigned super = other.mask_of(XK_Super_L), shift = ShiftMask, alt = other.mask_of(XK_Alt_L);
  ASSERT_NE(super, 0u);
  // The other client holds Super+Shift+K, but only with Caps Lock on.
  ASSERT_TRUE(other.grab(XK_k, super | shift | LockMask));

  auto handle = start(x->name());
  ASSERT_TRUE(handle);
  const TakenChord mod_shift_k{40, kKeyFlagCommand | kKeyFlagShift}, mod_alt_k{40, kKeyFlagCommand | kKeyFlagAlt};
  EXPECT_EQ(handle->take_chords({mod_shift_k, mod_alt_k}), std::vector<TakenChord>{mod_shift_k});
  // The refused chord is let go in every form; the other one is held in all.
  other.ungrab(XK_k, super | shift | LockMask);
  EXPECT_TRUE(other.grab(XK_k, super | shift));
  EXPECT_FALSE(other.grab(XK_k, super | alt));
  EXPECT_FALSE(other.grab(XK_k, super | alt | LockMask));
  other.ungrab(XK_k, super | shift);

  // Taking a new list lets the old one go.
  EXPECT_TRUE(handle->take_chords({mod_shift_k}).empty());
  EXPECT_TRUE(other.grab(XK_k, super | alt));
  EXPECT_FALSE(other.grab(XK_k, super | shift));
  other.ungrab(XK_k, super | alt);

  // A held chord's presses still reach the tap.
  ASSERT_EQ(test::run_x(x->name(), {"xdotool", "keydown", "super", "keydown", "shift", "key", "k", "keyup", "shift",
                                    "keyup", "super"})
                .exit_code,
            0);
  auto events = seen.wait_for(6);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[2].type, KeyEventType::KeyDown);
  EXPECT_EQ(events[2].key_code, 40);
  EXPECT_EQ(events[2].flags, kKeyFlagCommand | kKeyFlagShift);
  EXPECT_EQ(events[3].type, KeyEventType::KeyUp);

  // The grabs end with the tap.
  handle.reset();
  EXPECT_TRUE(other.grab(XK_k, super | shift));
}

// Keys typed while a taken chord's grab is still ours wait for it to be let
// go, then reach the focused field: none is swallowed.
TEST_F(XInputKeyTapTest, KeysTypedWhileAChordIsTakenStillReachTheField) {
  TOV_NEED_OWN_DISPLAY(x);
  auto handle = start(x->name());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->take_chords({{40, kKeyFlagCommand | kKeyFlagShift}}).empty());
  test::TextTargetApp target(x->name(), "text");
  ASSERT_TRUE(target.wait_focused());
  // All in one go, so the J comes before the tap could let the grab go.
  ASSERT_EQ(test::run_x(x->name(), {"xdotool", "keydown", "--delay", "0", "super", "shift", "k", "keyup", "--delay",
                                    "0", "shift", "super", "key", "--delay", "0", "j", "keyup", "k"})
                .exit_code,
            0);
  EXPECT_TRUE(test::wait_until([&] { return target.text() == "helloj world"; })) << target.text();
}

// A new keyboard mapping (it comes whenever typing moves from one keyboard to
// another) makes the tap take its chords again; meanwhile they stay taken.
TEST_F(XInputKeyTapTest, ANewKeyboardMappingNeverLetsATakenChordGo) {
  TOV_NEED_OWN_DISPLAY(x);
  auto handle = start(x->name());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->take_chords({{40, kKeyFlagCommand | kKeyFlagShift}}).empty());
  test::TextTargetApp target(x->name(), "text");
  ASSERT_TRUE(target.wait_focused());

  Display* d = XOpenDisplay(x->name().c_str());
  ASSERT_NE(d, nullptr);
  int min_kc = 0, max_kc = 0, per = 0;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  KeySym* map = XGetKeyboardMapping(d, min_kc, max_kc - min_kc + 1, &per);
  int spare = 0;
  for (int kc = max_kc; kc >= min_kc && !spare; --kc)
    if (map[(kc - min_kc) * per] == NoSymbol) spare = kc;
  XFree(map);
  ASSERT_NE(spare, 0);
  const KeyCode super = XKeysymToKeycode(d, XK_Super_L), shift = XKeysymToKeycode(d, XK_Shift_L),
                k = XKeysymToKeycode(d, XK_k);
  // Each new mapping is followed by a chord a little later each time, so some
  // come while the tap is taking the chords again.
  for (int round = 0; round < 200; ++round) {
    KeySym sym = round % 2 ? XK_F20 : XK_F21;
    XChangeKeyboardMapping(d, spare, 1, &sym, 1);
    XFlush(d);
    std::this_thread::sleep_for(std::chrono::microseconds(10 * round));  // the chord's moment, not readiness
    for (KeyCode kc : {super, shift, k}) XTestFakeKeyEvent(d, kc, True, CurrentTime);
    for (KeyCode kc : {k, shift, super}) XTestFakeKeyEvent(d, kc, False, CurrentTime);
    XSync(d, False);
  }
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_j), True, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_j), False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  EXPECT_TRUE(test::wait_until([&] { return target.text() != "hello world"; }));
  EXPECT_EQ(target.text(), "helloj world");
}

// A taken chord held past the key's repeat delay and let go in every order:
// the focused field gets nothing of it, neither its press nor the repeats that
// come once the modifiers are up, and the key types again once let go.
TEST_F(XInputKeyTapTest, AHeldChordsKeyNeverReachesTheFocusedField) {
  TOV_NEED_OWN_DISPLAY(x);
  ASSERT_TRUE(test::key_repeat_on(x->name()));
  OtherClient other(x->name());
  ASSERT_TRUE(other.ok());
  auto handle = start(x->name());
  ASSERT_TRUE(handle);
  const TakenChord mod_shift_k{40, kKeyFlagCommand | kKeyFlagShift}, mod_alt_k{40, kKeyFlagCommand | kKeyFlagAlt};
  ASSERT_TRUE(handle->take_chords({mod_shift_k, mod_alt_k}).empty());
  test::TextTargetApp target(x->name(), "text");
  ASSERT_TRUE(target.wait_focused());

  struct Case {
    const char* name;
    const char* modifiers_down;  // xdotool names, in the order they go down
    const char* modifiers_up;    // and up
    test::ReleaseOrder order;
    // Another client holds K with Control, so K cannot be taken with any
    // modifiers in one go.
    bool control_k_held_elsewhere = false;
  };
  const Case cases[] = {
      {"key first", "super shift", "shift super", test::ReleaseOrder::KeyFirst},
      {"modifiers first", "super shift", "shift super", test::ReleaseOrder::ModifiersFirst},
      {"all at once", "super shift", "shift super", test::ReleaseOrder::AllAtOnce},
      {"toggle chord, modifiers first", "super alt", "alt super", test::ReleaseOrder::ModifiersFirst},
      {"modifiers first, K taken elsewhere with Control", "super shift", "shift super",
       test::ReleaseOrder::ModifiersFirst, true},
  };
  std::string typed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.control_k_held_elsewhere) {
      ASSERT_TRUE(other.grab(XK_k, ControlMask));
    }
    test::KeyRepeats repeats(x->name(), "k");
    ASSERT_TRUE(repeats.ok());
    auto xdotool = [&](const std::string& verb, const std::string& keys) {
      std::vector<std::string> argv = {"xdotool", verb};
      for (size_t at = 0; at < keys.size();) {
        size_t space = keys.find(' ', at);
        argv.push_back(keys.substr(at, space == std::string::npos ? std::string::npos : space - at));
        at = space == std::string::npos ? keys.size() : space + 1;
      }
      return test::run_x(x->name(), argv).exit_code == 0;
    };
    ASSERT_TRUE(xdotool("keydown", std::string(c.modifiers_down) + " k"));
    ASSERT_TRUE(repeats.wait_for(3)) << "the held key never repeated";
    switch (c.order) {
      case test::ReleaseOrder::KeyFirst:
        ASSERT_TRUE(xdotool("keyup", "k"));
        ASSERT_TRUE(xdotool("keyup", c.modifiers_up));
        break;
      case test::ReleaseOrder::AllAtOnce: {
        // One key sequence: let go together.
        std::string all = std::string("k ") + c.modifiers_up;
        std::replace(all.begin(), all.end(), ' ', '+');
        ASSERT_TRUE(xdotool("keyup", all));
        break;
      }
      case test::ReleaseOrder::ModifiersFirst:
        ASSERT_TRUE(xdotool("keyup", c.modifiers_up));
        // The key alone goes on repeating.
        ASSERT_TRUE(repeats.wait_for(6));
        ASSERT_TRUE(xdotool("keyup", "k"));
        break;
    }
    // Then a J, and a K of its own: the K types again.
    ASSERT_TRUE(xdotool("key", "j k"));
    typed += "jk";
    EXPECT_TRUE(test::wait_until([&] { return target.text() == "hello" + typed + " world"; })) << target.text();
    if (c.control_k_held_elsewhere) other.ungrab(XK_k, ControlMask);
  }

  // The chords are still taken, and still heard.
  EXPECT_FALSE(other.grab(XK_k, other.mask_of(XK_Super_L) | ShiftMask));
  EXPECT_FALSE(other.grab(XK_k, other.mask_of(XK_Super_L) | other.mask_of(XK_Alt_L)));
  size_t chord_presses = 0;
  for (const auto& e : seen.wait_for(0))
    if (e.type == KeyEventType::KeyDown && e.key_code == 40 && e.flags != 0) ++chord_presses;
  EXPECT_EQ(chord_presses, std::size(cases));

  // A tap that ends while the key is down lets it go.
  test::KeyRepeats repeats(x->name(), "k");
  ASSERT_EQ(test::run_x(x->name(), {"xdotool", "keydown", "super", "keydown", "shift", "keydown", "k", "keyup",
                                    "shift", "keyup", "super"})
                .exit_code,
            0);
  ASSERT_TRUE(repeats.wait_for(3));
  handle.reset();
  EXPECT_TRUE(other.grab(XK_k, AnyModifier));
  other.ungrab(XK_k, AnyModifier);
  ASSERT_EQ(test::run_x(x->name(), {"xdotool", "keyup", "k"}).exit_code, 0);
}

// The tap's own connection cut while its chord grabs stay on theirs: the
// thread ends, says so, and lets every chord go. A press of one then reaches
// the focused field like any key, and no keyboard waits for a reader that is
// gone. The tap can still be dropped.
TEST_F(XInputKeyTapTest, ATapWhoseConnectionIsCutLetsEveryChordGoAndSaysSo) {
  TOV_NEED_OWN_DISPLAY(x);
  OtherClient other(x->name());
  ASSERT_TRUE(other.ok());
  auto handle = start(x->name());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->take_chords({{40, kKeyFlagCommand | kKeyFlagShift}}).empty());
  test::TextTargetApp target(x->name(), "text");
  ASSERT_TRUE(target.wait_focused());

  const unsigned long resource = xinput_key_tap_connection_resource(*handle);
  ASSERT_NE(resource, 0u);
  ASSERT_TRUE(other.kill_client_of(resource));
  auto ended = [&] {
    std::lock_guard l(seen.mu);
    return std::ranges::count(seen.events, KeyEventType::TapEnded, &KeyTapEvent::type);
  };
  ASSERT_TRUE(test::wait_until([&] { return ended() > 0; })) << "the tap never said it ended";
  EXPECT_FALSE(handle->is_enabled());
  EXPECT_EQ(handle->take_chords({{40, kKeyFlagCommand}}), (std::vector<TakenChord>{{40, kKeyFlagCommand}}));

  ASSERT_EQ(test::run_x(x->name(), {"xdotool", "key", "super+shift+k", "key", "j"}).exit_code, 0);
  EXPECT_TRUE(test::wait_until([&] { return target.text() == "helloKj world"; })) << target.text();
  EXPECT_TRUE(other.grab(XK_k, other.mask_of(XK_Super_L) | ShiftMask));

  handle.reset();
  EXPECT_EQ(ended(), 1);
  EXPECT_FALSE(test::has_thread("tov-test-keys"));
}

// A tap that is dropped ends without a word, and lets its chords go as before.
TEST_F(XInputKeyTapTest, ADroppedTapSaysNothing) {
  TOV_NEED_OWN_DISPLAY(x);
  auto handle = start(x->name());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->take_chords({{40, kKeyFlagCommand | kKeyFlagShift}}).empty());
  handle.reset();
  for (const auto& e : seen.wait_for(0)) EXPECT_NE(e.type, KeyEventType::TapEnded);
}

}  // namespace
}  // namespace tov::platform
