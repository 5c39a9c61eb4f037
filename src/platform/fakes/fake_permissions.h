#pragma once
// In-process permissions for tests: the test sets each answer, counts the
// system requests, and answers a pending microphone request by hand.
#include <functional>
#include <optional>
#include <utility>

#include "platform/permissions.h"

namespace tov::platform {

class FakePermissions : public Permissions {
 public:
  MicrophoneAccess microphone = MicrophoneAccess::Granted;
  bool listen = true;
  bool accessibility = true;
  // What the system's requests change to (none: they change nothing).
  std::optional<bool> listen_after_request;
  std::optional<bool> accessibility_after_prompt;
  int microphone_requests = 0, listen_requests = 0, accessibility_prompts = 0;

  MicrophoneAccess microphone_access() override { return microphone; }
  void request_microphone_access(std::function<void(bool)> answer) override {
    ++microphone_requests;
    pending_ = std::move(answer);
  }
  bool listen_event_access() override { return listen; }
  bool request_listen_event_access() override {
    ++listen_requests;
    if (listen_after_request) listen = *listen_after_request;
    return listen;
  }
  bool accessibility_trusted() override { return accessibility; }
  bool accessibility_trusted_with_prompt() override {
    ++accessibility_prompts;
    if (accessibility_after_prompt) accessibility = *accessibility_after_prompt;
    return accessibility;
  }

  bool microphone_request_pending() const { return static_cast<bool>(pending_); }
  // The user's answer to the pending request; it also becomes the status.
  bool answer_microphone(bool granted) {
    if (!pending_) return false;
    microphone = granted ? MicrophoneAccess::Granted : MicrophoneAccess::Denied;
    auto answer = std::exchange(pending_, nullptr);
    answer(granted);
    return true;
  }

 private:
  std::function<void(bool)> pending_;
};

}  // namespace tov::platform
