#pragma once
// An in-process key poster for tests: records what was posted and, when given
// a fake tap, delivers the keystroke to it marked as the process's own.
#include <mutex>
#include <vector>

#include "platform/fakes/fake_key_tap.h"
#include "platform/key_poster.h"

namespace tov::platform {

class FakeKeyPoster : public KeyPoster {
 public:
  explicit FakeKeyPoster(FakeKeyTap* tap = nullptr) : tap_(tap) {}

  std::expected<void, KeyPostError> post_paste_key(bool key_down) override {
    std::lock_guard l(mu_);
    if (fail_) return std::unexpected(KeyPostError{"the keystroke could not be posted"});
    posted_.push_back(key_down);
    if (tap_) {
      tap_->deliver(KeyTapEvent{.type = key_down ? KeyEventType::KeyDown : KeyEventType::KeyUp,
                                .flags = kKeyFlagControl,
                                .key_code = kKeyCodeV,
                                .own_event = true});
    }
    return {};
  }

  void set_fail(bool fail) {
    std::lock_guard l(mu_);
    fail_ = fail;
  }
  // true for each key down, false for each key up, in order.
  std::vector<bool> posted() const {
    std::lock_guard l(mu_);
    return posted_;
  }

 private:
  mutable std::mutex mu_;
  FakeKeyTap* tap_;
  bool fail_ = false;
  std::vector<bool> posted_;
};

}  // namespace tov::platform
