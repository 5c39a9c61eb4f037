#pragma once
// Posts the paste keystroke into whatever application has the keyboard focus.
// Keystrokes posted here are recognised by this process's key tap as its own.
#include <expected>
#include <string>

namespace tov::platform {

struct KeyPostError {
  std::string message;
};

class KeyPoster {
 public:
  virtual ~KeyPoster() = default;
  // Key down presses the paste chord (Control, then V); key up releases it
  // (V, then Control).
  virtual std::expected<void, KeyPostError> post_paste_key(bool key_down) = 0;
};

}  // namespace tov::platform
