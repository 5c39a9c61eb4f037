#pragma once
// An in-process key tap for tests: the test delivers events by hand, from its
// own thread standing in for the tap thread.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/key_tap.h"

namespace tov::platform {

struct FakeKeyTapScript {
  bool listen_access = true;
  std::optional<std::string> fail_create;  // the reason create() gives
  bool can_enable = true;                  // whether enable() succeeds
};

class FakeKeyTap : public KeyTap {
 public:
  explicit FakeKeyTap(FakeKeyTapScript script = {}) : shared_(std::make_shared<Shared>()) {
    shared_->script = std::move(script);
  }

  bool preflight_listen_access() override {
    std::lock_guard l(shared_->mu);
    return shared_->script.listen_access;
  }

  std::expected<std::unique_ptr<KeyTapHandle>, KeyTapError> create(
      std::string thread_name, std::function<void(const KeyTapEvent&)> callback) override {
    std::lock_guard l(shared_->mu);
    ++shared_->creates;
    if (shared_->script.fail_create) return std::unexpected(KeyTapError{*shared_->script.fail_create});
    shared_->thread_name = std::move(thread_name);
    shared_->callback = std::move(callback);
    shared_->installed = true;
    shared_->enabled = true;
    return std::make_unique<Handle>(shared_);
  }

  void set_script(FakeKeyTapScript script) {
    std::lock_guard l(shared_->mu);
    shared_->script = std::move(script);
  }
  // Delivers one event to the installed tap; false when none is installed.
  bool deliver(const KeyTapEvent& event) {
    std::lock_guard l(shared_->mu);
    if (!shared_->installed || !shared_->callback) return false;
    shared_->callback(event);
    return true;
  }
  // The system turns the tap off; the notification is delivered as the real one is.
  bool disable(KeyEventType cause) {
    std::lock_guard l(shared_->mu);
    if (!shared_->installed) return false;
    shared_->enabled = false;
    shared_->callback(KeyTapEvent{.type = cause});
    return true;
  }
  bool installed() const {
    std::lock_guard l(shared_->mu);
    return shared_->installed;
  }
  int creates() const {
    std::lock_guard l(shared_->mu);
    return shared_->creates;
  }
  std::string thread_name() const {
    std::lock_guard l(shared_->mu);
    return shared_->thread_name;
  }

 private:
  struct Shared {
    // Recursive: a callback may ask the handle for its state.
    mutable std::recursive_mutex mu;
    FakeKeyTapScript script;
    std::function<void(const KeyTapEvent&)> callback;
    std::string thread_name;
    bool installed = false;
    bool enabled = false;
    int creates = 0;
  };
  class Handle : public KeyTapHandle {
   public:
    explicit Handle(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    ~Handle() override {
      std::lock_guard l(s_->mu);
      s_->installed = false;
      s_->callback = nullptr;
    }
    bool is_enabled() override {
      std::lock_guard l(s_->mu);
      return s_->enabled;
    }
    bool enable() override {
      std::lock_guard l(s_->mu);
      if (s_->script.can_enable) s_->enabled = true;
      return s_->enabled;
    }

   private:
    std::shared_ptr<Shared> s_;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tov::platform
