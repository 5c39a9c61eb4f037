#include "platform/linux/xtest_key_poster.h"

#include <gtest/gtest.h>
#include <poll.h>

#include "platform/linux/x11_test_display.h"

// After the test headers: Xlib defines macros (None, Bool) they use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace tov::platform {
namespace {

// A small X client with the keyboard focus that records the keys it receives.
class FocusedWindow {
 public:
  explicit FocusedWindow(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(dpy_, win_);
    XEvent ev;
    do XNextEvent(dpy_, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~FocusedWindow() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Keys as "press:<keycode>" (with "+ctrl" when Control is held), in order;
  // waits (bounded) for `n` of them.
  std::vector<std::string> keys(size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      if (XPending(dpy_) == 0) {
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        continue;
      }
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type != KeyPress && ev.type != KeyRelease) continue;
      std::string s = std::string(ev.type == KeyPress ? "press:" : "release:") + std::to_string(ev.xkey.keycode);
      if (ev.xkey.state & ControlMask) s += "+ctrl";
      out.push_back(s);
    }
    return out;
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

// The chord as the window sees it, with the key codes the keymap has now.
std::vector<std::string> paste_chord(const std::string& display) {
  Display* fresh = XOpenDisplay(display.c_str());
  std::string control = std::to_string(XKeysymToKeycode(fresh, XK_Control_L));
  std::string v = std::to_string(XKeysymToKeycode(fresh, XK_v));
  XCloseDisplay(fresh);
  return {"press:" + control, "press:" + v + "+ctrl", "release:" + v + "+ctrl", "release:" + control + "+ctrl"};
}

TEST(XTestKeyPoster, ThePasteChordReachesTheFocusedWindowWithTheCurrentKeymap) {
  TOV_NEED_OWN_DISPLAY(x);
  FocusedWindow window(x->name());
  ASSERT_TRUE(window.ok());
  auto poster = make_xtest_key_poster({.display = x->name()});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      // Move V to another key after the poster has read the keymap.
      Display* other = XOpenDisplay(x->name().c_str());
      ASSERT_TRUE(other);
      KeyCode old_v = XKeysymToKeycode(other, XK_v);
      KeySym y[2] = {XK_y, XK_Y}, v[2] = {XK_v, XK_V};
      XChangeKeyboardMapping(other, old_v, 2, y, 1);
      XChangeKeyboardMapping(other, 200, 2, v, 1);
      XSync(other, False);
      XCloseDisplay(other);
    }
    ASSERT_TRUE(poster->post_paste_key(true));
    ASSERT_TRUE(poster->post_paste_key(false));
    auto want = paste_chord(x->name());
    if (round == 1) {
      ASSERT_EQ(want[1], "press:200+ctrl");
    }
    EXPECT_EQ(window.keys(4), want);
  }
}

TEST(XTestKeyPoster, NoDisplayIsAnError) {
  auto poster = make_xtest_key_poster({.display = ":999"});
  auto r = poster->post_paste_key(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the X display could not be opened");
}

}  // namespace
}  // namespace tov::platform
