#pragma once
// The permission layer: what the system allows this process for the
// microphone, for listening to the keyboard, and for reading other
// applications' interface elements, and the system's own requests for them.
#include <cstdint>
#include <functional>

namespace tov::platform {

enum class MicrophoneAccess : uint8_t { Granted, Denied, Undetermined };

class Permissions {
 public:
  virtual ~Permissions() = default;
  // Without prompting.
  virtual MicrophoneAccess microphone_access() = 0;
  // Asks the system for microphone access; `answer` gets the user's choice,
  // maybe on another thread, exactly once.
  virtual void request_microphone_access(std::function<void(bool granted)> answer) = 0;
  // Whether key events of other applications can be listened to; without prompting.
  virtual bool listen_event_access() = 0;
  // Shows the system's request for it when there is one; answers as listen_event_access.
  virtual bool request_listen_event_access() = 0;
  // Whether other applications' interface elements can be read; without prompting.
  virtual bool accessibility_trusted() = 0;
  // The same, first showing the system's prompt when there is one.
  virtual bool accessibility_trusted_with_prompt() = 0;
};

}  // namespace tov::platform
