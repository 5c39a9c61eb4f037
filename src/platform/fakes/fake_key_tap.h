#pragma once
// An in-process key tap for tests: the test delivers events by hand, from its
// own thread standing in for the tap thread.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/key_tap.h"

namespace tov::platform {

struct FakeKeyTapScript {
  bool listen_access = true;
  std::optional<std::string> fail_create{};  // the reason create() gives
  bool can_enable = true;                  // whether enable() succeeds
  std::set<TakenChord> held_elsewhere{};     // chords another program has taken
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
  // The tap's thread ends by itself (its display went away), and says so as
  // the real one does.
  bool end() {
    std::lock_guard l(shared_->mu);
    if (!shared_->installed) return false;
    shared_->enabled = false;
    shared_->taken.clear();
    shared_->callback(KeyTapEvent{.type = KeyEventType::TapEnded});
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
  // The chords the running tap takes now (none once it stopped), and every
  // list it was asked to take, in order.
  std::vector<TakenChord> taken() const {
    std::lock_guard l(shared_->mu);
    return shared_->installed ? shared_->taken : std::vector<TakenChord>{};
  }
  std::vector<std::vector<TakenChord>> take_requests() const {
    std::lock_guard l(shared_->mu);
    return shared_->take_requests;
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
    std::vector<TakenChord> taken;
    std::vector<std::vector<TakenChord>> take_requests;
  };
  class Handle : public KeyTapHandle {
   public:
    explicit Handle(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    ~Handle() override {
      std::lock_guard l(s_->mu);
      s_->installed = false;
      s_->callback = nullptr;
      s_->taken.clear();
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
    std::vector<TakenChord> take_chords(const std::vector<TakenChord>& chords) override {
      std::lock_guard l(s_->mu);
      s_->take_requests.push_back(chords);
      s_->taken.clear();
      std::vector<TakenChord> refused;
      for (const auto& c : chords) (s_->script.held_elsewhere.contains(c) ? refused : s_->taken).push_back(c);
      return refused;
    }

   private:
    std::shared_ptr<Shared> s_;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tov::platform
