#pragma once
// What the end-to-end dictation tests need beside the running program: the
// application that receives the dictated text, keys held down as a person
// holds a shortcut, the keyboard lock that says Voice listens, and the
// build's speech model in the program's home.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace tov::test {

// The small GTK application with a text field (tov_text_target) on a display,
// its `field` ("text", "password" or "readonly") focused. The editable
// field starts as "hello world" with the caret after "hello".
inline constexpr const char* kFocusedFieldPidVariable = "TOVALMERE_TEST_FIELD_PID";

class TextTargetApp {
 public:
  TextTargetApp(const std::string& display, const std::string& field);
  ~TextTargetApp();
  TextTargetApp(const TextTargetApp&) = delete;
  bool wait_focused(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until the application answers on the accessibility bus with its
  // focused field, as Voice will ask it when a recording starts. The question
  // is asked by the child test DictationE2EChild.FindsTheFocusedField, which
  // reads the pid from kFocusedFieldPidVariable.
  bool wait_accessible(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The editable field's text as the application last wrote it.
  std::string text() const;
  pid_t pid() const { return app_ ? app_->pid() : -1; }

 private:
  std::string display_;
  TempDir dir_;
  std::unique_ptr<Spawned> app_;
};

// How a person lets go of a held chord: the key before its modifiers, the
// modifiers a moment before the key, or everything together.
enum class ReleaseOrder { KeyFirst, ModifiersFirst, AllAtOnce };
const char* name_of(ReleaseOrder order);

// Presses the keys (xdotool names joined by "+", "super+shift+k", the key
// last) and holds them until release() or the end of the scope.
class HeldKeys {
 public:
  HeldKeys(const std::string& display, const std::string& keys);
  ~HeldKeys();
  HeldKeys(const HeldKeys&) = delete;
  bool ok() const { return pressed_; }
  // Lets go at once, the key first.
  bool release();
  // Lets go in this order; the first part is let go `moment` before the rest.
  bool release(ReleaseOrder order, std::chrono::milliseconds moment);

 private:
  std::string display_, keys_;
  bool pressed_ = false;
};

// Turns the display's key repeat off: a held shortcut then gives one press,
// not a stream of them, to whatever application has the focus.
bool turn_key_repeat_off(const std::string& display);
// Whether the display repeats held keys (every X server's default).
bool key_repeat_on(const std::string& display);

// Counts the server's repeats of one key, only listening (the RECORD
// extension: a repeat makes no raw XInput event), so a test can show that a
// held key really repeated.
class KeyRepeats {
 public:
  KeyRepeats(const std::string& display, const char* keysym);  // "k"
  ~KeyRepeats();
  KeyRepeats(const KeyRepeats&) = delete;
  bool ok() const { return recording_ != nullptr; }
  // Waits until the server has repeated the key `n` times since this was
  // made (false when it did not within `timeout`).
  bool wait_for(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Stops listening; the repeats the server made of the key until then.
  int count();

 private:
  struct Recording;
  std::unique_ptr<Recording> recording_;
};

// Whether some process holds the home's keyboard lock (a running Voice listens).
bool keyboard_lock_held(const std::filesystem::path& home);

// Puts the build's speech model and its manifest into `home`.
bool install_speech_model(const std::filesystem::path& home);

// The capture documents and WAV files in `home`'s history.
std::vector<std::filesystem::path> capture_documents(const std::filesystem::path& home);
std::vector<std::filesystem::path> capture_wavs(const std::filesystem::path& home);

}  // namespace tov::test
