#include "platform/linux/xtest_key_poster.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>

#include <mutex>
#include <utility>

namespace tov::platform {
namespace {

class XTestKeyPoster final : public KeyPoster {
 public:
  explicit XTestKeyPoster(XTestKeyPosterOptions options) : options_(std::move(options)) {}
  ~XTestKeyPoster() override {
    if (dpy_) XCloseDisplay(dpy_);
  }

  std::expected<void, KeyPostError> post_paste_key(bool key_down) override {
    std::lock_guard l(mu_);
    if (auto opened = open(); !opened) return opened;
    // Take in keymap changes first, so the codes are those of the current keymap.
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    }
    KeyCode control = XKeysymToKeycode(dpy_, XK_Control_L);
    KeyCode v = XKeysymToKeycode(dpy_, XK_v);
    if (control == 0 || v == 0) return std::unexpected(KeyPostError{"the keymap has no Control or V key"});
    KeyCode order[2] = {control, v};
    if (!key_down) std::swap(order[0], order[1]);
    for (KeyCode kc : order) {
      if (options_.ledger) options_.ledger->note_posted(kc, key_down);
      if (!XTestFakeKeyEvent(dpy_, kc, key_down ? True : False, CurrentTime))
        return std::unexpected(KeyPostError{"the X server refused the keystroke"});
    }
    XSync(dpy_, False);
    return {};
  }

 private:
  std::expected<void, KeyPostError> open() {
    if (dpy_) return {};
    dpy_ = XOpenDisplay(options_.display ? options_.display->c_str() : nullptr);
    if (!dpy_) return std::unexpected(KeyPostError{"the X display could not be opened"});
    ::fcntl(ConnectionNumber(dpy_), F_SETFD, FD_CLOEXEC);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy_, &event, &error, &major, &minor)) {
      XCloseDisplay(dpy_);
      dpy_ = nullptr;
      return std::unexpected(KeyPostError{"the X server does not offer XTest"});
    }
    return {};
  }

  XTestKeyPosterOptions options_;
  std::mutex mu_;
  Display* dpy_ = nullptr;
};

}  // namespace

std::unique_ptr<KeyPoster> make_xtest_key_poster(XTestKeyPosterOptions options) {
  return std::make_unique<XTestKeyPoster>(std::move(options));
}

}  // namespace tov::platform
